/*
 * Checks that each kind of fault injected into the simulated radio changes how the projected
 * Bluetooth calls complete: a delay, a status, an error, never completing, a link drop and a null
 * result. The fixture resets the shared radio, adds one device whose service holds two writable
 * characteristics, and resolves them through the same WinRT calls the tests use. Faults are keyed
 * by sim::Op, can be narrowed by a FaultScope and limited with times(n). Most checks depend on a
 * counted fault running out, so the call after it should succeed again.
 */
#include <functional>

#include "SimTestUtil.h"

using namespace simtest;
using namespace winrt;
using namespace winrt::Windows::Devices::Bluetooth;
using namespace winrt::Windows::Devices::Bluetooth::GenericAttributeProfile;
using winrt::Windows::Foundation::AsyncStatus;

namespace {

// A second characteristic in the same service as kCmd, so a scope that names it can be told apart
// from writes to cmd.
const sim::Uuid kOther("00000009-0000-1000-8000-00805f9b34fb");
constexpr std::uint64_t kFaultAddr = 0xC0FFEE000002;

class FaultTest : public ::testing::Test {
protected:
    // The radio is a process-wide instance, so it is reset before the device is added; otherwise
    // devices and faults from an earlier test would still be there.
    void SetUp() override {
        radio.reset();
        sim::DeviceConfig d;
        d.address = kFaultAddr;
        d.services = {{kService, {{kCmd, sim::Prop::Write}, {kOther, sim::Prop::Write}}}};
        radio.addDevice(d);
        auto dev = await(BluetoothLEDevice::FromBluetoothAddressAsync(kFaultAddr));
        auto service = await(dev.GetGattServicesAsync()).Services().GetAt(0);
        // Only two characteristics are configured, so each one found is kCmd and goes to cmd, or
        // else it goes to other; both end up set.
        for (const auto& c : await(service.GetCharacteristicsAsync()).Characteristics())
            (c.Uuid() == kCmd ? cmd : other) = c;
    }
    // Reset again so that uncounted faults, such as the ones a test leaves before clearFaults,
    // cannot reach the next test.
    void TearDown() override { radio.reset(); }

    // Always writes with response, so sim::Op::WriteWithResponse is the op every injection here
    // targets. The operation is returned without awaiting so that a test can read its Status while
    // it is still running.
    auto write(const GattCharacteristic& c) { return c.WriteValueAsync(sim::bufferOf({1}), GattWriteOption::WriteWithResponse); }

    sim::Radio& radio = sim::Radio::instance();
    // Null until SetUp assigns it from discovery.
    GattCharacteristic cmd{nullptr};
    GattCharacteristic other{nullptr};
};

} // namespace

