/*
 * Covers the link lifetime and the GATT traffic of one simulated device as seen through the
 * projected WinRT Bluetooth API. Discovery brings the link up, a drop raises the status event, and
 * the next operation reconnects. Close and release give the link up, and behaviour callbacks keep
 * their order across links. The tests also cover reads, writes and descriptors, CCCD gating of
 * notifications, the MTU cut, connection parameters and method presence. The fixture adds the
 * device with three characteristics and attaches EchoFirmware as its behaviour; some tests replace
 * it with their own. Callbacks and value events can arrive after the call that caused them has
 * returned, so tests wait with Recorder::waitFor before reading items.
 */
#include <condition_variable>
#include <string>
#include <thread>

#include "SimTestUtil.h"

using namespace simtest;
using namespace winrt;
using namespace winrt::Windows::Devices::Bluetooth;
using namespace winrt::Windows::Devices::Bluetooth::GenericAttributeProfile;
using winrt::Windows::Foundation::AsyncStatus;
using winrt::Windows::Foundation::Metadata::ApiInformation;

namespace {

// Notify and Indicate only, with no Read property; the tests use it for CCCD gating and for
// ValueChanged.
const sim::Uuid kData("00000003-0000-1000-8000-00805f9b34fb");
// Readable, with the initial value {'v', '1'} and one descriptor.
const sim::Uuid kInfo("00002a29-0000-1000-8000-00805f9b34fb");
constexpr std::uint64_t kLinkAddr = 0xC0FFEE000001;

// Firmware stand-in: records what the central does and answers each command
// write with a notification of the same bytes reversed.
class EchoFirmware : public sim::DeviceBehaviour {
public:
    // The port is stored under the mutex because onWrite reads it in a separate call.
    void onAttach(sim::DevicePort p) override {
        std::lock_guard lock(mutex);
        port = p;
    }
    // Each write is logged as (is kCmd, withResponse). When reject is set the write is refused
    // before any echo, and the radio then stores nothing. Otherwise the echo is sent, so a write
    // of {1, 2, 3} is answered with the notification {3, 2, 1}.
    sim::GattStatus onWrite(const sim::Uuid& c, const sim::Bytes& value, bool withResponse) override {
        writes.add({c == kCmd, withResponse});
        if (reject)
            return sim::GattStatus::AccessDenied;
        sim::DevicePort p;
        {
            std::lock_guard lock(mutex);
            // The port is copied out under the lock and notify is called after it is released, so
            // the notification never runs with the mutex held.
            p = port;
        }
        // The echo always goes on kCmd, whichever characteristic was written.
        p.notify(kCmd, sim::Bytes(value.rbegin(), value.rend()));
        return sim::GattStatus::Success;
    }
    // Logged as (is kCmd, CCCD value); a notify subscription shows up as 1.
    void onSubscribe(const sim::Uuid& c, std::uint16_t value) override { subscriptions.add({c == kCmd, value}); }
    // true when a link comes up and false when it drops, in the order they happen.
    void onConnectionChanged(bool connected) override { links.add(connected); }

    std::mutex mutex;
    sim::DevicePort port;
    // Atomic because the test sets it while onWrite may run on another thread.
    std::atomic<bool> reject{false};
    Recorder<std::pair<bool, bool>> writes;
    Recorder<std::pair<bool, std::uint16_t>> subscriptions;
    Recorder<bool> links;
};

class LinkGattTest : public ::testing::Test {
protected:
    // kCmd is writable both ways and can notify; kInfo is readable and carries a descriptor whose
    // value is {'x'}.
    void SetUp() override {
        radio.reset();
        sim::DeviceConfig d;
        d.address = kLinkAddr;
        d.advertisement.name = "Band";
        d.services = {{kService,
                       {{kCmd, sim::Prop::WriteWithoutResponse | sim::Prop::Write | sim::Prop::Notify},
                        {kData, sim::Prop::Notify | sim::Prop::Indicate},
                        {kInfo, sim::Prop::Read, {'v', '1'}, {{sim::uuid16(0x2901), {'x'}}}}}}};
        radio.addDevice(d);
        radio.setBehaviour(kLinkAddr, firmware);
    }
    void TearDown() override { radio.reset(); }

    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void. A missing device is therefore returned as null.
    BluetoothLEDevice lookup() {
        auto dev = await(BluetoothLEDevice::FromBluetoothAddressAsync(kLinkAddr));
        EXPECT_TRUE(dev);
        return dev;
    }

