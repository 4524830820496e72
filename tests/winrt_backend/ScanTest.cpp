/*
 * Exercises scanning through the WinRT adapter against the simulated radio. It covers adapter
 * enumeration and the radio switch, the advertisement watcher's start and stop, how advertisements
 * become peripherals and scan results, and how the frontend reaches these adapters through the
 * backend selector. The Scanning fixture takes the first adapter and records every found address
 * under a mutex and every stop in an atomic, since those callbacks can fire away from the test
 * thread. Most tests drive advertisements one at a time with advertise(), which waits for the
 * radio to go idle so each handler has finished before the next assertion.
 */
#include "SimFixture.h"

#include "Adapter.h"
#include "BackendSelector.h"

using namespace winrt_test;
using SensorBLE::Peripheral;

namespace {

class Scanning : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        adapter = first_adapter();
        ASSERT_NE(adapter, nullptr);
        // Stores only the address; tests compare found_copy() to exact sequences, duplicates
        // included.
        adapter->set_scan_found_callback([this](Peripheral p) {
            std::lock_guard lock(mutex);
            found.push_back(p.address());
        });
        adapter->set_scan_stop_callback([this] { ++stops; });
    }
    std::vector<std::string> found_copy() {
        std::lock_guard lock(mutex);
        return found;
    }
    // Processes one advertisement of `address` and waits for its peripheral.
    void advertise(const std::string& address) {
        radio().advertiseNow(sim::parseAddress(address));
        // A false return from waitIdle fails the test at once instead of asserting against a
        // half-processed advertisement.
        ASSERT_TRUE(radio().waitIdle());
    }

    std::mutex mutex;
    std::vector<std::string> found;
    std::atomic<int> stops{0};
};

TEST_F(Scanning, AdaptersComeFromTheRadioAndBluetoothFollowsItsSwitch) {
    sim::AdapterConfig second{"adapter-2", "Second", sim::parseAddress("00:1A:7D:DA:71:02")};
    radio().addAdapter(second);
    // Both adapters come back in the radio's order, each as a distinct object.
    auto adapters = SensorBLE::WinRtAdapterImpl::get_adapters();
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[1]->identifier(), "Second");
    EXPECT_EQ(adapters[1]->address(), "00:1A:7D:DA:71:02");
    EXPECT_NE(adapters[0], adapters[1]);

    EXPECT_TRUE(SensorBLE::WinRtAdapterImpl::bluetooth_enabled());
    // bluetooth_enabled reads the radio on every call, so flipping the switch is seen at once.
    radio().setRadioOn(false);
    EXPECT_FALSE(SensorBLE::WinRtAdapterImpl::bluetooth_enabled());
    radio().setRadioOn(true);
    // A failing radio query counts as disabled; with the off state that makes two false lines
    // against one true line.
    radio().injectFault(sim::Op::GetRadios, sim::Fault::withError(E_FAIL));
    EXPECT_FALSE(SensorBLE::WinRtAdapterImpl::bluetooth_enabled());
    EXPECT_EQ(log->count("bluetooth_enabled: false"), 2u);
    EXPECT_EQ(log->count("bluetooth_enabled: true"), 1u);

    // An enumeration that fails part way keeps what it made.
    radio().clearFaults();
    // The fault has no count, so every AdapterFromId fails and the list comes back empty.
    radio().injectFault(sim::Op::AdapterFromId, sim::Fault::withError(E_FAIL), {std::nullopt, std::nullopt});
    EXPECT_TRUE(SensorBLE::WinRtAdapterImpl::get_adapters().empty());
}

