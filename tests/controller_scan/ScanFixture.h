#pragma once
// Shared set-up of the scan, registry and connection tests over the simulated
// radio: the process-wide controller on the WinRT backend, virtual sensors of
// both GATT families, the logger writing into a folder of this process, and
// short connection timings. Each test runs in a process of its own (ctest), so
// the process-wide controller is fresh for each.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ControllerParams.h"
#include "FreshTempDir.h"
#include "Logger.h"
#include "Logging.h"
#include "PollUntil.h"
#include "SensorControllerImpl.h"
#include "SensorProfileImpl.h"
#include "SimRadio.h"
#include "VirtualSensor.h"

namespace scantest {

using namespace std::chrono_literals;
using testsupport::pollUntil;

inline const char* kDuoAddress = "C0:11:22:33:44:01";    // command family
inline const char* kArmAddress = "C0:11:22:33:44:02";    // subscription family
inline const char* kNamelessAddress = "C0:11:22:33:44:03";
inline const char* kOtherAddress = "C0:11:22:33:44:04";  // no sensor service

// Every onScanResult, in order.
class ScanRecorder : public sensor::SensorControllerDelegate {
public:
    void onScanResult(std::vector<sensor::BLEDevice> devices) override {
        std::lock_guard lock(mutex);
        std::vector<std::string> addresses;
        for (const auto& d : devices) addresses.push_back(d.addressText());
        results.push_back(addresses);
        arrived.notify_all();
    }
    std::vector<std::vector<std::string>> all() {
        std::lock_guard lock(mutex);
        return results;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return results.size();
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<std::string>> results;
};

class StateRecorder : public sensor::SensorProfileDelegate {
public:
    void onStateChanged(std::shared_ptr<sensor::SensorProfile>, int state) override {
        std::lock_guard lock(mutex);
        states.push_back(state);
    }
    std::vector<int> heard() {
        std::lock_guard lock(mutex);
        return states;
    }

private:
    std::mutex mutex;
    std::vector<int> states;
};

// One (ok, text) answer, awaited.
class Answer {
public:
    sensor::ProfileCompletion completion() {
        return [this](bool ok_, const std::string& text_) {
            std::lock_guard lock(mutex);
            ++calls;
            ok = ok_;
            text = text_;
            done.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, limit, [&] { return calls > 0; });
    }
    std::mutex mutex;
    std::condition_variable done;
    int calls = 0;
    bool ok = false;
    std::string text;
};

class ScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        logDir = testsupport::freshTempDir("controller_scan_");
        std::filesystem::create_directories(logDir);
        sensor::Logger::instance().setFileOutput(true, logDir.string());
        radio().reset();
        sensor::ControllerParams::resetForTesting();
        sensor::ControllerParams::set("RECONNECT_DELAY_MS", 20);
        sensor::ControllerParams::set("CONNECT_TIMEOUT_MS", 5000);
    }
    void TearDown() override {
        // The SDK shuts down before the process ends, as an application's would.
        sensor::terminate();
        sensors.clear();
        radio().waitIdle();
    }

    static sim::Radio& radio() { return sim::Radio::instance(); }

    std::shared_ptr<sim::VirtualSensor> addSensor(sim::SensorModel model, const std::string& address,
                                                  const std::string& name = "", sim::VirtualSensorOptions options = {}) {
        options.advertisingInterval = 50ms;
        auto sensor = sim::addVirtualSensor(radio(), std::move(model), name, address, options);
        sensors.push_back(sensor);
        return sensor;
    }
    void addNamelessSensor() {
        auto device = sim::virtualSensorDevice(sim::models::classicDuo(), sim::parseAddress(kNamelessAddress));
        device.advertisingInterval = 50ms;
        device.advertisement.name.clear();
        radio().addDevice(device);
    }
    void addDeviceWithoutSensorService() {
        sim::DeviceConfig device;
        device.address = sim::parseAddress(kOtherAddress);
        device.advertisingInterval = 50ms;
        device.advertisement.name = "Heart Strap";
        device.advertisement.serviceUuids = {sim::uuid16(0x180D)};
        device.services = {{sim::uuid16(0x180D), {{sim::uuid16(0x2A37), sim::Prop::Notify, {}, {}}}}};
        radio().addDevice(device);
    }

    std::shared_ptr<sensor::SensorControllerImpl> controller() { return sensor::SensorControllerImpl::getInstance(); }
    // Each device advertises a few more times, and the controller has handled
    // what it heard: the radio delivers on its own threads, the controller
    // publishes on its callback loop.
    bool heardAgain(const std::vector<std::string>& addresses) {
        for (int round = 0; round < 5; ++round)
            for (const auto& address : addresses) radio().advertiseNow(sim::parseAddress(address));
        if (!radio().waitIdle()) return false;
        controller()->callbackLoop()->runSync([] {});
        return true;
    }

    // A single scan, awaited.
    std::vector<sensor::BLEDevice> scanOnce(int periodMs) {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::vector<sensor::BLEDevice>> result;
        controller()->scanOnce(periodMs, [&](const std::vector<sensor::BLEDevice>& devices) {
            std::lock_guard lock(mutex);
            result = devices;
            done.notify_all();
        });
        std::unique_lock lock(mutex);
        EXPECT_TRUE(done.wait_for(lock, std::chrono::milliseconds(periodMs) + 5s, [&] { return result.has_value(); }));
        return result.value_or(std::vector<sensor::BLEDevice>{});
    }

    // The profile of a scanned sensor, ready to use.
    std::shared_ptr<sensor::SensorProfileImpl> scannedProfile(const std::string& address) {
        scanOnce(500);
        auto profile = controller()->requireSensor(controller()->getScannedDevice(address));
        return std::dynamic_pointer_cast<sensor::SensorProfileImpl>(profile);
    }

    std::string controllerLog() {
        auto& logger = sensor::Logger::instance();
        logger.waitIdleForTesting(2s);
        std::ifstream in(logger.controllerFileForTesting(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::size_t occurrences(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    // Every line of every log file of this process (controller and sensors).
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
    std::vector<std::shared_ptr<sim::VirtualSensor>> sensors;
};

}  // namespace scantest
