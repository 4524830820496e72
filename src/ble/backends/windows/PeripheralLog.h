/*
 * Forwards the WinRT peripheral's records, formatted or plain text, to the logging layer under one
 * fixed source-unit name, so callers pass only level, line and function.
 */
#pragma once
// Log helpers of the WinRT peripheral: every record names its source unit.
#include <string>

#include "Logging.h"

namespace SensorBLE {

// Reported as the source unit of every record, whichever file logs it.
inline constexpr const char* kPeripheralFile = "src/ble/src/backends/windows/PeripheralImpl";

template <class... Args>
void log_peripheral(Logging::Level level, std::uint32_t line, const char* function, fmt::format_string<Args...> format,
                    Args&&... args) {
    Logging::log_record(level, kPeripheralFile, line, function, format, std::forward<Args>(args)...);
}

inline void log_peripheral_text(Logging::Level level, std::uint32_t line, const char* function,
                                const std::string& message) {
    Logging::log_message(level, kPeripheralFile, line, function, message);
}

}  // namespace SensorBLE
