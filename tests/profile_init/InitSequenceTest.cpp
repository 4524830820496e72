// The initialisation sequence over the simulated radio: the commands each
// virtual model receives, in order (the firmware's trace is the oracle), the
// stream records and device information that result, and the answers of
// init in its edge cases.
#include "InitFixture.h"

#include <cmath>
#include <thread>

#include "MessageTexts.h"

namespace inittest {
namespace {

// The order a full init sends its commands in: identity, feature map, then
// each present modality's commands, then (subscription GATT) the mask.
struct ModelTrace {
    const char* name;
    // A factory that builds a fresh SensorModel, called once per test instance.
    sim::SensorModel (*model)();
    const char* address;
    // The full expected trace, compared after every 0x08 battery read has been erased.
    std::vector<int> codes;
};

// Every full init starts with these reads. The first four are the same reads a device-information
// fetch sends. 0x01 is the feature map, whose answer decides which commands follow.
const std::vector<int> kIdentity = {0x02, 0x03, 0x05, 0x06, 0x01};

// head is taken by value, so the caller's vector (for example kIdentity) is left as it is. For
// example, then({1, 2}, {3}) returns {1, 2, 3}.
std::vector<int> then(std::vector<int> head, const std::vector<int>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The name serves both as the instance suffix in INSTANTIATE_TEST_SUITE_P and as the PrintTo
// output. ClassicArmband expects 0x26 twice, once for the EMG stream and once for gestures.
const ModelTrace kTraces[] = {
    // Classic EMG on the command GATT: configuration read, set, package id.
    {"ClassicDuo", &sim::models::classicDuo, "C0:11:22:33:55:01", then(kIdentity, {0x46, 0x3F, 0x26})},
    // Classic EMG with gestures and motion on the subscription GATT.
    {"ClassicArmband", &sim::models::classicArmband, "C0:11:22:33:55:02",
     then(kIdentity, {0x46, 0x3F, 0x26, /*gesture*/ 0x26, /*mask*/ 0x4F})},
    // New family: EEG, ECG, breathing, IMU.
    {"NewHeadband", &sim::models::newHeadband, "C0:11:22:33:55:03",
     then(kIdentity, {0xA0, 0xA6, 0xA2, 0xA7, 0xB3, 0xAB, 0xAD, 0xB8, 0xAC, 0x4F})},
    // New family EMG (capability, function switch, configuration), IMU, PPG, magnetic angle.
    {"NewArmband", &sim::models::newArmband, "C0:11:22:33:55:04",
     then(kIdentity, {0x3E, 0x46, 0x85, 0x3F, 0x26, 0xAB, 0xAD, 0xB8, 0xAC, 0xB6, 0xB5, 0xB7, 0x26, 0x4F})},
    // New family on the command GATT: no mask at init.
    {"NewPatch", &sim::models::newPatch, "C0:11:22:33:55:05",
     then(kIdentity, {0xA0, 0xA6, 0xA2, 0xA7, 0xB3, 0xAB, 0xAD, 0xB8, 0xAC, 0xB6, 0xB5, 0xB7})},
};

// Lets gtest print a failing parameter by its name instead of a raw byte dump of the struct.
void PrintTo(const ModelTrace& c, std::ostream* os) { *os << c.name; }

// Combines the fixture's set-up with a ModelTrace parameter, so each instance gets a reset radio,
// fresh controller parameters and its own log folder.
class InitTrace : public InitTest, public ::testing::WithParamInterface<ModelTrace> {};

TEST_P(InitTrace, CommandsGoOutInTheSequenceOrder) {
    const ModelTrace& c = GetParam();
    auto sensor = addSensor(c.model(), c.address);
    auto profile = profileOf(c.address);
    ASSERT_TRUE(profile && connect(profile));
    // Cleared after connecting so the trace holds only what init sends.
    sensor->firmware()->clearTrace();

    auto answer = runInit(profile);
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_TRUE(profile->hasInit());
    // The battery read after init may follow; it is not part of the sequence.
    auto codes = commandCodes(*sensor->firmware());
    // Erase-remove drops battery reads wherever they fall, so the comparison does not depend on
    // when the refresh read lands.
    codes.erase(std::remove(codes.begin(), codes.end(), 0x08), codes.end());
    EXPECT_EQ(codes, c.codes);
}

// Instances are named after the model, for example
// Models/InitTrace.CommandsGoOutInTheSequenceOrder/NewPatch.
INSTANTIATE_TEST_SUITE_P(Models, InitTrace, ::testing::ValuesIn(kTraces),
                         [](const auto& info) { return std::string(info.param.name); });

// What a record must hold after init.
struct RecordCase {
    // Slot index as passed to streamDescriptor. The combined IMU record uses StreamTable::kAuxSlot
    // rather than a literal number.
    int slot;
    int type;
    // Compared with EXPECT_FLOAT_EQ, so fractional rates such as 31.25 and 15.625 must match to
    // within float rounding.
    float rate;
    int channels;
    int samplesPerPacket;
    // Compared with EXPECT_DOUBLE_EQ, so expected scales are written as exact quotients such as
    // 1.0 / 4096.0 or with all their printed digits.
    double scale;
};

// Pairs a model factory and address with the records it must hold. Slots that are not listed are
// not checked at all.
struct ModelRecords {
    const char* name;
    sim::SensorModel (*model)();
    const char* address;
    std::vector<RecordCase> records;
};

const ModelRecords kRecords[] = {
    // quorin: 2 channels, its own reported rate, variant-1 scale.
    {"ClassicDuo", &sim::models::classicDuo, "C0:11:22:33:56:01", {{5, 8, 1000, 2, 64, 9.022310256958008}}},
    // talvexoct keeps 500 Hz; gesture at 500 x 0.0625; motion records at 50 Hz.
    {"ClassicArmband",
     &sim::models::classicArmband,
     "C0:11:22:33:56:02",
     {{5, 8, 500, 8, 16, 9.022310256958008},
      {10, 7, 31.25, 1, 1, 1.0},
      {9, 4, 50, 3, 1, 1.0},
      {8, 5, 50, 4, 1, 1.0},
      {2, 1, 50, 3, 1, 1.0 / 65536},
      {3, 2, 50, 3, 1, 1.0 / 65536}}},
    // EEG 8 channels, ECG, breathing; impedance over EEG + ECG channels;
    // the IMU with quaternion and Euler, and the combined record.
    {"NewHeadband",
     &sim::models::newHeadband,
     "C0:11:22:33:56:03",
     {{0, 16, 250, 8, 8, 0.02235174},
      {1, 17, 250, 1, 10, 0.02235174},
      {4, 21, 50, 1, 5, 0.001},
      {7, 18, 250, 9, 1, 1.0},
      {2, 1, 50, 3, 4, 1.0 / 4096.0},
      {3, 2, 50, 3, 4, 1.0 / 16.4},
      {8, 5, 50, 4, 4, 9.313225746154785e-10},
      {9, 4, 50, 3, 4, 1.0},
      {sensor::StreamTable::kAuxSlot, 19, 50, 13, 4, 1.0}}},
    // New EMG at 500 Hz with the reported samples per packet; gesture at
    // 15.625; IMU without quaternion (6 combined channels); PPG, SpO2 and
    // the magnetic angle.
    {"NewArmband",
     &sim::models::newArmband,
     "C0:11:22:33:56:04",
     {{5, 8, 500, 8, 8, 0.0794728691744251},
      {10, 7, 15.625, 1, 1, 1.0},
      {2, 1, 100, 3, 5, 1.0 / 4096.0},
      {sensor::StreamTable::kAuxSlot, 19, 100, 6, 5, 1.0},
      {11, 24, 50, 2, 10, 1.0},
      {12, 23, 1, 2, 1, 1.0},
      {6, 13, 40, 1, 1, 1.0}}},
};

void PrintTo(const ModelRecords& c, std::ostream* os) { *os << c.name; }

class InitRecords : public InitTest, public ::testing::WithParamInterface<ModelRecords> {};

// Every listed slot must match type, rate, channel count, samples per packet and scale. Each
// record must also carry the sensor's address and the deviceName from getDeviceInfo.
TEST_P(InitRecords, StreamRecordsCarryTheReportedConfiguration) {
    const ModelRecords& c = GetParam();
    addSensor(c.model(), c.address);
    auto profile = profileOf(c.address);
    ASSERT_TRUE(profile && connect(profile));
    // Four samples per package instead of the default 1. The headband's motion records expect 4
    // samples per packet, the same number. Other expectations, such as the EMG 64 and 16, follow
    // what the sensor reports.
    auto answer = runInit(profile, 4);
    ASSERT_TRUE(answer.ok) << answer.text;
    for (const auto& r : c.records) {
        SCOPED_TRACE("slot " + std::to_string(r.slot));
        // SCOPED_TRACE makes any mismatch name its slot.
        const sensor::StreamDescriptor d = profile->streamDescriptor(r.slot);
        EXPECT_EQ(d.type, r.type);
        EXPECT_FLOAT_EQ(d.sampleRate, r.rate);
        EXPECT_EQ(d.channelCount, r.channels);
        EXPECT_EQ(d.samplesPerPacket, r.samplesPerPacket);
        EXPECT_DOUBLE_EQ(d.scale, r.scale);
        EXPECT_STREQ(d.address, c.address);
        EXPECT_STREQ(d.name, profile->getDeviceInfo().deviceName);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, InitRecords, ::testing::ValuesIn(kRecords),
                         [](const auto& info) { return std::string(info.param.name); });

// A headband init with default arguments. The device information is expected to gather the
// identity strings, the counts and rates of the configured streams, the capability rate lists and
// the applied IMU mode.
TEST_F(InitTest, DeviceInformationIsFilledFromTheSensorAndItsStreams) {
    auto model = sim::models::newHeadband();
    addSensor(model, "C0:11:22:33:57:01");
    auto profile = profileOf("C0:11:22:33:57:01");
    ASSERT_TRUE(profile && connect(profile));
    ASSERT_TRUE(runInit(profile).ok);
    const sensor::DeviceInfo info = profile->getDeviceInfo();
    EXPECT_STREQ(info.deviceName, model.name.c_str());
    EXPECT_STREQ(info.modelNumber, model.modelNumber.c_str());
    EXPECT_STREQ(info.hardwareRevision, "2.0");
    EXPECT_STREQ(info.firmwareRevision, model.firmwareRevision.c_str());
    EXPECT_EQ(info.mtu, 244);
    EXPECT_EQ(info.eegChannels, 8);
    EXPECT_EQ(info.eegSampleRate, 250);
    // The expected eegGain is a ratio against the EEG record's scale 0.02235174, rounded to the
    // nearest integer by lround.
    EXPECT_EQ(info.eegGain, std::lround(0.47683721504655063 / 0.02235174));
    EXPECT_EQ(info.eegMaxSampleRate, 1000);  // rate bits 0x07: 250, 500, 1000
    EXPECT_EQ(info.ecgChannels, 1);
    EXPECT_EQ(info.brthChannels, 1);
    EXPECT_EQ(info.brthSampleRate, 50);
    EXPECT_EQ(info.impedanceChannels, 9);
    EXPECT_EQ(info.impedanceSampleRate, 1);
    EXPECT_EQ(info.imuChannels, 13);
    EXPECT_EQ(info.quaternionChannels, 4);
    EXPECT_EQ(info.accSampleRate, 50);
    EXPECT_STRNE(info.backendName, "");
    const auto caps = profile->capabilities();
    EXPECT_EQ(caps.eegRates, (std::vector<int>{250, 500, 1000}));
    EXPECT_EQ(caps.imuRates, (std::vector<int>{50, 100, 200}));
    EXPECT_EQ(profile->imuApplied().mode, 2) << "subscription GATT configures IMU mode 2";
    EXPECT_TRUE(pollUntil([&] { return listener->deviceInfoHeard() >= 1; }));
    // The mask sent is the one the switches give: every present stream on.
    EXPECT_EQ(sensors[0]->firmware()->notifyMask(), 0x80000000u | 0x10000 | 0x20000 | 0x40000 | 0x200000 | 0x80000);
}

// The classic EMG handling is chosen from the model number text. Each case therefore overrides the
// 0x03 reply of a classicDuo and checks slot 5. The type-13 case is reported as a magnetic angle
// with EMG variant 3 instead of as EMG information.
TEST_F(InitTest, ClassicEmgModelsByModelNumber) {
    struct Case {
        const char* address;
        const char* modelNumber;
        int type;
        float rate;
        int channels;
        double scale;
    } cases[] = {
        // keeps 500 Hz although the sensor reports 1000
        {"C0:11:22:33:58:01", "Talvex Oct 2", 8, 500, 8, 9.022310256958008},
        {"C0:11:22:33:58:02", "talvexreh", 8, 1000, 8, 8.69140625},
        // the angle variant streams type 13 in the EMG slot
        {"C0:11:22:33:58:03", "ElvaroArm", 13, 1000, 1, 1.40625},
    };
    // All cases run in one test against one radio. Distinct addresses let profileOf find each new
    // sensor in the registry.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modelNumber);
        auto sensor = addSensor(sim::models::classicDuo(), c.address);
        sim::CommandBehaviour model;
        const std::string text = c.modelNumber;
        // The payload is the raw bytes of the text, with no terminator.
        model.payload = sim::Bytes(text.begin(), text.end());
        sensor->firmware()->setCommandBehaviour(0x03, model);
        auto profile = profileOf(c.address);
        ASSERT_TRUE(profile && connect(profile));
        ASSERT_TRUE(runInit(profile).ok);
        const auto d = profile->streamDescriptor(5);
        EXPECT_EQ(d.type, c.type);
        EXPECT_FLOAT_EQ(d.sampleRate, c.rate);
        EXPECT_EQ(d.channelCount, c.channels);
        EXPECT_DOUBLE_EQ(d.scale, c.scale);
        const auto info = profile->getDeviceInfo();
        if (c.type == 13) {
            EXPECT_EQ(info.magAngleChannels, 1);
            EXPECT_EQ(info.magAngleSampleRate, 1000);
            EXPECT_EQ(profile->getEmgVariant(), 3);
        } else {
            EXPECT_EQ(info.emgChannels, c.channels);
            EXPECT_EQ(info.emgSampleRate, static_cast<int>(c.rate));
        }
    }
}

// A 20 ms reply delay keeps the first init running while two more are started. All three answer
// true, tagged 1, 2 and 3 in call order. The trace holds a single 0x01 feature-map read, so the
// later calls joined the running sequence rather than starting their own.
TEST_F(InitTest, ASecondInitWhileOneRunsSharesItsAnswerInCallOrder) {
    auto sensor = addSensor(sim::models::newHeadband(), "C0:11:22:33:59:01");
    auto profile = profileOf("C0:11:22:33:59:01");
    ASSERT_TRUE(profile && connect(profile));
    sensor->firmware()->clearTrace();
    sensor->firmware()->setReplyDelayMs(20);
    Answers answers;
    profile->init(1, 0, answers.make(1), 0);
    EXPECT_FALSE(profile->hasInit()) << "not while it runs";
    profile->init(1, 0, answers.make(2), 0);
    profile->init(1, 0, answers.make(3), 0);
    ASSERT_TRUE(answers.waitFor(3));
    const auto all = answers.all();
    ASSERT_EQ(all.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i].tag, i + 1);
        EXPECT_TRUE(all[i].ok) << all[i].text;
    }
    auto codes = commandCodes(*sensor->firmware());
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x01), 1) << "one sequence ran";
}

