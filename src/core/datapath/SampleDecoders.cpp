/*
 * Holds the decoders that are not inline. Helpers in the anonymous namespace read little-endian
 * integers, reinterpret float bits and turn non-finite values into zero for the impedance readers.
 * The quaternion, Euler and gesture functions are plain arithmetic, and every reader trusts the
 * caller that the bytes exist.
 */
#include "SampleDecoders.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sensor {

namespace {
constexpr double kDegreesPerRadian = 57.29577951308232;

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

float f32(std::uint32_t bits) {
    float f;
    // memcpy reinterprets the bits without breaking aliasing rules.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

float finiteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }
}  // namespace

// Clamping at 0 keeps sqrt real when rounding pushes the sum past 1. Example: x = 0.6 and y = z =
// 0 give 0.8.
double quaternionW(double x, double y, double z) { return std::sqrt(std::max(0.0, 1.0 - x * x - y * y - z * z)); }

EulerAngles eulerDegrees(double w, double x, double y, double z) {
    EulerAngles e;
    e.roll = std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y)) * kDegreesPerRadian;
    // The clamp keeps asin in its domain when rounding takes the product just past ±1.
    e.pitch = std::asin(std::clamp(2 * (w * y - z * x), -1.0, 1.0)) * kDegreesPerRadian;
    e.yaw = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z)) * kDegreesPerRadian;
    return e;
}

Gesture decodeGesture(std::uint8_t code, std::uint8_t confirm, std::uint8_t third, std::uint8_t fourth) {
    Gesture g;
    // Example: code 3 with confirm 5 gives 0, code 3 with confirm 3 gives 3, and code 0 always
    // gives 0.
    g.value = (code > 0 && confirm != code) ? 0.0f : static_cast<float>(code);
    g.raw = confirm;
    g.third = static_cast<float>(std::min<int>(third, 100));
    g.fourth = static_cast<float>(std::min<int>(fourth, 100));
    return g;
}

std::size_t impedanceBytesNeeded(int type, int channels) {
    // Example with 4 channels: type 18 needs 8×4+3 = 35 bytes and type 22 needs 27. Negative
    // channel counts give 3.
    return static_cast<std::size_t>(type == 22 ? 6 : 8) * static_cast<std::size_t>(std::max(0, channels)) + 3;
}

float impedanceAt(const std::uint8_t* packet, int i) {
    return finiteOrZero(f32(le32(packet + 3 + 4 * static_cast<std::size_t>(i))));
}

float saturationAt(const std::uint8_t* packet, int type, int channels, int i) {
    // Saturations follow the impedance floats. Example: type 22 with 4 channels reads i = 1 at
    // offset 3+16+2 = 21.
    const std::uint8_t* base = packet + 3 + 4 * static_cast<std::size_t>(channels);
    const float raw = type == 22 ? static_cast<float>(le16(base + 2 * static_cast<std::size_t>(i)))
                                 : f32(le32(base + 4 * static_cast<std::size_t>(i)));
    return finiteOrZero(raw / 10.0f);
}

}  // namespace sensor