    // Discovers the whole tree; returns the characteristics in database order.
    std::vector<GattCharacteristic> discover(const BluetoothLEDevice& dev) {
        // Uncached makes each discovery go to the device, which is what brings the link up.
        auto services = await(dev.GetGattServicesAsync(BluetoothCacheMode::Uncached));
        EXPECT_EQ(services.Status(), GattCommunicationStatus::Success);
        std::vector<GattCharacteristic> out;
        for (const auto& s : services.Services()) {
            auto chars = await(s.GetCharacteristicsAsync(BluetoothCacheMode::Uncached));
            EXPECT_EQ(chars.Status(), GattCommunicationStatus::Success);
            for (const auto& c : chars.Characteristics())
                out.push_back(c);
        }
        return out;
    }

    // On a miss the test is marked failed but goes on, with a null characteristic.
    GattCharacteristic find(const std::vector<GattCharacteristic>& chars, const sim::Uuid& uuid) {
        for (auto& c : chars)
            if (c.Uuid() == uuid)
                return c;
        ADD_FAILURE() << "characteristic missing";
        return nullptr;
    }

    sim::Radio& radio = sim::Radio::instance();
    // A new firmware object is made for each test, so its recorders start empty.
    std::shared_ptr<EchoFirmware> firmware = std::make_shared<EchoFirmware>();
};

} // namespace

TEST_F(LinkGattTest, DiscoveryConnectsAndALinkDropRaisesTheStatusEventOnARadioThread) {
    auto dev = lookup();
    // A lookup alone does not connect.
    EXPECT_EQ(dev.ConnectionStatus(), BluetoothConnectionStatus::Disconnected);
    Recorder<std::pair<BluetoothConnectionStatus, bool>> events;
    auto caller = std::this_thread::get_id();
    auto token = dev.ConnectionStatusChanged([&, caller](const BluetoothLEDevice& sender, const auto&) {
        // Each event is logged with its status and whether it ran on a runtime thread other than
        // the one that started the test.
        events.add({sender.ConnectionStatus(), std::this_thread::get_id() != caller && winrt::impl::is_runtime_thread()});
    });

    auto chars = discover(dev);
    ASSERT_EQ(chars.size(), 3u);
    EXPECT_EQ(dev.ConnectionStatus(), BluetoothConnectionStatus::Connected);
    EXPECT_TRUE(radio.isConnected(kLinkAddr));
    // The first event is the Connected raised by discovery.
    ASSERT_TRUE(events.waitFor(1));
    ASSERT_TRUE(firmware->links.waitFor(1));
    EXPECT_TRUE(firmware->links.items()[0]);

    auto services = await(dev.GetGattServicesAsync());
    // With no setMtu call, the session reports a max PDU size of 247.
    EXPECT_EQ(services.Services().GetAt(0).Session().MaxPduSize(), 247);

    radio.dropLink(kLinkAddr);
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.items()[1].first, BluetoothConnectionStatus::Disconnected);
    // Every event, including the one for the drop, ran off the caller's thread.
    for (auto& e : events.items())
        EXPECT_TRUE(e.second);
    ASSERT_TRUE(firmware->links.waitFor(2));
    EXPECT_FALSE(firmware->links.items()[1]);
    EXPECT_EQ(dev.ConnectionStatus(), BluetoothConnectionStatus::Disconnected);

    // the next GATT operation brings the link back
    EXPECT_EQ(await(find(chars, kInfo).ReadValueAsync()).Status(), GattCommunicationStatus::Success);
    // The read opened a second link rather than reusing the dropped one.
    EXPECT_EQ(radio.connectCount(kLinkAddr), 2);
    ASSERT_TRUE(events.waitFor(3));
    EXPECT_EQ(events.items()[2].first, BluetoothConnectionStatus::Connected);
    // The handler is revoked and pending work drained before events leaves scope, since the
    // handler captures it by reference.
    dev.ConnectionStatusChanged(token);
    radio.waitIdle();
}

