/*
 * Checks how a WinRT peripheral reports its link's connection parameters against the simulated
 * radio. It reports once on connect, and again after a preset request once a delayed report fires,
 * each time converted from raw link units to milliseconds. Reports reach the fixture through the
 * connection-parameters callback, which stores them under a mutex because the delayed report can
 * arrive off the test thread; got() hands out a copy. Other cases cover unknown presets, requests
 * with no device object, a platform lacking the methods, swallowed failures, and peripherals
 * released or closed before the delayed report.
 */
#include "SimFixture.h"

using namespace winrt_test;

namespace {

const std::string kParametersAddress = "C0:11:22:33:44:77";
const std::string kDeviceType = "Windows.Devices.Bluetooth.BluetoothLEDevice";

// One callback delivery: interval and timeout in milliseconds, latency passed through unchanged;
// the defaulted == lets whole report lists be compared with EXPECT_EQ.
struct Report {
    double interval;
    int latency;
    int timeout;
    bool operator==(const Report&) const = default;
};

class Parameters : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        device = heard(sensor_config(kParametersAddress, "Band-1"));
        ASSERT_NE(device, nullptr);
        // Registered before any connect so the report made during connect is captured too.
        device->set_connection_params_callback([this](double interval, int latency, int timeout) {
            std::lock_guard lock(mutex);
            reports.push_back({interval, latency, timeout});
        });
    }
    void TearDown() override {
        // Drops the test's handle before the base TearDown waits for delayed reports and resets
        // the adapter and radio.
        device.reset();
        SimTest::TearDown();
    }
    std::vector<Report> got() {
        std::lock_guard lock(mutex);
        return reports;
    }
    std::uint64_t address() const { return sim::parseAddress(kParametersAddress); }

    std::shared_ptr<SensorBLE::WinRtPeripheralImpl> device;
    std::mutex mutex;
    std::vector<Report> reports;
};

TEST_F(Parameters, ReportedAfterConnectAndAgainAfterAPresetRequest) {
    device->connect();
    // The sensor's default link reports as 7.5 ms interval, latency 0 and a 4000 ms timeout,
    // exactly once.
    EXPECT_EQ(got(), (std::vector<Report>{{7.5, 0, 4000}}));
    EXPECT_EQ(log->count("INFO _report_connection_parameters: connection parameters: " + kParametersAddress +
                         " interval=7.5ms latency=0 timeout=4000ms"),
              1u);

    device->set_preferred_connection_parameters(SensorBLE::THROUGHPUT_OPTIMIZED);
    EXPECT_EQ(log->count("INFO set_preferred_connection_parameters: Requested preferred connection parameters"), 1u);
    // The second report comes only after the parameter report delay (50 ms from SimTest), so poll
    // for it rather than reading at once.
    ASSERT_TRUE(wait_for([&] { return got().size() == 2; }));
    const auto link = radio().connectionParameters(address());
    // Raw link units convert as interval × 1.25 ms and timeout × 10 ms; latency is copied as it
    // is.
    const Report expected{link.interval * 1.25, link.latency, link.timeout * 10};
    EXPECT_EQ(got()[1], expected);
}

TEST_F(Parameters, ConversionsKeepFullRange) {
    // Raw {24, 0, 500} gives 24 × 1.25 = 30.0 ms and 500 × 10 = 5000 ms; the all-65535 case checks
    // 81918.75 ms and 655350 ms come out without being cut back to 16 bits.
    const std::pair<sim::ConnectionParameters, Report> cases[] = {
        {{24, 0, 500}, {30.0, 0, 5000}},
        {{40, 4, 600}, {50.0, 4, 6000}},
        {{65535, 65535, 65535}, {81918.75, 65535, 655350}},
    };
    for (const auto& [raw, expected] : cases) {
        {
            std::lock_guard lock(mutex);
            reports.clear();
        }
        // Adding a device at the same address replaces its configuration, so the next connect
        // reads the new raw parameters.
        auto dev = sensor_config(kParametersAddress, "Band-1");
        dev.connectionParameters = raw;
        radio().addDevice(dev);
        device->connect();
        EXPECT_EQ(got(), (std::vector<Report>{expected}));
        // Disconnecting lets the next round connect afresh and report again.
        device->disconnect();
    }
}

