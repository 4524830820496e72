// Parameter values are outside input: what the parsers accept and refuse,
// and the EMG packet arithmetic at its bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ParamParsing.h"

namespace {

using sensor::params::emgPacketLimit;
using sensor::params::parseChannelMask;
using sensor::params::parseResolution;
using sensor::params::parseSampleRate;

// Leading and trailing whitespace and one sign are accepted, and everything left must be decimal
// digits that fit an int. So 2147483647 passes and 2147483648 is refused. Text with a trailing
// suffix, an inner space, an exponent or a hex prefix is refused outright rather than read in
// part. -50 is accepted, so the parser itself does not refuse negative rates.
TEST(ParamParsing, SampleRatesMustBeWholeNumbers) {
    struct Case {
        const char* text;
        std::optional<int> rate;
    } cases[] = {
        {"1000", 1000},         {" 1000\r\n", 1000},    {"\t250 ", 250},     {"+500", 500},
        {"-50", -50},           {"2147483647", 2147483647},                  {"1000abc", std::nullopt},
        {"abc1000", std::nullopt}, {"10 00", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt},
        {"-", std::nullopt},    {"2147483648", std::nullopt}, {"99999999999999999999", std::nullopt},
        {"1e3", std::nullopt},  {"0x10", std::nullopt},
    };
    // The text is streamed between quotes so that failing cases that differ only in whitespace can
    // be told apart in the report.
    for (const auto& c : cases) EXPECT_EQ(parseSampleRate(c.text), c.rate) << '"' << c.text << '"';
}

// Without a colon the cap reads -1. An empty side, a non-digit in the cap, or a second colon
// refuses the whole value rather than just the cap.
TEST(ParamParsing, ResolutionTakesAnOptionalPacketCap) {
    auto plain = parseResolution(" 12\n");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->bits, 12);
    EXPECT_EQ(plain->packetCap, -1);
    auto capped = parseResolution("12:100");
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->bits, 12);
    EXPECT_EQ(capped->packetCap, 100);
    for (const char* bad : {"12:", ":100", "12:1x", "twelve", "12:100:5", ""})
        EXPECT_FALSE(parseResolution(bad)) << bad;
}

// Unlike the sample rate, the mask takes the leading run of digits after whitespace and ignores
// what follows. The value is unsigned 64-bit, so 18446744073709551615 fits and one more is
// refused. Text with no leading digit gives no value.
TEST(ParamParsing, ChannelMaskReadsLeadingDigits) {
    EXPECT_EQ(parseChannelMask("255"), 255u);
    EXPECT_EQ(parseChannelMask("255x"), 255u);
    EXPECT_EQ(parseChannelMask("  7 trailing"), 7u);
    EXPECT_EQ(parseChannelMask("18446744073709551615"), UINT64_MAX);
    EXPECT_FALSE(parseChannelMask("18446744073709551616"));
    EXPECT_FALSE(parseChannelMask("x255"));
    EXPECT_FALSE(parseChannelMask(""));
    EXPECT_FALSE(parseChannelMask("-"));
}

// Each row expects the limit rounded down to whole sample rows: with cap 100 it gives 96, six rows
// of 16. It never drops below one row: cap 5 gives 16. A cap above the usable bytes has no effect:
// cap 1000 gives 224. A payload of 3 falls back to 128, and 8 bits gives 128 whatever the cap.
TEST(ParamParsing, EmgPacketLimitFitsWholeSampleRows) {
    struct Case {
        int bits, channels, payload, cap, limit;
    } cases[] = {
        {12, 8, 244, -1, 224},  // 239 usable bytes, rows of 16
        {12, 8, 244, 100, 96},
        {12, 8, 244, 5, 16},    // never below one row
        {12, 8, 244, 1000, 224},
        {12, 2, 512, -1, 252},  // a large link still fits the one-byte field
        {12, 2, 512, 300, 252},
        {12, 8, 3, -1, 128},    // unknown payload: 128 bytes
        {12, 0, 244, -1, 238},  // no channel count: one channel
        {8, 8, 244, 5, 128},    // 8 bits: always 128
    };
    // All four inputs are streamed on failure, because several rows differ in only one of them.
    for (const auto& c : cases)
        EXPECT_EQ(emgPacketLimit(c.bits, c.channels, c.payload, c.cap), c.limit)
            << c.bits << " bits, " << c.channels << " ch, payload " << c.payload << ", cap " << c.cap;
}

}  // namespace
