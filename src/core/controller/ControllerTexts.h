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


// Requests on worker threads
std::string textCheckSetupDongleCalled();    // "checkSetupDongle called"
std::string textOkColon();                   // "OK: " (the dongle adapter count follows)
std::string textErrorWorkerNotStarted();     // "Error: worker thread could not start"
std::string textParseBinToCsvCalled();       // "parseBinToCsv called: " (the capture path follows)
std::string textReplayBinFileFailed();       // "replayBinFile failed: " (the error follows)
std::string textMultiReplayBinFileCalled();  // "multiReplayBinFile called: " (the id list follows)
std::string textReplayRefusedStreaming();    // the 72-character refusal of a streaming sensor's id
std::string textOnSuspendCalled();           // "onSuspend called"

// Synchronised start and stop of several sensors. The stop variants of a
// start text take the same (kind) argument: true for a start.
std::string textMultiCalled(bool start);           // "multiStartDataNotification called: " / "multiStop..."
std::string textMultiUnregistered(bool start);     // "...: unregistered sensor "
std::string textMultiNotReady(bool start);         // "...: not ready or not inited "
std::string textMultiAlreadySwitching(bool start); // "...: already starting " / "...: already starting/stopping "
std::string textNotRegistered();                   // "Not registered"
std::string textDeviceNotConnected();              // "Device not connected"
std::string textNotInitialized();                  // "Not initialized"
std::string textTimeout();                         // "Timeout"
std::string textMultiSyncTag();                    // "SensorMultiSync"
std::string textMultiStartNotification();          // "multi_start_notification: "
std::string textMultiStartRestart();               // "multi_start_notification restart (stop first): "
std::string textMultiStartDone();                  // "multi_start_notification done: "
std::string textMultiStopNotification();           // "multi_stop_notification: "
std::string textMultiStopDone();                   // "multi_stop_notification done: "
std::string textMultiOnceDispatched(bool start);   // "multi_start_once dispatched: " / "multi_stop_once ..."
std::string textMultiOnceTimeout(bool start);      // "multi_start_once timeout: "
std::string textMultiOnceFailed(bool start);       // "multi_start_once failed: "
std::string textUnknown();                         // "unknown"
std::string textStartFailed();                     // "start failed: "
std::string textNoFirstPacket();                   // "no first packet within 2.0s: "
std::string textMultiStartAttempt();               // "multi_start attempt "
std::string textDelaysIs();                        // ": delays="
std::string textDispersionIs();                    // ", dispersion="
std::string textFailedRestarting();                // " failed, restarting: "
std::string textDispersionTooWide();               // "first packet delay dispersion "
std::string textMsAbove();                         // "ms > "
std::string textStopFailedDuringRetry();           // "stop failed during retry: "
std::string textRetryStopFailed();                 // "multi_start retry stop failed: "
std::string textMultiStartFailedAfter();           // "multi_start failed after "
std::string textAttemptsColon();                   // " attempts: "
std::string textErrorMultiWorkerNotStarted();      // "Error: multi-sensor worker could not start"

}  // namespace sensor
