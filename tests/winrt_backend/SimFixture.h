/*
 * Gives every WinRT backend test the same start and end. SimTest resets the singleton radio,
 * shortens the backend's waits and captures log lines before each test. In TearDown it waits for
 * every delayed report, drops the adapter, lets the radio finish its queued work and restores
 * defaults. heard() and connected() build on sensor_config() to bring a peripheral to the
 * discovered or connected state, while wait_for() and raised() turn asynchronous and throwing
 * outcomes into values a test can assert on.
 */
#pragma once
// Shared set-up of the WinRT backend tests: the simulated radio in its start
// state, short waiting times, captured BLE log lines, and a few devices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AdapterImpl.h"
#include "Logging.h"
#include "Peripheral.h"
#include "PeripheralImpl.h"
#include "SimRadio.h"
#include "Utils.h"
#include "WinRtTimings.h"

namespace winrt_test {

using namespace std::chrono_literals;

// UUIDs of the service, characteristics and descriptors that sensor_config builds; tests pass them
// to the GATT calls.
inline const std::string kSvc = "0000ffd0-0000-1000-8000-00805f9b34fb";
inline const std::string kCmd = "00000002-0000-1000-8000-00805f9b34fb";
inline const std::string kData = "00000003-0000-1000-8000-00805f9b34fb";
inline const std::string kInfo = "00000004-0000-1000-8000-00805f9b34fb";
inline const std::string kCccd = "00002902-0000-1000-8000-00805f9b34fb";
inline const std::string kUserDescription = "00002901-0000-1000-8000-00805f9b34fb";

// Waits (bounded) until pred() holds.
template <class Pred> bool wait_for(Pred pred, std::chrono::milliseconds limit = 5s) {
    // pred runs at least once and is then polled every 2 ms, so the default 5 s limit allows about
    // 2500 checks before false is returned.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Turns the outcome of f into a string: the what() text of a std::exception, "hresult " plus the
// decimal code of a winrt::hresult_error, or "(nothing raised)"; other exception types propagate.
template <class F> std::string raised(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    } catch (const winrt::hresult_error& e) {
        return "hresult " + std::to_string(e.code().value);
    }
    return "(nothing raised)";
}

// Collects BLE log records as "LEVEL function: message".
class LogLines {
public:
    LogLines() {
        // DEBUG lets the debug scan lines through; the file and line arguments are dropped from
        // the stored text.
        SensorBLE::Logging::Logger::get().set_level(SensorBLE::Logging::Level::DEBUG);
        SensorBLE::Logging::Logger::get().set_callback(
            [this](SensorBLE::Logging::Level level, const std::string&, const std::string&, std::uint32_t,
                   const std::string& function, const std::string& message) {
                // Records can come from backend threads, so each append takes the lock.
                std::lock_guard lock(mutex_);
                lines_.push_back(SensorBLE::Logging::level_name(level) + " " + function + ": " + message);
            });
    }
    ~LogLines() {
        // Restores the default callback and the INFO level so the singleton logger no longer calls
        // into this destroyed object.
        SensorBLE::Logging::Logger::get().set_callback(SensorBLE::Logging::default_callback);
        SensorBLE::Logging::Logger::get().set_level(SensorBLE::Logging::Level::INFO);
    }
    // Returns a copy, so with() and count() scan it without holding the lock.
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines that contain `part`.
    std::vector<std::string> with(const std::string& part) const {
        std::vector<std::string> out;
        for (const auto& line : all())
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }
    // Matches by substring, so a fragment such as "watcher stopped" can count several different
    // lines.
    std::size_t count(const std::string& part) const { return with(part).size(); }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline sim::DeviceConfig sensor_config(const std::string& address, const std::string& name) {
    sim::DeviceConfig dev;
    dev.address = sim::parseAddress(address);
    dev.advertisement.name = name;
    // Tests advertise explicitly (advertiseNow); the periodic ones never come.
    dev.advertisingInterval = std::chrono::hours(1);
    // One service with three characteristics: cmd for write-without-response and notify, data for
    // notify and indicate only, and info readable and writable with a two-byte start value and a
    // user description descriptor.
    sim::CharacteristicConfig cmd{sim::Uuid(kCmd), sim::Prop::WriteWithoutResponse | sim::Prop::Notify, {}, {}};
    sim::CharacteristicConfig data{sim::Uuid(kData), sim::Prop::Notify | sim::Prop::Indicate, {}, {}};
    sim::CharacteristicConfig info{sim::Uuid(kInfo), sim::Prop::Read | sim::Prop::Write, {0x42, 0x43},
                                   {{sim::Uuid(kUserDescription), {'i', 'n', 'f', 'o'}}}};
    dev.services = {{sim::Uuid(kSvc), {cmd, data, info}}};
    return dev;
}

class SimTest : public testing::Test {
protected:
    void SetUp() override {
        // The radio is reset first, and only then are the backend's waits shortened for the test.
        radio().reset();
        SensorBLE::WinRtTimings::set_disconnect_wait(300ms);
        SensorBLE::WinRtTimings::set_close_wait(300ms);
        SensorBLE::WinRtTimings::set_parameter_report_delay(50ms);
        SensorBLE::set_async_get_timeout_for_testing(1000ms);
        log = std::make_unique<LogLines>();
    }
    void TearDown() override {
        // No delayed report may outlive the test that started it.
        EXPECT_TRUE(wait_for([] { return SensorBLE::WinRtTimings::delayed_reports_running() == 0; }));
        // The adapter is dropped before the radio drains and resets, and the log capture goes last
        // so teardown records are still caught.
        adapter.reset();
        radio().waitIdle();
        radio().reset();
        SensorBLE::WinRtTimings::restore_defaults();
        SensorBLE::set_async_get_timeout_for_testing(SensorBLE::kAsyncGetTimeout);
        log.reset();
    }

    static sim::Radio& radio() { return sim::Radio::instance(); }

    std::shared_ptr<SensorBLE::WinRtAdapterImpl> first_adapter() {
        auto adapters = SensorBLE::WinRtAdapterImpl::get_adapters();
        if (adapters.empty()) return nullptr;
        return adapters.front();
    }

    // Adds the device, lets the adapter hear it once and returns its peripheral.
    std::shared_ptr<SensorBLE::WinRtPeripheralImpl> heard(const sim::DeviceConfig& dev) {
        // Reuses the fixture's adapter, taking the first one only on first use.
        if (!adapter) adapter = first_adapter();
        if (!adapter) return nullptr;
        radio().addDevice(dev);
        const std::string address = sim::formatAddress(dev.address);
        // A scan already running is left running; otherwise one is started for this single
        // advertisement and stopped again.
        const bool was_scanning = adapter->is_scanning();
        if (!was_scanning) adapter->scan_start();
        radio().advertiseNow(dev.address);
        // The wait's result is not checked; a device never heard makes the final lookup return
        // null.
        wait_for([&] { return adapter->get_peripheral(address) != nullptr; });
        if (!was_scanning) adapter->scan_stop();
        return adapter->get_peripheral(address);
    }

    // A connected sensor peripheral.
    std::shared_ptr<SensorBLE::WinRtPeripheralImpl> connected(const std::string& address = "C0:11:22:33:44:55") {
        auto device = heard(sensor_config(address, "Band-1"));
        // Connects only when the device was heard; a null return tells the caller it was not.
        if (device) device->connect();
        return device;
    }

    std::unique_ptr<LogLines> log;
    std::shared_ptr<SensorBLE::WinRtAdapterImpl> adapter;
};

}  // namespace winrt_test