TEST_F(LinkGattTest, CloseDropsTheLinkUnlessAnotherOpenObjectClaimsIt) {
    auto first = lookup();
    auto second = lookup();
    discover(first);
    discover(second);
    Recorder<BluetoothConnectionStatus> events;
    auto token =
        first.ConnectionStatusChanged([&](const BluetoothLEDevice& s, const auto&) { events.add(s.ConnectionStatus()); });

    // The link stays up because the second object still holds it.
    first.Close();
    radio.waitIdle();
    EXPECT_TRUE(radio.isConnected(kLinkAddr));
    second.Close();
    // Checked without waiting: closing the last object drops the link before Close returns.
    EXPECT_FALSE(radio.isConnected(kLinkAddr));
    // The handler still hears the drop, even though it is registered on the object closed first.
    ASSERT_TRUE(events.waitFor(1)) << "a closed object still hears its link";
    EXPECT_EQ(events.items().back(), BluetoothConnectionStatus::Disconnected);
    EXPECT_EQ(first.ConnectionStatus(), BluetoothConnectionStatus::Disconnected);
    first.ConnectionStatusChanged(token);
    radio.waitIdle();

    auto chars = discover(lookup());
    // A never fault on DeviceClose means the close is never carried out. The device here is
    // reached through a characteristic's service, so it is not the object lookup returned.
    radio.injectFault(sim::Op::DeviceClose, sim::Fault::never().times(1));
    chars[0].Service().Device().Close();
    radio.waitIdle();
    EXPECT_TRUE(radio.isConnected(kLinkAddr)) << "the never fault keeps the link after Close";
}

TEST_F(LinkGattTest, ReleasingTheDeviceObjectGivesUpTheLinkEvenWithARegistrationLeft) {
    Recorder<sim::Bytes> values;
    {
        auto dev = lookup();
        auto data = find(discover(dev), kData);
        data.ValueChanged([&](const auto&, const GattValueChangedEventArgs& a) { values.add(sim::bytesOf(a.CharacteristicValue())); });
        ASSERT_TRUE(radio.isConnected(kLinkAddr));
    }
    // Giving up the link on release is asynchronous, so the check polls; the ValueChanged
    // registration left on data does not hold the link.
    EXPECT_TRUE(eventually([&] { return !radio.isConnected(kLinkAddr); }));
    radio.waitIdle();
}

TEST_F(LinkGattTest, DelayedDropsStillHappen) {
    struct Case {
        const char* name;
        bool viaFault;
    };
    // Both ways of delaying the disconnect must still end with the link down.
    for (const auto& c : {Case{"disconnect delay", false}, Case{"delayed close fault", true}}) {
        SCOPED_TRACE(c.name);
        if (c.viaFault)
            radio.injectFault(sim::Op::DeviceClose, sim::Fault::delayed(std::chrono::milliseconds(40)).times(1));
        else
            radio.setDisconnectDelay(std::chrono::milliseconds(40));
        auto dev = lookup();
        discover(dev);
        ASSERT_TRUE(radio.isConnected(kLinkAddr));
        dev.Close();
        EXPECT_TRUE(eventually([&] { return !radio.isConnected(kLinkAddr); }));
        // Cleared so that the next case, which uses the fault, is not also delayed by this
        // setting.
        radio.setDisconnectDelay(std::chrono::milliseconds(0));
    }
}

