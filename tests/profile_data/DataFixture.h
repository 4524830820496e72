#pragma once
// The data path of a live profile over the simulated radio: the set-up of
// the initialisation tests, a delegate that keeps every delivered sample by
// stream type, and a tap on the virtual sensor's notifications that the
// test harness's own frame reader turns into the packets that were sent.
#include <filesystem>
#include <set>

#include "../profile_init/InitFixture.h"
#include "../sim/Harness.h"
#include "SensorSample.h"
#include "StreamRecord.h"

namespace datatest {

using namespace std::chrono_literals;
using inittest::Answers;
using testsupport::pollUntil;

class DataListener : public inittest::Listener {
public:
    void onSensorData(std::shared_ptr<sensor::SensorProfile>, const std::vector<sensor::SensorData>& data) override {
        std::lock_guard lock(mutex);
        for (const auto& batch : data) {
            const sensor::StreamDescriptor& d = *batch.stream;
            descriptors[d.type] = d;
            auto& out = samples[d.type];
            // Step by step, every carried channel: the order the packets hold them in.
            for (int s = 0; s < d.batchSamples; ++s)
                for (int c = 0; c < d.channelCount && c < 64; ++c)
                    if ((d.channelMask >> c) & 1) out.push_back(batch.samples[c * d.batchSamples + s]);
            ++batches[d.type];
        }
    }
    void onDataTransferChanged(std::shared_ptr<sensor::SensorProfile>, bool running) override {
        std::lock_guard lock(mutex);
        transfer.push_back(running);
    }
    void onMessage(std::shared_ptr<sensor::SensorProfile>, const std::string& text) override {
        std::lock_guard lock(mutex);
        messages.push_back(text);
    }

    int batchesOf(int type) {
        std::lock_guard lock(mutex);
        auto it = batches.find(type);
        return it == batches.end() ? 0 : it->second;
    }
    int totalBatches() {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& [type, count] : batches) n += count;
        return n;
    }
    std::vector<sensor::SensorSample> samplesOf(int type) {
        std::lock_guard lock(mutex);
        return samples[type];
    }
    sensor::StreamDescriptor descriptorOf(int type) {
        std::lock_guard lock(mutex);
        return descriptors[type];
    }
    std::vector<std::string> messagesHeard() {
        std::lock_guard lock(mutex);
        return messages;
    }
    std::vector<bool> transfers() {
        std::lock_guard lock(mutex);
        return transfer;
    }

private:
    std::map<int, std::vector<sensor::SensorSample>> samples;
    std::map<int, sensor::StreamDescriptor> descriptors;
    std::map<int, int> batches;
    std::vector<bool> transfer;
    std::vector<std::string> messages;
};

// Every data notification the virtual sensor put on the air.
// The firmware's driver thread holds it through the tap, so it outlives the test.
class AirTap : public std::enable_shared_from_this<AirTap> {
public:
    void attach(sim::SensorFirmware& firmware) {
        firmware.setTap([self = shared_from_this()](const sim::Emission& e) {
            if (e.kind != sim::Emission::Kind::Notify || e.characteristic != sim::Characteristic::Data) return;
            std::lock_guard lock(self->mutex);
            self->notifications.push_back(e.bytes);
        });
    }
    // The data packets in the notifications, cut by the harness's reader.
    std::vector<simtest::Packet> packets(bool framed, bool crc16) {
        std::lock_guard lock(mutex);
        std::vector<simtest::Packet> out;
        simtest::FrameReader reader(crc16);
        for (const auto& n : notifications) {
            if (!framed) {
                out.push_back({n, 0});
                continue;
            }
            const std::size_t before = reader.frames.size();
            reader.feed(n);
            for (std::size_t i = before; i < reader.frames.size(); ++i)
                if (reader.frames[i].checkOk && reader.frames[i].start == 0x55)
                    out.push_back({reader.frames[i].payload, 0});
        }
        return out;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return notifications.size();
    }
    std::vector<sim::Bytes> all() {
        std::lock_guard lock(mutex);
        return notifications;
    }

private:
    std::mutex mutex;
    std::vector<sim::Bytes> notifications;
};

class DataTest : public inittest::InitTest {
protected:
    // A stop's drain in these tests: bounded, and looked at often.
    static constexpr int kDrainLimitMs = 2000;
    static constexpr int kDrainPollMs = 5;

    void SetUp() override {
        InitTest::SetUp();
        listener = data;
        sensor::SensorProfileImpl::setDrainWaitForTesting(kDrainLimitMs, kDrainPollMs);
    }

    // A connected and initialised profile of `model` with the data listener,
    // recording to `capturePath` when one is given.
    std::shared_ptr<sensor::SensorProfileImpl> readySensor(sim::SensorModel model, const std::string& address,
                                                           const std::filesystem::path& capturePath = {}) {
        sensor = addSensor(std::move(model), address);
        tap->attach(*sensor->firmware());
        auto profile = profileOf(address);
        if (!profile) return nullptr;
        if (!capturePath.empty()) profile->requestCapturePath(capturePath.string());
        if (!connect(profile)) return nullptr;
        auto init = runInit(profile, 1);
        EXPECT_TRUE(init.ok) << init.text;
        return init.ok ? profile : nullptr;
    }

    static Answers::Answer start(const std::shared_ptr<sensor::SensorProfileImpl>& profile, int timeoutMs = 0) {
        Answers answers;
        profile->startDataNotification(timeoutMs, answers.make());
        if (!answers.waitFor(1)) return {-1, false, "<no answer>"};
        return answers.first();
    }
    static Answers::Answer stop(const std::shared_ptr<sensor::SensorProfileImpl>& profile, int timeoutMs = 0) {
        Answers answers;
        profile->stopDataNotification(timeoutMs, answers.make());
        if (!answers.waitFor(1)) return {-1, false, "<no answer>"};
        return answers.first();
    }

    // The masks of every SET_DATA_NOTIF_SWITCH the sensor received.
    std::vector<std::uint32_t> switchMasks() {
        std::vector<std::uint32_t> masks;
        for (const auto& c : sensor->firmware()->commandsReceived())
            if (c.size() == 5 && c[0] == 0x4F)
                masks.push_back(c[1] | (c[2] << 8) | (c[3] << 16) | (std::uint32_t{c[4]} << 24));
        return masks;
    }

    std::shared_ptr<DataListener> data = std::make_shared<DataListener>();
    std::shared_ptr<sim::VirtualSensor> sensor;
    std::shared_ptr<AirTap> tap = std::make_shared<AirTap>();
};

// The data tests that read the captures a session leaves: generated
// captures go to `root`, a folder of the test's own.
class CaptureDataTest : public DataTest {
protected:
    void SetUp() override {
        DataTest::SetUp();
        root = keepCapturesInLogDir();
    }
    std::filesystem::path root;
};

}  // namespace datatest
