/*
 * Exercises the WinRT peripheral's connection lifecycle against the simulated radio from
 * SimFixture: connect with GATT discovery and its retries, failed connects, disconnect, close,
 * link loss and MTU. SetUp hands each test a peripheral the adapter heard for one sensor config,
 * with callbacks that record "connected" in order and count disconnections. Tests then inject
 * faults into the radio's operations, drive connect, disconnect or close, and check the
 * peripheral's state, the radio's link state, the log lines and the callback counts. Loss reports
 * arrive on another thread, so tests poll with wait_for and then call waitIdle before asserting an
 * exact count, which lets a late duplicate report show up.
 */
#include "SimFixture.h"

#include <condition_variable>

#include "Peripheral.h"

using namespace winrt_test;

namespace {

// Address of the simulated sensor; address() parses it into the numeric key the radio's queries
// take.
const std::string kConnectionAddress = "C0:11:22:33:44:55";
// Raised by connect() once every attempt has failed; tests compare the whole message.
const std::string kConnectFailed = "Operation Failed: Failed to connect to device.";

class Connection : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        // heard() yields the peripheral for the advertised config; the assertion stops SetUp, and
        // so the test, when none was found.
        device = heard(sensor_config(kConnectionAddress, "Band-1"));
        ASSERT_NE(device, nullptr);
        // events keeps the order of callbacks, so a test can check that parameters are reported
        // before "connected".
        device->set_connected_callback([this] { events.push_back("connected"); });
        device->set_disconnected_callback([this] { ++disconnects; });
    }
    void TearDown() override {
        // The peripheral is released before the base fixture's teardown runs.
        device.reset();
        SimTest::TearDown();
    }
    std::uint64_t address() const { return sim::parseAddress(kConnectionAddress); }

    std::shared_ptr<SensorBLE::WinRtPeripheralImpl> device;
    std::vector<std::string> events;
    // Atomic because the disconnected callback can run on the platform's thread while the test
    // polls it.
    std::atomic<int> disconnects{0};
};

TEST_F(Connection, ConnectDiscoversReportsAndCallsBack) {
    device->set_connection_params_callback([this](double interval, int latency, int timeout) {
        events.push_back(fmt::format("params {} {} {}", interval, latency, timeout));
    });
    // No MTU is reported before a link exists.
    EXPECT_EQ(device->mtu(), 0);
    device->connect();
    EXPECT_TRUE(device->is_connected());
    EXPECT_TRUE(radio().isConnected(address()));
    // The simulated session MTU is 247 (see the log line below); the peripheral reports 247 - 3 =
    // 244.
    EXPECT_EQ(device->mtu(), 244);
    // The connection-parameters callback fires before the connected callback.
    EXPECT_EQ(events, (std::vector<std::string>{"params 7.5 0 4000", "connected"}));
    EXPECT_EQ(log->count("INFO connect: connect() requested: " + kConnectionAddress), 1u);
    EXPECT_EQ(log->count("INFO connect: connect() connected: " + kConnectionAddress + " mtu=247"), 1u);
    EXPECT_EQ(log->count("DEBUG _attempt_connect: GATT tree resolved: " + kConnectionAddress + " services=1 mtu=247"), 1u);
    EXPECT_NE(device->native_handle(), nullptr);

    auto services = device->services();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].uuid(), kSvc);
    auto chars = services[0].characteristics();
    ASSERT_EQ(chars.size(), 3u);
    struct Flags {
        std::string uuid;
        bool read, write_request, write_command, notify, indicate;
        std::size_t descriptors;
    };
    // One row per characteristic, in the order discovery returns them.
    const Flags expected[] = {
        {kCmd, false, false, true, true, false, 1},
        {kData, false, false, false, true, true, 1},
        {kInfo, true, true, false, false, false, 1},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].uuid);
        EXPECT_EQ(chars[i].uuid(), expected[i].uuid);
        EXPECT_EQ(chars[i].can_read(), expected[i].read);
        EXPECT_EQ(chars[i].can_write_request(), expected[i].write_request);
        EXPECT_EQ(chars[i].can_write_command(), expected[i].write_command);
        EXPECT_EQ(chars[i].can_notify(), expected[i].notify);
        EXPECT_EQ(chars[i].can_indicate(), expected[i].indicate);
        EXPECT_EQ(chars[i].descriptors().size(), expected[i].descriptors);
    }
    EXPECT_EQ(chars[0].descriptors()[0].uuid(), kCccd);
    EXPECT_EQ(chars[2].descriptors()[0].uuid(), kUserDescription);

    // The handle prefers the GATT tree while linked.
    SensorBLE::Peripheral handle = SensorBLE::PeripheralWrapper(device);
    EXPECT_EQ(handle.services().size(), 1u);
    // Services taken from the GATT tree carry no data.
    EXPECT_TRUE(handle.services()[0].data().empty());
}

