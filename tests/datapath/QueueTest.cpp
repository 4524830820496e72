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

// Builds a three-byte packet whose middle byte is n, so two packets compare equal exactly when
// they were built from the same n; later checks read that byte back to tell packets apart.
dax::bytearray packet(std::uint8_t n) { return dax::bytearray{16, n, 0}; }

TEST(RawPacketQueue, ALiveProducerIsRefusedWhenTheQueueStaysFull) {
    // The queue holds three packets, as the three accepted pushes and the refused fourth show; the
    // second value bounds how long a live push waits for room, here 20 ms, so the refusal comes
    // quickly.
    RawPacketQueue queue({3, 20ms, 1ms});
    std::atomic<bool> closing{false};
    for (std::uint8_t i = 0; i < 3; ++i) {
        auto p = packet(i);
        ASSERT_TRUE(queue.pushLive(p, closing));
    }
    auto refused = packet(9);
    // The queue is still full when the wait ends, so pushLive gives up and returns false.
    EXPECT_FALSE(queue.pushLive(refused, closing));
    // pushLive takes the packet by reference, and a refused packet must come back unchanged so the
    // caller can keep it somewhere else.
    EXPECT_EQ(refused, packet(9)) << "a refused packet is left to the caller";
    std::vector<dax::bytearray> out;
    // takeAll moves every queued packet into out, oldest first (out[2] is packet(2), the third
    // pushed), and returns how many it moved.
    EXPECT_EQ(queue.takeAll(out), 3u);
    EXPECT_EQ(out[2], packet(2));
    EXPECT_TRUE(queue.empty());
}

TEST(RawPacketQueue, AWaitingProducerGetsInOnceTheConsumerEmptiesTheQueue) {
    // Capacity one and an hour-long live wait, so the producer can finish only when room appears,
    // never by timing out.
    RawPacketQueue queue({1, std::chrono::hours(1), 1ms});
    std::atomic<bool> closing{false};
    auto first = packet(1);
    ASSERT_TRUE(queue.pushLive(first, closing));
    bool queued = false;
    std::thread producer([&] {
        auto p = packet(2);
        // queued is read only after join, which orders this thread's write before that read.
        queued = queue.pushLive(p, closing);
    });
    // Emptying the queue lets the producer in, whether it is waiting yet or not.
    std::vector<dax::bytearray> out;
    queue.takeAll(out);
    producer.join();
    // The second takeAll collects packet 2, which the producer pushed once the first takeAll
    // emptied the queue, so out holds packet 1 and then packet 2.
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
    // Starts as true, so the check below proves that the producer itself wrote false.
    bool queued = true;
    std::thread producer([&] {
        auto p = packet(2);
        queued = queue.pushLive(p, closing);
    });
    closing = true;
    // Setting the flag is not enough on its own: wakeAll wakes a producer blocked on the full
    // queue so that it checks closing again.
    queue.wakeAll();
    producer.join();  // would wait an hour without the closing check
    EXPECT_FALSE(queued);
}

TEST(RawPacketQueue, ReplayWaitsForRoomAndDropsOnlyWhenClosing) {
    // The test expects the replay push to succeed however long its thread waits, so the 1 ms here
    // does not limit pushReplay.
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
    // Once closing is set, a replay push returns false and queues nothing, even though the queue
    // has room.
    EXPECT_FALSE(queue.pushReplay(packet(3), closing));
    EXPECT_TRUE(queue.empty());
}

struct Fallback : ::testing::Test {
    // fallback is declared last, so nowMs and lines already exist when its constructor receives
    // hooks that refer to them through this.
    Fallback() : fallback(hooks()) {}
    DataPathHooks hooks() {
        DataPathHooks h;
        // steadyMs reads nowMs at each call, so a test moves the clock by changing nowMs.
        h.steadyMs = [this] { return nowMs; };
        h.log = [this](LogLevel level, const std::string& text) { lines.push_back(levelName(level) + " " + text); };
        return h;
    }
    // The head, taken out as the drainer would once it is queued.
    std::optional<PacketFallback::Entry> take() {
        const std::atomic<bool> stop{false};
        // A 0 ms wait makes head return at once, empty when nothing is kept, so take() never
        // blocks.
        auto head = fallback.head(0ms, stop);
        if (head) fallback.dropHead(head->seq);
        return head;
    }
    std::int64_t nowMs = 50000;
    std::vector<std::string> lines;
    PacketFallback fallback;
};

TEST_F(Fallback, RefusedPacketsGoByWhetherTheyWereCaptured) {
    // An offset of -1 keeps the packet's bytes; 4096 is a captured offset, so only the offset is
    // kept, as the counts of one packet and one offset show.
    fallback.takeRefused(packet(1), -1);
    fallback.takeRefused(packet(2), 4096);
    EXPECT_EQ(fallback.packets(), 1u);
    EXPECT_EQ(fallback.offsets(), 1u);
    // Entries leave in arrival order: first the kept bytes, then the offset entry.
    EXPECT_EQ(take()->bytes, packet(1));
    EXPECT_EQ(take()->offset, 4096);
    EXPECT_FALSE(take());
    // Each refusal logs one warning, and each kind of entry has its own text.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "WARNING " + textHiddenForSessionF());
    EXPECT_EQ(lines[1], "WARNING " + textHiddenForSessionE());
    EXPECT_EQ(textHiddenForSessionF().size(), 62u);
}

