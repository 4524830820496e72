// Device information of sensor::SensorProfileImpl: the four identity texts
// read from the sensor, and onDeviceInfoChanged.
#include <utility>

#include "Adapter.h"
#include "MessageTexts.h"
#include "ProfileControllerLink.h"
#include "SensorCmds.h"
#include "SensorProfileImpl.h"

namespace sensor {

// Fills the profile's DeviceInfo and notifies the delegate when it changes. fetchDeviceInfo stores
// the link MTU and backend name at once, then sends four text requests on the command channel. It
// answers its caller, and any caller that joined meanwhile, only from the firmware-revision reply.
// The pendingMutex-guarded deviceInfoInFlight flag ensures only one fetch runs at a time.
// notifyDeviceInfoChanged gives the delegate a copy with a freshly read backend name and writes
// that name back into the stored info.
void SensorProfileImpl::fetchDeviceInfo(int timeoutMs, DeviceInfoCompletion completion) {
    // A time-out of 0 or below takes the controller link's command time-out.
    if (timeoutMs < 1) timeoutMs = controller_link::cmdTimeoutMs();
    auto channel = commandChannelOf();
    if (!channel) {
        // No fetch is claimed here, so callers already queued behind a running fetch are
        // unaffected; this caller hears the stored info with the failure text.
        if (completion) completion(getDeviceInfo(), textGetDeviceInfoFailed());
        return;
    }
    {
        // Claimed under the lock, so a caller that joins is always answered
        // by the fetch it joined.
        std::lock_guard lock(pendingMutex);
        // A joining caller is answered later by completeDeviceInfoWaiters with the same info and
        // text as the caller that started the fetch.
        if (deviceInfoInFlight.load()) {
            pendingDeviceInfo.push_back(std::move(completion));
            return;
        }
        deviceInfoInFlight.store(true);
    }
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    // finish answers the starting caller first, then clears the in-flight flag and answers the
    // joined callers. It holds the profile only weakly, so a pending reply does not keep the
    // profile alive.
    auto finish = [weak, completion = std::move(completion)](const DeviceInfo& info, const std::string& text) {
        if (completion) completion(info, text);
        if (auto self = weak.lock()) self->completeDeviceInfoWaiters(info, text);
    };

    int mtu = 0;
    try {
        mtu = currentPeripheral().mtu();
    } catch (...) {
        // -1 marks a failed read; the update below then leaves the stored MTU as it was.
        mtu = -1;
    }
    std::string backend;
    try {
        backend = SensorBLE::Adapter::backend_name();
    } catch (...) {
    }
    updateInfo([&](DeviceInfo& info) {
        if (mtu >= 0) info.mtu = static_cast<std::uint16_t>(mtu);
        info.reserved = 0;
        copyTextField(info.backendName, backend);
    });

    // Texts longer than 31 bytes are cut so the field keeps its terminator.
    auto storeText = [weak](char (DeviceInfo::*field)[32]) {
        // A failed or orphaned reply leaves the field as it was, so an earlier value survives a
        // timed-out request.
        return [weak, field](QV_RET_CODE code, const std::string& text) {
            auto self = weak.lock();
            if (!self || code != QV_RET_CODE::SUCCESS) return;
            self->updateInfo([&](DeviceInfo& info) { copyTextField(info.*field, text); });
        };
    };
    channel->getDeviceName(storeText(&DeviceInfo::deviceName), timeoutMs);
    channel->getModelNumber(storeText(&DeviceInfo::modelNumber), timeoutMs);
    channel->getHwRevision(storeText(&DeviceInfo::hardwareRevision), timeoutMs);
    // Only the last reply decides the answer.
    channel->getFwRevision(
        [weak, finish = std::move(finish)](QV_RET_CODE code, const std::string& text) {
            auto self = weak.lock();
            if (!self) return;
            if (code == QV_RET_CODE::SUCCESS)
                self->updateInfo([&](DeviceInfo& info) { copyTextField(info.firmwareRevision, text); });
            // The snapshot is taken after the firmware field is stored, so it holds every text
            // whose reply arrived before this one.
            DeviceInfo info;
            {
                std::lock_guard lock(self->infoMutex);
                info = self->deviceInfo;
            }
            // Success depends only on the firmware reply: the other three may have failed and the
            // answer still carries an empty text.
            finish(info, code == QV_RET_CODE::SUCCESS ? std::string() : textGetDeviceInfoFailed());
        },
        timeoutMs);
}

void SensorProfileImpl::notifyDeviceInfoChanged() {
    // Returns without notifying while the profile has no shared owner, that is, during
    // construction or destruction.
    auto self = weak_from_this().lock();
    if (!self) return;
    DeviceInfo copy = getDeviceInfo();
    updateInfo([&](DeviceInfo& info) {
        std::copy(std::begin(copy.backendName), std::end(copy.backendName), info.backendName);
    });
    auto target = lockDelegate();
    if (!target) return;
    try {
        // A throwing delegate cannot break the caller, which may be the profile loop handling
        // connection parameters.
        target->onDeviceInfoChanged(self, copy);
    } catch (...) {
    }
}

// Pushes the current info, including any connection parameters already stored, to the delegate
// without asking the sensor.
void SensorProfileImpl::refreshDeviceInfo() { notifyDeviceInfoChanged(); }

}  // namespace sensor
