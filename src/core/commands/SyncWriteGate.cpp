/*
 * Each arrive() raises a shared count under the mutex, and the arrival that reaches expected sets
 * released and wakes every waiter. Each caller then waits on the condition variable until released
 * is set or its own deadline passes. A caller that leaves unreleased logs a warning. The accessors
 * read the same two fields under the same lock.
 */
#include "SyncWriteGate.h"

#include "CommandTexts.h"
#include "Logger.h"

#include <string>

namespace sensor {

// With expected 0 or -3 the gate needs one arrival, so the first arrive() releases it.
SyncWriteGate::SyncWriteGate(int expected, int timeoutMs, Logger* logger)
    : expected_(expected < 1 ? 1 : expected), timeoutMs_(timeoutMs), logger_(logger) {}

std::shared_ptr<SyncWriteGate> SyncWriteGate::create(int expected, int timeoutMs, Logger* logger) {
    return std::make_shared<SyncWriteGate>(expected, timeoutMs, logger);
}

void SyncWriteGate::arrive() {
    // The deadline is taken before the lock, so time spent waiting for the mutex counts against
    // this caller's timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_ > 0 ? timeoutMs_ : 0);
    std::int32_t n = 0;
    bool wasReleased = false;
    {
        std::unique_lock lock(mutex);
        // Arrivals past expected keep counting, and each of them finds released already true.
        n = ++arrived;
        if (n >= expected_) {
            released = true;
            releasedCv.notify_all();
        }
        // With timeoutMs of 0 or less there is no wait. Take expected 3: the first two callers
        // return at once and log 1/3 and 2/3, and the third releases the gate.
        if (timeoutMs_ > 0)
            releasedCv.wait_until(lock, deadline, [this] { return released; });
        wasReleased = released;
    }
    if (!wasReleased) {
        // The count is the one seen at this caller's own arrival.
        std::string text = textReleasedOnTimeout() + std::to_string(n) + "/" + std::to_string(expected_) + " arrived)";
        Logger& log = logger_ ? *logger_ : Logger::instance();
        log.logController(LogLevel::WARNING, textSyncWriteGate(), text);
    }
}

int SyncWriteGate::arrivedCount() const {
    std::lock_guard lock(mutex);
    return arrived;
}

bool SyncWriteGate::isReleased() const {
    std::lock_guard lock(mutex);
    return released;
}

}  // namespace sensor