// A feature map of four zero bytes ends init after the identity reads. The answer is true with an
// empty text, yet hasInit stays false. Only the subscription-GATT model still sends the 0x4F mask,
// so that case expects kIdentity followed by 0x4F.
TEST_F(InitTest, FeatureMapZeroAnswersTrueButLeavesTheSensorUninitialised) {
    struct Case {
        const char* name;
        sim::SensorModel (*model)();
        const char* address;
        bool sendsMask;
    } cases[] = {{"command GATT", &sim::models::classicDuo, "C0:11:22:33:5A:01", false},
                 {"subscription GATT", &sim::models::newArmband, "C0:11:22:33:5A:02", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sensor = addSensor(c.model(), c.address);
        sim::CommandBehaviour zero;
        zero.payload = sim::Bytes{0, 0, 0, 0};
        sensor->firmware()->setCommandBehaviour(0x01, zero);
        auto profile = profileOf(c.address);
        ASSERT_TRUE(profile && connect(profile));
        sensor->firmware()->clearTrace();
        auto answer = runInit(profile);
        EXPECT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.text, "");
        EXPECT_FALSE(profile->hasInit());
        auto codes = commandCodes(*sensor->firmware());
        codes.erase(std::remove(codes.begin(), codes.end(), 0x08), codes.end());
        auto expected = kIdentity;
        if (c.sendsMask) expected.push_back(0x4F);
        EXPECT_EQ(codes, expected);
    }
}

