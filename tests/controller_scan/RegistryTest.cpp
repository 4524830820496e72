// The sensor registry: records by address, one profile per address, and the
// counts the profile asks for.
#include <cstring>
#include <future>

#include "BackendSelector.h"
#include "ScanFixture.h"
#include "TestBleBackend.h"

namespace scantest {
namespace {

// An address never scanned gives an all-zero record. Requiring the same record twice yields the
// same profile, getSensor finds it, and getScannedDevice returns the record byte for byte.
TEST_F(ScanTest, RequireSensorGivesOneProfilePerAddress) {
    const std::string address = "C0:11:22:33:44:99";
    const sensor::BLEDevice unknown = controller()->getScannedDevice(address);
    const sensor::BLEDevice zero{};
    // memcmp compares the whole struct, padding included, so the record must be zero-initialized
    // throughout.
    EXPECT_EQ(std::memcmp(&unknown, &zero, sizeof(zero)), 0) << "52 zero bytes for an address never scanned";

    const sensor::BLEDevice record = sensor::makeBLEDevice("Band X", address, -61);
    auto first = controller()->requireSensor(record);
    auto second = controller()->requireSensor(record);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(controller()->getSensor(address), first);
    EXPECT_EQ(controller()->getSensor("C0:11:22:33:44:98"), nullptr);
    const sensor::BLEDevice stored = controller()->getScannedDevice(address);
    EXPECT_EQ(std::memcmp(&stored, &record, sizeof(record)), 0);
    // The cast reaches profileEventLoop, which exists only on the implementation type.
    auto impl = std::dynamic_pointer_cast<sensor::SensorProfileImpl>(first);
    ASSERT_TRUE(impl);
    EXPECT_TRUE(impl->profileEventLoop()) << "a handed-out profile runs its loops";
}

// A later scan with a new name and an RSSI of -33 updates only the RSSI. The stored name stays the
// first one seen.
TEST_F(ScanTest, ScannedSensorKeepsItsFirstNameAndFollowsTheSignal) {
    auto sensor = addSensor(sim::models::classicDuo(), kDuoAddress);
    scanOnce(400);
    const std::string firstName = controller()->getScannedDevice(kDuoAddress).nameText();
    ASSERT_FALSE(firstName.empty());
    // The model's own advertisement is rebuilt so that only the name and RSSI differ from the
    // first scan.
    auto advertisement = sim::virtualSensorDevice(sim::models::classicDuo(), sim::parseAddress(kDuoAddress)).advertisement;
    advertisement.name = "Renamed";
    advertisement.rssi = -33;
    radio().setAdvertisement(sim::parseAddress(kDuoAddress), advertisement);
    scanOnce(400);
    const sensor::BLEDevice now = controller()->getScannedDevice(kDuoAddress);
    EXPECT_EQ(now.nameText(), firstName);
    EXPECT_EQ(now.rssi, -33);
}

// A profile required from an address-only record cannot connect before a scan finds its
// peripheral. Once scanned, it keeps the empty-name record it was required with, and then it
// connects.
TEST_F(ScanTest, SensorRequiredByAddressAloneIsLinkedWhenScannedLater) {
    sensor::BLEDevice byAddress{};
    sensor::copyTextField(byAddress.address, kDuoAddress);
    auto profile = std::dynamic_pointer_cast<sensor::SensorProfileImpl>(controller()->requireSensor(byAddress));
    ASSERT_TRUE(profile);
    Answer refused;
    profile->connect(refused.completion());
    ASSERT_TRUE(refused.wait());
    EXPECT_FALSE(refused.ok) << "no peripheral yet";

    addSensor(sim::models::classicDuo(), kDuoAddress);
    const auto devices = scanOnce(500);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].nameText(), "") << "the record required first is kept";
    EXPECT_EQ(controller()->getScannedDevice(kDuoAddress).nameText(), "");

    Answer connected;
    profile->connect(connected.completion());
    ASSERT_TRUE(connected.wait());
    EXPECT_TRUE(connected.ok) << connected.text;
}

// The name is lowercased and cut at the first "(", and blanks are kept. So "Flex Band(7A10)" gives
// "flex band", " Pad (1)(2)" gives " pad ", and "(x)" gives "".
TEST_F(ScanTest, NormalizedDeviceName) {
    struct Case {
        const char* name;
        const char* normalized;
    } cases[] = {{"Flex Band(7A10)", "flex band"}, {"Quorin(3C4D)", "quorin"}, {"ABC", "abc"},
                 {"(x)", ""},                      {"", ""},                   {" Pad (1)(2)", " pad "}};
    for (const auto& c : cases)
        EXPECT_EQ(sensor::SensorControllerImpl::normalizedDeviceName(c.name), c.normalized) << c.name;
}

