#pragma once
// Controller operations that the C interface offers but the controller does
// not carry yet. Replays go straight to the replay engine (refused, with an
// INFO line, for the id of a registered sensor that streams). The others
// (CSV export, the dongle setup check, suspend) answer through the
// export's own result channel the way a refusal would, with "Error: Not
// supported". When the controller gains an operation, its export calls it
// instead.
//
// Threads: any thread; the answers run on the calling thread.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/controller/SensorController.h"

namespace sensor::capi {

void onSuspendPending(SensorController& controller);
void checkSetupDonglePending(SensorController& controller, TextCompletion reply);
void parseBinToCsvPending(SensorController& controller, const std::string& binPath, const std::string& csvPath,
                          TextCompletion reply);
std::shared_ptr<SensorProfile> replayBinFilePending(SensorController& controller, const std::string& path,
                                                    const std::string& deviceId, bool realtime, int waitMs);
std::vector<std::shared_ptr<SensorProfile>> multiReplayBinFilePending(
    SensorController& controller, const std::vector<std::pair<std::string, std::string>>& pairs, bool realtime,
    int waitMs);
std::string pauseBinReplayPending(SensorController& controller, const std::string& deviceId);
std::string resumeBinReplayPending(SensorController& controller, const std::string& deviceId);
std::string stopBinReplayPending(SensorController& controller, const std::string& deviceId);

}  // namespace sensor::capi
