// The BLE layer over a USB dongle through the bridge: backend selection
// chooses the dongle, the bridge backend loads the real libbrenix.so, whose
// embedded engine drives a virtual sensor behind the virtual dongles program.
// Scan, connect, the GATT tree, a command and its reply, streamed data with
// the engine's stamps, disconnect and close, all through the core's handles.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Adapter.h"
#include "BumbleBridge.h"
#include "BumblePeripheralImpl.h"
#include "Logging.h"
#include "Peripheral.h"
#include "PollUntil.h"
#include "VirtualDonglesProcess.h"

namespace {

using namespace std::chrono_literals;

const std::string kSensorAddress = "C0:11:22:33:44:77";  // command GATT family
constexpr std::uint8_t kGetBatteryLevel = 0x08;
constexpr std::uint8_t kSetDataNotifSwitch = 0x4F;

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

TEST(DongleBackendRoad, ScanConnectCommandAndDataThroughTheCore) {
    bridgetest::VirtualDonglesProcess dongles(BRIDGE_VENV_PYTHON, BRIDGE_SOURCE_ROOT, {"new-patch@" + kSensorAddress},
                                              30s);
    const std::string spec = dongles.transportSpec();
    ASSERT_FALSE(spec.empty()) << "virtual dongles not ready: " << dongles.readyLine();
    setenv("TRIVOX_BUMBLE_TRANSPORT", spec.c_str(), 1);
    setenv("TRIVOX_BLE_BACKEND", "DONGLE", 1);
    setenv("TRIVOX_BUMBLE_DLL", BRIDGE_LIBRARY, 1);

    EXPECT_EQ(SensorBLE::Adapter::backend_name(), "dongle");
    auto adapters = SensorBLE::Adapter::get_adapters();
    ASSERT_EQ(adapters.size(), 1u) << SensorBLE::BumbleBridge::instance().last_error();
    SensorBLE::Adapter adapter = adapters[0];
    EXPECT_EQ(adapter.identifier(), "ble-dongle");
    EXPECT_EQ(SensorBLE::dongle_adapter_count(), 1u);

    std::promise<SensorBLE::Peripheral> found;
    std::atomic<bool> once{false};
    adapter.set_scan_found_callback([&](SensorBLE::Peripheral p) {
        if (p.address() == kSensorAddress && !once.exchange(true)) found.set_value(p);
    });
    adapter.scanStart();
    auto heard = found.get_future();
    ASSERT_EQ(heard.wait_for(20s), std::future_status::ready) << "the sensor was never heard";
    adapter.scanStop();
    SensorBLE::Peripheral sensor = heard.get();
    EXPECT_FALSE(sensor.identifier().empty());

    std::atomic<int> disconnects{0};
    sensor.set_disconnected_callback([&] { ++disconnects; });
    ASSERT_NO_THROW(sensor.connect());
    ASSERT_TRUE(sensor.is_connected());
    EXPECT_EQ(sensor.mtu(), 244);  // the engine asks for an ATT MTU of 247

    std::string service, command, data;
    for (auto& s : sensor.services())
        for (auto& c : s.characteristics()) {
            if (c.can_write_command() && c.can_write_request() && c.can_notify()) command = c.uuid(), service = s.uuid();
            if (c.can_notify() && !c.can_write_command()) data = c.uuid();
        }
    ASSERT_FALSE(command.empty() || data.empty()) << "no command/data characteristics";

    Values values;
    sensor.notify(service, data, [&](dax::bytearray v) { values.add(std::move(v)); });
    sensor.notify(service, command, [&](dax::bytearray v) { values.add(std::move(v)); });
    sensor.write_command(service, command, dax::bytearray{kGetBatteryLevel});
    // The command family frames its replies among the data: 0xAA, ..., the command code at 3.
    EXPECT_TRUE(testsupport::pollUntil(
        [&] { return values.any([](const dax::bytearray& v) { return v.size() > 4 && v[0] == 0xAA && v[3] == kGetBatteryLevel; }); },
        10s));

    // Writes with response go through the backend object, which the handle does not offer.
    auto impl = SensorBLE::BumbleBridge::instance().find_peripheral(kSensorAddress);
    ASSERT_NE(impl, nullptr);
    const auto before = values.size();
    impl->write_request(service, command, dax::bytearray{kSetDataNotifSwitch, 0x00, 0x00, 0x01, 0x00});  // EEG only
    EXPECT_GT(sensor.last_write_perf_ns(), 0u);
    EXPECT_TRUE(testsupport::pollUntil([&] { return values.size() >= before + 40; }, 10s)) << values.size();
    EXPECT_GT(sensor.last_notify_perf_ns(), sensor.last_write_perf_ns());

    sensor.disconnect();
    EXPECT_FALSE(sensor.is_connected());
    EXPECT_EQ(disconnects.load(), 1);
    adapter.close();
    EXPECT_FALSE(SensorBLE::BumbleBridge::instance().started());
}

}  // namespace
