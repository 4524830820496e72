#pragma once
// What a profile asks of the process-wide controller, read at the moment of
// use: whether Bluetooth is usable, how many sensors of one kind are active,
// the callback loop for answers of a profile without loops, and the
// connection timing parameters. One narrow place, so the profile does not
// spread calls into the controller through its code. It asks for the
// existing controller and never makes one; without one (a profile made
// for a test, or after the controller went) it offers nothing.
//
// Threads: any thread, but not while holding a profile lock (the controller
// may run a synchronous task on its BLE loop).
#include <memory>
#include <string>

#include "EventLoop.h"

namespace sensor::controller_link {

bool bluetoothUsable();
// Registered profiles in states 1 to 3 whose normalized name equals `normalized`.
int countActiveSensorsByName(const std::string& normalized);
// The device name up to its first "(", lower-cased.
std::string normalizedDeviceName(const std::string& name);
std::shared_ptr<kev::EventLoop> callbackLoop();
int connectTimeoutMs();
int reconnectDelayMs();
int reconnectMaxAttempts();
// CMD_TIMEOUT_MS, the time-out of a profile operation given one below 1.
int cmdTimeoutMs();
// Threads of a synchronised start or stop at work (0 without a controller).
int multiSyncInFlight();

}  // namespace sensor::controller_link