// Each case makes one command misbehave on a fresh headband and expects init to answer false with
// the text for that step. The counter n gives the eight cases the addresses 5B:01 to 5B:08.
TEST_F(InitTest, FailuresEndTheSequenceWithTheirText) {
    struct Case {
        const char* name;
        std::uint8_t code;
        sim::CommandBehaviour behaviour;
        std::string text;
    };
    sim::CommandBehaviour noChannels;
    noChannels.payload = sim::Bytes{0x07, 0, 8, 24};  // an EEG capability of 0 channels
    sim::CommandBehaviour refused;
    refused.status = 3;
    const Case cases[] = {
        {"EEG capability of 0 channels", 0xA6, noChannels, sensor::textInitSubStepFailed()},
        {"EEG configuration refused", 0xA0, refused, sensor::textIniteegError()},
        {"ECG configuration refused", 0xA2, refused, sensor::textInitecgError()},
        {"breathing configuration refused", 0xB3, refused, sensor::textInitbrthError()},
        {"IMU configuration refused", 0xAC, refused, sensor::textInitimuError()},
        {"feature map refused", 0x01, refused, sensor::textGetfeaturemapError()},
        {"firmware revision refused", 0x06, refused, sensor::textGetDeviceInfoFailed()},
        {"mask refused", 0x4F, refused, sensor::textSetdatanotifyswitchError()},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Incremented before use, so the first case gets the suffix 01.
        const std::string address = "C0:11:22:33:5B:0" + std::to_string(++n);
        auto sensor = addSensor(sim::models::newHeadband(), address);
        sensor->firmware()->setCommandBehaviour(c.code, c.behaviour);
        auto profile = profileOf(address);
        ASSERT_TRUE(profile && connect(profile));
        auto answer = runInit(profile);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, c.text);
    }
}

