#pragma once
// Runs a call that may hang (a shutdown, an unload) on a thread of its own
// and waits at most `limit` for it. A call still running then cannot be
// joined, and what it uses cannot be destroyed under it: the test program
// reports the hang and ends at once instead of blocking the suite.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

inline void finishesWithin(std::chrono::milliseconds limit, const std::string& what, std::function<void()> body) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<Done>();
    std::thread runner([state, body = std::move(body)] {
        body();
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock lock(state->mutex);
    if (!state->cv.wait_for(lock, limit, [&] { return state->done; })) {
        std::fprintf(stderr, "HANG: %s did not return within %lld ms\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    lock.unlock();
    runner.join();
}

}  // namespace testsupport
