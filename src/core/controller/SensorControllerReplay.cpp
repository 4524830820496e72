// Replay slots of the controller: capture files played into virtual
// sensors, refused for a device id that names a registered sensor that is
// streaming (its records would mix with the live ones).
#include "BinReplay.h"
#include "ControllerLog.h"
#include "ControllerTexts.h"
#include "Logger.h"
#include "SensorControllerImpl.h"

namespace sensor {

// True only when the id is a registered sensor whose data notification has started. An unknown id
// or a null entry gives false. The pointer is copied under the lock and queried after it is
// released.
bool SensorControllerImpl::isStreamingSensor(const std::string& deviceId) {
    std::shared_ptr<SensorProfile> profile;
    {
        std::lock_guard lock(registryMutex);
        auto found = sensors.find(deviceId);
        if (found == sensors.end()) return false;
        profile = found->second;
    }
    return profile && profile->hasStartDataNotification();
}

// Returns null when the sensor is refused as streaming or when the replay fails to start, with the
// reason logged. A non-zero realtime means true.
std::shared_ptr<SensorProfile> SensorControllerImpl::replayBinFile(const std::string& path, const std::string& deviceId,
                                                                   int realtime, int delegateWaitMs) {
    if (isStreamingSensor(deviceId)) {
        controllerInfoLine(textReplayRefusedStreaming());
        return nullptr;
    }
    std::string error;
    auto profile = BinReplay::start(path, deviceId, realtime != 0, delegateWaitMs, error);
    if (!profile) controllerInfoLine(textReplayBinFileFailed() + error);
    return profile;
}

std::vector<std::shared_ptr<SensorProfile>> SensorControllerImpl::multiReplayBinFile(
    const std::vector<std::pair<std::string, std::string>>& items, int realtime, int delegateWaitMs) {
    std::string ids;
    for (const auto& item : items) {
        if (!ids.empty()) ids += ", ";
        ids += item.second;
    }
    controllerInfoLine(textMultiReplayBinFileCalled() + "[" + ids + "]");
    // There is one slot per item, in input order. Refused or unstarted items stay null.
    std::vector<std::shared_ptr<SensorProfile>> slots(items.size());
    std::vector<std::pair<std::string, std::string>> group;
    // Maps each group index back to its item index. For items [A, B, C] with B streaming, the
    // group is [A, C] and positions is [0, 2], so started[1] lands in slots[2].
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (isStreamingSensor(items[i].second)) {
            controllerInfoLine(textReplayRefusedStreaming());
            continue;
        }
        group.push_back(items[i]);
        positions.push_back(i);
    }
    // When every item was refused, all slots stay null and startGroup is never called.
    if (group.empty()) return slots;
    const auto started = BinReplay::startGroup(group, realtime != 0, delegateWaitMs);
    // Bounded by both sizes, so a shorter started list leaves the trailing slots null.
    for (std::size_t k = 0; k < started.size() && k < positions.size(); ++k) slots[positions[k]] = started[k];
    return slots;
}

// Each of these returns BinReplay's answer text unchanged.
std::string SensorControllerImpl::pauseBinReplay(const std::string& deviceId) { return BinReplay::pause(deviceId); }
std::string SensorControllerImpl::resumeBinReplay(const std::string& deviceId) { return BinReplay::resume(deviceId); }
std::string SensorControllerImpl::stopBinReplay(const std::string& deviceId) { return BinReplay::stop(deviceId); }

}  // namespace sensor
