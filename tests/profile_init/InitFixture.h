#pragma once
// Shared set-up of the initialisation tests over the simulated radio: the
// process-wide controller on the WinRT backend, virtual sensors with their
// firmware's command trace as the oracle, a delegate that records what it
// hears, and short timings. Each test runs in a process of its own (ctest).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CaptureFiles.h"
#include "ControllerParams.h"
#include "Logger.h"
#include "FreshTempDir.h"
#include "PollUntil.h"
#include "SensorControllerImpl.h"
#include "SensorProfileImpl.h"
#include "SimRadio.h"
#include "VirtualSensor.h"

namespace sensor {
// The tests' window on the controller's count of synchronised operations.
struct SensorControllerTestAccess {
    static std::atomic<int>& multiInFlight(SensorControllerImpl& c) { return c.multiInFlight; }
};
}  // namespace sensor

namespace inittest {

using namespace std::chrono_literals;
using testsupport::pollUntil;

// What the delegate heard, in order.
class Listener : public sensor::SensorProfileDelegate {
public:
    void onBatteryLevelChanged(std::shared_ptr<sensor::SensorProfile>, int level) override {
        std::lock_guard lock(mutex);
        battery.push_back(level);
    }
    void onDeviceInfoChanged(std::shared_ptr<sensor::SensorProfile>, const sensor::DeviceInfo&) override {
        std::lock_guard lock(mutex);
        ++deviceInfoChanges;
    }
    std::vector<int> batteryHeard() {
        std::lock_guard lock(mutex);
        return battery;
    }
    int deviceInfoHeard() {
        std::lock_guard lock(mutex);
        return deviceInfoChanges;
    }

protected:
    std::mutex mutex;
    std::vector<int> battery;
    int deviceInfoChanges = 0;
};

// (ok, text) answers in the order they arrived, with the answering thread.
class Answers {
public:
    struct Answer {
        int tag;
        bool ok;
        std::string text;
    };
    sensor::ProfileCompletion make(int tag = 0) {
        return [this, tag](bool ok, const std::string& text) {
            std::lock_guard lock(mutex);
            answers.push_back({tag, ok, text});
            arrived.notify_all();
        };
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return answers.size() >= n; });
    }
    std::vector<Answer> all() {
        std::lock_guard lock(mutex);
        return answers;
    }
    Answer first() {
        std::lock_guard lock(mutex);
        return answers.empty() ? Answer{-1, false, "<none>"} : answers.front();
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Answer> answers;
};

class InitTest : public ::testing::Test {
protected:
    void SetUp() override {
        logDir = testsupport::freshTempDir("profile_init_");
        std::filesystem::create_directories(logDir);
        sensor::Logger::instance().setFileOutput(true, logDir.string());
        // Generated captures land beside the logs, not in the shared temporary folder.
        keepCapturesInLogDir();
        radio().reset();
        sensor::ControllerParams::resetForTesting();
        sensor::ControllerParams::set("RECONNECT_DELAY_MS", 10);
        sensor::ControllerParams::set("CONNECT_TIMEOUT_MS", 5000);
        sensor::ControllerParams::set("CMD_TIMEOUT_MS", 2000);
        sensor::SensorProfileImpl::setFunctionSwitchSettleMsForTesting(20);
    }
    void TearDown() override {
        sensor::terminate();
        sensors.clear();
        radio().waitIdle();
        sensor::capture_files::setTempRootForTesting({});
        std::error_code ignored;
        std::filesystem::remove_all(logDir, ignored);
    }

    // Generated captures go to a folder of the test's own, under its log
    // folder, instead of the user's temporary folder (from SetUp on);
    // returns that folder.
    std::filesystem::path keepCapturesInLogDir() {
        const std::filesystem::path root = logDir / "tmp";
        std::filesystem::create_directories(root);
        sensor::capture_files::setTempRootForTesting(root.string());
        return root;
    }

    static sim::Radio& radio() { return sim::Radio::instance(); }
    std::shared_ptr<sensor::SensorControllerImpl> controller() { return sensor::SensorControllerImpl::getInstance(); }

    std::shared_ptr<sim::VirtualSensor> addSensor(sim::SensorModel model, const std::string& address) {
        sim::VirtualSensorOptions options;
        options.advertisingInterval = 20ms;
        auto sensor = sim::addVirtualSensor(radio(), std::move(model), "", address, options);
        sensors.push_back(sensor);
        return sensor;
    }

    // The profile of a scanned sensor, with `listener` as its delegate.
    std::shared_ptr<sensor::SensorProfileImpl> profileOf(const std::string& address) {
        // A continuous scan, ended once the sensor is in the registry.
        controller()->startScan(2000);
        EXPECT_TRUE(pollUntil([&] { return controller()->getScannedDevice(address).addressText() == address; }, 5s));
        controller()->stopScan();
        auto profile = std::dynamic_pointer_cast<sensor::SensorProfileImpl>(
            controller()->requireSensor(controller()->getScannedDevice(address)));
        if (profile) profile->setDelegate(listener);
        return profile;
    }

    static bool connect(const std::shared_ptr<sensor::SensorProfileImpl>& profile) {
        Answers answers;
        profile->connect(answers.make());
        return answers.waitFor(1) && answers.first().ok;
    }
    static bool disconnect(const std::shared_ptr<sensor::SensorProfileImpl>& profile) {
        Answers answers;
        profile->disconnect(answers.make());
        return answers.waitFor(1) && pollUntil([&] { return profile->getState() == 0; });
    }
    // init, awaited: (ok, text).
    static Answers::Answer runInit(const std::shared_ptr<sensor::SensorProfileImpl>& profile, int packageSampleCount = 1,
                                   int powerRefreshInterval = 0) {
        Answers answers;
        profile->init(packageSampleCount, 0, answers.make(), powerRefreshInterval);
        if (!answers.waitFor(1)) return {-1, false, "<no answer>"};
        return answers.first();
    }

    // Codes of the commands the sensor received, in order.
    static std::vector<int> commandCodes(const sim::SensorFirmware& firmware) {
        std::vector<int> codes;
        for (const auto& command : firmware.commandsReceived())
            if (!command.empty()) codes.push_back(command[0]);
        return codes;
    }

    std::string allLogs() {
        sensor::Logger::instance().waitIdleForTesting(2s);
        std::string out;
        for (const auto& entry : std::filesystem::directory_iterator(logDir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            out += text.str();
        }
        return out;
    }

    std::filesystem::path logDir;
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    std::vector<std::shared_ptr<sim::VirtualSensor>> sensors;
};

}  // namespace inittest
