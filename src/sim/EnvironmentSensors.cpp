/*
 * Turns a comma-separated text of model keys and counts into virtual sensors on a radio.
 * parseSensorList validates the text into SensorRequest items, and addSensors makes one sensor per
 * counted request with consecutive addresses. populateRadioFromEnvironment chains the two for
 * kSimSensorsVariable and keeps the sensors in a process-wide list. stopEnvironmentSensorClocks
 * reads that list under the same mutex.
 */
#include "EnvironmentSensors.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "SensorModel.h"

namespace sim {

namespace {

constexpr int kMaxCount = 64;

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool knownKey(const std::string& key) {
    for (const auto& model : models::all())
        if (model.key == key) return true;
    return false;
}

// A count of 1..kMaxCount written in decimal digits only.
bool parseCount(const std::string& text, int& count) {
    // A length above 3 is refused so value stays below 1000. Leading zeros pass: "064" gives 64,
    // while "065" fails the range check.
    if (text.empty() || text.size() > 3) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > kMaxCount) return false;
    count = value;
    return true;
}

}  // namespace

std::vector<SensorRequest> parseSensorList(const std::string& text, std::vector<std::string>& rejected) {
    std::vector<SensorRequest> requests;
    std::size_t start = 0;
    // The `<=` also visits the text after the last comma. When no comma remains, start becomes
    // size()+1, which ends the loop. For "a, ,b" the items are "a", "" (skipped) and "b".
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string item = trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? text.size() + 1 : comma + 1;
        if (item.empty()) continue;
        SensorRequest request;
        const std::size_t star = item.find('*');
        request.key = trimmed(item.substr(0, star));
        // Without "*" the default count of 1 stays. An empty or non-digit count after "*" rejects
        // the whole trimmed item.
        const bool countOk = star == std::string::npos || parseCount(trimmed(item.substr(star + 1)), request.count);
        if (!countOk || !knownKey(request.key)) {
            rejected.push_back(item);
            continue;
        }
        requests.push_back(request);
    }
    return requests;
}

std::vector<std::shared_ptr<VirtualSensor>> addSensors(Radio& radio, const std::vector<SensorRequest>& requests,
                                                       int firstIndex) {
    std::vector<std::shared_ptr<VirtualSensor>> sensors;
    int index = firstIndex;
    for (const auto& request : requests) {
        for (int i = 0; i < request.count; ++i, ++index) {
            char address[18];
            // Only the low 16 bits of the index show, as two hex bytes: index 300 gives
            // C0:5E:00:00:01:2C.
            std::snprintf(address, sizeof address, "C0:5E:00:00:%02X:%02X", (index >> 8) & 0xFF, index & 0xFF);
            sensors.push_back(addVirtualSensor(radio, models::byKey(request.key), "", address));
        }
    }
    return sensors;
}

namespace {
// The environment's sensors: they live as long as the radio, for the whole process.
std::mutex gEnvironmentMutex;
std::vector<std::shared_ptr<VirtualSensor>>& environmentSensors() {
    // The vector is allocated once and never deleted, so it survives static destruction.
    static auto* keep = new std::vector<std::shared_ptr<VirtualSensor>>;
    return *keep;
}
}  // namespace

void populateRadioFromEnvironment(const std::function<void(const std::string&)>& reject) {
    static std::once_flag once;
    // The body runs at most once even when the variable is unset, so setting it later and calling
    // again adds nothing.
    std::call_once(once, [&] {
        const char* text = std::getenv(kSimSensorsVariable);
        if (!text || !*text) return;
        std::vector<std::string> rejected;
        const auto requests = parseSensorList(text, rejected);
        if (reject)
            for (const auto& item : rejected) reject(item);
        auto sensors = addSensors(Radio::instance(), requests);
        std::lock_guard lock(gEnvironmentMutex);
        environmentSensors() = std::move(sensors);
    });
}

void stopEnvironmentSensorClocks() {
    // Copies under the lock and stops outside it, so the thread joins in stopClock never run with
    // gEnvironmentMutex held.
    std::vector<std::shared_ptr<VirtualSensor>> sensors;
    {
        std::lock_guard lock(gEnvironmentMutex);
        sensors = environmentSensors();
    }
    for (const auto& sensor : sensors) sensor->stopClock();
}

}  // namespace sim