TEST_F(LinkGattTest, ABehaviourSeesALinkDropBeforeTheWritesOfTheNextLink) {
    // One log of every behaviour call; the first write of each round can be
    // held inside the behaviour so that later work queues up behind it.
    struct Log : sim::DeviceBehaviour {
        Recorder<std::string> calls;
        std::mutex mutex;
        std::condition_variable cv;
        // Set by the test to park the next write inside onWrite.
        bool hold = false;
        // True while onWrite is parked; the test waits on it before it queues more work.
        bool holding = false;
        sim::GattStatus onWrite(const sim::Uuid&, const sim::Bytes& value, bool) override {
            calls.add("write " + std::to_string(value.at(0)));
            std::unique_lock lock(mutex);
            if (hold) {
                holding = true;
                cv.notify_all();
                // Parked until the test clears hold, at most 5 s, so a broken test cannot hang
                // forever.
                cv.wait_for(lock, 5s, [&] { return !hold; });
                holding = false;
            }
            return sim::GattStatus::Success;
        }
        void onSubscribe(const sim::Uuid& c, std::uint16_t value) override {
            calls.add((c == kData ? "data cccd " : "cccd ") + std::to_string(value));
        }
        void onConnectionChanged(bool up) override { calls.add(up ? "up" : "down"); }
    };
    auto log = std::make_shared<Log>();
    radio.setBehaviour(kLinkAddr, log);
    auto chars = discover(lookup());
    auto cmd = find(chars, kCmd);
    // Subscribing to kData puts "data cccd 1" in the log; when the link drops, the behaviour also
    // sees "data cccd 0" before "down".
    ASSERT_EQ(await(find(chars, kData).WriteClientCharacteristicConfigurationDescriptorAsync(
                  GattClientCharacteristicConfigurationDescriptorValue::Notify)),
              GattCommunicationStatus::Success);
    auto write = [&](std::uint8_t b) { return cmd.WriteValueAsync(sim::bufferOf({b}), GattWriteOption::WriteWithoutResponse); };

    // A drop and at once a write that brings a new link up.
    radio.dropLink(kLinkAddr);
    // The write is answered on a new link, so the log shows down, up and then write 1.
    EXPECT_EQ(await(write(1)), GattCommunicationStatus::Success);

    // A drop while the behaviour is busy with a write of the old link, and a
    // write of the next link queued before the drop.
    {
        std::lock_guard lock(log->mutex);
        log->hold = true;
    }
    // This write is held inside onWrite; the test waits for holding so that the drop below happens
    // while the behaviour is still busy with it.
    auto first = write(2);
    {
        std::unique_lock lock(log->mutex);
        ASSERT_TRUE(log->cv.wait_for(lock, 5s, [&] { return log->holding; }));
    }
    // Queued before the drop, yet delivered only after down and up on the next link.
    auto second = write(3);
    radio.dropLink(kLinkAddr);
    {
        std::lock_guard lock(log->mutex);
        log->hold = false;
    }
    // The notify comes after hold is cleared under the lock, so the parked write's wait predicate
    // sees false and returns.
    log->cv.notify_all();
    EXPECT_EQ(await(first), GattCommunicationStatus::Success);
    EXPECT_EQ(await(second), GattCommunicationStatus::Success);
    EXPECT_TRUE(radio.isConnected(kLinkAddr));
    radio.waitIdle();

    // Each link's writes appear between its own "up" and "down": write 2 finishes on the old link
    // before its "down", and write 3 follows the new "up".
    EXPECT_EQ(log->calls.items(), (std::vector<std::string>{"up", "data cccd 1", "data cccd 0", "down", "up", "write 1",
                                                            "write 2", "down", "up", "write 3"}));
}

