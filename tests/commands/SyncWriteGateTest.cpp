// The one-shot rendezvous of the data-switch writes.
#include "CmdTestUtil.h"
#include "SyncWriteGate.h"

#include <atomic>
#include <thread>

using namespace cmdtest;

namespace {

// An expected count of one is met by the first arrival, so arrive returns without waiting out
// kLong and the gate logs nothing.
TEST(SyncWriteGate, SingleExpectedArrivalPassesAtOnceSilently) {
    CapturedLog log;
    sensor::SyncWriteGate gate(1, kLong, log.logger());
    gate.arrive();
    EXPECT_TRUE(gate.isReleased());
    EXPECT_TRUE(log.linesWith("SyncWriteGate").empty());
}

TEST(SyncWriteGate, LastArrivalReleasesEveryWaiterTogether) {
    CapturedLog log;
    auto gate = sensor::SyncWriteGate::create(3, kLong, log.logger());
    std::atomic<int> passed{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i)
        senders.emplace_back([&] {
            gate->arrive();
            ++passed;
        });
    // Waiting until two arrivals are counted means both senders are blocked inside arrive, so a
    // passed count of zero shows the gate is holding them and not merely that they have not
    // started yet.
    ASSERT_TRUE(waitUntil([&] { return gate->arrivedCount() == 2; }));
    EXPECT_EQ(passed.load(), 0);
    // The third arrival completes the count of 3 and must unblock both senders, or join would
    // hang.
    gate->arrive();
    for (auto& t : senders) t.join();
    EXPECT_EQ(passed.load(), 2);
    EXPECT_TRUE(log.linesWith("SyncWriteGate").empty());
}

TEST(SyncWriteGate, MissingSenderReleasesOnTimeoutAndLogsTheCount) {
    CapturedLog log;
    auto gate = sensor::SyncWriteGate::create(2, 50, log.logger());
    gate->arrive();  // returns after its timeout
    // After the 50 ms timeout with 1 of 2 arrived, the caller is let through but the gate still
    // counts as not released.
    EXPECT_FALSE(gate->isReleased());
    auto lines = log.linesWith("[SyncWriteGate]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[WARNING] [trivox_controller] [SyncWriteGate] released on timeout (1/2 arrived)"),
              std::string::npos)
        << lines[0];

    // The late sender completes the count and passes without a line.
    gate->arrive();
    // The second arrival completes 2/2, so the gate becomes released.
    EXPECT_TRUE(gate->isReleased());
    EXPECT_EQ(log.linesWith("[SyncWriteGate]").size(), 1u);
}

// With a zero timeout each short arrival returns at once and logs its count; the third completes
// 3/3 silently, which leaves two lines.
TEST(SyncWriteGate, ZeroTimeoutNeverBlocksAndLogsEachShortArrival) {
    CapturedLog log;
    sensor::SyncWriteGate gate(3, 0, log.logger());
    gate.arrive();
    gate.arrive();
    gate.arrive();
    auto lines = log.linesWith("[SyncWriteGate]");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("(1/3 arrived)"), std::string::npos);
    EXPECT_NE(lines[1].find("(2/3 arrived)"), std::string::npos);
}

}  // namespace
