#include "ProfileControllerLink.h"

#include <cctype>

#include "ControllerParams.h"
#include "SensorControllerImpl.h"

namespace sensor::controller_link {

bool bluetoothUsable() {
    auto controller = SensorControllerImpl::getInstanceShared();
    return controller && controller->isEnable();
}

int countActiveSensorsByName(const std::string& normalized) {
    auto controller = SensorControllerImpl::getInstanceShared();
    return controller ? controller->countActiveSensorsByName(normalized) : 0;
}

std::string normalizedDeviceName(const std::string& name) { return SensorControllerImpl::normalizedDeviceName(name); }

std::shared_ptr<kev::EventLoop> callbackLoop() {
    auto controller = SensorControllerImpl::getInstanceShared();
    return controller ? controller->callbackLoop() : nullptr;
}

int connectTimeoutMs() { return ControllerParams::connectTimeoutMs(); }

int reconnectDelayMs() { return ControllerParams::reconnectDelayMs(); }

}  // namespace sensor::controller_link
