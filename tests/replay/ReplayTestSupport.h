#pragma once
// Helpers of the replay tests: a delegate that records what a virtual
// profile delivers (reading every sample of every batch, so that a batch
// reaching outside its ring shows under ASan), configuration blocks of a
// recorded sensor, and capture files made from them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../capture/CaptureTestSupport.h"
#include "BinConfig.h"
#include "BinRecord.h"
#include "PollUntil.h"
#include "SensorProfileImpl.h"
#include "StreamTable.h"

namespace replay_test {

using capture_test::Bytes;

// One delivered batch, copied.
struct Batch {
    int type = 0;
    int firstSampleIndex = 0;
    std::vector<float> values;  // channel by channel
    bool operator==(const Batch&) const = default;
};

class Recorder : public sensor::SensorProfileDelegate {
public:
    void onStateChanged(std::shared_ptr<sensor::SensorProfile>, int state) override {
        std::lock_guard lock(mutex);
        states.push_back(state);
    }
    void onDataTransferChanged(std::shared_ptr<sensor::SensorProfile>, bool running) override {
        std::lock_guard lock(mutex);
        transfers.push_back(running);
    }
    void onDeviceInfoChanged(std::shared_ptr<sensor::SensorProfile>, const sensor::DeviceInfo&) override {
        std::lock_guard lock(mutex);
        ++infoChanges;
    }
    void onSensorData(std::shared_ptr<sensor::SensorProfile>, const std::vector<sensor::SensorData>& data) override {
        std::lock_guard lock(mutex);
        for (const auto& d : data) {
            Batch b;
            b.type = d.stream->type;
            b.firstSampleIndex = d.firstSampleIndex;
            const std::size_t n = static_cast<std::size_t>(d.stream->channelCount) * d.stream->batchSamples;
            for (std::size_t i = 0; i < n; ++i) b.values.push_back(d.samples[i].value);
            batches.push_back(std::move(b));
            stamps.push_back(stamp ? stamp() : 0);
        }
    }

    // When set before playback: the time of each batch, from the test's clock.
    std::function<std::int64_t()> stamp;

    std::vector<Batch> allBatches() {
        std::lock_guard lock(mutex);
        return batches;
    }
    std::vector<std::int64_t> allStamps() {
        std::lock_guard lock(mutex);
        return stamps;
    }
    std::vector<int> allStates() {
        std::lock_guard lock(mutex);
        return states;
    }
    std::vector<bool> allTransfers() {
        std::lock_guard lock(mutex);
        return transfers;
    }
    int deviceInfoChanges() {
        std::lock_guard lock(mutex);
        return infoChanges;
    }

private:
    std::mutex mutex;
    std::vector<Batch> batches;
    std::vector<std::int64_t> stamps;
    std::vector<int> states;
    std::vector<bool> transfers;
    int infoChanges = 0;
};

// Stream slots of the profile and their data types.
namespace slot {
inline constexpr int kEeg = 0, kEcg = 1, kAcc = 2, kGyro = 3, kEmg = 5, kImpedance = 7, kQuaternion = 8, kEuler = 9,
                     kGesture = 10;
}

inline sensor::BinChannelEntry channel(int streamSlot, int type, double rate, int channels, int samplesPerPacket,
                                       int format, int indexWidth) {
    sensor::BinChannelEntry e;
    e.slot = static_cast<std::uint8_t>(sensor::toBinChannelSlot(static_cast<std::uint32_t>(streamSlot)));
    e.dataType = type;
    e.sampleRate = rate;
    e.scale = 1.0;
    e.channelCount = static_cast<std::uint8_t>(channels);
    e.channelMask = channels >= 64 ? ~0ULL : (1ULL << channels) - 1;
    e.samplesPerPacket = static_cast<std::uint16_t>(samplesPerPacket);
    e.samplesPerRow = 1;
    e.sampleEncoding = static_cast<std::uint8_t>(format);
    e.counterWidth = static_cast<std::uint8_t>(indexWidth);
    e.signedSamples = 1;
    return e;
}

// A new-family sensor of the subscription family with EEG, ECG, motion,
// impedance and gesture streams; every feature bit the parser looks at is set.
inline sensor::BinConfig recordedSensor() {
    sensor::BinConfig c;
    c.address = "C0:11:22:33:44:55";
    c.name = "Recorded";
    c.genericSensor = true;
    c.featureMap = static_cast<std::int32_t>(0x80000000u | (1u << 6) | (1u << 7) | (1u << 9) | (1u << 10) | (1u << 28));
    std::snprintf(c.deviceInfo.deviceName, sizeof c.deviceInfo.deviceName, "Recorded");
    c.deviceInfo.eegChannels = 4;
    c.deviceInfo.ecgChannels = 1;
    c.deviceInfo.eegSampleRate = 250;
    c.deviceInfo.ecgSampleRate = 250;
    c.channels = {
        channel(slot::kEeg, 16, 250, 4, 2, 24, 2),       channel(slot::kEcg, 17, 250, 1, 5, 24, 2),
        channel(slot::kAcc, 1, 50, 3, 1, 31, 2),         channel(slot::kGyro, 2, 50, 3, 1, 31, 2),
        channel(slot::kQuaternion, 5, 50, 4, 1, 32, 2),  channel(slot::kEuler, 4, 50, 3, 1, 32, 2),
        channel(slot::kImpedance, 18, 250, 5, 1, 0, 2),  channel(slot::kGesture, 7, 10, 1, 1, 0, 2),
    };
    return c;
}

inline sensor::BinChannelEntry* entryOf(sensor::BinConfig& c, int streamSlot) {
    const auto code = sensor::toBinChannelSlot(static_cast<std::uint32_t>(streamSlot));
    for (auto& e : c.channels)
        if (e.slot == code) return &e;
    return nullptr;
}

// An EEG packet of the recorded sensor: type, 16-bit packet index, then
// 2 samples x 4 channels of 24-bit values.
inline Bytes eegPacket(int index) {
    Bytes p{16, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)};
    for (int i = 0; i < 8; ++i) {
        const int v = 0x800000 + index * 8 + i;
        p.push_back(static_cast<std::uint8_t>(v >> 16));
        p.push_back(static_cast<std::uint8_t>(v >> 8));
        p.push_back(static_cast<std::uint8_t>(v));
    }
    return p;
}

// Waits until the profile holds no packet, queued or in hand.
inline bool drained(sensor::SensorProfileImpl& profile) {
    return testsupport::pollUntil([&] { return profile.isRawQueueEmpty() && profile.isParserIdle(); });
}

}  // namespace replay_test
