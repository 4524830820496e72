// setParam and getParam over the simulated radio: the key table with its
// answers and the commands each key sends, value parsing, the switch tables,
// the busy rule and what is remembered for a reconnection.
#include "ParamFixture.h"

#include "MessageTexts.h"

namespace paramtest {
namespace {

const Reply kNotSupported{"Error", "Error: Not supported"};

struct KeyCase {
    const char* key;
    const char* value;
    Reply reply;
    std::vector<int> commands;
    sim::Bytes lastBytes = {};  // the last command's bytes, when given
};

// A new-family sensor on the command GATT (EEG, ECG, IMU, PPG), not
// streaming: switch changes wait for the next start, so they send nothing.
TEST_F(ParamTest, KeyTableAnswersAndCommands) {
    auto profile = ready(sim::models::newPatch(), "C0:11:22:44:00:01");
    ASSERT_TRUE(profile);
    const KeyCase cases[] = {
        {"NTF_EEG", "OFF", kOk, {}},
        {"NTF_EEG", "ON", kOk, {}},
        {"NTF_PPG_RAW", "OFF", kOk, {}},
        {"NTF_EMG", "on", kNotSupported, {}},
        {"NTF_UNKNOWN", "ON", kNotSupported, {}},
        // The filter byte without HPF (bit 2).
        {"FILTER_HPF", "OFF", kOk, {0xAA}, {0xAA, 0x0B}},
        {"FILTER_HPF", "off", kNotSupported, {}},
        {"CHANNEL_MASK_EEG", "x255", {"Error", "Error: invalid channel mask"}, {}},
        {"EEG_SAMPLE_RATE", "1000abc", {"Error: invalid sample rate: 1000abc", ""}, {}},
        {"EEG_SAMPLE_RATE", "333", {"Error: unsupported sample rate 333, valid: 250|500|1000", ""}, {}},
        // The EEG rate also sets the ECG rate: sent even when unchanged.
        {"EEG_SAMPLE_RATE", "500", kOk, {0xA1, 0xA3}},
        {"EMG_SAMPLE_RATE", "500", {"Error: sample rate capability unknown", ""}, {}},
        {"EMG_RESOLUTION", "8:x", {"Error: invalid resolution: 8:x", ""}, {}},
        {"EMG_RESOLUTION", "8", {"Error: resolution not supported on this device", ""}, {}},
        {"IMU_SAMPLE_RATE", "50", kOk, {}},
        {"IMU_SAMPLE_RATE", "100", kOk, {0xAD}},
        {"IMU_SAMPLE_RATE", "300", {"Error: unsupported sample rate 300, valid: 50|100|200", ""}, {}},
        {"PPG_SAMPLE_RATE", "100", kOk, {0xB7}},
        {"DORVAN_APP_CONTROL", "OPEN", kOk, {0x89}, {0x89, 6}},
        {"DORVAN_APP_CONTROL", "STOP", kOk, {0x89}, {0x89, 4}},
        {"DORVAN_APP_CONTROL", "open", kNotSupported, {}},
        {"DORVAN_SET_MODE", "APP_REMOTE", kOk, {0x87}, {0x87, 0x90}},
        {"DORVAN_SET_MODE", "OPEN", kNotSupported, {}},
        {"DEBUG_LOG_PATH", "False", kOk, {}},
        {"DEBUG_BLE_DATA_PATH", "False", kOk, {}},
        {"FLUSH_BLE_DATA", "", kOk, {}},
        {"SOMETHING_ELSE", "1", kNotSupported, {}},
    };
    for (const auto& c : cases) {
        sensor->firmware()->clearTrace();
        EXPECT_EQ(set(profile, c.key, c.value), c.reply) << c.key << "=" << c.value;
        EXPECT_EQ(codes(), c.commands) << c.key << "=" << c.value;
        if (!c.lastBytes.empty()) {
            EXPECT_EQ(lastCommand(c.lastBytes[0]), c.lastBytes) << c.key << "=" << c.value;
        }
    }
    EXPECT_EQ(get(profile, "IMU_SAMPLE_RATE"), "100");
    EXPECT_EQ(get(profile, "PPG_SAMPLE_RATE"), "100");
}

TEST_F(ParamTest, GetParamTable) {
    auto profile = ready(sim::models::newPatch(), "C0:11:22:44:00:02");
    ASSERT_TRUE(profile);
    const std::pair<const char*, const char*> cases[] = {
        {"NTF_IMU", "ON"},
        {"NTF_EEG", "ON"},
        {"NTF_PPG_RAW", "Error: Not supported"},
        {"FILTER", "FILTER_50HZ|ON|FILTER_60HZ|ON|FILTER_HPF|ON|FILTER_LPF|ON"},
        {"FILTER_HPF", "Error: Not supported"},
        {"EEG_SAMPLE_RATE", "500"},
        {"EEG_SAMPLE_RATE_LIST", "250|500|1000"},
        {"EMG_SAMPLE_RATE", "0"},
        {"EMG_SAMPLE_RATE_LIST", "Error: Not supported"},
        {"EMG_RESOLUTION_LIST", "Error: Not supported"},
        {"IMU_SAMPLE_RATE_LIST", "50|100|200"},
        {"PPG_SAMPLE_RATE_LIST", "50|100|200"},
        {"CHANNEL_MASK_EEG", "Error: Not supported"},
        {"DEBUG_BLE_DATA_PATH", ""},
    };
    for (const auto& [key, answer] : cases) EXPECT_EQ(get(profile, key), answer) << key;
    const std::string ntf = get(profile, "NTF");
    EXPECT_EQ(ntf.rfind("NTF_BRTH|ON|NTF_ECG|ON|", 0), 0u) << ntf;

    ASSERT_EQ(set(profile, "DEBUG_BLE_DATA_PATH", "capture.bin"), kOk);
    EXPECT_EQ(get(profile, "DEBUG_BLE_DATA_PATH"), "capture.bin");
    ASSERT_EQ(set(profile, "DEBUG_BLE_DATA_PATH", ""), kOk);
    EXPECT_EQ(get(profile, "DEBUG_BLE_DATA_PATH"), "");
}

TEST_F(ParamTest, RequestsNeedAReadyInitialisedSensor) {
    addSensor(sim::models::newPatch(), "C0:11:22:44:00:03");
    auto profile = profileOf("C0:11:22:44:00:03");
    ASSERT_TRUE(profile);
    EXPECT_EQ(set(profile, "NTF_EEG", "OFF"), (Reply{"Error", "Error: Please connect first"}));
    EXPECT_EQ(get(profile, "NTF_EEG"), "Error: Please connect first");
    ASSERT_TRUE(connect(profile));
    EXPECT_EQ(set(profile, "IMU_SAMPLE_RATE", "100"), (Reply{"Error", "Error: Not initialized"}));
    EXPECT_EQ(get(profile, "NTF_EEG"), "Error: Not initialized");
    EXPECT_NE(get(profile, "DEBUG_LOG_PATH"), "Error: Not initialized");
    // Refusals change nothing, so the next request is admitted.
    EXPECT_EQ(set(profile, "NTF_EEG", "OFF"), (Reply{"Error", "Error: Not initialized"}));
    EXPECT_TRUE(profile->appliedParamsCopy().empty());
}

TEST_F(ParamTest, ImuSwitchFansOutToItsMembers) {
    auto profile = ready(sim::models::newPatch(), "C0:11:22:44:00:04");
    ASSERT_TRUE(profile);
    ASSERT_EQ(set(profile, "NTF_IMU", "OFF"), kOk);
    for (const char* member : {"NTF_TALVEX_ACC", "NTF_TALVEX_GYRO", "NTF_TALVEX_QUAT", "NTF_TALVEX_EULER"})
        EXPECT_EQ(get(profile, member), "OFF") << member;
    EXPECT_EQ(get(profile, "NTF_IMU"), "OFF");
    const char* members[] = {"NTF_TALVEX_ACC", "NTF_TALVEX_GYRO", "NTF_TALVEX_QUAT", "NTF_TALVEX_EULER"};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(set(profile, members[i], "ON"), kOk);
        EXPECT_EQ(profile->notifySwitchesCopy()["NTF_IMU"], i == 3 ? "ON" : "OFF") << members[i];
    }
}

TEST_F(ParamTest, ASecondRequestWhileOneRunsIsTurnedAway) {
    auto profile = ready(sim::models::newPatch(), "C0:11:22:44:00:05");
    ASSERT_TRUE(profile);
    sim::CommandBehaviour slow;
    slow.delayMs = 300;
    sensor->firmware()->setCommandBehaviour(0xAD, slow);
    Replies first, second;
    profile->setParam(0, "IMU_SAMPLE_RATE", "200", first.make());
    profile->setParam(0, "NTF_EEG", "OFF", second.make());
    ASSERT_TRUE(second.waitFor(1, 1s));
    const Reply busy = second.all().front();
    EXPECT_EQ(busy.result, "Error");
    EXPECT_EQ(busy.message.size(), 57u) << busy.message;
    ASSERT_TRUE(first.waitFor(1));
    EXPECT_EQ(first.all().front(), kOk);
    // The turned-away request changed nothing; the flag is free again.
    EXPECT_EQ(get(profile, "NTF_EEG"), "ON");
    EXPECT_EQ(set(profile, "NTF_EEG", "OFF"), kOk);
}

// Only answers of "OK" are remembered (and so replayed after a
// reconnection); a refused command's "ERROR: ..." is a failure too.
TEST_F(ParamTest, RefusedCommandsAnswerTheirFailureAndAreNotRemembered) {
    auto profile = ready(sim::models::newPatch(), "C0:11:22:44:00:06");
    ASSERT_TRUE(profile);
    sim::CommandBehaviour refuse;
    refuse.status = 3;
    for (int code : {0xAA, 0x89, 0xAD, 0xB7, 0xA1}) sensor->firmware()->setCommandBehaviour(code, refuse);
    const KeyCase cases[] = {
        {"FILTER_LPF", "OFF", {"ERROR: not success", ""}, {0xAA}},
        {"DORVAN_APP_CONTROL", "CLOSE", {"Error", "Error: Unknown error"}, {0x89}},
        {"IMU_SAMPLE_RATE", "200", {"ERROR: set_imu_sample_rate fail", ""}, {0xAD}},
        {"PPG_SAMPLE_RATE", "200", {"ERROR: set_ppg_sample_rate fail", ""}, {0xB7}},
        {"EEG_SAMPLE_RATE", "1000", {"ERROR: set_eeg_sample_rate fail", ""}, {0xA1}},
    };
    for (const auto& c : cases) {
        sensor->firmware()->clearTrace();
        EXPECT_EQ(set(profile, c.key, c.value), c.reply) << c.key;
        EXPECT_EQ(codes(), c.commands) << c.key;
    }
    EXPECT_TRUE(profile->appliedParamsCopy().empty());
    // Nothing stored either: the rates stay, the filter table keeps the value.
    EXPECT_EQ(get(profile, "IMU_SAMPLE_RATE"), "50");
    EXPECT_EQ(get(profile, "EEG_SAMPLE_RATE"), "500");

    sensor->firmware()->clearCommandBehaviours();
    ASSERT_EQ(set(profile, "IMU_SAMPLE_RATE", "200"), kOk);
    ASSERT_EQ(set(profile, "NTF_EEG", "OFF"), kOk);
    ASSERT_EQ(set(profile, "IMU_SAMPLE_RATE", " 100"), kOk);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(profile->appliedParamsCopy(), (Pairs{{"NTF_EEG", "OFF"}, {"IMU_SAMPLE_RATE", " 100"}}));
}

// The sensor runs the new EEG rate once it accepted it, even when the ECG
// half of the change is refused: the profile follows it.
TEST_F(ParamTest, AcceptedEegRateIsKeptWhenTheEcgHalfFails) {
    auto profile = ready(sim::models::newPatch(), "C0:11:22:44:00:07");
    ASSERT_TRUE(profile);
    sim::CommandBehaviour refuse;
    refuse.status = 3;
    sensor->firmware()->setCommandBehaviour(0xA3, refuse);
    EXPECT_EQ(set(profile, "EEG_SAMPLE_RATE", "1000"), (Reply{"ERROR: set_eeg_sample_rate fail", ""}));
    EXPECT_EQ(codes(), (std::vector<int>{0xA1, 0xA3}));
    EXPECT_EQ(get(profile, "EEG_SAMPLE_RATE"), "1000");
    EXPECT_EQ(profile->getDeviceInfo().eegSampleRate, 1000);
    EXPECT_EQ(profile->getDeviceInfo().ecgSampleRate, 500);
}

TEST_F(ParamTest, EmgRateValuesOnANewFamilySensor) {
    auto profile = ready(sim::models::newArmband(), "C0:11:22:44:00:08");
    ASSERT_TRUE(profile);
    EXPECT_EQ(set(profile, "EMG_SAMPLE_RATE", " 1000\r\n"), kOk);
    EXPECT_EQ(codes(), (std::vector<int>{0x3F}));
    const auto command = lastCommand(0x3F);
    ASSERT_GE(command.size(), 3u);
    EXPECT_EQ(command[1] | (command[2] << 8), 1000);
    EXPECT_EQ(get(profile, "EMG_SAMPLE_RATE"), "1000");
    EXPECT_EQ(profile->getDeviceInfo().emgSampleRate, 1000);

    sensor->firmware()->clearTrace();
    EXPECT_EQ(set(profile, "EMG_SAMPLE_RATE", "1000abc"), (Reply{"Error: invalid sample rate: 1000abc", ""}));
    EXPECT_EQ(set(profile, "EMG_SAMPLE_RATE", "333"),
              (Reply{"Error: unsupported sample rate 333, valid: 250|500|1000", ""}));
    EXPECT_EQ(set(profile, "EMG_SAMPLE_RATE", "1000"), kOk);  // already running it
    EXPECT_TRUE(codes().empty());
}

TEST_F(ParamTest, ClassicEmgRateListHoldsOnlyTheCurrentRate) {
    auto profile = ready(sim::models::classicDuo(), "C0:11:22:44:00:09");
    ASSERT_TRUE(profile);
    EXPECT_EQ(get(profile, "EMG_SAMPLE_RATE_LIST"), "1000");
    EXPECT_EQ(set(profile, "EMG_SAMPLE_RATE", "1000"), kOk);
    EXPECT_EQ(set(profile, "EMG_SAMPLE_RATE", "500"),
              (Reply{"Error: unsupported sample rate 500, valid: 1000", ""}));
    EXPECT_TRUE(codes().empty());
}

// Packet length and resolution bytes of SET_EMG_RAWDATA_CONFIG on an
// 8-channel classic armband over a link with 244 bytes of payload.
TEST_F(ParamTest, EmgResolutionSizesThePacketToTheLink) {
    auto profile = ready(sim::models::classicArmband(), "C0:11:22:44:00:0A");
    ASSERT_TRUE(profile);
    EXPECT_EQ(get(profile, "EMG_RESOLUTION_LIST"), "8|12");
    struct Case {
        const char* value;
        int packetLength;  // -1: nothing sent
        int resolution;
    } cases[] = {
        {"12", 224, 12}, {"12:100", 96, 12}, {"12:5", 16, 12}, {"12", -1, 12}, {"8:5", 128, 8},
    };
    for (const auto& c : cases) {
        sensor->firmware()->clearTrace();
        EXPECT_EQ(set(profile, "EMG_RESOLUTION", c.value), kOk) << c.value;
        if (c.packetLength < 0) {
            EXPECT_TRUE(codes().empty()) << c.value;
        } else {
            ASSERT_EQ(codes(), (std::vector<int>{0x3F})) << c.value;
            const auto command = lastCommand(0x3F);
            ASSERT_GE(command.size(), 7u);
            EXPECT_EQ(command[5], c.packetLength) << c.value;
            EXPECT_EQ(command[6], c.resolution) << c.value;
        }
        EXPECT_EQ(get(profile, "EMG_RESOLUTION"), std::to_string(c.resolution)) << c.value;
    }
    EXPECT_EQ(set(profile, "EMG_RESOLUTION", "16"), (Reply{"Error: unsupported resolution 16, valid: 8|12", ""}));
    // The decoder follows the packet: 16 bytes of 12-bit samples hold one
    // sample of 8 channels.
    ASSERT_EQ(set(profile, "EMG_RESOLUTION", "12:5"), kOk);
    const auto emg = profile->streamDescriptor(5);
    EXPECT_EQ(emg.sampleFormat, 12);
    EXPECT_EQ(emg.samplesPerPacket, 1);
    EXPECT_EQ(emg.rawOffset, 0);
}

// A subscription-family sensor streams by subscribing: its switch change is
// sent at once; a mask that comes out as 0 is reported as a failure.
TEST_F(ParamTest, SubscriptionFamilySendsSwitchChangesAtOnce) {
    auto profile = ready(sim::models::newHeadband(), "C0:11:22:44:00:0B");
    ASSERT_TRUE(profile);
    EXPECT_EQ(set(profile, "NTF_EEG", "OFF"), kOk);
    EXPECT_EQ(codes(), (std::vector<int>{0x4F}));
    EXPECT_EQ(sensor->firmware()->notifyMask() & (1u << 16), 0u);  // the EEG bit
    EXPECT_NE(sensor->firmware()->notifyMask() & (1u << 17), 0u);  // ECG stays
}

// EMG and gestures are one function on a new-family sensor; the answer
// waits for the sensor to settle after the switch.
TEST_F(ParamTest, FunctionSwitchAnswersAfterTheSensorSettled) {
    auto profile = ready(sim::models::newArmband(), "C0:11:22:44:00:0C");
    ASSERT_TRUE(profile);
    sensor::SensorProfileImpl::setParamSettleMsForTesting(500);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(set(profile, "NTF_GEST", "ON"), kOk);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 500ms);
    // The switch byte: EMG on (bit 1) with gestures (bit 0); then the mask.
    EXPECT_EQ(codes(), (std::vector<int>{0x85, 0x4F}));
    EXPECT_EQ(lastCommand(0x85), (sim::Bytes{0x85, 0x03}));

