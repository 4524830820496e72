// The "BCFG" configuration block: byte layout, versions 2 to 4, limits and
// the slot maps.
#include <cstring>

#include <gtest/gtest.h>

#include "BinConfig.h"
#include "CaptureTestSupport.h"

using namespace capture_test;
using sensor::BinChannelEntry;
using sensor::BinConfig;

namespace {

// A block built byte by byte, independent of the code under test.
struct Block {
    // Starts as 1024 zero bytes, the size serializeBinConfig must return, so every byte a test
    // leaves alone is expected to be zero. Each setter writes little-endian through the sensor
    // helpers and returns the block, so calls chain.
    Bytes b = Bytes(1024, 0);
    Block& u8(std::size_t at, std::uint8_t v) { b[at] = v; return *this; }
    Block& u16(std::size_t at, std::uint16_t v) { sensor::putLe16(&b[at], v); return *this; }
    Block& u32(std::size_t at, std::uint32_t v) { sensor::putLe32(&b[at], v); return *this; }
    Block& u64(std::size_t at, std::uint64_t v) { sensor::putLe64(&b[at], v); return *this; }
    // Stores the double's IEEE bit pattern as a little-endian 64-bit value. The memcpy moves the
    // bits without an aliasing cast.
    Block& f64(std::size_t at, double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return u64(at, bits);
    }
    // Copies the characters with no terminator. The zero-filled buffer ends any text that is
    // shorter than its field.
    Block& text(std::size_t at, const std::string& s) {
        std::memcpy(&b[at], s.data(), s.size());
        return *this;
    }
};

// Every field gets its own value, so one written at the wrong offset or swapped with a neighbour
// fails the golden comparison. The two entries name slots 5 and 2, out of slot order, and the
// second holds sampleOffset -128, the lowest signed byte.
BinConfig sampleConfig() {
    BinConfig c;
    c.address = "C4:64:E3:D8:9A:01";
    c.name = "talvex";
    c.version = 9;  // ignored by the writer
    c.standardServiceUuid = true;
    c.genericSensor = false;
    c.imu13Channels = true;
    c.ppgMode = 2;
    c.serviceKind = 1;
    c.featureMap = static_cast<std::int32_t>(0x80000011u);  // sign-extended
    c.notifySwitchMask = 0x0F;
    auto& d = c.deviceInfo;
    std::strcpy(d.deviceName, "talvex-EMG");
    std::strcpy(d.modelNumber, "M8");
    std::strcpy(d.hardwareRevision, "1.2");
    std::strcpy(d.firmwareRevision, "4.0.7");
    d.mtu = 244;
    d.ppgChannels = 1;
    d.spo2Channels = 2;
    d.impedanceChannels = 3;
    d.emgChannels = 8;
    d.eegChannels = 4;
    d.ecgChannels = 5;
    d.accChannels = 6;
    d.gyroChannels = 7;
    d.brthChannels = 9;
    d.magAngleChannels = 10;
    d.eulerChannels = 11;
    d.quaternionChannels = 12;
    d.imuChannels = 13;
    d.ppgSampleRate = 25;
    d.spo2SampleRate = 26;
    d.impedanceSampleRate = 1;
    d.emgSampleRate = 1000;
    d.eegSampleRate = 500;
    d.ecgSampleRate = 250;
    d.accSampleRate = 100;
    d.gyroSampleRate = 101;
    d.brthSampleRate = 50;
    d.magAngleSampleRate = 60;
    d.eulerSampleRate = 70;
    d.quaternionSampleRate = 80;
    d.imuSampleRate = 200;
    // As the golden block shows, an entry is two doubles, a 64-bit value, a 32-bit value, the slot
    // byte (5 here), four more single bytes, two 16-bit values and the signed sampleOffset.
    c.channels.push_back({1000.0, 0.47683721504655063, 0xFF, 8, 5, 8, 1, 16, 1, 16, 32, 0});
    c.channels.push_back({100.0, 1.0, 0x3F, 1, 2, 6, 2, 8, 1, 4, 8, -128});
    return c;
}

// The expected version 4 bytes, placed by offset rather than through BinConfig. The magic is at 0,
// the version at 4, the 18-byte address at 8, four single-byte fields at 26 to 29, the service
// kind at 32, and 64-bit fields at 40 and 48.
Block sampleGolden() {
    Block g;
    g.text(0, "BCFG").u32(4, 4).text(8, "C4:64:E3:D8:9A:01");
    g.u8(26, 1).u8(27, 0).u8(28, 1).u8(29, 2).u32(32, 1);
    // The stored int32 0x80000011 is negative, so it lands as 0xFFFFFFFF80000011 in the 64-bit
    // field. Five 32-byte texts follow, from 56 to 215.
    g.u64(40, 0xFFFFFFFF80000011ull).u64(48, 0x0F).text(56, "talvex");
    g.text(88, "talvex-EMG").text(120, "M8").text(152, "1.2").text(184, "4.0.7");
    g.u16(216, 244);
    // One count byte per kind, in the order sampleConfig sets them, ppg first and imu last.
    const std::uint8_t counts[] = {1, 2, 3, 8, 4, 5, 6, 7, 9, 10, 11, 12, 13};  // 218..230
    for (std::size_t i = 0; i < std::size(counts); ++i) g.u8(218 + i, counts[i]);
    // Thirteen 16-bit rates start at the odd offset 231, right after the imu count byte at 230,
    // and end at 256. Bytes 257 to 287 stay zero.
    const std::uint16_t rates[] = {25, 26, 1, 1000, 500, 250, 100, 101, 50, 60, 70, 80, 200};  // 231..256
    for (std::size_t i = 0; i < std::size(rates); ++i) g.u16(231 + 2 * i, rates[i]);
    // Each entry takes 48 bytes from 288 and sits at its slot's position, so slot 5 starts at 288
    // + 48 * 5 = 528.
    const std::size_t emg = 288 + 48 * 5;
    g.f64(emg, 1000.0).f64(emg + 8, 0.47683721504655063).u64(emg + 16, 0xFF).u32(emg + 24, 8);
    g.u8(emg + 28, 5).u8(emg + 29, 8).u8(emg + 30, 1).u8(emg + 31, 16).u8(emg + 32, 1);
    g.u16(emg + 36, 16).u16(emg + 38, 32).u8(emg + 40, 0);
    const std::size_t acc = 288 + 48 * 2;
    g.f64(acc, 100.0).f64(acc + 8, 1.0).u64(acc + 16, 0x3F).u32(acc + 24, 1);
    g.u8(acc + 28, 2).u8(acc + 29, 6).u8(acc + 30, 2).u8(acc + 31, 8).u8(acc + 32, 1);
    // sampleOffset -128 is stored as the byte 0x80.
    g.u16(acc + 36, 4).u16(acc + 38, 8).u8(acc + 40, 0x80);
    return g;
}

// Comparing byte by byte makes a failure name the first wrong offset.
TEST(BinConfigTest, SerialisesVersion4GoldenBytes) {
    const Bytes out = sensor::serializeBinConfig(sampleConfig());
    ASSERT_EQ(out.size(), 1024u);
    const Bytes want = sampleGolden().b;
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], want[i]) << "byte " << i;
}

