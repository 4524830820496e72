#pragma once
// What a virtual sensor is: identity, GATT family, feature map and the
// power-on configuration of each modality. A model is plain data; the
// firmware (SensorFirmware) copies it and changes its copy as the host
// configures it.
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

namespace uuid {
// Command family: replies and data share one framed stream on the data characteristic.
inline constexpr const char* kCommandFamilyService = "0000ffd0-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kCommandFamilyCommand = "00000002-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kCommandFamilyData = "00000003-0000-1000-8000-00805f9b34fb";
// Subscription family: replies on the command characteristic, data while subscribed.
inline constexpr const char* kSubscriptionFamilyService = "f000ffd0-0451-4000-b000-000000000000";
inline constexpr const char* kSubscriptionFamilyCommand = "f000ffe1-0451-4000-b000-000000000000";
inline constexpr const char* kSubscriptionFamilyData = "f000ffe2-0451-4000-b000-000000000000";
} // namespace uuid

enum class GattFamily { Command, Subscription };

// Feature-map bits as the sensors report them.
namespace feature {
inline constexpr std::uint32_t kAcc = 0x40;
inline constexpr std::uint32_t kGyro = 0x80;
inline constexpr std::uint32_t kEuler = 0x200;
inline constexpr std::uint32_t kQuaternion = 0x400;
inline constexpr std::uint32_t kGesture = 0x1000;
inline constexpr std::uint32_t kEmg = 0x2000;
inline constexpr std::uint32_t kMagAngle = 0x80000;
inline constexpr std::uint32_t kEeg = 0x400000;
inline constexpr std::uint32_t kEcg = 0x800000;
inline constexpr std::uint32_t kImpedance = 0x1000000;
inline constexpr std::uint32_t kImu = 0x2000000;
inline constexpr std::uint32_t kBreath = 0x8000000;
inline constexpr std::uint32_t kPpg = 0x10000000;
inline constexpr std::uint32_t kNewFamily = 0x80000000;
} // namespace feature

// Notification data types (first byte of every data packet).
namespace ntf {
inline constexpr std::uint8_t kAcc = 1;
inline constexpr std::uint8_t kGyro = 2;
inline constexpr std::uint8_t kEuler = 4;
inline constexpr std::uint8_t kQuaternion = 5;
inline constexpr std::uint8_t kGesture = 7;
inline constexpr std::uint8_t kEmg = 8;
inline constexpr std::uint8_t kMagAngle = 13;
inline constexpr std::uint8_t kEeg = 16;
inline constexpr std::uint8_t kEcg = 17;
inline constexpr std::uint8_t kImpedance = 18;
inline constexpr std::uint8_t kImu = 19;
inline constexpr std::uint8_t kBreath = 21;
inline constexpr std::uint8_t kSpo2 = 23;
inline constexpr std::uint8_t kPpg = 24;
} // namespace ntf

struct EmgModel {
    std::uint16_t sampleRate = 500;
    std::uint16_t channelMask = 0xFF;
    std::uint8_t channels = 8;
    std::uint8_t packetLimit = 128; // bytes of samples per packet (classic family)
    std::uint8_t resolution = 8;    // bits
    int extra = -1;                 // trailing config byte; new family: samples per packet
    // Capability reply: either bit masks (new family) or maxima (classic).
    bool capAsMasks = true;
    std::uint16_t capPacketWord = 128;
    std::uint8_t capRateBits = 0x07;       // 250, 500, 1000
    std::uint8_t capResolutionBits = 0x07; // 8, 12, 16
    std::uint16_t capMaxRate = 1000;
    std::uint8_t capMaxResolution = 12;
};

struct ExgModel { // EEG, ECG and breathing share one configuration shape
    std::uint16_t sampleRate = 250;
    std::uint64_t channelMask = 0xFF;
    std::uint8_t channels = 8;
    std::uint8_t samplesPerPacket = 8;
    std::uint8_t sampleFormat = 24;
    double scale = 0.02235174;
    std::uint8_t rateBits = 0x07; // 250, 500, 1000
};

struct ImuModel {
    std::uint32_t flags = 0x4; // bit 2: quaternion and Euler output
    std::uint16_t sampleRate = 50;
    std::uint8_t samplesPerPacket = 4;
    std::uint8_t mode = 0;
    double accScale = 1.0 / 4096.0;  // g per count (+-8 g)
    double gyroScale = 1.0 / 16.4;   // deg/s per count (+-2000 deg/s)
    std::uint32_t rateBits = 0x07;   // 50, 100, 200
};

struct PpgModel {
    std::uint8_t mode = 2;
    std::uint16_t value = 1;
    std::uint16_t sampleRate = 50;
    std::uint8_t samplesPerPacket = 10;
    std::uint32_t rateBits = 0x700; // 50, 100, 200
};

struct SensorModel {
    std::string key;  // short handle for lookups ("classic-armband", ...)
    std::string name; // advertised name and GET_DEVICE_NAME
    std::string modelNumber;
    std::string serialNumber = "SIM000001";
    std::string manufacturer = "Simulated Sensors";
    std::string firmwareRevision = "2.4.1";
    std::string bootloaderVersion = "1.0.3";
    std::uint8_t hwMajor = 1;
    std::uint8_t hwMinor = 2;
    std::uint8_t protocolVersion = 2;
    GattFamily gatt = GattFamily::Command;
    std::uint32_t featureMap = 0;
    int battery = 87;
    int temperature = 31;
    std::uint16_t mtuPayload = 244; // bytes per notification (ATT MTU 247 - 3)
    int rssi = -55;

    EmgModel emg;
    ExgModel eeg;
    ExgModel ecg;
    ExgModel breath;
    ImuModel imu;
    PpgModel ppg;
    double gestureRate = 15.625;
    double motionRate = 40.0;   // standalone acc/gyro/Euler/quaternion packets
    double magAngleRate = 40.0;
    double impedanceRate = 1.0;

    // The host's family test: bit 31, else a classic name prefix.
    bool isNewFamily() const;
    const char* serviceUuid() const;
    const char* commandUuid() const;
    const char* dataUuid() const;
};

// Built-in models: classic and new family on both GATT layouts.
namespace models {
SensorModel classicArmband();  // classic, subscription GATT, unframed: EMG 8ch, gesture, acc/gyro/Euler/quaternion
SensorModel classicDuo();      // classic, command GATT: EMG 2ch
SensorModel newHeadband();     // new, subscription GATT, CRC-8 framed: EEG, ECG, impedance, breathing, combined IMU
SensorModel newArmband();      // new, subscription GATT, CRC-8 framed: EMG, gesture, combined IMU, magnetic angle, PPG/SpO2
SensorModel newPatch();        // new, command GATT: EEG, ECG, breathing, impedance, IMU, PPG/SpO2, acc/gyro/Euler/quaternion
std::vector<SensorModel> all();
// Looks a model up by key; throws std::invalid_argument for an unknown key.
SensorModel byKey(const std::string& key);
} // namespace models

} // namespace sim
