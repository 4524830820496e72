#pragma once
// Signal shapes of the virtual sensor: physiological-looking waveforms plus
// noise, so plots and exported rows look like data. Times are seconds since
// the stream's first sample; values are in the physical unit of each stream.
#include <cstdint>
#include <random>
#include <vector>

namespace sim {

struct Orientation {
    double q[4];     // w, x, y, z (w >= 0)
    double euler[3]; // roll, pitch, yaw in degrees
    double acc[3];   // g
    double gyro[3];  // deg/s
};

class Signals {
public:
    explicit Signals(std::uint64_t seed) : rng_(seed) {}

    double noise(double sigma); // gaussian
    double emgMicrovolts(int channel, double t);
    double eegMicrovolts(int channel, double t);
    double ecgMicrovolts(double t);
    double breathing(double t);           // arbitrary unit, about +-500
    double ppg(int channel, double t);    // unsigned counts around 400000
    double spo2Percent(double t);
    double heartRateBpm(double t);
    double impedanceKohm(int channel, double t);
    double saturationPercent(int channel, double t);
    int gestureCode(double t, int* strength);
    double magneticAngle(double t);       // 0..255
    Orientation orientation(double t);

private:
    std::mt19937_64 rng_;
    std::normal_distribution<double> normal_{0.0, 1.0};
};

// Appends one sample value in a sensor sample format (the inverse of the
// host's decoding): raw is the integer the host is to decode.
void appendSample(std::vector<std::uint8_t>& out, int format, std::int64_t raw, bool signedSamples, int rawOffset = 0);
void appendFloat(std::vector<std::uint8_t>& out, float value);
void appendU16(std::vector<std::uint8_t>& out, std::uint16_t value);
void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value);
void appendU64(std::vector<std::uint8_t>& out, std::uint64_t value);
void appendF64(std::vector<std::uint8_t>& out, double value);
int bytesPerSample(int format);

} // namespace sim
