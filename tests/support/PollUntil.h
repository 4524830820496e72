#pragma once
// The tests' one bounded poll: waits until `condition` holds or `limit`
// passes, checking every millisecond. Returns the condition's last value.
#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

inline bool pollUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport
