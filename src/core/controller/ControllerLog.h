#pragma once

#include <string>

#include "Logger.h"
#include "Swallow.h"

namespace sensor {

// An INFO line on the controller log, for worker threads that must never see
// a logging failure.
inline void controllerInfoLine(const std::string& text) {
    swallow([&] { Logger::instance().controllerInfo(text); });
}

}  // namespace sensor
