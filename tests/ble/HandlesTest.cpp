/*
 * Tests the SensorBLE Peripheral and Adapter handles over test backends, the process-wide backend
 * selector, timed scans, the disconnect wait and the service UUID match. Handles are copies
 * sharing one implementation: an empty handle raises NotInitialized, and GATT traffic on an
 * unlinked one raises NotConnected before reaching the implementation. Backend tests feed the
 * selector a DongleProvider of fixed answers and read its decision through backend_name,
 * get_adapters and bluetooth_enabled; the fixture restores automatic mode after each test.
 * LogCapture redirects the logger so tests can compare log lines exactly.
 */
#include "Adapter.h"
#include "BackendSelector.h"
#include "Logging.h"
#include "Peripheral.h"
#include "SimRadio.h"
#include "TestBleBackend.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace SensorBLE;
using namespace SensorBLE::Testing;
using SensorBLE::Logging::Level;
using SensorBLE::Logging::Logger;

namespace {

const std::string kSvc = "0000ffd0-0000-1000-8000-00805f9b34fb";
const std::string kCmd = "00000002-0000-1000-8000-00805f9b34fb";
const std::string kData = "00000003-0000-1000-8000-00805f9b34fb";

// Returns the what() text of any std::exception f throws, or a marker text when f returns, so
// tests compare failures by exact message; exceptions not derived from std::exception pass
// through.
template <class F> std::string raised(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing raised)";
}

const std::string kNotInitialized = "Object has not been initialized.";
const std::string kNotConnected = "Peripheral is not connected.";

// Captures BLE log records (function, message) and restores the sink.
class LogCapture {
public:
    // Saves the current level and lowers it to DEBUG so records reach the callback. Each record is
    // stored as the level's integer value, the function and the message, for example "4
    // get_adapters: ...", dropping the other two strings and the number.
    LogCapture() {
        saved_ = Logger::get().level();
        Logger::get().set_level(Level::DEBUG);
        Logger::get().set_callback([this](Level level, const std::string&, const std::string&, std::uint32_t,
                                          const std::string& function, const std::string& message) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::to_string(static_cast<int>(level)) + " " + function + ": " + message);
        });
    }
    // The installed callback captures this, so the destructor must put the default callback back
    // before lines_ and mutex_ are destroyed.
    ~LogCapture() {
        Logger::get().set_level(saved_);
        Logger::get().set_callback(Logging::default_callback);
    }
    // Returns a copy taken under the same lock the callback appends under.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    Level saved_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A connectable advertiser with two service-data entries, the second with empty data, and one GATT
// service holding a write-command-and-notify characteristic and a notify-only one; so services()
// gives two entries before connect and one after.
std::shared_ptr<TestPeripheralImpl> sensor_device() {
    AdvertisementRecord record;
    record.address = "AA:BB:CC:DD:EE:01";
    record.identifier = "Sensor-1";
    record.connectable = true;
    record.service_data = {{"0000180d-0000-1000-8000-00805f9b34fb", {0x01, 0x02}}, {kSvc, {}}};
    auto device = std::make_shared<TestPeripheralImpl>(record);
    device->add_service(kSvc, {{kCmd, Prop::WriteCommand | Prop::Notify, {}}, {kData, Prop::Notify, {}}});
    return device;
}

// The two perf counters answer 0 on an empty handle instead of throwing; every other listed call
// raises NotInitialized.
TEST(PeripheralHandle, EmptyHandleRaisesNotInitializedExceptPerfCounters) {
    Peripheral empty;
    EXPECT_FALSE(empty.initialized());
    EXPECT_EQ(empty.last_write_perf_ns(), 0u);
    EXPECT_EQ(empty.last_notify_perf_ns(), 0u);

    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"identifier", [&] { empty.identifier(); }},
        {"address", [&] { empty.address(); }},
        {"rssi", [&] { empty.rssi(); }},
        {"mtu", [&] { empty.mtu(); }},
        {"close", [&] { empty.close(); }},
        {"connect", [&] { empty.connect(); }},
        {"disconnect", [&] { empty.disconnect(); }},
        {"is_connected", [&] { empty.is_connected(); }},
        {"services", [&] { empty.services(); }},
        {"write_command", [&] { empty.write_command(kSvc, kCmd, {1}); }},
        {"unsubscribe", [&] { empty.unsubscribe(kSvc, kCmd); }},
        {"set_preferred_connection_parameters", [&] { empty.set_preferred_connection_parameters(2); }},
    };
    for (const auto& [name, op] : ops) EXPECT_EQ(raised(op), kNotInitialized) << name;
}

