// Scanning over the simulated radio: single and continuous scans, the
// sensor filter, publication to onScanResult and the registry they fill.
#include <future>
#include <set>

#include "BackendSelector.h"
#include "ScanFixture.h"
#include "TestBleBackend.h"

namespace scantest {
namespace {

std::set<std::string> addressesOf(const std::vector<sensor::BLEDevice>& devices) {
    std::set<std::string> out;
    for (const auto& d : devices) out.insert(d.addressText());
    return out;
}

// Four devices are heard: one sensor of each GATT family, a nameless sensor, and a heart strap
// that advertises only 0x180D. Only the two named sensors may come back.
TEST_F(ScanTest, ScanOnceFindsTheSensorsAndSkipsTheRest) {
    addSensor(sim::models::classicDuo(), kDuoAddress);
    addSensor(sim::models::newArmband(), kArmAddress);
    addNamelessSensor();
    addDeviceWithoutSensorService();

    // The elapsed time brackets the single scan's own 1000 ms period. The lower bound of 950 ms
    // leaves room for clock slack, and the upper bound stays below the 2000 ms round of a
    // continuous scan.
    const auto started = std::chrono::steady_clock::now();
    const auto devices = scanOnce(1000);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 2000ms) << "a single scan ends with its own period, before the first 2000 ms round";

    // Comparing sets makes the check independent of the order in which the scan returns devices.
    EXPECT_EQ(addressesOf(devices), (std::set<std::string>{kDuoAddress, kArmAddress}));
    for (const auto& d : devices) {
        const std::string expected =
            d.addressText() == kDuoAddress ? sim::models::classicDuo().name : sim::models::newArmband().name;
        EXPECT_EQ(d.nameText(), expected);
        // The simulated radio reports signal strength as a negative dBm value, so any value of
        // zero or above means no real reading came through.
        EXPECT_LT(d.rssi, 0);
    }
    const std::string log = controllerLog();
    EXPECT_EQ(log.find(kOtherAddress), std::string::npos) << "a device without the sensor service is skipped silently";
    // The nameless sensor leaves no register line. Its skip log line is checked in the next test,
    // through an adapter that can report a sensor without a name.
    EXPECT_EQ(log.find(std::string("register device: ") + kNamelessAddress), std::string::npos);
    // The register line holds the address, then the advertised name, then the advertised service
    // UUIDs. The first UUID is the sensor service, followed by a comma.
    EXPECT_NE(log.find(std::string("register device: ") + kArmAddress + " " + sim::models::newArmband().name +
                       " advertised services: 0000ffd0-0000-1000-8000-00805f9b34fb,"),
              std::string::npos);
    // The registry holds exactly the two registered sensors, and scanning has stopped once the
    // single scan has answered.
    EXPECT_EQ(controller()->getSensors().size(), 2u);
    EXPECT_FALSE(controller()->isScanning());
}

// An adapter whose results hold what the backends never hand out: a sensor
// without a name.
class NamelessReportingAdapter : public SensorBLE::Testing::TestAdapterImpl {
public:
    // The adapter's own results come first and the extras are appended after them, so every query
    // of the results carries the nameless peripherals.
    std::vector<SensorBLE::Peripheral> scan_results() override {
        auto out = TestAdapterImpl::scan_results();
        for (const auto& extra : extras) out.push_back(SensorBLE::PeripheralWrapper(extra));
        return out;
    }
    std::vector<std::shared_ptr<SensorBLE::Testing::TestPeripheralImpl>> extras;
};

// The identifier carries the advertised name, so an empty name gives a nameless device. The empty
// service data entry keyed by the sensor service UUID marks the device as a sensor.
std::shared_ptr<SensorBLE::Testing::TestPeripheralImpl> advertisedSensor(const std::string& address,
                                                                         const std::string& name) {
    SensorBLE::AdvertisementRecord record;
    record.address = address;
    record.identifier = name;
    record.rssi = -50;
    record.service_data["0000ffd0-0000-1000-8000-00805f9b34fb"] = {};
    return std::make_shared<SensorBLE::Testing::TestPeripheralImpl>(record);
}

// Switches to the dongle backend through a provider whose helper lists only this adapter. The last
// two lines put the backend choice and the provider back to their defaults.
TEST_F(ScanTest, NamelessSensorIsLoggedAndSkipped) {
    auto adapter = std::make_shared<NamelessReportingAdapter>();
    adapter->extras = {advertisedSensor(kNamelessAddress, "")};
    SensorBLE::BackendSelector::DongleProvider provider;
    provider.dongle_present = [] { return true; };
    provider.helper_available = [] { return true; };
    provider.helper_adapters = [adapter] { return std::vector<std::shared_ptr<SensorBLE::AdapterImpl>>{adapter}; };
    SensorBLE::BackendSelector::set_dongle_provider(provider);
    SensorBLE::set_ble_backend("dongle");

    std::promise<std::vector<sensor::BLEDevice>> scanned;
    controller()->scanOnce(1000, [&](const std::vector<sensor::BLEDevice>& d) { scanned.set_value(d); });
    // The Duo is heard only once the adapter is scanning. The nameless extra reaches the
    // controller only through scan_results.
    ASSERT_TRUE(pollUntil([&] { return adapter->is_scanning(); }));
    ASSERT_TRUE(adapter->hear(advertisedSensor(kDuoAddress, "Pad")));
    auto result = scanned.get_future();
    // The bound of 3 s covers the requested 1000 ms period with room to spare.
    ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
    const auto devices = result.get();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].addressText(), kDuoAddress);
    EXPECT_NE(controllerLog().find(std::string("skip nameless device: ") + kNamelessAddress), std::string::npos);
    EXPECT_EQ(controller()->getSensor(kNamelessAddress), nullptr);
    SensorBLE::set_ble_backend("auto");
    SensorBLE::BackendSelector::set_dongle_provider({});
}

