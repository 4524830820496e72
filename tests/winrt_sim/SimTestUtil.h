#pragma once
// Helpers for tests over the simulated radio: bounded waits on operations and
// a thread-safe recorder of events.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "SimRadio.h"

namespace simtest {

// The sensor service and its command characteristic.
inline const sim::Uuid kService("0000ffd0-0000-1000-8000-00805f9b34fb");
inline const sim::Uuid kCmd("00000002-0000-1000-8000-00805f9b34fb");

using namespace std::chrono_literals;

// Waits (bounded) for an operation to finish, then returns GetResults().
template <class T>
T await(const winrt::Windows::Foundation::IAsyncOperation<T>& op, std::chrono::milliseconds bound = 5000ms) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    op.Completed([done](auto&&, auto) { done->set_value(); });
    if (finished.wait_for(bound) != std::future_status::ready)
        ADD_FAILURE() << "operation did not finish within the bound";
    return op.GetResults();
}

// Polls `condition` until it holds or the bound passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

template <class T>
class Recorder {
public:
    void add(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        cv_.notify_all();
    }
    std::vector<T> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds bound = 5000ms) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return items_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<T> items_;
};

} // namespace simtest
