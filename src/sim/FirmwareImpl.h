#pragma once
// Internal state of SensorFirmware, shared by its translation units. Every
// member is used with SensorFirmware::mutex_ held.
#include "SensorFirmware.h"
#include "Signals.h"

#include <array>
#include <deque>
#include <random>

namespace sim {

enum class Stream : int {
    Acc,
    Gyro,
    Euler,
    Quaternion,
    Emg,
    Gesture,
    MagAngle,
    Eeg,
    Ecg,
    Impedance,
    Imu,
    Breath,
    Ppg,
    Spo2,
    Count
};
inline constexpr int kStreamCount = static_cast<int>(Stream::Count);

struct StreamState {
    bool running = false;
    std::uint64_t startUs = 0;  // time origin of the packet schedule
    std::uint64_t packetNo = 0; // packets generated since start (sent or lost)
    std::uint32_t index = 0;
    std::uint64_t sampleNo = 0; // samples generated since power-on, for the signal shapes
    std::uint32_t sinceGap = 0;
    double periodUs = 0;
};

struct SensorFirmware::Impl {
    explicit Impl(const SensorModel& model, std::uint64_t seed);

    SensorModel cfg;
    SensorModel powerOn; // restored by SYSTEM_RESET
    std::uint64_t nowUs = 0;
    bool connected = false;
    bool subscribedCommand = false;
    bool subscribedData = false;

    // Device settings the host can change.
    std::uint32_t mask = 0;           // notification mask
    bool commandStreaming = false;    // command family: last switch was non-zero
    std::uint8_t functionSwitch = 3;  // bit 1 raw EMG, bit 0 gestures (new family)
    std::uint8_t packageIdControl = 1;
    std::uint8_t filterSwitch = 0;
    std::uint8_t dorvanStatus = 0;
    std::uint8_t remoteCmd = 0;
    std::uint8_t gestureThreshold = 50;
    std::uint8_t logLevel = 0;

    std::map<std::uint8_t, CommandBehaviour> behaviours;
    std::uint32_t replyDelayMs = 0;
    StreamFaults faults;
    std::map<const FaultRule*, std::uint64_t> ruleCounters;
    std::deque<int> batteryScript;

    std::vector<TraceEntry> trace;
    std::deque<Emission> outbox;
    FirmwareStats stats;

    struct Pending {
        std::uint64_t dueUs;
        std::uint64_t seq;
        std::uint64_t linkGeneration;
        std::function<void()> run;
    };
    std::vector<Pending> pending;
    std::uint64_t seq = 0;
    std::uint64_t linkGeneration = 0;

    std::array<StreamState, kStreamCount> streams{};
    bool sessionActive = false;
    std::uint64_t sessionStartUs = 0;
    std::optional<std::uint64_t> dropAtUs;
    std::optional<Bytes> heldPacket;
    Bytes mergeBuffer;
    std::uint32_t mergeCount = 0;

    std::mt19937_64 faultRng;
    Signals signals;

    // Link and clock (SensorFirmware.cpp).
    void schedule(std::uint64_t delayUs, std::function<void()> run);
    void runUntil(std::uint64_t targetUs);
    void linkDown();
    void dropLinkNow();
    bool hit(const FaultRule& rule);

    // Air interface (SensorFirmware.cpp).
    void notify(Characteristic characteristic, Bytes bytes);
    void pushFrame(Bytes frame);
    void flushMerged();
    void sendReplyBytes(Bytes reply);
    void sendDataPacket(Bytes packet);
    void putOnAir(const Bytes& packet);
    bool framed() const;

    // Commands (FirmwareCommands.cpp).
    void onCommand(const Bytes& request);

    // Streams (FirmwareStreams.cpp).
    void refreshStreams();
    std::optional<std::pair<std::uint64_t, Stream>> nextStreamDue() const;
    void emitStreamPacket(Stream stream);
    bool streamWanted(Stream stream) const;
    double packetPeriodUs(Stream stream) const;
    int indexWidth(Stream stream) const;
    int emgSamplesPerPacket() const;
    int emgSampleFormat() const;
    Bytes buildPacket(Stream stream, StreamState& state);
    std::size_t packetSize(Stream stream) const;
    bool packetFits(Stream stream) const;
};

std::uint32_t featureOf(Stream stream);
int maskBitOf(Stream stream);
std::uint8_t typeOf(Stream stream);
std::uint32_t defaultMask(const SensorModel& model);
int popcount64(std::uint64_t value);

} // namespace sim