    sensor::SensorProfileImpl::setParamSettleMsForTesting(20);
    sensor->firmware()->clearTrace();
    EXPECT_EQ(set(profile, "NTF_EMG", "OFF"), kOk);
    EXPECT_EQ(lastCommand(0x85), (sim::Bytes{0x85, 0x00}));
    EXPECT_EQ(get(profile, "NTF_GEST"), "OFF");
}

// A request whose step the profile's loop will no longer run (stopped, as
// at termination) is answered as for a closed sensor, not dropped.
TEST_F(ParamTest, RequestsAnswerWhenTheLoopWillNotRunThem) {
    auto profile = ready(sim::models::newArmband(), "C0:11:22:44:00:0D");
    ASSERT_TRUE(profile);
    profile->stopLoops();
    EXPECT_EQ(get(profile, "NTF_EMG"), "Error: Connect failed");
    // The function switch waits for the sensor to settle on the loop.
    EXPECT_EQ(set(profile, "NTF_GEST", "ON"), (Reply{"Error", "Error: Connect failed"}));
}

// A replay profile has no sensor to send anything to.
TEST_F(ParamTest, ReplayProfileRefusesEverySetParam) {
    auto profile = std::make_shared<sensor::SensorProfileImpl>(SensorBLE::Peripheral(), sensor::BLEDevice{}, nullptr);
    profile->startReplayEventLoops();
    EXPECT_EQ(set(profile, "NTF_EEG", "OFF"), kNotSupported);
    // The busy flag is not taken: a second request gets the same answer.
    EXPECT_EQ(set(profile, "DEBUG_BLE_DATA_PATH", "True"), kNotSupported);
}

}  // namespace
}  // namespace paramtest