TEST_F(Scanning, AnAdapterThatDoesNotOpenInTimeEndsTheListWithThoseMadeBeforeIt) {
    radio().addAdapter({"adapter-2", "Second", sim::parseAddress("00:1A:7D:DA:71:02")});
    radio().addAdapter({"adapter-3", "Third", sim::parseAddress("00:1A:7D:DA:71:03")});
    // The newest matching fault wins: the first adapter opens, the second never does.
    radio().injectFault(sim::Op::AdapterFromId, sim::Fault::never());
    // The one-shot delayed(0ms) serves the first adapter; once used up, never() applies to the
    // second, which does not open within the wait, and the list ends there without the third.
    radio().injectFault(sim::Op::AdapterFromId, sim::Fault::delayed(0ms).times(1));
    auto adapters = SensorBLE::WinRtAdapterImpl::get_adapters();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0]->identifier(), adapter->identifier());
}

TEST_F(Scanning, NamedDevicesAreReportedAndListedByAddress) {
    const std::string addresses[] = {"C0:00:00:00:00:03", "C0:00:00:00:00:01", "C0:00:00:00:00:02"};
    radio().addDevice(sensor_config(addresses[0], "Band-3"));
    radio().addDevice(sensor_config(addresses[1], "Band-1"));
    radio().addDevice(sensor_config(addresses[2], ""));  // never names itself

    // A starting watcher hears every device in range at once.
    adapter->scan_start();
    EXPECT_TRUE(adapter->is_scanning());
    // Waiting for idle lets the advertisements heard at start finish before results are read.
    ASSERT_TRUE(radio().waitIdle());
    auto results = adapter->scan_results();
    // Only named devices count: results are ordered by address, so ...01 (Band-1) precedes ...03,
    // and the found callback saw the same two in the same order.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].address(), addresses[1]);
    EXPECT_EQ(results[1].address(), addresses[0]);
    EXPECT_EQ(results[0].identifier(), "Band-1");
    EXPECT_EQ(found_copy(), (std::vector<std::string>{addresses[1], addresses[0]}));
    // The nameless device still gets a peripheral object, reachable by address, with an empty
    // identifier.
    ASSERT_NE(adapter->get_peripheral(addresses[2]), nullptr);
    EXPECT_EQ(adapter->get_peripheral(addresses[2])->identifier(), "");

    // Every named advertisement is reported again, the nameless one never.
    advertise(addresses[2]);
    advertise(addresses[0]);
    EXPECT_EQ(found_copy(), (std::vector<std::string>{addresses[1], addresses[0], addresses[0]}));
    // A repeat from a listed device fires the callback again but adds no second result.
    EXPECT_EQ(adapter->scan_results().size(), 2u);

    adapter->scan_stop();
    EXPECT_FALSE(adapter->is_scanning());
    // The watcher's own line is in before scan_stop returns, ahead of the confirmation.
    EXPECT_EQ(log->with("watcher stopped"),
              (std::vector<std::string>{"DEBUG _scan_stopped_callback: advertisement watcher stopped",
                                        "DEBUG scan_stop: scan_stop confirmed: watcher stopped"}));
    // The stop callback may run after scan_stop returns, so wait for it.
    EXPECT_TRUE(wait_for([&] { return stops.load() == 1; }));
    EXPECT_EQ(log->count("DEBUG scan_stop: scan_stop confirmed: watcher stopped"), 1u);

    // Outside a scan advertisements are dropped.
    advertise(addresses[0]);
    // Still three: an advertisement after the stop reaches no callback.
    EXPECT_EQ(found_copy().size(), 3u);

    // A new scan starts from an empty list but keeps the peripheral objects.
    auto kept = adapter->get_peripheral(addresses[1]);
    // With ...03 silent, only ...01 is named at the new start; ...02 is heard but stays nameless.
    radio().setAdvertising(sim::parseAddress(addresses[0]), false);
    adapter->scan_start();
    ASSERT_TRUE(radio().waitIdle());
    results = adapter->scan_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].address(), addresses[1]);
    // The same shared_ptr comes back, so peripheral objects outlive a scan.
    EXPECT_EQ(adapter->get_peripheral(addresses[1]), kept);
    adapter->scan_stop();
}

