#include "CommandTexts.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace sensor {

namespace {

// The timeout format is kept scrambled in the binary and unscrambled per call.
constexpr std::uint8_t kScrambleKey = 0x5A;

template <std::size_t N>
consteval std::array<std::uint8_t, N - 1> scramble(const char (&text)[N]) {
    std::array<std::uint8_t, N - 1> out{};
    for (std::size_t i = 0; i + 1 < N; ++i)
        out[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(text[i]) ^
                                           static_cast<std::uint8_t>(kScrambleKey + i));
    return out;
}

constexpr auto kCmdTimeoutFormat = scramble("Command 0x{:02x} got no reply in time; {} still queued");

template <std::size_t N>
std::string unscramble(const std::array<std::uint8_t, N>& bytes) {
    // Read through volatile so the optimiser cannot fold the plain text back in.
    const volatile std::uint8_t key = kScrambleKey;
    std::string out(N, '\0');
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<char>(bytes[i] ^ static_cast<std::uint8_t>(key + i));
    return out;
}

}  // namespace

std::string textSensorCmds() { return "SensorCmds"; }

std::string textExceptionDuringSendCmd() { return "Exception during send cmd: {}"; }

std::string textCmdTimeoutFormat() { return unscramble(kCmdTimeoutFormat); }

std::string textExceptionInCompletion() { return "Exception in command completion: {}"; }

std::string textSyncWriteGate() { return "SyncWriteGate"; }

std::string textReleasedOnTimeout() { return "released on timeout ("; }

}  // namespace sensor
