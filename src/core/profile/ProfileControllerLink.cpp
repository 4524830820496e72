#include "ProfileControllerLink.h"

#include <cctype>

#include "Adapter.h"

// PLACEHOLDER until the controller lands: defaults of the controller's parameters.
namespace sensor::controller_link {

bool bluetoothUsable() { return SensorBLE::Adapter::bluetooth_enabled(); }

int countActiveSensorsByName(const std::string&) { return 0; }

std::string normalizedDeviceName(const std::string& name) {
    std::string out = name.substr(0, name.find('('));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::shared_ptr<kev::EventLoop> callbackLoop() { return nullptr; }

int connectTimeoutMs() { return 25000; }

int reconnectDelayMs() { return 1000; }

}  // namespace sensor::controller_link