TEST_F(Fallback, The501stPacketDropsTheOldestAndTheWarningRepeatsAtMostEveryTwoSeconds) {
    // 500 packets fill the store exactly without a warning; the first byte is i % 256, so packet 0
    // is {0, 0} and packet 1 is {1, 0}.
    for (int i = 0; i < 500; ++i) fallback.keepPacket(dax::bytearray{static_cast<std::uint8_t>(i % 256), 0});
    EXPECT_TRUE(lines.empty());
    fallback.keepPacket(dax::bytearray{0xEE, 1});
    // The 501st packet displaced the oldest, so the count stays at 500 and the head is now {1, 0}.
    EXPECT_EQ(fallback.packets(), 500u);
    EXPECT_EQ(take()->bytes, (dax::bytearray{1, 0})) << "packet 0 was dropped";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARNING memory fallback cache full, dropping oldest packet");
    fallback.keepPacket(dax::bytearray{0xEE, 2});
    fallback.keepPacket(dax::bytearray{0xEE, 3});
    nowMs += 1999;
    // Drops at 50000 + 1999 ms are still within two seconds of the first warning, so nothing new
    // is logged.
    fallback.keepPacket(dax::bytearray{0xEE, 4});
    EXPECT_EQ(lines.size(), 1u);
    nowMs += 1;
    // Exactly 2000 ms after the first warning the next drop logs again, so the two-second window
    // ends inclusively.
    fallback.keepPacket(dax::bytearray{0xEE, 5});
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(Fallback, OffsetsBeyondTenThousandAreDropped) {
    for (std::uint64_t i = 0; i < 10000; ++i) ASSERT_TRUE(fallback.keepOffset(i));
    // The 10001st offset is refused rather than displacing the oldest; unlike the packet store,
    // offset 0 stays the head.
    EXPECT_FALSE(fallback.keepOffset(10000));
    EXPECT_EQ(fallback.offsets(), 10000u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARNING " + textHiddenForSessionB());
    EXPECT_EQ(take()->offset, 0);
}

// Packets leave in the order they came, and once one was refused the later
// ones queue behind it while a drainer serves the line, however they are kept.
TEST_F(Fallback, LivePacketsFollowRefusedOnesInArrivalOrder) {
    // Three places, which the three handed entries below fill, so the later handTo finds the queue
    // full.
    RawPacketQueue queue({3, 1ms, 1ms});
    dax::bytearray live = packet(1);
    // false tells the caller to push the packet to the queue itself.
    EXPECT_FALSE(fallback.keepBehind(live, -1)) << "nothing waits: the packet goes to the queue";
    fallback.takeRefused(packet(2), 700);
    // A refused entry is waiting now, but with no drainer set keepBehind still returns false.
    EXPECT_FALSE(fallback.keepBehind(live, -1)) << "no drainer: nothing may wait behind the line";
    fallback.setDrainer(true);
    dax::bytearray third = packet(3), fourth = packet(4);
    // With a drainer and an entry waiting, later packets are kept behind it: -1 keeps the bytes
    // and 900 keeps an offset.
    EXPECT_TRUE(fallback.keepBehind(third, -1));
    EXPECT_TRUE(fallback.keepBehind(fourth, 900));
    EXPECT_EQ(lines.size(), 1u) << "only the refusal is logged";

    const std::atomic<bool> stop{false};
    std::vector<std::int64_t> order;
    while (auto head = fallback.head(0ms, stop)) {
        // A captured entry carries only an offset, so the loop builds its bytes from offset / 100
        // (700 gives packet(7)); kept bytes are handed on as they are.
        dax::bytearray bytes = head->captured() ? packet(static_cast<std::uint8_t>(head->offset / 100)) : head->bytes;
        // Moved means the bytes entered the queue and that head was dropped, so the loop ends when
        // head returns nothing.
        ASSERT_EQ(fallback.handTo(queue, head->seq, bytes), PacketFallback::Handed::Moved);
        // Offsets go in as positive numbers and kept packets as minus their middle byte, so {700,
        // -3, 900} is refused, third, fourth.
        order.push_back(head->captured() ? head->offset : -std::int64_t{head->bytes[1]});
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{700, -3, 900}));
    EXPECT_TRUE(fallback.empty());
    dax::bytearray after = packet(5);
    EXPECT_FALSE(fallback.keepBehind(after, -1)) << "drained: live packets go to the queue again";

    // A head that was cleared away (a new session) never reaches the queue;
    // one that finds the queue full stays the head.
    fallback.keepPacket(packet(6));
    auto head = fallback.head(0ms, stop);
    ASSERT_TRUE(head);
    dax::bytearray six = head->bytes;
    // The queue already holds the three packets handed in the loop, so there is no room.
    EXPECT_EQ(fallback.handTo(queue, head->seq, six), PacketFallback::Handed::QueueFull);
    EXPECT_EQ(fallback.head(0ms, stop)->seq, head->seq);
    fallback.clear();
    // clear removed the entry, so handTo with its old seq returns Gone and the queue stays at
    // three.
    EXPECT_EQ(fallback.handTo(queue, head->seq, six), PacketFallback::Handed::Gone);
    EXPECT_EQ(queue.size(), 3u);
}

}  // namespace
}  // namespace sensor
