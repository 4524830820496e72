// Packet parsing: dispatch and the length rule, ordering by packet index,
// loss reports, the sample formats and the special streams.
#include "ParserFixture.h"
#include "SampleDecoders.h"

#include "MessageTexts.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace sensor::testing {
namespace {

// Writes the low `bytes` bytes of v, least significant first, and drops the rest: v = 0x1234 with
// bytes = 2 gives 0x34, 0x12.
void putLe(Bytes& b, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Copies the float's bit pattern into an integer with memcpy, then writes those four bytes
// little-endian, as the parser reads float fields.
void putFloat(Bytes& b, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    putLe(b, bits, 4);
}

// One-channel EMG packet whose sample value is its own index.
Bytes emg(std::uint32_t index, int width) {
    // The braces make a one-byte vector holding 8, the EMG type byte, not a vector of eight zeros.
    Bytes b{8};
    putLe(b, index, width);
    // Masking to 15 bits keeps the signed 16-bit sample non-negative, so 65535 arrives as 32767;
    // the wrap cases expect the same mask.
    putLe(b, index & 0x7FFF, 2);
    return b;
}

class Ordering : public ParserTest {
protected:
    // Slot 5, type 8, one channel with mask 1, format 16, one step per packet and a `width`-byte
    // index, so a packet is 1 + width + 2 bytes long.
    void emgStream(int width) { configure(5, 8, 1, 1, 16, 1, width); }
    // Delivered values, -1 for a placeholder.
    std::vector<int> delivered() const {
        std::vector<int> out;
        // Placeholders become -1 so an expected list can show where a gap was filled.
        for (const auto& s : receiver.channel(8, 0)) out.push_back(s.lost ? -1 : static_cast<int>(s.value));
        return out;
    }
};

// One ordering scenario: the index width, the indices fed in order, the values expected out, and
// the expected lostPackets.
struct OrderCase {
    const char* name;
    int width;
    std::vector<std::uint32_t> indices;
    std::vector<int> delivered;
    int lost;
};

TEST_F(Ordering, PacketsAreTakenInIndexOrder) {
    // Packets 5 then 20 skip indices 6 to 19, fourteen in all, so the expected output is 5,
    // fourteen placeholders, then 20.
    const std::vector<int> fourteenLost(14, -1);
    std::vector<int> lossCase{5};
    lossCase.insert(lossCase.end(), fourteenLost.begin(), fourteenLost.end());
    lossCase.push_back(20);
    // In the jump case, 143 counts the skipped indices 7 to 149, yet no placeholders appear for
    // them; in the stale case, 3 is accepted but never delivered.
    const OrderCase cases[] = {
        {"swap waits for the missing one", 1, {5, 6, 8, 7}, {5, 6, 7, 8}, 0},
        {"two parked, then a gap of four drains them", 1, {5, 6, 8, 9, 10}, {5, 6, -1, 8, 9, 10}, 1},
        {"a jump settles on a run of three", 1, {5, 6, 150, 151, 152}, {5, 6, 150, 151, 152}, 143},
        {"a gap of fifteen is lost at once", 1, {5, 20}, lossCase, 14},
        {"duplicates are ignored", 1, {5, 5, 6, 6, 5}, {5, 6}, 0},
        {"index wraps after 255", 1, {254, 255, 0, 1}, {254, 255, 0, 1}, 0},
        {"index wraps after 65535", 2, {65534, 65535, 0}, {65534 & 0x7FFF, 65535 & 0x7FFF, 0}, 0},
        {"the first packet may carry index 0", 2, {0, 1}, {0, 1}, 0},
        {"a stale packet is parked, not taken", 1, {5, 6, 7, 3}, {5, 6, 7}, 0},
    };
    // Each case clears the receiver, places a new record in slot 5 and resets the parser before
    // feeding, so the expectations hold per case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receiver.clear();
        emgStream(c.width);
        parser.reset();
        // Every packet, including duplicates and stale ones, must be accepted; the streamed index
        // names the one that was not.
        for (auto i : c.indices) EXPECT_TRUE(feed(emg(i, c.width))) << i;
        EXPECT_EQ(delivered(), c.delivered);
        EXPECT_EQ(table.slot(5).info.lostPackets, c.lost);
    }
}

TEST_F(Ordering, ALossIsReportedWithItsPlaceInTheStream) {
    emgStream(1);
    feed(emg(5, 1));
    feed(emg(20, 1));
    ASSERT_EQ(host.messages.size(), 1u);
    // PERCENT is TOTAL over COUNTER: 14 lost out of 15 counted (packet 5 plus the 14 lost, before
    // packet 20 is added) gives 93.333336 as a float.
    EXPECT_EQ(host.messages[0],
              "MSG|LOST SAMPLE|MAC|AA:BB:CC:DD:EE:FF|TYPE|8|PERCENT|93.333336|TOTAL|14|COUNTER|15|LAST_PACKAGE|5|"
              "PACKAGE|20");
    // The fixture's log hook puts the level name in front of the text, so the same message also
    // reaches the log.
    EXPECT_EQ(lines.back(), "DATA " + host.messages[0]);
    const auto samples = receiver.channel(8, 0);
    // One sample for packet 5, fourteen placeholders and one for packet 20 make sixteen.
    ASSERT_EQ(samples.size(), 16u);
    EXPECT_EQ(samples[1].sampleIndex, 1);
    EXPECT_EQ(samples.back().sampleIndex, 15) << "lost packets keep later samples on the grid";
}

TEST_F(Ordering, AResyncIsLoggedWithoutPlaceholders) {
    emgStream(1);
    // 5 and 6 are taken; 150 and 151 are parked, and parking marks a stall time through the
    // steadyMs hook.
    for (std::uint32_t i : {5, 6, 150, 151}) feed(emg(i, 1));
    EXPECT_EQ(lines.back(), "DATA " + textParkOutOfOrderPacketIndex() + "151");
    EXPECT_GT(parser.stallSinceMs.load(), 0);
    // A third packet in a row, 152, settles the jump, so the parked run is taken and 150 is
    // logged.
    feed(emg(152, 1));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DATA " + textHiddenForSessionC() + "150"), lines.end());
    // The counter takes the two packets before the jump, the 143 skipped indices and the three of
    // the run: 148, although no placeholder was delivered.
    EXPECT_EQ(table.slot(5).info.packetCounter, 2 + 143 + 3);
    EXPECT_EQ(parser.stallSinceMs.load(), 0);
    for (const auto& s : receiver.channel(8, 0)) EXPECT_EQ(s.lost, 0);
}

// A session longer than 2^31 packets: the count goes on at full width and
// the samples keep their time; the descriptor's 32-bit field holds at its maximum.
TEST_F(Ordering, CountsGoOnPastTheInt32Range) {
    // Slot 5, type 8, one-byte index and 100 samples a second, so a sample's time is baseSeconds
    // plus its index over 100.
    StreamRecord& r = configure(5, 8, 1, 1, 16, 1, 1, 1.0, 100.0f);
    r.info.baseSeconds = 1.7e9;
    feed(emg(5, 1));
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    // The counts are set just below the int32 limit after the first packet, so the next few
    // packets cross it.
    r.setCounts(kMax - 1, kMax - 10);
    // Counts: kMax - 1 + 2 for 6 and 7, + 4 lost, + 1 for 12 gives kMax + 6; lost is kMax - 10 + 4
    // = kMax - 6.
    for (std::uint32_t i : {6, 7, 12}) feed(emg(i, 1));  // 8 to 11 are lost
    EXPECT_EQ(r.packets(), kMax + 6);
    EXPECT_EQ(r.lost(), kMax - 6);
    EXPECT_EQ(r.info.packetCounter, kMax);
    EXPECT_EQ(r.info.lostPackets, kMax - 6);
    const auto samples = receiver.channel(8, 0);
    // One sample for packet 5, two for 6 and 7, four placeholders and one for 12.
    ASSERT_EQ(samples.size(), 8u);
    for (std::size_t k = 1; k < samples.size(); ++k) {
        // The sample from packet 6 (k = 1) sits at index kMax - 1, the count set before it, so
        // times follow the counts, not the packet indices.
        const double index = static_cast<double>(kMax - 1 + static_cast<std::int64_t>(k) - 1);
        EXPECT_DOUBLE_EQ(samples[k].timestamp, 1.7e9 + index / 100.0) << k;
    }
    ASSERT_EQ(host.messages.size(), 1u);
    // COUNTER is the count before packet 12 is added: kMax + 1 after packet 7, plus the four lost.
    EXPECT_NE(host.messages[0].find("|TOTAL|" + std::to_string(kMax - 6) + "|COUNTER|" + std::to_string(kMax + 5)),
              std::string::npos)
        << host.messages[0];
}

TEST_F(Ordering, ClassicSensorsCountNoLosses) {
    // With the flag off, a gap from 5 to 20 gives no placeholders, no lost count and no message.
    host.newFamily = false;
    emgStream(1);
    feed(emg(5, 1));
    feed(emg(20, 1));
    EXPECT_EQ(delivered(), (std::vector<int>{5, 20}));
    EXPECT_EQ(table.slot(5).info.lostPackets, 0);
    EXPECT_EQ(table.slot(5).info.packetCounter, 2);
    EXPECT_TRUE(host.messages.empty());
}

TEST_F(Ordering, TheParkListKeepsTheSixteenNewest) {
    emgStream(2);
    feed(emg(5, 2));
    // Seventeen packets beyond a jump, no three in a row: the first one parked goes.
    for (std::uint32_t i = 0; i < 17; ++i) feed(emg(1000 + 2 * i, 2));
    EXPECT_EQ(parser.parkedPackets(5), 16u);
    // The stream walks up to them in losses; a packet within reach of the
    // parked ones takes them first, in index order.
    for (std::uint32_t i = 55; i <= 955; i += 50) feed(emg(i, 2));
    feed(emg(1040, 2));
    EXPECT_EQ(parser.parkedPackets(5), 0u);
    std::vector<int> taken;
    // Values above 955 are the parked ones and 1040; placeholders (-1) and earlier packets drop
    // out.
    for (int value : delivered())
        if (value > 955) taken.push_back(value);
    std::vector<int> newest;
    // The expected values are 1002 to 1032 in index order, then 1040; 1000 is missing because it
    // was pushed out.
    for (int i = 1; i < 17; ++i) newest.push_back(1000 + 2 * i);
    newest.push_back(1040);
    EXPECT_EQ(taken, newest);
}

TEST_F(Ordering, AJumpOnAnImpedanceStreamIsRejectedAndMarksAStall) {
    host.impedance = 1;
    // Slot 7, type 18, one channel, format 0, two-byte index; a packet carries one impedance float
    // and one saturation float, 11 bytes.
    configure(7, 18, 1, 1, 0, 1, 2);
    auto packet = [](std::uint32_t index) {
        Bytes b{18};
        putLe(b, index, 2);
        putFloat(b, 12.0f);
        putFloat(b, 300.0f);
        return b;
    };
    EXPECT_TRUE(feed(packet(5)));
    // The steadyMs hook returns nowMs, so the stall time recorded for the rejected jump is exactly
    // 7777.
    nowMs = 7777;
    EXPECT_FALSE(feed(packet(155)));
    EXPECT_EQ(parser.stallSinceMs.load(), 7777);
}

struct RejectCase {
    const char* name;
    Bytes packet;
};

TEST_F(ParserTest, PacketsThatDoNotFitTheirRecordAreRejected) {
    // Type 1 has 3 channels of format 31 and a one-byte index: 1 + 1 + 12 = 14 bytes; type 23 has
    // 2 channels of format 17 and a two-byte index: 1 + 2 + 4 = 7 bytes.
    configure(5, 8, 2, 3, 16, 2, 1);  // EMG: 2 channels x 2 steps x 2 bytes + type + index = 10
    configure(2, 1, 3, 7, 31, 1, 1);
    configure(12, 23, 2, 3, 17, 1, 2);
    // Type 8, index 1, then the 16-bit values 1, 2, 3 and 4 little-endian.
    Bytes good{8, 1, 1, 0, 2, 0, 3, 0, 4, 0};
    ASSERT_TRUE(feed(good));
    // The long case moves the index to 2 so it cannot be turned away as a duplicate of the good
    // packet; only its length is wrong.
    const RejectCase cases[] = {
        {"empty", {}},
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"one byte long", [&] { Bytes b = good; b[1] = 2; b.push_back(0); return b; }()},
        {"no record for the type", {20, 1, 2, 3}},
        {"unknown type", {99, 1, 2, 3}},
        {"a type byte with bit 7 set is the same type, but too short", {0x88, 3}},
    };
    for (const auto& c : cases) EXPECT_FALSE(feed(c.packet)) << c.name;