// token's use_count shows whether a handle kept a copy of a callable: back to 1 means every lambda
// holding a copy of token was destroyed, and *token still 0 means the notify callback never ran.
TEST(PeripheralHandle, CallablesHandedToAnEmptyOrUnlinkedHandleAreDroppedUncalled) {
    auto token = std::make_shared<int>(0);
    auto uses = [&] { return token.use_count(); };
    Peripheral empty;
    EXPECT_EQ(raised([&] { empty.notify(kSvc, kData, [token](dax::bytearray) {}); }), kNotInitialized);
    EXPECT_EQ(raised([&] { empty.set_connected_callback([token] {}); }), kNotInitialized);
    EXPECT_EQ(raised([&] { empty.set_disconnected_callback([token] {}); }), kNotInitialized);
    EXPECT_EQ(raised([&] { empty.set_connection_params_callback([token](double, int, int) {}); }), kNotInitialized);
    EXPECT_EQ(uses(), 1);

    auto device = sensor_device();
    Peripheral unlinked = PeripheralWrapper(device);
    EXPECT_EQ(raised([&] { unlinked.notify(kSvc, kData, [token](dax::bytearray) { *token = 1; }); }), kNotConnected);
    EXPECT_EQ(uses(), 1);
    EXPECT_EQ(*token, 0);
}

TEST(PeripheralHandle, GattTrafficWithoutLinkRaisesNotConnectedAndForwardsNothing) {
    auto device = sensor_device();
    Peripheral p = PeripheralWrapper(device);
    EXPECT_EQ(raised([&] { p.write_command(kSvc, kCmd, {0x4F}); }), kNotConnected);
    EXPECT_EQ(raised([&] { p.notify(kSvc, kData, [](dax::bytearray) {}); }), kNotConnected);
    EXPECT_EQ(raised([&] { p.unsubscribe(kSvc, kData); }), kNotConnected);
    // Zero counts show the link check happens in the handle before anything is forwarded to the
    // device.
    EXPECT_EQ(device->count("write_command"), 0u);
    EXPECT_EQ(device->count("notify"), 0u);
    EXPECT_EQ(device->count("unsubscribe"), 0u);
    EXPECT_FALSE(device->subscribed(kSvc, kData));

    // A link that drops between calls is checked again on the next one.
    p.connect();
    p.write_command(kSvc, kCmd, {0x4F});
    device->drop_link();
    EXPECT_EQ(raised([&] { p.write_command(kSvc, kCmd, {0x4F}); }), kNotConnected);
    // Count 1 is the write made before the drop; the refused write never reached the device.
    EXPECT_EQ(device->count("write_command"), 1u);
}

