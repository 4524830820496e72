// Every command of the catalogue through the channel: its exact request bytes,
// its parsed reply, BAD_PARAM for a payload of the wrong size, and zero values
// for a failure status. Plus the parsing rules that need more than one row.
#include "ChannelFixture.h"
#include "DeviceCommands.h"

#include <fmt/format.h>

#include <optional>

using namespace cmdtest;
using sensor::EmgDataCap;
using sensor::QV_RET_CODE;
using sensor::SensorCmds;
using dax::bytearray;

namespace {

// Each overload gives one completion value the text form used in the catalogue's expected strings.
// A double goes through fmt's shortest form, so 2.5 prints "2.5" and -1.0 prints "-1", as the
// getImuConfig row expects.
std::string text(int v) { return std::to_string(v); }
std::string text(std::uint64_t v) { return std::to_string(v); }
std::string text(double v) { return fmt::format("{}", v); }
std::string text(const std::string& v) { return v; }
// The fields come in the order dataLength, channelMask, sampleRateMask, resolutionMask, so the cap
// {0, 0xFF, 7, 15} reads "0,255,7,15".
std::string text(const EmgDataCap& c) {
    return fmt::format("{},{},{},{}", c.dataLength, c.channelMask, c.sampleRateMask, c.resolutionMask);
}

// Collects "result|value,value,..." texts of typed completions.
class Sink {
public:
    // Builds the result as a number, then "|", then the values joined by commas through a fold
    // over the pack. With no values, as for the set commands, a result of 0 reads just "0|".
    template <class... Values> void put(QV_RET_CODE r, const Values&... values) {
        std::string line = std::to_string(static_cast<int>(r)) + "|";
        bool first = true;
        ((line += (first ? "" : ","), line += text(values), first = false), ...);
        // Only the push is guarded, because completions may run on the loop thread while the test
        // thread reads.
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    std::optional<std::string> next() {
        if (!waitUntil([&] { return taken_ < size(); })) return std::nullopt;
        std::lock_guard lock(mutex_);
        return lines_[taken_++];
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    // The number of lines next has already returned.
    std::size_t taken_ = 0;
};

// A typed completion that writes into the sink.
template <class... Values> auto into(Sink& sink) {
    // Values are taken as declared, so into<S> receives a const reference and into<> makes a
    // completion with only the result. The sink is held by reference and must outlive the command.
    return [&sink](QV_RET_CODE r, Values... values) { sink.put(r, values...); };
}

struct CommandCase {
    const char* name;
    std::function<void(SensorCmds&, Sink&)> call;
    // These are the exact bytes the channel must write. The first byte is the code the simulated
    // reply echoes back.
    bytearray request;
    bytearray payload;  // a well-formed reply payload
    std::string parsed;
    // It is left empty for the string replies, which accept a payload of any length.
    std::optional<bytearray> wrongSize;  // a payload the length rule refuses
    std::string zero;                    // the values delivered on failure
};

using S = const std::string&;
using U64 = std::uint64_t;

bytearray cat(std::initializer_list<bytearray> parts) {
    bytearray out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Gives the eight bytes of the double's bit pattern, lowest first. For example, 1.25 is
// 0x3FF4000000000000, which gives six zero bytes and then F4 3F.
bytearray f64(double v) {
    bytearray out;
    auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return out;
}

// FA 00 gives 250 and 0F 00 gives 15, followed by 1, 2 and the double 1.25, for "250,15,1,2,1.25".
// getBrtConfig reuses this payload and parses the same layout.
const bytearray kEcgPayload = cat({{0xFA, 0x00, 0x0F, 0x00, 0x01, 0x02}, f64(1.25)});

// Multi-byte fields are little endian. 78 56 34 12 gives 0x12345678, which is 305419896, and 08 07
// … 01 gives 0x0102030405060708. getHwRevision shows only its first two version bytes,
// getDeviceName keeps its embedded NUL, and getBatteryLevel turns FF into -1. getImuConfig
// delivers the 03 02 field (515) before the leading 100. A failed getEmgRawDataConfig yields -1 as
// its last value.
std::vector<CommandCase> catalogue() {
    // Set commands expect an empty reply and no parsed values. Their requests show that
    // setEmgRawDataConfig leaves off its last byte when that argument is -1, and that
    // setDorvanStatus sends only the low byte of 0x102.
    return {
        {"getFeatureMap", [](SensorCmds& c, Sink& s) { c.getFeatureMap(into<int>(s), kLong); }, {0x01},
         {0x78, 0x56, 0x34, 0x12}, "305419896", bytearray{1, 2, 3, 4, 5}, "0"},
        {"getDeviceName", [](SensorCmds& c, Sink& s) { c.getDeviceName(into<S>(s), kLong); }, {0x02},
         {'A', 'r', 'm', 0, 'x'}, std::string("Arm\0x", 5), std::nullopt, ""},
        {"getModelNumber", [](SensorCmds& c, Sink& s) { c.getModelNumber(into<S>(s), kLong); }, {0x03},
         {'M', '-', '1'}, "M-1", std::nullopt, ""},
        {"getHwRevision", [](SensorCmds& c, Sink& s) { c.getHwRevision(into<S>(s), kLong); }, {0x05},
         {0x01, 0x0C, 0x09}, "1.12", std::nullopt, ""},
        {"getFwRevision", [](SensorCmds& c, Sink& s) { c.getFwRevision(into<S>(s), kLong); }, {0x06},
         {'1', '.', '2', '.', '3'}, "1.2.3", std::nullopt, ""},
        {"getBatteryLevel", [](SensorCmds& c, Sink& s) { c.getBatteryLevel(into<int>(s), kLong); }, {0x08},
         {0xFF}, "-1", bytearray{0x50, 0x00}, "0"},
        {"getEmgRawDataCap", [](SensorCmds& c, Sink& s) { c.getEmgRawDataCap(into<const EmgDataCap&>(s), kLong); },
         {0x3E}, {0xE8, 0x03, 0xFF, 0x00, 0x00, 24}, "0,255,7,15", bytearray{0xE8, 0x03, 0xFF, 0x00, 0x00, 24, 0},
         "0,0,0,0"},
        {"getEmgRawDataConfig",
         [](SensorCmds& c, Sink& s) { c.getEmgRawDataConfig(into<int, U64, int, int, int>(s), kLong); }, {0x46},
         {0xE8, 0x03, 0xFF, 0x00, 0x08, 0x10, 0x05}, "1000,255,8,16,5", bytearray{1, 2, 3, 4, 5}, "0,0,0,0,-1"},
        {"getEegConfig", [](SensorCmds& c, Sink& s) { c.getEegConfig(into<int, U64, int, int, double>(s), kLong); },
         {0xA0}, cat({{0xF4, 0x01, 8, 7, 6, 5, 4, 3, 2, 1, 3, 4}, f64(0.5)}), "500,72623859790382856,3,4,0.5",
         cat({{0xF4, 0x01, 8, 7, 6, 5, 4, 3, 2, 1, 3, 4}, f64(0.5), {0}}), "0,0,0,0,0"},
        {"getEcgConfig", [](SensorCmds& c, Sink& s) { c.getEcgConfig(into<int, U64, int, int, double>(s), kLong); },
         {0xA2}, kEcgPayload, "250,15,1,2,1.25", bytearray{0xFA, 0x00, 0x0F}, "0,0,0,0,0"},
        {"getEegCap", [](SensorCmds& c, Sink& s) { c.getEegCap(into<int, int, int, int>(s), kLong); }, {0xA6},
         {1, 2, 3, 0xFE}, "1,2,3,254", bytearray{1, 2, 3}, "0,0,0,0"},
        {"getEcgCap", [](SensorCmds& c, Sink& s) { c.getEcgCap(into<int, int, int, int>(s), kLong); }, {0xA7},
         {4, 3, 2, 1}, "4,3,2,1", bytearray{4, 3, 2, 1, 0}, "0,0,0,0"},
        {"getImuCap", [](SensorCmds& c, Sink& s) { c.getImuCap(into<int, int, int>(s), kLong); }, {0xAB},
         {0x78, 0x56, 0x34, 0x12, 0x02, 0x01, 0x07, 0x99}, "305419896,258,7", bytearray{1, 2, 3, 4, 5, 6},
         "0,0,0"},
        {"getImuConfig",
         [](SensorCmds& c, Sink& s) { c.getImuConfig(into<int, int, int, double, double>(s), kLong); }, {0xAC},
         cat({{0x64, 0, 0, 0, 0x03, 0x02, 0x09}, f64(2.5), f64(-1.0)}), "515,100,9,2.5,-1",
         cat({{0x64, 0, 0, 0, 0x03, 0x02, 0x09}, f64(2.5), f64(-1.0), {0}}), "0,0,0,0,0"},
        {"getBrtConfig", [](SensorCmds& c, Sink& s) { c.getBrtConfig(into<int, U64, int, int, double>(s), kLong); },
         {0xB3}, kEcgPayload, "250,15,1,2,1.25", cat({kEcgPayload, {0}}), "0,0,0,0,0"},
        {"getPpgCap", [](SensorCmds& c, Sink& s) { c.getPpgCap(into<int, int, int, int>(s), kLong); }, {0xB5},
         {1, 0, 0, 0, 2, 0, 0, 0, 3, 4, 0, 0, 0xAA}, "1,2,3,4", bytearray(11, 1), "0,0,0,0"},
        {"getPpgConfig", [](SensorCmds& c, Sink& s) { c.getPpgConfig(into<int, int, int, int>(s), kLong); }, {0xB6},
         {5, 0x02, 0x01, 0x04, 0x03, 6, 0, 0, 0, 0, 0, 0}, "5,258,772,6", bytearray(11, 1), "0,0,0,0"},
        {"queryB8", [](SensorCmds& c, Sink& s) { c.queryB8(into<int, int, int>(s), kLong); }, {0xB8},
         {0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x07}, "258,168496141,7", bytearray(6, 1), "0,0,0"},

        {"setDataNotifySwitch", [](SensorCmds& c, Sink& s) { c.setDataNotifySwitch(15, into<>(s), kLong); },
         {0x4F, 0x0F, 0x00, 0x00, 0x00}, {}, "", std::nullopt, ""},
        {"setEmgRawDataConfigShort",
         [](SensorCmds& c, Sink& s) { c.setEmgRawDataConfig(1000, 0xFF, 8, 16, -1, into<>(s), kLong); },
         {0x3F, 0xE8, 0x03, 0xFF, 0x00, 0x08, 0x10}, {}, "", std::nullopt, ""},
        {"setEmgRawDataConfigFull",
         [](SensorCmds& c, Sink& s) { c.setEmgRawDataConfig(1000, 0xFF, 8, 16, 0, into<>(s), kLong); },
         {0x3F, 0xE8, 0x03, 0xFF, 0x00, 0x08, 0x10, 0x00}, {}, "", std::nullopt, ""},
        {"setEegConfig",
         [](SensorCmds& c, Sink& s) { c.setEegConfig(500, 0x0102030405060708ull, 3, 4, into<>(s), kLong); },
         {0xA1, 0xF4, 0x01, 8, 7, 6, 5, 4, 3, 2, 1, 3, 4}, {}, "", std::nullopt, ""},
        {"setEcgConfig", [](SensorCmds& c, Sink& s) { c.setEcgConfig(250, 15, 1, 2, into<>(s), kLong); },
         {0xA3, 0xFA, 0x00, 0x0F, 0x00, 0x01, 0x02}, {}, "", std::nullopt, ""},
        {"setImuConfig", [](SensorCmds& c, Sink& s) { c.setImuConfig(100, 0x0203, 9, into<>(s), kLong); },
         {0xAD, 0x64, 0, 0, 0, 0x03, 0x02, 0x09}, {}, "", std::nullopt, ""},
        {"setPpgConfig", [](SensorCmds& c, Sink& s) { c.setPpgConfig(5, 0x0102, 0x0304, 6, into<>(s), kLong); },
         {0xB7, 5, 0x02, 0x01, 0x04, 0x03, 6, 0, 0, 0, 0, 0, 0}, {}, "", std::nullopt, ""},
        {"setFunctionSwitch", [](SensorCmds& c, Sink& s) { c.setFunctionSwitch(1, into<>(s), kLong); },
         {0x85, 0x01}, {}, "", std::nullopt, ""},
        {"setDorvanStatus", [](SensorCmds& c, Sink& s) { c.setDorvanStatus(0x102, into<>(s), kLong); },
         {0x87, 0x02}, {}, "", std::nullopt, ""},
        {"setAppRemoteCmd", [](SensorCmds& c, Sink& s) { c.setAppRemoteCmd(3, into<>(s), kLong); }, {0x89, 0x03},
         {}, "", std::nullopt, ""},
        {"setFirmwareFilterSwitch", [](SensorCmds& c, Sink& s) { c.setFirmwareFilterSwitch(1, into<>(s), kLong); },
         {0xAA, 0x01}, {}, "", std::nullopt, ""},
        {"setPackageIdControl", [](SensorCmds& c, Sink& s) { c.setPackageIdControl(1, into<>(s), kLong); },
         {0x26, 0x01}, {}, "", std::nullopt, ""},
    };
}

// Each command row runs on a fresh channel built by ChannelFixture.
class Catalogue : public ChannelFixture, public ::testing::WithParamInterface<CommandCase> {
protected:
    // Issues the command, checks what was written, answers it.
    std::string run(std::uint8_t status, const bytearray& payload) {
        const auto& c = GetParam();
        // Counting the writes first lets each of the several runs in one test wait for its own
        // write.
        const std::size_t before = dev->count("write_command");
        c.call(*cmds, sink);
        EXPECT_TRUE(waitWrites(before + 1));
        EXPECT_EQ(dev->calls("write_command").back().data, c.request);
        // The reply is the status byte, then the command code copied from the request, then the
        // payload.
        notify(cat({{status, c.request[0]}, payload}));
        auto got = sink.next();
        EXPECT_TRUE(got.has_value());
        return got.value_or("<none>");
    }
    Sink sink;
};

TEST_P(Catalogue, BuildsItsRequestAndParsesItsReply) {
    const auto& c = GetParam();
    // Four runs go in sequence on one channel: a good reply, then a payload of the wrong length
    // (BAD_PARAM, 2), then status 3 with a good payload, then status 1 with none. Both failure
    // statuses pass through as the result, with zero values.
    EXPECT_EQ(run(0x00, c.payload), "0|" + c.parsed);
    if (c.wrongSize) {
        EXPECT_EQ(run(0x00, *c.wrongSize), "2|" + c.zero);
    }
    EXPECT_EQ(run(0x03, c.payload), "3|" + c.zero);
    EXPECT_EQ(run(0x01, {}), "1|" + c.zero);
}

TEST_P(Catalogue, NoReplyGivesZeroValues) {
    const auto& c = GetParam();
    // With the link down the command ends without a reply, as result 7, and its completion still
    // gets the zero values.
    dev->set_link(false);
    c.call(*cmds, sink);
    EXPECT_EQ(sink.next().value_or("<none>"), "7|" + c.zero);
}

// Each row is named by its name field, which must stay unique and fit gtest's rules for test
// names.
INSTANTIATE_TEST_SUITE_P(SensorCmds, Catalogue, ::testing::ValuesIn(catalogue()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Parsing rules with several outcomes ---------------------------------

TEST(DeviceCommandCodec, VersionText) {
    using sensor::devcmd::versionText;
    // An empty payload gives "0" and one byte gives its number. Two or more bytes give the first
    // two joined by a dot, so a third byte is dropped.
    EXPECT_EQ(versionText({}), "0");
    EXPECT_EQ(versionText({7}), "7");
    EXPECT_EQ(versionText({0x01, 0x0C}), "1.12");
    EXPECT_EQ(versionText({0xFF, 0x00, 0x05}), "255.0");
}

// Bytes 4 and 5 choose the form. When both are within 1..31 they are kept as masks. Otherwise both
// are read as highest values and turned into masks, as in the first row, where 00 and 24 become
// 0x07 and 0x0F.
TEST(DeviceCommandCodec, EmgCapabilityMasksOrMaxima) {
    using sensor::devcmd::parseEmgDataCap;
    struct Row {
        bytearray payload;
        EmgDataCap cap;
    };
    const Row rows[] = {
        // Maxima: every rate and resolution up to the highest is marked.
        {{0xE8, 0x03, 0xFF, 0x00, 0x00, 24}, {0, 0xFF, 0x07, 0x0F}},
        {{0xA0, 0x0F, 0x01, 0x00, 0x20, 32}, {32, 1, 0x1F, 0x1F}},
        {{0xF9, 0x00, 0x00, 0x00, 0x40, 7}, {64, 0, 0x00, 0x00}},
        // Already masks when both bytes are in 1..31.
        {{0x10, 0x00, 0xFF, 0x00, 0x03, 0x05}, {16, 0xFF, 0x03, 0x05}},
        {{0x10, 0x00, 0xFF, 0x00, 0x1F, 0x01}, {16, 0xFF, 0x1F, 0x01}},
        // One byte out of 1..31 makes both maxima.
        {{0xF4, 0x01, 0x0F, 0x00, 0x03, 0x20}, {3, 0x0F, 0x03, 0x1F}},
    };
    // The payload's hex names the failing row.
    for (const auto& row : rows) EXPECT_EQ(parseEmgDataCap(row.payload), row.cap) << hex(row.payload);
}

// The parser factories are called directly here. Each one wraps a typed completion and is then
// called with the result and the raw payload.
TEST(DeviceCommandCodec, LengthRules) {
    using namespace sensor::devcmd;
    std::vector<std::string> got;
    auto keepInt = [&](QV_RET_CODE r, int v) { got.push_back(fmt::format("{}:{}", static_cast<int>(r), v)); };
    auto keep3 = [&](QV_RET_CODE r, int a, int b, int c) {
        got.push_back(fmt::format("{}:{},{},{}", static_cast<int>(r), a, b, c));
    };
    auto keepCfg = [&](QV_RET_CODE r, int a, std::uint64_t b, int c, int d, int e) {
        got.push_back(fmt::format("{}:{},{},{},{},{}", static_cast<int>(r), a, b, c, d, e));
    };
    auto ok = QV_RET_CODE::SUCCESS;
    // Five bytes for the four-byte feature map are refused, and FF FF FF FF reads as -1. The IMU
    // cap ignores a byte past its seven. The EMG config accepts six bytes, giving -1 for the
    // missing last value, and accepts eight bytes, ignoring the extra one. An empty battery
    // payload is refused.
    featureMapParser(keepInt)(ok, {1, 2, 3, 4, 5});
    featureMapParser(keepInt)(ok, {0xFF, 0xFF, 0xFF, 0xFF});
    imuCapParser(keep3)(ok, {1, 0, 0, 0, 2, 0, 3, 0x44});
    emgRawDataConfigParser(keepCfg)(ok, {1, 0, 2, 0, 3, 4});
    emgRawDataConfigParser(keepCfg)(ok, {1, 0, 2, 0, 3, 4, 5, 6});
    batteryLevelParser(keepInt)(ok, {});
    EXPECT_EQ(got, (std::vector<std::string>{"2:0", "0:-1", "0:1,2,3", "0:1,2,3,4,-1", "0:1,2,3,4,5", "2:0"}));
}

}  // namespace
