// The lock rule's check: the locks of ours a thread holds are counted by
// name, and a call of application code under any of them is reported.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "locks/CheckedMutex.h"

namespace {

using sensor::LockRule::heldCount;
using sensor::LockRule::heldNames;

// One reaction call as `record` keeps it: the place passed to `expectNoneHeld` and the text naming
// the locks held at that moment.
struct Report {
    std::string where;
    std::string held;
};
// Global, because a plain function pointer is installed as the reaction and cannot carry state.
// `SetUp` clears it so each test sees only its own reports.
std::vector<Report> gReports;

void record(const char* where, const std::string& held) { gReports.push_back({where, held}); }

// Skips the whole suite when lock checks are compiled out. Otherwise it installs `record` and
// keeps the reaction it replaced. `TearDown` puts that reaction back only when checked, because a
// skipped `SetUp` never changed it.
struct LockRuleTest : ::testing::Test {
    void SetUp() override {
        if (!sensor::LockRule::kChecked) GTEST_SKIP() << "built without lock checks";
        gReports.clear();
        previous = sensor::LockRule::setReaction(&record);
    }
    void TearDown() override {
        if (sensor::LockRule::kChecked) sensor::LockRule::setReaction(previous);
    }
    sensor::LockRule::Reaction previous = nullptr;
};

// Each acquisition counts separately, in the order taken: the recursive `inner` locked twice
// appears twice. `heldNames` joins the names with ", ".
TEST_F(LockRuleTest, HeldLocksFollowEveryWayOfTakingAndLettingGo) {
    sensor::Mutex outer{"test.outer"};
    sensor::RecursiveMutex inner{"test.inner"};
    {
        std::unique_lock first(outer);
        std::lock_guard second(inner);
        std::lock_guard again(inner);
        EXPECT_EQ(heldNames(), "test.outer, test.inner, test.inner");
        // Let go out of order: the others stay.
        first.unlock();
        EXPECT_EQ(heldCount(), 2);
        EXPECT_EQ(heldNames(), "test.inner, test.inner");
    }
    EXPECT_EQ(heldCount(), 0);
    // A lock taken by `try_lock` is counted like one taken by `lock`.
    ASSERT_TRUE(outer.try_lock());
    EXPECT_EQ(heldNames(), "test.outer");
    // A lock held elsewhere is not counted here.
    std::thread([&] {
        // Counts are per thread: here `outer` is held by the main thread, so this thread's
        // `try_lock` fails and its own count stays 0.
        EXPECT_FALSE(outer.try_lock());
        EXPECT_EQ(heldCount(), 0);
    }).join();
    outer.unlock();
    EXPECT_EQ(heldCount(), 0);
}

// The wait releases the mutex and retakes it, so after waking the waiter holds it exactly once: 1,
// neither 0 nor 2.
TEST_F(LockRuleTest, AWaitOnAConditionLetsTheLockGoAndTakesItBack) {
    sensor::Mutex mutex{"test.waited"};
    std::condition_variable_any changed;
    bool ready = false;
    int heldWhileWoken = -1;
    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ready; });
        heldWhileWoken = heldCount();
    });
    {
        std::lock_guard lock(mutex);
        ready = true;
    }
    changed.notify_all();
    waiter.join();
    EXPECT_EQ(heldWhileWoken, 1);
}

TEST_F(LockRuleTest, ApplicationCodeUnderALockIsReportedWithItsName) {
    sensor::Mutex registry{"test.registry"};
    // Nothing is held, so the check must stay silent.
    sensor::LockRule::expectNoneHeld("free");
    EXPECT_TRUE(gReports.empty());
    {
        std::lock_guard lock(registry);
        sensor::LockRule::expectNoneHeld("callback");
    }
    ASSERT_EQ(gReports.size(), 1u);
    EXPECT_EQ(gReports[0].where, "callback");
    EXPECT_EQ(gReports[0].held, "test.registry");
}

using LockRuleDeathTest = LockRuleTest;

TEST_F(LockRuleDeathTest, ByDefaultABrokenRuleEndsTheProcessNamingTheLock) {
    // A null reaction restores the default, which aborts with a message naming the place and the
    // held lock. `EXPECT_DEATH` matches that message on the dying child's error output.
    sensor::LockRule::setReaction(nullptr);  // back to the default
    sensor::Mutex registry{"test.registry"};
    EXPECT_DEATH(
        {
            std::lock_guard lock(registry);
            sensor::LockRule::expectNoneHeld("callback");
        },
        "lock rule broken: callback runs application code while holding test.registry");
}

}  // namespace
