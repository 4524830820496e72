/*
 * Drives the simulated radio through the WinRT advertisement watcher and device enumeration APIs,
 * and checks what the handlers receive. The fixture resets the shared radio singleton around each
 * test. listen() attaches handlers that push each advertisement and each Stopped error into
 * thread-safe recorders, and tests wait on those recorders with time bounds. Tests whose handlers
 * capture locals call quiesce() before reading or dropping those locals.
 */
#include <thread>

#include "SimTestUtil.h"

using namespace simtest;
using namespace winrt;
using namespace winrt::Windows::Devices::Bluetooth;
using namespace winrt::Windows::Devices::Bluetooth::Advertisement;
namespace radios = winrt::Windows::Devices::Radios;
namespace enumeration = winrt::Windows::Devices::Enumeration;

namespace {

// One advertisement as listen() records it. onRadioThread is true only when the handler ran on a
// thread other than the one that called listen() and winrt::impl::is_runtime_thread() reported
// true.
struct Heard {
    std::uint64_t address;
    std::string name;
    bool onRadioThread;
};

class WatcherTest : public ::testing::Test {
protected:
    // The radio reference is the single process-wide instance, so it is reset before every test.
    void SetUp() override { radio.reset(); }
    // The handlers from listen() capture this, so a watcher still running is stopped before the
    // fixture goes away.
    void TearDown() override {
        if (watcher.Status() == BluetoothLEAdvertisementWatcherStatus::Started)
            watcher.Stop();
        radio.reset();
    }

    // A 20 ms advertising interval keeps waits for two or three events far below the 5 s default
    // bound.
    sim::DeviceConfig device(std::uint64_t address, std::string name) {
        sim::DeviceConfig d;
        d.address = address;
        d.advertisement.name = std::move(name);
        d.advertisingInterval = std::chrono::milliseconds(20);
        return d;
    }

    // The caller's thread id is captured here so the Received handler can compare it against the
    // thread it actually runs on.
    void listen() {
        auto caller = std::this_thread::get_id();
        watcher.Received([this, caller](const BluetoothLEAdvertisementWatcher&,
                                        const BluetoothLEAdvertisementReceivedEventArgs& args) {
            heard.add({args.BluetoothAddress(), to_string(args.Advertisement().LocalName()),
                       std::this_thread::get_id() != caller && winrt::impl::is_runtime_thread()});
        });
        watcher.Stopped([this](const BluetoothLEAdvertisementWatcher&,
                               const BluetoothLEAdvertisementWatcherStoppedEventArgs& args) {
            stops.add(args.Error());
        });
    }

    // Handlers that capture a test's locals must be done before they go.
    void quiesce() {
        watcher.Stop();
        radio.waitIdle();
    }

    bool heardFrom(std::uint64_t address) {
        for (auto& h : heard.items())
            if (h.address == address)
                return true;
        return false;
    }

    sim::Radio& radio = sim::Radio::instance();
    BluetoothLEAdvertisementWatcher watcher;
    Recorder<Heard> heard;
    Recorder<BluetoothError> stops;
};

} // namespace

TEST_F(WatcherTest, AdvertisementsArriveOnRadioThreadsWithTheirContent) {
    auto cfg = device(0xC01122334455, "Band-1");
    cfg.addressType = sim::AddressType::Random;
    cfg.advertisement.rssi = -48;
    cfg.advertisement.txPower = 4;
    cfg.advertisement.manufacturerData = {{0x1234, {1, 2}}};
    cfg.advertisement.dataSections = {{0x16, {0x0D, 0x18, 0x55}}};
    cfg.advertisement.serviceUuids = {sim::uuid16(0xffd0)};
    radio.addDevice(cfg);

    // These locals are written from radio threads under m, and quiesce() ends delivery before they
    // are read.
    std::vector<BluetoothLEAdvertisementReceivedEventArgs> args;
    std::mutex m;
    watcher.Received([&](const auto&, const BluetoothLEAdvertisementReceivedEventArgs& a) {
        std::lock_guard lock(m);
        args.push_back(a);
    });
    listen();
    watcher.ScanningMode(BluetoothLEScanningMode::Active);
    watcher.Start();
    EXPECT_EQ(watcher.Status(), BluetoothLEAdvertisementWatcherStatus::Started);
    // Two events are required, so the device's repeating schedule has to fire at least twice.
    ASSERT_TRUE(heard.waitFor(2)) << "advertisements repeat on the device's schedule";
    for (auto& h : heard.items())
        EXPECT_TRUE(h.onRadioThread);

    quiesce();
    std::lock_guard lock(m);
    auto a = args.front();
    EXPECT_EQ(a.BluetoothAddress(), 0xC01122334455u);
    EXPECT_EQ(a.RawSignalStrengthInDBm(), -48);
    auto v2 = a.as<IBluetoothLEAdvertisementReceivedEventArgs2>();
    EXPECT_EQ(v2.BluetoothAddressType(), BluetoothAddressType::Random);
    EXPECT_TRUE(v2.IsConnectable());
    ASSERT_TRUE(v2.TransmitPowerLevelInDBm());
    EXPECT_EQ(v2.TransmitPowerLevelInDBm().Value(), 4);
    auto ad = a.Advertisement();
    EXPECT_EQ(to_string(ad.LocalName()), "Band-1");
    ASSERT_EQ(ad.ManufacturerData().Size(), 1u);
    EXPECT_EQ(ad.ManufacturerData().GetAt(0).CompanyId(), 0x1234);
    EXPECT_EQ(sim::bytesOf(ad.ManufacturerData().GetAt(0).Data()), (sim::Bytes{1, 2}));
    bool sawServiceData = false;
    // The section configured with type 0x16 must come back typed as ServiceData16BitUuids, with
    // its three bytes unchanged.
    for (const auto& section : ad.DataSections())
        if (section.DataType() == BluetoothLEAdvertisementDataTypes::ServiceData16BitUuids()) {
            sawServiceData = true;
            EXPECT_EQ(sim::bytesOf(section.Data()), (sim::Bytes{0x0D, 0x18, 0x55}));
        }
    EXPECT_TRUE(sawServiceData);
    ASSERT_EQ(ad.ServiceUuids().Size(), 1u);
    EXPECT_EQ(ad.ServiceUuids().GetAt(0), sim::uuid16(0xffd0));
}

