#pragma once
// What the end-to-end tests of the two dongle roads (bridge and helper) share
// at the BLE layer: finding one sensor by a scan, its command and data
// characteristics, a thread-safe list of the values it sent, and the opening
// both tests start with (openSession).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Adapter.h"
#include "Peripheral.h"
#include "PollUntil.h"

namespace roadtest {

constexpr std::uint8_t kGetBatteryLevel = 0x08;
constexpr std::uint8_t kSetDataNotifSwitch = 0x4F;

// Notified values, from the road's event threads.
struct Values {
    std::mutex mutex;
    std::vector<dax::bytearray> seen;
    void add(dax::bytearray value) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(value));
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
    bool any(const std::function<bool(const dax::bytearray&)>& match) {
        std::lock_guard lock(mutex);
        for (const auto& value : seen)
            if (match(value)) return true;
        return false;
    }
};

// The command family frames its replies among the data: 0xAA, ..., the command code at 3.
inline bool isBatteryReply(const dax::bytearray& v) {
    return v.size() > 4 && v[0] == 0xAA && v[3] == kGetBatteryLevel;
}

// Scans until `address` is found (at most `limit`), then stops scanning.
inline std::optional<SensorBLE::Peripheral> scanFor(SensorBLE::Adapter& adapter, const std::string& address,
                                                    std::chrono::milliseconds limit) {
    auto found = std::make_shared<std::promise<SensorBLE::Peripheral>>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    adapter.set_scan_found_callback([found, once, address](SensorBLE::Peripheral p) {
        if (p.address() == address && !once->exchange(true)) found->set_value(p);
    });
    adapter.scanStart();
    auto heard = found->get_future();
    const bool ready = heard.wait_for(limit) == std::future_status::ready;
    adapter.scanStop();
    adapter.set_scan_found_callback({});
    if (!ready) return std::nullopt;
    return heard.get();
}

// The sensor's command characteristic (write with and without response,
// notify) and its data characteristic (notify only), with their service.
struct CommandAndData {
    std::string service;
    std::string command;
    std::string data;
};

inline CommandAndData commandAndData(SensorBLE::Peripheral& sensor) {
    CommandAndData found;
    for (auto& s : sensor.services())
        for (auto& c : s.characteristics()) {
            if (c.can_write_command() && c.can_write_request() && c.can_notify()) {
                found.command = c.uuid();
                found.service = s.uuid();
            }
            if (c.can_notify() && !c.can_write_command()) found.data = c.uuid();
        }
    return found;
}

// A sensor opened by openSession, with what it sent and how often its link ended.
struct Session {
    std::optional<SensorBLE::Peripheral> sensor;
    CommandAndData gatt;
    Values values;
    std::atomic<int> disconnects{0};
};

// Scans for `address`, connects (the engine asks for an ATT MTU of 247),
// subscribes to the command and data characteristics into session.values,
// and asks for the battery level until its reply comes. Call it inside
// ASSERT_NO_FATAL_FAILURE; `session` must outlive the link.
inline void openSession(SensorBLE::Adapter& adapter, const std::string& address, Session& session) {
    using namespace std::chrono_literals;
    session.sensor = scanFor(adapter, address, 20s);
    ASSERT_TRUE(session.sensor) << "the sensor was never heard";
    SensorBLE::Peripheral& sensor = *session.sensor;
    EXPECT_FALSE(sensor.identifier().empty());
    sensor.set_disconnected_callback([&session] { ++session.disconnects; });
    ASSERT_NO_THROW(sensor.connect());
    ASSERT_TRUE(sensor.is_connected());
    EXPECT_EQ(sensor.mtu(), 244);

    session.gatt = commandAndData(sensor);
    const auto& [service, command, data] = session.gatt;
    ASSERT_FALSE(command.empty() || data.empty()) << "no command/data characteristics";
    sensor.notify(service, data, [&session](dax::bytearray v) { session.values.add(std::move(v)); });
    sensor.notify(service, command, [&session](dax::bytearray v) { session.values.add(std::move(v)); });
    sensor.write_command(service, command, dax::bytearray{kGetBatteryLevel});
    EXPECT_TRUE(testsupport::pollUntil([&session] { return session.values.any(isBatteryReply); }, 10s));
}

}  // namespace roadtest