// On a patch, a refused ECG capability read (0xA7) does not fail init. The ECG rate list stays
// empty, while slot 1 still gets its single channel.
TEST_F(InitTest, AFailedEcgCapabilityOnlyLogs) {
    auto sensor = addSensor(sim::models::newPatch(), "C0:11:22:33:5C:01");
    sim::CommandBehaviour refused;
    refused.status = 1;
    sensor->firmware()->setCommandBehaviour(0xA7, refused);
    auto profile = profileOf("C0:11:22:33:5C:01");
    ASSERT_TRUE(profile && connect(profile));
    auto answer = runInit(profile);
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_TRUE(profile->capabilities().ecgRates.empty());
    EXPECT_EQ(profile->streamDescriptor(1).channelCount, 1);
    // The EEG of this model: 500 Hz, 10 samples per packet, batches of one
    // step: room for 100 packets or 5 s (2513 batches).
    std::lock_guard lock(profile->streams().mutex());
    // The slot's ring is read while holding the lock that the stream table exposes.
    EXPECT_EQ(profile->streams().slot(0).ring.capacity(), 2513);
}

// Without a connection, init must answer synchronously. The callback records its thread id, and
// the test compares it with its own, so an answer delivered on a worker thread would fail this
// check.
TEST_F(InitTest, InitBeforeConnectingIsRefusedOnTheCallersThread) {
    addSensor(sim::models::classicDuo(), "C0:11:22:33:5D:01");
    auto profile = profileOf("C0:11:22:33:5D:01");
    ASSERT_TRUE(profile);
    std::thread::id answeredOn;
    bool ok = true;
    std::string text;
    profile->init(1, 0, [&](bool ok_, const std::string& text_) {
        answeredOn = std::this_thread::get_id();
        ok = ok_;
        text = text_;
    }, 0);
    EXPECT_EQ(answeredOn, std::this_thread::get_id());
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, sensor::textErrorPleaseConnectFirst());
    // The refusal left nothing running: a connected init goes ahead.
    ASSERT_TRUE(connect(profile));
    EXPECT_TRUE(runInit(profile).ok);
}

