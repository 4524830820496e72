#include "ControllerTexts.h"

namespace sensor {

std::string textKeyCmdTimeoutMs() { return "CMD_TIMEOUT_MS"; }
std::string textKeyConnectTimeoutMs() { return "CONNECT_TIMEOUT_MS"; }
std::string textKeyReplayDelegateWaitMs() { return "REPLAY_DELEGATE_WAIT_MS"; }
std::string textKeyReconnectMaxAttempts() { return "RECONNECT_MAX_ATTEMPTS"; }
std::string textKeyReconnectDelayMs() { return "RECONNECT_DELAY_MS"; }
std::string textKeyDebugEnabled() { return "DEBUG_ENABLED"; }
std::string textKeyDataLogEnabled() { return "DATA_LOG_ENABLED"; }
std::string textKeyBleTraceEnabled() { return "BLE_TRACE_ENABLED"; }
std::string textKeyLogPath() { return "LOG_PATH"; }
std::string textKeyBackEnd() { return "BACK_END"; }

std::string textControllerVersion() { return "1.3.0"; }
std::string textSimSensorSkipped() { return "unknown virtual sensor in TRIVOX_SIM_SENSORS, skipped: "; }
std::string textErrorSdkTerminated() { return "Error: SDK terminated"; }
std::string textErrorInvalidValue() { return "Error: invalid value: "; }
std::string textErrorBleIsBusy() { return "Error: BLE is busy (scan or devices active)"; }

std::string textAppTag() { return "App"; }

std::string textBleAdapter() { return "BLE adapter: "; }
std::string textUninitStopScanDone() { return "_uninit: stopScan done"; }
std::string textUninitSensorsDown() { return "_uninit: sensors down"; }
std::string textUninitAdaptersClosed() { return "_uninit: adapters closed"; }
std::string textUninitFinalRunloopSync() { return "_uninit: final runloop sync ..."; }
std::string textUninitDone() { return "_uninit: done"; }


std::string textStartScanPeriod() { return "startScan, period="; }
std::string textMs() { return "ms"; }
std::string textStopScan() { return "stopScan"; }
std::string textAdapterScanStartFailed() { return "adapter scanStart failed: "; }
std::string textScanRoundFinished() { return "scan round finished, "; }
std::string textMatchedDevicesOutOf() { return " matched device(s) out of "; }
std::string textSkipNamelessDevice() { return "skip nameless device: "; }
std::string textRegisterDevice() { return "register device: "; }
std::string textAdvertisedServices() { return " advertised services: "; }

}  // namespace sensor
