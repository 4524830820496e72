// Packet framing of the notification streams: CRC-8 data-only channels and
// the CRC-16 channel that carries data and command replies.
#include "PacketFramer.h"

#include "../sim/Harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace sensor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects every data packet and reply the framer hands over, in arrival order; the flags let a
// test stop the scan (scanning), turn data off (data) or refuse data packets (accept).
struct RecordingSink : PacketFramer::Sink {
    bool scanning = true;
    bool data = true;
    bool accept = true;
    std::vector<Bytes> packets;
    std::vector<Bytes> replies;

    bool keepScanning() override { return scanning; }
    bool dataEnabled() override { return data; }
    // With accept off nothing is recorded and false is returned, so the framer keeps the frame
    // buffered and offers it again on a later scan, as
    // ARejectedPacketIsKeptAndTheScanGoesOnAfterIt shows.
    bool onDataPacket(const std::uint8_t* p, std::size_t n) override {
        if (!accept) return false;
        packets.emplace_back(p, p + n);
        return true;
    }
    // Replies are always taken, whatever the flags say.
    bool onReply(const std::uint8_t* p, std::size_t n) override {
        replies.emplace_back(p, p + n);
        return true;
    }
};

// Frames built byte by byte (vector::insert on short vectors trips a GCC 12
// false array-bounds warning).
Bytes frame8(const Bytes& payload) {
    // Layout: 0x55, a length byte, the payload, then the CRC-8 of the payload alone; e.g. payload
    // {8,1,0,4} gives 7 bytes, 0x55 0x04 8 1 0 4 crc, so a frame is always the payload size plus
    // 3.
    Bytes f;
    f.reserve(payload.size() + 3);
    f.push_back(0x55);
    f.push_back(static_cast<std::uint8_t>(payload.size()));
    for (auto b : payload) f.push_back(b);
    f.push_back(simtest::refCrc8(payload.data(), payload.size()));
    return f;
}

// The start byte is the caller's: the tests use 0x55 for data frames and 0xAA for replies; the
// CRC-16 of the payload follows high byte first, so a frame is the payload size plus 4.
Bytes frame16(std::uint8_t start, const Bytes& payload) {
    Bytes f;
    f.reserve(payload.size() + 4);
    f.push_back(start);
    f.push_back(static_cast<std::uint8_t>(payload.size()));
    for (auto b : payload) f.push_back(b);
    const std::uint16_t crc = simtest::refCrc16(payload.data(), payload.size());
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    f.push_back(static_cast<std::uint8_t>(crc));
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        for (auto b : p) out.push_back(b);
    return out;
}

// One append followed by exactly one scan; the scan's result is dropped, so tests that care about
// pausing or stopping call scan themselves.
void feed(PacketFramer& framer, RecordingSink& sink, const Bytes& bytes) {
    framer.append(bytes.data(), bytes.size());
    framer.scan(sink);
}

// "123456789" is the standard check input; 0xF4 and 0x4B37 are the published check values of
// CRC-8/SMBUS and CRC-16/MODBUS.
TEST(Checksums, KnownCheckValues) {
    const Bytes text{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc8Smbus(text.data(), text.size()), 0xF4);
    EXPECT_EQ(crc16Modbus(text.data(), text.size()), 0x4B37);
}

TEST(Crc8Framing, AFrameSplitOverTwoNotificationsIsParsedOnceComplete) {
    PacketFramer framer(PacketFramer::Check::Crc8);
    RecordingSink sink;
    const Bytes payload{16, 1, 0, 0x10, 0x20, 0x30};
    const Bytes f = frame8(payload);
    // Every cut from 1 to size-1 reuses one framer, so buffered() being 0 after each round also
    // proves no byte of one round leaks into the next.
    for (std::size_t cut = 1; cut < f.size(); ++cut) {
        sink.packets.clear();
        feed(framer, sink, Bytes(f.begin(), f.begin() + static_cast<long>(cut)));
        EXPECT_TRUE(sink.packets.empty()) << cut;
        feed(framer, sink, Bytes(f.begin() + static_cast<long>(cut), f.end()));
        ASSERT_EQ(sink.packets.size(), 1u) << cut;
        EXPECT_EQ(sink.packets[0], payload);
        EXPECT_EQ(framer.buffered(), 0u);
    }
}