// The writer always stamps version 4, so the 9 in the input does not survive.
TEST(BinConfigTest, RoundTripKeepsEveryCarriedField) {
    const BinConfig in = sampleConfig();
    BinConfig out;
    ASSERT_TRUE(sensor::parseBinConfig(sensor::serializeBinConfig(in), out));
    EXPECT_EQ(out.version, 4u);
    EXPECT_EQ(out.address, in.address);
    EXPECT_EQ(out.name, in.name);
    EXPECT_EQ(out.standardServiceUuid, in.standardServiceUuid);
    EXPECT_EQ(out.genericSensor, in.genericSensor);
    EXPECT_EQ(out.imu13Channels, in.imu13Channels);
    EXPECT_EQ(out.ppgMode, in.ppgMode);
    EXPECT_EQ(out.serviceKind, in.serviceKind);
    EXPECT_EQ(out.featureMap, in.featureMap);
    EXPECT_EQ(out.notifySwitchMask, in.notifySwitchMask);
    // Entries come back in slot order.
    ASSERT_EQ(out.channels.size(), 2u);
    // The slot 2 entry, second in the input, comes back first.
    EXPECT_EQ(out.channels[0], in.channels[1]);
    EXPECT_EQ(out.channels[1], in.channels[0]);
    // The carried device information, field by field.
    const auto& want = in.deviceInfo;
    const auto& got = out.deviceInfo;
    EXPECT_STREQ(got.deviceName, want.deviceName);
    EXPECT_STREQ(got.modelNumber, want.modelNumber);
    EXPECT_STREQ(got.hardwareRevision, want.hardwareRevision);
    EXPECT_STREQ(got.firmwareRevision, want.firmwareRevision);
// Streams the field's name into the failure message.
#define SAME(field) EXPECT_EQ(got.field, want.field) << #field
    SAME(mtu);
    SAME(ppgChannels); SAME(spo2Channels); SAME(impedanceChannels); SAME(emgChannels);
    SAME(eegChannels); SAME(ecgChannels); SAME(accChannels); SAME(gyroChannels);
    SAME(brthChannels); SAME(magAngleChannels); SAME(eulerChannels); SAME(quaternionChannels);
    SAME(imuChannels);
    SAME(ppgSampleRate); SAME(spo2SampleRate); SAME(impedanceSampleRate); SAME(emgSampleRate);
    SAME(eegSampleRate); SAME(ecgSampleRate); SAME(accSampleRate); SAME(gyroSampleRate);
    SAME(brthSampleRate); SAME(magAngleSampleRate); SAME(eulerSampleRate); SAME(quaternionSampleRate);
    SAME(imuSampleRate);
#undef SAME
}

