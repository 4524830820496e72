// The list of the library's own threads: a bounded join that names a thread
// that does not end and keeps it listed for a later join, joins those that
// did, and waits only for the names it is asked about.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bounded.h"
#include "EventLoop.h"
#include "LibraryThreads.h"
#include "LogTestSupport.h"
#include "Logger.h"
#include "PollUntil.h"

namespace threadstest {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;
namespace LibraryThreads = sensor::LibraryThreads;

// Holds a thread's body until the test opens it; shared, so that a thread
// let go may outlive the test's frame.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::atomic<bool> passed{false};

    void pass() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
        passed.store(true);
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

class LibraryThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(LibraryThreads::count(), 0u) << "threads listed before the test";
        previousOn = logger().fileOutputEnabled();
        previousDir = logger().logDir();
        logger().setFileOutput(true, dir.path());
    }
    void TearDown() override {
        for (auto& gate : gates) gate->release();
        for (auto& gate : gates) EXPECT_TRUE(testsupport::pollUntil([&] { return gate->passed.load(); }));
        logger().setFileOutput(previousOn, previousDir);
    }
    static sensor::Logger& logger() { return sensor::Logger::instance(); }

    std::shared_ptr<Gate> heldThread(const std::string& name) {
        auto gate = std::make_shared<Gate>();
        gates.push_back(gate);
        LibraryThreads::start(name, [gate] { gate->pass(); });
        return gate;
    }
    static Names joinAll(std::chrono::milliseconds limit, const std::string& prefix) {
        Names running;
        testsupport::finishesWithin(5s, "joinAll", [&] { running = LibraryThreads::joinAll(limit, prefix); });
        return running;
    }
    // Warnings of the controller log naming `name` as left running.
    std::size_t namedLeftRunning(const std::string& name) {
        EXPECT_TRUE(logger().waitIdleForTesting(2s));
        std::size_t n = 0;
        for (const auto& line : logtest::readLines(logger().controllerFileForTesting()))
            if (line.find("WARNING") != std::string::npos &&
                line.find("thread did not end at termination, left running: " + name) != std::string::npos)
                ++n;
        return n;
    }

    logtest::TempDir dir;
    bool previousOn = true;
    std::string previousDir;
    std::vector<std::shared_ptr<Gate>> gates;
};

// Termination's join gives up on a thread that does not end in time: named,
// and still listed, so the unload's later join waits for it and joins it.
TEST_F(LibraryThreadsTest, AThreadThatDoesNotEndIsNamedAndStaysListedForALaterJoin) {
    auto held = heldThread("t-held");
    // The quick ones wait until all are listed: a start joins the threads
    // that ended before it, which would take one off the count.
    auto quick = std::make_shared<Gate>();
    gates.push_back(quick);
    auto ran = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 3; ++i)
        LibraryThreads::start("t-quick", [quick, ran] {
            quick->pass();
            ++*ran;
        });
    quick->release();
    ASSERT_TRUE(testsupport::pollUntil([&] { return ran->load() == 3; }));
    EXPECT_EQ(LibraryThreads::count(), 4u);

    EXPECT_EQ(joinAll(200ms, "t-"), Names{"t-held"});
    EXPECT_EQ(LibraryThreads::count(), 1u) << "the ended ones joined, the held one still listed";
    EXPECT_EQ(namedLeftRunning("t-held"), 1u);
    EXPECT_EQ(namedLeftRunning("t-quick"), 0u);

    // The later join waits for it: it returns only once the thread ended.
    std::thread opener([held] {
        std::this_thread::sleep_for(100ms);
        held->release();
    });
    EXPECT_EQ(joinAll(5s, "t-"), Names{});
    EXPECT_TRUE(held->passed.load()) << "the join returned before the thread it gave up on ended";
    EXPECT_EQ(LibraryThreads::count(), 0u);
    EXPECT_EQ(namedLeftRunning("t-held"), 1u) << "joined in time, not named again";
    opener.join();
}

TEST_F(LibraryThreadsTest, OnlyThreadsWithThePrefixAreWaitedForAndTaken) {
    auto other = heldThread("u-held");
    LibraryThreads::start("t-quick", [] {});
    // Returns once t-quick ended, well before the limit, leaving u-held listed.
    EXPECT_EQ(joinAll(3s, "t-"), Names{});
    EXPECT_EQ(LibraryThreads::count(), 1u);
    EXPECT_EQ(namedLeftRunning("u-held"), 0u);

    other->release();
    EXPECT_EQ(joinAll(3s, "u-"), Names{});
    EXPECT_EQ(LibraryThreads::count(), 0u);
    EXPECT_EQ(namedLeftRunning("u-held"), 0u);
}

