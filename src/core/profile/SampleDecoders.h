#pragma once
// Sample decoding: the value formats of data packets and the derived values
// of the special streams (quaternion w, Euler angles, gesture, impedance).
// Pure functions; the caller checks that the bytes are there.
#include <cstddef>
#include <cstdint>

namespace sensor {

// Bytes per value that the packet-length rule counts for a sample format.
int lengthRuleBytes(int sampleFormat);
// Bytes a value of the format occupies when decoded (0 for unknown formats).
int decodedBytes(int sampleFormat);

struct DecodedValue {
    std::int32_t raw = 0;
    float value = 0.0f;
};

// Reads one value of `sampleFormat` at `p` (decodedBytes(sampleFormat) bytes).
DecodedValue decodeValue(int sampleFormat, const std::uint8_t* p, bool signedSamples, std::int32_t rawOffset,
                         double scale);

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