// out starts as a default BinConfig, and the block has no bytes for these fields. They come back
// as 0, 0.0, -1 and an empty name, whatever the input held.
TEST(BinConfigTest, DeviceInfoFieldsNotCarriedKeepDefaults) {
    BinConfig in = sampleConfig();
    in.deviceInfo.emgGain = 5;
    in.deviceInfo.gestureChannels = 1;
    in.deviceInfo.gestureSampleRate = 10;
    in.deviceInfo.emgMaxSampleRate = 2000;
    in.deviceInfo.connectionInterval = 7.5;
    in.deviceInfo.connectionLatency = 3;
    std::strcpy(in.deviceInfo.backendName, "winrt");
    BinConfig out;
    ASSERT_TRUE(sensor::parseBinConfig(sensor::serializeBinConfig(in), out));
    EXPECT_EQ(out.deviceInfo.emgGain, 0);
    EXPECT_EQ(out.deviceInfo.gestureChannels, 0);
    EXPECT_EQ(out.deviceInfo.gestureSampleRate, 0);
    EXPECT_EQ(out.deviceInfo.emgMaxSampleRate, 0);
    EXPECT_EQ(out.deviceInfo.connectionInterval, 0.0);
    EXPECT_EQ(out.deviceInfo.connectionLatency, -1);
    EXPECT_EQ(out.deviceInfo.backendName[0], 0);
}