    Bytes acc{1, 1};
    for (int i = 0; i < 12; ++i) acc.push_back(0);
    // Clearing only bit 6 turns off type 1; since the rejected packet was not taken, the same
    // index 1 is accepted on the retry.
    host.features = ~(1u << 6);
    EXPECT_FALSE(feed(acc)) << "feature bit off";
    host.features = ~0u;
    EXPECT_TRUE(feed(acc));
    // Type 23, index 1, then two big-endian 16-bit values, 98 and 70.
    Bytes spo2{23, 1, 0, 0, 98, 0, 70};
    host.spo2 = false;
    EXPECT_FALSE(feed(spo2)) << "NTF_SPO2 off";
    host.spo2 = true;
    EXPECT_TRUE(feed(spo2));
    host.on = false;
    // A new index, so the rejection can come only from data transfer being off.
    good[1] = 9;
    EXPECT_FALSE(feed(good)) << "data transfer off";
}

TEST_F(ParserTest, WildRecordConfigurationsNeverReadOutsideThePacket) {
    // Index width out of range, more channels than bits, a channel mask
    // beyond the channel count: rejected or read within bounds.
    configure(0, 16, 200, ~0ULL, 24, 1, 2);
    // Two hundred channels of three bytes cannot fit a 6-byte packet.
    EXPECT_FALSE(feed({16, 1, 0, 1, 2, 3}));
    StreamRecord& r = configure(1, 17, 1, ~0ULL, 24, 1, 2);
    // One channel with a full mask reads a single three-byte value: 1 + 2 + 3 = 6 bytes.
    EXPECT_TRUE(feed({17, 1, 0, 0x80, 0, 1}));
    // An index width of 7 is rejected even though the rest of the packet is unchanged.
    r.info.indexWidth = 7;
    EXPECT_FALSE(feed({17, 2, 0, 0x80, 0, 1}));
}

