#pragma once
// The device command catalogue: command codes, typed completions, request
// builders and reply parsers. Pure functions; the channel (SensorCmds) wires
// them to its queue.
//
// Requests are the code byte followed by little-endian parameters. A reply
// parser turns the channel's (result, payload) into the typed values of one
// command and calls the caller's completion exactly once.
#include "ByteArray.h"
#include "QvRetCode.h"

#include <cstdint>
#include <functional>
#include <string>

namespace sensor {

// Parsed reply of "GET_EMG_RAWDATA_CAP".
struct EmgDataCap {
    std::int32_t dataLength = 0;
    std::int32_t channelMask = 0;
    std::int32_t sampleRateMask = 0;  // bit 0 = 250 Hz ... bit 4 = 4000 Hz
    std::int32_t resolutionMask = 0;  // bit 0 = 8 bits, 12, 16, 24, bit 4 = 32 bits

    bool operator==(const EmgDataCap&) const = default;
};

// What the channel hands a command's completion: the result and the payload
// after the status and code bytes (or the assembled parts).
using ReplyHandler = std::function<void(QV_RET_CODE, const dax::bytearray&)>;

// Typed completions; the first argument is always the result.
using StatusCallback = std::function<void(QV_RET_CODE)>;
using IntCallback = std::function<void(QV_RET_CODE, int)>;
using TextCallback = std::function<void(QV_RET_CODE, const std::string&)>;
using CapCallback = std::function<void(QV_RET_CODE, const EmgDataCap&)>;
using Int3Callback = std::function<void(QV_RET_CODE, int, int, int)>;
using Int4Callback = std::function<void(QV_RET_CODE, int, int, int, int)>;
using ConfigDoubleCallback = std::function<void(QV_RET_CODE, int, std::uint64_t, int, int, double)>;
using ConfigByteCallback = std::function<void(QV_RET_CODE, int, std::uint64_t, int, int, int)>;
using ImuConfigCallback = std::function<void(QV_RET_CODE, int, int, int, double, double)>;

namespace devcmd {

// Command codes the channel sends.
enum Code : std::uint8_t {
    GET_FEATURE_MAP = 0x01,
    GET_DEVICE_NAME = 0x02,
    GET_MODEL_NUMBER = 0x03,
    GET_HW_REVISION = 0x05,
    GET_FW_REVISION = 0x06,
    GET_BATTERY_LEVEL = 0x08,
    PACKAGE_ID_CONTROL = 0x26,
    GET_EMG_RAWDATA_CAP = 0x3E,
    SET_EMG_RAWDATA_CONFIG = 0x3F,
    GET_EMG_RAWDATA_CONFIG = 0x46,
    SET_DATA_NOTIF_SWITCH = 0x4F,
    SET_FUNCTION_SWITCH = 0x85,
    SET_DORVAN_STATUS = 0x87,
    SET_APP_REMOTE_CMD = 0x89,
    GET_EEG_CONFIG = 0xA0,
    SET_EEG_CONFIG = 0xA1,
    GET_ECG_CONFIG = 0xA2,
    SET_ECG_CONFIG = 0xA3,
    GET_EEG_CAP = 0xA6,
    GET_ECG_CAP = 0xA7,
    SET_FIRMWARE_FILTER_SWITCH = 0xAA,
    GET_IMU_CAP = 0xAB,
    GET_IMU_CONFIG = 0xAC,
    SET_IMU_CONFIG = 0xAD,
    GET_BRT_CONFIG = 0xB3,
    GET_PPG_CAP = 0xB5,
    GET_PPG_CONFIG = 0xB6,
    SET_PPG_CONFIG = 0xB7,
    QUERY_B8 = 0xB8,
};

// ---- Requests ------------------------------------------------------------
// Values are cut to the field widths; nothing is validated.
dax::bytearray getterRequest(std::uint8_t code);
dax::bytearray byteSetterRequest(std::uint8_t code, int value);
dax::bytearray setDataNotifySwitchRequest(std::uint32_t flags);
// The last byte is sent only when `extra` is not negative.
dax::bytearray setEmgRawDataConfigRequest(int sampleRate, int channelMask, int dataLength, int resolution,
                                          int extra);
dax::bytearray setEegConfigRequest(int a, std::uint64_t b, int c, int d);
dax::bytearray setEcgConfigRequest(int a, std::uint64_t b, int c, int d);
dax::bytearray setImuConfigRequest(int a, int b, int c);
// Followed by six zero bytes.
dax::bytearray setPpgConfigRequest(int a, int b, int c, int d);

// ---- Reply parsers -------------------------------------------------------
// A result other than SUCCESS, or a payload of the wrong size (then
// BAD_PARAM), gives zero values: empty text, zeroed capability, -1 for the
// optional byte of the EMG configuration.
ReplyHandler statusParser(StatusCallback done);
ReplyHandler featureMapParser(IntCallback done);      // exactly 4: u32
ReplyHandler textParser(TextCallback done);           // any length: every byte
ReplyHandler versionTextParser(TextCallback done);    // any length: "b0.b1"
ReplyHandler batteryLevelParser(IntCallback done);    // exactly 1: s8
ReplyHandler emgDataCapParser(CapCallback done);      // exactly 6
ReplyHandler emgRawDataConfigParser(ConfigByteCallback done);  // at least 6
ReplyHandler eegConfigParser(ConfigDoubleCallback done);       // exactly 20
ReplyHandler ecgConfigParser(ConfigDoubleCallback done);       // exactly 14 (also breathing)
ReplyHandler fourBytesParser(Int4Callback done);               // exactly 4: u8 x4
ReplyHandler imuCapParser(Int3Callback done);                  // at least 7
ReplyHandler imuConfigParser(ImuConfigCallback done);          // exactly 23
ReplyHandler ppgCapParser(Int4Callback done);                  // at least 12
ReplyHandler ppgConfigParser(Int4Callback done);               // at least 12
ReplyHandler queryB8Parser(Int3Callback done);                 // at least 7

// Pieces of the parsers, exposed for their own tests.
std::string versionText(const dax::bytearray& payload);
EmgDataCap parseEmgDataCap(const dax::bytearray& payload);  // payload of exactly 6 bytes

}  // namespace devcmd
}  // namespace sensor