TEST(PeripheralHandle, ServicesAreTheAdvertisedOnesUntilTheLinkIsUp) {
    auto device = sensor_device();
    Peripheral p = PeripheralWrapper(device);
    // Before connect, services() comes from the advertisement's service data in record order and
    // never asks the device, as the services count of 0 shows.
    auto advertised = p.services();
    ASSERT_EQ(advertised.size(), 2u);
    EXPECT_EQ(advertised[0].uuid(), "0000180d-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(advertised[0].data(), (dax::bytearray{0x01, 0x02}));
    EXPECT_TRUE(advertised[0].characteristics().empty());
    EXPECT_EQ(advertised[1].uuid(), kSvc);
    EXPECT_TRUE(advertised[1].data().empty());
    EXPECT_EQ(device->count("services"), 0u);

    p.connect();
    auto discovered = p.services();
    ASSERT_EQ(discovered.size(), 1u);
    auto chars = discovered[0].characteristics();
    ASSERT_EQ(chars.size(), 2u);
    EXPECT_EQ(chars[0].uuid(), kCmd);
    // The WriteCommand property maps to can_write_command only, not to can_write_request.
    EXPECT_TRUE(chars[0].can_write_command());
    EXPECT_FALSE(chars[0].can_write_request());
}

TEST(PeripheralHandle, ForwardsToTheSharedImplementationAndPassesErrorsThrough) {
    auto device = sensor_device();
    Peripheral p = PeripheralWrapper(device);
    Peripheral copy = p;
    Peripheral assigned;
    assigned = copy;
    EXPECT_EQ(assigned.identifier(), "Sensor-1");
    // Four owners: the local device pointer plus one each for p, copy and assigned, since handle
    // copies share the implementation.
    EXPECT_EQ(device.use_count(), 4);

    // fail_next makes the next connect throw the given exception, which reaches the caller with
    // its text unchanged; the failed connect leaves the shared state disconnected, as seen through
    // copy.
    device->fail_next("connect", Exception::OperationFailed("Failed to connect to device."));
    EXPECT_EQ(raised([&] { p.connect(); }), "Operation Failed: Failed to connect to device.");
    EXPECT_FALSE(copy.is_connected());

    int connected = 0;
    // A callback set through copy fires on a connect through p, because both handles reach the
    // same implementation.
    copy.set_connected_callback([&] { ++connected; });
    p.connect();
    EXPECT_EQ(connected, 1);
    EXPECT_TRUE(assigned.is_connected());

    std::vector<dax::bytearray> values;
    p.notify(kSvc, kData, [&](dax::bytearray v) { values.push_back(v); });
    // push_value reports whether a subscriber took the value; after unsubscribe it returns false.
    EXPECT_TRUE(device->push_value(kSvc, kData, {9, 8}));
    EXPECT_EQ(values, (std::vector<dax::bytearray>{{9, 8}}));
    p.unsubscribe(kSvc, kData);
    EXPECT_FALSE(device->push_value(kSvc, kData, {7}));

    p.write_command(kSvc, kCmd, {0x4F, 0x01});
    ASSERT_EQ(device->calls("write_command").size(), 1u);
    EXPECT_EQ(device->calls("write_command")[0].data, (dax::bytearray{0x4F, 0x01}));
    // kData has only the notify property, so a write command on it is refused; the upper-case
    // service UUID is not found, so service lookup compares UUID text exactly.
    EXPECT_EQ(raised([&] { p.write_command(kSvc, kData, {1}); }), "The requested operation is not supported.");
    EXPECT_EQ(raised([&] { p.write_command("0000ffd0-0000-1000-8000-00805F9B34FB", kCmd, {1}); }),
              "Service with UUID 0000ffd0-0000-1000-8000-00805F9B34FB not found.");

    // The test backend records this setting as the number 2.
    p.set_preferred_connection_parameters(THROUGHPUT_OPTIMIZED);
    ASSERT_EQ(device->calls("set_preferred_connection_parameters").size(), 1u);
    EXPECT_EQ(device->calls("set_preferred_connection_parameters")[0].number, 2);
    device->set_last_write_perf_ns(1234);
    EXPECT_EQ(p.last_write_perf_ns(), 1234u);
}

TEST(AdapterHandle, EmptyHandleRaisesNotInitialized) {
    Adapter empty;
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"close", [&] { empty.close(); }},
        {"scanStart", [&] { empty.scanStart(); }},
        {"scanStop", [&] { empty.scanStop(); }},
        {"scan_results", [&] { empty.scan_results(); }},
        {"set_scan_stop_callback", [&] { empty.set_scan_stop_callback([] {}); }},
        {"set_scan_found_callback", [&] { empty.set_scan_found_callback([](Peripheral) {}); }},
    };
    // All adapter calls on an empty handle, including setting callbacks, raise NotInitialized.
    for (const auto& [name, op] : ops) EXPECT_EQ(raised(op), kNotInitialized) << name;
}

// The selector is process-wide: every test leaves it in automatic mode
// with the built-in probes.
class BackendSelection : public testing::Test {
protected:
    // The selector is process-wide, so each test clears the provider and returns to automatic
    // mode; the EXPECT fails the test if "auto" is refused.
    void TearDown() override {
        BackendSelector::set_dongle_provider({});
        EXPECT_EQ(set_ble_backend("auto"), "OK");
    }
    // Each provider function returns its captured value, and the adapter lists are copied into
    // their lambdas, so later changes by the caller do not reach the selector.
    static BackendSelector::DongleProvider provider(bool present, bool helper, bool bridge,
                                                    std::vector<std::shared_ptr<AdapterImpl>> helper_adapters,
                                                    std::vector<std::shared_ptr<AdapterImpl>> bridge_adapters) {
        BackendSelector::DongleProvider p;
        p.dongle_present = [present] { return present; };
        p.helper_available = [helper] { return helper; };
        p.bridge_available = [bridge] { return bridge; };
        p.helper_adapters = [helper_adapters] { return helper_adapters; };
        p.bridge_adapters = [bridge_adapters] { return bridge_adapters; };
        return p;
    }
};

