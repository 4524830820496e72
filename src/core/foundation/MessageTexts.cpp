/*
 * Defines the fixed texts used as GATT identifiers, parameter keys and values, device-family
 * words, reply texts and log lines. Every accessor builds a new std::string from its literal on
 * each call, so a caller may change or move the result without touching any other caller's copy.
 * Nothing is cached and there is no shared state, so calls need no order and no lock. Many texts
 * are fragments that start or end with a separator, such as ": ", "(" or ")", so a caller can join
 * them with a value to make one line. Matching against them is exact and case-sensitive.
 */
#include "MessageTexts.h"

namespace sensor {

// GATT identifiers of the sensor service (two layouts)
std::string text0000ffd000001000800000805f9b34fb() {
    // Both identifiers of the first layout follow the Bluetooth base UUID form
    // "xxxxxxxx-0000-1000-8000-00805f9b34fb", with the short identifier in the first group. The
    // hex digits here and in the second layout are lower case, so a plain string comparison only
    // matches an identifier that is also written in lower case.
    return "0000ffd0-0000-1000-8000-00805f9b34fb";
}
std::string text0000000200001000800000805f9b34fb() {
    return "00000002-0000-1000-8000-00805f9b34fb";
}
std::string text0000000300001000800000805f9b34fb() {
    return "00000003-0000-1000-8000-00805f9b34fb";
}
std::string textF000ffd004514000B000000000000000() {
    // The second layout shares one base, "-0451-4000-b000-000000000000", and differs only in the
    // first group: ffd0 here, then ffe1 and ffe2 below.
    return "f000ffd0-0451-4000-b000-000000000000";
}
std::string textF000ffe104514000B000000000000000() {
    return "f000ffe1-0451-4000-b000-000000000000";
}
std::string textF000ffe204514000B000000000000000() {
    return "f000ffe2-0451-4000-b000-000000000000";
}

// Parameter keys
std::string textNtfBrth() {
    // Every key of this group begins with the text of textNtfGroup(), "NTF", followed by "_". A
    // prefix test with that group word therefore picks out all fifteen notification keys.
    return "NTF_BRTH";
}
std::string textNtfEcg() {
    return "NTF_ECG";
}
std::string textNtfEeg() {
    return "NTF_EEG";
}
std::string textNtfEmg() {
    return "NTF_EMG";
}
std::string textNtfGest() {
    return "NTF_GEST";
}
std::string textNtfImpedance() {
    return "NTF_IMPEDANCE";
}
std::string textNtfImu() {
    return "NTF_IMU";
}
std::string textNtfMagAngle() {
    return "NTF_MAG_ANGLE";
}
std::string textNtfPpg() {
    return "NTF_PPG";
}
std::string textNtfPpgRaw() {
    return "NTF_PPG_RAW";
}
std::string textNtfSpo2() {
    return "NTF_SPO2";
}
std::string textNtfTalvexAcc() {
    return "NTF_TALVEX_ACC";
}
std::string textNtfTalvexGyro() {
    return "NTF_TALVEX_GYRO";
}
std::string textNtfTalvexQuat() {
    return "NTF_TALVEX_QUAT";
}
std::string textNtfTalvexEuler() {
    return "NTF_TALVEX_EULER";
}
std::string textFilter50hz() {
    // The four filter keys share the leading text of textFilterGroup(), "FILTER", in the same way
    // the notification keys share "NTF".
    return "FILTER_50HZ";
}
std::string textFilter60hz() {
    return "FILTER_60HZ";
}
std::string textFilterHpf() {
    return "FILTER_HPF";
}
std::string textFilterLpf() {
    return "FILTER_LPF";
}
std::string textChannelMaskEeg() {
    return "CHANNEL_MASK_EEG";
}
std::string textEegSampleRate() {
    return "EEG_SAMPLE_RATE";
}
std::string textEmgSampleRate() {
    return "EMG_SAMPLE_RATE";
}
std::string textImuSampleRate() {
    return "IMU_SAMPLE_RATE";
}
std::string textPpgSampleRate() {
    return "PPG_SAMPLE_RATE";
}
std::string textEmgResolution() {
    return "EMG_RESOLUTION";
}
std::string textEegSampleRateList() {
    // Each "_LIST" key is the matching single-value key with "_LIST" appended. For example,
    // "EEG_SAMPLE_RATE" gives "EEG_SAMPLE_RATE_LIST", and "EMG_RESOLUTION" gives
    // "EMG_RESOLUTION_LIST".
    return "EEG_SAMPLE_RATE_LIST";
}
std::string textEmgSampleRateList() {
    return "EMG_SAMPLE_RATE_LIST";
}
std::string textEmgResolutionList() {
    return "EMG_RESOLUTION_LIST";
}
std::string textImuSampleRateList() {
    return "IMU_SAMPLE_RATE_LIST";
}
std::string textPpgSampleRateList() {
    return "PPG_SAMPLE_RATE_LIST";
}
std::string textDebugLogPath() {
    return "DEBUG_LOG_PATH";
}
std::string textDebugBleDataPath() {
    return "DEBUG_BLE_DATA_PATH";
}
std::string textFlushBleData() {
    return "FLUSH_BLE_DATA";
}
std::string textDorvanAppControl() {
    return "DORVAN_APP_CONTROL";
}
std::string textDorvanSetMode() {
    return "DORVAN_SET_MODE";
}
std::string textFilterGroup() {
    return "FILTER";
}
std::string textNtfGroup() {
    return "NTF";
}

// Parameter values
std::string textTrue() {
    // The spelling here is "True" and "False" in mixed case, while the switch values below are all
    // upper case ("ON", "OFF", "OPEN"). An exact comparison of "TRUE" against this text fails.
    return "True";
}
std::string textFalse() {
    return "False";
}
std::string textOpen() {
    return "OPEN";
}
std::string textClose() {
    return "CLOSE";
}
std::string textStop() {
    return "STOP";
}
std::string textAppRemote() {
    return "APP_REMOTE";
}
std::string textOn() {
    return "ON";
}
std::string textOff() {
    return "OFF";
}

// Device-family words
std::string textTalvex() {
    // "talvex" is a prefix of "talvexoct" (returned further down), so a prefix test with this word
    // also matches "talvexoct". A test that must tell the two apart has to check "talvexoct"
    // first.
    return "talvex";
}
std::string textNimbex() {
    return "Nimbex";
}
std::string textUlkDash() {
    // This word and the next one end in a hyphen, so they work as name prefixes. For example,
    // "ULK-" matches a name such as "ULK-12", but it does not match "ULK12".
    return "ULK-";
}
std::string textZuva() {
    return "ZUVA-";
}
std::string textElvaro() {
    return "Elvaro";
}
std::string textQuorin() {
    return "Quorin";
}
std::string textTalvexoct() {
    return "talvexoct";
}

// Result words
std::string textError() {
    // "Error" is the leading text of every reply that starts "Error: ". The settings failure texts
    // start with "ERROR: " in upper case, so a case-sensitive prefix test with this word does not
    // match them.
    return "Error";
}
std::string textOk() {
    return "OK";
}

// Replies of the sensor profile
std::string textErrorBleControllerIsNotEnabled() {
    // Each reply in this group begins with "Error: " and so also begins with textError().
    return "Error: BLE controller is not enabled";
}
std::string textErrorCannotCreateProfileLogFile() {
    return "Error: cannot create profile log file";
}
std::string textErrorConnectFailed() {
    return "Error: Connect failed";
}
std::string textErrorConnectTimeout() {
    return "Error: Connect timeout";
}
std::string textErrorDeviceIsBusy() {
    return "Error: Device is busy";
}
std::string textErrorFilterNotSupportedOnThis() {
    return "Error: Filter not supported on this device";
}
std::string textErrorInvalidChannelMask() {
    return "Error: invalid channel mask";
}
std::string textErrorInvalidResolution() {
    // Texts that end in ": " or in a single space are leads for a value the caller appends. For
    // example, this text followed by "7" gives "Error: invalid resolution: 7". textValid() can
    // then add the accepted values.
    return "Error: invalid resolution: ";
}
std::string textErrorInvalidSampleRate() {
    return "Error: invalid sample rate: ";
}
std::string textErrorNoEmgFeature() {
    return "Error: no EMG feature";
}
std::string textErrorNoImuFeature() {
    return "Error: no IMU feature";
}
std::string textErrorNoPpgFeature() {
    return "Error: no PPG feature";
}
std::string textErrorNotInitialized() {
    return "Error: Not initialized";
}
std::string textErrorNotSupported() {
    return "Error: Not supported";
}
std::string textErrorReplayCannotConnect() {
    // This reply begins with the whole text of textErrorNotSupported(), so a prefix test for
    // "Error: Not supported" matches both replies. An exact comparison tells them apart.
    return "Error: Not supported: a replay cannot connect";
}
std::string textErrorNotSupportedForEnvelopeAngle() {
    return "Error: not supported for envelope/angle EMG devices";
}
std::string textErrorNotSupportedOnThisDevice() {
    return "Error: not supported on this device";
}
std::string textErrorPleaseConnectFirst() {
    return "Error: Please connect first";
}
std::string textErrorResolutionNotSupportedOnThis() {
    return "Error: resolution not supported on this device";
}
std::string textErrorSampleRateCapabilityUnknown() {
    return "Error: sample rate capability unknown";
}
std::string textErrorSdkFileOutputDisabled() {
    return "Error: SDK file output disabled";
}
std::string textErrorSetChannelMaskFail2() {
    // This text differs from textErrorSetChannelMaskFail() only by the two spaces between "set"
    // and "channel". The two texts are not equal under string comparison, so each caller gets
    // exactly the text of the accessor it calls.
    return "Error: set  channel mask fail";
}
std::string textErrorSetChannelMaskFail() {
    return "Error: set channel mask fail";
}
std::string textErrorTooManyDevicesOfThe() {
    return "Error: too many devices of the same type (max 2)";
}
std::string textErrorUnknownError() {
    return "Error: Unknown error";
}
std::string textErrorUnsupportedResolution() {
    return "Error: unsupported resolution ";
}
std::string textErrorUnsupportedSampleRate() {
    return "Error: unsupported sample rate ";
}

// Replies of replay and CSV export
std::string textErrorAborted() {
    // The texts that end in ": " take the file name, path or device that the reply refers to.
    return "Error: aborted";
}
std::string textErrorBinFileNotFoundOr() {
    return "Error: bin file not found or empty: ";
}
std::string textErrorBinFileNotFound() {
    return "Error: bin file not found: ";
}
std::string textErrorCannotOpenCsvFile() {
    return "Error: cannot open csv file: ";
}
std::string textErrorCannotReadBinFile() {
    return "Error: cannot read bin file: ";
}
std::string textErrorDeviceMacIsRequired() {
    return "Error: device_mac is required";
}
std::string textErrorNoConfigRecordFoundIn() {
    return "Error: no config record found in bin file";
}
std::string textErrorNoReplayRunning() {
    return "Error: no replay running";
}
std::string textErrorReplayAlreadyRunningFor() {
    return "Error: replay already running for ";
}

// Failure texts of settings
std::string textErrorNotSuccess() {
    // The words after "ERROR: " are command names in snake case (for example set_emg_sample_rate).
    // They are kept exactly as written here, because callers compare whole texts.
    return "ERROR: not success";
}
std::string textErrorRestartStreamFail() {
    return "ERROR: restart stream fail";
}
std::string textErrorSetEegSampleRateFail() {
    return "ERROR: set_eeg_sample_rate fail";
}
std::string textErrorSetEmgResolutionFail() {
    return "ERROR: set_emg_resolution fail";
}
std::string textErrorSetEmgSampleRateFail() {
    return "ERROR: set_emg_sample_rate fail";
}
std::string textErrorSetFunctionSwitchFail() {
    return "ERROR: set_function_switch fail";
}
std::string textErrorSetImuSampleRateFail() {
    return "ERROR: set_imu_sample_rate fail";
}
std::string textErrorSetPpgSampleRateFail() {
    return "ERROR: set_ppg_sample_rate fail";
}
std::string textErrorSetSubscriptionFail() {
    return "ERROR: set_subscription fail";
}

// Other completion texts and reply fragments
std::string textValid() {
    // This fragment starts with a comma and a space, so it joins directly after a value. For
    // example, "Error: invalid sample rate: 5" + ", valid: " + "250/500" gives one reply line.
    return ", valid: ";
}
std::string textBluetoothIsNotEnabled() {
    return "bluetooth is not enabled";
}
std::string textGetBatteryLevelFailed() {
    return "get battery level failed";
}
std::string textGetDeviceInfoFailed() {
    return "get device info failed";
}
std::string textGetfeaturemapError() {
    return "getFeatureMap error";
}
std::string textInitSubStepFailed() {
    return "init sub-step failed";
}
std::string textInitbrthDeviceNotConnected() {
    return "initBRTH, device not connected";
}
std::string textInitecgDeviceNotConnected() {
    return "initECG, device not connected";
}
std::string textIniteegError() {
    return "initEEG error";
}
std::string textIniteegDeviceNotConnected() {
    return "initEEG, device not connected";
}
std::string textInitimuDeviceNotConnected() {
    return "initIMU, device not connected";
}
std::string textInitppgError() {
    return "initPPG error";
}
std::string textInitecgError() {
    return "initECG error";
}
std::string textInitimuError() {
    return "initIMU error";
}
std::string textInitbrthError() {
    return "initBRTH error";
}
std::string textInitppgDeviceNotConnected() {
    return "initPPG, device not connected";
}
std::string textSetdatanotifyswitchError() {
    return "setDataNotifySwitch error";
}
std::string textStartdatanotificationError() {
    return "startDataNotification error";
}
std::string textStopdatanotificationError() {
    return "stopDataNotification error";
}
std::string textStopError() {
    return "stop error";
}
std::string textSwitchDataTransferTooFast() {
    return "Switch data transfer too fast";
}
std::string textTrailingCharacters() {
    return "trailing characters";
}

// Reasons for a forced disconnect
std::string textCommandChannelNotResponding() {
    // These are plain phrases without an "Error" prefix and without a trailing separator. They
    // work as a complete reason text, or as the part placed inside the parentheses of the
    // link-watch lines.
    return "command channel not responding";
}
std::string textDataSilenceProbeFailures() {
    return "data silence + probe failures";
}
std::string textInitFailedDuringRecovery() {
    return "init failed during recovery";
}
std::string textRecoveryStuckAfterReconnect() {
    return "recovery stuck after reconnect";
}
std::string textStartdatanotificationFailedDuringRecovery() {
    return "startDataNotification failed during recovery";
}

// Log tag of the sensor profile
std::string textSensorprofile() {
    // This is the tag text of the profile's log lines. It appears in each line's tag field, not in
    // the message text.
    return "SensorProfile";
}

// Log lines: connection and GATT set-up
std::string textConnectDuringTeardownWaiting() {
    return "connect during teardown, waiting";
}
std::string textConnectFailedTearingDownLink() {
    return "connect failed, tearing down link";
}
std::string textConnectTimedOut() {
    return "connect timed out";
}
std::string textDeviceDisconnectedUnexpectedly() {
    return "device disconnected unexpectedly";
}
std::string textDisconnectCalled() {
    return "disconnect called";
}
std::string textConnectCalled() {
    return "connect called";
}
std::string textGattService() {
    return "GATT service: ";
}
std::string textCharacteristics() {
    return " characteristics: ";
}
std::string textCmdNotifySubscribeFailed() {
    return "cmd notify subscribe failed";
}
std::string textDataNotifySubscribeFailed() {
    return "data notify subscribe failed";
}
std::string textMtuNotEnough() {
    return "mtu not enough: ";
}
std::string textNoMatchingCmdDataCharacteristicFoundcmd() {
    // The text ends inside an opened parenthesis after "foundCmd=", so the caller supplies the
    // value and whatever closes the parenthesis.
    return "no matching cmd/data characteristic (foundCmd=";
}
std::string textGetImuCapExFailed() {
    return "get_imu_cap_ex failed";
}
std::string textGetEcgRawDataCapNot() {
    return "get_ecg_raw_data_cap not supported";
}
std::string textGetEmgRawDataCapNot() {
    return "get_emg_raw_data_cap not supported";
}
std::string textGetPpgRawDataCapFailed() {
    return "get_ppg_raw_data_cap failed";
}

// Log lines: link watch
std::string textLivenessProbeGetBatteryLevel() {
    // The link-watch texts come in parts that open and close a parenthesis around a caller's
    // value. For example, textHalfDeadLinkDetected() + "3" + textForcingDisconnect() gives
    // "half-dead link detected (3), forcing disconnect".
    return "liveness probe: GET_BATTERY_LEVEL";
}
std::string textLivenessProbeFailed() {
    return "liveness probe failed (";
}
std::string textCommandChannelFailure() {
    return "command channel failure (";
}
std::string textDataFlowingButAttNotResponding() {
    // This text starts with ")", so it must follow a text that ends with "(" and the value between
    // them. On its own it leaves an unmatched parenthesis.
    return "): data flowing but ATT not responding";
}
std::string textHalfDeadLinkDetected() {
    return "half-dead link detected (";
}
std::string textForcingDisconnect() {
    return "), forcing disconnect";
}

// Log lines: auto reconnect
std::string textSchedulingAutoReconnectAttempt() {
    // The attempt number follows this text directly, because it ends with a space.
    return "scheduling auto reconnect attempt ";
}
std::string textAutoReconnectFailedAfter() {
    // This text and textAttempts() surround a count. For example, a count of 5 gives "Auto
    // reconnect failed after 5 attempts", because the leading space belongs to " attempts".
    return "Auto reconnect failed after ";
}
std::string textAttempts() {
    return " attempts";
}
std::string textAutoReconnectConnecting() {
    return "auto reconnect: connecting";
}
std::string textAutoReconnectConnectTimedOut() {
    return "auto reconnect: connect timed out";
}
std::string textAutoReconnectRecoveringSession() {
    return "auto reconnect: recovering session";
}
std::string textAutoReconnectHandledByOnautoreconnectCallback() {
    return "auto reconnect: handled by onAutoReconnect callback";
}
std::string textAutoReconnectNoPreviousSessionTo() {
    return "auto reconnect: no previous session to restore";
}
std::string textAutoReconnectInitReplayFailed() {
    return "auto reconnect: init replay failed";
}
std::string textAutoReconnectRestartDataNotificationFailed() {
    return "auto reconnect: restart data notification failed";
}
std::string textAutoReconnectSucceeded() {
    return "auto reconnect succeeded";
}
std::string textAutoreconnectRecoveryStuck() {
    // This text ends in "(" and textLinkUpButStreamNotRestored() starts with ")". Joined around a
    // value, they make one line in the same way as the link-watch pairs.
    return "autoReconnect: recovery stuck (";
}
std::string textLinkUpButStreamNotRestored() {
    return "): link up but stream not restored";
}
std::string textAutoreconnectSetEnabled() {
    return "autoReconnect set: enabled=";
}

// Log lines: capture file
std::string textInsufficientDiskSpace() {
    // This text and textMbSkippingBinRecorder() surround a size in megabytes. For example, "120"
    // gives "insufficient disk space (120MB), skipping bin recorder", with no space before "MB".
    return "insufficient disk space (";
}
std::string textMbSkippingBinRecorder() {
    return "MB), skipping bin recorder";
}
std::string textFailedToOpenBinRecorder() {
    // The path or error detail follows each of these texts directly after the ": ".
    return "failed to open bin recorder: ";
}
std::string textBinRecorderOpened() {
    return "bin recorder opened: ";
}
std::string textBinAppendedTo() {
    return "bin appended to: ";
}
std::string textBinExportedTo() {
    return "bin exported to: ";
}
std::string textBinExportFailed() {
    return "bin export failed: ";
}
std::string textBinRecoveryGotInvalidRecordAt() {
    // The offset follows directly after the trailing space.
    return "bin recovery got invalid record at offset ";
}
std::string textBinRecoveryReadFailed() {
    return "bin recovery read failed";
}
std::string textRecoveredOnePacketIntoRawQueue() {
    return "recovered one packet into raw queue";
}
std::string textMemoryFallbackCacheFullDroppingOldest() {
    return "memory fallback cache full, dropping oldest packet";
}

// Log lines: data flow
std::string textParseStallRawDataPendingFor() {
    // This text and textMsWithoutDecodeProgress() surround a duration. For example, 3000 gives
    // "parse stall: raw data pending for 3000 ms without decode progress".
    return "parse stall: raw data pending for ";
}
std::string textMsWithoutDecodeProgress() {
    return " ms without decode progress";
}
std::string textParseStallClearedRawAndConcat() {
    return "parse stall: cleared raw and concat buffers";
}
std::string textParkOutOfOrderPacketIndex() {
    return "park out-of-order packet, index ";
}
std::string textRingOverflowOnStream() {
    return "ring overflow on stream ";
}
std::string textProcessingPassFailed() {
    return "processing pass failed, its packets are dropped";
}
std::string textMsgLostSampleMac() {
    // The line is split into fields by "|", and this text ends with one. The caller appends the
    // address and any further fields, each separated by another "|".
    return "MSG|LOST SAMPLE|MAC|";
}
std::string textStopdatanotificationDrainTimedOut() {
    // This text ends with ", " and textPacketSLeft() starts with a space, so a count between them
    // reads "drain timed out, 4 packet(s) left".
    return "stopDataNotification: drain timed out, ";
}
std::string textPacketSLeft() {
    return " packet(s) left";
}
std::string textStartdatanotificationCalled() {
    return "startDataNotification called";
}
std::string textStopdatanotificationCalled() {
    return "stopDataNotification called";
}

// Log lines: application calls
std::string textInitCalledPackagesamplecount() {
    // This text, textTimeoutinms() and textPowerrefreshinterval() are joined in that order, each
    // followed by its value. For example, 10, 5000 and 60 give "init called,
    // packageSampleCount=10, timeoutInMS=5000, powerRefreshInterval=60".
    return "init called, packageSampleCount=";
}
std::string textTimeoutinms() {
    return ", timeoutInMS=";
}
std::string textPowerrefreshinterval() {
    return ", powerRefreshInterval=";
}
std::string textGetparamCalled() {
    // The parameter key, and for the result line the reply text, follow each of these texts
    // directly after the ": ".
    return "getParam called: ";
}
std::string textSetparamCalled() {
    return "setParam called: ";
}
std::string textSetparamResult() {
    return "setParam result: ";
}
std::string textSetparamPreStopStreamFailed() {
    return "setParam pre-stop stream failed";
}
std::string textSetparamStopStreamFailedResyncing() {
    return "setParam stop stream failed, resyncing";
}

// Capture-file event words
std::string textDisconnect() {
    // These event words are lower case, with underscores between words. They differ from the
    // upper-case parameter values above.
    return "disconnect";
}
std::string textStreamStart() {
    return "stream_start";
}
std::string textStreamStop() {
    return "stream_stop";
}

// Texts whose wording is ours (kept as plain text)
std::string textHiddenForReconnect() {
    // The limits written in these texts (10 s, 10000 offsets, 5000 ms, 1 s) are part of the
    // literals. Nothing here derives them, so changing such a limit leaves the wording unchanged
    // unless the text is edited too.
    return "onAutoReconnect completion not called within 10 s, stopped waiting";
}
std::string textHiddenForSessionA() {
    return "auto reconnect disabled while reconnecting, session not restored";
}
std::string textHiddenForSessionB() {
    return "bin recovery queue full (10000 offsets), dropping the offset";
}
std::string textHiddenForSessionC() {
    // The packet index follows directly after the trailing space.
    return "reorder gave up on the missing packet, resuming at index ";
}
std::string textHiddenForSetParam() {
    return "setParam rejected: another setParam call is still running";
}
std::string textHiddenForRecorderOpen() {
    // The new file's path follows directly after the trailing ": ".
    return "bin recorder cannot append to the existing file, opening new file at: ";
}
std::string textHiddenForSessionD() {
    return "no data for over 5000 ms while streaming, restarting notifications";
}
std::string textHiddenForSessionE() {
    return "raw queue still full after 1 s, queued for bin recovery";
}
std::string textHiddenForSessionF() {
    return "raw queue still full after 1 s, packet kept in memory fallback";
}

// This reply and the next one begin with "Error: ", so the prefix test with textError() matches
// them like the other profile replies.
std::string textHiddenForInitWorker() {
    return "Error: init could not start its worker thread";
}
std::string textHiddenForSwitchInDelivery() {
    return "Error: data transfer cannot be switched from inside onSensorData";
}
// The thread name follows directly after the trailing ": ".
std::string textThreadLeftRunning() {
    return "thread did not end at termination, left running: ";
}

}  // namespace sensor
