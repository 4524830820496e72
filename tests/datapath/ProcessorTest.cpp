// The processing loops: intake into the raw queue, the data-only and the
// shared channel loops on their own thread, reply forwarding, and what
// happens without a delegate.
#include "PacketProcessor.h"
#include "ParserFixture.h"
#include "PollUntil.h"

#include "../sim/Harness.h"

#include <mutex>
#include <thread>

namespace sensor::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::pollUntil;

// Counts delivered samples; safe to read from the test thread.
struct CountingReceiver : SampleReceiver {
    std::atomic<bool> listener{true};
    std::atomic<std::size_t> samples{0};
    bool deliveryOpen() const override { return true; }
    bool hasListener() const override { return listener; }
    void receive(const std::vector<SensorData>& batches) override {
        // Counts every slot of a batch, channelCount × batchSamples, whether or not the channel
        // was in the mask.
        for (const auto& b : batches) samples += static_cast<std::size_t>(b.stream->channelCount * b.stream->batchSamples);
    }
};

// A host whose flags are atomics so the test thread can change them while a loop runs; replies are
// guarded by a mutex because forwardReply runs on the worker thread.
struct LoopHost : ProcessorHost {
    std::atomic<bool> closing{false};
    std::atomic<bool> dataOn{true};
    std::atomic<bool> framed{false};
    std::atomic<bool> replyPath{true};
    std::atomic<int> stallChecks{0};
    std::mutex mutex;
    std::vector<Bytes> replies;

    const std::atomic<bool>& closingFlag() const override { return closing; }
    bool dataTransferOn() const override { return dataOn; }
    bool framedDataChannel() const override { return framed; }
    void checkStreamStall() override { ++stallChecks; }
    bool forwardReply(dax::bytearray reply) override {
        std::lock_guard lock(mutex);
        replies.push_back(reply);
        // Returning false makes the shared loop end, as
        // TheSharedLoopEndsWhenRepliesCannotBeHandedOn checks.
        return replyPath;
    }
    std::size_t replyCount() {
        std::lock_guard lock(mutex);
        return replies.size();
    }
};

class Loops : public ::testing::Test {
protected:
    // An idle loop must be woken by arriving packets: it would otherwise wait an hour.
    Loops()
        : delivery(receiver, {}),
          parser(table, delivery, parserHost, {}),
          fallback(DataPathHooks{}),
          processor(table, queue, fallback, parser, host, {}, {std::chrono::hours(1)}) {
        // Slot 1, type 17, one channel, two 3-byte steps and a two-byte index: each 9-byte packet
        // yields two samples.
        placeStream(table, 1, 17, 1, 1, 24, 2, 2, 1.0, 250.0f);
    }
    // Stopping first makes sure no worker thread outlives the members it uses.
    ~Loops() override { stop(); }

    static Bytes ecg(std::uint16_t index) {
        // Type 17, the index little-endian, then the samples 1 and 2.
        return {17, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8), 0x80, 0, 1, 0x80, 0, 2};
    }
    // A frame is a start byte, a payload length byte, the payload, then a CRC-16 (high byte first)
    // or a CRC-8 over the payload only.
    static Bytes frame(std::uint8_t start, const Bytes& payload, bool crc16) {
        Bytes f{start, static_cast<std::uint8_t>(payload.size())};
        for (auto b : payload) f.push_back(b);
        if (crc16) {
            const std::uint16_t c = simtest::refCrc16(payload.data(), payload.size());
            f.push_back(static_cast<std::uint8_t>(c >> 8));
            f.push_back(static_cast<std::uint8_t>(c));
        } else {
            f.push_back(simtest::refCrc8(payload.data(), payload.size()));
        }
        return f;
    }
    void notify(const Bytes& b) { processor.queueLive(dax::bytearray(b), -1); }

    void start(void (PacketProcessor::*loop)()) {
        worker = std::thread([this, loop] { (processor.*loop)(); });
    }
    void stop() {
        // The flag must be set before the wake; a loop woken first could go back to its one-hour
        // wait and never be joined.
        host.closing = true;
        queue.wakeAll();
        if (worker.joinable()) worker.join();
    }

    // Members are built in this order, and each of delivery, parser and processor takes references
    // to the ones above it, so the order must not change.
    StreamTable table;
    ScriptedHost parserHost;
    CountingReceiver receiver;
    BatchDelivery delivery;
    PacketParser parser;
    RawPacketQueue queue;
    PacketFallback fallback;
    LoopHost host;
    PacketProcessor processor;
    std::thread worker;
};

