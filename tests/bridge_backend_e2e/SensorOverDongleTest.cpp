// The sensor core over a USB dongle: the controller's adapters come from the
// bridge backend (TRIVOX_BLE_BACKEND "dongle"), and a profile scans, connects,
// initialises and disconnects a virtual sensor behind the virtual dongles
// program, through the real bridge library and engine. Two sensors streaming
// through the C interface on each road: tests/capi_dongle.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ControllerParams.h"
#include "Logger.h"
#include "PollUntil.h"
#include "SensorControllerImpl.h"
#include "SensorProfileImpl.h"
#include "VirtualDonglesProcess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::pollUntil;

// The address given to the virtual dongles program in its new-patch@ device spec, and the one the
// scan must find.
const std::string kSensorAddress = "C0:11:22:33:44:88";

// Collects the results of profile completions, which may run on another thread, and lets the test
// block until one arrives.
class Answers {
public:
    // Every completion made here appends to the same list. Because they capture this, the Answers
    // object must outlive every callback.
    sensor::ProfileCompletion make() {
        return [this](bool ok, const std::string& text) {
            std::lock_guard lock(mutex);
            answers.emplace_back(ok, text);
            arrived.notify_all();
        };
    }
    // Returns the first answer received, not the latest one, or {false, "<no answer>"} once the
    // time limit passes.
    std::pair<bool, std::string> wait(std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, limit, [&] { return !answers.empty(); })) return {false, "<no answer>"};
        return answers.front();
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<bool, std::string>> answers;
};

TEST(SensorOverDongle, ScanConnectInitAndDisconnect) {
    bridgetest::VirtualDonglesProcess dongles(BRIDGE_VENV_PYTHON, BRIDGE_SOURCE_ROOT, {"new-patch@" + kSensorAddress},
                                              30s);
    // An empty transport spec means the program never became ready, and its ready line is printed
    // to show why.
    ASSERT_FALSE(dongles.transportSpec().empty()) << "virtual dongles not ready: " << dongles.readyLine();
    // The log directory is named by process id so that separate runs do not share files, and it is
    // removed at the end of the test.
    const auto logDir = std::filesystem::temp_directory_path() / ("sensor_over_dongle_" + std::to_string(::getpid()));
    std::filesystem::create_directories(logDir);
    sensor::Logger::instance().setFileOutput(true, logDir.string());
    // The transport, backend and library are set before getInstance, which is this test's first
    // call into the controller.
    setenv("TRIVOX_BUMBLE_TRANSPORT", dongles.transportSpec().c_str(), 1);
    setenv("TRIVOX_BLE_BACKEND", "dongle", 1);
    setenv("TRIVOX_BUMBLE_DLL", BRIDGE_LIBRARY, 1);

    auto controller = sensor::SensorControllerImpl::getInstance();
    ASSERT_NE(controller, nullptr);
    ASSERT_EQ(controller->adapterList().size(), 1u);
    ASSERT_TRUE(controller->startScan(2000));
    // The device counts as found once the scan list returns an entry whose address text matches.
    ASSERT_TRUE(pollUntil([&] { return controller->getScannedDevice(kSensorAddress).addressText() == kSensorAddress; },
                          20s));
    controller->stopScan();
    auto profile = std::dynamic_pointer_cast<sensor::SensorProfileImpl>(
        controller->requireSensor(controller->getScannedDevice(kSensorAddress)));
    // A null result means requireSensor returned a profile that is not a SensorProfileImpl.
    ASSERT_NE(profile, nullptr);
    Answers connected;
    profile->connect(connected.make());
    const auto connect = connected.wait();
    ASSERT_TRUE(connect.first) << connect.second;
    Answers initialised;
    profile->init(1, 0, initialised.make(), 0);
    const auto init = initialised.wait();
    ASSERT_TRUE(init.first) << init.second;
    // Expects 244, which is three below the engine's value of 247.
    EXPECT_EQ(profile->getDeviceInfo().mtu, 244);  // ATT MTU 247 from the engine
    Answers disconnected;
    profile->disconnect(disconnected.make());
    EXPECT_TRUE(disconnected.wait().first);
    // Polls for up to 10 s, so the state may reach 0 some time after the disconnect completion has
    // answered.
    EXPECT_TRUE(pollUntil([&] { return profile->getState() == 0; }, 10s));
    sensor::terminate();
    // The error_code overload of remove_all stores any failure in ignored instead of throwing, so
    // cleanup cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(logDir, ignored);
}

}  // namespace
