/*
 * Reports an escaped exception as an ERROR line in the controller log, followed by a fixed notice
 * on standard error.
 */
#include "CApiGuard.h"

#include <cstdio>
#include <string>

#include "CApiTexts.h"
#include "core/foundation/Logger.h"

namespace sensor::capi {

void reportException(const char* where, const char* detail) noexcept {
    // Building or logging the text may throw; catching here keeps the noexcept promise.
    try {
        std::string message = textSdkExceptionIn();
        message += where;
        message += ": ";
        message += detail ? detail : "unknown";
        Logger::instance().logController(LogLevel::ERROR, textCapiTag(), message);
    } catch (...) {
        // Standard error still hears of it below.
    }
    std::fputs(textStderrNotice(), stderr);
    std::fflush(stderr);
}

}  // namespace sensor::capi
