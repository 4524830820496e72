#pragma once
// The fixed texts of the sensor controller: parameter keys, replies and log
// lines. Each accessor returns a new string.
#include <string>

namespace sensor {

// Parameter keys
std::string textKeyCmdTimeoutMs();           // "CMD_TIMEOUT_MS"
std::string textKeyConnectTimeoutMs();       // "CONNECT_TIMEOUT_MS"
std::string textKeyReplayDelegateWaitMs();   // "REPLAY_DELEGATE_WAIT_MS"
std::string textKeyReconnectMaxAttempts();   // "RECONNECT_MAX_ATTEMPTS"
std::string textKeyReconnectDelayMs();       // "RECONNECT_DELAY_MS"
std::string textKeyDebugEnabled();           // "DEBUG_ENABLED"
std::string textKeyDataLogEnabled();         // "DATA_LOG_ENABLED"
std::string textKeyBleTraceEnabled();        // "BLE_TRACE_ENABLED"
std::string textKeyLogPath();                // "LOG_PATH"
std::string textKeyBackEnd();                // "BACK_END"

// Replies
std::string textControllerVersion();         // "1.3.0"
std::string textErrorSdkTerminated();        // "Error: SDK terminated"
std::string textErrorInvalidValue();         // "Error: invalid value: " (the value follows)
std::string textErrorBleIsBusy();            // "Error: BLE is busy (scan or devices active)"

// Log tags
std::string textAppTag();                    // "App"

// Controller log lines
std::string textSimSensorSkipped();         // "unknown virtual sensor in TRIVOX_SIM_SENSORS, skipped: " (the item follows)
std::string textBleAdapter();                // "BLE adapter: " (the identifier follows)
std::string textUninitStopScanDone();        // "_uninit: stopScan done"
std::string textUninitSensorsDown();         // "_uninit: sensors down"
std::string textUninitAdaptersClosed();      // "_uninit: adapters closed"
std::string textUninitFinalRunloopSync();    // "_uninit: final runloop sync ..."
std::string textUninitDone();                // "_uninit: done"

// Scanning and registry log lines
std::string textStartScanPeriod();           // "startScan, period=" (the period and "ms" follow)
std::string textMs();                        // "ms"
std::string textStopScan();                  // "stopScan"
std::string textAdapterScanStartFailed();    // "adapter scanStart failed: " (the error follows)
std::string textScanRoundFinished();         // "scan round finished, " (the matched count follows)
std::string textMatchedDevicesOutOf();       // " matched device(s) out of " (the total follows)
std::string textSkipNamelessDevice();        // "skip nameless device: " (the address follows)
std::string textRegisterDevice();            // "register device: " (address, blank, name follow)
std::string textAdvertisedServices();        // " advertised services: " (the uuids follow)

}  // namespace sensor
