#include "EventLoop.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Waits (bounded) until pred is true.
template <class Pred> bool waitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(EventLoop, TasksRunInPostingOrderPerThreadAndAllRun) {
    auto loop = kev::EventLoop::create("fifo");
    constexpr int kThreads = 4, kPerThread = 500;
    std::mutex m;
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                loop->post([&, t, i] {
                    std::lock_guard lock(m);
                    seen[t].push_back(i);
                });
        });
    for (auto& p : posters) p.join();
    loop->runSync([] {});
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kPerThread));
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
    }
}

TEST(EventLoop, RunSyncIsInlineOnLoopThreadAndBlocksElsewhere) {
    auto loop = kev::EventLoop::create("sync");
    std::vector<int> order;
    loop->runSync([&] {
        EXPECT_TRUE(loop->isInLoopThread());
        loop->post([&] { order.push_back(2); });
        // Inline: runs before the task posted just above.
        loop->runSync([&] { order.push_back(1); });
    });
    loop->runSync([&] { order.push_back(3); });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(loop->isInLoopThread());

    EXPECT_THROW(loop->runSync([] { throw std::logic_error("boom"); }), std::logic_error);
    int after = 0;
    loop->runSync([&] { after = 1; });  // the loop survived the throwing task
    EXPECT_EQ(after, 1);
}

TEST(EventLoop, StopRunsTasksAlreadyPostedThenRefusesMore) {
    auto loop = kev::EventLoop::create("stop");
    std::atomic<int> ran{0};
    std::promise<void> gate;
    auto gateFuture = gate.get_future().share();
    loop->post([gateFuture] { gateFuture.wait(); });
    for (int i = 0; i < 100; ++i) loop->post([&] { ++ran; });
    std::thread stopper([&] { loop->stop(); });
    gate.set_value();
    stopper.join();
    EXPECT_EQ(ran.load(), 100);
    EXPECT_TRUE(loop->isStopped());
    EXPECT_FALSE(loop->post([&] { ++ran; }));
    EXPECT_THROW(loop->runSync([] {}), std::runtime_error);
}

TEST(EventLoop, LastReferenceDroppedInsideItsOwnTaskStillRunsWhatWasPosted) {
    for (int round = 0; round < 20; ++round) {
        auto loop = kev::EventLoop::create("self-drop");
        auto finished = std::make_shared<std::promise<int>>();
        auto result = finished->get_future();
        auto count = std::make_shared<int>(0);
        std::promise<void> gate;
        auto gateFuture = gate.get_future().share();
        // Held until the task below owns the only reference.
        loop->post([gateFuture] { gateFuture.wait(); });
        loop->post([owner = loop, count, finished]() mutable {
            for (int i = 0; i < 10; ++i) owner->post([count] { ++*count; });
            owner->post([count, finished] { finished->set_value(*count); });
            owner.reset();  // destroys the loop on its own thread
            ++*count;       // the task goes on after the loop object is gone
        });
        EXPECT_FALSE(loop->isInLoopThread());
        loop.reset();
        gate.set_value();
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << "round " << round;
        EXPECT_EQ(result.get(), 11) << "round " << round;
    }
}

TEST(Timer, OnceFiresOnLoopThread) {
    auto loop = kev::EventLoop::create("once");
    kev::Timer timer(loop);
    std::promise<bool> onLoop;
    timer.scheduleOnce(5ms, [&] { onLoop.set_value(loop->isInLoopThread()); });
    auto f = onLoop.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_TRUE(waitFor([&] { return !timer.isScheduled(); }));
}

TEST(Timer, CancelRacingAnAlreadyDueTimerNeverLetsItRun) {
    auto loop = kev::EventLoop::create("race");
    for (int round = 0; round < 200; ++round) {
        kev::Timer timer(loop);
        std::atomic<bool> fired{false};
        std::promise<void> block;
        auto blockFuture = block.get_future().share();
        // Hold the loop so the deadline passes while the timer is still pending.
        loop->post([blockFuture] { blockFuture.wait(); });
        timer.scheduleOnce(0ms, [&] { fired = true; });
        std::this_thread::sleep_for(std::chrono::microseconds(round % 3 * 100));
        timer.cancel();
        block.set_value();
        loop->runSync([] {});
        ASSERT_FALSE(fired.load()) << "round " << round;
    }
}

TEST(Timer, RepeatingKeepsPhaseAndSkipsMissedPeriods) {
    auto loop = kev::EventLoop::create("repeat");
    kev::Timer timer(loop);
    const auto period = 50ms;
    std::mutex m;
    std::vector<kev::Clock::time_point> fires;
    const auto start = kev::Clock::now();
    timer.scheduleRepeating(period, [&] {
        std::lock_guard lock(m);
        fires.push_back(kev::Clock::now());
    });
    // Stall the loop across several periods right after the first fire.
    ASSERT_TRUE(waitFor([&] { std::lock_guard lock(m); return fires.size() >= 1; }));
    std::atomic<kev::Clock::rep> stallEnd{0};
    loop->post([&] {
        std::this_thread::sleep_for(period * 5);
        stallEnd = kev::Clock::now().time_since_epoch().count();
    });
    auto firesSince = [&](kev::Clock::time_point from) {
        std::vector<kev::Clock::time_point> since;
        for (auto t : fires)
            if (t >= from) since.push_back(t);
        return since;
    };
    auto resumed = [&] { return kev::Clock::time_point{kev::Clock::duration{stallEnd.load()}}; };
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(m);
        return stallEnd.load() != 0 && firesSince(resumed()).size() >= 3;
    }));
    timer.cancel();
    std::lock_guard lock(m);
    // Only lower bounds: a loaded machine makes fires late, never early.
    // Never before its deadline: the n-th fire comes n periods after the schedule at the earliest.
    for (size_t i = 0; i < fires.size(); ++i) EXPECT_GE(fires[i] - start, period * static_cast<int>(i + 1)) << i;
    // The periods missed in the stall collapse into at most one fire; each
    // later one waits for a deadline of its own after the stall. (Catching
    // up would fire the missed periods back to back as the loop resumes.)
    const auto after = firesSince(resumed());
    for (size_t j = 1; j < after.size(); ++j) EXPECT_GT(after[j], resumed() + period * static_cast<int>(j - 1)) << j;
}

TEST(Timer, RescheduleReplacesAndDestructionCancels) {
    auto loop = kev::EventLoop::create("replace");
    std::atomic<int> which{0};
    {
        kev::Timer timer(loop);
        timer.scheduleOnce(1h, [&] { which = 1; });
        timer.scheduleOnce(1ms, [&] { which = 2; });
        ASSERT_TRUE(waitFor([&] { return which.load() != 0; }));
        EXPECT_EQ(which.load(), 2);
        timer.scheduleOnce(30ms, [&] { which = 3; });
    }
    std::this_thread::sleep_for(60ms);
    loop->runSync([] {});
    EXPECT_EQ(which.load(), 2);
}

} // namespace