TEST_F(Connection, DiscoveryFailingTwiceThenSucceedingConnects) {
    // Unreachable fails the first two discovery attempts and logs as status=1; the third attempt
    // succeeds, so connect succeeds.
    radio().injectFault(sim::Op::GetServices, sim::Fault::withStatus(sim::GattStatus::Unreachable).times(2));
    device->connect();
    EXPECT_TRUE(device->is_connected());
    EXPECT_EQ(log->with("connect() GATT discovery attempt"),
              (std::vector<std::string>{"WARNING connect: connect() GATT discovery attempt 1/3 failed: " + kConnectionAddress,
                                        "WARNING connect: connect() GATT discovery attempt 2/3 failed: " + kConnectionAddress}));
    EXPECT_EQ(log->count("GetGattServicesAsync failed: " + kConnectionAddress + " status=1"), 2u);
    // No parameters callback is set in this test, so "connected" is the only event.
    EXPECT_EQ(events, (std::vector<std::string>{"connected"}));
}

TEST_F(Connection, EveryDiscoveryFailingIsAFailedConnect) {
    struct Case {
        sim::Op op;
        std::string warning;
        bool link_up;  // the failure comes after the link came up
    };
    const Case cases[] = {
        {sim::Op::GetServices, "GetGattServicesAsync failed: " + kConnectionAddress + " status=3", false},
        {sim::Op::GetCharacteristics, "GetCharacteristicsAsync failed: " + kConnectionAddress + " service=" + kSvc + " status=3",
         true},
        {sim::Op::GetDescriptors, "GetDescriptorsAsync failed: " + kConnectionAddress + " characteristic=" + kCmd + " status=3",
         true},
    };
    // Each case fails one discovery step on all three attempts; link_up tells whether the radio
    // counted a new link before that step failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        // Faults and log lines from the previous case are cleared so the counts below cover this
        // case alone.
        radio().clearFaults();
        log->clear();
        radio().injectFault(c.op, sim::Fault::withStatus(sim::GattStatus::AccessDenied));
        // Snapshot of the link count, so the check below sees whether this connect brought a link
        // up.
        const int links = radio().connectCount(address());
        EXPECT_EQ(raised([&] { device->connect(); }), kConnectFailed);
        EXPECT_EQ(radio().connectCount(address()) > links, c.link_up);
        // A link that came up is closed again: nothing stays up unwatched.
        EXPECT_FALSE(device->is_connected());
        EXPECT_FALSE(radio().isConnected(address()));
        // One warning per attempt: three attempts, three warnings.
        EXPECT_EQ(log->count(c.warning), 3u);
        EXPECT_EQ(log->count("connect() failed after 3 attempts: " + kConnectionAddress), 1u);
        EXPECT_EQ(log->count("connect() connected"), 0u);
    }
    EXPECT_TRUE(events.empty());
}