TEST(Crc8Framing, ABadFrameAfterAGoodOneWaitsUntilALaterFrameIsConsumed) {
    PacketFramer framer(PacketFramer::Check::Crc8);
    RecordingSink sink;
    Bytes bad = frame8({16, 2, 0, 1, 2});
    // Flipping the last byte breaks only the checksum; the bad frame stays buffered until a later
    // good frame is consumed, and that consumption discards it.
    bad.back() ^= 0xFF;
    feed(framer, sink, cat({frame8({16, 1, 0, 9, 9}), bad}));
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_EQ(framer.buffered(), bad.size());
    feed(framer, sink, frame8({16, 3, 0, 7, 7}));
    ASSERT_EQ(sink.packets.size(), 2u);
    EXPECT_EQ(sink.packets[1], (Bytes{16, 3, 0, 7, 7}));
    EXPECT_EQ(framer.buffered(), 0u);
}

TEST(Crc8Framing, LengthsBelowTwoAreNeverFrames) {
    for (std::uint8_t length : {0, 1}) {
        PacketFramer framer(PacketFramer::Check::Crc8);
        RecordingSink sink;
        const Bytes payload(length, 0x07);
        Bytes f = frame8(payload);
        // The extra zero byte gives the scan enough bytes to judge a frame of length 0 or 1, so an
        // empty result cannot be the framer waiting for more input.
        f.push_back(0);
        feed(framer, sink, f);
        EXPECT_TRUE(sink.packets.empty()) << int(length);
    }
}

TEST(Crc8Framing, NoiseBeyond64KiBIsDropped) {
    PacketFramer framer(PacketFramer::Check::Crc8);
    RecordingSink sink;
    std::mt19937 rng(3);
    Bytes noise(70000);
    // Values 0 to 0x54 never equal the 0x55 start byte, so none of the noise can begin a frame.
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng() % 0x55);  // never a start byte
    feed(framer, sink, Bytes(noise.begin(), noise.begin() + 60000));
    EXPECT_EQ(framer.buffered(), 60000u) << "a frame may still be coming";
    feed(framer, sink, Bytes(noise.begin() + 60000, noise.end()));
    // The total of 70000 bytes passes the 64 KiB limit (65536), so the whole buffer is dropped;
    // the next frame still parses from a clean start.
    EXPECT_EQ(framer.buffered(), 0u);
    feed(framer, sink, frame8({8, 1, 0, 5, 5}));
    EXPECT_EQ(sink.packets.size(), 1u);
}

TEST(Crc8Framing, NoiseAndFalseStartsBetweenFramesAreSkipped) {
    PacketFramer framer(PacketFramer::Check::Crc8);
    RecordingSink sink;
    // A false start whose length runs past the buffer must not hide the frames after it.
    feed(framer, sink, cat({Bytes{0x01, 0x55, 0xF0, 0x02}, frame8({8, 1, 0, 1, 2}), Bytes{0x55}, frame8({8, 2, 0, 3, 4})}));
    ASSERT_EQ(sink.packets.size(), 2u);
    EXPECT_EQ(sink.packets[1], (Bytes{8, 2, 0, 3, 4}));
    EXPECT_EQ(framer.buffered(), 0u);
}

TEST(Crc8Framing, ARejectedPacketIsKeptAndTheScanGoesOnAfterIt) {
    PacketFramer framer(PacketFramer::Check::Crc8);
    RecordingSink sink;
    sink.accept = false;
    // The payload itself holds a valid-looking frame; it must not be cut out of it.
    const Bytes inner = frame8({8, 9});
    const Bytes payload = cat({Bytes{8, 1}, inner});
    feed(framer, sink, frame8(payload));
    // Payload is 8, 1 plus the 5-byte inner frame, 7 bytes; framed, 10 bytes stay buffered because
    // the refused packet is not consumed.
    EXPECT_EQ(framer.buffered(), payload.size() + 3);
    sink.accept = true;
    feed(framer, sink, frame8({8, 2, 0}));
    // Offered again on the next pass, now taken, then the new frame.
    ASSERT_EQ(sink.packets.size(), 2u);
    EXPECT_EQ(sink.packets[0], payload);
    EXPECT_EQ(framer.buffered(), 0u);
}

TEST(Crc16Framing, RepliesAreForwardedWhileDataIsOffAndDataFramesWait) {
    PacketFramer framer(PacketFramer::Check::Crc16);
    RecordingSink sink;
    // With data off, a CRC-16 data frame is left in place while later replies are still forwarded.
    sink.data = false;
    const Bytes data = frame16(0x55, {16, 1, 0, 1, 2, 3});
    const Bytes reply = frame16(0xAA, {0x00, 0x4F});
    feed(framer, sink, data);
    EXPECT_EQ(framer.buffered(), data.size()) << "a data frame is not consumed while data is off";
    feed(framer, sink, reply);
    ASSERT_EQ(sink.replies.size(), 1u);
    EXPECT_EQ(sink.replies[0], (Bytes{0x00, 0x4F}));
    EXPECT_TRUE(sink.packets.empty());
    EXPECT_EQ(framer.buffered(), 0u) << "consuming the reply drops what came before it";
}

