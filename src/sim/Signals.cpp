/*
 * Generates the virtual sensor's waveforms and packs sample values into the byte formats the host
 * decodes. Each Signals method is a function of time built from sines and Gaussian bumps, plus
 * noise from one seeded mt19937_64. Every noise() call advances that shared generator, so output
 * repeats for a seed only if the calls come in the same order. The append helpers write
 * little-endian integers and raw float bits. appendSample picks an encoding by format number, and
 * bytesPerSample gives the width that encoding writes.
 */
#include "Signals.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace sim {

namespace {
constexpr double kPi = 3.14159265358979323846;

double gauss(double t, double centre, double width)
{
    double d = (t - centre) / width;
    return std::exp(-0.5 * d * d);
}

// Phase within the current beat, in seconds, at a gently varying heart rate.
double beatPhase(double t, double bpm)
{
    // At 72 bpm the period is 0.8333 s, so t = 1.0 gives a phase of 0.1667 s.
    double period = 60.0 / bpm;
    return std::fmod(t, period);
}

std::int64_t clampTo(std::int64_t v, std::int64_t lo, std::int64_t hi)
{
    return std::min(std::max(v, lo), hi);
}
} // namespace

double Signals::noise(double sigma)
{
    return normal_(rng_) * sigma;
}

double Signals::emgMicrovolts(int channel, double t)
{
    // Contractions of about a second every three seconds, stronger on some
    // channels than others, over a low resting floor.
    double cycle = std::fmod(t + 0.2 * channel, 3.0);
    // Half a sine over the first second of each three-second cycle and zero for the rest; each
    // channel is shifted by 0.2 s.
    double envelope = cycle < 1.0 ? std::sin(kPi * cycle) : 0.0;
    // Gain lies between 0.5 and 1. For channel 0 it is about 0.65, so at the envelope's peak the
    // noise sigma reaches about 8 + 250 * 0.65 ≈ 170 uV.
    double gain = 0.5 + 0.5 * std::fabs(std::sin(channel * 0.9 + 0.3));
    return noise(8.0 + 250.0 * gain * envelope) + 3.0 * std::sin(2 * kPi * 50.0 * t);
}

double Signals::eegMicrovolts(int channel, double t)
{
    // A 10 Hz rhythm of 15 uV whose amplitude swings by 30% over a ten-second cycle, phase-shifted
    // per channel.
    double alpha = 15.0 * (1.0 + 0.3 * std::sin(2 * kPi * 0.1 * t)) * std::sin(2 * kPi * 10.0 * t + channel * 0.4);
    double theta = 5.0 * std::sin(2 * kPi * 6.0 * t + channel);
    double drift = 20.0 * std::sin(2 * kPi * 0.05 * t + channel * 1.3);
    return alpha + theta + drift + noise(3.0);
}

double Signals::ecgMicrovolts(double t)
{
    double bpm = heartRateBpm(t);
    double p = beatPhase(t, bpm);
    // The bumps sit at fixed seconds after the beat start, not at fractions of the beat, so their
    // spacing stays the same as the rate drifts; R at 0.265 s dominates with 1200 uV.
    double v = 120.0 * gauss(p, 0.16, 0.025)     // P
             - 150.0 * gauss(p, 0.245, 0.010)    // Q
             + 1200.0 * gauss(p, 0.265, 0.011)   // R
             - 250.0 * gauss(p, 0.285, 0.010)    // S
             + 300.0 * gauss(p, 0.50, 0.045);    // T
    return v + 40.0 * std::sin(2 * kPi * 0.25 * t) + noise(8.0);
}

double Signals::breathing(double t)
{
    return 500.0 * std::sin(2 * kPi * 0.25 * t) + 60.0 * std::sin(2 * kPi * 0.5 * t + 0.7) + noise(10.0);
}

double Signals::ppg(int channel, double t)
{
    double bpm = heartRateBpm(t);
    // Here the phase is a fraction of the beat in [0, 1), so the pulse shape stretches with the
    // rate.
    double p = beatPhase(t, bpm) / (60.0 / bpm);
    double pulse = gauss(p, 0.18, 0.07) + 0.35 * gauss(p, 0.45, 0.06);
    double dc = channel == 0 ? 400000.0 : 320000.0;
    double ac = channel == 0 ? 18000.0 : 11000.0;
    // The pulse is subtracted, so each beat shows as a dip below the DC level.
    return dc - ac * pulse + 2500.0 * std::sin(2 * kPi * 0.25 * t) + noise(150.0);
}

double Signals::spo2Percent(double t)
{
    return 97.5 + 0.8 * std::sin(2 * kPi * 0.01 * t);
}

double Signals::heartRateBpm(double t)
{
    return 72.0 + 4.0 * std::sin(2 * kPi * 0.02 * t);
}

double Signals::impedanceKohm(int channel, double t)
{
    // Electrodes settle: high at first, then a slow drift.
    double settle = 40.0 * std::exp(-t / 20.0);
    // channel % 7 gives channels 0 and 7 the same offset; the absolute value keeps the noise from
    // lowering the reading.
    return 8.0 + 1.5 * (channel % 7) + settle + 0.5 * std::sin(2 * kPi * 0.03 * t + channel) + std::fabs(noise(0.2));
}

double Signals::saturationPercent(int channel, double t)
{
    return std::max(0.0, 2.0 + std::sin(2 * kPi * 0.05 * t + channel) + noise(0.3));
}