TEST_F(Scanning, ANameOnceHeardStaysAndLaterNamelessAdvertisementsStillReport) {
    auto dev = sensor_config("C0:00:00:00:00:07", "Band-7");
    radio().addDevice(dev);
    adapter->scan_start();
    ASSERT_TRUE(radio().waitIdle());
    ASSERT_EQ(found_copy().size(), 1u);
    dev.advertisement.name = "";
    radio().setAdvertisement(dev.address, dev.advertisement);
    advertise("C0:00:00:00:00:07");
    EXPECT_EQ(found_copy().size(), 2u);
    EXPECT_EQ(adapter->get_peripheral("C0:00:00:00:00:07")->identifier(), "Band-7");
    adapter->scan_stop();
}

TEST_F(Scanning, AdvertisementFieldsMergeAndReplace) {
    const std::string a = "0000aaaa-0000-1000-8000-00805f9b34fb";
    const std::string b = "0000bbbb-0000-1000-8000-00805f9b34fb";
    const std::string c = "0000cccc-0000-1000-8000-00805f9b34fb";
    auto dev = sensor_config("C0:00:00:00:00:09", "Band-9");
    dev.connectable = true;
    dev.advertisement.rssi = -48;
    dev.advertisement.txPower = 4;
    // Two entries for company 0x0059 in one advertisement leave only the later {3}, so the map
    // holds two companies.
    dev.advertisement.manufacturerData = {{0x0059, {1, 2}}, {0x0059, {3}}, {0x004C, {9}}};
    // Two sections start with the same UUID bytes; the expected data {0x01} shows the first one is
    // kept within a single advertisement.
    dev.advertisement.dataSections = {{0x16, {0xAA, 0xAA, 0x01}}, {0x16, {0xBB, 0xBB, 0x02}}, {0x16, {0xAA, 0xAA, 0x07}}};
    // Listed again as a service UUID: the section's value stays.
    dev.advertisement.serviceUuids = {sim::Uuid(a), sim::Uuid("0000180d-0000-1000-8000-00805f9b34fb")};
    radio().addDevice(dev);
    adapter->scan_start();
    advertise("C0:00:00:00:00:09");
    auto p = adapter->get_peripheral("C0:00:00:00:00:09");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->rssi(), -48);
    EXPECT_EQ(p->tx_power(), 4);
    EXPECT_TRUE(p->is_connectable());
    // The simulated device's address reads back as PUBLIC.
    EXPECT_EQ(p->address_type(), SensorBLE::AddressType::PUBLIC);
    auto manufacturer = p->manufacturer_data();
    ASSERT_EQ(manufacturer.size(), 2u);
    EXPECT_EQ(manufacturer[0x0059], (dax::bytearray{3}));
    auto services = p->advertised_services();
    // Services are listed in UUID text order, 0000180d before 0000aaaa before 0000bbbb; the one
    // known only from serviceUuids has empty data.
    ASSERT_EQ(services.size(), 3u);
    EXPECT_EQ(services[0].uuid(), "0000180d-0000-1000-8000-00805f9b34fb");
    EXPECT_TRUE(services[0].data().empty());
    EXPECT_EQ(services[1].uuid(), a);
    EXPECT_EQ(services[1].data(), (dax::bytearray{0x01}));
    EXPECT_EQ(services[2].uuid(), b);

    // {A, B} then {B', C}: {A, B', C}; no manufacturer data empties that map.
    dev.advertisement.manufacturerData.clear();
    dev.advertisement.serviceUuids.clear();
    dev.advertisement.txPower.reset();
    dev.advertisement.dataSections = {{0x16, {0xBB, 0xBB, 0x22}}, {0x16, {0xCC, 0xCC}}};
    dev.connectable = false;
    // Re-adding replaces the advertisement used by the next advertise() call.
    radio().addDevice(dev);
    advertise("C0:00:00:00:00:09");
    EXPECT_TRUE(p->manufacturer_data().empty());
    // A missing tx power reads back as -32768.
    EXPECT_EQ(p->tx_power(), -32768);
    EXPECT_TRUE(p->is_connectable()) << "the first advertisement decides";
    services = p->advertised_services();
    std::vector<std::pair<std::string, dax::bytearray>> got;
    for (auto& s : services) got.emplace_back(s.uuid(), s.data());
    // Earlier services stay: 180d and A keep their data, B takes the new {0x22}, and C, whose
    // section has no bytes after its UUID, arrives with empty data.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, dax::bytearray>>{
                       {"0000180d-0000-1000-8000-00805f9b34fb", {}}, {a, {0x01}}, {b, {0x22}}, {c, {}}}));
    adapter->scan_stop();
}