// "Pad(01)", "PAD(02)" and "Pad(03)" all normalize to "pad", so two connected sensors count 2. The
// query "pad(01)" matches none, because the query text is not cut at "(". After a reaches state 0,
// the count drops to 1.
TEST_F(ScanTest, ActiveCountIgnoresIdleAndDisconnectingSensors) {
    addSensor(sim::models::classicDuo(), kDuoAddress, "Pad(01)");
    addSensor(sim::models::classicDuo(), "C0:11:22:33:44:05", "PAD(02)");
    addSensor(sim::models::classicDuo(), "C0:11:22:33:44:06", "Pad(03)");
    scanOnce(500);
    EXPECT_EQ(controller()->countActiveSensorsByName("pad"), 0) << "all in state 0";
    auto a = scannedProfile(kDuoAddress);
    auto b = scannedProfile("C0:11:22:33:44:05");
    Answer first, second;
    a->connect(first.completion());
    b->connect(second.completion());
    ASSERT_TRUE(first.wait() && second.wait());
    EXPECT_EQ(controller()->countActiveSensorsByName("pad"), 2);
    EXPECT_EQ(controller()->countActiveSensorsByName("pad(01)"), 0);
    EXPECT_EQ(controller()->getConnectedSensors().size(), 2u);
    EXPECT_EQ(controller()->getConnectedDevices().size(), 2u);
    Answer gone;
    a->disconnect(gone.completion());
    ASSERT_TRUE(gone.wait());
    ASSERT_TRUE(pollUntil([&] { return a->getState() == 0; }));
    EXPECT_EQ(controller()->countActiveSensorsByName("pad"), 1);
    EXPECT_EQ(controller()->getConnectedSensors().size(), 1u);
}

}  // namespace
}  // namespace scantest

namespace scantest {
namespace {

// Sensors on an in-memory dongle adapter: the dongle backends allow two
// active sensors of one kind.
TEST_F(ScanTest, DongleBackendAllowsTwoActiveSensorsOfOneKind) {
    using SensorBLE::Testing::TestPeripheralImpl;
    // The provider reports a dongle and a helper that both exist, and hands out the single
    // in-memory adapter. Selecting "dongle" must then make that the active backend.
    auto adapter = std::make_shared<SensorBLE::Testing::TestAdapterImpl>();
    SensorBLE::BackendSelector::DongleProvider provider;
    provider.dongle_present = [] { return true; };
    provider.helper_available = [] { return true; };
    provider.helper_adapters = [adapter] { return std::vector<std::shared_ptr<SensorBLE::AdapterImpl>>{adapter}; };
    SensorBLE::BackendSelector::set_dongle_provider(provider);
    SensorBLE::set_ble_backend("dongle");
    ASSERT_EQ(SensorBLE::Adapter::backend_name(), "dongle");

    const std::string svc = "0000ffd0-0000-1000-8000-00805f9b34fb";
    const std::vector<std::pair<std::string, std::string>> named = {
        {"D0:00:00:00:00:01", "Pad(01)"}, {"D0:00:00:00:00:02", "PAD(02)"}, {"D0:00:00:00:00:03", "pad (03)"},
        {"D0:00:00:00:00:04", "pad(04)"}};
    // Four peripherals that share one service UUID in their advertisement, differing only in
    // address and name.
    std::vector<std::shared_ptr<TestPeripheralImpl>> devices;
    for (const auto& [address, name] : named) {
        SensorBLE::AdvertisementRecord record;
        record.address = address;
        record.identifier = name;
        record.service_data[svc] = {};
        auto dev = std::make_shared<TestPeripheralImpl>(record);
        dev->add_service(svc, {{"00000002-0000-1000-8000-00805f9b34fb", 0x14, {}},
                               {"00000003-0000-1000-8000-00805f9b34fb", 0x10, {}}});
        dev->set_mtu(244);
        devices.push_back(dev);
    }
    // The promise receives the device count from the scan callback. Peripherals are only heard
    // after the adapter reports scanning, so none is heard before the scan begins.
    std::promise<std::size_t> scanned;
    controller()->scanOnce(1000, [&](const std::vector<sensor::BLEDevice>& d) { scanned.set_value(d.size()); });
    ASSERT_TRUE(pollUntil([&] { return adapter->is_scanning(); }));
    for (auto& dev : devices) ASSERT_TRUE(adapter->hear(dev));
    auto count = scanned.get_future();
    ASSERT_EQ(count.wait_for(3s), std::future_status::ready);
    ASSERT_EQ(count.get(), 4u);

    std::vector<std::shared_ptr<sensor::SensorProfile>> profiles;
    // The scan created one profile per address, and getSensor returns them in the order of named.
    for (const auto& [address, name] : named) profiles.push_back(controller()->getSensor(address));
    Answer first, second, third, otherKind;
    profiles[0]->connect(first.completion());
    ASSERT_TRUE(first.wait() && first.ok) << first.text;
    profiles[1]->connect(second.completion());
    ASSERT_TRUE(second.wait() && second.ok) << second.text;
    // With two "pad" sensors active, a third one, "pad(04)", is refused with the max-2 text and
    // stays in state 0.
    EXPECT_EQ(controller()->countActiveSensorsByName("pad"), 2) << "names compare up to \"(\", without case";
    profiles[3]->connect(third.completion());
    ASSERT_TRUE(third.wait());
    EXPECT_FALSE(third.ok);
    EXPECT_EQ(third.text, "Error: too many devices of the same type (max 2)");
    EXPECT_EQ(profiles[3]->getState(), 0);
    // "pad (03)" keeps its blank before "(": another kind.
    profiles[2]->connect(otherKind.completion());
    ASSERT_TRUE(otherKind.wait());
    EXPECT_TRUE(otherKind.ok) << otherKind.text;

    // The automatic backend and an empty provider are restored so later tests do not run on the
    // in-memory dongle.
    SensorBLE::set_ble_backend("auto");
    SensorBLE::BackendSelector::set_dongle_provider({});
}

}  // namespace
}  // namespace scantest