TEST_F(WatcherTest, ADeviceAddedDuringAScanIsReported) {
    listen();
    watcher.Start();
    radio.addDevice(device(0xC0AABBCCDD01, "Late"));
    // The device is added after Start, so only the running scan can report it. eventually() polls
    // every 2 ms for up to 5 s.
    ASSERT_TRUE(eventually([&] { return heardFrom(0xC0AABBCCDD01); }));
    radio.removeDevice(0xC0AABBCCDD01);
}

TEST_F(WatcherTest, StopRaisesStoppedOnceAndEndsAdvertisements) {
    radio.addDevice(device(0xC00000000001, "A"));
    listen();
    watcher.Start();
    ASSERT_TRUE(heard.waitFor(1));
    watcher.Stop();
    ASSERT_TRUE(stops.waitFor(1));
    EXPECT_EQ(stops.items()[0], BluetoothError::Success);
    EXPECT_EQ(watcher.Status(), BluetoothLEAdvertisementWatcherStatus::Stopped);
    // waitIdle drains deliveries already queued, so count is stable. An advertisement forced after
    // Stop must then add nothing.
    radio.waitIdle();
    auto count = heard.size();
    radio.advertiseNow(0xC00000000001);
    radio.waitIdle();
    EXPECT_EQ(heard.size(), count);
    watcher.Stop(); // not started: no second event
    radio.waitIdle();
    EXPECT_EQ(stops.size(), 1u);
}

TEST_F(WatcherTest, TheWatcherStopsByItselfWhenTheRadioGoesOffOrOnTheAutoStopKnob) {
    listen();
    watcher.Start();
    // Switching the radio off aborts a running watcher: Stopped carries RadioNotAvailable and the
    // status becomes Aborted, not Stopped.
    radio.setRadioOn(false);
    ASSERT_TRUE(stops.waitFor(1));
    EXPECT_EQ(stops.items()[0], BluetoothError::RadioNotAvailable);
    EXPECT_EQ(watcher.Status(), BluetoothLEAdvertisementWatcherStatus::Aborted);

    watcher.Start(); // radio still off: aborted at once
    ASSERT_TRUE(stops.waitFor(2));

    radio.setRadioOn(true);
    // With the radio on again, the 10 ms auto-stop ends the scan on its own and yields the third
    // Stopped. Afterwards no watcher is counted as started.
    radio.setWatcherAutoStop(std::chrono::milliseconds(10));
    watcher.Start();
    ASSERT_TRUE(stops.waitFor(3));
    EXPECT_EQ(radio.startedWatchers(), 0);
}

TEST_F(WatcherTest, StopFaultsDelayOrSwallowTheStoppedEvent) {
    listen();
    // The never fault applies once and swallows this Stop, so no event arrives and the status
    // stays Stopping.
    radio.injectFault(sim::Op::WatcherStop, sim::Fault::never().times(1));
    watcher.Start();
    watcher.Stop();
    radio.waitIdle();
    EXPECT_EQ(stops.size(), 0u);
    EXPECT_EQ(watcher.Status(), BluetoothLEAdvertisementWatcherStatus::Stopping);

    // With a 30 ms delay the count is still zero right after Stop returns, yet the event arrives
    // within the bound.
    radio.injectFault(sim::Op::WatcherStop, sim::Fault::delayed(std::chrono::milliseconds(30)).times(1));
    watcher.Start();
    watcher.Stop();
    EXPECT_EQ(stops.size(), 0u);
    ASSERT_TRUE(stops.waitFor(1));

    radio.injectFault(sim::Op::WatcherStart, sim::Fault::withError(E_ACCESSDENIED).times(1));
    EXPECT_THROW(watcher.Start(), hresult_error);
}

