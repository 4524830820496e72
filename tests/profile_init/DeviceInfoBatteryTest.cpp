// Device information and battery level over the simulated radio: the four
// identity reads and who shares them, texts cut to their fields, the
// battery request, and the refresh after init with its reporting rule.
#include "InitFixture.h"

#include "MessageTexts.h"

namespace inittest {
namespace {

// Collects fetchDeviceInfo completions under a mutex because they can be delivered from another
// thread. The tests read answers without locking only after count() has reached the expected
// number.
struct InfoAnswers {
    std::mutex mutex;
    std::vector<std::pair<sensor::DeviceInfo, std::string>> answers;
    sensor::DeviceInfoCompletion make() {
        // The lambda captures this, so the InfoAnswers must outlive every request made with it.
        // Each test keeps it on the stack until the expected count has arrived.
        return [this](const sensor::DeviceInfo& info, const std::string& text) {
            std::lock_guard lock(mutex);
            answers.emplace_back(info, text);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return answers.size();
    }
};

// The 10 ms reply delay keeps the first fetch's reads outstanding when the second fetch is made.
// The trace therefore shows a single run of the four identity reads (0x02, 0x03, 0x05, 0x06)
// instead of two. Both callers receive the same fields with an empty text.
TEST_F(InitTest, TwoFetchesInARowReadTheSensorOnceAndShareTheAnswer) {
    auto sensor = addSensor(sim::models::newArmband(), "C0:11:22:33:60:01");
    auto profile = profileOf("C0:11:22:33:60:01");
    ASSERT_TRUE(profile && connect(profile));
    // Clearing the trace after connecting leaves only the commands sent by the two fetches.
    sensor->firmware()->clearTrace();
    sensor->firmware()->setReplyDelayMs(10);
    InfoAnswers answers;
    profile->fetchDeviceInfo(0, answers.make());
    profile->fetchDeviceInfo(0, answers.make());
    ASSERT_TRUE(pollUntil([&] { return answers.count() == 2; }));
    EXPECT_EQ(commandCodes(*sensor->firmware()), (std::vector<int>{0x02, 0x03, 0x05, 0x06}));
    for (const auto& [info, text] : answers.answers) {
        EXPECT_EQ(text, "");
        EXPECT_STREQ(info.modelNumber, "FLEX-2");
        EXPECT_STREQ(info.hardwareRevision, "3.1");
    }
}

// The fetch still answers with an empty text even though one read is refused and another
// overflows. Each problem affects only its own field, and the untouched firmware revision read
// still lands.
TEST_F(InitTest, ARejectedModelNumberKeepsTheFieldAndLongTextsAreCut) {
    auto sensor = addSensor(sim::models::newArmband(), "C0:11:22:33:60:02");
    sim::CommandBehaviour refused;
    refused.status = 1;
    // Command 0x03 answers with status 1. The model number field is then left empty instead of
    // failing the fetch.
    sensor->firmware()->setCommandBehaviour(0x03, refused);
    sim::CommandBehaviour longName;
    const std::string forty(40, 'N');
    longName.payload = sim::Bytes(forty.begin(), forty.end());
    // A 40-byte name is longer than deviceName can hold.
    sensor->firmware()->setCommandBehaviour(0x02, longName);
    auto profile = profileOf("C0:11:22:33:60:02");
    ASSERT_TRUE(profile && connect(profile));
    InfoAnswers answers;
    profile->fetchDeviceInfo(0, answers.make());
    ASSERT_TRUE(pollUntil([&] { return answers.count() == 1; }));
    EXPECT_EQ(answers.answers[0].second, "");
    const sensor::DeviceInfo info = answers.answers[0].first;
    EXPECT_STREQ(info.modelNumber, "");
    EXPECT_EQ(std::string(info.deviceName), std::string(31, 'N')) << "31 bytes and the terminator";
    EXPECT_STREQ(info.firmwareRevision, "4.0.2");
}

// No connect call is made, so the profile has no command channel. Both requests answer before
// returning, which is why count, level and text are checked without polling. Failure is marked by
// a -1 latency in the info and a -1 level.
TEST_F(InitTest, WithoutACommandChannelBothRequestsFailAtOnce) {
    addSensor(sim::models::newArmband(), "C0:11:22:33:60:03");
    auto profile = profileOf("C0:11:22:33:60:03");
    ASSERT_TRUE(profile);
    InfoAnswers info;
    profile->fetchDeviceInfo(0, info.make());
    ASSERT_EQ(info.count(), 1u);
    EXPECT_EQ(info.answers[0].second, sensor::textGetDeviceInfoFailed());
    EXPECT_EQ(info.answers[0].first.connectionLatency, -1);
    int level = 0;
    std::string text;
    profile->getBatteryLevel(0, [&](int l, const std::string& t) {
        level = l;
        text = t;
    });
    EXPECT_EQ(level, -1);
    EXPECT_EQ(text, sensor::textGetBatteryLevelFailed());
}

// Each of the three requests gets the configured 64 with an empty text; a non-empty text would
// push -100 into levels. Yet lastReportedBatteryLevel stays -1 and the delegate hears nothing.
TEST_F(InitTest, TheApplicationsBatteryRequestNeitherStoresNorReports) {
    auto sensor = addSensor(sim::models::newArmband(), "C0:11:22:33:60:04");
    sensor->firmware()->setBattery(64);
    auto profile = profileOf("C0:11:22:33:60:04");
    ASSERT_TRUE(profile && connect(profile));
    std::mutex mutex;
    std::vector<int> levels;
    for (int i = 0; i < 3; ++i)
        profile->getBatteryLevel(0, [&](int level, const std::string& text) {
            std::lock_guard lock(mutex);
            levels.push_back(text.empty() ? level : -100);
        });
    ASSERT_TRUE(pollUntil([&] {
        std::lock_guard lock(mutex);
        return levels.size() == 3;
    }));
    EXPECT_EQ(levels, (std::vector<int>{64, 64, 64}));
    EXPECT_EQ(profile->lastReportedBatteryLevel(), -1);
    EXPECT_TRUE(listener->batteryHeard().empty());
}

// Worked example with the scripted readings 80, 78, 76, 75. The first reading is reported as is
// (80). 78 is only 2 below, so 80 is reported again. 76 is 4 below, so 76 is reported. 75 is 1
// below, so 76 repeats. The delegate hears every refresh, even when the value does not move.
TEST_F(InitTest, PeriodicRefreshMovesTheReportedLevelOnlyBeyondThreePoints) {
    auto sensor = addSensor(sim::models::newHeadband(), "C0:11:22:33:60:05");
    sensor->firmware()->scriptBattery({80, 78, 76, 75});
    auto profile = profileOf("C0:11:22:33:60:05");
    ASSERT_TRUE(profile && connect(profile));
    // The third argument is the power refresh interval; a nonzero value keeps the refresh reading
    // after init.
    ASSERT_TRUE(runInit(profile, 1, 30).ok);
    ASSERT_TRUE(pollUntil([&] { return listener->batteryHeard().size() >= 4; }));
    auto heard = listener->batteryHeard();
    heard.resize(4);
    EXPECT_EQ(heard, (std::vector<int>{80, 80, 76, 76}));

    // A new link forgets the level: its first reading is taken as it is.
    ASSERT_TRUE(disconnect(profile));
    EXPECT_EQ(profile->lastReportedBatteryLevel(), -1);
    sensor->firmware()->scriptBattery({2});
    ASSERT_TRUE(connect(profile));
    const std::size_t before = listener->batteryHeard().size();
    // The scripted 2 is far from the previous 76, yet it is reported unchanged because disconnect
    // reset the last level to -1.
    ASSERT_TRUE(runInit(profile, 1, 0).ok) << "one read after init";
    ASSERT_TRUE(pollUntil([&] { return listener->batteryHeard().size() > before; }));
    EXPECT_EQ(listener->batteryHeard()[before], 2);
}

TEST_F(InitTest, NoPeriodicBatteryReadWhileASynchronisedOperationIsInFlight) {
    auto sensor = addSensor(sim::models::newHeadband(), "C0:11:22:33:60:06");
    auto profile = profileOf("C0:11:22:33:60:06");
    ASSERT_TRUE(profile && connect(profile));
    // The test access gives direct write access to the controller's count, so the test can make a
    // synchronised operation look in progress without running one.
    auto& inFlight = sensor::SensorControllerTestAccess::multiInFlight(*controller());
    inFlight = 1;
    ASSERT_TRUE(runInit(profile, 1, 20).ok);
    // Clearing after init means the window below counts only 0x08 reads made from here on.
    sensor->firmware()->clearTrace();
    auto batteryReads = [&] {
        auto codes = commandCodes(*sensor->firmware());
        return std::count(codes.begin(), codes.end(), 0x08);
    };
    // Ten refresh periods go by without a read ...
    EXPECT_FALSE(pollUntil([&] { return batteryReads() > 0; }, 200ms));
    // ... and the next period after the operation reads again.
    inFlight = 0;
    EXPECT_TRUE(pollUntil([&] { return batteryReads() > 0; }));
}

// Before connect the latency is the -1 failure value. The link parameters arrive asynchronously
// after connect, so the test polls until the latency is non-negative. It then expects a positive
// interval and at least one onDeviceInfoChanged call.
TEST_F(InitTest, ConnectionParametersReachTheDeviceInformationAndTheDelegate) {
    addSensor(sim::models::newArmband(), "C0:11:22:33:60:07");
    auto profile = profileOf("C0:11:22:33:60:07");
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->getDeviceInfo().connectionLatency, -1);
    ASSERT_TRUE(connect(profile));
    EXPECT_TRUE(pollUntil([&] { return profile->getDeviceInfo().connectionLatency >= 0; }));
    EXPECT_GT(profile->getDeviceInfo().connectionInterval, 0.0);
    EXPECT_GE(listener->deviceInfoHeard(), 1);
}

}  // namespace
}  // namespace inittest