TEST_F(LinkGattTest, ABehaviourCanAnswerReads) {
    struct Counter : sim::DeviceBehaviour {
        std::atomic<int> reads{0};
        // Returning a value answers the read in place of the stored one; std::nullopt leaves other
        // characteristics to their stored values.
        std::optional<sim::Bytes> onRead(const sim::Uuid& c) override {
            if (!(c == kInfo))
                return std::nullopt;
            return sim::Bytes{static_cast<std::uint8_t>(++reads)};
        }
    };
    auto counter = std::make_shared<Counter>();
    radio.setBehaviour(kLinkAddr, counter);
    auto info = find(discover(lookup()), kInfo);
    EXPECT_EQ(sim::bytesOf(await(info.ReadValueAsync()).Value()), (sim::Bytes{1}));
    // Even without Uncached, the second read reaches the behaviour again and returns {2}.
    EXPECT_EQ(sim::bytesOf(await(info.ReadValueAsync()).Value()), (sim::Bytes{2})) << "every read reaches the device";
}

TEST_F(LinkGattTest, ReadsWritesAndDescriptors) {
    auto chars = discover(lookup());
    auto info = find(chars, kInfo);
    auto read = await(info.ReadValueAsync(BluetoothCacheMode::Uncached));
    ASSERT_EQ(read.Status(), GattCommunicationStatus::Success);
    EXPECT_EQ(sim::bytesOf(read.Value()), (sim::Bytes{'v', '1'}));
    // kData has no Read property, so the read fails with ProtocolError.
    EXPECT_EQ(await(find(chars, kData).ReadValueAsync()).Status(), GattCommunicationStatus::ProtocolError)
        << "no Read property";

    auto cmd = find(chars, kCmd);
    EXPECT_EQ(await(cmd.WriteValueAsync(sim::bufferOf({1, 2}), GattWriteOption::WriteWithResponse)),
              GattCommunicationStatus::Success);
    EXPECT_EQ(await(cmd.WriteValueAsync(sim::bufferOf({3}), GattWriteOption::WriteWithoutResponse)),
              GattCommunicationStatus::Success);
    // The firmware logs writes asynchronously, so the test waits for both.
    ASSERT_TRUE(firmware->writes.waitFor(2));
    EXPECT_EQ(firmware->writes.items()[0], std::make_pair(true, true));
    EXPECT_EQ(firmware->writes.items()[1], std::make_pair(true, false));
    // The radio keeps every write in order, while value holds only the last one.
    EXPECT_EQ(radio.writes(kLinkAddr, kCmd), (std::vector<sim::Bytes>{{1, 2}, {3}}));
    EXPECT_EQ(radio.value(kLinkAddr, kCmd), (sim::Bytes{3}));

    firmware->reject = true;
    EXPECT_EQ(await(cmd.WriteValueWithResultAsync(sim::bufferOf({9}))).Status(), GattCommunicationStatus::AccessDenied);
    // The refused write leaves the stored value at {3}.
    EXPECT_EQ(radio.value(kLinkAddr, kCmd), (sim::Bytes{3})) << "a refused write stores nothing";

    auto descriptors = await(info.GetDescriptorsAsync(BluetoothCacheMode::Uncached));
    ASSERT_EQ(descriptors.Descriptors().Size(), 1u);
    auto userDesc = descriptors.Descriptors().GetAt(0);
    EXPECT_EQ(userDesc.Uuid(), sim::uuid16(0x2901));
    EXPECT_EQ(await(userDesc.WriteValueWithResultAsync(sim::bufferOf({'y'}))).Status(), GattCommunicationStatus::Success);
    // The descriptor keeps what was written, so reading it back gives {'y'}, not the configured
    // {'x'}.
    EXPECT_EQ(sim::bytesOf(await(userDesc.ReadValueAsync()).Value()), (sim::Bytes{'y'}));

    auto cmdDescriptors = await(cmd.GetDescriptorsAsync()).Descriptors();
    ASSERT_EQ(cmdDescriptors.Size(), 1u);
    // The Notify property gives kCmd exactly one descriptor, its CCCD.
    EXPECT_EQ(cmdDescriptors.GetAt(0).Uuid(), GattDescriptorUuids::ClientCharacteristicConfiguration());
}