TEST_F(Loops, TheDataLoopParsesNotificationsAsTheyArrive) {
    start(&PacketProcessor::runDataLoop);
    for (std::uint16_t i = 1; i <= 3; ++i) notify(ecg(i));
    // Three packets × two samples.
    EXPECT_TRUE(pollUntil([&] { return receiver.samples == 6; }));
    EXPECT_TRUE(pollUntil([&] { return processor.parserIdle.load(); }));
    // Turning data off and waking the queue makes the loop return, so join does not block.
    host.dataOn = false;
    queue.wakeAll();
    worker.join();
    EXPECT_TRUE(processor.parserIdle);
    EXPECT_GT(host.stallChecks.load(), 0);
}

TEST_F(Loops, AFramedDataChannelReassemblesSplitFrames) {
    host.framed = true;
    start(&PacketProcessor::runDataLoop);
    const Bytes f = frame(0x55, ecg(1), false);
    // The frame is split after four bytes; the parser sees the packet only when both parts are
    // joined.
    notify(Bytes(f.begin(), f.begin() + 4));
    notify(Bytes(f.begin() + 4, f.end()));
    EXPECT_TRUE(pollUntil([&] { return receiver.samples == 2; }));
}

TEST_F(Loops, WithoutADelegateTheQueueStillDrainsAndALaterDelegateGetsData) {
    receiver.listener = false;
    start(&PacketProcessor::runDataLoop);
    // With no listener, the packets are still taken off the queue but deliver nothing.
    for (std::uint16_t i = 1; i <= 50; ++i) notify(ecg(i));
    EXPECT_TRUE(pollUntil([&] { return queue.empty() && processor.parserIdle.load(); }));
    EXPECT_EQ(receiver.samples, 0u);
    receiver.listener = true;
    notify(ecg(51));
    EXPECT_TRUE(pollUntil([&] { return receiver.samples > 0; }));
}

TEST_F(Loops, TheDataLoopDoesNotStartWhileDataIsOff) {
    host.dataOn = false;
    notify(ecg(1));
    // With data off the loop returns at once, leaving the packet in the queue and the parser idle.
    processor.runDataLoop();  // returns at once on this thread
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(processor.parserIdle);
}

TEST_F(Loops, TheSharedLoopForwardsRepliesWhileDataIsOffAndEndsOnClosing) {
    host.dataOn = false;
    start(&PacketProcessor::runSharedLoop);
    // The 0xAA frame is forwarded as a reply even with data off; the 0x55 data frame is kept, not
    // parsed.
    notify(frame(0xAA, {0, 0x4F}, true));
    notify(frame(0x55, ecg(1), true));
    EXPECT_TRUE(pollUntil([&] { return host.replyCount() == 1; }));
    EXPECT_EQ(receiver.samples, 0u);
    host.dataOn = true;
    notify(frame(0x55, ecg(2), true));
    // Four samples: the kept frame and the new one, two each.
    EXPECT_TRUE(pollUntil([&] { return receiver.samples == 4; })) << "the kept data frame is parsed once data is on";
    stop();
    EXPECT_TRUE(processor.parserIdle);
}

TEST_F(Loops, TheSharedLoopEndsWhenRepliesCannotBeHandedOn) {
    host.replyPath = false;
    start(&PacketProcessor::runSharedLoop);
    notify(frame(0xAA, {0, 0x4F}, true));
    // The failed hand-on of the only reply ends the loop, so join returns without stop().
    worker.join();  // ends by itself
    EXPECT_EQ(host.replyCount(), 1u);
}

TEST_F(Loops, IntakeStampsTheClocksAndFallsBackWhenTheQueueStaysFull) {
    // A queue that holds only one packet here; the later packets go to the fallback.
    RawPacketQueue small({1, 1ms, 1ms});
    PacketProcessor intake(table, small, fallback, parser, host, {}, {});
    table.setBaseTime(1000, 1.7e9);
    intake.queueLive(dax::bytearray(ecg(1)), -1);
    EXPECT_NE(table.slot(1).info.elapsedMs, 0);
    intake.queueLive(dax::bytearray(ecg(2)), 512);
    intake.queueLive(dax::bytearray(ecg(3)), -1);
    EXPECT_EQ(small.size(), 1u);
    // After three intakes, the queue holds one packet and the fallback reports one offset and one
    // packet.
    EXPECT_EQ(fallback.offsets(), 1u);
    EXPECT_EQ(fallback.packets(), 1u);
    host.closing = true;
    // Once closing is set, a replayed packet is refused.
    EXPECT_FALSE(intake.queueReplay(dax::bytearray(ecg(4))));
}

}  // namespace
}  // namespace sensor::testing