struct FormatCase {
    int format;
    Bytes bytes;
    bool signedSamples;
    std::int32_t raw;
};

// Every case uses offset 0 and scale 0.5, so each value must be its raw integer times 0.5; format
// 99 is unknown and gives 0.
TEST(SampleFormats, EveryFormatDecodesItsRawValue) {
    const FormatCase cases[] = {
        {0, {0x23, 0x01}, true, 18 << 3},            // mantissa 18, exponent 3
        {0, {0xF2, 0xFF}, true, -4},                 // mantissa -1, exponent 2
        {7, {200}, false, 81},
        {12, {0x34, 0x08}, true, 100},                // 2100 - 2000
        {16, {0xFF, 0xFF}, true, -1},
        {16, {0xFF, 0xFF}, false, 65535},
        {17, {0xFF, 0xFE}, true, -2},
        {24, {0x80, 0x00, 0x00}, true, 0},
        {24, {0x80, 0x00, 0x00}, false, 8388608},
        {24, {0x00, 0x00, 0x01}, true, 1 - 0x800000},
        {31, {0xFE, 0xFF, 0xFF, 0xFF}, true, -2},
        {33, {0x00, 0x00, 0x01, 0x02}, true, 258},
        {99, {0x12, 0x34}, true, 0},
    };
    for (const auto& c : cases) {
        const DecodedValue v = decodeValue(c.format, c.bytes.data(), c.signedSamples, 0, 0.5);
        EXPECT_EQ(v.raw, c.raw) << "format " << c.format;
        EXPECT_FLOAT_EQ(v.value, static_cast<float>(c.raw * 0.5)) << "format " << c.format;
    }
    const std::uint8_t byte = 10;
    // In this call the fourth argument is added to the byte: 10 + (-119) = -109.
    EXPECT_EQ(decodeValue(8, &byte, false, -119, 1.0).raw, -109);
    Bytes f;
    putFloat(f, 1.5f);
    // For format 32, raw stays 0 and the value is the float itself; the scale of 7 is not applied.
    const DecodedValue v = decodeValue(32, f.data(), true, 0, 7.0);
    EXPECT_EQ(v.raw, 0);
    EXPECT_EQ(v.value, 1.5f) << "float samples are not scaled";
    // For the unknown format, the two functions differ: no bytes are decoded, but two bytes count
    // toward the length check.
    EXPECT_EQ(decodedBytes(99), 0);
    EXPECT_EQ(lengthRuleBytes(99), 2);
}