TEST_F(FaultTest, EachKindDoesWhatItSays) {
    // finalStatus is the AsyncStatus once the operation stops running. result is what GetResults
    // should return, error the HRESULT it should throw instead, and reachesDevice whether the
    // radio logs the write.
    struct Case {
        const char* name;
        sim::Fault fault;
        AsyncStatus finalStatus;
        std::optional<GattCommunicationStatus> result;
        std::optional<HRESULT> error;
        bool reachesDevice;
    };
    // For example, "status" completes normally with AccessDenied without the device seeing the
    // write, while "delayed" completes with Success 30 ms later and the write is logged.
    const std::vector<Case> cases = {
        {"delayed", sim::Fault::delayed(std::chrono::milliseconds(30)), AsyncStatus::Completed,
         GattCommunicationStatus::Success, std::nullopt, true},
        {"status", sim::Fault::withStatus(GattCommunicationStatus::AccessDenied), AsyncStatus::Completed,
         GattCommunicationStatus::AccessDenied, std::nullopt, false},
        {"delayed status", sim::Fault::withStatus(GattCommunicationStatus::Unreachable, std::chrono::milliseconds(30)),
         AsyncStatus::Completed, GattCommunicationStatus::Unreachable, std::nullopt, false},
        {"error", sim::Fault::withError(E_ACCESSDENIED, "denied"), AsyncStatus::Error, std::nullopt, E_ACCESSDENIED,
         false},
        {"delayed error", sim::Fault::withError(E_FAIL, {}, std::chrono::milliseconds(30)), AsyncStatus::Error,
         std::nullopt, E_FAIL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The write log only grows across cases, since each iteration also ends with a write, so
        // the check compares counts before and after.
        auto writesBefore = radio.writes(kFaultAddr, kCmd).size();
        // times(1) limits the fault to this write, which lets the closing write of the iteration
        // expect Success.
        radio.injectFault(sim::Op::WriteWithResponse, c.fault.times(1));
        auto op = write(cmd);
        // Only delayed faults are checked for Started; an undelayed one may already have finished
        // by the time Status is read.
        if (c.fault.delay.count() > 0) {
            EXPECT_EQ(op.Status(), AsyncStatus::Started) << "a delayed operation is still running at first";
        }
        // ASSERT stops the test here so that the results of an operation that is still running are
        // never read.
        ASSERT_TRUE(eventually([&] { return op.Status() != AsyncStatus::Started; }));
        EXPECT_EQ(op.Status(), c.finalStatus);
        if (c.result) {
            EXPECT_EQ(op.GetResults(), *c.result);
        }
        if (c.error) {
            // GetResults on an operation that ended in Error throws its code as hresult_error;
            // ADD_FAILURE is reached only if it returned instead.
            try {
                op.GetResults();
                ADD_FAILURE() << "expected an error";
            } catch (const hresult_error& e) {
                EXPECT_EQ(e.code(), *c.error);
            }
        }
        // Only the plain delay passes the write on; status and error faults answer before the
        // device, so the log grows by 0.
        EXPECT_EQ(radio.writes(kFaultAddr, kCmd).size() - writesBefore, c.reachesDevice ? 1u : 0u);
        // the fault was for one operation only
        EXPECT_EQ(await(write(cmd)), GattCommunicationStatus::Success);
    }
}

TEST_F(FaultTest, NeverStaysStartedWhileOtherWorkGoesOn) {
    radio.injectFault(sim::Op::WriteWithResponse, sim::Fault::never().times(1));
    auto stuck = write(cmd);
    // The second write succeeds while the first hangs, so a never fault does not block later
    // operations.
    EXPECT_EQ(await(write(cmd)), GattCommunicationStatus::Success);
    // Waiting for idle rules out the first write being merely unprocessed when its Status is read.
    radio.waitIdle();
    EXPECT_EQ(stuck.Status(), AsyncStatus::Started);
    try {
        stuck.GetResults();
        FAIL();
    } catch (const hresult_error& e) {
        // A WinRT async operation that is still Started rejects GetResults with
        // E_ILLEGAL_METHOD_CALL.
        EXPECT_EQ(e.code(), E_ILLEGAL_METHOD_CALL);
    }
}

TEST_F(FaultTest, ScopeAndCountSelectWhichOperationsAreHit) {
    // Scoped to this device and kOther only, for two operations.
    radio.injectFault(sim::Op::WriteWithResponse, sim::Fault::withStatus(GattCommunicationStatus::ProtocolError).times(2),
                      sim::FaultScope{kFaultAddr, kOther});
    // cmd lies outside the scope, so its write is untouched.
    EXPECT_EQ(await(write(cmd)), GattCommunicationStatus::Success);
    EXPECT_EQ(await(write(other)), GattCommunicationStatus::ProtocolError);
    EXPECT_EQ(await(write(other)), GattCommunicationStatus::ProtocolError);
    // The count of 2 is used up, so the third write to other succeeds.
    EXPECT_EQ(await(write(other)), GattCommunicationStatus::Success);

    // No count and a different address: this fault stays in place but hits none of this device's
    // writes.
    radio.injectFault(sim::Op::WriteWithResponse, sim::Fault::withStatus(GattCommunicationStatus::ProtocolError),
                      sim::FaultScope{0x010203040506, std::nullopt});
    EXPECT_EQ(await(write(cmd)), GattCommunicationStatus::Success) << "another device's fault";
    radio.injectFault(sim::Op::WriteWithResponse, sim::Fault::withStatus(GattCommunicationStatus::Unreachable));
    EXPECT_EQ(await(write(cmd)), GattCommunicationStatus::Unreachable);
    EXPECT_EQ(await(write(cmd)), GattCommunicationStatus::Unreachable) << "without a count it stays";
    // Removes both uncounted faults that are still in place.
    radio.clearFaults();
    EXPECT_EQ(await(write(cmd)), GattCommunicationStatus::Success);
}

TEST_F(FaultTest, ALinkDropFaultDropsTheLinkAsTheOperationRuns) {
    ASSERT_TRUE(radio.isConnected(kFaultAddr));
    radio.injectFault(sim::Op::WriteWithResponse, sim::Fault::dropLink().times(1));
    // The write reports Unreachable and the link is gone afterwards.
    EXPECT_EQ(await(write(cmd)), GattCommunicationStatus::Unreachable);
    EXPECT_FALSE(radio.isConnected(kFaultAddr));
    EXPECT_EQ(await(write(cmd)), GattCommunicationStatus::Success) << "the next operation reconnects";

    // dropLink(true) also makes the device unreachable, so writes keep failing until setReachable
    // is called.
    radio.injectFault(sim::Op::WriteWithResponse, sim::Fault::dropLink(true).times(1));
    EXPECT_EQ(await(write(cmd)), GattCommunicationStatus::Unreachable);
    EXPECT_EQ(await(write(cmd)), GattCommunicationStatus::Unreachable) << "out of reach now";
    radio.setReachable(kFaultAddr, true);
    EXPECT_EQ(await(write(cmd)), GattCommunicationStatus::Success);

    auto dev = await(BluetoothLEDevice::FromBluetoothAddressAsync(kFaultAddr));
    radio.injectFault(sim::Op::GetConnectionParameters, sim::Fault::dropLink().times(1));
    // A synchronous call has no status to return, so the dropped link surfaces as a thrown error.
    EXPECT_THROW(dev.GetConnectionParameters(), hresult_error);
    EXPECT_FALSE(radio.isConnected(kFaultAddr));
}

TEST_F(FaultTest, LookupAndDiscoveryKnobs) {
    // A null fault makes the lookup yield a null device once; the next lookup finds it again.
    radio.injectFault(sim::Op::DeviceFromAddress, sim::Fault::null().times(1));
    EXPECT_TRUE(await(BluetoothLEDevice::FromBluetoothAddressAsync(kFaultAddr)) == nullptr);
    auto dev = await(BluetoothLEDevice::FromBluetoothAddressAsync(kFaultAddr));
    ASSERT_TRUE(dev);

    radio.injectFault(sim::Op::GetServices, sim::Fault::withStatus(GattCommunicationStatus::Unreachable).times(2));
    EXPECT_EQ(await(dev.GetGattServicesAsync()).Status(), GattCommunicationStatus::Unreachable);
    // This second call is still within times(2); it shows up as an empty service list.
    EXPECT_EQ(await(dev.GetGattServicesAsync()).Services().Size(), 0u);
    EXPECT_EQ(await(dev.GetGattServicesAsync()).Status(), GattCommunicationStatus::Success);

    radio.injectFault(sim::Op::GetRadios, sim::Fault::withStatus(GattCommunicationStatus::Unreachable).times(1));
    // GetRadiosAsync returns no GattCommunicationStatus, so the status fault is turned into a
    // thrown error.
    EXPECT_THROW(await(winrt::Windows::Devices::Radios::Radio::GetRadiosAsync()), hresult_error)
        << "a status fault on an operation without a status fails it";

    radio.injectFault(sim::Op::GetConnectionParameters, sim::Fault::withError(E_ACCESSDENIED).times(1));
    EXPECT_THROW(dev.GetConnectionParameters(), hresult_error);
    EXPECT_NO_THROW(dev.GetConnectionParameters());
}

TEST_F(FaultTest, KnobsOfTheRemainingOperations) {
    namespace enumeration = winrt::Windows::Devices::Enumeration;
    auto dev = await(BluetoothLEDevice::FromBluetoothAddressAsync(kFaultAddr));
    ASSERT_TRUE(dev);
    // The simulator's default adapter id feeds both the adapter lookup and the CreateFromIdAsync
    // case.
    const auto adapterId = winrt::to_hstring(sim::Radio::defaultAdapter().id);
    auto adapter = await(BluetoothAdapter::FromIdAsync(adapterId));
    ASSERT_TRUE(adapter);
    struct Case {
        const char* name;
        sim::Op op;
        std::function<void()> call;
    };
    // Each case pairs an op with a call that triggers it; the lambdas capture dev, adapter and
    // adapterId by reference, and all three outlive the loop.
    const std::vector<Case> cases = {
        {"adapter lookup", sim::Op::AdapterFromId, [&] { await(BluetoothAdapter::GetDefaultAsync()); }},
        {"adapter information", sim::Op::DeviceInfoFromId,
         [&] { await(enumeration::DeviceInformation::CreateFromIdAsync(adapterId)); }},
        {"adapter enumeration", sim::Op::FindAllDevices,
         [&] { await(enumeration::DeviceInformation::FindAllAsync(BluetoothAdapter::GetDeviceSelector())); }},
        {"adapter address", sim::Op::AdapterAddress, [&] { adapter.BluetoothAddress(); }},
        {"connection status", sim::Op::ConnectionStatus, [&] { dev.ConnectionStatus(); }},
        {"preferred parameters", sim::Op::RequestPreferredParameters,
         [&] { dev.RequestPreferredConnectionParameters(BluetoothLEPreferredConnectionParameters::Balanced()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        radio.injectFault(c.op, sim::Fault::withError(E_ACCESSDENIED).times(1));
        try {
            c.call();
            ADD_FAILURE() << "expected the injected error";
        } catch (const hresult_error& e) {
            EXPECT_EQ(e.code(), E_ACCESSDENIED);
        }
        // A second call succeeds because times(1) was used up by the first.
        EXPECT_NO_THROW(c.call()) << "one call only";
    }

    // On the device's synchronous calls a link-drop fault drops the link.
    ASSERT_TRUE(radio.isConnected(kFaultAddr));
    // On this synchronous query the fault throws the not-connected error and drops the link. The
    // query that follows reports Disconnected and does not bring the link back.
    radio.injectFault(sim::Op::ConnectionStatus, sim::Fault::dropLink().times(1));
    try {
        dev.ConnectionStatus();
        ADD_FAILURE() << "expected the not-connected error";
    } catch (const hresult_error& e) {
        EXPECT_EQ(e.code(), HRESULT_ERROR_DEVICE_NOT_CONNECTED);
    }
    EXPECT_FALSE(radio.isConnected(kFaultAddr));
    EXPECT_EQ(dev.ConnectionStatus(), BluetoothConnectionStatus::Disconnected);

    // A null fault on AdapterFromId makes FromIdAsync yield a null adapter.
    radio.injectFault(sim::Op::AdapterFromId, sim::Fault::null().times(1));
    EXPECT_FALSE(await(BluetoothAdapter::FromIdAsync(adapterId))) << "null adapter lookup";
}
