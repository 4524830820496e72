#pragma once
// sensor::SensorSample: the 40-byte unit of a sample buffer. Applications
// read sample buffers byte by byte: keep the field order and widths, the
// static_asserts pin the offsets.
#include <cstddef>
#include <cstdint>

namespace sensor {

struct SensorSample {
    double timestamp = 0.0;     // seconds; 0 without a base time or a rate
    std::int32_t channel = 0;
    std::int32_t sampleIndex = 0;
    std::int32_t raw = 0;       // impedance records: the saturation as float bits
    float value = 0.0f;         // raw x scale
    float impedance = 0.0f;     // gesture records: third detail byte
    float saturation = 0.0f;    // gesture records: fourth detail byte
    std::uint8_t lost = 0;      // 1: placeholder of a lost sample
    std::uint8_t zero[7] = {};
};

static_assert(sizeof(SensorSample) == 40);
static_assert(offsetof(SensorSample, channel) == 8);
static_assert(offsetof(SensorSample, sampleIndex) == 12);
static_assert(offsetof(SensorSample, raw) == 16);
static_assert(offsetof(SensorSample, value) == 20);
static_assert(offsetof(SensorSample, impedance) == 24);
static_assert(offsetof(SensorSample, saturation) == 28);
static_assert(offsetof(SensorSample, lost) == 32);

}  // namespace sensor
