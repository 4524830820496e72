#pragma once
// Fixed texts of the command channel and the write gate; each call returns a
// new string.
#include <string>

namespace sensor {

std::string textSensorCmds();              // log tag "SensorCmds"
std::string textExceptionDuringSendCmd();  // "Exception during send cmd: {}"
// Format of the timeout WARNING; arguments: command code, commands still queued.
std::string textCmdTimeoutFormat();
// Format of the WARNING for a completion that raised; argument: the message.
std::string textExceptionInCompletion();

std::string textSyncWriteGate();      // log tag "SyncWriteGate"
std::string textReleasedOnTimeout();  // "released on timeout ("

}  // namespace sensor
