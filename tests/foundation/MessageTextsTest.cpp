// The fixed message, key and value texts: one accessor per text, exact texts,
// no two alike, a fresh string on every call.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "MessageTexts.h"

namespace {

// One row of the table below, tying an accessor to the exact text it must return and to a
// printable label. The label is kept as its own field because a function pointer cannot name
// itself in a failure message, so every assertion streams this label instead.
struct Entry {
    // Points to a sensor accessor that takes no arguments and returns std::string by value. Taking
    // the address of an accessor with any other signature would fail to compile in the table, so
    // the table also pins each accessor's signature.
    std::string (*accessor)();
    // Expected contents, byte for byte, including leading or trailing blanks and punctuation such
    // as ", valid: " or "): ". EXPECT_EQ compares it to the returned std::string by content, not
    // by pointer.
    const char* text;
    const char* name;
};

// Every accessor with its text.
const Entry kTexts[] = {
    {&sensor::text0000ffd000001000800000805f9b34fb, "0000ffd0-0000-1000-8000-00805f9b34fb", "text0000ffd000001000800000805f9b34fb"},
    {&sensor::text0000000200001000800000805f9b34fb, "00000002-0000-1000-8000-00805f9b34fb", "text0000000200001000800000805f9b34fb"},
    {&sensor::text0000000300001000800000805f9b34fb, "00000003-0000-1000-8000-00805f9b34fb", "text0000000300001000800000805f9b34fb"},
    {&sensor::textF000ffd004514000B000000000000000, "f000ffd0-0451-4000-b000-000000000000", "textF000ffd004514000B000000000000000"},
    {&sensor::textF000ffe104514000B000000000000000, "f000ffe1-0451-4000-b000-000000000000", "textF000ffe104514000B000000000000000"},
    {&sensor::textF000ffe204514000B000000000000000, "f000ffe2-0451-4000-b000-000000000000", "textF000ffe204514000B000000000000000"},
    {&sensor::textNtfBrth, "NTF_BRTH", "textNtfBrth"},
    {&sensor::textOff, "OFF", "textOff"},
    {&sensor::textInitecgError, "initECG error", "textInitecgError"},
    {&sensor::textInitimuError, "initIMU error", "textInitimuError"},
    {&sensor::textInitbrthError, "initBRTH error", "textInitbrthError"},
    {&sensor::textTimeoutinms, ", timeoutInMS=", "textTimeoutinms"},
    {&sensor::textHiddenForInitWorker, "Error: init could not start its worker thread", "textHiddenForInitWorker"},
    {&sensor::textHiddenForSwitchInDelivery, "Error: data transfer cannot be switched from inside onSensorData", "textHiddenForSwitchInDelivery"},
    {&sensor::textNtfEcg, "NTF_ECG", "textNtfEcg"},
    {&sensor::textNtfEeg, "NTF_EEG", "textNtfEeg"},
    {&sensor::textNtfEmg, "NTF_EMG", "textNtfEmg"},
    {&sensor::textNtfGest, "NTF_GEST", "textNtfGest"},
    {&sensor::textNtfImpedance, "NTF_IMPEDANCE", "textNtfImpedance"},
    {&sensor::textNtfImu, "NTF_IMU", "textNtfImu"},
    {&sensor::textNtfMagAngle, "NTF_MAG_ANGLE", "textNtfMagAngle"},
    {&sensor::textNtfPpg, "NTF_PPG", "textNtfPpg"},
    {&sensor::textNtfPpgRaw, "NTF_PPG_RAW", "textNtfPpgRaw"},
    {&sensor::textNtfSpo2, "NTF_SPO2", "textNtfSpo2"},
    {&sensor::textNtfTalvexAcc, "NTF_TALVEX_ACC", "textNtfTalvexAcc"},
    {&sensor::textNtfTalvexGyro, "NTF_TALVEX_GYRO", "textNtfTalvexGyro"},
    {&sensor::textNtfTalvexQuat, "NTF_TALVEX_QUAT", "textNtfTalvexQuat"},
    {&sensor::textNtfTalvexEuler, "NTF_TALVEX_EULER", "textNtfTalvexEuler"},
    {&sensor::textFilter50hz, "FILTER_50HZ", "textFilter50hz"},
    {&sensor::textFilter60hz, "FILTER_60HZ", "textFilter60hz"},
    {&sensor::textFilterHpf, "FILTER_HPF", "textFilterHpf"},
    {&sensor::textFilterLpf, "FILTER_LPF", "textFilterLpf"},
    {&sensor::textChannelMaskEeg, "CHANNEL_MASK_EEG", "textChannelMaskEeg"},
    {&sensor::textEegSampleRate, "EEG_SAMPLE_RATE", "textEegSampleRate"},
    {&sensor::textEmgSampleRate, "EMG_SAMPLE_RATE", "textEmgSampleRate"},
    {&sensor::textImuSampleRate, "IMU_SAMPLE_RATE", "textImuSampleRate"},
    {&sensor::textPpgSampleRate, "PPG_SAMPLE_RATE", "textPpgSampleRate"},
    {&sensor::textEmgResolution, "EMG_RESOLUTION", "textEmgResolution"},
    {&sensor::textEegSampleRateList, "EEG_SAMPLE_RATE_LIST", "textEegSampleRateList"},
    {&sensor::textEmgSampleRateList, "EMG_SAMPLE_RATE_LIST", "textEmgSampleRateList"},
    {&sensor::textEmgResolutionList, "EMG_RESOLUTION_LIST", "textEmgResolutionList"},
    {&sensor::textImuSampleRateList, "IMU_SAMPLE_RATE_LIST", "textImuSampleRateList"},
    {&sensor::textPpgSampleRateList, "PPG_SAMPLE_RATE_LIST", "textPpgSampleRateList"},
    {&sensor::textDebugLogPath, "DEBUG_LOG_PATH", "textDebugLogPath"},
    {&sensor::textDebugBleDataPath, "DEBUG_BLE_DATA_PATH", "textDebugBleDataPath"},
    {&sensor::textFlushBleData, "FLUSH_BLE_DATA", "textFlushBleData"},
    {&sensor::textDorvanAppControl, "DORVAN_APP_CONTROL", "textDorvanAppControl"},
    {&sensor::textDorvanSetMode, "DORVAN_SET_MODE", "textDorvanSetMode"},
    {&sensor::textTrue, "True", "textTrue"},
    {&sensor::textFalse, "False", "textFalse"},
    {&sensor::textOpen, "OPEN", "textOpen"},
    {&sensor::textClose, "CLOSE", "textClose"},
    {&sensor::textStop, "STOP", "textStop"},
    {&sensor::textAppRemote, "APP_REMOTE", "textAppRemote"},
    {&sensor::textTalvex, "talvex", "textTalvex"},
    {&sensor::textNimbex, "Nimbex", "textNimbex"},
    {&sensor::textUlkDash, "ULK-", "textUlkDash"},
    {&sensor::textZuva, "ZUVA-", "textZuva"},
    {&sensor::textElvaro, "Elvaro", "textElvaro"},
    {&sensor::textQuorin, "Quorin", "textQuorin"},
    {&sensor::textTalvexoct, "talvexoct", "textTalvexoct"},
    {&sensor::textError, "Error", "textError"},
    {&sensor::textOk, "OK", "textOk"},
    {&sensor::textErrorBleControllerIsNotEnabled, "Error: BLE controller is not enabled", "textErrorBleControllerIsNotEnabled"},
    {&sensor::textErrorCannotCreateProfileLogFile, "Error: cannot create profile log file", "textErrorCannotCreateProfileLogFile"},
    {&sensor::textErrorConnectFailed, "Error: Connect failed", "textErrorConnectFailed"},
    {&sensor::textErrorConnectTimeout, "Error: Connect timeout", "textErrorConnectTimeout"},
    {&sensor::textErrorDeviceIsBusy, "Error: Device is busy", "textErrorDeviceIsBusy"},
    {&sensor::textErrorFilterNotSupportedOnThis, "Error: Filter not supported on this device", "textErrorFilterNotSupportedOnThis"},
    {&sensor::textErrorInvalidChannelMask, "Error: invalid channel mask", "textErrorInvalidChannelMask"},
    {&sensor::textErrorInvalidResolution, "Error: invalid resolution: ", "textErrorInvalidResolution"},
    {&sensor::textErrorInvalidSampleRate, "Error: invalid sample rate: ", "textErrorInvalidSampleRate"},
    {&sensor::textErrorNoEmgFeature, "Error: no EMG feature", "textErrorNoEmgFeature"},
    {&sensor::textErrorNoImuFeature, "Error: no IMU feature", "textErrorNoImuFeature"},
    {&sensor::textErrorNoPpgFeature, "Error: no PPG feature", "textErrorNoPpgFeature"},
    {&sensor::textErrorNotInitialized, "Error: Not initialized", "textErrorNotInitialized"},
    {&sensor::textErrorNotSupported, "Error: Not supported", "textErrorNotSupported"},
    {&sensor::textErrorNotSupportedForEnvelopeAngle, "Error: not supported for envelope/angle EMG devices", "textErrorNotSupportedForEnvelopeAngle"},
    {&sensor::textErrorNotSupportedOnThisDevice, "Error: not supported on this device", "textErrorNotSupportedOnThisDevice"},
    {&sensor::textErrorPleaseConnectFirst, "Error: Please connect first", "textErrorPleaseConnectFirst"},
    {&sensor::textErrorResolutionNotSupportedOnThis, "Error: resolution not supported on this device", "textErrorResolutionNotSupportedOnThis"},
    {&sensor::textErrorSampleRateCapabilityUnknown, "Error: sample rate capability unknown", "textErrorSampleRateCapabilityUnknown"},
    {&sensor::textErrorSdkFileOutputDisabled, "Error: SDK file output disabled", "textErrorSdkFileOutputDisabled"},
    {&sensor::textErrorSetChannelMaskFail2, "Error: set  channel mask fail", "textErrorSetChannelMaskFail2"},
    {&sensor::textErrorSetChannelMaskFail, "Error: set channel mask fail", "textErrorSetChannelMaskFail"},
    {&sensor::textErrorTooManyDevicesOfThe, "Error: too many devices of the same type (max 2)", "textErrorTooManyDevicesOfThe"},
    {&sensor::textErrorUnknownError, "Error: Unknown error", "textErrorUnknownError"},
    {&sensor::textErrorUnsupportedResolution, "Error: unsupported resolution ", "textErrorUnsupportedResolution"},
    {&sensor::textErrorUnsupportedSampleRate, "Error: unsupported sample rate ", "textErrorUnsupportedSampleRate"},
    {&sensor::textErrorAborted, "Error: aborted", "textErrorAborted"},
    {&sensor::textErrorBinFileNotFoundOr, "Error: bin file not found or empty: ", "textErrorBinFileNotFoundOr"},
    {&sensor::textErrorBinFileNotFound, "Error: bin file not found: ", "textErrorBinFileNotFound"},
    {&sensor::textErrorCannotOpenCsvFile, "Error: cannot open csv file: ", "textErrorCannotOpenCsvFile"},
    {&sensor::textErrorCannotReadBinFile, "Error: cannot read bin file: ", "textErrorCannotReadBinFile"},
    {&sensor::textErrorDeviceMacIsRequired, "Error: device_mac is required", "textErrorDeviceMacIsRequired"},
    {&sensor::textErrorNoConfigRecordFoundIn, "Error: no config record found in bin file", "textErrorNoConfigRecordFoundIn"},
    {&sensor::textErrorNoReplayRunning, "Error: no replay running", "textErrorNoReplayRunning"},
    {&sensor::textErrorReplayAlreadyRunningFor, "Error: replay already running for ", "textErrorReplayAlreadyRunningFor"},
    {&sensor::textErrorNotSuccess, "ERROR: not success", "textErrorNotSuccess"},
    {&sensor::textErrorRestartStreamFail, "ERROR: restart stream fail", "textErrorRestartStreamFail"},
    {&sensor::textErrorSetEegSampleRateFail, "ERROR: set_eeg_sample_rate fail", "textErrorSetEegSampleRateFail"},
    {&sensor::textErrorSetEmgResolutionFail, "ERROR: set_emg_resolution fail", "textErrorSetEmgResolutionFail"},
    {&sensor::textErrorSetEmgSampleRateFail, "ERROR: set_emg_sample_rate fail", "textErrorSetEmgSampleRateFail"},
    {&sensor::textErrorSetFunctionSwitchFail, "ERROR: set_function_switch fail", "textErrorSetFunctionSwitchFail"},
    {&sensor::textErrorSetImuSampleRateFail, "ERROR: set_imu_sample_rate fail", "textErrorSetImuSampleRateFail"},
    {&sensor::textErrorSetPpgSampleRateFail, "ERROR: set_ppg_sample_rate fail", "textErrorSetPpgSampleRateFail"},
    {&sensor::textErrorSetSubscriptionFail, "ERROR: set_subscription fail", "textErrorSetSubscriptionFail"},
    {&sensor::textValid, ", valid: ", "textValid"},
    {&sensor::textBluetoothIsNotEnabled, "bluetooth is not enabled", "textBluetoothIsNotEnabled"},
    {&sensor::textGetBatteryLevelFailed, "get battery level failed", "textGetBatteryLevelFailed"},
    {&sensor::textGetDeviceInfoFailed, "get device info failed", "textGetDeviceInfoFailed"},
    {&sensor::textGetfeaturemapError, "getFeatureMap error", "textGetfeaturemapError"},
    {&sensor::textInitSubStepFailed, "init sub-step failed", "textInitSubStepFailed"},
    {&sensor::textInitbrthDeviceNotConnected, "initBRTH, device not connected", "textInitbrthDeviceNotConnected"},
    {&sensor::textInitecgDeviceNotConnected, "initECG, device not connected", "textInitecgDeviceNotConnected"},
    {&sensor::textIniteegError, "initEEG error", "textIniteegError"},
    {&sensor::textIniteegDeviceNotConnected, "initEEG, device not connected", "textIniteegDeviceNotConnected"},
    {&sensor::textInitimuDeviceNotConnected, "initIMU, device not connected", "textInitimuDeviceNotConnected"},
    {&sensor::textInitppgError, "initPPG error", "textInitppgError"},
    {&sensor::textInitppgDeviceNotConnected, "initPPG, device not connected", "textInitppgDeviceNotConnected"},
    {&sensor::textSetdatanotifyswitchError, "setDataNotifySwitch error", "textSetdatanotifyswitchError"},
    {&sensor::textStartdatanotificationError, "startDataNotification error", "textStartdatanotificationError"},
    {&sensor::textStopdatanotificationError, "stopDataNotification error", "textStopdatanotificationError"},
    {&sensor::textStopError, "stop error", "textStopError"},
    {&sensor::textSwitchDataTransferTooFast, "Switch data transfer too fast", "textSwitchDataTransferTooFast"},
    {&sensor::textTrailingCharacters, "trailing characters", "textTrailingCharacters"},
    {&sensor::textCommandChannelNotResponding, "command channel not responding", "textCommandChannelNotResponding"},
    {&sensor::textDataSilenceProbeFailures, "data silence + probe failures", "textDataSilenceProbeFailures"},
    {&sensor::textInitFailedDuringRecovery, "init failed during recovery", "textInitFailedDuringRecovery"},
    {&sensor::textRecoveryStuckAfterReconnect, "recovery stuck after reconnect", "textRecoveryStuckAfterReconnect"},
    {&sensor::textStartdatanotificationFailedDuringRecovery, "startDataNotification failed during recovery", "textStartdatanotificationFailedDuringRecovery"},
    {&sensor::textSensorprofile, "SensorProfile", "textSensorprofile"},
    {&sensor::textConnectDuringTeardownWaiting, "connect during teardown, waiting", "textConnectDuringTeardownWaiting"},
    {&sensor::textConnectFailedTearingDownLink, "connect failed, tearing down link", "textConnectFailedTearingDownLink"},
    {&sensor::textConnectTimedOut, "connect timed out", "textConnectTimedOut"},
    {&sensor::textDeviceDisconnectedUnexpectedly, "device disconnected unexpectedly", "textDeviceDisconnectedUnexpectedly"},
    {&sensor::textDisconnectCalled, "disconnect called", "textDisconnectCalled"},
    {&sensor::textCharacteristics, " characteristics: ", "textCharacteristics"},
    {&sensor::textCmdNotifySubscribeFailed, "cmd notify subscribe failed", "textCmdNotifySubscribeFailed"},
    {&sensor::textDataNotifySubscribeFailed, "data notify subscribe failed", "textDataNotifySubscribeFailed"},
    {&sensor::textMtuNotEnough, "mtu not enough: ", "textMtuNotEnough"},
    {&sensor::textNoMatchingCmdDataCharacteristicFoundcmd, "no matching cmd/data characteristic (foundCmd=", "textNoMatchingCmdDataCharacteristicFoundcmd"},
    {&sensor::textGetImuCapExFailed, "get_imu_cap_ex failed", "textGetImuCapExFailed"},
    {&sensor::textGetEcgRawDataCapNot, "get_ecg_raw_data_cap not supported", "textGetEcgRawDataCapNot"},
    {&sensor::textGetEmgRawDataCapNot, "get_emg_raw_data_cap not supported", "textGetEmgRawDataCapNot"},
    {&sensor::textGetPpgRawDataCapFailed, "get_ppg_raw_data_cap failed", "textGetPpgRawDataCapFailed"},
    {&sensor::textLivenessProbeGetBatteryLevel, "liveness probe: GET_BATTERY_LEVEL", "textLivenessProbeGetBatteryLevel"},
    {&sensor::textLivenessProbeFailed, "liveness probe failed (", "textLivenessProbeFailed"},
    {&sensor::textCommandChannelFailure, "command channel failure (", "textCommandChannelFailure"},
    {&sensor::textDataFlowingButAttNotResponding, "): data flowing but ATT not responding", "textDataFlowingButAttNotResponding"},
    {&sensor::textHalfDeadLinkDetected, "half-dead link detected (", "textHalfDeadLinkDetected"},
    {&sensor::textForcingDisconnect, "), forcing disconnect", "textForcingDisconnect"},
    {&sensor::textSchedulingAutoReconnectAttempt, "scheduling auto reconnect attempt ", "textSchedulingAutoReconnectAttempt"},
    {&sensor::textAutoReconnectFailedAfter, "Auto reconnect failed after ", "textAutoReconnectFailedAfter"},
    {&sensor::textAttempts, " attempts", "textAttempts"},
    {&sensor::textAutoReconnectConnecting, "auto reconnect: connecting", "textAutoReconnectConnecting"},
    {&sensor::textAutoReconnectConnectTimedOut, "auto reconnect: connect timed out", "textAutoReconnectConnectTimedOut"},
    {&sensor::textAutoReconnectRecoveringSession, "auto reconnect: recovering session", "textAutoReconnectRecoveringSession"},
    {&sensor::textAutoReconnectHandledByOnautoreconnectCallback, "auto reconnect: handled by onAutoReconnect callback", "textAutoReconnectHandledByOnautoreconnectCallback"},
    {&sensor::textAutoReconnectNoPreviousSessionTo, "auto reconnect: no previous session to restore", "textAutoReconnectNoPreviousSessionTo"},
    {&sensor::textAutoReconnectInitReplayFailed, "auto reconnect: init replay failed", "textAutoReconnectInitReplayFailed"},
    {&sensor::textAutoReconnectRestartDataNotificationFailed, "auto reconnect: restart data notification failed", "textAutoReconnectRestartDataNotificationFailed"},
    {&sensor::textAutoReconnectSucceeded, "auto reconnect succeeded", "textAutoReconnectSucceeded"},
    {&sensor::textAutoreconnectRecoveryStuck, "autoReconnect: recovery stuck (", "textAutoreconnectRecoveryStuck"},
    {&sensor::textLinkUpButStreamNotRestored, "): link up but stream not restored", "textLinkUpButStreamNotRestored"},
    {&sensor::textAutoreconnectSetEnabled, "autoReconnect set: enabled=", "textAutoreconnectSetEnabled"},
    {&sensor::textInsufficientDiskSpace, "insufficient disk space (", "textInsufficientDiskSpace"},
    {&sensor::textMbSkippingBinRecorder, "MB), skipping bin recorder", "textMbSkippingBinRecorder"},
    {&sensor::textFailedToOpenBinRecorder, "failed to open bin recorder: ", "textFailedToOpenBinRecorder"},
    {&sensor::textBinRecorderOpened, "bin recorder opened: ", "textBinRecorderOpened"},
    {&sensor::textBinAppendedTo, "bin appended to: ", "textBinAppendedTo"},
    {&sensor::textBinExportedTo, "bin exported to: ", "textBinExportedTo"},
    {&sensor::textBinExportFailed, "bin export failed: ", "textBinExportFailed"},
    {&sensor::textBinRecoveryGotInvalidRecordAt, "bin recovery got invalid record at offset ", "textBinRecoveryGotInvalidRecordAt"},
    {&sensor::textBinRecoveryReadFailed, "bin recovery read failed", "textBinRecoveryReadFailed"},
    {&sensor::textRecoveredOnePacketIntoRawQueue, "recovered one packet into raw queue", "textRecoveredOnePacketIntoRawQueue"},
    {&sensor::textMemoryFallbackCacheFullDroppingOldest, "memory fallback cache full, dropping oldest packet", "textMemoryFallbackCacheFullDroppingOldest"},
    {&sensor::textParseStallRawDataPendingFor, "parse stall: raw data pending for ", "textParseStallRawDataPendingFor"},
    {&sensor::textMsWithoutDecodeProgress, " ms without decode progress", "textMsWithoutDecodeProgress"},
    {&sensor::textParseStallClearedRawAndConcat, "parse stall: cleared raw and concat buffers", "textParseStallClearedRawAndConcat"},
    {&sensor::textParkOutOfOrderPacketIndex, "park out-of-order packet, index ", "textParkOutOfOrderPacketIndex"},
    {&sensor::textRingOverflowOnStream, "ring overflow on stream ", "textRingOverflowOnStream"},
    {&sensor::textProcessingPassFailed, "processing pass failed, its packets are dropped", "textProcessingPassFailed"},
    {&sensor::textMsgLostSampleMac, "MSG|LOST SAMPLE|MAC|", "textMsgLostSampleMac"},
    {&sensor::textStopdatanotificationDrainTimedOut, "stopDataNotification: drain timed out, ", "textStopdatanotificationDrainTimedOut"},
    {&sensor::textPacketSLeft, " packet(s) left", "textPacketSLeft"},
    {&sensor::textStartdatanotificationCalled, "startDataNotification called", "textStartdatanotificationCalled"},
    {&sensor::textStopdatanotificationCalled, "stopDataNotification called", "textStopdatanotificationCalled"},
    {&sensor::textInitCalledPackagesamplecount, "init called, packageSampleCount=", "textInitCalledPackagesamplecount"},
    {&sensor::textPowerrefreshinterval, ", powerRefreshInterval=", "textPowerrefreshinterval"},
    {&sensor::textGetparamCalled, "getParam called: ", "textGetparamCalled"},
    {&sensor::textSetparamCalled, "setParam called: ", "textSetparamCalled"},
    {&sensor::textSetparamResult, "setParam result: ", "textSetparamResult"},
    {&sensor::textSetparamPreStopStreamFailed, "setParam pre-stop stream failed", "textSetparamPreStopStreamFailed"},
    {&sensor::textSetparamStopStreamFailedResyncing, "setParam stop stream failed, resyncing", "textSetparamStopStreamFailedResyncing"},
    {&sensor::textDisconnect, "disconnect", "textDisconnect"},
    {&sensor::textStreamStart, "stream_start", "textStreamStart"},
    {&sensor::textStreamStop, "stream_stop", "textStreamStop"},
    {&sensor::textHiddenForReconnect, "onAutoReconnect completion not called within 10 s, stopped waiting", "textHiddenForReconnect"},
    {&sensor::textHiddenForSessionA, "auto reconnect disabled while reconnecting, session not restored", "textHiddenForSessionA"},
    {&sensor::textHiddenForSessionB, "bin recovery queue full (10000 offsets), dropping the offset", "textHiddenForSessionB"},
    {&sensor::textHiddenForSessionC, "reorder gave up on the missing packet, resuming at index ", "textHiddenForSessionC"},
    {&sensor::textHiddenForSetParam, "setParam rejected: another setParam call is still running", "textHiddenForSetParam"},
    {&sensor::textHiddenForRecorderOpen, "bin recorder cannot append to the existing file, opening new file at: ", "textHiddenForRecorderOpen"},
    {&sensor::textHiddenForSessionD, "no data for over 5000 ms while streaming, restarting notifications", "textHiddenForSessionD"},
    {&sensor::textHiddenForSessionE, "raw queue still full after 1 s, queued for bin recovery", "textHiddenForSessionE"},
    {&sensor::textHiddenForSessionF, "raw queue still full after 1 s, packet kept in memory fallback", "textHiddenForSessionF"},
};

// The texts whose wording is ours, with their fixed lengths.
const std::pair<std::string (*)(), std::size_t> kOwnWording[] = {
    {&sensor::textHiddenForReconnect, 66},  {&sensor::textHiddenForSessionA, 64},
    {&sensor::textHiddenForSessionB, 60},   {&sensor::textHiddenForSessionC, 57},
    {&sensor::textHiddenForSetParam, 57},   {&sensor::textHiddenForRecorderOpen, 70},
    {&sensor::textHiddenForSessionD, 66},   {&sensor::textHiddenForSessionE, 55},
    {&sensor::textHiddenForSessionF, 62},   {&sensor::textHiddenForInitWorker, 45},
    {&sensor::textHiddenForSwitchInDelivery, 64},
};

// Reports whether an accessor appears in kOwnWording, by a linear scan that compares function
// pointers only. PrintableAsciiOfTheAllowedLengths uses it to decide which texts skip the generic
// 2 to 51 length range.
bool isOwnWording(std::string (*accessor)()) {
    // The stored length is bound but unused here; only OwnWordingHasTheFixedLengthsAndIsStable
    // checks lengths against it.
    for (const auto& [fn, length] : kOwnWording) {
        // Each accessor's address is the same wherever it is taken, so this equality finds an
        // accessor listed in kOwnWording even though that pointer was taken separately from the
        // one in kTexts.
        if (fn == accessor) return true;
    }
    // Reached for every accessor not in kOwnWording, for example textOk, which then has to meet
    // the generic range. "OK" has length 2, exactly the lower bound.
    return false;
}

// Checks each table row by calling its accessor and comparing the result with the expected text.
TEST(MessageTexts, EveryAccessorGivesItsText) {
    // Pins the table size. Adding or removing a row, or a new accessor added to the table, needs
    // this number changed in the same edit, or the test fails before any text is compared.
    EXPECT_EQ(std::size(kTexts), 207u);
    // The label streamed after the assertion names the failing row. Without it, a mismatch in one
    // of many similar texts, such as the several "ERROR: set_... fail" texts, would be hard to
    // trace.
    for (const auto& e : kTexts) EXPECT_EQ(e.accessor(), e.text) << e.name;
}

// Three separate sets check that no returned text, no label and no accessor pointer appears twice.
// A copy-pasted row fails here even when its text is correct.
TEST(MessageTexts, NoTwoAccessorsAndNoTwoTextsAlike) {
    // Holds the returned texts, not the table's text fields, so it catches two distinct accessors
    // that return the same string.
    std::set<std::string> texts;
    std::set<std::string> names;
    // std::set orders the function pointers with std::less, which gives pointers a strict total
    // order. That makes duplicate detection by insert well defined.
    std::set<std::string (*)()> accessors;
    for (const auto& e : kTexts) {
        // insert returns false in .second when an equal string is already present. "Error: set
        // channel mask fail" and "Error: set channel mask fail" differ only in one doubled blank,
        // so they count as distinct here.
        EXPECT_TRUE(texts.insert(e.accessor()).second) << e.name;
        // Catches two rows that share a label even when their accessors differ, which would make
        // failure messages ambiguous.
        EXPECT_TRUE(names.insert(e.name).second) << e.name;
        // Catches the same accessor listed twice with different expected texts. In that case the
        // first test would fail on one of the rows, but this test names the duplication itself.
        EXPECT_TRUE(accessors.insert(e.accessor).second) << e.name;
    }
}

// Checks that every text holds only printable ASCII, and that each text outside kOwnWording stays
// within a length range of 2 to 51 characters.
TEST(MessageTexts, PrintableAsciiOfTheAllowedLengths) {
    for (const auto& e : kTexts) {
        // Copies the result once so the character loop and the size checks look at the same
        // string.
        const std::string text = e.accessor();
        // Iterating as unsigned char keeps bytes above 127 in the 128 to 255 range rather than
        // negative, so they fail the check. Tab (9), newline (10) and DEL (127) also fail, while a
        // plain blank (32) passes.
        for (unsigned char c : text) EXPECT_TRUE(c >= 32 && c <= 126) << e.name;
        // kOwnWording texts are exempt because several exceed the upper bound; for example
        // textHiddenForRecorderOpen is fixed at 70 characters.
        if (!isOwnWording(e.accessor)) {
            EXPECT_GE(text.size(), 2u) << e.name;
            // The bound is met exactly by "Error: not supported for envelope/angle EMG devices",
            // which has 51 characters. A longer text outside kOwnWording fails here.
            EXPECT_LE(text.size(), 51u) << e.name;
        }
    }
}

// For each own-wording accessor, checks the exact length and that repeated calls return equal
// contents. Only equal contents are checked, not whether the strings are separate objects.
TEST(MessageTexts, OwnWordingHasTheFixedLengthsAndIsStable) {
    for (const auto& [accessor, length] : kOwnWording) {
        // The first result serves as the reference for both the length check and the later calls.
        // For example, "Error: init could not start its worker thread" counts 45 characters,
        // matching the 45 listed for textHiddenForInitWorker.
        const std::string first = accessor();
        // Streaming the text itself, rather than a label, shows which wording drifted, because
        // kOwnWording carries no names.
        EXPECT_EQ(first.size(), length) << first;
        // Two further calls must both equal the first. This catches an accessor whose result
        // depends on earlier calls, such as one that appends to shared state.
        EXPECT_EQ(accessor(), first);
        EXPECT_EQ(accessor(), first);
    }
}

// Pins blanks that sit at the ends of texts or are doubled inside them, since the texts are joined
// with values by plain concatenation. Trimming such a blank would merge words in the output.
TEST(MessageTexts, BlanksBelongToTheTexts) {
    // The doubled blank is part of this text, and that blank is what keeps it distinct from
    // textErrorSetChannelMaskFail in the uniqueness test.
    EXPECT_EQ(sensor::textErrorSetChannelMaskFail2(), "Error: set  channel mask fail");
    EXPECT_EQ(sensor::textErrorSetChannelMaskFail(), "Error: set channel mask fail");
    // Traces a join: "Auto reconnect failed after " plus "5" plus " attempts" gives "Auto
    // reconnect failed after 5 attempts". Without the trailing blank of the first text and the
    // leading blank of the second, the result would read "after5attempts".
    EXPECT_EQ(sensor::textAutoReconnectFailedAfter() + "5" + sensor::textAttempts(),
              "Auto reconnect failed after 5 attempts");
    // "Error: unsupported sample rate " plus "300" plus ", valid: " plus "250|500" yields the
    // expected line. The comma and both blanks come from textValid, and the blank before 300 comes
    // from the first text.
    EXPECT_EQ(sensor::textErrorUnsupportedSampleRate() + "300" + sensor::textValid() + "250|500",
              "Error: unsupported sample rate 300, valid: 250|500");
}

}  // namespace