TEST_F(Scanning, ServiceDataUuidFormsAndShortSectionsDropTheAdvertisement) {
    auto dev = sensor_config("C0:00:00:00:00:0A", "Band-A");
    // The expected list shows each section's leading UUID bytes read lowest byte first, with the
    // remaining bytes as service data; the two-byte section carries no data.
    dev.advertisement.dataSections = {
        {0x16, {0x0D, 0x18}},
        {0x20, {0x78, 0x56, 0x34, 0x12, 0xEE}},
        {0x21, {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0xD0, 0xFF, 0x00, 0x00, 0x05}},
    };
    radio().addDevice(dev);
    adapter->scan_start();
    advertise("C0:00:00:00:00:0A");
    auto p = adapter->get_peripheral("C0:00:00:00:00:0A");
    ASSERT_NE(p, nullptr);
    std::vector<std::pair<std::string, dax::bytearray>> got;
    for (auto& s : p->advertised_services()) got.emplace_back(s.uuid(), s.data());
    // Again ordered by UUID text, not by section order.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, dax::bytearray>>{
                       {"0000180d-0000-1000-8000-00805f9b34fb", {}},
                       {"0000ffd0-0000-1000-8000-00805f9b34fb", {0x05}},
                       {"12345678-0000-1000-8000-00805f9b34fb", {0xEE}}}));

    // A one-byte 16-bit section abandons the whole advertisement.
    for (std::vector<std::uint8_t> shortSection : {std::vector<std::uint8_t>{0x0D}, std::vector<std::uint8_t>{}}) {
        auto bad = sensor_config("C0:00:00:00:00:0B", "Band-B");
        bad.advertisement.dataSections = {{0x16, shortSection}};
        radio().addDevice(bad);
        // Cleared in each case so the check sees only this advertisement's callbacks.
        found.clear();
        advertise("C0:00:00:00:00:0B");
        EXPECT_TRUE(found_copy().empty());
        // No peripheral exists for the address, so the dropped advertisement left nothing behind.
        EXPECT_EQ(adapter->get_peripheral("C0:00:00:00:00:0B"), nullptr);
    }
    // The next advertisement is processed normally.
    advertise("C0:00:00:00:00:0A");
    // Exactly one entry: the list was cleared in the loop and 0A is heard once more.
    EXPECT_EQ(found_copy().size(), 1u);
    adapter->scan_stop();
}

TEST_F(Scanning, WithoutSecondArgumentsVersionNothingIsProcessed) {
    // Without the second received-arguments version, advertisements are ignored: no callback and
    // no peripheral.
    radio().setReceivedArgsV2(false);
    radio().addDevice(sensor_config("C0:00:00:00:00:0C", "Band-C"));
    adapter->scan_start();
    advertise("C0:00:00:00:00:0C");
    EXPECT_TRUE(found_copy().empty());
    EXPECT_EQ(adapter->get_peripheral("C0:00:00:00:00:0C"), nullptr);
    adapter->scan_stop();
}

