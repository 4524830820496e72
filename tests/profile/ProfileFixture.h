#pragma once
// Shared set-up of the profile tests: the process-wide logger writing into a
// folder of this process, short connection timings, a recording delegate,
// recorded completions and in-memory sensors of both GATT layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CaptureFiles.h"
#include "ControllerParams.h"
#include "FreshTempDir.h"
#include "Logger.h"
#include "MessageTexts.h"
#include "PollUntil.h"
#include "SensorControllerImpl.h"
#include "SensorProfileImpl.h"
#include "TestBleBackend.h"

namespace profiletest {

using namespace std::chrono_literals;
namespace Prop = SensorBLE::Testing::Prop;
using SensorBLE::Testing::TestPeripheralImpl;
using testsupport::pollUntil;

inline const std::string kCmdSvc = sensor::text0000ffd000001000800000805f9b34fb();
inline const std::string kCmdCmd = sensor::text0000000200001000800000805f9b34fb();
inline const std::string kCmdData = sensor::text0000000300001000800000805f9b34fb();
inline const std::string kSubSvc = sensor::textF000ffd004514000B000000000000000();
inline const std::string kSubCmd = sensor::textF000ffe104514000B000000000000000();
inline const std::string kSubData = sensor::textF000ffe204514000B000000000000000();

// Everything the delegate heard, in order.
class RecordingDelegate : public sensor::SensorProfileDelegate {
public:
    void onStateChanged(std::shared_ptr<sensor::SensorProfile>, int state) override {
        std::lock_guard lock(mutex);
        states.push_back(state);
    }
    std::vector<int> heard() {
        std::lock_guard lock(mutex);
        return states;
    }
    bool heardState(int state) {
        std::lock_guard lock(mutex);
        return std::find(states.begin(), states.end(), state) != states.end();
    }
    void onMessage(std::shared_ptr<sensor::SensorProfile>, const std::string& text) override {
        std::lock_guard lock(mutex);
        texts.push_back(text);
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex);
        return texts;
    }

private:
    std::mutex mutex;
    std::vector<int> states;
    std::vector<std::string> texts;
};

// Completions that record (tag, ok, text) in the order they were answered.
class Answers {
public:
    struct Answer {
        int tag;
        bool ok;
        std::string text;
    };
    sensor::ProfileCompletion make(int tag) {
        return [this, tag](bool ok, const std::string& text) {
            std::lock_guard lock(mutex);
            answers.push_back({tag, ok, text});
        };
    }
    std::vector<Answer> all() {
        std::lock_guard lock(mutex);
        return answers;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return answers.size();
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
        return pollUntil([&] { return count() >= n; }, limit);
    }

private:
    std::mutex mutex;
    std::vector<Answer> answers;
};

enum class Layout { CommandFamily, SubscriptionFamily, Both, CommandWithoutData };

inline std::shared_ptr<TestPeripheralImpl> makeSensor(const std::string& address, const std::string& name,
                                                      Layout layout, std::uint16_t mtu = 244) {
    auto dev = std::make_shared<TestPeripheralImpl>(address, name);
    const std::uint8_t cmdProps = Prop::WriteCommand | Prop::Notify;
    if (layout == Layout::CommandFamily || layout == Layout::Both)
        dev->add_service(kCmdSvc, {{kCmdCmd, cmdProps, {}}, {kCmdData, Prop::Notify, {}}});
    if (layout == Layout::SubscriptionFamily || layout == Layout::Both)
        dev->add_service(kSubSvc, {{kSubCmd, cmdProps, {}}, {kSubData, Prop::Notify, {}}});
    if (layout == Layout::CommandWithoutData) dev->add_service(kCmdSvc, {{kCmdCmd, cmdProps, {}}});
    dev->set_mtu(mtu);
    return dev;
}

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        logDir = testsupport::freshTempDir("profile-log-");
        std::filesystem::create_directories(logDir);
        sensor::Logger::instance().setFileOutput(true, logDir.string());
        // Generated captures land beside the logs, not in the shared temporary folder.
        std::filesystem::create_directories(logDir / "tmp");
        sensor::capture_files::setTempRootForTesting((logDir / "tmp").string());
        sensor::ControllerParams::resetForTesting();
        sensor::ControllerParams::set("RECONNECT_DELAY_MS", 20);
        sensor::ControllerParams::set("CONNECT_TIMEOUT_MS", 3000);
        // A profile asks the process-wide controller whether Bluetooth is
        // usable, and never makes one: the test does.
        ASSERT_TRUE(sensor::SensorControllerImpl::getInstance());
    }
    void TearDown() override {
        // A task still running on a profile's loop may hold the last
        // reference; the profile answers what still waits when it goes, so
        // it must be gone before the fixture's completions are. Shut down
        // first, as the controller's termination does: a reconnection still
        // cycling would keep it busy.
        std::vector<std::weak_ptr<sensor::SensorProfileImpl>> held(profiles.begin(), profiles.end());
        for (auto& profile : profiles) profile->shutdown();
        profiles.clear();
        EXPECT_TRUE(pollUntil([&] {
            return std::all_of(held.begin(), held.end(), [](const auto& weak) { return weak.expired(); });
        })) << "a profile outlived its test";
        sensor::ControllerParams::resetForTesting();
        sensor::capture_files::setTempRootForTesting({});
    }

    // A profile with its loops, hooked to `dev`, heard by `delegate`.
    std::shared_ptr<sensor::SensorProfileImpl> profileFor(const std::shared_ptr<TestPeripheralImpl>& dev,
                                                          const std::string& name = "Band-1") {
        const std::string address = dev->address();
        auto profile = std::make_shared<sensor::SensorProfileImpl>(SensorBLE::PeripheralWrapper(dev),
                                                                   sensor::makeBLEDevice(name, address, -50), nullptr);
        profile->startEventLoops();
        profile->setDelegate(delegate);
        profiles.push_back(profile);
        return profile;
    }

    // A connected profile of `dev` whose disconnect the backend never
    // confirms, so it stays tearing down (state 4); `answers` heard the
    // connect (tag 1) and the disconnect (tag 2).
    std::shared_ptr<sensor::SensorProfileImpl> stuckInTeardown(const std::shared_ptr<TestPeripheralImpl>& dev,
                                                               Answers& answers) {
        auto profile = profileFor(dev);
        profile->connect(answers.make(1));
        EXPECT_TRUE(answers.waitFor(1));
        dev->set_disconnect_fires_callback(false);
        profile->disconnect(answers.make(2));
        EXPECT_TRUE(pollUntil([&] { return profile->getState() == 4; }));
        return profile;
    }

    // Lines of the process-wide logger for `key`, from every file (lines
    // written while the sensor has no file of its own go to the controller's).
    std::vector<std::string> logLines(const std::string& key) {
        sensor::Logger::instance().waitIdleForTesting(2s);
        std::vector<std::string> out;
        const std::string tag = "[trivox.profile." + key + "]";
        for (const auto& entry : std::filesystem::recursive_directory_iterator(logDir)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);)
                if (line.find(tag) != std::string::npos) out.push_back(line);
        }
        return out;
    }
    std::size_t linesWith(const std::string& key, const std::string& part) {
        std::size_t n = 0;
        for (const auto& line : logLines(key))
            if (line.find(part) != std::string::npos) ++n;
        return n;
    }

    std::filesystem::path logDir;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::vector<std::shared_ptr<sensor::SensorProfileImpl>> profiles;
};

}  // namespace profiletest
