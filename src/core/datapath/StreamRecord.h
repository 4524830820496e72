#pragma once
// The per-stream types of the data path.
//
// StreamDescriptor is what delegates (and, through the C interface,
// applications) read about a stream; SensorSample is the 40-byte unit of a
// sample buffer and SensorData one delivered batch. Their layouts are read by
// applications byte by byte: keep the field order and widths, the
// static_asserts below pin the offsets.
//
// StreamRecord is the descriptor plus the stream's sample ring. Moving a
// record into a slot retires the slot's old buffer into the pool (see
// SampleRing), so references handed out earlier never dangle.
//
// Threads: records are plain data; their owner (StreamTable) says which lock
// guards them.
#include "SampleRing.h"
#include "SensorSample.h"

#include <cstddef>
#include <cstdint>

namespace sensor {

// Data-type codes: bits 0..6 of a data packet's first byte.
namespace ntf {
inline constexpr int kAcc = 1;
inline constexpr int kGyro = 2;
inline constexpr int kEuler = 4;
inline constexpr int kQuaternion = 5;
inline constexpr int kGesture = 7;
inline constexpr int kEmg = 8;
inline constexpr int kMagAngle = 13;
inline constexpr int kEeg = 16;
inline constexpr int kEcg = 17;
inline constexpr int kImpedance = 18;
inline constexpr int kImu = 19;
inline constexpr int kAds = 20;
inline constexpr int kBreath = 21;
inline constexpr int kImpedanceExt = 22;
inline constexpr int kSpo2 = 23;
inline constexpr int kPpg = 24;
}  // namespace ntf

struct StreamDescriptor {
    char address[18] = {};
    std::int32_t type = 0;
    std::int32_t lostPackets = 0;
    float sampleRate = 0.0f;
    std::int32_t channelCount = 0;
    std::uint64_t channelMask = 0;       // bit n: channel n is carried in packets
    std::int32_t batchSamples = 0;       // samples per channel in one delivered batch
    std::int32_t baseMs = 0;             // low 32 bits of the base time (steady ms, or capture ms)
    std::int32_t elapsedMs = 0;          // base time to the first notification
    double baseSeconds = 0.0;            // base as seconds since 1970 (live) or capture seconds
    char name[32] = {};
    std::int32_t sampleFormat = 0;
    std::int32_t signedSamples = 0;
    std::int32_t samplesPerPacket = 0;
    std::int32_t packageSampleCount = 0;
    std::int32_t indexWidth = 0;         // bytes of packet index after the type byte: 0, 1 or 2
    std::int32_t packetCounter = -1;     // -1 before the first packet
    std::int32_t lastIndex = 0;
    double scale = 1.0;
    std::int32_t rawOffset = 0;          // added to unsigned 8-bit raw values
};

static_assert(offsetof(StreamDescriptor, type) == 20);
static_assert(offsetof(StreamDescriptor, lostPackets) == 24);
static_assert(offsetof(StreamDescriptor, sampleRate) == 28);
static_assert(offsetof(StreamDescriptor, channelCount) == 32);
static_assert(offsetof(StreamDescriptor, channelMask) == 40);
static_assert(offsetof(StreamDescriptor, batchSamples) == 48);
static_assert(offsetof(StreamDescriptor, baseMs) == 52);
static_assert(offsetof(StreamDescriptor, elapsedMs) == 56);
static_assert(offsetof(StreamDescriptor, baseSeconds) == 64);
static_assert(offsetof(StreamDescriptor, name) == 72);
static_assert(offsetof(StreamDescriptor, sampleFormat) == 104);
static_assert(offsetof(StreamDescriptor, signedSamples) == 108);
static_assert(offsetof(StreamDescriptor, samplesPerPacket) == 112);
static_assert(offsetof(StreamDescriptor, packageSampleCount) == 116);
static_assert(offsetof(StreamDescriptor, indexWidth) == 120);
static_assert(offsetof(StreamDescriptor, packetCounter) == 124);
static_assert(offsetof(StreamDescriptor, lastIndex) == 128);
static_assert(offsetof(StreamDescriptor, scale) == 136);
static_assert(offsetof(StreamDescriptor, rawOffset) == 144);

// One delivered batch. The samples stay as delivered until the ring
// overwrites the batch, and the memory stays valid at least while the ring
// or its pool (BufferPool) holds it, so a receiver copies what it keeps
// before returning. The batch holds
// channelCount x batchSamples samples, channel by channel.
struct SensorData {
    std::int32_t firstSampleIndex = 0;
    std::int32_t baseMs = 0;
    const StreamDescriptor* stream = nullptr;
    const SensorSample* samples = nullptr;
};

struct StreamRecord {
    explicit StreamRecord(BufferPool* pool = nullptr) : ring(pool) {}
    StreamRecord(StreamRecord&&) noexcept = default;
    // The target's buffer goes to its pool; the pool reference of the target
    // is kept when it has one (SampleRing's move rules).
    StreamRecord& operator=(StreamRecord&&) noexcept = default;

    // Sizes the ring from the descriptor and stores batchSamples. False when
    // the size overflows or memory runs out; the record then has no buffer.
    bool prepareStorage();

    // Copies at most 17 and 31 characters, always NUL-terminated.
    void setAddress(const char* text);
    void setName(const char* text);

    // The session's packet count (-1 before the first packet) and lost
    // packets at a width no session overflows; info.packetCounter and
    // info.lostPackets show them, held at the int32 maximum beyond it.
    std::int64_t packets() const { return packets_; }
    std::int64_t lost() const { return lost_; }
    void setCounts(std::int64_t packets, std::int64_t lost);

    StreamDescriptor info;
    SampleRing ring;

private:
    std::int64_t packets_ = -1;
    std::int64_t lost_ = 0;
};

// Timestamp of a sample: the stream's base plus the nominal time of its index.
inline double sampleTime(const StreamDescriptor& d, std::int64_t sampleIndex) {
    if (d.baseSeconds > 0.0 && d.sampleRate > 0.0f)
        return d.baseSeconds + d.elapsedMs / 1000.0 + sampleIndex / static_cast<double>(d.sampleRate);
    return 0.0;
}

}  // namespace sensor