// set_ble_backend lower-cases the name before checking it and quotes the lower-cased name when
// refusing; empty text is refused too.
TEST_F(BackendSelection, SetBackendLowerCasesAndAnswersExactTexts) {
    BackendSelector::set_dongle_provider(provider(false, false, true, {}, {}));
    const std::pair<const char*, const char*> cases[] = {
        {"WinRT", "OK"},
        {"AUTO", "OK"},
        {"Dongle", "OK"},
        {"Dongle2", "Error: unsupported backend 'dongle2' for this build"},
        {"", "Error: unsupported backend '' for this build"},
    };
    for (const auto& [name, answer] : cases) EXPECT_EQ(set_ble_backend(name), answer) << name;
    // The refused names changed nothing: the last accepted request was dongle.
    EXPECT_EQ(Adapter::backend_name(), "dongle");
    // BackendSelector::set_backend does not lower-case, so "WinRT" is refused with its case kept.
    EXPECT_EQ(BackendSelector::set_backend("WinRT"), "Error: unsupported backend 'WinRT' for this build");
}

// Under a dongle request a reachable helper wins even when a bridge is also available, the bridge
// serves when the helper is not, and with neither the WinRT adapters serve even though a dongle is
// present.
TEST_F(BackendSelection, DongleRequestTakesTheHelperThenTheBridgeElseWinRt) {
    ASSERT_EQ(set_ble_backend("dongle"), "OK");
    auto helper = std::make_shared<TestAdapterImpl>("helper");
    auto bridge = std::make_shared<TestAdapterImpl>("bridge");
    BackendSelector::set_dongle_provider(provider(false, true, true, {helper}, {bridge}));
    LogCapture log;
    auto adapters = BackendSelector::get_adapters();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0], helper);
    // Exactly one record is captured for this get_adapters call, naming the requested mode.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"4 get_adapters: BLE backend selection: dongle"}));
    BackendSelector::set_dongle_provider(provider(false, false, true, {helper}, {bridge}));
    adapters = BackendSelector::get_adapters();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0], bridge);
    // Neither can serve: the WinRT adapters.
    BackendSelector::set_dongle_provider(provider(true, false, false, {helper}, {bridge}));
    EXPECT_EQ(Adapter::backend_name(), "winrt");
    adapters = BackendSelector::get_adapters();
    for (const auto& adapter : adapters) {
        EXPECT_NE(adapter, helper);
        EXPECT_NE(adapter, bridge);
    }
}

// Automatic mode picks the dongle only when one is present and a helper or a bridge can reach it;
// helper and bridge without a present dongle stay on winrt.
TEST_F(BackendSelection, AutomaticChoiceTakesTheDongleOnlyWhenPresentAndReachable) {
    struct Case {
        bool present, helper, bridge;
        const char* name;
    };
    const Case cases[] = {
        {false, false, false, "winrt"}, {true, false, false, "winrt"}, {false, true, true, "winrt"},
        {true, true, false, "dongle"},  {true, false, true, "dongle"},
    };
    ASSERT_EQ(set_ble_backend("auto"), "OK");
    for (const auto& c : cases) {
        BackendSelector::set_dongle_provider(provider(c.present, c.helper, c.bridge, {}, {}));
        EXPECT_EQ(Adapter::backend_name(), c.name) << c.present << c.helper << c.bridge;
    }
    // A winrt request wins over a usable dongle.
    ASSERT_EQ(set_ble_backend("winrt"), "OK");
    EXPECT_EQ(Adapter::backend_name(), "winrt");
}

// get_adapters fixes the decision; a dongle appearing afterwards does not change backend_name
// until set_ble_backend is called again, even with the same "auto" mode.
TEST_F(BackendSelection, DecisionIsCachedUntilSetBackend) {
    ASSERT_EQ(set_ble_backend("auto"), "OK");
    bool present = false;
    BackendSelector::DongleProvider p = provider(false, true, false, {}, {});
    p.dongle_present = [&present] { return present; };
    BackendSelector::set_dongle_provider(p);
    LogCapture log;
    Adapter::get_adapters();  // decides winrt and caches it
    present = true;
    EXPECT_EQ(Adapter::backend_name(), "winrt");
    ASSERT_EQ(set_ble_backend("auto"), "OK");
    EXPECT_EQ(Adapter::backend_name(), "dongle");
}

