// The raw packet queue and its fallback stores.
#include "RawPacketQueue.h"

#include "MessageTexts.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace sensor {
namespace {

using namespace std::chrono_literals;

dax::bytearray packet(std::uint8_t n) { return dax::bytearray{16, n, 0}; }

TEST(RawPacketQueue, ALiveProducerIsRefusedWhenTheQueueStaysFull) {
    RawPacketQueue queue({3, 20ms, 1ms});
    std::atomic<bool> closing{false};
    for (std::uint8_t i = 0; i < 3; ++i) {
        auto p = packet(i);
        ASSERT_TRUE(queue.pushLive(p, closing));
    }
    auto refused = packet(9);
    EXPECT_FALSE(queue.pushLive(refused, closing));
    EXPECT_EQ(refused, packet(9)) << "a refused packet is left to the caller";
    std::vector<dax::bytearray> out;
    EXPECT_EQ(queue.takeAll(out), 3u);
    EXPECT_EQ(out[2], packet(2));
    EXPECT_TRUE(queue.empty());
}

TEST(RawPacketQueue, AWaitingProducerGetsInOnceTheConsumerEmptiesTheQueue) {
    RawPacketQueue queue({1, std::chrono::hours(1), 1ms});
    std::atomic<bool> closing{false};
    auto first = packet(1);
    ASSERT_TRUE(queue.pushLive(first, closing));
    bool queued = false;
    std::thread producer([&] {
        auto p = packet(2);
        queued = queue.pushLive(p, closing);
    });
    // Emptying the queue lets the producer in, whether it is waiting yet or not.
    std::vector<dax::bytearray> out;
    queue.takeAll(out);
    producer.join();
    queue.takeAll(out);
    EXPECT_TRUE(queued);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], packet(2));
}

TEST(RawPacketQueue, ClosingReleasesAWaitingProducer) {
    RawPacketQueue queue({1, std::chrono::hours(1), 1ms});
    std::atomic<bool> closing{false};
    auto first = packet(1);
    ASSERT_TRUE(queue.pushLive(first, closing));
    bool queued = true;
    std::thread producer([&] {
        auto p = packet(2);
        queued = queue.pushLive(p, closing);
    });
    closing = true;
    queue.wakeAll();
    producer.join();  // would wait an hour without the closing check
    EXPECT_FALSE(queued);
}

TEST(RawPacketQueue, ReplayWaitsForRoomAndDropsOnlyWhenClosing) {
    RawPacketQueue queue({1, 1ms, 1ms});
    std::atomic<bool> closing{false};
    ASSERT_TRUE(queue.pushReplay(packet(1), closing));
    bool queued = false;
    std::thread replay([&] { queued = queue.pushReplay(packet(2), closing); });
    std::vector<dax::bytearray> out;
    queue.takeAll(out);
    replay.join();
    queue.takeAll(out);
    EXPECT_TRUE(queued);
    EXPECT_EQ(out.size(), 2u);
    closing = true;
    EXPECT_FALSE(queue.pushReplay(packet(3), closing));
    EXPECT_TRUE(queue.empty());
}

struct Fallback : ::testing::Test {
    Fallback() : fallback(hooks()) {}
    DataPathHooks hooks() {
        DataPathHooks h;
        h.steadyMs = [this] { return nowMs; };
        h.log = [this](LogLevel level, const std::string& text) { lines.push_back(levelName(level) + " " + text); };
        return h;
    }
    std::int64_t nowMs = 50000;
    std::vector<std::string> lines;
    PacketFallback fallback;
};

TEST_F(Fallback, RefusedPacketsGoByWhetherTheyWereCaptured) {
    fallback.takeRefused(packet(1), -1);
    fallback.takeRefused(packet(2), 4096);
    EXPECT_EQ(fallback.packets(), 1u);
    EXPECT_EQ(fallback.offsets(), 1u);
    EXPECT_EQ(fallback.takeOffset(0ms), 4096u);
    EXPECT_EQ(fallback.takePacket(), packet(1));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "WARNING " + textHiddenForSessionF());
    EXPECT_EQ(lines[1], "WARNING " + textHiddenForSessionE());
    EXPECT_EQ(textHiddenForSessionF().size(), 62u);
}

TEST_F(Fallback, The501stPacketDropsTheOldestAndTheWarningRepeatsAtMostEveryTwoSeconds) {
    for (int i = 0; i < 500; ++i) fallback.keepPacket(dax::bytearray{static_cast<std::uint8_t>(i % 256), 0});
    EXPECT_TRUE(lines.empty());
    fallback.keepPacket(dax::bytearray{0xEE, 1});
    EXPECT_EQ(fallback.packets(), 500u);
    EXPECT_EQ(fallback.takePacket(), (dax::bytearray{1, 0})) << "packet 0 was dropped";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARNING memory fallback cache full, dropping oldest packet");
    fallback.keepPacket(dax::bytearray{0xEE, 2});
    fallback.keepPacket(dax::bytearray{0xEE, 3});
    nowMs += 1999;
    fallback.keepPacket(dax::bytearray{0xEE, 4});
    EXPECT_EQ(lines.size(), 1u);
    nowMs += 1;
    fallback.keepPacket(dax::bytearray{0xEE, 5});
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(Fallback, OffsetsBeyondTenThousandAreDropped) {
    for (std::uint64_t i = 0; i < 10000; ++i) ASSERT_TRUE(fallback.keepOffset(i));
    EXPECT_FALSE(fallback.keepOffset(10000));
    EXPECT_EQ(fallback.offsets(), 10000u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARNING " + textHiddenForSessionB());
    EXPECT_EQ(fallback.takeOffset(0ms), 0u);
}

}  // namespace
}  // namespace sensor
