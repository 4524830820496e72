#pragma once
// sensor::SyncWriteGate: a one-shot rendezvous that lets the data-switch
// writes of several sensors leave together. Each sensor's sending thread calls
// arrive() right before its write; every caller waits until `expected` callers
// have arrived or until its own timeout has passed, then goes on either way.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include "locks/CheckedMutex.h"

namespace sensor {

class Logger;

class SyncWriteGate {
public:
    // `expected` below 1 counts as 1. `logger` is where the timeout WARNING
    // goes; nullptr means the process-wide logger.
    SyncWriteGate(int expected, int timeoutMs, Logger* logger = nullptr);
    static std::shared_ptr<SyncWriteGate> create(int expected, int timeoutMs, Logger* logger = nullptr);

    SyncWriteGate(const SyncWriteGate&) = delete;
    SyncWriteGate& operator=(const SyncWriteGate&) = delete;

    // Counts one arrival and blocks until the gate is released or timeoutMs
    // has passed since this call. On a timeout it logs how many of the
    // expected callers had arrived when this one did.
    void arrive();

    int expected() const { return expected_; }
    int timeoutMs() const { return timeoutMs_; }
    int arrivedCount() const;
    bool isReleased() const;

private:
    std::int32_t expected_;
    std::int32_t timeoutMs_;
    mutable sensor::Mutex mutex{"SyncWriteGate.mutex"};
    std::condition_variable_any releasedCv;
    std::int32_t arrived = 0;
    bool released = false;
    Logger* logger_;
};

}  // namespace sensor