TEST(Crc16Framing, DataAndRepliesInterleavedAndSplit) {
    PacketFramer framer(PacketFramer::Check::Crc16);
    RecordingSink sink;
    const Bytes stream = cat({frame16(0x55, {8, 1, 0, 4}), Bytes{0xAA}, frame16(0xAA, {0, 0x46, 9}),
                              frame16(0x55, {8, 2, 0, 5})});
    // Three-byte slices split every frame, and the stray 0xAA looks like a reply start, yet
    // exactly two data packets and one reply come out.
    for (std::size_t i = 0; i < stream.size(); i += 3)
        feed(framer, sink, Bytes(stream.begin() + static_cast<long>(i),
                                 stream.begin() + static_cast<long>(std::min(stream.size(), i + 3))));
    ASSERT_EQ(sink.packets.size(), 2u);
    ASSERT_EQ(sink.replies.size(), 1u);
    EXPECT_EQ(sink.replies[0], (Bytes{0, 0x46, 9}));
    EXPECT_EQ(framer.buffered(), 0u);
}

TEST(Framing, AScanStopsWhenTheSinkSaysSo) {
    PacketFramer framer(PacketFramer::Check::Crc8);
    RecordingSink sink;
    sink.scanning = false;
    const Bytes f = frame8({8, 1, 0, 4});
    framer.append(f.data(), f.size());
    // With keepScanning false, scan returns false, delivers nothing and consumes nothing.
    EXPECT_FALSE(framer.scan(sink));
    EXPECT_TRUE(sink.packets.empty());
    EXPECT_EQ(framer.buffered(), f.size());
}

// Pauses after every consumed frame, as the profile does to deliver a
// packet's batches outside the stream mutex, and logs the frames in order.
struct PausingSink : RecordingSink {
    std::vector<std::string> order;
    bool onDataPacket(const std::uint8_t* p, std::size_t n) override {
        if (!RecordingSink::onDataPacket(p, n)) return false;
        // p[1] is the second payload byte; the tests' payloads put a sequence number there
        // ({8,n,...} for data, {0,n} for replies), so the order log reads as 1 to 5.
        order.push_back("data " + std::to_string(p[1]));
        return true;
    }
    bool onReply(const std::uint8_t* p, std::size_t n) override {
        order.push_back("reply " + std::to_string(p[1]));
        return RecordingSink::onReply(p, n);
    }
    // Asks the framer to pause after each consumed frame, so each scan hands over at most one
    // frame.
    bool pauseHere() override { return true; }
};

TEST(Framing, APausedScanGoesOnAfterTheFrameItPausedAt) {
    PacketFramer framer(PacketFramer::Check::Crc16);
    PausingSink sink;
    const Bytes last = frame16(0x55, {8, 5, 0, 6});
    // head is the first 4 bytes of the last frame, enough to begin it but never to complete it.
    const Bytes head(last.begin(), last.begin() + 4);
    const Bytes stream = cat({frame16(0x55, {8, 1, 0, 4}), Bytes{0x01, 0xAA}, frame16(0xAA, {0, 2}),
                              frame16(0x55, {8, 3, 0, 5}), frame16(0xAA, {0, 4}), head});
    framer.append(stream.data(), stream.size());
    int scans = 0;
    do {
        ASSERT_TRUE(framer.scan(sink));
        ++scans;
        // Scans 1 to 4 each add one frame; the fifth finds only head, adds nothing and does not
        // pause, which ends the loop, hence min(scans, 4).
        EXPECT_EQ(sink.order.size(), static_cast<std::size_t>(std::min(scans, 4)));
    } while (framer.paused() && scans < 10);
    EXPECT_EQ(scans, 5) << "a pause after each of four frames, none after the cut one";
    EXPECT_EQ(framer.buffered(), head.size());
    feed(framer, sink, Bytes(last.begin() + 4, last.end()));
    // Completing the last frame consumes it, but with nothing after it the framer does not stay
    // paused.
    EXPECT_FALSE(framer.paused()) << "no pause when nothing follows";
    EXPECT_EQ(sink.order, (std::vector<std::string>{"data 1", "reply 2", "data 3", "reply 4", "data 5"}));
    EXPECT_EQ(framer.buffered(), 0u);
}

