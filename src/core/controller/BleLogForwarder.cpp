/*
 * Forwards one BLE-layer log record to the core logger. It maps the level, prefixes the text with
 * file base name, line and function, and looks in the message for a colon-separated hardware
 * address. A message with an address goes to that sensor's log, and any other message goes to the
 * controller log.
 */
#include "BleLogForwarder.h"

#include <cctype>
#include <cstddef>

#include <fmt/format.h>

namespace sensor {

LogLevel mapBleLogLevel(SensorBLE::Logging::Level level) {
    using SensorBLE::Logging::Level;
    switch (level) {
    case Level::FATAL:
    case Level::ERROR: return LogLevel::ERROR;
    case Level::WARNING: return LogLevel::WARNING;
    case Level::INFO: return LogLevel::INFO;
    // Every level not named above becomes DEBUG.
    default: return LogLevel::DEBUG;
    }
}

std::string_view bleLogFileName(std::string_view file) {
    const auto cut = file.find_last_of("/\\");
    // For example, "src/ble\\Scan.cpp" gives "Scan.cpp", and "Scan.cpp" comes back whole.
    return cut == std::string_view::npos ? file : file.substr(cut + 1);
}

std::string findAddress(const std::string& message) {
    // A plain scan for the first "XX:XX:XX:XX:XX:XX" (hex digits): a static
    // pattern object would be destroyed at exit while backend threads may
    // still be logging.
    constexpr std::size_t kLength = 17;
    const auto fits = [&](std::size_t at) {
        for (std::size_t k = 0; k < kLength; ++k) {
            // at + k stays in range because the outer loop only tries starts where 17 characters
            // remain. Positions 2, 5, 8, 11 and 14 must be ':', and all others must be hex digits.
            // Neighbouring characters are not checked, so the first 17 characters of a longer run
            // can match.
            const unsigned char c = static_cast<unsigned char>(message[at + k]);
            if (k % 3 == 2 ? c != ':' : !std::isxdigit(c)) return false;
        }
        return true;
    };
    for (std::size_t at = 0; at + kLength <= message.size(); ++at)
        if (fits(at)) return message.substr(at, kLength);
    return {};
}

void forwardBleLog(SensorBLE::Logging::Level level, const std::string& module, const std::string& file,
                   std::uint32_t line, const std::string& function, const std::string& message) {
    const LogLevel mapped = mapBleLogLevel(level);
    const std::string text = fmt::format("{}:{} {}(): {}", bleLogFileName(file), line, function, message);
    const std::string address = findAddress(message);
    Logger& logger = Logger::instance();
    if (!address.empty())
        logger.log(mapped, module, text, address);
    else
        logger.logController(mapped, module, text);
}

}  // namespace sensor
