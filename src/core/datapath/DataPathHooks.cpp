/*
 * Builds a profile's hooks, whose log lines go through the process logger keyed by the sensor's
 * address.
 */
#include "DataPathHooks.h"

namespace sensor {

DataPathHooks DataPathHooks::forProfile(std::string address) {
    DataPathHooks hooks;
    // Copied here because the lambda below moves the address away.
    hooks.profileKey = address;
    hooks.log = [key = std::move(address)](LogLevel level, const std::string& text) {
        try {
            // Any exception from the logger is dropped.
            Logger::instance().log(level, "SensorProfile", text, key);
        } catch (...) {
            // Logging never stops the data path.
        }
    };
    return hooks;
}

}  // namespace sensor
