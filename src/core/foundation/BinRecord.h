#pragma once
// Record format of capture files.
//
// A capture file is a plain sequence of records, each a 13-byte header
// {u8 type, u64 LE wall-clock milliseconds, u32 LE payload length} followed by
// the payload. No file header, padding or checksum.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sensor {

enum class BinRecordType : std::uint8_t {
    CONFIG = 1,    // one "BCFG" block of 1024 bytes
    DATA = 2,      // one raw data notification
    HEADER = 3,    // u64 first data time, u64 last data time
    CMD_SEND = 4,  // a command as written to the command characteristic
    CMD_RECV = 5,  // a notification of the command characteristic
    EVENT = 6,     // event text without terminator
    STAMP = 7,     // u64 high-resolution time of the next record
};

inline constexpr std::size_t kBinRecordHeaderSize = 13;
// Longest payload a record may carry; a longer length marks a corrupt file.
inline constexpr std::uint64_t kBinMaxPayload = 67108864;  // 64 MiB
inline constexpr std::size_t kBinHeaderPayloadSize = 16;

// One record as read back.
struct BinRecord {
    std::uint8_t type = 0;
    std::uint64_t value = 0;
    std::vector<std::uint8_t> payload;
};

// The times of a run of data records, as a header record holds them; 0 at
// both ends when there are none.
struct BinSpan {
    std::uint64_t firstMs = 0;
    std::uint64_t lastMs = 0;

    // Widened to cover `other` too.
    void cover(const BinSpan& other) {
        if (other.firstMs != 0) firstMs = firstMs == 0 ? other.firstMs : std::min(firstMs, other.firstMs);
        lastMs = std::max(lastMs, other.lastMs);
    }
};

inline void putLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putLe64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t getLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t getLe32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline std::uint64_t getLe64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace sensor
