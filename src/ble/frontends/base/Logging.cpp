/*
 * Implements the process-wide log sink and the layer's global switches. Logger::get creates one
 * Logger on first use, never deletes it, and installs default_callback. log_record and log_message
 * check the sink's level, then Logger::log filters again under the sink's recursive lock and runs
 * a copy of the callback, swallowing anything it throws. The trace flag is an atomic and the
 * dongle hooks are plain function pointers. Without a status hook, dongle_setup_status rebuilds
 * its built-in text from a byte array scrambled at compile time.
 */
#include "Logging.h"

#include <array>
#include <atomic>
#include <cstdio>
#include "locks/CheckedMutex.h"

namespace SensorBLE {
namespace Logging {

std::string level_name(Level level) {
    switch (level) {
    case Level::NONE: return "NONE";
    case Level::FATAL: return "FATAL";
    case Level::ERROR: return "ERROR";
    case Level::WARNING: return "WARNING";
    case Level::INFO: return "INFO";
    case Level::DEBUG: return "DEBUG";
    case Level::VERBOSE: return "VERBOSE";
    }
    // Reached only for a value outside the enumerators, such as static_cast<Level>(7).
    return "";
}

std::string module_name() { return "SensorBLE"; }

void default_callback(Level level, const std::string& module, const std::string& file, std::uint32_t line,
                      const std::string& function, const std::string& message) {
    // Example: a WARNING logged from get_adapters prints "[WARNING] SensorBLE:
    // src/ble/src/backends/bumble/BumbleAdapterImpl:<line> in get_adapters: Bumble bridge startup
    // failed: ...". The whole record goes out in one fwrite and is flushed at once.
    const std::string text =
        fmt::format("[{}] {}: {}:{} in {}: {}\n", level_name(level), module, file, line, function, message);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

Logger& Logger::get() {
    static sensor::Mutex get_mutex{"Logging.get_mutex"};
    std::lock_guard lock(get_mutex);
    static Logger* sink = [] {
        // Never deleted, so the sink stays usable while static objects are being destroyed.
        static auto* instance = new Logger;
        // Nobody else sees the sink yet: no need for its lock, which a
        // callback may hold while it calls get().
        instance->_callback = default_callback;
        return instance;
    }();
    return *sink;
}

Level Logger::level() {
    std::lock_guard lock(_mutex);
    return _level;
}

void Logger::set_level(Level level) {
    std::lock_guard lock(_mutex);
    _level = level;
}

void Logger::set_callback(Callback callback) {
    // old is declared before the lock, so the replaced callback is destroyed only after the lock
    // is released.
    Callback old;
    std::lock_guard lock(_mutex);
    old.swap(_callback);
    _callback = std::move(callback);
}

void Logger::log(Level level, const std::string& module, const std::string& file, std::uint32_t line,
                 const std::string& function, const std::string& message) {
    std::lock_guard lock(_mutex);
    // Higher numbers mean more detail. With the level at INFO (4), DEBUG (5) is dropped and
    // WARNING (3) passes. An empty callback drops every record.
    if (static_cast<int>(level) > static_cast<int>(_level) || !_callback) return;
    try {
        // A copy, so a callback that replaces itself keeps running safely.
        Callback callback = _callback;
        callback(level, module, file, line, function, message);
    } catch (...) {
    }
}

}  // namespace Logging

namespace {

std::atomic<bool> g_trace_enabled{false};
DongleStatusHook g_status_hook = nullptr;
DongleCountHook g_count_hook = nullptr;

// The status answer while no dongle backend is linked in; kept scrambled in
// the binary and unscrambled on use.
constexpr std::uint8_t kStatusKey = 0x5A;
// Accepts only a 59-character literal (60 with its terminator), so a text of another length needs
// both sizes changed.
constexpr auto scramble(const char (&text)[60]) {
    std::array<std::uint8_t, 59> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(text[i]) ^ kStatusKey;
    return out;
}
constexpr auto kBuiltInStatus = scramble("Dongle support: no dongle backend is present in this build.");

}  // namespace

bool ble_trace_enabled() { return g_trace_enabled.load(); }

void set_ble_trace_enabled(bool on) { g_trace_enabled.exchange(on); }

void set_dongle_hooks(DongleStatusHook status_hook, DongleCountHook count_hook) {
    g_status_hook = status_hook;
    g_count_hook = count_hook;
}

std::string dongle_setup_status() {
    if (g_status_hook) return g_status_hook();
    std::string text(kBuiltInStatus.size(), '\0');
    // XOR with the same kStatusKey undoes the compile-time scrambling byte by byte.
    for (std::size_t i = 0; i < kBuiltInStatus.size(); ++i) text[i] = static_cast<char>(kBuiltInStatus[i] ^ kStatusKey);
    return text;
}

std::uint64_t dongle_adapter_count() { return g_count_hook ? g_count_hook() : 0; }

}  // namespace SensorBLE
