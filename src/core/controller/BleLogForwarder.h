#pragma once
// Carries the BLE layer's log records into the core's logger: into the log of
// the sensor whose address the message names, or into the controller log.
// The controller installs forwardBleLog as the BLE layer's logging callback
// when it is created.
//
// Threads: runs on whatever thread logs in the BLE layer, under that layer's
// logging lock. It never logs through the BLE layer itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "Logger.h"
#include "Logging.h"

namespace sensor {

// FATAL/ERROR → ERROR, WARNING → WARNING, INFO → INFO, anything else → DEBUG.
LogLevel mapBleLogLevel(SensorBLE::Logging::Level level);

// The part of `file` after its last '/' or '\'; all of it without either.
std::string_view bleLogFileName(std::string_view file);

// The first address ("XX:XX:XX:XX:XX:XX", either case) in `message`, exactly
// as it stands there; empty when there is none.
std::string findAddress(const std::string& message);

void forwardBleLog(SensorBLE::Logging::Level level, const std::string& module, const std::string& file,
                   std::uint32_t line, const std::string& function, const std::string& message);

}  // namespace sensor