TEST_F(ParserTest, SamplesCarryChannelIndexTimeAndScale) {
    // Three channels with mask 0b101 (channels 0 and 2), 3-byte samples, 2 steps and a two-byte
    // index: 1 + 2 + 2 × 2 × 3 = 15 bytes; scale 0.5 and rate 250.
    StreamRecord& r = configure(0, 16, 3, 0b101, 24, 2, 2, 0.5, 250.0f);
    r.info.baseSeconds = 1000.0;
    r.info.elapsedMs = 40;
    // Values in step-then-channel order: step 0 gives channel 0 = 2 and channel 2 = 4; step 1
    // gives 6 and 8.
    ASSERT_TRUE(feed({16, 7, 0, 0x80, 0, 2, 0x80, 0, 4, 0x80, 0, 6, 0x80, 0, 8}));
    const auto c0 = receiver.channel(16, 0);
    const auto c2 = receiver.channel(16, 2);
    ASSERT_EQ(c0.size(), 2u);
    ASSERT_EQ(c2.size(), 2u);
    EXPECT_EQ(receiver.channel(16, 1).front().raw, 0) << "a masked-out channel stays zero";
    EXPECT_EQ(c2[0].channel, 2);
    EXPECT_EQ(c0[0].raw, 2);
    EXPECT_EQ(c2[0].raw, 4);
    EXPECT_EQ(c2[1].raw, 8);
    // 8 × 0.5 = 4 for the second step of channel 2.
    EXPECT_FLOAT_EQ(c2[1].value, 4.0f);
    EXPECT_EQ(c2[1].sampleIndex, 1);
    // Base time, plus 40 ms elapsed, plus one step at 250 Hz.
    EXPECT_DOUBLE_EQ(c2[1].timestamp, 1000.0 + 0.04 + 1.0 / 250.0);
}

