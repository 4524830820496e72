#pragma once
// Virtual sensors named by a text, so that any program can fill the simulated
// radio without code: TRIVOX_SIM_SENSORS="new-armband*2,new-headband".
//
// The text is a comma-separated list of model keys (models::all()), each
// optionally followed by "*" and a count. Blanks around items are ignored.
// Each sensor gets an address of its own (C0:5E:00:00:00:01, ...02, ...).
//
// Threads: any thread; populateRadioFromEnvironment runs its body once per
// process.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VirtualSensor.h"

namespace sim {

inline constexpr const char* kSimSensorsVariable = "TRIVOX_SIM_SENSORS";

struct SensorRequest {
    std::string key;
    int count = 1;
};

// The requests of `text`; an item that is not "<known key>[*<count 1..64>]"
// goes to `rejected` as written.
std::vector<SensorRequest> parseSensorList(const std::string& text, std::vector<std::string>& rejected);

// Adds the requested sensors to `radio`; the first takes the address
// C0:5E:00:00:00:<firstIndex>.
std::vector<std::shared_ptr<VirtualSensor>> addSensors(Radio& radio, const std::vector<SensorRequest>& requests,
                                                       int firstIndex = 1);

// Reads TRIVOX_SIM_SENSORS once per process and, when it is set and not
// empty, fills Radio::instance() with its sensors, which live for the
// process. `reject` hears of every item skipped. Without the variable the
// radio is not touched.
void populateRadioFromEnvironment(const std::function<void(const std::string&)>& reject);

// Stops the real-time clocks of those sensors and joins their threads (the
// SDK's termination); they stay on the radio, silent.
void stopEnvironmentSensorClocks();

}  // namespace sim
