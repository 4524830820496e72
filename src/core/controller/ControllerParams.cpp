/*
 * Holds the five numeric controller parameters as process-wide atomics, each starting at its
 * default. slotOf maps a key text to its atomic, and get, set and isNumericKey all go through it,
 * so an unknown key reads as empty, is refused, or reports false. parsePositive checks a value
 * text separately, so set itself accepts any 32-bit value.
 */
#include "ControllerParams.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "ControllerTexts.h"

namespace sensor {

namespace {

std::atomic<std::int32_t> g_cmdTimeoutMs{ControllerParams::kDefaultCmdTimeoutMs};
std::atomic<std::int32_t> g_connectTimeoutMs{ControllerParams::kDefaultConnectTimeoutMs};
std::atomic<std::int32_t> g_replayDelegateWaitMs{ControllerParams::kDefaultReplayDelegateWaitMs};
std::atomic<std::int32_t> g_reconnectMaxAttempts{ControllerParams::kDefaultReconnectMaxAttempts};
std::atomic<std::int32_t> g_reconnectDelayMs{ControllerParams::kDefaultReconnectDelayMs};

// The keys are compared against freshly built texts on every call, so key matching is exact and
// case-sensitive. The five other parameter keys are not numeric here and give nullptr.
std::atomic<std::int32_t>* slotOf(std::string_view key) {
    if (key == textKeyCmdTimeoutMs()) return &g_cmdTimeoutMs;
    if (key == textKeyConnectTimeoutMs()) return &g_connectTimeoutMs;
    if (key == textKeyReplayDelegateWaitMs()) return &g_replayDelegateWaitMs;
    if (key == textKeyReconnectMaxAttempts()) return &g_reconnectMaxAttempts;
    if (key == textKeyReconnectDelayMs()) return &g_reconnectDelayMs;
    return nullptr;
}

}  // namespace

std::int32_t ControllerParams::cmdTimeoutMs() { return g_cmdTimeoutMs.load(); }
std::int32_t ControllerParams::connectTimeoutMs() { return g_connectTimeoutMs.load(); }
std::int32_t ControllerParams::replayDelegateWaitMs() { return g_replayDelegateWaitMs.load(); }
std::int32_t ControllerParams::reconnectMaxAttempts() { return g_reconnectMaxAttempts.load(); }
std::int32_t ControllerParams::reconnectDelayMs() { return g_reconnectDelayMs.load(); }

std::optional<std::int32_t> ControllerParams::get(std::string_view key) {
    auto* slot = slotOf(key);
    if (!slot) return std::nullopt;
    return slot->load();
}

bool ControllerParams::set(std::string_view key, std::int32_t value) {
    auto* slot = slotOf(key);
    if (!slot) return false;
    // No range rule is applied here; 0 or a negative value is stored as given.
    slot->store(value);
    return true;
}

bool ControllerParams::isNumericKey(std::string_view key) { return slotOf(key) != nullptr; }

std::optional<std::int32_t> ControllerParams::parsePositive(const std::string& text) {
    // strtoll skips leading white space and takes one sign; it must consume
    // the whole text, and a digit must follow the optional sign.
    std::size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    // The shape check runs before strtoll. Examples: " 42" passes and "+" or "" fail. "-5" passes
    // here but fails the range test below.
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return std::nullopt;
    // strtoll sets errno only on failure, so it is cleared first to keep an earlier ERANGE from
    // rejecting a good value.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // end must reach the text's full length. "42 " stops at the blank and is refused, and so does
    // text with an embedded zero byte, because strtoll stops there.
    if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
    // "3000000000" fits in long long but is above the 32-bit maximum, so it gives empty. "0" also
    // gives empty.
    if (value < 1 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

void ControllerParams::resetForTesting() {
    // Each plain assignment is an atomic store of the default.
    g_cmdTimeoutMs = kDefaultCmdTimeoutMs;
    g_connectTimeoutMs = kDefaultConnectTimeoutMs;
    g_replayDelegateWaitMs = kDefaultReplayDelegateWaitMs;
    g_reconnectMaxAttempts = kDefaultReconnectMaxAttempts;
    g_reconnectDelayMs = kDefaultReconnectDelayMs;
}

}  // namespace sensor