TEST_F(ParserTest, BatchesSpanPacketsAndStartOnTheirFirstSampleIndex) {
    // Each 15-byte packet adds four steps to a ring that hands out batches of ten.
    StreamRecord& r = configure(1, 17, 1, 1, 24, 4, 2, 1.0, 250.0f, 10);  // 4 steps a packet, batches of 10
    r.info.baseMs = 777;
    std::vector<int> firstIndices;
    struct Recorder : CopyingReceiver {
        std::vector<int>* firsts;
        void receive(const std::vector<SensorData>& batches) override {
            for (const auto& b : batches) {
                firsts->push_back(b.firstSampleIndex);
                EXPECT_EQ(b.baseMs, 777);
                EXPECT_EQ(b.stream->batchSamples, 10);
            }
            CopyingReceiver::receive(batches);
        }
    } recorder;
    recorder.firsts = &firstIndices;
    // A second delivery and parser over the same table and host, with empty hooks, so batches go
    // to the Recorder and not to the fixture's receiver.
    BatchDelivery d(recorder, {});
    PacketParser p(table, d, host, {});
    for (std::uint8_t i = 1; i <= 6; ++i) {
        const Bytes packet{17, i, 0, 0x80, 0, i, 0x80, 0, i, 0x80, 0, i, 0x80, 0, i};
        ASSERT_TRUE(p.parsePacket(packet.data(), packet.size()));
    }
    // Six packets make 24 steps: batches start at 0 and 10, and four steps stay in the ring.
    EXPECT_EQ(firstIndices, (std::vector<int>{0, 10}));  // 24 steps: two full batches
    const auto samples = recorder.channel(17, 0);
    ASSERT_EQ(samples.size(), 20u);
    // Packet i fills steps 4(i-1) to 4i-1, so step 9 is in packet 3 and holds 3.
    EXPECT_EQ(samples[9].raw, 3);   // step 9 is in the third packet
    EXPECT_EQ(samples[19].sampleIndex, 19);
    EXPECT_EQ(table.slot(1).ring.position(), 4);
}

