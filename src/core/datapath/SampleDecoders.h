#pragma once
// Sample decoding: the value formats of data packets and the derived values
// of the special streams (quaternion w, Euler angles, gesture, impedance).
// Pure functions; the caller checks that the bytes are there.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace sensor {

// Bytes per value that the packet-length rule counts for a sample format.
constexpr int lengthRuleBytes(int sampleFormat) {
    switch (sampleFormat) {
    case 7:
    case 8: return 1;
    case 24: return 3;
    case 31:
    case 32:
    case 33: return 4;
    default: return 2;
    }
}

// Bytes a value of the format occupies when decoded (0 for unknown formats).
constexpr int decodedBytes(int sampleFormat) {
    switch (sampleFormat) {
    case 7:
    case 8: return 1;
    case 0:
    case 12:
    case 16:
    case 17: return 2;
    case 24: return 3;
    case 31:
    case 32:
    case 33: return 4;
    default: return 0;
    }
}

struct DecodedValue {
    std::int32_t raw = 0;
    float value = 0.0f;
};

// Reads one value of `sampleFormat` at `p` (decodedBytes(sampleFormat) bytes).
// Inline: it runs once per sample.
inline DecodedValue decodeValue(int sampleFormat, const std::uint8_t* p, bool signedSamples, std::int32_t rawOffset,
                                double scale) {
    auto le16 = [p] { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); };
    auto be16 = [p] { return static_cast<std::uint16_t>(p[1] | (p[0] << 8)); };
    auto le32 = [p] {
        return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
    };
    std::int32_t raw = 0;
    switch (sampleFormat) {
    case 0: {
        // 12-bit mantissa and 4-bit exponent in one little-endian word.
        const std::int16_t s = static_cast<std::int16_t>(le16());
        raw = (s >> 4) * (std::int32_t{1} << (s & 15));
        break;
    }
    case 7: raw = std::int32_t{p[0]} - 119; break;
    case 8: raw = std::int32_t{p[0]} + rawOffset; break;
    case 12: raw = std::int32_t{static_cast<std::int16_t>(le16())} - 2000; break;
    case 16: raw = signedSamples ? std::int32_t{static_cast<std::int16_t>(le16())} : std::int32_t{le16()}; break;
    case 17: raw = static_cast<std::int16_t>(be16()); break;
    case 24: {
        const std::int32_t u = (std::int32_t{p[0]} << 16) | (std::int32_t{p[1]} << 8) | p[2];
        raw = signedSamples ? u - 0x800000 : u;
        break;
    }
    case 31: raw = static_cast<std::int32_t>(le32()); break;
    case 32: return {0, std::bit_cast<float>(le32())};
    case 33: raw = static_cast<std::int32_t>(p[3] | (std::uint32_t{p[2]} << 8) | (std::uint32_t{p[1]} << 16) |
                                             (std::uint32_t{p[0]} << 24));
        break;
    default: return {};
    }
    return {raw, static_cast<float>(raw * scale)};
}

// Quaternion w from its vector part (unit quaternion), and the Euler angles
// in degrees (roll, pitch, yaw) of (w, x, y, z).
double quaternionW(double x, double y, double z);
struct EulerAngles {
    double roll = 0, pitch = 0, yaw = 0;
};
EulerAngles eulerDegrees(double w, double x, double y, double z);

// A gesture report (the four bytes after the index): the recognised code
// counts only when confirmed; detail bytes are capped at 100.
struct Gesture {
    float value = 0;
    std::int32_t raw = 0;
    float third = 0;
    float fourth = 0;
};
Gesture decodeGesture(std::uint8_t code, std::uint8_t confirm, std::uint8_t third, std::uint8_t fourth);

// Impedance packets: n float32 impedances, then n saturations (float32 for
// type 18, uint16 for type 22), each saturation divided by 10; NaN and
// infinities become 0. bytesNeeded is the minimum packet length.
std::size_t impedanceBytesNeeded(int type, int channels);
float impedanceAt(const std::uint8_t* packet, int i);
float saturationAt(const std::uint8_t* packet, int type, int channels, int i);

}  // namespace sensor
