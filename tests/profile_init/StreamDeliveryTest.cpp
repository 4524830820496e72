// Stream records of an initialised profile and their delivery to the
// delegate: a delegate that switches its own sensor's data transfer from
// onSensorData is refused instead of waiting for the parser it runs on;
// delivered references outlive a re-sized ring; repeated reconnections and
// inits reuse the retired sample buffers.
#include "InitFixture.h"

#include "MessageTexts.h"

namespace inittest {
namespace {

class DataListener : public Listener {
public:
    void onSensorData(std::shared_ptr<sensor::SensorProfile> profile,
                      const std::vector<sensor::SensorData>& data) override {
        {
            std::lock_guard lock(mutex);
            for (const auto& batch : data) {
                delivered.push_back(batch);
                values.push_back(batch.samples[0].value);
            }
        }
        if (switchFromInside)
            profile->startDataNotification(0, [this](bool ok, const std::string& text) {
                std::lock_guard lock(mutex);
                switchAnswers.emplace_back(ok, text);
            });
    }
    std::vector<sensor::SensorData> batches() {
        std::lock_guard lock(mutex);
        return delivered;
    }
    std::vector<std::pair<bool, std::string>> answers() {
        std::lock_guard lock(mutex);
        return switchAnswers;
    }
    std::vector<float> values;
    bool switchFromInside = false;

private:
    std::vector<sensor::SensorData> delivered;
    std::vector<std::pair<bool, std::string>> switchAnswers;
};

// Writes one sample step of the EEG record (every channel) and delivers.
void writeEegStep(sensor::SensorProfileImpl& profile, float value) {
    auto& table = profile.streams();
    std::lock_guard lock(table.mutex());
    sensor::StreamRecord& eeg = table.slot(0);
    for (int c = 0; c < eeg.info.channelCount; ++c) {
        sensor::SensorSample sample;
        sample.channel = c;
        sample.sampleIndex = static_cast<std::int32_t>(eeg.ring.samplesWritten());
        sample.value = value + static_cast<float>(c);
        eeg.ring.write(c, sample);
    }
    eeg.ring.advance();
    profile.deliverBatches(eeg);
}

TEST_F(InitTest, ADelegateSwitchingItsOwnStreamFromOnSensorDataIsRefused) {
    auto data = std::make_shared<DataListener>();
    listener = data;
    addSensor(sim::models::newHeadband(), "C0:11:22:33:61:01");
    auto profile = profileOf("C0:11:22:33:61:01");
    ASSERT_TRUE(profile && connect(profile));
    ASSERT_TRUE(runInit(profile, 1).ok);
    profile->setDataTransferOnForTesting(true);
    data->switchFromInside = true;
    // Delivered at once under the stream mutex (the test-only path): would
    // never return if the switch waited for it.
    writeEegStep(*profile, 10.0f);
    ASSERT_EQ(data->batches().size(), 1u);
    ASSERT_TRUE(pollUntil([&] { return data->answers().size() == 1; }));
    EXPECT_FALSE(data->answers()[0].first);
    EXPECT_EQ(data->answers()[0].second, sensor::textHiddenForSwitchInDelivery());
    // Outside onSensorData the same request is not turned away for that reason.
    Answers outside;
    profile->startDataNotification(0, outside.make());
    ASSERT_TRUE(outside.waitFor(1));
    EXPECT_NE(outside.first().text, sensor::textHiddenForSwitchInDelivery());
}

TEST_F(InitTest, DeliveredReferencesStayValidAfterARingIsResized) {
    auto data = std::make_shared<DataListener>();
    listener = data;
    auto sensor = addSensor(sim::models::newHeadband(), "C0:11:22:33:61:02");
    auto profile = profileOf("C0:11:22:33:61:02");
    ASSERT_TRUE(profile && connect(profile));
    ASSERT_TRUE(runInit(profile, 1).ok);
    profile->setDataTransferOnForTesting(true);
    writeEegStep(*profile, 42.0f);
    ASSERT_EQ(data->batches().size(), 1u);
    const sensor::SensorData first = data->batches()[0];
    EXPECT_EQ(first.stream->type, 16);
    EXPECT_EQ(first.stream->channelCount, 8);

    // The sensor now reports four EEG channels: a re-init re-sizes the ring.
    sim::CommandBehaviour four;
    four.payload = sim::Bytes{0x07, 4, 8, 24};
    sensor->firmware()->setCommandBehaviour(0xA6, four);
    ASSERT_TRUE(runInit(profile, 1).ok);
    EXPECT_EQ(profile->streamDescriptor(0).channelCount, 4);
    // The old batch still reads as it was delivered (ASan checks the memory).
    EXPECT_FLOAT_EQ(first.samples[0].value, 42.0f);
    EXPECT_FLOAT_EQ(first.samples[7].value, 49.0f);
}

TEST_F(InitTest, MemoryStaysFlatOverTwoHundredReconnectionsAndInits) {
    addSensor(sim::models::newHeadband(), "C0:11:22:33:61:03");
    auto profile = profileOf("C0:11:22:33:61:03");
    ASSERT_TRUE(profile);
    auto& pool = profile->streams().pool();
    std::size_t allocations = 0, retired = 0;
    for (int cycle = 1; cycle <= 200; ++cycle) {
        {
            Answers connected;
            profile->connect(connected.make());
            ASSERT_TRUE(connected.waitFor(1)) << "cycle " << cycle << ": connect not answered";
            ASSERT_TRUE(connected.first().ok) << "cycle " << cycle << ": " << connected.first().text;
        }
        auto answer = runInit(profile, 1);
        ASSERT_TRUE(answer.ok) << "cycle " << cycle << ": " << answer.text;
        ASSERT_TRUE(disconnect(profile)) << "cycle " << cycle;
        if (cycle == 3) {
            allocations = pool.allocations();
            retired = pool.retiredBuffers();
        }
    }
    EXPECT_EQ(pool.allocations(), allocations) << "later inits reuse retired buffers";
    EXPECT_EQ(pool.retiredBuffers(), retired);
}

TEST_F(InitTest, StreamClocksTakeTheFirstNotificationAfterTheBase) {
    addSensor(sim::models::newHeadband(), "C0:11:22:33:61:04");
    auto profile = profileOf("C0:11:22:33:61:04");
    ASSERT_TRUE(profile && connect(profile));
    ASSERT_TRUE(runInit(profile, 1).ok);
    profile->setStreamBaseTime(1000);
    EXPECT_EQ(profile->maxStreamElapsedMs(), 0u) << "no notification yet";
    profile->rebaseStreamClocks(1250);
    EXPECT_EQ(profile->maxStreamElapsedMs(), 250u);
    profile->rebaseStreamClocks(5000);
    EXPECT_EQ(profile->maxStreamElapsedMs(), 250u) << "only the first notification after the base counts";
    EXPECT_DOUBLE_EQ(profile->streamDescriptor(0).baseSeconds, 1.0);
}

}  // namespace
}  // namespace inittest
