#include "PendingOperations.h"

#include "CApiTexts.h"
#include "core/foundation/Logger.h"
#include "core/foundation/MessageTexts.h"
#include "core/profile/SensorProfile.h"

namespace sensor::capi {

namespace {

MultiResults refuseEach(const std::vector<std::shared_ptr<SensorProfile>>& profiles) {
    MultiResults results;
    for (const auto& profile : profiles)
        results[profile->getDevice().addressText()] = {false, textErrorNotSupported()};
    return results;
}

}  // namespace

void onSuspendPending(SensorController&) {}

void checkSetupDonglePending(SensorController&, TextCompletion reply) {
    if (reply) reply(textErrorNotSupported(), "");
}

void parseBinToCsvPending(SensorController&, const std::string&, const std::string&, TextCompletion reply) {
    if (reply) reply(textErrorNotSupported(), "");
}

std::shared_ptr<SensorProfile> replayBinFilePending(SensorController&, const std::string&, const std::string&, bool,
                                                    int) {
    Logger::instance().controllerInfo(std::string(textReplayFailed()) + textErrorNotSupported());
    return nullptr;
}

std::vector<std::shared_ptr<SensorProfile>> multiReplayBinFilePending(
    SensorController&, const std::vector<std::pair<std::string, std::string>>& pairs, bool, int) {
    return std::vector<std::shared_ptr<SensorProfile>>(pairs.size());
}

std::string pauseBinReplayPending(SensorController&, const std::string&) { return textErrorNotSupported(); }
std::string resumeBinReplayPending(SensorController&, const std::string&) { return textErrorNotSupported(); }
std::string stopBinReplayPending(SensorController&, const std::string&) { return textErrorNotSupported(); }

void multiStartDataPending(SensorController&, std::vector<std::shared_ptr<SensorProfile>> profiles, int, int, int,
                           MultiCompletion completion) {
    if (completion) completion(refuseEach(profiles));
}

void multiStopDataPending(SensorController&, std::vector<std::shared_ptr<SensorProfile>> profiles, int,
                          MultiCompletion completion) {
    if (completion) completion(refuseEach(profiles));
}

}  // namespace sensor::capi
