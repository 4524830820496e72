/*
 * Turns application text into checked numbers and EMG packet sizes: trimBlanks feeds parseWholeInt
 * for rates and for each part of a resolution, parseChannelMask reads its digits on its own with a
 * 64-bit overflow check, and emgPacketLimit rounds a byte budget to whole sample rows.
 */
#include "ParamParsing.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace sensor::params {

namespace {

// Only these four characters count; isSpace below accepts every character std::isspace reports,
// vertical tab and form feed among them.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Largest multiple of `step` not above `limit`, but at least `step`.
int multipleAtMost(int limit, int step) { return std::max(step, (limit / step) * step); }

}  // namespace

// Text made only of blanks gives an empty string, which every parser here rejects.
std::string trimBlanks(const std::string& text) {
    std::size_t first = 0, last = text.size();
    while (first < last && isBlank(text[first])) ++first;
    while (last > first && isBlank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

std::optional<int> parseWholeInt(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    // At most one sign is taken, and a digit must follow it directly.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size() || !isDigit(text[i])) return std::nullopt;
    // Accumulate as a negative number so that INT_MIN fits.
    long long value = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        // The bound is INT_MAX + 1 so that "-2147483648" gets through; "2147483648" also passes
        // this loop and is rejected below once the sign is known.
        if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
    }
    // Anything after the digits, a trailing space included, rejects the text; parseSampleRate
    // trims blanks before calling this.
    if (i != text.size()) return std::nullopt;
    if (negative) value = -value;
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<int> parseSampleRate(const std::string& value) { return parseWholeInt(trimBlanks(value)); }

// "12:40" gives 12 bits with cap 40, "12" keeps cap -1, and "12:" or ":40" fail because one part
// is empty; the bit count is not range-checked here.
std::optional<Resolution> parseResolution(const std::string& value) {
    const std::string text = trimBlanks(value);
    const auto colon = text.find(':');
    Resolution out;
    const auto bits = parseWholeInt(text.substr(0, colon));
    if (!bits) return std::nullopt;
    out.bits = *bits;
    if (colon != std::string::npos) {
        const auto cap = parseWholeInt(text.substr(colon + 1));
        if (!cap) return std::nullopt;
        out.packetCap = *cap;
    }
    return out;
}

std::optional<std::uint64_t> parseChannelMask(const std::string& value) {
    std::size_t i = 0;
    while (i < value.size() && isSpace(value[i])) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    if (i == value.size() || !isDigit(value[i])) return std::nullopt;
    std::uint64_t mask = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; i < value.size() && isDigit(value[i]); ++i) {
        const auto digit = static_cast<std::uint64_t>(value[i] - '0');
        // Checked before multiplying: 18446744073709551615 is accepted and 18446744073709551616 is
        // rejected.
        if (mask > (kMax - digit) / 10) return std::nullopt;
        mask = mask * 10 + digit;
    }
    // A sign in front negates in unsigned arithmetic, as a C conversion does.
    return negative ? (~mask + 1) : mask;
}

int emgPacketLimit(int bits, int channelCount, int payload, int packetCap) {
    // At 8 bits the channel count, payload and cap play no part.
    if (bits == 8) return 128;
    const int row = 2 * std::max(channelCount, 1);
    const int usable = payload < 6 ? 128 : payload - 5;
    // The limit travels as one byte: a large link payload must not wrap it.
    int limit = std::min(multipleAtMost(usable, row), multipleAtMost(255, row));
    // A cap rounds down to whole rows but never below one row: with 16-byte rows, cap 100 gives at
    // most 96 and cap 0 gives 16.
    if (packetCap >= 0) limit = std::max(row, std::min(limit, (packetCap / row) * row));
    return limit;
}

// An empty list gives an empty string.
std::string joinValues(const std::vector<int>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += '|';
        out += std::to_string(values[i]);
    }
    return out;
}

}  // namespace sensor::params