TEST_F(LinkGattTest, CccdStateGatesValueChangedEvents) {
    auto chars = discover(lookup());
    auto data = find(chars, kData);
    Recorder<sim::Bytes> values;
    auto caller = std::this_thread::get_id();
    auto token = data.ValueChanged([&, caller](const GattCharacteristic& sender, const GattValueChangedEventArgs& a) {
        EXPECT_EQ(sender.Uuid(), kData);
        EXPECT_NE(std::this_thread::get_id(), caller);
        values.add(sim::bytesOf(a.CharacteristicValue()));
    });

    // notify returns whether anything was sent; with the CCCD at 0, nothing is.
    EXPECT_FALSE(radio.notify(kLinkAddr, kData, {1})) << "CCCD off: nothing is sent";
    auto subscribe = [&](GattClientCharacteristicConfigurationDescriptorValue v) {
        return await(data.WriteClientCharacteristicConfigurationDescriptorWithResultAsync(v)).Status();
    };
    ASSERT_EQ(subscribe(GattClientCharacteristicConfigurationDescriptorValue::Notify), GattCommunicationStatus::Success);
    EXPECT_EQ(radio.cccd(kLinkAddr, kData), 1);
    ASSERT_TRUE(firmware->subscriptions.waitFor(1));
    // The pair's first member is false because the subscription was to kData, not kCmd.
    EXPECT_EQ(firmware->subscriptions.items()[0], std::make_pair(false, std::uint16_t{1}));
    // The CCCD holds the notify bit only, so an indication is not sent.
    EXPECT_FALSE(radio.indicate(kLinkAddr, kData, {2})) << "notify bit only";
    EXPECT_TRUE(radio.notify(kLinkAddr, kData, {3}));
    EXPECT_TRUE(radio.notify(kLinkAddr, kData, {4}));
    ASSERT_TRUE(values.waitFor(2));
    EXPECT_EQ(values.items(), (std::vector<sim::Bytes>{{3}, {4}})) << "in order";

    // Writing Indicate replaces the notify setting, so value 5 is sent as an indication.
    ASSERT_EQ(subscribe(GattClientCharacteristicConfigurationDescriptorValue::Indicate), GattCommunicationStatus::Success);
    EXPECT_TRUE(radio.indicate(kLinkAddr, kData, {5}));
    ASSERT_TRUE(values.waitFor(3));

    radio.dropLink(kLinkAddr);
    // The drop resets the CCCD to 0, so the indication afterwards is not sent.
    EXPECT_EQ(radio.cccd(kLinkAddr, kData), 0) << "a drop clears the CCCD";
    EXPECT_FALSE(radio.indicate(kLinkAddr, kData, {6}));

    // Subscribing again reconnects, and after the token is revoked the notification is still sent;
    // waitIdle makes sure any delivery would already have happened.
    ASSERT_EQ(subscribe(GattClientCharacteristicConfigurationDescriptorValue::Notify), GattCommunicationStatus::Success);
    data.ValueChanged(token);
    EXPECT_TRUE(radio.notify(kLinkAddr, kData, {7}));
    radio.waitIdle();
    EXPECT_EQ(values.size(), 3u) << "revoked registration gets nothing";
}