TEST(Framing, AClearBetweenPauseAndResumeLeavesNothingToResume) {
    PacketFramer framer(PacketFramer::Check::Crc8);
    PausingSink sink;
    const Bytes second = frame8({8, 2, 0, 2});
    const Bytes both = cat({frame8({8, 1, 0, 1}), second});
    framer.append(both.data(), both.size());
    ASSERT_TRUE(framer.scan(sink));
    ASSERT_TRUE(framer.paused());
    EXPECT_EQ(framer.buffered(), second.size());
    // clear() drops the buffered second frame and the pending pause, so the next scan has nothing
    // to resume and returns true on an empty buffer.
    framer.clear();  // the start of streaming, on another thread in the profile
    EXPECT_FALSE(framer.paused());
    EXPECT_EQ(framer.buffered(), 0u);
    EXPECT_TRUE(framer.scan(sink));
    feed(framer, sink, frame8({8, 3, 0, 3}));
    EXPECT_EQ(sink.order, (std::vector<std::string>{"data 1", "data 3"}));
    EXPECT_EQ(framer.buffered(), 0u);
}

// The virtual sensor's framed streams, cut up and merged, give exactly the
// packets that the test harness's own reader finds.
TEST(FramingOverTheVirtualSensor, SplitAndMergedFramesGiveEveryPacket) {
    for (const auto& model : {sim::models::newHeadband(), sim::models::newArmband(), sim::models::newPatch()}) {
        simtest::Host host(model);
        sim::StreamFaults faults;
        // The firmware cuts its notifications into 7-byte chunks and merges 3 frames into one, so
        // frames cross notification boundaries both ways.
        faults.splitChunk = 7;
        faults.mergeFrames = 3;
        host.fw.setStreamFaults(faults);
        host.connect();
        host.start(host.fw.notifyMask() | 0xFFFFFF);
        host.step(2000);
        ASSERT_GT(host.packets.size(), 50u) << model.key;

        // Models with a command channel frame with CRC-16 and also send replies on the data
        // channel; the others frame with CRC-8 and carry data only.
        PacketFramer framer(host.commandFamily ? PacketFramer::Check::Crc16 : PacketFramer::Check::Crc8);
        RecordingSink sink;
        // Only notifications on the Data characteristic reach the framer, as in the profile's data
        // path.
        for (const auto& e : host.emissions)
            if (e.kind == sim::Emission::Kind::Notify && e.characteristic == sim::Characteristic::Data)
                feed(framer, sink, e.bytes);
        // The packets must match the harness's own list one for one and in order, not just in
        // number.
        ASSERT_EQ(sink.packets.size(), host.packets.size()) << model.key;
        for (std::size_t i = 0; i < sink.packets.size(); ++i) EXPECT_EQ(sink.packets[i], host.packets[i].bytes);
        EXPECT_EQ(sink.replies.size(), host.commandFamily ? host.replies.size() : 0u);
    }
}

TEST(FramingOverTheVirtualSensor, CorruptFramesAndNoiseLoseOnlyTheCorruptFrames) {
    simtest::Host host(sim::models::newHeadband());
    sim::StreamFaults faults;
    // Every fifth frame gets a bad checksum and every third is followed by 4 noise bytes, while
    // notifications are split into 11-byte chunks.
    faults.badCheck.every = 5;
    faults.noise.every = 3;
    faults.noiseBytes = 4;
    faults.splitChunk = 11;
    host.fw.setStreamFaults(faults);
    host.connect();
    host.start(0xFFFFFF);
    host.step(2000);
    PacketFramer framer(PacketFramer::Check::Crc8);
    RecordingSink sink;
    for (const auto& e : host.emissions)
        if (e.kind == sim::Emission::Kind::Notify && e.characteristic == sim::Characteristic::Data)
            feed(framer, sink, e.bytes);
    ASSERT_GT(host.badFrames, 5u);
    ASSERT_GT(host.packets.size(), 50u);
    // The count must equal the harness's own packet count, so noise cost no good frame and no
    // corrupt frame slipped through.
    EXPECT_EQ(sink.packets.size(), host.packets.size());
    // Every packet that came out is one the firmware sent intact.
    std::size_t matched = 0;
    // Each framed packet must equal some packet in the harness's list; the inner break counts it
    // once even if identical packets repeat.
    for (const auto& p : sink.packets)
        for (const auto& h : host.packets)
            if (h.bytes == p) {
                ++matched;
                break;
            }
    EXPECT_EQ(matched, sink.packets.size());
}

}  // namespace
}  // namespace sensor