TEST_F(WatcherTest, AThrowingHandlerDoesNotStopTheSource) {
    radio.addDevice(device(0xC00000000002, "B"));
    // This handler is registered first and throws on every event. heard still reaching three shows
    // that later handlers and later advertisements keep running.
    watcher.Received([](const auto&, const auto&) { throw hresult_error(E_FAIL); });
    listen();
    watcher.Start();
    ASSERT_TRUE(heard.waitFor(3));
}

TEST_F(WatcherTest, WithoutTheSecondArgumentVersionItsMembersThrow) {
    // With the second args version switched off, try_as yields null and reading IsConnectable
    // throws E_NOINTERFACE. The result goes through a Recorder because the handler runs on a radio
    // thread.
    radio.setReceivedArgsV2(false);
    radio.addDevice(device(0xC00000000003, "C"));
    Recorder<std::string> outcome;
    watcher.Received([&](const auto&, const BluetoothLEAdvertisementReceivedEventArgs& a) {
        EXPECT_FALSE(a.try_as<IBluetoothLEAdvertisementReceivedEventArgs2>());
        try {
            a.IsConnectable();
            outcome.add("read");
        } catch (const hresult_error& e) {
            outcome.add(e.code() == E_NOINTERFACE ? "no interface" : "other");
        }
    });
    watcher.Start();
    ASSERT_TRUE(outcome.waitFor(1));
    quiesce();
    EXPECT_EQ(outcome.items()[0], "no interface");
}

TEST_F(WatcherTest, RevokedHandlersGetNothing) {
    radio.addDevice(device(0xC00000000004, "D"));
    Recorder<int> calls;
    auto token = watcher.Received([&](const auto&, const auto&) { calls.add(1); });
    EXPECT_TRUE(token);
    // The handler is revoked by token before Start. Waiting for two heard events proves
    // advertisements flowed, so zero calls shows the revoked handler got none.
    watcher.Received(token);
    listen();
    watcher.Start();
    ASSERT_TRUE(heard.waitFor(2));
    quiesce();
    EXPECT_EQ(calls.size(), 0u);
}

// This test has no fixture, so it resets the radio itself. After the reset the default adapter is
// listed first, and the added adapter makes two.
TEST(Enumeration, AdaptersRadiosAndLookups) {
    auto& radio = sim::Radio::instance();
    radio.reset();
    radio.addAdapter({"adapter-2", "Second", 0x112233445566});

    auto infos = await(enumeration::DeviceInformation::FindAllAsync(BluetoothAdapter::GetDeviceSelector()));
    ASSERT_EQ(infos.Size(), 2u);
    EXPECT_EQ(to_string(infos.GetAt(0).Name()), sim::Radio::defaultAdapter().name);
    EXPECT_EQ(to_string(infos.GetAt(1).Id()), "adapter-2");
    EXPECT_EQ(await(enumeration::DeviceInformation::FindAllAsync(L"something else")).Size(), 0u);

    auto adapter = await(BluetoothAdapter::FromIdAsync(L"adapter-2"));
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter.BluetoothAddress(), 0x112233445566u);
    // For an unknown id, FromIdAsync yields null, whereas CreateFromIdAsync fails with
    // HRESULT_ERROR_NOT_FOUND.
    EXPECT_TRUE(await(BluetoothAdapter::FromIdAsync(L"nope")) == nullptr);
    EXPECT_EQ(to_string(await(enumeration::DeviceInformation::CreateFromIdAsync(L"adapter-2")).Name()), "Second");
    try {
        await(enumeration::DeviceInformation::CreateFromIdAsync(L"nope"));
        FAIL();
    } catch (const hresult_error& e) {
        EXPECT_EQ(e.code(), HRESULT_ERROR_NOT_FOUND);
    }

    // One Bluetooth radio per adapter is expected, both on. The same objects report Off after the
    // switch, so State reflects the radio's current state.
    auto radios = await(radios::Radio::GetRadiosAsync());
    int bluetoothOn = 0;
    for (const auto& r : radios)
        bluetoothOn += r.Kind() == radios::RadioKind::Bluetooth && r.State() == radios::RadioState::On;
    EXPECT_EQ(bluetoothOn, 2);
    radio.setRadioOn(false);
    for (const auto& r : radios) {
        if (r.Kind() == radios::RadioKind::Bluetooth) {
            EXPECT_EQ(r.State(), radios::RadioState::Off);
        }
    }
    radio.reset();
}
