#pragma once
// The fixed message, key and value texts of the sensor profile and of replay
// and CSV export. Each accessor returns a new string; nothing is cached.
#include <string>

namespace sensor {

// GATT identifiers of the sensor service (two layouts)
std::string text0000ffd000001000800000805f9b34fb();  // "0000ffd0-0000-1000-8000-00805f9b34fb"
std::string text0000000200001000800000805f9b34fb();  // "00000002-0000-1000-8000-00805f9b34fb"
std::string text0000000300001000800000805f9b34fb();  // "00000003-0000-1000-8000-00805f9b34fb"
std::string textF000ffd004514000B000000000000000();  // "f000ffd0-0451-4000-b000-000000000000"
std::string textF000ffe104514000B000000000000000();  // "f000ffe1-0451-4000-b000-000000000000"
std::string textF000ffe204514000B000000000000000();  // "f000ffe2-0451-4000-b000-000000000000"

// Parameter keys
std::string textNtfBrth();  // "NTF_BRTH"
std::string textNtfEcg();  // "NTF_ECG"
std::string textNtfEeg();  // "NTF_EEG"
std::string textNtfEmg();  // "NTF_EMG"
std::string textNtfGest();  // "NTF_GEST"
std::string textNtfImpedance();  // "NTF_IMPEDANCE"
std::string textNtfImu();  // "NTF_IMU"
std::string textNtfMagAngle();  // "NTF_MAG_ANGLE"
std::string textNtfPpg();  // "NTF_PPG"
std::string textNtfPpgRaw();  // "NTF_PPG_RAW"
std::string textNtfSpo2();  // "NTF_SPO2"
std::string textNtfTalvexAcc();  // "NTF_TALVEX_ACC"
std::string textNtfTalvexGyro();  // "NTF_TALVEX_GYRO"
std::string textNtfTalvexQuat();  // "NTF_TALVEX_QUAT"
std::string textNtfTalvexEuler();  // "NTF_TALVEX_EULER"
std::string textFilter50hz();  // "FILTER_50HZ"
std::string textFilter60hz();  // "FILTER_60HZ"
std::string textFilterHpf();  // "FILTER_HPF"
std::string textFilterLpf();  // "FILTER_LPF"
std::string textChannelMaskEeg();  // "CHANNEL_MASK_EEG"
std::string textEegSampleRate();  // "EEG_SAMPLE_RATE"
std::string textEmgSampleRate();  // "EMG_SAMPLE_RATE"
std::string textImuSampleRate();  // "IMU_SAMPLE_RATE"
std::string textPpgSampleRate();  // "PPG_SAMPLE_RATE"
std::string textEmgResolution();  // "EMG_RESOLUTION"
std::string textEegSampleRateList();  // "EEG_SAMPLE_RATE_LIST"
std::string textEmgSampleRateList();  // "EMG_SAMPLE_RATE_LIST"
std::string textEmgResolutionList();  // "EMG_RESOLUTION_LIST"
std::string textImuSampleRateList();  // "IMU_SAMPLE_RATE_LIST"
std::string textPpgSampleRateList();  // "PPG_SAMPLE_RATE_LIST"
std::string textDebugLogPath();  // "DEBUG_LOG_PATH"
std::string textDebugBleDataPath();  // "DEBUG_BLE_DATA_PATH"
std::string textFlushBleData();  // "FLUSH_BLE_DATA"
std::string textDorvanAppControl();  // "DORVAN_APP_CONTROL"
std::string textDorvanSetMode();  // "DORVAN_SET_MODE"
std::string textFilterGroup();  // "FILTER"
std::string textNtfGroup();  // "NTF"

// Parameter values
std::string textTrue();  // "True"
std::string textFalse();  // "False"
std::string textOpen();  // "OPEN"
std::string textClose();  // "CLOSE"
std::string textStop();  // "STOP"
std::string textAppRemote();  // "APP_REMOTE"
std::string textOn();  // "ON"
std::string textOff();  // "OFF"

// Device-family words
std::string textTalvex();  // "talvex"
std::string textNimbex();  // "Nimbex"
std::string textUlkDash();  // "ULK-"
std::string textZuva();  // "ZUVA-"
std::string textElvaro();  // "Elvaro"
std::string textQuorin();  // "Quorin"
std::string textTalvexoct();  // "talvexoct"

// Result words
std::string textError();  // "Error"
std::string textOk();  // "OK"

// Replies of the sensor profile
std::string textErrorBleControllerIsNotEnabled();  // "Error: BLE controller is not enabled"
std::string textErrorCannotCreateProfileLogFile();  // "Error: cannot create profile log file"
std::string textErrorConnectFailed();  // "Error: Connect failed"
std::string textErrorConnectTimeout();  // "Error: Connect timeout"
std::string textErrorDeviceIsBusy();  // "Error: Device is busy"
std::string textErrorFilterNotSupportedOnThis();  // "Error: Filter not supported on this device"
std::string textErrorInvalidChannelMask();  // "Error: invalid channel mask"
std::string textErrorInvalidResolution();  // "Error: invalid resolution: "
std::string textErrorInvalidSampleRate();  // "Error: invalid sample rate: "
std::string textErrorNoEmgFeature();  // "Error: no EMG feature"
std::string textErrorNoImuFeature();  // "Error: no IMU feature"
std::string textErrorNoPpgFeature();  // "Error: no PPG feature"
std::string textErrorNotInitialized();  // "Error: Not initialized"
std::string textErrorNotSupported();  // "Error: Not supported"
std::string textErrorReplayCannotConnect();  // "Error: Not supported: a replay cannot connect"
std::string textErrorNotSupportedForEnvelopeAngle();  // "Error: not supported for envelope/angle EMG devices"
std::string textErrorNotSupportedOnThisDevice();  // "Error: not supported on this device"
std::string textErrorPleaseConnectFirst();  // "Error: Please connect first"
std::string textErrorResolutionNotSupportedOnThis();  // "Error: resolution not supported on this device"
std::string textErrorSampleRateCapabilityUnknown();  // "Error: sample rate capability unknown"
std::string textErrorSdkFileOutputDisabled();  // "Error: SDK file output disabled"
std::string textErrorSetChannelMaskFail2();  // "Error: set  channel mask fail"
std::string textErrorSetChannelMaskFail();  // "Error: set channel mask fail"
std::string textErrorTooManyDevicesOfThe();  // "Error: too many devices of the same type (max 2)"
std::string textErrorUnknownError();  // "Error: Unknown error"
std::string textErrorUnsupportedResolution();  // "Error: unsupported resolution "
std::string textErrorUnsupportedSampleRate();  // "Error: unsupported sample rate "

// Replies of replay and CSV export
std::string textErrorAborted();  // "Error: aborted"
std::string textErrorBinFileNotFoundOr();  // "Error: bin file not found or empty: "
std::string textErrorBinFileNotFound();  // "Error: bin file not found: "
std::string textErrorCannotOpenCsvFile();  // "Error: cannot open csv file: "
std::string textErrorCannotReadBinFile();  // "Error: cannot read bin file: "
std::string textErrorDeviceMacIsRequired();  // "Error: device_mac is required"
std::string textErrorNoConfigRecordFoundIn();  // "Error: no config record found in bin file"
std::string textErrorNoReplayRunning();  // "Error: no replay running"
std::string textErrorReplayAlreadyRunningFor();  // "Error: replay already running for "

// Failure texts of settings
std::string textErrorNotSuccess();  // "ERROR: not success"
std::string textErrorRestartStreamFail();  // "ERROR: restart stream fail"
std::string textErrorSetEegSampleRateFail();  // "ERROR: set_eeg_sample_rate fail"
std::string textErrorSetEmgResolutionFail();  // "ERROR: set_emg_resolution fail"
std::string textErrorSetEmgSampleRateFail();  // "ERROR: set_emg_sample_rate fail"
std::string textErrorSetFunctionSwitchFail();  // "ERROR: set_function_switch fail"
std::string textErrorSetImuSampleRateFail();  // "ERROR: set_imu_sample_rate fail"
std::string textErrorSetPpgSampleRateFail();  // "ERROR: set_ppg_sample_rate fail"
std::string textErrorSetSubscriptionFail();  // "ERROR: set_subscription fail"

// Other completion texts and reply fragments
std::string textValid();  // ", valid: "
std::string textBluetoothIsNotEnabled();  // "bluetooth is not enabled"
std::string textGetBatteryLevelFailed();  // "get battery level failed"
std::string textGetDeviceInfoFailed();  // "get device info failed"
std::string textGetfeaturemapError();  // "getFeatureMap error"
std::string textInitSubStepFailed();  // "init sub-step failed"
std::string textInitbrthDeviceNotConnected();  // "initBRTH, device not connected"
std::string textInitecgDeviceNotConnected();  // "initECG, device not connected"
std::string textIniteegError();  // "initEEG error"
std::string textIniteegDeviceNotConnected();  // "initEEG, device not connected"
std::string textInitimuDeviceNotConnected();  // "initIMU, device not connected"
std::string textInitppgError();  // "initPPG error"
std::string textInitecgError();  // "initECG error"
std::string textInitimuError();  // "initIMU error"
std::string textInitbrthError();  // "initBRTH error"
std::string textInitppgDeviceNotConnected();  // "initPPG, device not connected"
std::string textSetdatanotifyswitchError();  // "setDataNotifySwitch error"
std::string textStartdatanotificationError();  // "startDataNotification error"
std::string textStopdatanotificationError();  // "stopDataNotification error"
std::string textStopError();  // "stop error"
std::string textSwitchDataTransferTooFast();  // "Switch data transfer too fast"
std::string textTrailingCharacters();  // "trailing characters"

// Reasons for a forced disconnect
std::string textCommandChannelNotResponding();  // "command channel not responding"
std::string textDataSilenceProbeFailures();  // "data silence + probe failures"
std::string textInitFailedDuringRecovery();  // "init failed during recovery"
std::string textRecoveryStuckAfterReconnect();  // "recovery stuck after reconnect"
std::string textStartdatanotificationFailedDuringRecovery();  // "startDataNotification failed during recovery"

// Log tag of the sensor profile
std::string textSensorprofile();  // "SensorProfile"

// Log lines: connection and GATT set-up
std::string textConnectDuringTeardownWaiting();  // "connect during teardown, waiting"
std::string textConnectFailedTearingDownLink();  // "connect failed, tearing down link"
std::string textConnectTimedOut();  // "connect timed out"
std::string textDeviceDisconnectedUnexpectedly();  // "device disconnected unexpectedly"
std::string textDisconnectCalled();  // "disconnect called"
std::string textConnectCalled();  // "connect called"
std::string textGattService();  // "GATT service: "
std::string textCharacteristics();  // " characteristics: "
std::string textCmdNotifySubscribeFailed();  // "cmd notify subscribe failed"
std::string textDataNotifySubscribeFailed();  // "data notify subscribe failed"
std::string textMtuNotEnough();  // "mtu not enough: "
std::string textNoMatchingCmdDataCharacteristicFoundcmd();  // "no matching cmd/data characteristic (foundCmd="
std::string textGetImuCapExFailed();  // "get_imu_cap_ex failed"
std::string textGetEcgRawDataCapNot();  // "get_ecg_raw_data_cap not supported"
std::string textGetEmgRawDataCapNot();  // "get_emg_raw_data_cap not supported"
std::string textGetPpgRawDataCapFailed();  // "get_ppg_raw_data_cap failed"

// Log lines: link watch
std::string textLivenessProbeGetBatteryLevel();  // "liveness probe: GET_BATTERY_LEVEL"
std::string textLivenessProbeFailed();  // "liveness probe failed ("
std::string textCommandChannelFailure();  // "command channel failure ("
std::string textDataFlowingButAttNotResponding();  // "): data flowing but ATT not responding"
std::string textHalfDeadLinkDetected();  // "half-dead link detected ("
std::string textForcingDisconnect();  // "), forcing disconnect"

// Log lines: auto reconnect
std::string textSchedulingAutoReconnectAttempt();  // "scheduling auto reconnect attempt "
std::string textAutoReconnectFailedAfter();  // "Auto reconnect failed after "
std::string textAttempts();  // " attempts"
std::string textAutoReconnectConnecting();  // "auto reconnect: connecting"
std::string textAutoReconnectConnectTimedOut();  // "auto reconnect: connect timed out"
std::string textAutoReconnectRecoveringSession();  // "auto reconnect: recovering session"
std::string textAutoReconnectHandledByOnautoreconnectCallback();  // "auto reconnect: handled by onAutoReconnect callback"
std::string textAutoReconnectNoPreviousSessionTo();  // "auto reconnect: no previous session to restore"
std::string textAutoReconnectInitReplayFailed();  // "auto reconnect: init replay failed"
std::string textAutoReconnectRestartDataNotificationFailed();  // "auto reconnect: restart data notification failed"
std::string textAutoReconnectSucceeded();  // "auto reconnect succeeded"
std::string textAutoreconnectRecoveryStuck();  // "autoReconnect: recovery stuck ("
std::string textLinkUpButStreamNotRestored();  // "): link up but stream not restored"
std::string textAutoreconnectSetEnabled();  // "autoReconnect set: enabled="

// Log lines: capture file
std::string textInsufficientDiskSpace();  // "insufficient disk space ("
std::string textMbSkippingBinRecorder();  // "MB), skipping bin recorder"
std::string textFailedToOpenBinRecorder();  // "failed to open bin recorder: "
std::string textBinRecorderOpened();  // "bin recorder opened: "
std::string textBinAppendedTo();  // "bin appended to: "
std::string textBinExportedTo();  // "bin exported to: "
std::string textBinExportFailed();  // "bin export failed: "
std::string textBinRecoveryGotInvalidRecordAt();  // "bin recovery got invalid record at offset "
std::string textBinRecoveryReadFailed();  // "bin recovery read failed"
std::string textRecoveredOnePacketIntoRawQueue();  // "recovered one packet into raw queue"
std::string textMemoryFallbackCacheFullDroppingOldest();  // "memory fallback cache full, dropping oldest packet"

// Log lines: data flow
std::string textParseStallRawDataPendingFor();  // "parse stall: raw data pending for "
std::string textMsWithoutDecodeProgress();  // " ms without decode progress"
std::string textParseStallClearedRawAndConcat();  // "parse stall: cleared raw and concat buffers"
std::string textParkOutOfOrderPacketIndex();  // "park out-of-order packet, index "
std::string textRingOverflowOnStream();  // "ring overflow on stream "
std::string textProcessingPassFailed();  // "processing pass failed, its packets are dropped"
std::string textMsgLostSampleMac();  // "MSG|LOST SAMPLE|MAC|"
std::string textStopdatanotificationDrainTimedOut();  // "stopDataNotification: drain timed out, "
std::string textPacketSLeft();  // " packet(s) left"
std::string textStartdatanotificationCalled();  // "startDataNotification called"
std::string textStopdatanotificationCalled();  // "stopDataNotification called"

// Log lines: application calls
std::string textInitCalledPackagesamplecount();  // "init called, packageSampleCount="
std::string textTimeoutinms();  // ", timeoutInMS="
std::string textPowerrefreshinterval();  // ", powerRefreshInterval="
std::string textGetparamCalled();  // "getParam called: "
std::string textSetparamCalled();  // "setParam called: "
std::string textSetparamResult();  // "setParam result: "
std::string textSetparamPreStopStreamFailed();  // "setParam pre-stop stream failed"
std::string textSetparamStopStreamFailedResyncing();  // "setParam stop stream failed, resyncing"

// Capture-file event words
std::string textDisconnect();  // "disconnect"
std::string textStreamStart();  // "stream_start"
std::string textStreamStop();  // "stream_stop"

// Texts whose wording is ours (kept as plain text)
// WARNING: the application did not call the onAutoReconnect completion within 100 polls of 100 ms
std::string textHiddenForReconnect();  // "onAutoReconnect completion not called within 10 s, stopped waiting"
// INFO: a reconnect attempt finds the profile ready while auto reconnect is off; no restore
std::string textHiddenForSessionA();  // "auto reconnect disabled while reconnecting, session not restored"
// WARNING: the recovery offset queue already holds 10000 entries; the offset is dropped
std::string textHiddenForSessionB();  // "bin recovery queue full (10000 offsets), dropping the offset"
// DATA, followed by a packet index: reordering gave up on a missing packet
std::string textHiddenForSessionC();  // "reorder gave up on the missing packet, resuming at index "
// detail of the "Error" reply when setParam arrives while another one runs
std::string textHiddenForSetParam();  // "setParam rejected: another setParam call is still running"
// WARNING, followed by the path: appending to an existing capture file failed
std::string textHiddenForRecorderOpen();  // "bin recorder cannot append to the existing file, opening new file at: "
// WARNING: no data for more than 5000 ms while streaming; notification restarts
std::string textHiddenForSessionD();  // "no data for over 5000 ms while streaming, restarting notifications"
// WARNING: the raw packet queue stayed full; the packet offset goes to recovery
std::string textHiddenForSessionE();  // "raw queue still full after 1 s, queued for bin recovery"
// WARNING: the raw packet queue stayed full and the packet was not captured; it goes to the memory fallback
std::string textHiddenForSessionF();  // "raw queue still full after 1 s, packet kept in memory fallback"
// completion text: the init worker thread could not be started
std::string textHiddenForInitWorker();
// WARNING of the controller log: a library thread still running when termination
// stopped waiting for it (its name follows)
std::string textThreadLeftRunning();  // "thread did not end at termination, left running: "  // "Error: init could not start its worker thread"
// completion text: onSensorData asked to switch its own sensor's data transfer
std::string textHiddenForSwitchInDelivery();  // "Error: data transfer cannot be switched from inside onSensorData"

}  // namespace sensor