TEST_F(Connection, FailedConnectAfterTheLinkCameUpLeavesItDownAndTheNextStartsClean) {
    // Taken once before any connect; the test relies on native_handle pointing at the same slot
    // across connects, so after a failure the slot can be checked for being emptied.
    const auto* current = static_cast<winrt::Windows::Devices::Bluetooth::BluetoothLEDevice*>(device->native_handle());
    struct Case {
        const char* name;
        sim::Op op;
        sim::Fault fault;
        std::string raised;
    };
    const Case cases[] = {
        {"characteristics status", sim::Op::GetCharacteristics,
         sim::Fault::withStatus(sim::GattStatus::AccessDenied).times(3), kConnectFailed},
        {"descriptors status", sim::Op::GetDescriptors, sim::Fault::withStatus(sim::GattStatus::Unreachable).times(3),
         kConnectFailed},
        {"characteristics error", sim::Op::GetCharacteristics,
         sim::Fault::withError(E_ACCESSDENIED, "denied").times(1),
         fmt::format("WinRT Exception. Error code {}: denied", static_cast<std::int32_t>(E_ACCESSDENIED))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        radio().clearFaults();
        disconnects = 0;
        radio().injectFault(c.op, c.fault);
        EXPECT_EQ(raised([&] { device->connect(); }), c.raised);
        EXPECT_FALSE(device->is_connected());
        EXPECT_FALSE(radio().isConnected(address()));
        // The slot holding the device object is emptied by the failed connect.
        EXPECT_FALSE(static_cast<bool>(*current)) << "the failed device object is let go";
        EXPECT_TRUE(device->services().empty());
        // waitIdle lets any late report from the closed link arrive before the zero count is
        // checked.
        radio().waitIdle();
        EXPECT_EQ(disconnects.load(), 0) << "a connect that failed reports no disconnection";

        // The next connect works, and a later drop of its link is reported once.
        device->connect();
        ASSERT_TRUE(device->is_connected());
        radio().dropLink(address());
        // Poll for the first report, then wait until idle and require exactly one, so a duplicate
        // report would fail the check.
        EXPECT_TRUE(wait_for([&] { return disconnects.load() >= 1; }));
        radio().waitIdle();
        EXPECT_EQ(disconnects.load(), 1);
    }
    // In none of these cases did the failed connect have to wait out the bound for its link to
    // drop.
    EXPECT_EQ(log->count("did not drop in time"), 0u);
}

TEST_F(Connection, FailedConnectWaitsBoundedForALinkThatStaysUp) {
    radio().injectFault(sim::Op::GetCharacteristics, sim::Fault::withStatus(sim::GattStatus::AccessDenied));
    // DeviceClose never completes, so the link that came up stays up; connect still raises after a
    // bounded wait and logs an ERROR instead of hanging.
    radio().injectFault(sim::Op::DeviceClose, sim::Fault::never());
    EXPECT_EQ(raised([&] { device->connect(); }), kConnectFailed);
    EXPECT_EQ(log->count("ERROR connect: connect() failed and the link did not drop in time: " + kConnectionAddress), 1u);
    EXPECT_FALSE(device->is_connected());
}

TEST_F(Connection, DiscoveryKeepsTheFirstOfEqualUuidsAndAcceptsAnEmptyDatabase) {
    auto dev = sensor_config(kConnectionAddress, "Band-1");
    // A second service with the same UUID, cut to its first characteristic, plus a repeated
    // characteristic in the first service; discovery keeps only the first of each UUID.
    sim::ServiceConfig duplicate = dev.services[0];
    duplicate.characteristics.resize(1);
    dev.services.push_back(duplicate);
    dev.services[0].characteristics.push_back(dev.services[0].characteristics[0]);
    radio().addDevice(dev);
    device->connect();
    auto services = device->services();
    ASSERT_EQ(services.size(), 1u);
    // Three characteristics, not four: the repeated characteristic is dropped and the duplicate
    // service is ignored.
    EXPECT_EQ(services[0].characteristics().size(), 3u) << "the first service object, with one entry per UUID";
    EXPECT_EQ(log->count("GATT tree resolved: " + kConnectionAddress + " services=1 mtu=247"), 1u);
    device->disconnect();

    // An empty database is not a failure: connect succeeds and reports no services.
    dev.services.clear();
    radio().addDevice(dev);
    device->connect();
    EXPECT_TRUE(device->services().empty());
    EXPECT_EQ(log->count("GATT tree resolved: " + kConnectionAddress + " services=0"), 1u);
}

TEST_F(Connection, NullDeviceLookupRaises) {
    // Device lookup returns null once; connect then raises the generic failure and leaves the
    // device slot empty.
    radio().injectFault(sim::Op::DeviceFromAddress, sim::Fault::null().times(1));
    EXPECT_EQ(raised([&] { device->connect(); }), kConnectFailed);
    EXPECT_EQ(log->count("returned no device for: " + kConnectionAddress), 1u);
    EXPECT_FALSE(device->is_connected());
    auto* current = static_cast<winrt::Windows::Devices::Bluetooth::BluetoothLEDevice*>(device->native_handle());
    EXPECT_FALSE(static_cast<bool>(*current));
    // The next lookup works again.
    device->connect();
    EXPECT_TRUE(device->is_connected());
}

TEST_F(Connection, AwaitErrorsEndConnectAtOnce) {
    radio().injectFault(sim::Op::GetServices, sim::Fault::withError(E_ACCESSDENIED, "denied").times(1));
    // The message carries the HRESULT as a signed 32-bit number; no "discovery attempt" line is
    // logged because there is no retry.
    EXPECT_EQ(raised([&] { device->connect(); }),
              fmt::format("WinRT Exception. Error code {}: denied", static_cast<std::int32_t>(E_ACCESSDENIED)));
    EXPECT_EQ(log->count("GATT discovery attempt"), 0u);
}

TEST_F(Connection, LinkLossCallsBackOnceAndKeepsTheTree) {
    device->connect();
    // A loss the platform reports reaches the disconnected callback once, resets the MTU to 0 and
    // keeps the discovered tree, unlike disconnect().
    radio().dropLink(address());
    EXPECT_TRUE(wait_for([&] { return disconnects.load() == 1; }));
    EXPECT_FALSE(device->is_connected());
    EXPECT_EQ(device->mtu(), 0);
    EXPECT_EQ(device->services().size(), 1u);
    EXPECT_EQ(log->count("INFO operator (): connection status changed -> Disconnected: " + kConnectionAddress), 1u);
    radio().waitIdle();
    EXPECT_EQ(disconnects.load(), 1);
}

TEST_F(Connection, ReconnectLeavesOneStatusReporter) {
    device->connect();
    // Somebody still holds the first device object (as native_handle allows).
    const auto first = *static_cast<winrt::Windows::Devices::Bluetooth::BluetoothLEDevice*>(device->native_handle());
    device->connect();  // replaces the device object of the first connect
    // The second connect puts a new device object into the same slot.
    EXPECT_FALSE(first == *static_cast<winrt::Windows::Devices::Bluetooth::BluetoothLEDevice*>(device->native_handle()));
    EXPECT_TRUE(device->is_connected());
    radio().dropLink(address());
    EXPECT_TRUE(wait_for([&] { return disconnects.load() >= 1; }));
    radio().waitIdle();
    // Only the current object's status handler reports the drop; the replaced object adds no
    // second report.
    EXPECT_EQ(disconnects.load(), 1);

    device->disconnect();
    device->connect();
    disconnects = 0;
    radio().dropLink(address());
    EXPECT_TRUE(wait_for([&] { return disconnects.load() >= 1; }));
    radio().waitIdle();
    EXPECT_EQ(disconnects.load(), 1);
}

TEST_F(Connection, DisconnectConfirmsAndEmptiesTheTree) {
    device->connect();
    device->disconnect();
    EXPECT_FALSE(device->is_connected());
    EXPECT_TRUE(wait_for([&] { return !radio().isConnected(address()); }));
    EXPECT_EQ(log->count("DEBUG disconnect: disconnect() confirmed: " + kConnectionAddress), 1u);
    EXPECT_TRUE(device->services().empty());
    // The tree is emptied, so a read fails at the service lookup.
    EXPECT_EQ(raised([&] { device->read(kSvc, kInfo); }), "Service with UUID " + kSvc + " not found.");

    // Nothing held: only the request is logged.
    log->clear();
    device->disconnect();
    // With no device object held, disconnect logs only its request and does nothing else.
    EXPECT_EQ(log->all(), (std::vector<std::string>{"INFO disconnect: disconnect() requested: " + kConnectionAddress}));
}

TEST_F(Connection, EveryLinkIsReportedLostExactlyOnce) {
    // Ended by disconnect(): reported even though the status handler is revoked with the object.
    device->connect();
    device->disconnect();
    EXPECT_TRUE(wait_for([&] { return disconnects.load() == 1; }));
    radio().waitIdle();
    EXPECT_EQ(disconnects.load(), 1);

    // Dropped by itself, then disconnected: the drop was the one report.
    disconnects = 0;
    device->connect();
    radio().dropLink(address());
    EXPECT_TRUE(wait_for([&] { return disconnects.load() == 1; }));
    device->disconnect();
    radio().waitIdle();
    EXPECT_EQ(disconnects.load(), 1);

    // A disconnect with no link says nothing.
    disconnects = 0;
    device->disconnect();
    radio().waitIdle();
    EXPECT_EQ(disconnects.load(), 0);
}

// Holds the platform's thread in the status handler just before it reports a
// loss, until released; later reports pass.
class LossReportHold {
public:
    // Installs a static hook that the status handler calls before reporting a loss. The lambda
    // captures the shared state by value so it stays valid even if the hook runs after this holder
    // is gone; the 10 s bound keeps a thread that is never released from hanging forever.
    LossReportHold() {
        SensorBLE::WinRtPeripheralImpl::set_before_loss_report_for_testing([state = state_] {
            std::unique_lock lock(state->mutex);
            state->held = true;
            state->changed.notify_all();
            state->changed.wait_for(lock, 10s, [&] { return state->released; });
        });
    }
    // Releases any held thread first, then clears the hook so later tests report losses without
    // stopping.
    ~LossReportHold() {
        release();
        SensorBLE::WinRtPeripheralImpl::set_before_loss_report_for_testing({});
    }
    // Returns false when no status handler reached the hook within 5 s.
    bool waitHeld() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 5s, [&] { return state_->held; });
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    // Shared with the installed hook, which outlives calls to this object's methods.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The status event of an ended link may still be on its way when the next
// connect brings a new link up: it reports nothing, and the new link's own
// loss is still reported once.
TEST_F(Connection, ALateStatusEventOfAnEndedLinkDoesNotReportTheNextLinkLost) {
    // Each ending leaves a loss report held in the hook while the test disconnects, reconnects and
    // then lets the held report go on.
    struct Ending {
        const char* name;
        std::function<void()> end;
    };
    const Ending endings[] = {
        {"dropped, then disconnected", [&] { radio().dropLink(address()); }},
        // The link goes while disconnect() waits for it, so its handler is still registered.
        {"disconnected, the platform confirming late",
         [&] {
             // With the 20 ms delay the link goes down while disconnect() is still waiting, so the
             // ended link's handler is still registered when its status event fires.
             radio().setDisconnectDelay(20ms);
             device->disconnect();
         }},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        device->connect();
        disconnects = 0;
        {
            LossReportHold hold;
            ending.end();
            ASSERT_TRUE(hold.waitHeld());
            // The held report has not counted yet, but this disconnect already reports the loss
            // once.
            device->disconnect();  // the owner's, after a drop; nothing left to do after its own
            EXPECT_EQ(disconnects.load(), 1);
            // The delay is reset so the reconnect and later drops are not slowed.
            radio().setDisconnectDelay(0ms);

            device->connect();
            hold.release();
            ASSERT_TRUE(radio().waitIdle());
        }
        // The released stale event reported nothing, so the count is still the single report from
        // disconnect.
        EXPECT_EQ(disconnects.load(), 1) << "the new link was reported lost";
        EXPECT_TRUE(device->is_connected());
        radio().dropLink(address());
        EXPECT_TRUE(wait_for([&] { return disconnects.load() == 2; }));
        radio().waitIdle();
        // The new link's own drop is reported exactly once, bringing the total to 2.
        EXPECT_EQ(disconnects.load(), 2);
    }
}

TEST_F(Connection, UnconfirmedDisconnectRaisesAndASecondOneReleases) {
    device->connect();
    // The close is never acknowledged once, so disconnect times out after 5 s and raises.
    radio().injectFault(sim::Op::DeviceClose, sim::Fault::never().times(1));
    EXPECT_EQ(raised([&] { device->disconnect(); }), "Operation Failed: Disconnection attempt was not acknowledged.");
    EXPECT_EQ(log->count("ERROR disconnect: disconnect() timed out after 5s: " + kConnectionAddress), 1u);
    auto* current = static_cast<winrt::Windows::Devices::Bluetooth::BluetoothLEDevice*>(device->native_handle());
    // The device object is kept while the disconnect is unconfirmed, so a later call can still
    // check the link.
    EXPECT_TRUE(static_cast<bool>(*current)) << "the closed device object stays until confirmed";

    // The platform drops the link late; the next disconnect sees it down and lets go.
    radio().dropLink(address());
    // The link is down now, so this disconnect confirms it and empties the slot.
    device->disconnect();
    EXPECT_FALSE(static_cast<bool>(*current));
    EXPECT_FALSE(device->is_connected());
    EXPECT_EQ(log->count("disconnect() confirmed"), 1u);
}

TEST_F(Connection, CloseFiresNoDisconnectedCallbackAndIsFinal) {
    device->connect();
    // close() waits for the link to go but never calls the disconnected callback.
    device->close();
    EXPECT_FALSE(device->is_connected());
    EXPECT_TRUE(wait_for([&] { return !radio().isConnected(address()); }));
    radio().waitIdle();
    EXPECT_EQ(disconnects.load(), 0);
    EXPECT_EQ(log->count("close() timed out"), 0u);

    log->clear();
    device->connect();
    // After close, connect only logs a warning and tries nothing.
    EXPECT_EQ(log->all(), (std::vector<std::string>{"WARNING connect: connect() ignored: peripheral closed (" +
                                                    kConnectionAddress + ")"}));
    device->close();
    // A second close logs its request as the last line and leaves the link down.
    EXPECT_EQ(log->all().back(), "INFO close: close() requested: " + kConnectionAddress);
    EXPECT_FALSE(radio().isConnected(address()));
}

TEST_F(Connection, CloseWaitsBoundedForALinkThatStaysUp) {
    device->connect();
    radio().injectFault(sim::Op::DeviceClose, sim::Fault::never());
    // The link never drops, so close waits up to 5 s, logs an ERROR and returns without raising,
    // unlike disconnect.
    device->close();
    EXPECT_EQ(log->count("ERROR close: close() timed out after 5s waiting for disconnect: " + kConnectionAddress), 1u);
    EXPECT_FALSE(device->is_connected());
    EXPECT_EQ(disconnects.load(), 0);
}

// After close, every GATT operation returns empty or does nothing, logs nothing and reaches
// neither the radio nor the callbacks; only is_paired and unpair still throw.
TEST_F(Connection, AfterCloseEveryOperationIsASilentNoOp) {
    device->connect();
    device->close();
    log->clear();
    int calls = 0;
    EXPECT_TRUE(device->services().empty());
    EXPECT_TRUE(device->read(kSvc, kInfo).empty());
    EXPECT_TRUE(device->read_descriptor(kSvc, kInfo, kUserDescription).empty());
    EXPECT_NO_THROW(device->write_request(kSvc, kInfo, {1}));
    EXPECT_NO_THROW(device->write_command(kSvc, kCmd, {1}));
    EXPECT_NO_THROW(device->write_descriptor(kSvc, kInfo, kUserDescription, {1}));
    EXPECT_NO_THROW(device->notify(kSvc, kCmd, [&](dax::bytearray) { ++calls; }));
    EXPECT_NO_THROW(device->indicate(kSvc, kData, [&](dax::bytearray) { ++calls; }));
    EXPECT_NO_THROW(device->unsubscribe(kSvc, kCmd));
    EXPECT_NO_THROW(device->set_preferred_connection_parameters(2));
    EXPECT_EQ(device->mtu(), 0);
    EXPECT_TRUE(log->all().empty());
    EXPECT_TRUE(radio().writes(address(), sim::Uuid(kInfo)).empty());
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(device->is_paired(), SensorBLE::Exception::OperationNotSupported);
    EXPECT_THROW(device->unpair(), SensorBLE::Exception::OperationNotSupported);
}

TEST_F(Connection, MtuNeverUnderflows) {
    // Expected MTU is the session MTU minus 3, clamped at 0: 247 gives 244, 23 gives 20, and 3, 2
    // and 0 all give 0.
    for (std::uint16_t session : {0, 2, 3, 23, 247}) {
        radio().setMtu(address(), session);
        device->connect();
        EXPECT_EQ(device->mtu(), session < 3 ? 0 : session - 3) << session;
        device->disconnect();
    }
}

}  // namespace
