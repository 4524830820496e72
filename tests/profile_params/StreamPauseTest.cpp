// Changes that need streaming paused: the trace of the virtual sensor shows
// the stop, the change and the restart in order, and the answers name what
// failed.
#include "ParamFixture.h"

namespace paramtest {
namespace {

class StreamPauseTest : public ParamTest {
protected:
    std::shared_ptr<sensor::SensorProfileImpl> streaming(sim::SensorModel model, const std::string& address) {
        auto profile = ready(std::move(model), address);
        if (!profile) return nullptr;
        inittest::Answers started;
        profile->startDataNotification(0, started.make());
        EXPECT_TRUE(started.waitFor(1) && started.first().ok) << started.first().text;
        sensor->firmware()->clearTrace();
        return profile;
    }
    // The masks of the data switch commands the sensor received, in order.
    std::vector<std::uint32_t> switchMasks() {
        std::vector<std::uint32_t> masks;
        for (const auto& command : sensor->firmware()->commandsReceived())
            if (command.size() >= 5 && command[0] == 0x4F)
                masks.push_back(command[1] | command[2] << 8 | command[3] << 16 | std::uint32_t(command[4]) << 24);
        return masks;
    }
    static sim::CommandBehaviour refused() {
        sim::CommandBehaviour refuse;
        refuse.status = 3;
        return refuse;
    }
};

// Command family: the stop is the switch with mask 0, the second stop of
// the restart finds streaming already off, and the start sends the mask.
TEST_F(StreamPauseTest, RateChangeWhileStreamingStopsChangesAndRestarts) {
    auto profile = streaming(sim::models::newPatch(), "C0:11:22:45:00:01");
    ASSERT_TRUE(profile);
    EXPECT_EQ(set(profile, "IMU_SAMPLE_RATE", "100"), kOk);
    EXPECT_EQ(codes(), (std::vector<int>{0x4F, 0xAD, 0x4F}));
    const auto masks = switchMasks();
    ASSERT_EQ(masks.size(), 2u);
    EXPECT_EQ(masks[0], 0u);
    EXPECT_NE(masks[1], 0u);
    EXPECT_TRUE(profile->hasStartDataNotification());
    EXPECT_TRUE(pollUntil([&] { return sensor->firmware()->streaming(); }));
}

TEST_F(StreamPauseTest, AFailedSetterStillRestartsStreaming) {
    auto profile = streaming(sim::models::newPatch(), "C0:11:22:45:00:02");
    ASSERT_TRUE(profile);
    sensor->firmware()->setCommandBehaviour(0xAD, refused());
    EXPECT_EQ(set(profile, "IMU_SAMPLE_RATE", "100"), (Reply{"ERROR: set_imu_sample_rate fail", ""}));
    EXPECT_EQ(codes(), (std::vector<int>{0x4F, 0xAD, 0x4F}));
    EXPECT_TRUE(profile->hasStartDataNotification());
    EXPECT_EQ(get(profile, "IMU_SAMPLE_RATE"), "50");
}

TEST_F(StreamPauseTest, AFailedRestartIsTheAnswer) {
    auto profile = streaming(sim::models::newPatch(), "C0:11:22:45:00:03");
    ASSERT_TRUE(profile);
    // Every switch refused: the pause's failure only logs, the restart's is
    // the answer, although the rate itself was accepted.
    sensor->firmware()->setCommandBehaviour(0x4F, refused());
    EXPECT_EQ(set(profile, "PPG_SAMPLE_RATE", "100"), (Reply{"ERROR: restart stream fail", ""}));
    EXPECT_EQ(get(profile, "PPG_SAMPLE_RATE"), "100");
    EXPECT_FALSE(profile->hasStartDataNotification());
    EXPECT_TRUE(profile->appliedParamsCopy().empty());
}

TEST_F(StreamPauseTest, ChannelMaskWhileStreaming) {
    auto profile = streaming(sim::models::newPatch(), "C0:11:22:45:00:04");
    ASSERT_TRUE(profile);
    EXPECT_EQ(set(profile, "CHANNEL_MASK_EEG", "255x"), kOk);
    EXPECT_EQ(codes(), (std::vector<int>{0x4F, 0xA1, 0x4F}));
    const auto command = lastCommand(0xA1);
    ASSERT_EQ(command.size(), 13u);
    EXPECT_EQ(command[3], 255);  // the mask's low byte; the rest are zero
    for (int i = 4; i < 11; ++i) EXPECT_EQ(command[i], 0) << i;
    EXPECT_EQ(profile->streamDescriptor(0).channelMask, 255u);

    // A restart that fails is reported, not answered "OK".
    sensor->firmware()->clearTrace();
    sim::CommandBehaviour slow;
    slow.delayMs = 200;
    sensor->firmware()->setCommandBehaviour(0xA1, slow);
    Replies replies;
    profile->setParam(0, "CHANNEL_MASK_EEG", "15", replies.make());
    // Refuse the switch only once the stop is behind and the mask is on
    // its way, so that the refusal meets the restart.
    ASSERT_TRUE(pollUntil([&] {
        const auto seen = codes();
        return std::find(seen.begin(), seen.end(), 0xA1) != seen.end();
    }));
    sensor->firmware()->setCommandBehaviour(0x4F, refused());
    ASSERT_TRUE(replies.waitFor(1));
    EXPECT_EQ(replies.all().front(), (Reply{"ERROR: restart stream fail", ""}));
    EXPECT_EQ(profile->streamDescriptor(0).channelMask, 15u);
}

TEST_F(StreamPauseTest, ChannelMaskWhileStoppedStillStopsFirst) {
    auto profile = ready(sim::models::newPatch(), "C0:11:22:45:00:05");
    ASSERT_TRUE(profile);
    EXPECT_EQ(set(profile, "CHANNEL_MASK_EEG", "3"), kOk);
    // The stop finds streaming off and sends nothing; no start follows.
    EXPECT_EQ(codes(), (std::vector<int>{0xA1}));
    EXPECT_FALSE(profile->hasStartDataNotification());
}

// A stream switch while streaming on the command family restarts with the
// new mask.
TEST_F(StreamPauseTest, StreamSwitchWhileStreamingRestartsWithTheNewMask) {
    auto profile = streaming(sim::models::newPatch(), "C0:11:22:45:00:06");
    ASSERT_TRUE(profile);
    EXPECT_EQ(set(profile, "NTF_EEG", "OFF"), kOk);
    const auto masks = switchMasks();
    ASSERT_EQ(masks.size(), 2u);
    EXPECT_EQ(masks[0], 0u);
    EXPECT_EQ(masks[1] & (1u << 16), 0u);  // EEG off
    EXPECT_NE(masks[1] & (1u << 17), 0u);  // ECG still on
}

}  // namespace
}  // namespace paramtest
