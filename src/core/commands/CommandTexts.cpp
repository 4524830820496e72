#include "CommandTexts.h"

namespace sensor {

std::string textSensorCmds() { return "SensorCmds"; }

std::string textExceptionDuringSendCmd() { return "Exception during send cmd: {}"; }

std::string textCmdTimeoutFormat() { return "Command 0x{:02x} got no reply in time; {} still queued"; }

std::string textExceptionInCompletion() { return "Exception in command completion: {}"; }

std::string textSyncWriteGate() { return "SyncWriteGate"; }

std::string textReleasedOnTimeout() { return "released on timeout ("; }

}  // namespace sensor