TEST_F(ParserTest, ARecordClaimingMoreChannelsThanItsRingIsNeverHandedOut) {
    // Receivers size a batch as channelCount x batchSamples: a descriptor
    // that outgrew its ring must not send them past the buffer.
    StreamRecord& r = configure(1, 17, 2, 0b11, 24, 1, 2);
    ASSERT_TRUE(feed({17, 1, 0, 0x80, 0, 5, 0x80, 0, 6}));
    ASSERT_EQ(receiver.samples[17].size(), 2u);
    // The descriptor now claims four channels without resizing the ring, and the next packet is 1
    // + 2 + 12 = 15 bytes.
    r.info.channelCount = 4;
    r.info.channelMask = 0b1111;
    receiver.clear();
    // The packet fits the new descriptor and is accepted, but nothing is handed out and no batch
    // is ready.
    ASSERT_TRUE(feed({17, 2, 0, 0x80, 0, 7, 0x80, 0, 8, 0x80, 0, 9, 0x80, 0, 10}));
    EXPECT_TRUE(receiver.samples[17].empty());
    EXPECT_EQ(r.ring.readyBatches(), 0);
    // Sized again, it streams again, with every channel.
    ASSERT_TRUE(r.prepareStorage());
    ASSERT_TRUE(feed({17, 3, 0, 0x80, 0, 7, 0x80, 0, 8, 0x80, 0, 9, 0x80, 0, 10}));
    EXPECT_EQ(receiver.samples[17].size(), 4u);
}

TEST_F(ParserTest, GestureTakesTheCodeOnlyWhenConfirmed) {
    // Slot 10, type 7, format 0, two-byte index, 15.625 samples a second; a gesture packet is 7
    // bytes.
    configure(10, 7, 1, 1, 0, 1, 2, 1.0, 15.625f);
    // Bytes 3 and 2 disagree, so the value stays 0 and raw keeps the 2; in the next packet both
    // are 3 and the value becomes 3.
    ASSERT_TRUE(feed({7, 1, 0, 3, 2, 150, 40}));
    ASSERT_TRUE(feed({7, 2, 0, 3, 3, 20, 100}));
    const auto g = receiver.channel(7, 0);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].value, 0.0f);
    EXPECT_EQ(g[0].raw, 2);
    EXPECT_EQ(g[0].impedance, 100.0f);
    EXPECT_EQ(g[0].saturation, 40.0f);
    EXPECT_EQ(g[1].value, 3.0f);
    EXPECT_FALSE(feed({7, 3, 0, 3, 3, 20})) << "shorter than 7 bytes";
    // With a zero rate the packet is accepted, but no sample is delivered.
    table.slot(10).info.sampleRate = 0.0f;
    EXPECT_TRUE(feed({7, 4, 0, 3, 3, 20, 1})) << "no rate: taken and ignored";
    EXPECT_EQ(receiver.channel(7, 0).size(), 2u);
}

