// The profile object: defaults, the family test, log lines, delegate and
// completion lifetimes, and answers owed when the profile goes away.
#include <future>
#include <thread>

#include "Adapter.h"
#include "ProfileFixture.h"
#include "SensorControllerImpl.h"

namespace profiletest {
namespace {

// A profile with an empty peripheral starts in state 0, with all four filter switches and all
// fourteen notify switches ON and NTF_PPG_RAW absent. Every device-information number is 0 except
// connectionLatency, which is -1, and backendName comes from the adapter.
TEST_F(ProfileTest, FreshProfileHasTheStartValues) {
    auto profile = std::make_shared<sensor::SensorProfileImpl>(SensorBLE::Peripheral(),
                                                               sensor::makeBLEDevice("Band", "C0:00:00:00:00:01", -40),
                                                               nullptr);
    EXPECT_EQ(profile->getState(), 0);
    EXPECT_FALSE(profile->hasInit());
    EXPECT_FALSE(profile->hasStartDataNotification());

    const auto filters = profile->filterSwitchesCopy();
    EXPECT_EQ(filters.size(), 4u);
    for (const char* key : {"FILTER_50HZ", "FILTER_60HZ", "FILTER_HPF", "FILTER_LPF"}) EXPECT_EQ(filters.at(key), "ON");
    const auto notify = profile->notifySwitchesCopy();
    EXPECT_EQ(notify.size(), 14u);
    for (const char* key : {"NTF_GEST", "NTF_EMG", "NTF_EEG", "NTF_ECG", "NTF_IMU", "NTF_BRTH", "NTF_IMPEDANCE",
                            "NTF_MAG_ANGLE", "NTF_PPG", "NTF_SPO2", "NTF_TALVEX_ACC", "NTF_TALVEX_GYRO",
                            "NTF_TALVEX_QUAT", "NTF_TALVEX_EULER"})
        EXPECT_EQ(notify.at(key), "ON") << key;
    EXPECT_EQ(notify.count("NTF_PPG_RAW"), 0u);

    const sensor::DeviceInfo info = profile->getDeviceInfo();
    EXPECT_EQ(info.connectionLatency, -1);
    EXPECT_EQ(std::string(info.backendName), SensorBLE::Adapter::backend_name());
    for (const char* text : {info.deviceName, info.modelNumber, info.hardwareRevision, info.firmwareRevision})
        EXPECT_EQ(std::string(text), "");
    const int numbers[] = {info.mtu, info.emgGain, info.eegGain, info.ecgGain, info.emgChannels, info.eegChannels,
                           info.ecgChannels, info.brthChannels, info.accChannels, info.gyroChannels,
                           info.magAngleChannels, info.emgSampleRate, info.gestureChannels, info.eegSampleRate,
                           info.imuChannels, info.ppgChannels, info.impedanceChannels, info.supervisionTimeout};
    for (int n : numbers) EXPECT_EQ(n, 0);
    EXPECT_EQ(info.connectionInterval, 0.0);

    const sensor::BLEDevice device = profile->getDevice();
    EXPECT_EQ(std::string(device.name), "Band");
    EXPECT_EQ(std::string(device.address), "C0:00:00:00:00:01");
    EXPECT_EQ(device.rssi, -40);
}

// A 40-character name is cut to 31 characters plus a terminator, and a longer address to its first
// 17 characters. An rssi of 70000 is narrowed to int16 the same way static_cast narrows it.
TEST(BLEDeviceRecord, RadioTextsAreCutToTheirFields) {
    const std::string longName(40, 'n');
    const sensor::BLEDevice device = sensor::makeBLEDevice(longName, "AA:BB:CC:DD:EE:FF:99", 70000);
    EXPECT_EQ(std::string(device.name), std::string(31, 'n'));
    EXPECT_EQ(device.name[31], '\0');
    EXPECT_EQ(std::string(device.address), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(device.rssi, static_cast<std::int16_t>(70000));
}

// A name starting with a classic prefix counts as the old family, with case mattering. An empty
// name counts as new. Bit 31 of the feature map makes any name new, but bit 0 alone is not what
// decides the last row.
TEST_F(ProfileTest, FamilyTest) {
    struct Case {
        const char* reportedName;
        std::uint32_t featureMap;
        bool newFamily;
    } cases[] = {
        {"talvexoct", 0, false},          // begins with a classic prefix
        {"TALVEXoct", 0, true},           // prefixes are case-sensitive
        {"", 0, true},                    // nothing reported
        {"talvexoct", 0x80000000u, true}, // bit 31 wins over the name
        {"Nimbex 2", 0, false},
        {"ULK-7", 0, false},
        {"ZUVA-1", 0, false},
        {"Elvaro", 0, false},
        {"Quorin X", 0, false},
        {"Halo EEG", 0x00000001u, true},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh profile, so no reported name or feature map carries over from the
        // row before.
        auto profile = std::make_shared<sensor::SensorProfileImpl>(
            SensorBLE::Peripheral(), sensor::makeBLEDevice("x", "C0:00:00:00:00:02", 0), nullptr);
        profile->setReportedNameForTesting(c.reportedName);
        profile->setFeatureMapForTesting(c.featureMap);
        EXPECT_EQ(profile->isNewDeviceFamily(), c.newFamily) << "'" << c.reportedName << "' map " << c.featureMap;
    }
}

// The level comes from the first letter: "W" and "warning" both give WARNING. An empty word and
// unmapped letters such as 'v' or 'x' fall back to INFO.
TEST_F(ProfileTest, LogLevelComesFromTheFirstLetterOfTheWord) {
    const std::string address = "C0:00:00:00:10:01";
    auto profile = std::make_shared<sensor::SensorProfileImpl>(SensorBLE::Peripheral(),
                                                               sensor::makeBLEDevice("x", address, 0), nullptr);
    struct Case {
        const char* word;
        const char* level;
    } cases[] = {{"warning", "[WARNING]"}, {"W", "[WARNING]"}, {"debug", "[DEBUG]"}, {"error", "[ERROR]"},
                 {"", "[INFO]"},           {"verbose", "[INFO]"}, {"x", "[INFO]"}};
    for (const auto& c : cases) profile->log(std::string("line-") + c.word, c.word);
    const auto lines = logLines(address);
    for (const auto& c : cases) {
        const std::string text = std::string("[App] line-") + c.word;
        bool found = false;
        for (const auto& line : lines)
            if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) {
                found = true;
                EXPECT_NE(line.find(c.level), std::string::npos) << line;
            }
        EXPECT_TRUE(found) << text;
    }
}

// A second startEventLoops keeps the same two distinct loops and hooks the connected callback only
// once. attachPeripheral then refuses a second device.
TEST_F(ProfileTest, StartEventLoopsMakesOnePairOfLoops) {
    auto dev = makeSensor("C0:00:00:00:00:03", "Band", Layout::CommandFamily);
    auto profile = profileFor(dev);
    auto loop = profile->profileEventLoop();
    auto data = profile->dataEventLoop();
    ASSERT_TRUE(loop && data);
    EXPECT_NE(loop, data);
    profile->startEventLoops();
    EXPECT_EQ(profile->profileEventLoop(), loop);
    EXPECT_EQ(profile->dataEventLoop(), data);
    EXPECT_EQ(dev->count("set_connected_callback"), 1u);
    // A profile with a working peripheral keeps it.
    auto other = makeSensor("C0:00:00:00:00:04", "Band", Layout::CommandFamily);
    EXPECT_FALSE(profile->attachPeripheral(SensorBLE::PeripheralWrapper(other)));
}

// An empty peripheral is refused. The first real one is adopted and gets its connected,
// disconnected and connection-parameter callbacks installed.
TEST_F(ProfileTest, AttachPeripheralAdoptsTheFirstOneAndHooksIt) {
    auto profile = std::make_shared<sensor::SensorProfileImpl>(
        SensorBLE::Peripheral(), sensor::makeBLEDevice("", "C0:00:00:00:00:05", 0), nullptr);
    profile->startEventLoops();
    EXPECT_FALSE(profile->attachPeripheral(SensorBLE::Peripheral()));
    auto dev = makeSensor("C0:00:00:00:00:05", "Band", Layout::CommandFamily);
    EXPECT_TRUE(profile->attachPeripheral(SensorBLE::PeripheralWrapper(dev)));
    EXPECT_TRUE(dev->has_connected_callback() && dev->has_disconnected_callback() && dev->has_params_callback());
}

TEST_F(ProfileTest, ConnectionParametersReachTheDeviceInformation) {
    auto dev = makeSensor("C0:00:00:00:00:06", "Band", Layout::CommandFamily);
    auto profile = profileFor(dev);
    dev->report_connection_params(7.5, 2, 4000);
    // The reported parameters reach the device information asynchronously, so latency is polled
    // before interval and timeout are compared.
    ASSERT_TRUE(pollUntil([&] { return profile->getDeviceInfo().connectionLatency == 2; }));
    EXPECT_DOUBLE_EQ(profile->getDeviceInfo().connectionInterval, 7.5);
    EXPECT_EQ(profile->getDeviceInfo().supervisionTimeout, 4000);
}

// Resetting the fixture's pointer expires the delegate at once, so the profile keeps no strong
// reference. A connect still succeeds with no delegate to notify.
TEST_F(ProfileTest, ReleasedDelegateIsNeitherCalledNorKeptAlive) {
    auto dev = makeSensor("C0:00:00:00:00:07", "Band", Layout::CommandFamily);
    auto profile = profileFor(dev);
    std::weak_ptr<RecordingDelegate> watch = delegate;
    delegate.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(profile->hasDelegate());
    Answers answers;
    profile->connect(answers.make(1));
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_TRUE(answers.all()[0].ok);
}

TEST_F(ProfileTest, CompletionPostedForAProfileDestroyedBeforeItRunsStillAnswers) {
    auto dev = makeSensor("C0:00:00:00:00:08", "Band", Layout::CommandFamily);
    auto profile = profileFor(dev);
    profiles.clear();
    std::promise<void> release;
    auto gate = release.get_future().share();
    // The blocking task keeps the loop busy, so the completion posted next cannot run before the
    // profile is destroyed.
    profile->profileEventLoop()->post([gate] { gate.wait(); });
    Answers answers;
    profile->deliverCompletion(answers.make(1), true, "");
    // The destructor stops the loop, which runs what was posted: the profile
    // is gone by then, and the caller still hears its answer.
    const auto watch = std::weak_ptr(profile);
    // The reset runs on its own thread, which leaves this thread free to open the gate that the
    // destructor's loop stop is waiting behind.
    std::thread destroyer([p = std::move(profile)]() mutable { p.reset(); });
    // The last reference is gone once the destructor runs.
    EXPECT_TRUE(pollUntil([&] { return watch.expired(); }));
    release.set_value();
    destroyer.join();
    // Exactly one answer: the completion ran after destruction and ran only once.
    EXPECT_EQ(answers.count(), 1u);
}

// A profile whose loops were never started must deliver completions on the controller's callback
// loop. The completion records whether it ran on that loop's thread.
TEST_F(ProfileTest, ProfileWithoutLoopsAnswersOnTheControllersCallbackLoop) {
    auto profile = std::make_shared<sensor::SensorProfileImpl>(
        SensorBLE::Peripheral(), sensor::makeBLEDevice("", "C0:00:00:00:00:09", 0), nullptr);
    auto callbackLoop = sensor::SensorControllerImpl::getInstance()->callbackLoop();
    ASSERT_TRUE(callbackLoop);
    std::promise<bool> onCallbackLoop;
    profile->deliverCompletion([&](bool, const std::string&) { onCallbackLoop.set_value(callbackLoop->isInLoopThread()); },
                               true, "");
    auto answer = onCallbackLoop.get_future();
    ASSERT_EQ(answer.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(answer.get());
}

}  // namespace
}  // namespace profiletest