// The hook makes only the next worker start fail. The answer carries textHiddenForInitWorker. The
// second init then succeeds and sets hasInit, which shows the failed start left no sequence marked
// as running.
TEST_F(InitTest, AWorkerThatCannotStartLeavesNothingRunning) {
    addSensor(sim::models::classicDuo(), "C0:11:22:33:5E:01");
    auto profile = profileOf("C0:11:22:33:5E:01");
    ASSERT_TRUE(profile && connect(profile));
    sensor::SensorProfileImpl::failNextInitWorkerStartForTesting();
    auto answer = runInit(profile);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, sensor::textHiddenForInitWorker());
    auto again = runInit(profile);
    EXPECT_TRUE(again.ok) << again.text;
    EXPECT_TRUE(profile->hasInit());
}

// The firmware never replies to 0x06, and the command time-out is raised to 10 s. An answer within
// 5 s can therefore only come from the dropped link ending the wait. That answer is false, with
// the device-information failure text.
TEST_F(InitTest, ClosingTheLinkDuringTheDeviceInformationWaitGivesNoSuccess) {
    auto sensor = addSensor(sim::models::newHeadband(), "C0:11:22:33:5F:01");
    auto profile = profileOf("C0:11:22:33:5F:01");
    ASSERT_TRUE(profile && connect(profile));
    sim::CommandBehaviour silent;
    silent.noReply = true;
    sensor->firmware()->setCommandBehaviour(0x06, silent);
    sensor::ControllerParams::set("CMD_TIMEOUT_MS", 10000);
    Answers answers;
    profile->init(1, 0, answers.make(), 0);
    // Waiting until 0x06 appears in the trace makes sure the link drops while that read is
    // outstanding, not before the sequence reaches it.
    ASSERT_TRUE(pollUntil([&] {
        auto codes = commandCodes(*sensor->firmware());
        return std::find(codes.begin(), codes.end(), 0x06) != codes.end();
    }));
    radio().dropLink(sim::parseAddress("C0:11:22:33:5F:01"));
    ASSERT_TRUE(answers.waitFor(1, 5s)) << "answered well before the command time-out";
    EXPECT_FALSE(answers.first().ok);
    EXPECT_EQ(answers.first().text, sensor::textGetDeviceInfoFailed());
    EXPECT_FALSE(profile->hasInit());
}

