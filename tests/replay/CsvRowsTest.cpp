// The CSV export's row formatters: number and time texts, quoting, and the
// four row kinds over hand-made records and batches.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/commands/NameTables.h"
#include "core/replay/CsvRows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace sensor;

// Pins the process zone to UTC so expected texts such as 1700000000000 ms → 2023-11-14T22:13:20
// hold whatever zone the host uses.
class UtcZone : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};
// Registration runs during static initialisation; gtest takes ownership of the environment, and
// kUtc exists only to force that call.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// Whole values keep ".0", and signed zero keeps its sign. The digits are the shortest that read
// back as the float widened to double, so 0.1f becomes 0.10000000149011612. Exponent form starts
// below 1e-4 or at 1e16: 1e15f stays fixed, 1e16f and 0.0001f (just under 1e-4) do not.
TEST(FormatSampleNumber, ShortestTextThatReadsBack) {
    const struct {
        float in;
        const char* out;
    } cases[] = {
        {5.0f, "5.0"},
        {100.0f, "100.0"},
        {0.25f, "0.25"},
        {-0.125f, "-0.125"},
        {1234.5f, "1234.5"},
        {16777216.0f, "16777216.0"},
        {0.1f, "0.10000000149011612"},
        {1e16f, "1.0000000272564224e+16"},
        {0.0001f, "9.999999747378752e-05"},
        {0.00015f, "0.0001500000071246177"},
        {1e15f, "999999986991104.0"},
        {-3e-20f, "-2.9999999047965676e-20"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatSampleNumber(c.in), c.out) << c.out;
}

// Covers the smallest subnormal (1e-45f), the smallest normal and a value near the float maximum.
// Each text must parse back to the exact double and show '.' or 'e', so it never reads as an
// integer.
TEST(FormatSampleNumber, EveryFiniteTextReadsBackAndHasAPointOrExponent) {
    const float samples[] = {1.0f, 3.14159f, -2.5e-7f, 7e22f, 123456789.0f, 1.17549435e-38f, 1e-45f, 3.4e38f};
    for (float v : samples) {
        const std::string text = formatSampleNumber(v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), static_cast<double>(v)) << text;
        EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
    }
}

// The number text built the slow way: "%.*g" with 1, 2, ... digits until
// it reads back, then laid out by its decimal exponent.
std::string referenceSampleNumber(float value) {
    // The search runs on the widened double; 17 significant digits always round-trip a double, so
    // the loop ends with a matching text.
    const double v = value;
    char text[64];
    for (int n = 1; n <= 17; ++n) {
        std::snprintf(text, sizeof text, "%.*g", n, v);
        if (std::strtod(text, nullptr) == v) break;
    }
    // The sign is split off and digits are collected without the point; `point` records how many
    // digits came before '.'.
    std::string s = text, sign, digits;
    if (s[0] == '-') sign = "-", s.erase(0, 1);
    int point = -1, exponent = 0;
    bool hasExponent = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '.') point = static_cast<int>(digits.size());
        else if (s[i] == 'e') { hasExponent = true; exponent = std::atoi(s.c_str() + i + 1); break; }
        else digits += s[i];
    }
    // Decimal exponent of the leading digit. It comes from the 'e' part if present, otherwise
    // point-1, otherwise digit count minus 1. "1234.5" gives e=3; "0.25" gives digits "025" and
    // e=0.
    int e = hasExponent ? exponent : point >= 0 ? point - 1 : static_cast<int>(digits.size()) - 1;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    if (e < -4 || e > 15) {
        std::string out = sign + digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        char tail[16];
        // At least two exponent digits with an explicit sign: e=16 gives "e+16", e=-5 gives
        // "e-05".
        std::snprintf(tail, sizeof tail, "e%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
        return out + tail;
    }
    // Negative exponents pad zeros after the point: digits "25" with e=-3 give "0.0025".
    if (e < 0) return sign + "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + digits;
    // "%g" without exponent may lead with zeros ("0.0025"): the digits then
    // start before the first significant one, which the layout keeps.
    const std::size_t m = static_cast<std::size_t>(e) + 1;
    // With more digits than integer places, the point goes after m of them: "12345" with e=3 gives
    // "1234.5".
    if (digits.size() > m) return sign + digits.substr(0, m) + "." + digits.substr(m);
    // With fewer digits, zeros fill the integer part: "1" with e=2 (from 100) gives "100.0".
    return sign + digits + std::string(m - digits.size(), '0') + ".0";
}

