// The BLE layer over a USB dongle through the bridge: backend selection
// chooses the dongle, the bridge backend loads the real libbrenix.so, whose
// embedded engine drives a virtual sensor behind the virtual dongles program.
// Scan, connect, the GATT tree, a command and its reply, streamed data with
// the engine's stamps, disconnect and close, all through the core's handles.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "Adapter.h"
#include "BumbleBridge.h"
#include "BumblePeripheralImpl.h"
#include "Logging.h"
#include "Peripheral.h"
#include "PollUntil.h"
#include "RoadTestSupport.h"
#include "VirtualDonglesProcess.h"

namespace {

using namespace std::chrono_literals;

const std::string kSensorAddress = "C0:11:22:33:44:77";  // command GATT family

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

    roadtest::Session session;
    ASSERT_NO_FATAL_FAILURE(roadtest::openSession(adapter, kSensorAddress, session));
    ASSERT_TRUE(SensorBLE::BumbleBridge::instance().started());
    // The engine runs in this process and leaves the host's environment as it was.
    ASSERT_NE(std::getenv("TRIVOX_BLE_BACKEND"), nullptr);
    EXPECT_STREQ(std::getenv("TRIVOX_BLE_BACKEND"), "DONGLE");
    SensorBLE::Peripheral& sensor = *session.sensor;
    const auto& [service, command, data] = session.gatt;
    auto& values = session.values;
    auto& disconnects = session.disconnects;

    // Writes with response go through the backend object, which the handle does not offer.
    auto impl = SensorBLE::BumbleBridge::instance().find_peripheral(kSensorAddress);
    ASSERT_NE(impl, nullptr);
    const auto before = values.size();
    // EEG only.
    impl->write_request(service, command, dax::bytearray{roadtest::kSetDataNotifSwitch, 0x00, 0x00, 0x01, 0x00});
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
