#pragma once
// The "BCFG" configuration block: the payload of every CONFIG record of a
// capture file. It tells a reader how the sensor was streaming when the data
// that follows was recorded. Written as version 4; versions 2 to 4 are read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/profile/DeviceInfo.h"

namespace sensor {

inline constexpr std::size_t kBinConfigSize = 1024;
inline constexpr std::uint32_t kBinConfigMagic = 0x47464342;  // "BCFG"
inline constexpr std::uint32_t kBinConfigVersion = 4;
inline constexpr std::size_t kBinConfigHeaderSize = 288;       // shortest parsable block
inline constexpr std::size_t kBinConfigChannelsEnd = 960;      // end of the channel table
inline constexpr std::size_t kBinChannelSlots = 14;
inline constexpr std::size_t kBinChannelEntrySize = 48;
inline constexpr std::size_t kBinStreamSlots = 13;

// One configured stream.
struct BinChannelEntry {
    double sampleRate = 0.0;
    double scale = 0.0;
    std::uint64_t channelMask = 0;
    std::int32_t dataType = 0;
    std::uint8_t slot = 0;
    std::uint8_t channelCount = 0;
    std::uint8_t counterWidth = 0;    // 0 none, 1 or 2 bytes
    std::uint8_t sampleEncoding = 0;  // 8, 16, 24, 31, 32, ...
    std::uint8_t signedSamples = 0;
    std::uint16_t samplesPerPacket = 0;
    std::uint16_t samplesPerRow = 0;
    std::int8_t sampleOffset = 0;     // added to one-byte samples of encoding 8

    bool operator==(const BinChannelEntry&) const = default;
};

struct BinConfig {
    std::string address;
    std::string name;
    std::uint32_t version = 0;
    bool standardServiceUuid = false;
    bool genericSensor = false;
    bool imu13Channels = false;
    std::uint8_t ppgMode = 0;
    std::int32_t serviceKind = -1;
    std::int64_t featureMap = 0;
    std::int64_t notifySwitchMask = 0;
    DeviceInfo deviceInfo;
    std::vector<BinChannelEntry> channels;
};

// Always 1024 bytes, version 4.
std::vector<std::uint8_t> serializeBinConfig(const BinConfig& config);

// False, leaving `config` untouched, for a block shorter than 288 bytes, a
// wrong magic or a version other than 2, 3 or 4.
bool parseBinConfig(std::span<const std::uint8_t> block, BinConfig& config);

// Profile stream slot (0..12) -> block channel slot (0..13), and back;
// -1 for anything without a mapping.
std::int32_t toBinChannelSlot(std::uint32_t streamSlot);
std::int32_t fromBinChannelSlot(std::uint32_t channelSlot);

}  // namespace sensor