// Version 2 has no imu count, so its rates start at 230, not 231. The ppg rate is at 230, emg, the
// fourth, at 230 + 2 * 3 = 236, and quaternion, the twelfth, at 252.
TEST(BinConfigTest, ParsesVersion2WithRatesOneByteEarlier) {
    Block v2;
    v2.text(0, "BCFG").u32(4, 2).text(8, "AA:BB:CC:DD:EE:FF").text(56, "Quorin");
    v2.u8(221, 8).u8(229, 4).u16(230, 25).u16(236, 1000).u16(252, 80);
    v2.u8(255, 0x77);  // the later IMU rate offset holds nothing in version 2
    const std::size_t e = 288 + 48 * 5;
    // Byte 7 at +40 is set, yet version 2 yields sampleOffset 0. Only one of the 14 positions is
    // filled, so only one entry comes back.
    v2.u32(e + 24, 8).u8(e + 28, 5).u8(e + 29, 8).u16(e + 36, 16).u8(e + 40, 7);
    BinConfig c;
    ASSERT_TRUE(sensor::parseBinConfig(v2.b, c));
    EXPECT_EQ(c.version, 2u);
    EXPECT_EQ(c.address, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(c.name, "Quorin");
    EXPECT_EQ(c.deviceInfo.emgChannels, 8);
    EXPECT_EQ(c.deviceInfo.quaternionChannels, 4);
    EXPECT_EQ(c.deviceInfo.ppgSampleRate, 25);
    EXPECT_EQ(c.deviceInfo.emgSampleRate, 1000);
    EXPECT_EQ(c.deviceInfo.quaternionSampleRate, 80);
    // Version 2 carries no imu fields, so both stay 0.
    EXPECT_EQ(c.deviceInfo.imuChannels, 0);
    EXPECT_EQ(c.deviceInfo.imuSampleRate, 0);
    ASSERT_EQ(c.channels.size(), 1u);
    EXPECT_EQ(c.channels[0].sampleOffset, 0);

    // The same EMG rate at the version 4 place.
    Block v4;
    // Version 4 moves the emg rate to 231 + 2 * 3 = 237 and uses byte 230 for the imu count and
    // 255 for the imu rate.
    v4.text(0, "BCFG").u32(4, 4).u16(237, 1000).u8(230, 6).u16(255, 100);
    BinConfig c4;
    ASSERT_TRUE(sensor::parseBinConfig(v4.b, c4));
    EXPECT_EQ(c4.deviceInfo.emgSampleRate, c.deviceInfo.emgSampleRate);
    EXPECT_EQ(c4.deviceInfo.imuChannels, 6);
    EXPECT_EQ(c4.deviceInfo.imuSampleRate, 100);
}

// Rates are unsigned 16-bit in the block and in the record: the top of the
// range must not come back negative.
TEST(BinConfigTest, RatesKeepTheFullUnsignedRange) {
    // Each case gives the offset of the emg rate in that version.
    struct Case {
        std::uint32_t version;
        std::size_t emgRateAt;
    } cases[] = {{2, 236}, {3, 237}, {4, 237}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Block b;
        // 40000 is above 32767, so a signed read would turn it negative. Byte 255 is the imu rate
        // only from version 3, so version 2 must report 0.
        b.text(0, "BCFG").u32(4, c.version).u16(c.emgRateAt, 40000).u16(255, 65535);
        BinConfig parsed;
        ASSERT_TRUE(sensor::parseBinConfig(b.b, parsed));
        EXPECT_EQ(parsed.deviceInfo.emgSampleRate, 40000);
        EXPECT_EQ(parsed.deviceInfo.imuSampleRate, c.version == 2 ? 0 : 65535);
    }
    // The same check through the writer: 50000 and 65535 must round-trip unchanged.
    BinConfig in;
    in.deviceInfo.eegSampleRate = 50000;
    in.deviceInfo.imuSampleRate = 65535;
    BinConfig out;
    ASSERT_TRUE(sensor::parseBinConfig(sensor::serializeBinConfig(in), out));
    EXPECT_EQ(out.deviceInfo.eegSampleRate, 50000);
    EXPECT_EQ(out.deviceInfo.imuSampleRate, 65535);
}

// Versions 3 and 4 share the header layout, with the imu count at 230 and the rate at 255. They
// differ only at the entry's +40 byte: 0xFE reads as -2 in version 4 and is ignored (0) in version
// 3.
TEST(BinConfigTest, SampleOffsetOnlyFromVersion4) {
    for (const std::uint32_t version : {3u, 4u}) {
        Block b;
        b.text(0, "BCFG").u32(4, version).u8(230, 13).u16(255, 200);
        const std::size_t e = 288 + 48 * 8;
        b.u8(e + 28, 8).u8(e + 29, 1).u16(e + 36, 4).u8(e + 40, 0xFE);
        BinConfig c;
        ASSERT_TRUE(sensor::parseBinConfig(b.b, c));
        EXPECT_EQ(c.version, version);
        EXPECT_EQ(c.deviceInfo.imuChannels, 13);
        EXPECT_EQ(c.deviceInfo.imuSampleRate, 200);
        ASSERT_EQ(c.channels.size(), 1u);
        EXPECT_EQ(c.channels[0].sampleOffset, version == 4 ? -2 : 0);
    }
}

// A parse fails for a block under 288 bytes, a wrong magic, or a version outside 2 to 4. A failed
// parse leaves the output's address and its three entries as they were.
TEST(BinConfigTest, RejectsWhatIsNotABlockAndLeavesConfigUntouched) {
    const Bytes good = sensor::serializeBinConfig(sampleConfig());
    Bytes badMagic = good;
    // Changes the last magic letter, so the block is otherwise intact.
    badMagic[3] = 'X';
    struct Case {
        const char* what;
        Bytes block;
    } cases[] = {
        {"287 bytes", Bytes(good.begin(), good.begin() + 287)},
        {"empty", {}},
        {"bad magic", badMagic},
        {"version 1", Block().text(0, "BCFG").u32(4, 1).b},
        {"version 5", Block().text(0, "BCFG").u32(4, 5).b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BinConfig config;
        config.address = "keep";
        config.channels.resize(3);
        EXPECT_FALSE(sensor::parseBinConfig(c.block, config));
        EXPECT_EQ(config.address, "keep");
        EXPECT_EQ(config.channels.size(), 3u);
    }
}

// Blocks of 288 to 959 bytes parse the header but cannot hold the whole 14-slot table (288 + 48 *
// 14 = 960). Their channels are cleared, not kept, while at 960 both entries come back.
TEST(BinConfigTest, ShortBlocksParseWithoutChannels) {
    const Bytes good = sensor::serializeBinConfig(sampleConfig());
    for (const std::size_t size : {std::size_t{288}, std::size_t{959}}) {
        BinConfig c;
        c.channels.resize(2);
        ASSERT_TRUE(sensor::parseBinConfig(std::span(good.data(), size), c)) << size;
        EXPECT_TRUE(c.channels.empty());
        EXPECT_EQ(c.address, "C4:64:E3:D8:9A:01");
    }
    BinConfig c;
    ASSERT_TRUE(sensor::parseBinConfig(std::span(good.data(), 960), c));
    EXPECT_EQ(c.channels.size(), 2u);
}

// Texts longer than their field are cut, and a field may be filled with no terminator.
TEST(BinConfigTest, TextsAreCutToTheirFields) {
    BinConfig in;
    in.address = "01234567890123456789";                     // 20
    in.name = std::string(40, 'n');
    std::memset(in.deviceInfo.modelNumber, 'm', 32);        // no terminator
    const Bytes out = sensor::serializeBinConfig(in);
    // The 20-character address keeps its first 18 bytes, 8 to 25, and byte 26 stays zero.
    EXPECT_EQ(std::string(out.begin() + 8, out.begin() + 26), "012345678901234567");
    EXPECT_EQ(out[26], 0);
    // The 40-character name fills all 32 bytes at 56. The unterminated model number is written as
    // 32 bytes at 120, and byte 152 stays zero.
    EXPECT_EQ(std::string(out.begin() + 56, out.begin() + 88), std::string(32, 'n'));
    EXPECT_EQ(std::string(out.begin() + 120, out.begin() + 152), std::string(32, 'm'));
    EXPECT_EQ(out[152], 0);

    BinConfig back;
    ASSERT_TRUE(sensor::parseBinConfig(out, back));
    // The 18-character address and the 32-character name come back whole, though neither has a
    // terminator in the block.
    EXPECT_EQ(back.address, "012345678901234567");
    EXPECT_EQ(back.name, std::string(32, 'n'));
    // A field that fills its width still comes back terminated.
    EXPECT_EQ(std::string(back.deviceInfo.modelNumber), std::string(31, 'm'));
}

// An entry is written only if its slot byte is below 14 and its sixth and tenth values are
// non-zero. A later entry for the same slot replaces an earlier one.
TEST(BinConfigTest, OnlyUsableEntriesAreWritten) {
    BinConfig in;
    in.channels.push_back({1.0, 1.0, 1, 1, 14, 1, 0, 8, 0, 1, 1, 0});   // slot out of range
    in.channels.push_back({1.0, 1.0, 1, 1, 3, 0, 0, 8, 0, 1, 1, 0});    // no channels
    in.channels.push_back({1.0, 1.0, 1, 1, 4, 1, 0, 8, 0, 0, 1, 0});    // no samples per packet
    in.channels.push_back({2.0, 1.0, 1, 2, 6, 1, 0, 8, 0, 1, 1, 0});
    in.channels.push_back({3.0, 1.0, 1, 13, 6, 2, 0, 8, 0, 1, 1, 0});   // overwrites the slot
    const Bytes out = sensor::serializeBinConfig(in);
    // Positions 0 to 5 stay zero, and so does everything from position 7 to byte 1024. The slot 3
    // and 4 entries are dropped, and the slot 14 entry is not written at 960.
    EXPECT_TRUE(std::all_of(out.begin() + 288, out.begin() + 288 + 48 * 6, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(out.begin() + 288 + 48 * 7, out.end(), [](std::uint8_t b) { return b == 0; }));
    BinConfig back;
    ASSERT_TRUE(sensor::parseBinConfig(out, back));
    ASSERT_EQ(back.channels.size(), 1u);
    // The last entry for slot 6 wins.
    EXPECT_EQ(back.channels[0], in.channels[4]);
}

// The entry's slot comes from its +28 byte, not from its position in the table.
TEST(BinConfigTest, EntrySlotComesFromItsByte) {
    Block b;
    b.text(0, "BCFG").u32(4, 4);
    // The other 13 zeroed positions yield no entries.
    b.u8(288 + 28, 9).u8(288 + 29, 1).u16(288 + 36, 1);  // at position 0, claims slot 9
    BinConfig c;
    ASSERT_TRUE(sensor::parseBinConfig(b.b, c));
    ASSERT_EQ(c.channels.size(), 1u);
    EXPECT_EQ(c.channels[0].slot, 9);
}

TEST(BinConfigTest, SlotMapsBothWays) {
    // channelOf[s] is the block slot for index s. It is the identity for 0 to 6; then 7 maps to
    // 12, 8 to 7, 10 to 13, and no index maps to 11.
    const std::int32_t channelOf[13] = {0, 1, 2, 3, 4, 5, 6, 12, 7, 10, 13, 8, 9};
    for (std::uint32_t s = 0; s < 13; ++s) {
        EXPECT_EQ(sensor::toBinChannelSlot(s), channelOf[s]) << s;
        EXPECT_EQ(sensor::fromBinChannelSlot(static_cast<std::uint32_t>(channelOf[s])), static_cast<std::int32_t>(s));
    }
    EXPECT_EQ(sensor::toBinChannelSlot(10), 13);
    EXPECT_EQ(sensor::fromBinChannelSlot(13), 10);
    // 11 has no index, and 13 and above have no slot. The largest 32-bit value does not wrap into
    // range.
    EXPECT_EQ(sensor::fromBinChannelSlot(11), -1);
    EXPECT_EQ(sensor::toBinChannelSlot(13), -1);
    EXPECT_EQ(sensor::fromBinChannelSlot(14), -1);
    EXPECT_EQ(sensor::toBinChannelSlot(0xFFFFFFFFu), -1);
    EXPECT_EQ(sensor::fromBinChannelSlot(0xFFFFFFFFu), -1);
}

}  // namespace
