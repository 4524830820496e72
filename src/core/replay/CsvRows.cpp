/*
 * Builds the ten-column CSV rows. Raw, event and command rows share a prefix of time, quoted
 * device, kind and hex payload, and fill the remaining columns with empty fields. Parsed rows
 * describe one delivered batch from its stream descriptor and its first valid sample. Helpers
 * supply quoting, hex text, local time and the shortest round-trip number text.
 */
#include "CsvRows.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/commands/NameTables.h"

namespace sensor {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The bytes are taken as they are, without decoding; csvQuote then protects any comma, quote or
// line end among them.
std::string_view payloadText(std::span<const std::uint8_t> payload) {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// time "," device "," kind "," hex
std::string rowStart(std::uint64_t timestamp, std::string_view device, std::string_view kind,
                     std::span<const std::uint8_t> payload) {
    std::string row = formatCsvTime(timestamp);
    row += ',';
    row += csvQuote(device);
    row += ',';
    row += kind;
    row += ',';
    row += hexLower(payload);
    return row;
}

}  // namespace

std::string_view csvHeader() {
    return "time,device,kind,payload,detail,rate,channels,lost,channel_list,first_sample";
}

std::string_view csvNanText() { return "nan"; }

std::string csvQuote(std::string_view text) {
    // Example: a"b becomes "a""b", wrapped in quotes with the inner quote doubled.
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High nibble first: byte 0x3c gives "3c".
        text[2 * i] = kHexDigits[bytes[i] >> 4];
        text[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
    }
    return text;
}

std::string formatCsvTime(std::uint64_t ms) {
    const std::uint64_t seconds = ms / 1000;
    const unsigned fraction = static_cast<unsigned>(ms % 1000);
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    // A second count that does not fit time_t, or a failed local-time conversion, falls back to
    // the plain millisecond number.
    if (static_cast<std::uint64_t>(t) != seconds || localtime_r(&t, &local) == nullptr)
        return std::to_string(ms);
    char text[64];
    int n;
    // Example: 1500 ms gives fraction 500, printed as ".500000".
    if (fraction != 0)
        n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06u",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, fraction * 1000);
    else
        n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec);
    if (n < 0) return std::to_string(ms);
    // snprintf reports the length it wanted to write; clamping it keeps the copy inside the
    // buffer.
    return std::string(text, static_cast<std::size_t>(n) < sizeof text ? n : sizeof text - 1);
}

std::string formatSampleNumber(float value) {
    const double v = value;
    if (std::isnan(v)) return std::string(csvNanText());
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Zero is handled apart so that its sign survives, giving "0.0" or "-0.0".
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";

    // The fewest significant digits, correctly rounded, that read back to v.
    // The shortest round-trip text gives the count; its correctly rounded
    // digits almost always read back too (not always: next to a power of two
    // the gap below v is half the gap above), else one digit more is tried.
    char text[64];
    const auto shortest = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific);
    int precision = 0;  // significant digits
    // Counts the mantissa digits of the shortest text; "1.5e+00" gives 2.
    for (const char* c = text; c != shortest.ptr && *c != 'e'; ++c) precision += *c >= '0' && *c <= '9';
    std::to_chars_result printed{};
    for (; precision <= 17; ++precision) {
        printed = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific, precision - 1);
        double back = 0.0;
        std::from_chars(text, printed.ptr, back);
        if (back == v) break;
    }
    // If no precision up to 17 reads back, 17 significant digits are printed.
    if (precision > 17)
        printed = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific, 16);

    // Take the printed number apart: sign, digits, exponent.
    std::string_view number(text, static_cast<std::size_t>(printed.ptr - text));
    std::string sign;
    if (number.front() == '-') {
        sign = "-";
        number.remove_prefix(1);
    }
    const std::size_t ePos = number.find('e');
    std::string digits;
    for (char c : number.substr(0, ePos))
        if (c != '.') digits += c;
    int e = 0;
    // The exponent's '+' is skipped because std::from_chars does not accept a leading plus.
    std::from_chars(number.data() + ePos + 1 + (number[ePos + 1] == '+'), number.data() + number.size(), e);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = sign;
    // Example: digits "15" with e = -5 give "1.5e-05"; the exponent always has at least two
    // digits.
    if (e < -4 || e > 15) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += e < 0 ? '-' : '+';
        const int magnitude = e < 0 ? -e : e;
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (e < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out += digits;
    } else {
        // m digits go before the point: "125" with e = 1 gives "12.5"; "5" with e = 0 gives "5.0".
        const std::size_t m = static_cast<std::size_t>(e) + 1;
        if (digits.size() > m) {
            out.append(digits, 0, m);
            out += '.';
            out.append(digits, m);
        } else {
            out += digits;
            out.append(m - digits.size(), '0');
            out += ".0";
        }
    }
    return out;
}