TEST_F(BackendSelection, BluetoothStateFollowsTheRequestedMode) {
    struct Case {
        const char* mode;
        bool helper, bridge, radio_on, enabled;
    };
    const Case cases[] = {
        {"winrt", true, true, false, false},   // the WinRT radio alone decides
        {"winrt", false, false, true, true},
        {"dongle", false, false, true, true},  // nothing to reach a dongle with: the WinRT radio
        {"dongle", false, false, false, false},
        {"auto", false, true, false, true},    // a loaded bridge counts as a radio
        {"auto", true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " helper " << c.helper << " bridge " << c.bridge << " radio "
                                        << c.radio_on);
        ASSERT_EQ(set_ble_backend(c.mode), "OK");
        BackendSelector::set_dongle_provider(provider(false, c.helper, c.bridge, {}, {}));
        // The simulated radio is a singleton, so the test resets it after the loop to leave other
        // tests its default state.
        sim::Radio::instance().setRadioOn(c.radio_on);
        EXPECT_EQ(Adapter::bluetooth_enabled(), c.enabled);
    }
    sim::Radio::instance().reset();
}

// With Bluetooth off, scanStart logs a warning and still starts the backend scan, while scanStop
// logs a warning and skips the backend stop, leaving the implementation scanning.
TEST_F(BackendSelection, ScanWithBluetoothOffWarnsAndStillStartsButDoesNotStop) {
    LogCapture log;
    ASSERT_EQ(set_ble_backend("winrt"), "OK");
    sim::Radio::instance().setRadioOn(false);
    ASSERT_FALSE(Adapter::bluetooth_enabled());
    auto impl = std::make_shared<TestAdapterImpl>();
    Adapter adapter = AdapterWrapper(impl);
    adapter.scanStart();
    adapter.scanStop();
    EXPECT_EQ(impl->count("scan_start"), 1u);
    EXPECT_EQ(impl->count("scan_stop"), 0u);
    EXPECT_TRUE(impl->is_scanning());
    std::vector<std::string> warnings;
    // rfind with position 0 only matches at the start, so this keeps lines whose level value is 3.
    for (const auto& line : log.lines())
        if (line.rfind("3 ", 0) == 0) warnings.push_back(line);
    EXPECT_EQ(warnings, (std::vector<std::string>{"3 scanStart: Bluetooth is not enabled.",
                                                  "3 scanStop: Bluetooth is not enabled."}));
    sim::Radio::instance().reset();
}

TEST_F(BackendSelection, ScanWithBluetoothOnReachesTheBackendQuietly) {
    // A reachable helper counts as an enabled radio outside the winrt mode.
    BackendSelector::set_dongle_provider(provider(false, true, false, {}, {}));
    ASSERT_TRUE(Adapter::bluetooth_enabled());
    LogCapture log;
    auto impl = std::make_shared<TestAdapterImpl>();
    Adapter adapter = AdapterWrapper(impl);
    std::vector<std::string> seen;
    adapter.set_scan_found_callback([&](Peripheral p) { seen.push_back(p.address()); });
    adapter.set_scan_stop_callback([&] { seen.push_back("stopped"); });
    adapter.scanStart();
    // hear reports a discovered device to the found callback before scanStop fires the stop
    // callback, so the order in seen is address then "stopped".
    impl->hear(sensor_device());
    adapter.scanStop();
    EXPECT_EQ(seen, (std::vector<std::string>{"AA:BB:CC:DD:EE:01", "stopped"}));
    ASSERT_EQ(adapter.scan_results().size(), 1u);
    // No captured line starts with level value 3, so scanning with Bluetooth on logs no warnings.
    for (const auto& line : log.lines()) EXPECT_NE(line.rfind("3 ", 0), 0u) << line;
}

// Zero and negative timeouts never call the sleep hook; the recorded calls are the timed scan,
// then one start and one stop in that order, ending not scanning.
TEST(TimedScan, NonPositiveTimeoutStartsAndStopsWithoutSleeping) {
    for (int timeout : {0, -5}) {
        auto impl = std::make_shared<TestAdapterImpl>();
        int sleeps = 0;
        impl->set_sleep_until([&](std::chrono::steady_clock::time_point) { ++sleeps; });
        impl->scan_timed(timeout);
        EXPECT_EQ(sleeps, 0) << timeout;
        std::vector<std::string> ops;
        for (const auto& call : impl->calls()) ops.push_back(call.op);
        EXPECT_EQ(ops, (std::vector<std::string>{"scan_timed", "scan_start", "scan_stop"})) << timeout;
        EXPECT_FALSE(impl->is_scanning());
    }
}

