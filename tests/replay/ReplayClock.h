#pragma once
// A replay clock that the test steps. Replay threads sleep on it; the test
// moves time to the next wake-up only once every running replay sleeps and
// the profiles have parsed what they were fed, so what a delegate hears is
// stamped with the time the packet was fed, however loaded the machine.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "BinReplay.h"
#include "PollUntil.h"

namespace replay_test {

class SteppedClock : public sensor::BinReplay::Clock {
public:
    explicit SteppedClock(std::int64_t startMs = 1'000'000) : nowUs_(startMs * 1000) {}

    std::int64_t nowMs() override {
        std::lock_guard lock(mutex_);
        return nowUs_ / 1000;
    }
    void sleepUs(std::int64_t us) override {
        std::unique_lock lock(mutex_);
        const std::int64_t until = nowUs_ + std::max<std::int64_t>(us, 1);
        if (free_) {
            nowUs_ = until;
            return;
        }
        wakeups_.insert(until);
        woken_.wait(lock, [&] { return free_ || nowUs_ >= until; });
    }

    // From now on every sleep passes at once (the end of a test).
    void runFree() {
        std::lock_guard lock(mutex_);
        free_ = true;
        wakeups_.clear();
        woken_.notify_all();
    }

    // Sleepers not yet woken.
    std::size_t sleepers() {
        std::lock_guard lock(mutex_);
        return wakeups_.size();
    }
    // Moves time to the earliest wake-up; false when nobody sleeps.
    bool advance() {
        std::lock_guard lock(mutex_);
        if (wakeups_.empty()) return false;
        nowUs_ = *wakeups_.begin();
        // The woken leave the count at once: a thread that has not run yet
        // must not look asleep to the next step.
        wakeups_.erase(wakeups_.begin(), wakeups_.upper_bound(nowUs_));
        woken_.notify_all();
        return true;
    }

    // Steps time until `done` holds or `limitMs` of clock time passed. Each
    // step waits (bounded, in real time) until every running replay sleeps
    // and `settled` holds.
    bool runUntil(const std::function<bool()>& done, const std::function<bool()>& settled, std::int64_t limitMs) {
        const std::int64_t end = nowMs() + limitMs;
        for (;;) {
            const bool quiet = testsupport::pollUntil(
                [&] {
                    return static_cast<std::int64_t>(sleepers()) == sensor::BinReplay::activeCount() && settled();
                },
                std::chrono::seconds(10));
            if (done()) return true;
            if (!quiet || nowMs() >= end) return done();
            // Nobody sleeps: the replays are ending; what is left of them runs without the clock.
            if (!advance()) return testsupport::pollUntil(done, std::chrono::seconds(10));
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    std::int64_t nowUs_;
    bool free_ = false;
    std::multiset<std::int64_t> wakeups_;
};

}  // namespace replay_test
