/*
 * Carries the C interface's controller operations that have no controller implementation. Suspend
 * does nothing, and the dongle setup check and CSV export answer their completion with the
 * not-supported text and an empty second string. Replay calls go to BinReplay, but only after the
 * device id is checked against the controller's registered sensors: an id whose live sensor has
 * data notification started is refused with an INFO log line. Pause, resume and stop pass the id
 * straight to BinReplay and return its text.
 */
#include "PendingOperations.h"

#include "CApiTexts.h"
#include "core/foundation/Logger.h"
#include "core/foundation/MessageTexts.h"
#include "core/profile/SensorProfile.h"
#include "core/replay/BinReplay.h"

namespace sensor::capi {

void onSuspendPending(SensorController&) {}

void checkSetupDonglePending(SensorController&, TextCompletion reply) {
    // A null completion is skipped, so the call then has no effect.
    if (reply) reply(textErrorNotSupported(), "");
}

void parseBinToCsvPending(SensorController&, const std::string&, const std::string&, TextCompletion reply) {
    if (reply) reply(textErrorNotSupported(), "");
}

namespace {

// A replay under the id of a registered sensor that streams would take its
// profile handle over while the live data still flows: refused.
bool idStreamsLive(SensorController& controller, const std::string& deviceId) {
    auto live = controller.getSensor(deviceId);
    // An unknown id, or a registered sensor without data notification started, lets the replay go
    // ahead.
    if (!live || !live->hasStartDataNotification()) return false;
    Logger::instance().controllerInfo(textReplayRefusedStreaming());
    return true;
}

}  // namespace

std::shared_ptr<SensorProfile> replayBinFilePending(SensorController& controller, const std::string& path,
                                                    const std::string& deviceId, bool realtime, int waitMs) {
    // A refused id returns null without calling BinReplay.
    if (idStreamsLive(controller, deviceId)) return nullptr;
    std::string error;
    auto profile = BinReplay::start(path, deviceId, realtime, waitMs, error);
    // BinReplay fills error on failure, and its text is appended to the failure prefix in the log.
    if (!profile) Logger::instance().controllerInfo(std::string(textReplayFailed()) + error);
    return profile;
}

std::vector<std::shared_ptr<SensorProfile>> multiReplayBinFilePending(
    SensorController& controller, const std::vector<std::pair<std::string, std::string>>& pairs, bool realtime,
    int waitMs) {
    // One slot per input pair, in input order; refused pairs keep a null slot.
    std::vector<std::shared_ptr<SensorProfile>> slots(pairs.size());
    std::vector<std::pair<std::string, std::string>> group;
    // positions[k] is the input index of group[k], so started profiles land in their own slots.
    // For example, pairs A, B, C with B streaming give group A, C and positions 0, 2.
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (idStreamsLive(controller, pairs[i].second)) continue;
        group.push_back(pairs[i]);
        positions.push_back(i);
    }
    // When every pair is refused, all slots stay null and startGroup is not called.
    if (group.empty()) return slots;
    const auto started = BinReplay::startGroup(group, realtime, waitMs);
    // Bounded by both sizes, so a shorter result from startGroup leaves the remaining slots null.
    for (std::size_t k = 0; k < started.size() && k < positions.size(); ++k) slots[positions[k]] = started[k];
    return slots;
}

std::string pauseBinReplayPending(SensorController&, const std::string& deviceId) {
    return BinReplay::pause(deviceId);
}
std::string resumeBinReplayPending(SensorController&, const std::string& deviceId) {
    return BinReplay::resume(deviceId);
}
std::string stopBinReplayPending(SensorController&, const std::string& deviceId) {
    return BinReplay::stop(deviceId);
}

}  // namespace sensor::capi
