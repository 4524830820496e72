#pragma once
// The SDK-wide numeric parameters of the controller. Profiles, replay and
// worker threads read them at the moment of use, so a change through
// setParam takes effect at the next read. They keep their values for the
// life of the process (termination does not reset them).
//
// Threads: any thread; each value is one atomic word, no lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sensor {

class ControllerParams {
public:
    static constexpr std::int32_t kDefaultCmdTimeoutMs = 10000;
    static constexpr std::int32_t kDefaultConnectTimeoutMs = 25000;
    static constexpr std::int32_t kDefaultReplayDelegateWaitMs = 30000;
    static constexpr std::int32_t kDefaultReconnectMaxAttempts = 5;
    static constexpr std::int32_t kDefaultReconnectDelayMs = 1000;

    // Replaces a caller's time-out below 1 of a profile operation.
    static std::int32_t cmdTimeoutMs();
    // A connection attempt's deadline is now plus this.
    static std::int32_t connectTimeoutMs();
    // Wait of a replay start whose caller passes 0.
    static std::int32_t replayDelegateWaitMs();
    static std::int32_t reconnectMaxAttempts();
    // Delay before each reconnection attempt.
    static std::int32_t reconnectDelayMs();

    // The numeric key's current value; empty for a key that is not numeric.
    static std::optional<std::int32_t> get(std::string_view key);
    // Stores `value` under a numeric key; false (nothing stored) for any other key.
    static bool set(std::string_view key, std::int32_t value);
    static bool isNumericKey(std::string_view key);

    // The value rule of the numeric keys: optional leading white space, an
    // optional sign, base-10 digits, nothing after them, no 64-bit overflow,
    // and 1 ... 2147483647. Empty when the text breaks the rule.
    static std::optional<std::int32_t> parsePositive(const std::string& text);

    // Back to the defaults (tests only).
    static void resetForTesting();
};

}  // namespace sensor