TEST_F(LinkGattTest, FirmwareRepliesThroughItsPortAndValuesAreCutToTheMtu) {
    // MTU 23 leaves 20 bytes per value, so the 40-byte notification below arrives cut to 20.
    radio.setMtu(kLinkAddr, 23);
    auto chars = discover(lookup());
    auto cmd = find(chars, kCmd);
    Recorder<sim::Bytes> values;
    // registrations outlive the characteristic object and rediscovery
    cmd.ValueChanged([&](const auto&, const GattValueChangedEventArgs& a) { values.add(sim::bytesOf(a.CharacteristicValue())); });
    ASSERT_EQ(await(cmd.WriteClientCharacteristicConfigurationDescriptorAsync(
                  GattClientCharacteristicConfigurationDescriptorValue::Notify)),
              GattCommunicationStatus::Success);
    // The handler was registered on the object that is replaced here, and it still gets the echo.
    cmd = find(discover(lookup()), kCmd);
    // The firmware echoes {1, 2, 3} reversed, on kCmd.
    EXPECT_EQ(await(cmd.WriteValueAsync(sim::bufferOf({1, 2, 3}), GattWriteOption::WriteWithoutResponse)),
              GattCommunicationStatus::Success);
    ASSERT_TRUE(values.waitFor(1));
    EXPECT_EQ(values.items()[0], (sim::Bytes{3, 2, 1}));

    EXPECT_TRUE(radio.notify(kLinkAddr, kCmd, sim::Bytes(40, 0xAA)));
    ASSERT_TRUE(values.waitFor(2));
    EXPECT_EQ(values.items()[1].size(), 20u);
}

TEST_F(LinkGattTest, AThrowingValueHandlerLosesOnlyItsValue) {
    auto data = find(discover(lookup()), kData);
    Recorder<sim::Bytes> values;
    data.ValueChanged([&](const auto&, const GattValueChangedEventArgs& a) {
        auto v = sim::bytesOf(a.CharacteristicValue());
        values.add(v);
        // Only the handler for value 1 throws; value 2 must still be delivered.
        if (v[0] == 1)
            throw std::runtime_error("handler fault");
    });
    await(data.WriteClientCharacteristicConfigurationDescriptorAsync(
        GattClientCharacteristicConfigurationDescriptorValue::Notify));
    radio.notify(kLinkAddr, kData, {1});
    radio.notify(kLinkAddr, kData, {2});
    ASSERT_TRUE(values.waitFor(2));
}

TEST_F(LinkGattTest, UnreachableDevicesAndUnknownAddresses) {
    // An address the radio does not know yields a null device rather than an error.
    EXPECT_TRUE(await(BluetoothLEDevice::FromBluetoothAddressAsync(0x010203040506)) == nullptr);
    auto dev = lookup();
    radio.setReachable(kLinkAddr, false);
    EXPECT_EQ(await(dev.GetGattServicesAsync()).Status(), GattCommunicationStatus::Unreachable);
    radio.setReachable(kLinkAddr, true);
    // With the radio off, even a reachable device reports Unreachable.
    radio.setRadioOn(false);
    EXPECT_EQ(await(dev.GetGattServicesAsync()).Status(), GattCommunicationStatus::Unreachable);
    radio.setRadioOn(true);
    EXPECT_EQ(await(dev.GetGattServicesAsync()).Status(), GattCommunicationStatus::Success);
}

