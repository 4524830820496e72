#include "BleLogForwarder.h"

#include <regex>

#include <fmt/format.h>

namespace sensor {

LogLevel mapBleLogLevel(SensorBLE::Logging::Level level) {
    using SensorBLE::Logging::Level;
    switch (level) {
    case Level::FATAL:
    case Level::ERROR: return LogLevel::ERROR;
    case Level::WARNING: return LogLevel::WARNING;
    case Level::INFO: return LogLevel::INFO;
    default: return LogLevel::DEBUG;
    }
}

std::string_view bleLogFileName(std::string_view file) {
    const auto cut = file.find_last_of("/\\");
    return cut == std::string_view::npos ? file : file.substr(cut + 1);
}

std::string findAddress(const std::string& message) {
    // Compiled once, on first use, and only read afterwards.
    static const std::regex pattern("([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_search(message, match, pattern)) return {};
    return match.str(0);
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
