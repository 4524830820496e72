#pragma once
// The BLE layer's logging channel: one process-wide sink that filters records
// by level and hands the survivors to one replaceable callback (stdout until
// the controller installs its forwarder). Also the layer's two process-wide
// switches: the trace flag and the dongle-status hooks.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include "locks/CheckedMutex.h"

namespace SensorBLE {
namespace Logging {

enum class Level : int {
    NONE = 0,
    FATAL = 1,
    ERROR = 2,
    WARNING = 3,
    INFO = 4,
    DEBUG = 5,
    VERBOSE = 6,
};

// "NONE" ... "VERBOSE"; an empty text for any other value.
std::string level_name(Level level);

// "SensorBLE": the module of every record of the layer.
std::string module_name();

using Callback = std::function<void(Level level, const std::string& module, const std::string& file,
                                    std::uint32_t line, const std::string& function, const std::string& message)>;

// Prints "[LEVEL] module: file:line in function: message\n" to stdout in one write.
void default_callback(Level level, const std::string& module, const std::string& file, std::uint32_t line,
                      const std::string& function, const std::string& message);

class Logger {
public:
    // The sink. The first call installs the default printer.
    static Logger& get();

    Level level();
    void set_level(Level level);
    // An empty callback is stored as is and silences the sink.
    void set_callback(Callback callback);

    // Passes the record to the callback when its level is at most the current
    // one. Runs the callback under the sink's lock; never throws on its account.
    void log(Level level, const std::string& module, const std::string& file, std::uint32_t line,
             const std::string& function, const std::string& message);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger() = default;

    Level _level = Level::INFO;
    Callback _callback;
    sensor::RecursiveMutex _mutex{"Logging._mutex"};
};

// Formats and logs one record of module "SensorBLE". Formatting is skipped
// when the level would drop the record anyway.
template <class... Args>
void log_record(Level level, const char* file, std::uint32_t line, const char* function,
                fmt::format_string<Args...> format, Args&&... args) {
    Logger& sink = Logger::get();
    if (static_cast<int>(level) > static_cast<int>(sink.level())) return;
    sink.log(level, module_name(), file, line, function, fmt::format(format, std::forward<Args>(args)...));
}

// Logs a finished message of module "SensorBLE".
inline void log_message(Level level, const char* file, std::uint32_t line, const char* function,
                        const std::string& message) {
    Logger& sink = Logger::get();
    if (static_cast<int>(level) > static_cast<int>(sink.level())) return;
    sink.log(level, module_name(), file, line, function, message);
}

}  // namespace Logging

bool ble_trace_enabled();
void set_ble_trace_enabled(bool on);

using DongleStatusHook = std::string (*)();
using DongleCountHook = std::uint64_t (*)();

// Installed once by the dongle backends while the library loads.
void set_dongle_hooks(DongleStatusHook status_hook, DongleCountHook count_hook);
// The status hook's text, or the built-in text when no hook is installed.
std::string dongle_setup_status();
// The count hook's result, or 0 when no hook is installed.
std::uint64_t dongle_adapter_count();

}  // namespace SensorBLE