TEST_F(LinkGattTest, ConnectionParametersAndPresets) {
    auto dev = lookup();
    // Connection parameters are only available once a link exists.
    EXPECT_THROW(dev.GetConnectionParameters(), hresult_error) << "no link yet";
    discover(dev);
    auto p = dev.GetConnectionParameters();
    // These are the defaults of a new link.
    EXPECT_EQ(p.ConnectionInterval(), 6);
    EXPECT_EQ(p.ConnectionLatency(), 0);
    EXPECT_EQ(p.LinkTimeout(), 400);

    struct Case {
        BluetoothLEPreferredConnectionParameters preset;
        sim::ConnectionParameters expected;
    };
    // Each preset maps to a fixed (interval, latency, timeout) triple in the radio, and the device
    // reports the same interval.
    for (const auto& c : {Case{BluetoothLEPreferredConnectionParameters::Balanced(), {24, 0, 500}},
                          Case{BluetoothLEPreferredConnectionParameters::PowerOptimized(), {40, 4, 600}},
                          Case{BluetoothLEPreferredConnectionParameters::ThroughputOptimized(), {12, 0, 500}}}) {
        auto request = dev.RequestPreferredConnectionParameters(c.preset);
        EXPECT_EQ(request.Status(), BluetoothLEPreferredConnectionParametersRequestStatus::Success);
        EXPECT_EQ(radio.connectionParameters(kLinkAddr), c.expected);
        EXPECT_EQ(dev.GetConnectionParameters().ConnectionInterval(), c.expected.interval);
    }

    // A preference holds while its request is open; the latest request wins.
    auto older = dev.RequestPreferredConnectionParameters(BluetoothLEPreferredConnectionParameters::Balanced());
    auto newer = dev.RequestPreferredConnectionParameters(BluetoothLEPreferredConnectionParameters::PowerOptimized());
    // Closing the replaced request leaves the newer preference in force.
    older.Close();
    EXPECT_EQ(radio.connectionParameters(kLinkAddr), (sim::ConnectionParameters{40, 4, 600})) << "a replaced request";
    newer.Close();
    // With no open request the radio goes back to default-constructed parameters.
    EXPECT_EQ(radio.connectionParameters(kLinkAddr), sim::ConnectionParameters{}) << "closed";
    {
        // Dropping the request object at the end of the block releases it too, though
        // asynchronously, hence the polling below.
        auto released = dev.RequestPreferredConnectionParameters(
            BluetoothLEPreferredConnectionParameters::ThroughputOptimized());
        EXPECT_EQ(radio.connectionParameters(kLinkAddr), (sim::ConnectionParameters{12, 0, 500}));
    }
    EXPECT_TRUE(eventually([&] { return radio.connectionParameters(kLinkAddr) == sim::ConnectionParameters{}; }))
        << "released";

    // A reconnect after a drop does not carry over earlier preferences.
    radio.dropLink(kLinkAddr);
    discover(dev);
    EXPECT_EQ(radio.connectionParameters(kLinkAddr), sim::ConnectionParameters{}) << "a new link starts from the defaults";
}

TEST_F(LinkGattTest, AbsentMethodsAreReportedAndCannotBeCalled) {
    auto dev = lookup();
    discover(dev);
    const hstring type = L"Windows.Devices.Bluetooth.BluetoothLEDevice";
    EXPECT_TRUE(ApiInformation::IsMethodPresent(type, L"GetConnectionParameters"));
    // Marking a method absent makes IsMethodPresent report false, and calls to it throw.
    radio.setMethodPresent("Windows.Devices.Bluetooth.BluetoothLEDevice", "GetConnectionParameters", false);
    radio.setMethodPresent("Windows.Devices.Bluetooth.BluetoothLEDevice", "RequestPreferredConnectionParameters", false);
    EXPECT_FALSE(ApiInformation::IsMethodPresent(type, L"GetConnectionParameters"));
    EXPECT_FALSE(ApiInformation::IsMethodPresent(type, L"RequestPreferredConnectionParameters"));
    EXPECT_THROW(dev.GetConnectionParameters(), hresult_error);
    EXPECT_THROW(dev.RequestPreferredConnectionParameters(BluetoothLEPreferredConnectionParameters::Balanced()),
                 hresult_error);

    // IsMethodPresent can itself be faulted; after this one call it answers normally again.
    radio.injectFault(sim::Op::IsMethodPresent, sim::Fault::withError(E_FAIL).times(1));
    EXPECT_THROW(ApiInformation::IsMethodPresent(type, L"Close"), hresult_error);
    EXPECT_TRUE(ApiInformation::IsMethodPresent(type, L"Close"));
}
