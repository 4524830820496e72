/*
 * Answers the family and GATT-layout questions about a SensorModel, and builds the built-in models
 * as plain values. isNewFamily and the UUID getters read only featureMap, name and gatt, so a
 * reconfigured copy answers the same as long as those three fields are unchanged. Each factory
 * starts from the SensorModel defaults and overrides only identity, GATT layout, feature bits and
 * the modalities it carries. all() gathers fresh copies, and byKey searches them.
 */
#include "SensorModel.h"

#include <stdexcept>
#include <string_view>

namespace sim {

// Bit 31 decides first. Without it, the name is compared case-sensitively against the classic
// prefixes, and a name that matches none of them counts as new family. The classic armband has no
// bit 31 and its name starts with a listed prefix, so it is classic. substr(0, n) on a name
// shorter than the prefix returns the whole name, which then simply compares unequal.
bool SensorModel::isNewFamily() const
{
    if (featureMap & feature::kNewFamily)
        return true;
    for (std::string_view prefix : {"talvex", "Nimbex", "ULK-", "ZUVA-", "Elvaro", "Quorin"})
        if (std::string_view(name).substr(0, prefix.size()) == prefix)
            return false;
    return true;
}

const char* SensorModel::serviceUuid() const
{
    // Only gatt picks the UUID set; the family bit plays no part, so a new-family model on command
    // GATT uses the command-family UUIDs.
    return gatt == GattFamily::Command ? uuid::kCommandFamilyService : uuid::kSubscriptionFamilyService;
}

const char* SensorModel::commandUuid() const
{
    return gatt == GattFamily::Command ? uuid::kCommandFamilyCommand : uuid::kSubscriptionFamilyCommand;
}

const char* SensorModel::dataUuid() const
{
    return gatt == GattFamily::Command ? uuid::kCommandFamilyData : uuid::kSubscriptionFamilyData;
}

namespace models {

namespace {
// Power-on EXG defaults: 24-bit big-endian samples, ~0.0224 uV per count
// (4.5 V reference, gain 24 -> per-count volts * 1e6).
ExgModel exg(std::uint16_t rate, std::uint64_t mask, std::uint8_t channels, std::uint8_t spp)
{
    // Channels, samples per packet and rate come from the caller; scale can still be overridden
    // afterwards, as the breathing streams do.
    ExgModel m;
    m.sampleRate = rate;
    m.channelMask = mask;
    m.channels = channels;
    m.samplesPerPacket = spp;
    m.sampleFormat = 24;
    m.scale = 0.02235174;
    m.rateBits = 0x07;
    return m;
}
} // namespace

SensorModel classicArmband()
{
    SensorModel m;
    m.key = "classic-armband";
    m.name = "talvexoct(1A2B)";
    m.modelNumber = "talvexoct";
    m.serialNumber = "TO-0001A2B";
    m.firmwareRevision = "1.8.6";
    m.hwMajor = 1;
    m.hwMinor = 12;
    m.gatt = GattFamily::Subscription; // classic: no bit 31, so the data channel is unframed
    m.featureMap = feature::kEmg | feature::kGesture | feature::kAcc | feature::kGyro | feature::kEuler |
                   feature::kQuaternion;
    m.emg.sampleRate = 500;
    m.emg.channels = 8;
    m.emg.channelMask = 0xFF;
    m.emg.packetLimit = 128;
    m.emg.resolution = 8;
    m.emg.extra = -1; // classic firmware reports the six-byte configuration
    m.emg.capAsMasks = false;
    m.emg.capMaxRate = 1000;
    m.emg.capMaxResolution = 12;
    m.emg.capPacketWord = 128;
    // 500 * 0.0625 gives 31.25 gesture packets per second.
    m.gestureRate = 500 * 0.0625;
    m.motionRate = 50.0;
    return m;
}

SensorModel classicDuo()
{
    SensorModel m;
    m.key = "classic-duo";
    m.name = "Quorin(3C4D)";
    m.modelNumber = "quorin";
    m.serialNumber = "QR-0003C4D";
    m.firmwareRevision = "1.3.0";
    m.gatt = GattFamily::Command;
    m.featureMap = feature::kEmg;
    // hwMajor and hwMinor are left alone, so this model keeps the SensorModel defaults.
    m.emg.sampleRate = 1000;
    m.emg.channels = 2;
    m.emg.channelMask = 0x3;
    m.emg.packetLimit = 128;
    m.emg.resolution = 8;
    m.emg.extra = -1;
    m.emg.capAsMasks = false;
    m.emg.capMaxRate = 2000;
    m.emg.capMaxResolution = 12;
    m.emg.capPacketWord = 128;
    return m;
}

SensorModel newHeadband()
{
    SensorModel m;
    m.key = "new-headband";
    m.name = "Halo EEG(5E01)";
    m.modelNumber = "HALO-8";
    m.serialNumber = "HL-0005E01";
    m.firmwareRevision = "3.2.0";
    m.hwMajor = 2;
    m.hwMinor = 0;
    m.gatt = GattFamily::Subscription;
    m.featureMap = feature::kNewFamily | feature::kEeg | feature::kEcg | feature::kImpedance | feature::kBreath |
                   feature::kImu;
    m.eeg = exg(250, 0xFF, 8, 8);
    m.ecg = exg(250, 0x1, 1, 10);
    m.breath = exg(50, 0x1, 1, 5);
    // Replaces the scale that exg() set; the other breathing fields keep their exg() values.
    m.breath.scale = 0.001;
    m.imu.flags = 0x4;
    m.imu.sampleRate = 50;
    m.imu.samplesPerPacket = 4;
    return m;
}

SensorModel newArmband()
{
    SensorModel m;
    m.key = "new-armband";
    m.name = "Flex Band(7A10)";
    m.modelNumber = "FLEX-2";
    m.serialNumber = "FB-0007A10";
    m.firmwareRevision = "4.0.2";
    m.hwMajor = 3;
    m.hwMinor = 1;
    m.gatt = GattFamily::Subscription;
    m.featureMap = feature::kNewFamily | feature::kEmg | feature::kGesture | feature::kImu | feature::kMagAngle |
                   feature::kPpg;
    m.emg.sampleRate = 500;
    m.emg.channels = 8;
    m.emg.channelMask = 0xFF;
    m.emg.packetLimit = 128;
    m.emg.resolution = 16;
    m.emg.extra = 8; // samples per packet of the new-family EMG stream
    // With capAsMasks set, the bit-mask capability fields are filled in and the maxima stay at
    // their defaults.
    m.emg.capAsMasks = true;
    m.emg.capRateBits = 0x07;
    m.emg.capResolutionBits = 0x07;
    m.emg.capPacketWord = 128;
    m.imu.flags = 0x0; // accelerometer and gyroscope only
    m.imu.sampleRate = 100;
    m.imu.samplesPerPacket = 5;
    m.ppg.sampleRate = 50;
    m.ppg.samplesPerPacket = 10;
    return m;
}

SensorModel newPatch()
{
    SensorModel m;
    m.key = "new-patch";
    m.name = "Vita Patch(9C22)";
    m.modelNumber = "VITA-P4";
    m.serialNumber = "VP-0009C22";
    m.firmwareRevision = "2.7.5";
    m.gatt = GattFamily::Command;
    m.featureMap = feature::kNewFamily | feature::kEeg | feature::kEcg | feature::kBreath | feature::kImpedance |
                   feature::kImu | feature::kPpg;
    m.eeg = exg(500, 0xF, 4, 10);
    m.ecg = exg(500, 0x1, 1, 10);
    m.breath = exg(50, 0x1, 1, 5);
    m.breath.scale = 0.001;
    m.imu.flags = 0x4;
    m.imu.sampleRate = 50;
    m.imu.samplesPerPacket = 4;
    return m;
}

std::vector<SensorModel> all()
{
    // Builds every model anew on each call, so callers may change what they get; this order is
    // also the order byKey searches.
    return {classicArmband(), classicDuo(), newHeadband(), newArmband(), newPatch()};
}

SensorModel byKey(const std::string& key)
{
    // Linear search over a fresh all(); the first model with the key is returned by copy.
    for (auto& m : all())
        if (m.key == key)
            return m;
    throw std::invalid_argument("unknown sensor model: " + key);
}

} // namespace models
} // namespace sim
