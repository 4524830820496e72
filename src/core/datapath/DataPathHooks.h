#pragma once
// sensor::DataPathHooks: what the data-path pieces (ring delivery, intake,
// framing, parsing) need of their profile besides their own state: the key
// of its log lines, a steady clock and a log writer. Tests and the fuzz
// harnesses pass their own; the profile uses forProfile().
//
// Threads: the functions are called on whatever thread the piece runs on;
// the defaults are thread-safe.
#include "Logger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace sensor {

struct DataPathHooks {
    std::string profileKey;                                 // the sensor's address
    std::function<std::int64_t()> steadyMs;                 // empty: the steady clock
    std::function<void(LogLevel, const std::string&)> log;  // empty: nothing is logged

    // Logs through the process logger, tag "SensorProfile", keyed by `address`.
    static DataPathHooks forProfile(std::string address);

    std::int64_t now() const;
    void write(LogLevel level, const std::string& text) const {
        if (log) log(level, text);
    }
};

inline std::int64_t steadyClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline std::int64_t DataPathHooks::now() const { return steadyMs ? steadyMs() : steadyClockMs(); }

}  // namespace sensor
