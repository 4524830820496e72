#include "ProfileControllerLink.h"

#include "ControllerParams.h"
#include "SensorControllerImpl.h"

namespace sensor::controller_link {

namespace {
// A controller that cannot be made (its start-up failed) offers nothing.
std::shared_ptr<SensorControllerImpl> controller() {
    try {
        return SensorControllerImpl::getInstanceShared();
    } catch (...) {
        return nullptr;
    }
}
}  // namespace

bool bluetoothUsable() {
    auto instance = controller();
    return instance && instance->isEnable();
}

int countActiveSensorsByName(const std::string& normalized) {
    auto instance = controller();
    return instance ? instance->countActiveSensorsByName(normalized) : 0;
}

std::string normalizedDeviceName(const std::string& name) { return SensorControllerImpl::normalizedDeviceName(name); }

std::shared_ptr<kev::EventLoop> callbackLoop() {
    auto instance = controller();
    return instance ? instance->callbackLoop() : nullptr;
}

int connectTimeoutMs() { return ControllerParams::connectTimeoutMs(); }

int reconnectDelayMs() { return ControllerParams::reconnectDelayMs(); }

int reconnectMaxAttempts() { return ControllerParams::reconnectMaxAttempts(); }

int cmdTimeoutMs() { return ControllerParams::cmdTimeoutMs(); }

int multiSyncInFlight() {
    auto instance = controller();
    return instance ? instance->multiSyncInFlight() : 0;
}

}  // namespace sensor::controller_link