// After the profile was shut down, init still answers, every time.
TEST_F(InitTest, InitAfterShutdownIsAnsweredEveryTime) {
    addSensor(sim::models::newHeadband(), "C0:11:22:33:5F:02");
    auto profile = profileOf("C0:11:22:33:5F:02");
    ASSERT_TRUE(profile && connect(profile));
    // After shutdown, each of the two inits must answer false within 3 s with a non-empty text;
    // the exact wording is not checked.
    profile->shutdown();
    for (int tag = 1; tag <= 2; ++tag) {
        SCOPED_TRACE(tag);
        Answers answers;
        profile->init(1, 0, answers.make(tag), 0);
        ASSERT_TRUE(answers.waitFor(1, 3s));
        EXPECT_FALSE(answers.first().ok);
        EXPECT_FALSE(answers.first().text.empty());
    }
}

// An init waiting for the sensor to settle after its function switch keeps
// that wait when a later init (after a reconnection) waits for the same:
// both are answered.
TEST_F(InitTest, TwoSettleWaitsDoNotReplaceOneAnother) {
    // A 1000 settle wait keeps the first init waiting after its 0x85 switch when the link drops.
    // The last line restores the fixture's value of 20.
    sensor::SensorProfileImpl::setFunctionSwitchSettleMsForTesting(1000);
    auto sensor = addSensor(sim::models::newArmband(), "C0:11:22:33:5F:03");
    auto profile = profileOf("C0:11:22:33:5F:03");
    ASSERT_TRUE(profile && connect(profile));
    auto switches = [&] {
        auto codes = commandCodes(*sensor->firmware());
        return std::count(codes.begin(), codes.end(), 0x85);
    };
    Answers first, second;
    profile->init(1, 0, first.make(1), 0);
    ASSERT_TRUE(pollUntil([&] { return switches() == 1; }));
    // Dropping the link from the sensor's side starts the profile's automatic reconnection. The
    // test waits for that log line and for the ready state before starting the second init.
    sensor->firmware()->dropLink();
    ASSERT_TRUE(pollUntil([&] {
        return allLogs().find("auto reconnect: connecting") != std::string::npos &&
               profile->getState() == sensor::kStateReady;
    }));
    profile->init(1, 0, second.make(2), 0);
    EXPECT_TRUE(pollUntil([&] { return switches() >= 2; }));
    EXPECT_TRUE(second.waitFor(1, 5s));
    EXPECT_TRUE(first.waitFor(1, 5s)) << "the first init's settle wait was dropped";
    sensor::SensorProfileImpl::setFunctionSwitchSettleMsForTesting(20);
}

}  // namespace
}  // namespace inittest