TEST_F(Parameters, UnknownKindsRequestNothing) {
    device->connect();
    log->clear();
    // 3 and -1 lie outside the known presets, so neither logs anything nor schedules a delayed
    // report.
    for (int kind : {3, -1}) device->set_preferred_connection_parameters(kind);
    EXPECT_TRUE(log->all().empty());
    EXPECT_EQ(SensorBLE::WinRtTimings::delayed_reports_running(), 0);
}

TEST_F(Parameters, NothingWithoutADeviceObject) {
    log->clear();
    // Before connect and after close the peripheral has no device object, and the request returns
    // without logging.
    device->set_preferred_connection_parameters(SensorBLE::BALANCED);
    EXPECT_TRUE(log->all().empty());
    device->connect();
    device->close();
    log->clear();
    device->set_preferred_connection_parameters(SensorBLE::BALANCED);
    EXPECT_TRUE(log->all().empty());
}

TEST_F(Parameters, PlatformWithoutTheMethods) {
    // With both methods removed from the device type, connect still completes but reports nothing,
    // and a preset request only warns.
    radio().setMethodPresent(kDeviceType, "GetConnectionParameters", false);
    radio().setMethodPresent(kDeviceType, "RequestPreferredConnectionParameters", false);
    int connected = 0;
    device->set_connected_callback([&] { ++connected; });
    device->connect();
    EXPECT_EQ(connected, 1);
    EXPECT_TRUE(got().empty());
    EXPECT_EQ(log->count("connection parameters:"), 0u);
    device->set_preferred_connection_parameters(SensorBLE::THROUGHPUT_OPTIMIZED);
    EXPECT_EQ(log->count("WARNING set_preferred_connection_parameters: RequestPreferredConnectionParameters is absent"),
              1u);
}

TEST_F(Parameters, FailuresAreLoggedAndSwallowed) {
    // A throwing subscriber is logged as a GetConnectionParameters failure after the INFO line,
    // and connect still finishes and fires the connected callback.
    device->set_connection_params_callback([](double, int, int) { throw std::runtime_error("subscriber"); });
    int connected = 0;
    device->set_connected_callback([&] { ++connected; });
    device->connect();
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(log->count("INFO _report_connection_parameters: connection parameters: " + kParametersAddress), 1u);
    EXPECT_EQ(log->count("WARNING _report_connection_parameters: GetConnectionParameters failed: " + kParametersAddress), 1u);

    // One failed request is logged as a warning and starts no delayed report.
    radio().injectFault(sim::Op::RequestPreferredParameters, sim::Fault::withError(E_FAIL).times(1));
    device->set_preferred_connection_parameters(SensorBLE::POWER_OPTIMIZED);
    EXPECT_EQ(log->count("WARNING set_preferred_connection_parameters: Failed to request preferred connection parameters"),
              1u);
    EXPECT_EQ(SensorBLE::WinRtTimings::delayed_reports_running(), 0);
}

TEST_F(Parameters, PeripheralReleasedBeforeTheDelayedReportIsSafe) {
    // A 200 ms delay keeps the report pending while every owner of the peripheral is dropped.
    SensorBLE::WinRtTimings::set_parameter_report_delay(200ms);
    device->connect();
    device->set_preferred_connection_parameters(SensorBLE::BALANCED);
    EXPECT_EQ(SensorBLE::WinRtTimings::delayed_reports_running(), 1);
    // Every owner lets go: the handle here, the adapter's map.
    device.reset();
    adapter.reset();
    // The pending report must still finish, and it delivers nothing once the peripheral is gone.
    ASSERT_TRUE(wait_for([] { return SensorBLE::WinRtTimings::delayed_reports_running() == 0; }));
    EXPECT_EQ(got().size(), 1u) << "only the report of connect";
}

TEST_F(Parameters, ClosedPeripheralGetsNoDelayedReport) {
    device->connect();
    device->set_preferred_connection_parameters(SensorBLE::BALANCED);
    // Closing while the report is pending keeps it from delivering; only the connect report
    // remains.
    device->close();
    ASSERT_TRUE(wait_for([] { return SensorBLE::WinRtTimings::delayed_reports_running() == 0; }));
    EXPECT_EQ(got().size(), 1u);
}

}  // namespace
