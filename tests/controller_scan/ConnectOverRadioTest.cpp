// Scan, take a sensor and connect it: the profile over the real WinRT
// backend, the simulated radio and virtual sensors of both GATT families.
#include "ScanFixture.h"

namespace scantest {
namespace {

// Each family supplies a model factory, called anew in each test, and the UUID of the
// characteristic whose CCCD the radio should report as 1 once connect finishes.
struct Family {
    const char* name;
    sim::SensorModel (*model)();
    const char* address;
    const char* boundCharacteristic;  // subscribed at connect time
};

const Family kFamilies[] = {
    {"CommandFamily", &sim::models::classicDuo, kDuoAddress, "00000003-0000-1000-8000-00805f9b34fb"},
    {"SubscriptionFamily", &sim::models::newArmband, kArmAddress, "f000ffe1-0451-4000-b000-000000000000"},
};

// A parameterized fixture, so every TEST_P runs once per entry in kFamilies.
class ConnectOverRadio : public ScanTest, public ::testing::WithParamInterface<Family> {};

// A connect walks the delegate through states 1, 2, 3 and leaves the link subscribed with mtu 244
// and one connected sensor. A disconnect adds 4 and then 0.
TEST_P(ConnectOverRadio, ConnectsBindsAndDisconnects) {
    const Family& family = GetParam();
    auto sensor = addSensor(family.model(), family.address);
    auto profile = scannedProfile(family.address);
    ASSERT_TRUE(profile);
    // The recorder is set as delegate before connect so that the first transition is heard too.
    auto states = std::make_shared<StateRecorder>();
    profile->setDelegate(states);

    Answer connected;
    profile->connect(connected.completion());
    ASSERT_TRUE(connected.wait());
    EXPECT_TRUE(connected.ok) << connected.text;
    EXPECT_EQ(profile->getState(), 3);
    EXPECT_EQ(states->heard(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(profile->getDeviceInfo().mtu, 244);
    EXPECT_EQ(radio().cccd(sim::parseAddress(family.address), sim::Uuid(family.boundCharacteristic)), 1)
        << "subscribed at connect time";
    EXPECT_EQ(controller()->getConnectedSensors().size(), 1u);

    Answer disconnected;
    profile->disconnect(disconnected.completion());
    ASSERT_TRUE(disconnected.wait());
    EXPECT_TRUE(disconnected.ok);
    // The disconnect completion can come before the last state callbacks, so the test polls until
    // five states are recorded.
    ASSERT_TRUE(pollUntil([&] { return states->heard().size() >= 5; }));
    EXPECT_EQ(states->heard(), (std::vector<int>{1, 2, 3, 4, 0}));
    EXPECT_EQ(profile->getState(), 0);
    // The radio link can close after the profile reports state 0, so this is polled as well.
    EXPECT_TRUE(pollUntil([&] { return !radio().isConnected(sim::parseAddress(family.address)); }));
}

// A link dropped from the radio side must still end the delegate at state 0 and log the unexpected
// disconnect.
TEST_P(ConnectOverRadio, UnexpectedLinkDropReachesStateZero) {
    const Family& family = GetParam();
    addSensor(family.model(), family.address);
    auto profile = scannedProfile(family.address);
    auto states = std::make_shared<StateRecorder>();
    profile->setDelegate(states);
    Answer connected;
    profile->connect(connected.completion());
    ASSERT_TRUE(connected.wait() && connected.ok) << connected.text;
    radio().dropLink(sim::parseAddress(family.address));
    ASSERT_TRUE(pollUntil([&] { return !states->heard().empty() && states->heard().back() == 0; }));
    EXPECT_EQ(profile->getState(), 0);
    EXPECT_TRUE(pollUntil([&] { return allLogs().find("device disconnected unexpectedly") != std::string::npos; }));
}

// Test names take the family name, for example ConnectsBindsAndDisconnects/CommandFamily.
INSTANTIATE_TEST_SUITE_P(Families, ConnectOverRadio, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

// The usable payload is the ATT MTU minus 3. An ATT MTU of 83 gives 80, so connect fails and "mtu
// not enough: 80" is logged. An ATT MTU of 84 gives 81, so it connects and getDeviceInfo reports
// 81.
TEST_F(ScanTest, UsablePayloadOfEightyFailsAndEightyOneConnects) {
    struct Case {
        const char* address;
        std::uint16_t attMtu;  // usable payload = ATT MTU - 3
        bool connects;
    } cases[] = {{"C0:11:22:33:44:21", 83, false}, {"C0:11:22:33:44:22", 84, true}};
    // Both sensors are placed on the radio before any scan, so the scan started by scannedProfile
    // sees both.
    for (const auto& c : cases) {
        sim::VirtualSensorOptions options;
        options.mtu = c.attMtu;
        addSensor(sim::models::newArmband(), c.address, "", options);
    }
    for (const auto& c : cases) {
        auto profile = scannedProfile(c.address);
        Answer answer;
        profile->connect(answer.completion());
        ASSERT_TRUE(answer.wait());
        EXPECT_EQ(answer.ok, c.connects) << c.attMtu << " " << answer.text;
        if (c.connects) {
            EXPECT_EQ(profile->getDeviceInfo().mtu, 81);
        }
    }
    EXPECT_NE(allLogs().find("mtu not enough: 80"), std::string::npos);
}

// Two sensors connect at once. sensor::terminate then closes both links without sending the
// delegates any further state. The registry keeps its two entries, and a later connect is refused
// with the not-enabled text.
TEST_F(ScanTest, TwoSensorsConnectSideBySideAndTerminationClosesThem) {
    addSensor(sim::models::classicDuo(), kDuoAddress);
    addSensor(sim::models::newArmband(), kArmAddress);
    const auto devices = scanOnce(600);
    ASSERT_EQ(devices.size(), 2u);
    std::vector<std::shared_ptr<sensor::SensorProfile>> profiles;
    std::vector<std::shared_ptr<StateRecorder>> states;
    for (const auto& d : devices) {
        profiles.push_back(controller()->requireSensor(d));
        states.push_back(std::make_shared<StateRecorder>());
        profiles.back()->setDelegate(states.back());
    }
    Answer a, b;
    profiles[0]->connect(a.completion());
    profiles[1]->connect(b.completion());
    ASSERT_TRUE(a.wait() && b.wait());
    EXPECT_TRUE(a.ok && b.ok) << a.text << " / " << b.text;
    EXPECT_EQ(controller()->getConnectedDevices().size(), 2u);

    sensor::terminate();
    for (const char* address : {kDuoAddress, kArmAddress})
        EXPECT_TRUE(pollUntil([&] { return !radio().isConnected(sim::parseAddress(address)); })) << address;
    // Waiting for the radio to go idle gives any late callback a chance to arrive before the
    // recorded states are checked.
    radio().waitIdle();
    for (const auto& recorder : states) EXPECT_EQ(recorder->heard(), (std::vector<int>{1, 2, 3})) << "silent after shutdown";
    // The registry keeps its entries; the profiles refuse new work.
    EXPECT_EQ(controller()->getSensors().size(), 2u);
    Answer refused;
    profiles[0]->connect(refused.completion());
    ASSERT_TRUE(refused.wait());
    EXPECT_EQ(refused.text, "Error: BLE controller is not enabled");
}

// With the radio off, connect fails with the not-enabled text while disconnect still succeeds and
// leaves state 0. The radio is switched back on for later tests.
TEST_F(ScanTest, RadioOffRefusesConnectAndDisconnectSucceeds) {
    addSensor(sim::models::classicDuo(), kDuoAddress);
    auto profile = scannedProfile(kDuoAddress);
    radio().setRadioOn(false);
    Answer connect, disconnect;
    profile->connect(connect.completion());
    ASSERT_TRUE(connect.wait());
    EXPECT_FALSE(connect.ok);
    EXPECT_EQ(connect.text, "Error: BLE controller is not enabled");
    profile->disconnect(disconnect.completion());
    ASSERT_TRUE(disconnect.wait());
    EXPECT_TRUE(disconnect.ok);
    EXPECT_EQ(profile->getState(), 0);
    radio().setRadioOn(true);
}

}  // namespace
}  // namespace scantest