TEST(TimedScan, PositiveTimeoutSleepsToADeadlineAfterTheStart) {
    auto impl = std::make_shared<TestAdapterImpl>();
    std::vector<std::chrono::steady_clock::time_point> deadlines;
    std::chrono::steady_clock::time_point started{};
    impl->on("scan_start", [&](const Call&) { started = std::chrono::steady_clock::now(); });
    // The hook checks that the scan is running while it sleeps and records the deadline instead of
    // sleeping.
    impl->set_sleep_until([&](std::chrono::steady_clock::time_point deadline) {
        EXPECT_TRUE(impl->is_scanning());
        deadlines.push_back(deadline);
    });
    impl->scan_timed(3000);
    ASSERT_EQ(deadlines.size(), 1u);
    // started is stamped inside the scan_start hook, so a deadline at least 3000 ms later shows it
    // is computed from after the start.
    EXPECT_GE(deadlines[0] - started, 3000ms);
    EXPECT_EQ(impl->count("scan_stop"), 1u);
}

// With the link already down every timeout, including negative and INT64_MAX, returns true, and
// the lock is still held on return.
TEST(WaitUntilDisconnected, ReturnsAtOnceWhenTheLinkIsAlreadyDown) {
    sensor::Mutex m{"test"};
    std::condition_variable_any cv;
    std::atomic<bool> connected{false};
    for (std::int64_t timeout : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{3'600'000}, INT64_MAX}) {
        std::unique_lock lock(m);
        EXPECT_TRUE(wait_until_disconnected(cv, lock, timeout, connected)) << timeout;
        EXPECT_TRUE(lock.owns_lock());
    }
}

// With the link up, negative and zero timeouts return false at once and the 20 ms one after
// waiting; the lock is held on return in each case.
TEST(WaitUntilDisconnected, FalseWhenTheLinkStaysUp) {
    sensor::Mutex m{"test"};
    std::condition_variable_any cv;
    std::atomic<bool> connected{true};
    for (std::int64_t timeout : {std::int64_t{-5}, std::int64_t{0}, std::int64_t{20}}) {
        std::unique_lock lock(m);
        EXPECT_FALSE(wait_until_disconnected(cv, lock, timeout, connected)) << timeout;
        EXPECT_TRUE(lock.owns_lock());
    }
}

TEST(WaitUntilDisconnected, ReturnsTrueWhenTheLinkDropsWithoutWaitingOutTheTimeout) {
    for (std::int64_t timeout : {std::int64_t{600'000}, INT64_MAX}) {
        sensor::Mutex m{"test"};
        std::condition_variable_any cv;
        std::atomic<bool> connected{true};
        std::promise<bool> result;
        auto done = result.get_future();
        std::thread waiter([&] {
            std::unique_lock lock(m);
            result.set_value(wait_until_disconnected(cv, lock, timeout, connected));
        });
        {
            std::lock_guard lock(m);
            // The flag changes under the mutex the waiter holds between its check and its wait, so
            // the waiter either sees false before waiting or is woken by the notify after it.
            connected = false;
        }
        cv.notify_all();
        // The 30 s bound is far below either timeout, so a waiter that sleeps out its timeout
        // fails the test rather than passing late.
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "waited out the timeout";
        EXPECT_TRUE(done.get());
        waiter.join();
    }
}

// Only the exact lower-case hyphenated text matches; upper case, braces, a missing digit and empty
// text do not, and the list holds that one text.
TEST(SensorServiceUuid, MatchesOnlyTheExactLowerCaseText) {
    const std::pair<const char*, bool> cases[] = {
        {"0000ffd0-0000-1000-8000-00805f9b34fb", true},
        {"0000FFD0-0000-1000-8000-00805F9B34FB", false},
        {"{0000ffd0-0000-1000-8000-00805f9b34fb}", false},
        {"0000ffd0-0000-1000-8000-00805f9b34f", false},
        {"", false},
    };
    for (const auto& [text, match] : cases) EXPECT_EQ(matches_ffd0_service_uuid(text), match) << text;
    EXPECT_EQ(ffd0_service_uuid_list(), (std::vector<std::string>{"0000ffd0-0000-1000-8000-00805f9b34fb"}));
}

}  // namespace
