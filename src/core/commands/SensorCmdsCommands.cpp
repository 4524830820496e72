// The device command operations of SensorCmds: each builds its request, wraps
// the caller's completion in the command's reply parser and queues it.
#include "SensorCmds.h"

#include <utility>

namespace sensor {

using namespace devcmd;

// Each getter pairs getterRequest with one opcode and a parser picked for that reply's layout, and
// passes timeoutMs to enqueue unchanged. The opcode does not choose the parser, so a new getter
// must name both. The caller's callback is moved into the parser, so the parser is what calls it
// with the decoded value.
void SensorCmds::getFeatureMap(IntCallback done, int timeoutMs) {
    enqueue(getterRequest(GET_FEATURE_MAP), featureMapParser(std::move(done)), timeoutMs);
}
// Device name, model number and firmware revision all decode with textParser into a TextCallback.
void SensorCmds::getDeviceName(TextCallback done, int timeoutMs) {
    enqueue(getterRequest(GET_DEVICE_NAME), textParser(std::move(done)), timeoutMs);
}
void SensorCmds::getModelNumber(TextCallback done, int timeoutMs) {
    enqueue(getterRequest(GET_MODEL_NUMBER), textParser(std::move(done)), timeoutMs);
}
// Unlike the other text getters, the hardware revision reply goes through versionTextParser,
// although the caller still receives text.
void SensorCmds::getHwRevision(TextCallback done, int timeoutMs) {
    enqueue(getterRequest(GET_HW_REVISION), versionTextParser(std::move(done)), timeoutMs);
}
void SensorCmds::getFwRevision(TextCallback done, int timeoutMs) {
    enqueue(getterRequest(GET_FW_REVISION), textParser(std::move(done)), timeoutMs);
}
void SensorCmds::getBatteryLevel(IntCallback done, int timeoutMs) {
    enqueue(getterRequest(GET_BATTERY_LEVEL), batteryLevelParser(std::move(done)), timeoutMs);
}
// The EMG raw-data capability is the one getter here that reports through a CapCallback.
void SensorCmds::getEmgRawDataCap(CapCallback done, int timeoutMs) {
    enqueue(getterRequest(GET_EMG_RAWDATA_CAP), emgDataCapParser(std::move(done)), timeoutMs);
}
void SensorCmds::getEmgRawDataConfig(ConfigByteCallback done, int timeoutMs) {
    enqueue(getterRequest(GET_EMG_RAWDATA_CONFIG), emgRawDataConfigParser(std::move(done)), timeoutMs);
}
void SensorCmds::getEegConfig(ConfigDoubleCallback done, int timeoutMs) {
    enqueue(getterRequest(GET_EEG_CONFIG), eegConfigParser(std::move(done)), timeoutMs);
}
void SensorCmds::getEcgConfig(ConfigDoubleCallback done, int timeoutMs) {
    enqueue(getterRequest(GET_ECG_CONFIG), ecgConfigParser(std::move(done)), timeoutMs);
}
// EEG and ECG capabilities share fourBytesParser and Int4Callback, so both replies are read in one
// four-value layout.
void SensorCmds::getEegCap(Int4Callback done, int timeoutMs) {
    enqueue(getterRequest(GET_EEG_CAP), fourBytesParser(std::move(done)), timeoutMs);
}
void SensorCmds::getEcgCap(Int4Callback done, int timeoutMs) {
    enqueue(getterRequest(GET_ECG_CAP), fourBytesParser(std::move(done)), timeoutMs);
}
void SensorCmds::getImuCap(Int3Callback done, int timeoutMs) {
    enqueue(getterRequest(GET_IMU_CAP), imuCapParser(std::move(done)), timeoutMs);
}
void SensorCmds::getImuConfig(ImuConfigCallback done, int timeoutMs) {
    enqueue(getterRequest(GET_IMU_CONFIG), imuConfigParser(std::move(done)), timeoutMs);
}
// The BRT config reply is decoded with ecgConfigParser, so it is read in the same layout as the
// ECG config.
void SensorCmds::getBrtConfig(ConfigDoubleCallback done, int timeoutMs) {
    enqueue(getterRequest(GET_BRT_CONFIG), ecgConfigParser(std::move(done)), timeoutMs);
}
// The PPG capability and PPG config use the same Int4Callback as the EEG and ECG caps, but each
// has its own parser.
void SensorCmds::getPpgCap(Int4Callback done, int timeoutMs) {
    enqueue(getterRequest(GET_PPG_CAP), ppgCapParser(std::move(done)), timeoutMs);
}
void SensorCmds::getPpgConfig(Int4Callback done, int timeoutMs) {
    enqueue(getterRequest(GET_PPG_CONFIG), ppgConfigParser(std::move(done)), timeoutMs);
}
// queryB8 goes through the same getter path, with its own parser that yields three values.
void SensorCmds::queryB8(Int3Callback done, int timeoutMs) {
    enqueue(getterRequest(QUERY_B8), queryB8Parser(std::move(done)), timeoutMs);
}

// This is the only operation here that hands a SyncWriteGate on to enqueue; every other setter
// uses the call without one. Every setter decodes its reply with statusParser.
void SensorCmds::setDataNotifySwitch(std::uint32_t flags, StatusCallback done, int timeoutMs,
                                     std::shared_ptr<SyncWriteGate> gate) {
    enqueue(setDataNotifySwitchRequest(flags), statusParser(std::move(done)), timeoutMs, std::move(gate));
}
// The five settings are passed in this order to the request builder. Nothing here checks their
// ranges.
void SensorCmds::setEmgRawDataConfig(int sampleRate, int channelMask, int dataLength, int resolution, int extra,
                                     StatusCallback done, int timeoutMs) {
    enqueue(setEmgRawDataConfigRequest(sampleRate, channelMask, dataLength, resolution, extra),
            statusParser(std::move(done)), timeoutMs);
}
// The EEG and ECG setters take the same four arguments, and the second one is 64 bits wide. Only
// the request builder differs.
void SensorCmds::setEegConfig(int a, std::uint64_t b, int c, int d, StatusCallback done, int timeoutMs) {
    enqueue(setEegConfigRequest(a, b, c, d), statusParser(std::move(done)), timeoutMs);
}
void SensorCmds::setEcgConfig(int a, std::uint64_t b, int c, int d, StatusCallback done, int timeoutMs) {
    enqueue(setEcgConfigRequest(a, b, c, d), statusParser(std::move(done)), timeoutMs);
}
void SensorCmds::setImuConfig(int a, int b, int c, StatusCallback done, int timeoutMs) {
    enqueue(setImuConfigRequest(a, b, c), statusParser(std::move(done)), timeoutMs);
}
void SensorCmds::setPpgConfig(int a, int b, int c, int d, StatusCallback done, int timeoutMs) {
    enqueue(setPpgConfigRequest(a, b, c, d), statusParser(std::move(done)), timeoutMs);
}
// The single-value setters wrap an opcode and an int in byteSetterRequest. The value is not
// range-checked here before it reaches the builder.
void SensorCmds::setFunctionSwitch(int value, StatusCallback done, int timeoutMs) {
    enqueue(byteSetterRequest(SET_FUNCTION_SWITCH, value), statusParser(std::move(done)), timeoutMs);
}
void SensorCmds::setDorvanStatus(int value, StatusCallback done, int timeoutMs) {
    enqueue(byteSetterRequest(SET_DORVAN_STATUS, value), statusParser(std::move(done)), timeoutMs);
}
void SensorCmds::setAppRemoteCmd(int value, StatusCallback done, int timeoutMs) {
    enqueue(byteSetterRequest(SET_APP_REMOTE_CMD, value), statusParser(std::move(done)), timeoutMs);
}
void SensorCmds::setFirmwareFilterSwitch(int value, StatusCallback done, int timeoutMs) {
    enqueue(byteSetterRequest(SET_FIRMWARE_FILTER_SWITCH, value), statusParser(std::move(done)), timeoutMs);
}
void SensorCmds::setPackageIdControl(int value, StatusCallback done, int timeoutMs) {
    enqueue(byteSetterRequest(PACKAGE_ID_CONTROL, value), statusParser(std::move(done)), timeoutMs);
}

}  // namespace sensor
