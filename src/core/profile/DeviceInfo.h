#pragma once
// sensor::DeviceInfo: one sensor's identity, link figures and stream layout.
//
// The layout is part of the capture format: the texts and the per-stream
// counts and rates are copied field by field into and out of the "BCFG"
// configuration block, and the record is handed around by value. Keep the
// field order and widths; the static_asserts below pin the offsets.
#include <cstddef>
#include <cstdint>

namespace sensor {

struct DeviceInfo {
    char deviceName[32] = {};        // name as the sensor reports it
    char modelNumber[32] = {};
    char hardwareRevision[32] = {};
    char firmwareRevision[32] = {};
    std::uint16_t mtu = 0;           // usable payload per write (ATT MTU - 3)
    std::uint8_t reserved = 0;       // cleared by every device-information fetch
    std::uint8_t emgGain = 0;        // round(0.47683721504655063 / stream scale)
    std::uint8_t eegGain = 0;
    std::uint8_t ecgGain = 0;
    std::uint8_t emgChannels = 0;
    std::uint8_t eegChannels = 0;
    std::uint8_t ecgChannels = 0;
    std::uint8_t brthChannels = 0;
    std::uint8_t accChannels = 0;
    std::uint8_t gyroChannels = 0;
    std::uint8_t magAngleChannels = 0;  // the stream of data type 13
    std::uint16_t emgSampleRate = 0;
    std::uint8_t gestureChannels = 0;   // 1 when gestures stream
    std::uint16_t gestureSampleRate = 0;
    std::uint16_t eegSampleRate = 0;
    std::uint16_t ecgSampleRate = 0;
    std::uint16_t brthSampleRate = 0;
    std::uint16_t accSampleRate = 0;
    std::uint16_t gyroSampleRate = 0;
    std::uint16_t magAngleSampleRate = 0;
    std::uint8_t imuChannels = 0;       // combined IMU stream (6 or 13)
    std::uint16_t imuSampleRate = 0;
    std::uint8_t eulerChannels = 0;
    std::uint16_t eulerSampleRate = 0;
    std::uint8_t quaternionChannels = 0;
    std::uint16_t quaternionSampleRate = 0;
    std::uint8_t ppgChannels = 0;
    std::uint16_t ppgSampleRate = 0;
    std::uint8_t spo2Channels = 0;
    std::uint16_t spo2SampleRate = 0;
    std::uint8_t impedanceChannels = 0;
    std::uint16_t impedanceSampleRate = 0;
    // Not carried by the capture block.
    std::uint16_t emgMaxSampleRate = 0;
    std::uint16_t eegMaxSampleRate = 0;
    std::uint16_t ecgMaxSampleRate = 0;
    double connectionInterval = 0.0;    // milliseconds, as the BLE layer reports it
    std::int32_t connectionLatency = -1;  // -1 until the first report
    std::int32_t supervisionTimeout = 0;
    char backendName[16] = {};
};

static_assert(offsetof(DeviceInfo, mtu) == 128);
static_assert(offsetof(DeviceInfo, magAngleChannels) == 140);
static_assert(offsetof(DeviceInfo, emgSampleRate) == 142);
static_assert(offsetof(DeviceInfo, gestureChannels) == 144);
static_assert(offsetof(DeviceInfo, gestureSampleRate) == 146);
static_assert(offsetof(DeviceInfo, magAngleSampleRate) == 158);
static_assert(offsetof(DeviceInfo, imuChannels) == 160);
static_assert(offsetof(DeviceInfo, impedanceSampleRate) == 182);
static_assert(offsetof(DeviceInfo, emgMaxSampleRate) == 184);
static_assert(offsetof(DeviceInfo, ecgMaxSampleRate) == 188);
static_assert(offsetof(DeviceInfo, connectionInterval) == 192);
static_assert(offsetof(DeviceInfo, connectionLatency) == 200);
static_assert(offsetof(DeviceInfo, backendName) == 208);
static_assert(sizeof(DeviceInfo) == 224);

}  // namespace sensor
