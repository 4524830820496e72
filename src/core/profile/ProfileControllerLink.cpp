#include "ProfileControllerLink.h"

#include "ControllerParams.h"
#include "SensorControllerImpl.h"

namespace sensor::controller_link {

namespace {
// The existing controller, or none: a profile's thread never makes one (it
// may run during exit or after termination, when nothing may be made).
std::shared_ptr<SensorControllerImpl> controller() { return SensorControllerImpl::existing(); }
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