TEST_F(ParserTest, ImpedanceFeedsTheElectrodeValuesOfLaterSamples) {
    host.impedance = 3;  // two EEG electrodes and one ECG
    // The impedance record has three channels and the EEG record two; the ECG record reads the
    // electrode after them.
    configure(7, 18, 3, 1 << 2, 0, 1, 2);
    configure(0, 16, 2, 3, 24, 1, 2);
    configure(1, 17, 1, 1, 24, 1, 2);
    Bytes imp{18, 1, 0};
    for (float v : {10.0f, 20.0f, 30.0f}) putFloat(imp, v);
    // A NaN saturation comes out as 0.
    for (float v : {500.0f, NAN, 1000.0f}) putFloat(imp, v);
    ASSERT_TRUE(feed(imp));
    EXPECT_EQ(parser.impedances(), (std::vector<float>{10, 20, 30}));
    EXPECT_EQ(parser.saturations(), (std::vector<float>{50, 0, 100}));
    // Three samples, one for each electrode channel.
    const auto delivered = receiver.samples[18];
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[2].value, 30.0f);
    EXPECT_EQ(delivered[2].saturation, 100.0f);
    float bits;
    std::memcpy(&bits, &delivered[0].raw, 4);
    EXPECT_EQ(bits, 50.0f) << "raw holds the saturation's float bits";

    ASSERT_TRUE(feed({16, 1, 0, 0x80, 0, 1, 0x80, 0, 2}));
    ASSERT_TRUE(feed({17, 1, 0, 0x80, 0, 3}));
    EXPECT_EQ(receiver.channel(16, 1)[0].impedance, 20.0f);
    EXPECT_EQ(receiver.channel(16, 1)[0].saturation, 0.0f);
    EXPECT_EQ(receiver.channel(17, 0)[0].impedance, 30.0f) << "ECG reads the electrode after the EEG ones";

    // Type 22 has no record here; its packet is index 2, three floats and three 16-bit values, 21
    // bytes, and its floats replace the saturations.
    Bytes ext{22, 2, 0};
    for (float v : {1.0f, 2.0f, 3.0f}) putFloat(ext, v);
    for (std::uint32_t v : {10u, 20u, 30u}) putLe(ext, v, 2);
    ASSERT_TRUE(feed(ext));
    EXPECT_EQ(parser.saturations(), (std::vector<float>{1, 2, 3}));
    // One byte short of 21 is rejected.
    EXPECT_FALSE(feed(Bytes(ext.begin(), ext.end() - 1)));
}

class Imu : public ParserTest {
protected:
    void imuRecords(bool extended, bool combined) {
        // Accelerometer (type 1) and gyroscope (type 2) have three 16-bit channels each; in
        // extended mode the quaternion (type 5) and angles (type 4) are added.
        configure(2, 1, 3, 255, 16, 1, 2, 1.0 / 4096, 50.0f);
        configure(3, 2, 3, 255, 16, 1, 2, 1.0 / 16.4, 50.0f);
        if (extended) {
            configure(8, 5, 4, 14, 31, 1, 2, 1.0 / 1073741824.0, 50.0f);
            configure(9, 4, 3, 7, 0, 1, 0, 1.0, 50.0f);
        }
        // The combined record in the aux slot has 13 channels when extended and 6 when not:
        // accelerometer, gyroscope, then angles and quaternion w, x, y, z.
        if (combined) configure(StreamTable::kAuxSlot, 19, extended ? 13 : 6, extended ? 0x1FFF : 0x3F, 0, 1, 2);
        table.imuExtended = extended;
        table.auxStreamReady = combined;
    }
    // Type 19, two-byte index, six 16-bit values 100 to 600, then x, y and z as 32-bit fixed point
    // scaled by 2^30: 27 bytes.
    static Bytes packet(std::uint32_t index, double x, double y, double z) {
        Bytes b{19};
        putLe(b, index, 2);
        for (int i = 0; i < 6; ++i) putLe(b, static_cast<std::uint32_t>(100 * (i + 1)), 2);
        for (double q : {x, y, z}) putLe(b, static_cast<std::uint32_t>(std::llround(q * 1073741824.0)), 4);
        return b;
    }
};

