// The sensor registry: records by address, one profile per address, and the
// counts the profile asks for.
#include <cstring>

#include "ScanFixture.h"

namespace scantest {
namespace {

TEST_F(ScanTest, RequireSensorGivesOneProfilePerAddress) {
    const std::string address = "C0:11:22:33:44:99";
    const sensor::BLEDevice unknown = controller()->getScannedDevice(address);
    const sensor::BLEDevice zero{};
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
    auto impl = std::dynamic_pointer_cast<sensor::SensorProfileImpl>(first);
    ASSERT_TRUE(impl);
    EXPECT_TRUE(impl->profileEventLoop()) << "a handed-out profile runs its loops";
}

TEST_F(ScanTest, ScannedSensorKeepsItsFirstNameAndFollowsTheSignal) {
    auto sensor = addSensor(sim::models::classicDuo(), kDuoAddress);
    scanOnce(400);
    const std::string firstName = controller()->getScannedDevice(kDuoAddress).nameText();
    ASSERT_FALSE(firstName.empty());
    auto advertisement = sim::virtualSensorDevice(sim::models::classicDuo(), sim::parseAddress(kDuoAddress)).advertisement;
    advertisement.name = "Renamed";
    advertisement.rssi = -33;
    radio().setAdvertisement(sim::parseAddress(kDuoAddress), advertisement);
    scanOnce(400);
    const sensor::BLEDevice now = controller()->getScannedDevice(kDuoAddress);
    EXPECT_EQ(now.nameText(), firstName);
    EXPECT_EQ(now.rssi, -33);
}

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

TEST_F(ScanTest, NormalizedDeviceName) {
    struct Case {
        const char* name;
        const char* normalized;
    } cases[] = {{"Flex Band(7A10)", "flex band"}, {"Quorin(3C4D)", "quorin"}, {"ABC", "abc"},
                 {"(x)", ""},                      {"", ""},                   {" Pad (1)(2)", " pad "}};
    for (const auto& c : cases)
        EXPECT_EQ(sensor::SensorControllerImpl::normalizedDeviceName(c.name), c.normalized) << c.name;
}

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