// The second scanOnce starts while the first is running and joins it. Both callers get the same
// list when the 800 ms period ends, so b must be ready within 100 ms of a, even though it asked
// for 5000 ms.
TEST_F(ScanTest, SecondScanOnceJoinsTheRunningOne) {
    addSensor(sim::models::classicDuo(), kDuoAddress);
    std::promise<std::vector<sensor::BLEDevice>> first, second;
    controller()->scanOnce(800, [&](const std::vector<sensor::BLEDevice>& d) { first.set_value(d); });
    controller()->scanOnce(5000, [&](const std::vector<sensor::BLEDevice>& d) { second.set_value(d); });
    auto a = first.get_future(), b = second.get_future();
    ASSERT_EQ(a.wait_for(3s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(100ms), std::future_status::ready) << "the second caller's period is ignored";
    EXPECT_EQ(addressesOf(a.get()), addressesOf(b.get()));
}

// The table holds a value below the minimum (500 becomes 2000), one above the maximum (60000
// becomes 30000) and one in range (5000 stays 5000). The log accumulates across iterations, but
// the three used periods differ, so each period appears exactly once.
TEST_F(ScanTest, ScanPeriodIsClampedAndLogged) {
    addSensor(sim::models::classicDuo(), kDuoAddress);
    struct Case {
        int asked;
        int used;
    } cases[] = {{500, 2000}, {60000, 30000}, {5000, 5000}};
    for (const auto& c : cases) {
        ASSERT_TRUE(controller()->startScan(c.asked));
        EXPECT_TRUE(controller()->isScanning());
        ASSERT_TRUE(controller()->stopScan());
        EXPECT_EQ(occurrences(controllerLog(), "startScan, period=" + std::to_string(c.used) + "ms"), 1u) << c.asked;
    }
    EXPECT_FALSE(controller()->isScanning());
    // The clamped period drives the rounds: a 500 ms request ticks at 2000 ms.
    ASSERT_TRUE(controller()->startScan(500));
    const auto started = std::chrono::steady_clock::now();
    // The first round finishes at least 1900 ms after the start, which shows that the round runs
    // on the clamped 2000 ms period and not on the 500 ms that was asked for.
    ASSERT_TRUE(pollUntil([&] { return occurrences(controllerLog(), "scan round finished, 1 matched device(s) out of") > 0; },
                          5s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
    controller()->stopScan();
}

// With a second adapter, the controller hears the same sensor on both adapters. Each published
// list holds at most one entry, the registry holds one sensor, and the register line appears once.
TEST_F(ScanTest, DeviceHeardOnTwoAdaptersIsRegisteredOnce) {
    radio().addAdapter({"adapter-2", "Second", sim::parseAddress("00:1A:7D:DA:71:02")});
    ASSERT_EQ(controller()->adapterList().size(), 2u);
    addSensor(sim::models::classicDuo(), kDuoAddress);
    auto recorder = std::make_shared<ScanRecorder>();
    controller()->setDelegate(recorder);
    ASSERT_TRUE(controller()->startScan(2000));
    ASSERT_TRUE(pollUntil([&] { return recorder->count() > 0; }));
    controller()->stopScan();
    ASSERT_TRUE(pollUntil([&] { return controller()->isScanning() == false; }));
    for (const auto& list : recorder->all()) EXPECT_LE(list.size(), 1u);
    EXPECT_EQ(controller()->getSensors().size(), 1u);
    EXPECT_EQ(occurrences(controllerLog(), std::string("register device: ") + kDuoAddress), 1u);
}

// The continuous scan uses a 30000 ms period, so any extra report must come from a change in the
// list, not from the end of a round.
TEST_F(ScanTest, ContinuousScanReportsChangesOnlyAndStopReportsAgain) {
    auto recorder = std::make_shared<ScanRecorder>();
    controller()->setDelegate(recorder);
    addSensor(sim::models::classicDuo(), kDuoAddress);
    ASSERT_TRUE(controller()->startScan(30000));
    ASSERT_TRUE(pollUntil([&] { return recorder->count() > 0; }));
    // Many advertisements of the same device: no second report.
    ASSERT_TRUE(heardAgain({kDuoAddress}));
    EXPECT_EQ(recorder->count(), 1u);
    // A new device changes the list.
    addSensor(sim::models::newArmband(), kArmAddress);
    ASSERT_TRUE(pollUntil([&] { return recorder->count() > 1; }));
    ASSERT_TRUE(heardAgain({kDuoAddress, kArmAddress}));
    const auto before = recorder->count();
    // There are two reports: the first lists the Duo alone, and the second lists both sensors.
    EXPECT_EQ(before, 2u);
    const auto latest = recorder->all().back();
    EXPECT_EQ(std::set<std::string>(latest.begin(), latest.end()), (std::set<std::string>{kDuoAddress, kArmAddress}));
    ASSERT_TRUE(controller()->stopScan());
    ASSERT_TRUE(pollUntil([&] { return recorder->count() > before; }));
    // stopScan publishes the current list once more, and it equals the last list reported during
    // the scan.
    EXPECT_EQ(recorder->all().back(), recorder->all()[before - 1]) << "stopScan reports the current list again";
}

// Both scans share one radio watcher. It stays started after the 500 ms single scan has answered,
// and it reaches zero, polled, only after stopScan.
TEST_F(ScanTest, SingleAndContinuousScansKeepTheAdapterScanningWhileEitherRuns) {
    addSensor(sim::models::classicDuo(), kDuoAddress);
    std::promise<std::size_t> single;
    controller()->scanOnce(500, [&](const std::vector<sensor::BLEDevice>& d) { single.set_value(d.size()); });
    ASSERT_TRUE(controller()->startScan(2000));  // joins the adapter scan of the single scan
    auto found = single.get_future();
    ASSERT_EQ(found.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(found.get(), 1u);
    EXPECT_TRUE(controller()->isScanning()) << "the continuous scan goes on";
    EXPECT_EQ(radio().startedWatchers(), 1);
    ASSERT_TRUE(controller()->stopScan());
    EXPECT_FALSE(controller()->isScanning());
    EXPECT_TRUE(pollUntil([&] { return radio().startedWatchers() == 0; }));
}

// The bridge lists zero adapters, so startScan and stopScan refuse. scanOnce still answers, with
// an empty list.
TEST_F(ScanTest, WithoutAdaptersScansRefuseAndSingleScanAnswersEmpty) {
    // A bridge that lists no dongle: no adapter.
    SensorBLE::BackendSelector::DongleProvider bridgeWithoutDongles;
    bridgeWithoutDongles.bridge_available = [] { return true; };
    bridgeWithoutDongles.bridge_adapters = [] { return std::vector<std::shared_ptr<SensorBLE::AdapterImpl>>{}; };
    SensorBLE::BackendSelector::set_dongle_provider(bridgeWithoutDongles);
    SensorBLE::set_ble_backend("dongle");
    ASSERT_TRUE(controller()->adapterList().empty());
    EXPECT_FALSE(controller()->startScan(2000));
    EXPECT_FALSE(controller()->stopScan());
    EXPECT_FALSE(controller()->isScanning());
    EXPECT_TRUE(scanOnce(200).empty());
    SensorBLE::set_ble_backend("auto");
    SensorBLE::BackendSelector::set_dongle_provider({});
}

// Calling controller() first creates the instance that terminate then shuts down. The 1 s bound
// equals the requested period, so the answer must come without the scan running its course.
TEST_F(ScanTest, ScanOnceAfterTerminationAnswersAtOnce) {
    controller();
    sensor::terminate();
    std::promise<std::size_t> answered;
    controller()->scanOnce(1000, [&](const std::vector<sensor::BLEDevice>& d) { answered.set_value(d.size()); });
    auto result = answered.get_future();
    ASSERT_EQ(result.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0u);
    EXPECT_FALSE(controller()->startScan(2000));
}

}  // namespace
}  // namespace scantest
