/*
 * Builds every fixed controller text from a literal on each call and returns a new string, so no
 * text is shared or changed. The ten key texts are what ControllerParams matches, and only the
 * five numeric ones have slots there. Texts ending in a blank, colon or '=' are prefixes that
 * callers complete with a value; the rest stand alone.
 */
#include "ControllerTexts.h"

#ifndef SENSOR_SDK_VERSION
#error "SENSOR_SDK_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace sensor {

// These five must match ControllerParams::slotOf exactly, or get and set stop finding the
// parameter.
std::string textKeyCmdTimeoutMs() { return "CMD_TIMEOUT_MS"; }
std::string textKeyConnectTimeoutMs() { return "CONNECT_TIMEOUT_MS"; }
std::string textKeyReplayDelegateWaitMs() { return "REPLAY_DELEGATE_WAIT_MS"; }
std::string textKeyReconnectMaxAttempts() { return "RECONNECT_MAX_ATTEMPTS"; }
std::string textKeyReconnectDelayMs() { return "RECONNECT_DELAY_MS"; }
// The debug, data-log, BLE-trace, log-path and back-end keys have no numeric slot, so
// ControllerParams::isNumericKey is false for them.
std::string textKeyDebugEnabled() { return "DEBUG_ENABLED"; }
std::string textKeyDataLogEnabled() { return "DATA_LOG_ENABLED"; }
std::string textKeyBleTraceEnabled() { return "BLE_TRACE_ENABLED"; }
std::string textKeyLogPath() { return "LOG_PATH"; }
std::string textKeyBackEnd() { return "BACK_END"; }

// The text is the SENSOR_SDK_VERSION macro; the #error above stops a build that does not define
// it.
std::string textControllerVersion() { return SENSOR_SDK_VERSION; }
// The skipped item is appended after the colon and blank.
std::string textSimSensorSkipped() { return "unknown virtual sensor in TRIVOX_SIM_SENSORS, skipped: "; }
std::string textErrorSdkTerminated() { return "Error: SDK terminated"; }
std::string textErrorInvalidValue() { return "Error: invalid value: "; }
std::string textErrorBleIsBusy() { return "Error: BLE is busy (scan or devices active)"; }

// The App tag is a bare word with no separator.
std::string textAppTag() { return "App"; }

std::string textBleAdapter() { return "BLE adapter: "; }
// Each _uninit line is a complete message with nothing appended.
std::string textUninitStopScanDone() { return "_uninit: stopScan done"; }
std::string textUninitSensorsDown() { return "_uninit: sensors down"; }
std::string textUninitAdaptersClosed() { return "_uninit: adapters closed"; }
std::string textUninitFinalRunloopSync() { return "_uninit: final runloop sync ..."; }
std::string textUninitDone() { return "_uninit: done"; }


// The period is appended after '=' and then textMs, for example "startScan, period=" + "5000" +
// "ms".
std::string textStartScanPeriod() { return "startScan, period="; }
std::string textMs() { return "ms"; }
std::string textStopScan() { return "stopScan"; }
std::string textAdapterScanStartFailed() { return "adapter scanStart failed: "; }
// Together with textMatchedDevicesOutOf this forms "scan round finished, 3 matched device(s) out
// of 7".
std::string textScanRoundFinished() { return "scan round finished, "; }
std::string textMatchedDevicesOutOf() { return " matched device(s) out of "; }
std::string textSkipNamelessDevice() { return "skip nameless device: "; }
// The address, a blank and the name follow, and textAdvertisedServices can then add the uuids.
std::string textRegisterDevice() { return "register device: "; }
std::string textAdvertisedServices() { return " advertised services: "; }

std::string textCheckSetupDongleCalled() { return "checkSetupDongle called"; }
// The dongle adapter count follows "OK: ".
std::string textOkColon() { return "OK: "; }
std::string textErrorWorkerNotStarted() { return "Error: worker thread could not start"; }
std::string textParseBinToCsvCalled() { return "parseBinToCsv called: "; }
std::string textReplayBinFileFailed() { return "replayBinFile failed: "; }
std::string textMultiReplayBinFileCalled() { return "multiReplayBinFile called: "; }
std::string textReplayRefusedStreaming() { return "replay refused: this device id is a registered sensor that is streaming."; }
std::string textOnSuspendCalled() { return "onSuspend called"; }

// Here and in the next three functions, true selects the start wording and false the stop wording.
// For example, textMultiCalled(false) gives "multiStopDataNotification called: ".
std::string textMultiCalled(bool start) {
    return start ? "multiStartDataNotification called: " : "multiStopDataNotification called: ";
}
std::string textMultiUnregistered(bool start) {
    return start ? "multiStartDataNotification: unregistered sensor " : "multiStopDataNotification: unregistered sensor ";
}
std::string textMultiNotReady(bool start) {
    return start ? "multiStartDataNotification: not ready or not inited "
                 : "multiStopDataNotification: not ready or not inited ";
}
// The stop form reads "already starting/stopping", while the start form names starting only.
std::string textMultiAlreadySwitching(bool start) {
    return start ? "multiStartDataNotification: already starting "
                 : "multiStopDataNotification: already starting/stopping ";
}
// These four are bare status words with no trailing separator.
std::string textNotRegistered() { return "Not registered"; }
std::string textDeviceNotConnected() { return "Device not connected"; }
std::string textNotInitialized() { return "Not initialized"; }
std::string textTimeout() { return "Timeout"; }
std::string textMultiSyncTag() { return "SensorMultiSync"; }
std::string textMultiStartNotification() { return "multi_start_notification: "; }
std::string textMultiStartRestart() { return "multi_start_notification restart (stop first): "; }
std::string textMultiStartDone() { return "multi_start_notification done: "; }
std::string textMultiStopNotification() { return "multi_stop_notification: "; }
std::string textMultiStopDone() { return "multi_stop_notification done: "; }
// The once-texts use the same flag: true gives the start form and false the stop form.
std::string textMultiOnceDispatched(bool start) {
    return start ? "multi_start_once dispatched: " : "multi_stop_once dispatched: ";
}
std::string textMultiOnceTimeout(bool start) { return start ? "multi_start_once timeout: " : "multi_stop_once timeout: "; }
std::string textMultiOnceFailed(bool start) { return start ? "multi_start_once failed: " : "multi_stop_once failed: "; }
std::string textUnknown() { return "unknown"; }
std::string textStartFailed() { return "start failed: "; }
std::string textNoFirstPacket() { return "no first packet within 2.0s: "; }
// An attempt line joins "multi_start attempt " and the number, ": delays=" and the delays, ",
// dispersion=" and the value, then " failed, restarting: " and the reason.
std::string textMultiStartAttempt() { return "multi_start attempt "; }
std::string textDelaysIs() { return ": delays="; }
std::string textDispersionIs() { return ", dispersion="; }
std::string textFailedRestarting() { return " failed, restarting: "; }
// It forms "first packet delay dispersion " + value + "ms > " + limit.
std::string textDispersionTooWide() { return "first packet delay dispersion "; }
std::string textMsAbove() { return "ms > "; }
std::string textStopFailedDuringRetry() { return "stop failed during retry: "; }
std::string textRetryStopFailed() { return "multi_start retry stop failed: "; }
// It forms "multi_start failed after " + count + " attempts: " + reason.
std::string textMultiStartFailedAfter() { return "multi_start failed after "; }
std::string textAttemptsColon() { return " attempts: "; }
std::string textErrorMultiWorkerNotStarted() { return "Error: multi-sensor worker could not start"; }

}  // namespace sensor
