/*
 * Holds the out-of-line parts of the backend seam: the shared empty-list body, the timed scan
 * backends run between scan_start and scan_stop, and the bounded wait for a connected flag to
 * clear while the caller holds the lock.
 */
#include "BackendInterfaces.h"

#include <algorithm>
#include <thread>

#include "Peripheral.h"

namespace SensorBLE {

std::vector<Peripheral> DefaultBodies::empty_list() { return {}; }

void run_timed_scan(AdapterImpl& adapter, std::int32_t timeout_ms, const SleepUntil& sleep_until) {
    adapter.scan_start();
    // A zero or negative timeout skips the sleep, so stop follows start at once.
    if (timeout_ms > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        if (sleep_until)
            sleep_until(deadline);
        else
            std::this_thread::sleep_until(deadline);
    }
    adapter.scan_stop();
}

bool wait_until_disconnected(std::condition_variable_any& condition, std::unique_lock<sensor::Mutex>& lock,
                             std::int64_t timeout_ms, const std::atomic<bool>& connected) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    auto deadline = now;
    if (timeout_ms > 0) {
        // room is how many milliseconds fit before the clock's maximum; a timeout at or past it
        // clamps the deadline to time_point::max() instead of overflowing now + timeout.
        const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
        deadline = timeout_ms >= room.count() ? Clock::time_point::max() : now + std::chrono::milliseconds(timeout_ms);
    }
    constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24);
    while (connected.load()) {
        const auto left = deadline - Clock::now();
        // With deadline == now (timeout <= 0), a flag that is still set returns false on the first
        // pass.
        if (left <= Clock::duration::zero()) return false;
        // Rounding up stops a wait from ending just short of the deadline; the 24-hour cap means a
        // max() deadline is reached through repeated waits, and any wakeup only rechecks the flag.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
        condition.wait_for(lock, std::min(wait, kLongestWait));
    }
    return true;
}

}  // namespace SensorBLE