// Checks every power of two from the smallest subnormal (2^-149) to 2^127, their neighbours on
// both sides and their negatives. It adds 20000 xorshift-generated bit patterns read as floats,
// dropping zero, infinities and NaNs. The fixed seed keeps the set the same on every run.
TEST(FormatSampleNumber, AgreesWithTheDigitByDigitSearch) {
    std::vector<float> values;
    // Powers of two and their neighbours, where the gaps either side differ.
    for (int k = -149; k <= 127; ++k) {
        const float p = std::ldexp(1.0f, k);
        values.insert(values.end(), {p, std::nextafter(p, 0.0f), std::nextafter(p, INFINITY), -p});
    }
    std::uint32_t seed = 2463534242u;
    for (int i = 0; i < 20000; ++i) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        float f;
        std::memcpy(&f, &seed, sizeof f);
        if (std::isfinite(f) && f != 0.0f) values.push_back(f);
    }
    // hexfloat prints the exact bits of a failing value.
    for (float v : values) ASSERT_EQ(formatSampleNumber(v), referenceSampleNumber(v)) << std::hexfloat << v;
}

// Sign and payload of a NaN do not change its text: a negated NaN with another payload prints the
// same three characters.
TEST(FormatSampleNumber, NotANumberIsAFixedThreeCharacterText) {
    const std::string text = formatSampleNumber(std::nanf(""));
    EXPECT_EQ(text.size(), 3u);
    EXPECT_EQ(text, formatSampleNumber(-std::nanf("1")));
}

// Input is milliseconds since the epoch. A fraction is printed only for a nonzero millisecond
// part, as six digits, so 123 ms gives ".123000" and 1 ms gives ".001000". Even the largest value
// stays within 39 characters.
TEST(FormatCsvTime, FractionOnlyOffTheSecond) {
    EXPECT_EQ(formatCsvTime(0), "1970-01-01T00:00:00");
    EXPECT_EQ(formatCsvTime(1700000000000ull), "2023-11-14T22:13:20");
    EXPECT_EQ(formatCsvTime(1700000000123ull), "2023-11-14T22:13:20.123000");
    EXPECT_EQ(formatCsvTime(1700000000001ull), "2023-11-14T22:13:20.001000");
    EXPECT_LE(formatCsvTime(std::numeric_limits<std::uint64_t>::max()).size(), 39u);
}

// Quoting is triggered by a comma, quote, LF or CR; inner quotes are doubled. Brackets need none,
// so a one-channel list "[8]" stays bare.
TEST(CsvQuote, QuotesOnlyWhatNeedsIt) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"[8]", "[8]"},
    };
    for (const auto& c : cases) EXPECT_EQ(csvQuote(c.in), c.out) << c.in;
}

TEST(HexLower, TwoLowercaseDigitsPerByte) {
    EXPECT_EQ(hexLower(Bytes{}), "");
    EXPECT_EQ(hexLower(Bytes{0x00, 0xab, 0x0f, 0xf0}), "00ab0ff0");
}

// Every row has ten columns: time, device, kind, hex payload, text, then five empty fields. The
// event text is CSV-quoted. A reply names its command with the return code after a colon. A
// one-byte reply leaves the text empty, and a sent code with no name is shown as 0x-prefixed hex.
TEST(RecordRows, RawEventAndCommandRowsHaveTenColumns) {
    const std::uint64_t ts = 1700000000123ull;
    const std::string t = "2023-11-14T22:13:20.123000";
    const Bytes text{'h', 'i', ',', '"'};
    EXPECT_EQ(formatRawRow(ts, "AA:BB", Bytes{0x10, 0xff}), t + ",AA:BB,raw,10ff,,,,,,");
    EXPECT_EQ(formatEventRow(ts, "AA:BB", text), t + ",AA:BB,event,68692c22,\"hi,\"\"\",,,,,");
    EXPECT_EQ(formatCommandRow(4, ts, "AA:BB", Bytes{0x01, 0x02}),
              t + ",AA:BB,cmd_send,0102,GET_FEATURE_MAP,,,,,");
    EXPECT_EQ(formatCommandRow(4, ts, "", Bytes{}), t + ",,cmd_send,,,,,,,");
    // A reply: return code first, then the command it answers.
    EXPECT_EQ(formatCommandRow(5, ts, "AA:BB", Bytes{0x00, 0x02, 0x41}),
              t + ",AA:BB,cmd_recv,000241,GET_DEVICE_NAME:" + retCodeName(0) + ",,,,,");
    EXPECT_EQ(formatCommandRow(5, ts, "AA:BB", Bytes{0x07}), t + ",AA:BB,cmd_recv,07,,,,,,");
    EXPECT_EQ(formatCommandRow(4, ts, "AA:BB", Bytes{0x0e}), t + ",AA:BB,cmd_send,0e,0x0e,,,,,");
}

// Device text passes through csvQuote like any other field, so commas, quotes and newlines cannot
// split the row.
TEST(RecordRows, DeviceTextFromTheFileIsQuoted) {
    EXPECT_EQ(formatRawRow(0, "evil,\"dev\"\n", Bytes{0x01}),
              "1970-01-01T00:00:00,\"evil,\"\"dev\"\"\n\",raw,01,,,,,,");
}

// A stream of `channels` x `batch` samples whose indexes start at `first`.
struct Batch {
    // Samples are stored channel-major at c*batch+k, with indexes first..first+batch-1, raw 100c+k
    // and value 0.5(c+1). The second SensorData field is set equal to d.baseMs; a later test
    // changes baseMs alone to make the batch predate a restart.
    Batch(int channels, int batch, int first = 40) {
        std::strcpy(d.address, "AA:BB:CC:DD:EE:FF");
        d.type = 8;
        d.sampleRate = 500.0f;
        d.channelCount = channels;
        d.channelMask = (1ull << channels) - 1;
        d.batchSamples = batch;
        d.baseMs = 77;
        d.lostPackets = 2;
        samples.resize(static_cast<std::size_t>(channels * batch));
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < batch; ++k) {
                SensorSample& s = samples[c * batch + k];
                s.channel = c;
                s.sampleIndex = first + k;
                s.raw = 100 * c + k;
                s.value = 0.5f * (c + 1);
            }
        // `data` points into `d` and the vector's buffer, so resizing `samples` afterwards would
        // leave it dangling.
        data = SensorData{first, 77, &d, samples.data()};
    }
    StreamDescriptor d;
    std::vector<SensorSample> samples;
    SensorData data;
};

// The columns are 1000 ms as a time, address, kind, an empty payload, type name, rate, channel
// count, lost packets, per-channel counts, then the first sample. Its ts is index over rate: 40 /
// 500 Hz = 80 ms.
TEST(ParsedRow, OneChannelListIsUnquotedAndTheFirstSampleIsDescribed) {
    Batch b(1, 8);
    EXPECT_EQ(formatParsedRow(1000, b.data),
              "1970-01-01T00:00:01,AA:BB:CC:DD:EE:FF,parsed,," + notifyTypeName(8) +
                  ",500.0,1,2,[8],data=0.5|raw=0|imp=0.0|sat=0.0|idx=40|ts=80|ch=0|lost=False");
}

