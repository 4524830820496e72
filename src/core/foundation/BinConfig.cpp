/*
 * Writes and reads the fixed-size binary configuration block: magic and version, flags, address
 * and name, device texts, per-stream channel counts and sample rates, then a table of per-slot
 * channel entries. The layout differs by version: in version 2 the rates start at byte 230, while
 * version 3 and later put the IMU channel count there and shift the rates to 231, adding the IMU
 * rate at 255; version 4 adds a signed sample offset per entry. Serialisation always writes the
 * later layout. kCounts and kRates are tables of member pointers, so both directions walk the
 * fields in the same order.
 */
#include "BinConfig.h"

#include <algorithm>
#include <cstring>

#include "BinRecord.h"

namespace sensor {
namespace {

constexpr std::size_t kAddressOffset = 8;
constexpr std::size_t kAddressWidth = 18;
constexpr std::size_t kNameOffset = 56;
constexpr std::size_t kTextWidth = 32;
constexpr std::size_t kDeviceNameOffset = 88;
constexpr std::size_t kModelOffset = 120;
constexpr std::size_t kHwOffset = 152;
constexpr std::size_t kFwOffset = 184;
constexpr std::size_t kMtuOffset = 216;
constexpr std::size_t kCountsOffset = 218;
constexpr std::size_t kImuCountOffset = 230;
// Shares byte 230 with kImuCountOffset: a version 2 block starts its rates where later versions
// store the IMU channel count.
constexpr std::size_t kRatesOffsetV2 = 230;
constexpr std::size_t kRatesOffsetV3 = 231;
constexpr std::size_t kImuRateOffset = 255;
constexpr std::size_t kChannelsOffset = 288;

// The per-stream counts of the block header, in block order (offset 218 on).
constexpr std::uint8_t DeviceInfo::*kCounts[] = {
    &DeviceInfo::ppgChannels,      &DeviceInfo::spo2Channels,  &DeviceInfo::impedanceChannels,
    &DeviceInfo::emgChannels,      &DeviceInfo::eegChannels,   &DeviceInfo::ecgChannels,
    &DeviceInfo::accChannels,      &DeviceInfo::gyroChannels,  &DeviceInfo::brthChannels,
    &DeviceInfo::magAngleChannels, &DeviceInfo::eulerChannels, &DeviceInfo::quaternionChannels,
};
// The u16 rates, in block order (offset 230 for version 2, 231 later).
constexpr std::uint16_t DeviceInfo::*kRates[] = {
    &DeviceInfo::ppgSampleRate,      &DeviceInfo::spo2SampleRate, &DeviceInfo::impedanceSampleRate,
    &DeviceInfo::emgSampleRate,      &DeviceInfo::eegSampleRate,  &DeviceInfo::ecgSampleRate,
    &DeviceInfo::accSampleRate,      &DeviceInfo::gyroSampleRate, &DeviceInfo::brthSampleRate,
    &DeviceInfo::magAngleSampleRate, &DeviceInfo::eulerSampleRate, &DeviceInfo::quaternionSampleRate,
};
// Twelve rates of two bytes each run from 231 to 254, ending exactly where the IMU rate begins.
static_assert(kRatesOffsetV3 + 2 * std::size(kRates) == kImuRateOffset);

// Channel slot of each profile stream slot.
constexpr std::int32_t kStreamToChannel[kBinStreamSlots] = {0, 1, 2, 3, 4, 5, 6, 12, 7, 10, 13, 8, 9};

// Bytes of a fixed-width text field up to its first NUL.
std::size_t fieldLength(const char* text, std::size_t width) {
    // The search stops at width, so a field without a NUL is taken as exactly width bytes.
    const void* nul = std::memchr(text, 0, width);
    return nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : width;
}

void putText(std::uint8_t* block, std::size_t offset, const char* text, std::size_t length,
             std::size_t width) {
    // The block is already zeroed, so a shorter text stays NUL-padded; a text of the full width is
    // stored without a terminator.
    std::memcpy(block + offset, text, std::min(length, width));
}

// Copies a block text field into a char array, always leaving it terminated:
// a field that fills its whole width loses its last byte rather than the
// terminator.
template <std::size_t N>
void getText(const std::uint8_t* block, std::size_t offset, char (&out)[N]) {
    static_assert(N == kTextWidth);
    const char* src = reinterpret_cast<const char*>(block + offset);
    // A 32-byte field with no NUL gives 31 bytes here.
    const std::size_t n = std::min(fieldLength(src, kTextWidth), N - 1);
    std::memset(out, 0, N);
    std::memcpy(out, src, n);
}

std::string getString(const std::uint8_t* block, std::size_t offset, std::size_t width) {
    const char* src = reinterpret_cast<const char*>(block + offset);
    // The string is built with an explicit length, so the field needs no terminator.
    return std::string(src, fieldLength(src, width));
}

double getF64(const std::uint8_t* p) {
    const std::uint64_t bits = getLe64(p);
    double v;
    // The bits are copied with memcpy, which reinterprets them without breaking aliasing rules.
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void putF64(std::uint8_t* p, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    putLe64(p, bits);
}

}  // namespace

std::vector<std::uint8_t> serializeBinConfig(const BinConfig& config) {
    // Starts fully zeroed, so bytes not written below, such as 30 to 31 and the entry bytes 33 to
    // 35, stay 0.
    std::vector<std::uint8_t> out(kBinConfigSize, 0);
    std::uint8_t* b = out.data();
    putLe32(b, kBinConfigMagic);
    putLe32(b + 4, kBinConfigVersion);
    putText(b, kAddressOffset, config.address.data(), fieldLength(config.address.data(), config.address.size()),
            kAddressWidth);
    // Booleans are stored as 0 or 1; parsing takes any non-zero byte as true.
    b[26] = config.standardServiceUuid ? 1 : 0;
    b[27] = config.genericSensor ? 1 : 0;
    b[28] = config.imu13Channels ? 1 : 0;
    b[29] = config.ppgMode;
    putLe32(b + 32, static_cast<std::uint32_t>(config.serviceKind));
    putLe64(b + 40, static_cast<std::uint64_t>(config.featureMap));
    putLe64(b + 48, static_cast<std::uint64_t>(config.notifySwitchMask));
    putText(b, kNameOffset, config.name.data(), fieldLength(config.name.data(), config.name.size()), kTextWidth);

    const DeviceInfo& di = config.deviceInfo;
    // The record's texts need not be terminated: never read past their width.
    putText(b, kDeviceNameOffset, di.deviceName, fieldLength(di.deviceName, sizeof di.deviceName), kTextWidth);
    putText(b, kModelOffset, di.modelNumber, fieldLength(di.modelNumber, sizeof di.modelNumber), kTextWidth);
    putText(b, kHwOffset, di.hardwareRevision, fieldLength(di.hardwareRevision, sizeof di.hardwareRevision),
            kTextWidth);
    putText(b, kFwOffset, di.firmwareRevision, fieldLength(di.firmwareRevision, sizeof di.firmwareRevision),
            kTextWidth);
    putLe16(b + kMtuOffset, di.mtu);
    for (std::size_t i = 0; i < std::size(kCounts); ++i) b[kCountsOffset + i] = di.*kCounts[i];
    b[kImuCountOffset] = di.imuChannels;
    for (std::size_t i = 0; i < std::size(kRates); ++i)
        putLe16(b + kRatesOffsetV3 + 2 * i, di.*kRates[i]);
    putLe16(b + kImuRateOffset, di.imuSampleRate);

    for (const BinChannelEntry& e : config.channels) {
        // Entries whose slot lies outside the table, or that have no samples or no channels, are
        // skipped, the same test parse uses to drop an entry.
        if (e.slot >= kBinChannelSlots || e.samplesPerPacket == 0 || e.channelCount == 0) continue;
        // Each entry is written at its own slot's position, so a later entry with the same slot
        // replaces an earlier one.
        std::uint8_t* p = b + kChannelsOffset + kBinChannelEntrySize * e.slot;
        std::memset(p, 0, kBinChannelEntrySize);
        putF64(p, e.sampleRate);
        putF64(p + 8, e.scale);
        putLe64(p + 16, e.channelMask);
        putLe32(p + 24, static_cast<std::uint32_t>(e.dataType));
        p[28] = e.slot;
        p[29] = e.channelCount;
        p[30] = e.counterWidth;
        p[31] = e.sampleEncoding;
        p[32] = e.signedSamples;
        putLe16(p + 36, e.samplesPerPacket);
        putLe16(p + 38, e.samplesPerRow);
        // A negative offset is stored as its two's-complement byte, e.g. -1 as 0xFF, and parse
        // reads it back as int8 for version 4.
        p[40] = static_cast<std::uint8_t>(e.sampleOffset);
    }
    return out;
}

bool parseBinConfig(std::span<const std::uint8_t> block, BinConfig& config) {
    // The header length is checked before any field is read, so every fixed offset below is inside
    // the block.
    if (block.size() < kBinConfigHeaderSize) return false;
    const std::uint8_t* b = block.data();
    if (getLe32(b) != kBinConfigMagic) return false;
    const std::uint32_t version = getLe32(b + 4);
    if (version < 2 || version > 4) return false;

    // Fields go into a local first and config is replaced only on success, so a rejected block
    // leaves the caller's config unchanged.
    BinConfig out;
    out.version = version;
    out.address = getString(b, kAddressOffset, kAddressWidth);
    out.standardServiceUuid = b[26] != 0;
    out.genericSensor = b[27] != 0;
    out.imu13Channels = b[28] != 0;
    out.ppgMode = b[29];
    out.serviceKind = static_cast<std::int32_t>(getLe32(b + 32));
    out.featureMap = static_cast<std::int64_t>(getLe64(b + 40));
    out.notifySwitchMask = static_cast<std::int64_t>(getLe64(b + 48));
    out.name = getString(b, kNameOffset, kTextWidth);

    DeviceInfo& di = out.deviceInfo;
    getText(b, kDeviceNameOffset, di.deviceName);
    getText(b, kModelOffset, di.modelNumber);
    getText(b, kHwOffset, di.hardwareRevision);
    getText(b, kFwOffset, di.firmwareRevision);
    di.mtu = getLe16(b + kMtuOffset);
    for (std::size_t i = 0; i < std::size(kCounts); ++i) di.*kCounts[i] = b[kCountsOffset + i];
    const std::size_t rates = version == 2 ? kRatesOffsetV2 : kRatesOffsetV3;
    for (std::size_t i = 0; i < std::size(kRates); ++i)
        di.*kRates[i] = getLe16(b + rates + 2 * i);
    // Version 2 blocks leave the IMU count and rate at their defaults.
    if (version >= 3) {
        di.imuChannels = b[kImuCountOffset];
        di.imuSampleRate = getLe16(b + kImuRateOffset);
    }

    // A block that ends before the channel table still parses, with no channel entries.
    if (block.size() >= kBinConfigChannelsEnd) {
        for (std::size_t s = 0; s < kBinChannelSlots; ++s) {
            const std::uint8_t* p = b + kChannelsOffset + kBinChannelEntrySize * s;
            BinChannelEntry e;
            e.sampleRate = getF64(p);
            e.scale = getF64(p + 8);
            e.channelMask = getLe64(p + 16);
            e.dataType = static_cast<std::int32_t>(getLe32(p + 24));
            // The slot comes from the entry's own byte 28, not from its position s in the table.
            e.slot = p[28];
            e.channelCount = p[29];
            e.counterWidth = p[30];
            e.sampleEncoding = p[31];
            e.signedSamples = p[32];
            e.samplesPerPacket = getLe16(p + 36);
            e.samplesPerRow = getLe16(p + 38);
            // Earlier versions have no offset byte, so their entries read 0 regardless of byte 40.
            e.sampleOffset = version >= 4 ? static_cast<std::int8_t>(p[40]) : 0;
            if (e.samplesPerPacket != 0 && e.channelCount != 0) out.channels.push_back(e);
        }
    }
    config = std::move(out);
    return true;
}

std::int32_t toBinChannelSlot(std::uint32_t streamSlot) {
    // Example: stream slot 7 maps to channel slot 12; a stream slot of 13 or more gives -1.
    return streamSlot < kBinStreamSlots ? kStreamToChannel[streamSlot] : -1;
}

std::int32_t fromBinChannelSlot(std::uint32_t channelSlot) {
    // A linear search of the mapping; a channel slot no stream uses, such as 11, gives -1.
    for (std::uint32_t s = 0; s < kBinStreamSlots; ++s)
        if (kStreamToChannel[s] == static_cast<std::int32_t>(channelSlot)) return static_cast<std::int32_t>(s);
    return -1;
}

}  // namespace sensor