// An owner that saw its thread's last signal joins it by its ticket, so no
// ended thread waits for the list to be joined (at exit, one the list had
// not yet seen ending would be left unjoined); one still running stays listed.
TEST_F(LibraryThreadsTest, AJoinByTicketJoinsAnEndingThreadAndLeavesARunningOneListed) {
    auto gate = std::make_shared<Gate>();
    gates.push_back(gate);
    const std::uint64_t held = LibraryThreads::start("t-held", [gate] { gate->pass(); });
    const std::uint64_t other = LibraryThreads::start("t-other", [] {});
    EXPECT_NE(held, other);

    EXPECT_FALSE(LibraryThreads::join(held, 100ms));
    EXPECT_EQ(LibraryThreads::count(), 2u);
    gate->release();
    EXPECT_TRUE(LibraryThreads::join(held, 5s));
    EXPECT_EQ(LibraryThreads::count(), 1u);
    EXPECT_TRUE(LibraryThreads::join(held, 100ms)) << "joined already";
    EXPECT_TRUE(LibraryThreads::join(other, 5s));
    EXPECT_EQ(LibraryThreads::count(), 0u);
    EXPECT_EQ(namedLeftRunning("t-held"), 0u);
}

// A loop whose last reference goes in one of its own tasks cannot join its
// thread: the list takes it, so an unload still waits for what it runs.
TEST_F(LibraryThreadsTest, ALoopDroppedByItsOwnTaskIsListedAndJoinedOnceItsTasksRan) {
    // The loop's only reference is dropped by its second task; its third,
    // posted before, still runs, held at `last` until the test opens it.
    auto dropOnItsOwnThread = [&](const std::string& name) {
        auto first = std::make_shared<Gate>();
        auto last = std::make_shared<Gate>();
        gates.push_back(first);
        gates.push_back(last);
        auto holder = std::make_shared<std::shared_ptr<kev::EventLoop>>(kev::EventLoop::create(name));
        kev::EventLoop& loop = **holder;
        loop.post([first] { first->pass(); });
        loop.post([holder] { holder->reset(); });
        loop.post([last] { last->pass(); });
        first->release();
        return last;
    };
    auto held = dropOnItsOwnThread("t-loop");
    ASSERT_TRUE(testsupport::pollUntil([&] { return LibraryThreads::count() == 1; }));
    EXPECT_EQ(joinAll(100ms, "t-"), Names{"t-loop"}) << "its last task is held";

    auto ending = dropOnItsOwnThread("t-loop2");
    ASSERT_TRUE(testsupport::pollUntil([&] { return LibraryThreads::count() == 2; }));
    ending->release();
    EXPECT_EQ(joinAll(5s, "t-loop2"), Names{});
    EXPECT_TRUE(ending->passed.load());
    EXPECT_EQ(LibraryThreads::count(), 1u) << "t-loop, held, is still listed";
    held->release();
    EXPECT_EQ(joinAll(5s, "t-"), Names{});
    EXPECT_EQ(LibraryThreads::count(), 0u);
}

TEST_F(LibraryThreadsTest, TheLibrarysThreadsAndApplicationCodeAreToldApart) {
    EXPECT_FALSE(LibraryThreads::onLibraryThread());
    {
        LibraryThreads::ApplicationCode outer;
        LibraryThreads::ApplicationCode nested;
        EXPECT_TRUE(LibraryThreads::onLibraryThread());
    }
    EXPECT_FALSE(LibraryThreads::onLibraryThread()) << "the scopes nest and end";

    std::atomic<int> listed{-1}, onLoop{-1};
    LibraryThreads::start("t-probe", [&] { listed = LibraryThreads::onLibraryThread(); });
    auto loop = kev::EventLoop::create("t-probe-loop");
    loop->runSync([&] { onLoop = LibraryThreads::onLibraryThread(); });
    loop->stop();
    EXPECT_EQ(joinAll(5s, "t-probe"), Names{});
    EXPECT_EQ(listed.load(), 1);
    EXPECT_EQ(onLoop.load(), 1);
}

}  // namespace
}  // namespace threadstest