TEST(ParsedRow, SeveralChannelsGiveAQuotedList) {
    Batch b(3, 4);
    b.d.channelMask = 0b101;
    // Channel 1 is masked off but its samples are valid, so it still counts.
    EXPECT_NE(formatParsedRow(0, b.data).find(",\"[4, 4, 4]\","), std::string::npos);
    b.samples[4].sampleIndex = 999;  // channel 1's first sample is stale
    EXPECT_NE(formatParsedRow(0, b.data).find(",\"[4, 0, 4]\","), std::string::npos);
}

// The batch's base (77) no longer matches the descriptor's (78). The counts are still listed, but
// the last field stays empty, so the row ends with a comma.
TEST(ParsedRow, BatchFromBeforeAStreamRestartHasNoFirstSample) {
    Batch b(2, 4);
    b.d.channelMask = 0b01;
    b.d.baseMs = 78;  // the stream restarted after this batch was delivered
    const std::string row = formatParsedRow(0, b.data);
    EXPECT_NE(row.find(",\"[4, 0]\","), std::string::npos) << row;
    EXPECT_EQ(row.substr(row.size() - 1), ",") << row;
}

// Channel 0's first index (5) is not the batch's 40, so its slot is skipped and channel 1 is
// described: value 0.5*2=1.0, raw 100. A lost mark shows as lost=True and does not skip the slot.
TEST(ParsedRow, FirstSampleSkipsInvalidChannels) {
    Batch b(2, 2);
    b.samples[0].sampleIndex = 5;
    b.samples[2].lost = 1;
    const std::string row = formatParsedRow(0, b.data);
    EXPECT_NE(row.find("data=1.0|raw=100|imp=0.0|sat=0.0|idx=40|ts=80|ch=1|lost=True"), std::string::npos)
        << row;
}

// A zero-initialised element has no descriptor, so every descriptor-derived field falls back to
// empty, zero or "[]".
TEST(ParsedRow, ElementWithoutDescriptorReadsAsEmpty) {
    SensorData bare{};
    EXPECT_EQ(formatParsedRow(0, bare),
              "1970-01-01T00:00:00,,parsed,," + notifyTypeName(0) + ",0.0,0,0,[],");
}

// With no terminator, the address field is cut at exactly 18 characters and the following columns
// stay in place.
TEST(ParsedRow, AddressWithoutTerminatorStaysInsideItsField) {
    Batch b(1, 1);
    std::memset(b.d.address, 'A', sizeof b.d.address);
    const std::string row = formatParsedRow(0, b.data);
    EXPECT_NE(row.find("," + std::string(18, 'A') + ",parsed"), std::string::npos) << row;
}

// Index 2e9 at 0.001 Hz would be 2e15 ms; the formatter prints ts=0 for it instead.
TEST(ParsedRow, HugeIndexOverRateDoesNotOverflowTheTimeField) {
    Batch b(1, 1, 2000000000);
    b.d.sampleRate = 1e-3f;
    const std::string row = formatParsedRow(0, b.data);
    EXPECT_NE(row.find("|ts=0|"), std::string::npos) << row;
}

// With 2 channels × 3 samples, (1, 2) is the last valid slot. Any negative or too-large channel or
// sample, or a null sample pointer, is invalid.
TEST(SampleSlot, RangeAndIndexChecks) {
    Batch b(2, 3);
    EXPECT_TRUE(isSampleSlotValid(b.data, 1, 2));
    EXPECT_FALSE(isSampleSlotValid(b.data, 2, 0));
    EXPECT_FALSE(isSampleSlotValid(b.data, -1, 0));
    EXPECT_FALSE(isSampleSlotValid(b.data, 0, 3));
    EXPECT_FALSE(isSampleSlotValid(b.data, 0, -1));
    SensorData noSamples = b.data;
    noSamples.samples = nullptr;
    EXPECT_FALSE(isSampleSlotValid(noSamples, 0, 0));
}

}  // namespace