namespace inittest {
namespace {

// Each case replaces the 0x01 reply with a feature map that names a stream without the stream it
// depends on. The test then checks the commands that follow kIdentity, the type of one slot (0
// meaning empty), and that gesture and impedance counts stay 0.
TEST_F(InitTest, FeatureMapsWithoutTheStreamsTheyDependOn) {
    struct Case {
        const char* name;
        sim::SensorModel (*model)();
        const char* address;
        std::uint32_t featureMap;
        std::vector<int> codesAfterIdentity;
        int slot;
        int expectedType;  // 0: the slot stays empty
    } cases[] = {
        // A classic motion-only sensor is asked to number its packets first.
        {"classic motion only", &sim::models::classicArmband, "C0:11:22:33:62:01", 0x40 | 0x80, {0x26, 0x4F}, 2, 1},
        // Gestures of a new-family sensor come with its EMG only.
        {"new gesture without EMG", &sim::models::newArmband, "C0:11:22:33:62:02", 0x80000000u | 0x1000, {0x4F}, 10, 0},
        // Impedance over no EEG, ECG or EMG channels has no record.
        {"impedance alone", &sim::models::newHeadband, "C0:11:22:33:62:03", 0x80000000u | 0x1000000, {0x4F}, 7, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sensor = addSensor(c.model(), c.address);
        sim::CommandBehaviour map;
        // The map is packed little-endian, lowest byte first, as four bytes.
        map.payload = sim::Bytes{static_cast<std::uint8_t>(c.featureMap), static_cast<std::uint8_t>(c.featureMap >> 8),
                                 static_cast<std::uint8_t>(c.featureMap >> 16),
                                 static_cast<std::uint8_t>(c.featureMap >> 24)};
        sensor->firmware()->setCommandBehaviour(0x01, map);
        auto profile = profileOf(c.address);
        ASSERT_TRUE(profile && connect(profile));
        sensor->firmware()->clearTrace();
        auto answer = runInit(profile);
        ASSERT_TRUE(answer.ok) << answer.text;
        auto codes = commandCodes(*sensor->firmware());
        codes.erase(std::remove(codes.begin(), codes.end(), 0x08), codes.end());
        EXPECT_EQ(codes, then(kIdentity, c.codesAfterIdentity));
        EXPECT_EQ(profile->streamDescriptor(c.slot).type, c.expectedType);
        const auto info = profile->getDeviceInfo();
        // Both counts are checked in every case, not only in the gesture and impedance ones.
        EXPECT_EQ(info.gestureChannels, 0);
        EXPECT_EQ(info.impedanceChannels, 0);
    }
}

}  // namespace
}  // namespace inittest