int Signals::gestureCode(double t, int* strength)
{
    // A gesture held for 1.5 s, then 1.5 s of rest, cycling through six.
    int slot = static_cast<int>(t / 1.5);
    // Even slots are rest (code 0), and odd slots cycle through codes 1 to 6. For t = 5.0 the slot
    // is 3, so the code is 1 + 1 = 2; slot 13 wraps back to code 1.
    int code = (slot % 2 == 0) ? 0 : 1 + (slot / 2) % 6;
    // strength may be null. Otherwise it is 0 at rest and 60 to 90 while a gesture is held.
    if (strength)
        *strength = code == 0 ? 0 : 60 + static_cast<int>(30 * std::fabs(std::sin(t)));
    return code;
}

double Signals::magneticAngle(double t)
{
    return 128.0 + 100.0 * std::sin(2 * kPi * 0.2 * t) + noise(1.0);
}

Orientation Signals::orientation(double t)
{
    // Slow rocking about roll and pitch with a steady turn in yaw.
    const double w1 = 2 * kPi * 0.1, w2 = 2 * kPi * 0.07, yawRate = 15.0;
    double rollDeg = 20.0 * std::sin(w1 * t);
    double pitchDeg = 10.0 * std::sin(w2 * t);
    // Adding 180 before the fmod and subtracting it after keeps yaw in [-180, 180) for
    // non-negative t.
    double yawDeg = std::fmod(yawRate * t + 180.0, 360.0) - 180.0;
    double r = rollDeg * kPi / 180, p = pitchDeg * kPi / 180, y = yawDeg * kPi / 180;
    double cr = std::cos(r / 2), sr = std::sin(r / 2), cp = std::cos(p / 2), sp = std::sin(p / 2);
    double cy = std::cos(y / 2), sy = std::sin(y / 2);
    Orientation o{};
    o.q[0] = cr * cp * cy + sr * sp * sy;
    o.q[1] = sr * cp * cy - cr * sp * sy;
    o.q[2] = cr * sp * cy + sr * cp * sy;
    o.q[3] = cr * cp * sy - sr * sp * cy;
    // q and -q are the same rotation, so the flip only enforces w >= 0 without changing the
    // attitude.
    if (o.q[0] < 0)
        for (double& c : o.q)
            c = -c;
    o.euler[0] = rollDeg;
    o.euler[1] = pitchDeg;
    o.euler[2] = yawDeg;
    // Gravity seen in the sensor frame.
    o.acc[0] = -std::sin(p) + noise(0.01);
    o.acc[1] = std::sin(r) * std::cos(p) + noise(0.01);
    o.acc[2] = std::cos(r) * std::cos(p) + noise(0.01);
    // These are the time derivatives of the roll and pitch curves: 20 * sin(w1 t) gives 20 * w1 *
    // cos(w1 t). Yaw turns at a steady 15 deg/s.
    o.gyro[0] = 20.0 * w1 * std::cos(w1 * t) + noise(0.3);
    o.gyro[1] = 10.0 * w2 * std::cos(w2 * t) + noise(0.3);
    o.gyro[2] = yawRate + noise(0.3);
    return o;
}

int bytesPerSample(int format)
{
    switch (format) {
    case 7:
    case 8:
        return 1;
    case 24:
        return 3;
    case 31:
    case 32:
    case 33:
        return 4;
    case 0:
    case 12:
    case 16:
    case 17:
        return 2;
    // Returns 0 for any format appendSample does not encode; its default case writes nothing.
    default:
        return 0;
    }
}

void appendU16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void appendU32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void appendU64(std::vector<std::uint8_t>& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void appendF64(std::vector<std::uint8_t>& out, double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    appendU64(out, bits);
}

void appendFloat(std::vector<std::uint8_t>& out, float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    appendU32(out, bits);
}

void appendSample(std::vector<std::uint8_t>& out, int format, std::int64_t raw, bool signedSamples, int rawOffset)
{
    switch (format) {
    case 0: {
        // 12-bit mantissa, 4-bit exponent: raw = (s >> 4) << (s & 15).
        raw = clampTo(raw, -2048LL << 15, 2047LL << 15);
        int exponent = 0;
        while (exponent < 15 && (raw >> exponent) > 2047)
            ++exponent;
        while (exponent < 15 && (raw >> exponent) < -2048)
            ++exponent;
        std::int64_t mantissa = raw >> exponent;
        auto s = static_cast<std::uint16_t>((static_cast<std::uint16_t>(mantissa) << 4) | exponent);
        appendU16(out, s);
        break;
    }
    case 7:
        out.push_back(static_cast<std::uint8_t>(clampTo(raw + 119, 0, 255)));
        break;
    case 8:
        out.push_back(static_cast<std::uint8_t>(clampTo(raw - rawOffset, 0, 255)));
        break;
    case 12:
        appendU16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(clampTo(raw + 2000, -32768, 32767))));
        break;
    case 16:
        if (signedSamples)
            appendU16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(clampTo(raw, -32768, 32767))));
        else
            appendU16(out, static_cast<std::uint16_t>(clampTo(raw, 0, 65535)));
        break;
    case 17: {
        auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(clampTo(raw, -32768, 32767)));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
        break;
    }
    case 24: {
        // Signed samples go out as offset binary, high byte first: raw = -1 becomes 0x7FFFFF, sent
        // as bytes 7F FF FF.
        std::int64_t u = signedSamples ? raw + 0x800000 : raw;
        auto v = static_cast<std::uint32_t>(clampTo(u, 0, 0xFFFFFF));
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
        break;
    }
    case 31:
        appendU32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(clampTo(raw, INT32_MIN, INT32_MAX))));
        break;
    case 32:
        // The value is converted to float, so integers beyond 2^24 in magnitude lose precision.
        appendFloat(out, static_cast<float>(raw));
        break;
    case 33: {
        auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(clampTo(raw, INT32_MIN, INT32_MAX)));
        for (int i = 3; i >= 0; --i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        break;
    }
    default:
        break;
    }
}

} // namespace sim