TEST_F(Imu, AQuaternionWithoutRotationGivesWOneAndZeroAngles) {
    imuRecords(true, false);
    ASSERT_TRUE(feed(packet(1, 0, 0, 0)));
    ASSERT_EQ(receiver.channel(5, 0).size(), 1u);
    // With x = y = z = 0 the expected w is 1, as sqrt(1 - x² - y² - z²).
    EXPECT_EQ(receiver.channel(5, 0)[0].value, 1.0f);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(receiver.channel(4, c).at(0).value, 0.0f);
    EXPECT_EQ(receiver.channel(1, 0).at(0).raw, 100);
    EXPECT_EQ(receiver.channel(2, 2).at(0).raw, 600);
}

TEST_F(Imu, TheCombinedRecordCarriesAllThirteenChannels) {
    imuRecords(true, true);
    ASSERT_TRUE(feed(packet(1, 0.6, 0, 0)));
    ASSERT_TRUE(feed(packet(2, 0, 0.6, 0)));
    // Once the combined record is ready, the separate records get nothing.
    EXPECT_TRUE(receiver.samples.count(1) == 0 && receiver.samples.count(5) == 0) << "components do not deliver";
    const auto& all = receiver.samples[19];
    ASSERT_EQ(all.size(), 26u);
    EXPECT_EQ(all[0].raw, 100);                        // accelerometer x
    EXPECT_EQ(all[5].raw, 600);                        // gyroscope z
    // For x = 0.6, w = sqrt(1 - 0.36) = 0.8, and atan2(2 × 0.8 × 0.6, 1 - 2 × 0.36) = atan2(0.96,
    // 0.28) ≈ 73.74 degrees.
    EXPECT_NEAR(all[6].value, 73.7398, 1e-3);          // roll of a 0.6 x rotation
    EXPECT_NEAR(all[9].value, 0.8, 1e-6);              // w
    EXPECT_NEAR(all[10].value, 0.6, 1e-6);             // x
    EXPECT_NEAR(all[13 + 7].value, 73.7398, 1e-3);     // pitch of a 0.6 y rotation
    // The second packet's 13 channels start at offset 13, numbered 0 to 12 again.
    for (int c = 0; c < 13; ++c) EXPECT_EQ(all[13 + c].channel, c);
    EXPECT_EQ(all[13].sampleIndex, 1);
}

TEST_F(Imu, PlainAccelerometerAndGyroscopeOnlyFeedTheCombinedRecord) {
    imuRecords(false, true);
    Bytes b{19, 1, 0};
    // The values -1 to -6 as 16-bit two's complement.
    for (int i = 0; i < 6; ++i) putLe(b, static_cast<std::uint32_t>(-(i + 1)) & 0xFFFF, 2);
    ASSERT_TRUE(feed(b));
    const auto& all = receiver.samples[19];
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[3].raw, -4);
    // Without extended mode the packet is 1 + 2 + 12 = 15 bytes, and 14 is rejected.
    EXPECT_FALSE(feed(Bytes(b.begin(), b.end() - 1))) << "the length must match exactly";
}

}  // namespace
}  // namespace sensor::testing