TEST_F(Scanning, FailedStartDoesNotLeaveTheAdapterScanning) {
    radio().injectFault(sim::Op::WatcherStart, sim::Fault::withError(E_ACCESSDENIED).times(1));
    int started = 0;
    adapter->set_scan_start_callback([&] { ++started; });
    // raised() renders the hresult as "hresult " plus its decimal code; the start callback must
    // not run and the adapter must not be left scanning.
    EXPECT_EQ(raised([&] { adapter->scan_start(); }), "hresult " + std::to_string(E_ACCESSDENIED));
    EXPECT_FALSE(adapter->is_scanning());
    EXPECT_EQ(started, 0);
    // The fault applied once only, so this start succeeds.
    adapter->scan_start();
    EXPECT_TRUE(adapter->is_scanning());
    EXPECT_EQ(started, 1);
    adapter->scan_stop();
}

TEST_F(Scanning, WatcherStoppingOnItsOwnEndsTheScan) {
    adapter->scan_start();
    // The radio stops the watcher itself; the adapter learns of it asynchronously, hence the
    // waits.
    radio().abortWatchers();
    EXPECT_TRUE(wait_for([&] { return !adapter->is_scanning(); }));
    EXPECT_TRUE(wait_for([&] { return stops.load() == 1; }));
    // Stopping an adapter that no longer scans confirms at once.
    adapter->scan_stop();
    EXPECT_EQ(log->count("scan_stop confirmed: watcher stopped"), 1u);
}

TEST_F(Scanning, UnconfirmedStopWarnsAfterItsWait) {
    // With the stop never confirmed, scan_stop gives up after 100 ms, warns once, and the adapter
    // still reports scanning.
    SensorBLE::WinRtTimings::set_scan_stop_wait(100ms);
    radio().injectFault(sim::Op::WatcherStop, sim::Fault::never().times(1));
    adapter->scan_start();
    adapter->scan_stop();
    EXPECT_EQ(log->count("did not confirm its stop"), 1u);
    EXPECT_TRUE(adapter->is_scanning());
}

TEST_F(Scanning, TimedScanWithoutTimeStartsAndStops) {
    // Zero and negative timeouts each start and then stop at once, giving two requests and two
    // confirmations in the log.
    for (int timeout : {0, -5}) {
        adapter->scan_timed(timeout);
        EXPECT_FALSE(adapter->is_scanning());
    }
    EXPECT_EQ(log->count("scan_start requested"), 2u);
    EXPECT_EQ(log->count("scan_stop confirmed"), 2u);
}

TEST_F(Scanning, CallbacksMayReadResultsAndEmptyCallablesClear) {
    radio().addDevice(sensor_config("C0:00:00:00:00:0D", "Band-D"));
    std::vector<std::size_t> sizes;
    // The callback reads scan_results from inside; the recorded size 1 shows the peripheral is
    // listed before the callback runs.
    adapter->set_scan_found_callback([&](Peripheral) { sizes.push_back(adapter->scan_results().size()); });
    adapter->scan_start();
    ASSERT_TRUE(radio().waitIdle());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1}));
    // A null callable removes the callback, so the next advertisement calls nothing.
    adapter->set_scan_found_callback(nullptr);
    advertise("C0:00:00:00:00:0D");
    EXPECT_EQ(sizes.size(), 1u);
    adapter->scan_stop();
}

TEST_F(Scanning, FrontendReachesTheWinRtAdaptersThroughTheSelector) {
    // set_ble_backend answers "OK" on success, and the frontend then sees the single simulated
    // adapter.
    ASSERT_EQ(SensorBLE::set_ble_backend("winrt"), "OK");
    auto adapters = SensorBLE::Adapter::get_adapters();
    EXPECT_EQ(adapters.size(), 1u);
    EXPECT_TRUE(SensorBLE::Adapter::bluetooth_enabled());
    // No dongle backend can serve here (no helper, no bridge library beside
    // the program): a dongle request falls back to the WinRT adapters.
    ASSERT_EQ(SensorBLE::set_ble_backend("dongle"), "OK");
    EXPECT_EQ(SensorBLE::Adapter::get_adapters().size(), 1u);
    // Selecting "auto" last leaves the selector in that state for later tests.
    ASSERT_EQ(SensorBLE::set_ble_backend("auto"), "OK");
}

}  // namespace