bool isSampleSlotValid(const SensorData& data, std::int32_t channel, std::int32_t index) {
    if (data.samples == nullptr || data.stream == nullptr) return false;
    const StreamDescriptor& d = *data.stream;
    if (channel < 0 || channel >= d.channelCount) return false;
    if (index < 0 || index >= d.batchSamples) return false;
    // A batch stamped with a base time other than the descriptor's current one is refused.
    if (data.baseMs != d.baseMs) return false;
    // Samples are laid out channel by channel: with 4 samples per batch, channel 2 index 1 is at
    // position 9.
    const std::int64_t position =
        static_cast<std::int64_t>(d.batchSamples) * channel + index;
    return static_cast<std::int64_t>(data.samples[position].sampleIndex) ==
           static_cast<std::int64_t>(data.firstSampleIndex) + index;
}

std::string formatRawRow(std::uint64_t timestamp, std::string_view device,
                         std::span<const std::uint8_t> payload) {
    std::string row = rowStart(timestamp, device, "raw", payload);
    row += ",,,,,,";
    return row;
}

std::string formatEventRow(std::uint64_t timestamp, std::string_view device,
                           std::span<const std::uint8_t> payload) {
    std::string row = rowStart(timestamp, device, "event", payload);
    row += ',';
    row += csvQuote(payloadText(payload));
    row += ",,,,,";
    return row;
}

std::string formatCommandRow(std::uint8_t recordType, std::uint64_t timestamp,
                             std::string_view device, std::span<const std::uint8_t> payload) {
    // A sent command shows its name from byte 0; a reply shows command:code, with the command in
    // byte 1 and the return code in byte 0, and shows nothing when shorter than two bytes.
    const bool sent = recordType == 4;
    std::string info;
    if (sent) {
        if (!payload.empty()) info = commandName(payload[0]);
    } else if (payload.size() >= 2) {
        info = commandName(payload[1]) + ":" + retCodeName(payload[0]);
    }
    std::string row = rowStart(timestamp, device, sent ? "cmd_send" : "cmd_recv", payload);
    row += ',';
    row += info;
    row += ",,,,,";
    return row;
}

std::string formatParsedRow(std::uint64_t timestamp, const SensorData& data) {
    // A batch without a descriptor is described by a default-constructed one.
    static const StreamDescriptor kNone{};
    const StreamDescriptor& d = data.stream != nullptr ? *data.stream : kNone;
    // The address comes from the capture file: bounded, whatever it holds.
    std::size_t addressLength = 0;
    while (addressLength < sizeof d.address && d.address[addressLength] != '\0') ++addressLength;
    const std::string_view address(d.address, addressLength);

    std::string channels = "[";
    for (std::int32_t c = 0; c < d.channelCount; ++c) {
        if (c > 0) channels += ", ";
        // Mask bits exist only up to 63; a higher channel counts only if its first slot is valid.
        // Example: mask 0b101, three channels, 10 samples per batch gives "[10, 0, 10]" unless
        // channel 1's first slot is valid.
        const bool carried = c <= 63 && ((d.channelMask >> c) & 1u) != 0;
        channels += std::to_string(carried || isSampleSlotValid(data, c, 0) ? d.batchSamples : 0);
    }
    channels += ']';

    std::string first;
    // The first channel whose first slot is valid supplies the sample; the column stays empty when
    // there is none.
    for (std::int32_t c = 0; c < d.channelCount; ++c) {
        if (!isSampleSlotValid(data, c, 0)) continue;
        const SensorSample& s =
            data.samples[static_cast<std::int64_t>(c) * d.batchSamples];
        std::int32_t t = 0;
        if (d.sampleRate > 0.0f) {
            // Example: index 250 at 500 Hz gives 500 ms; a rate of zero or below leaves ts at 0.
            const double ms = s.sampleIndex * 1000.0 / d.sampleRate;
            // Out-of-range values would be undefined to convert.
            if (ms > -2147483649.0 && ms < 2147483648.0) t = static_cast<std::int32_t>(ms);
        }
        first = "data=" + formatSampleNumber(s.value) + "|raw=" + std::to_string(s.raw) +
                "|imp=" + formatSampleNumber(s.impedance) +
                "|sat=" + formatSampleNumber(s.saturation) +
                "|idx=" + std::to_string(s.sampleIndex) + "|ts=" + std::to_string(t) +
                "|ch=" + std::to_string(s.channel) + "|lost=" + (s.lost != 0 ? "True" : "False");
        break;
    }

    std::string row = formatCsvTime(timestamp);
    row += ',';
    row += csvQuote(address);
    // The parsed row leaves the payload column empty.
    row += ",parsed,,";
    row += csvQuote(notifyTypeName(d.type));
    row += ',';
    row += formatSampleNumber(d.sampleRate);
    row += ',';
    row += std::to_string(d.channelCount);
    row += ',';
    row += std::to_string(d.lostPackets);
    row += ',';
    row += csvQuote(channels);
    row += ',';
    row += csvQuote(first);
    return row;
}

}  // namespace sensor
