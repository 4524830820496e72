#pragma once
// Control API of the simulated radio that answers behind the WinRT facade.
//
// Usage (tests and the demo):
//   auto& radio = sim::Radio::instance();
//   radio.reset();                                  // radio on, one adapter, no devices, no faults
//   sim::DeviceConfig dev;
//   dev.address = sim::parseAddress("C0:11:22:33:44:55");
//   dev.advertisement.name = "Band-1";
//   dev.services = {{sim::Uuid("0000ffd0-0000-1000-8000-00805f9b34fb"),
//                    {{cmdUuid, sim::Prop::WriteWithoutResponse | sim::Prop::Notify},
//                     {dataUuid, sim::Prop::Notify}}}};
//   radio.addDevice(dev);                           // advertises every dev.advertisingInterval
//   radio.setBehaviour(dev.address, firmware);      // firmware: std::shared_ptr<sim::DeviceBehaviour>
//   radio.injectFault(sim::Op::ReadValue, sim::Fault::withStatus(sim::GattStatus::AccessDenied).times(1));
//   radio.dropLink(dev.address);                    // ConnectionStatusChanged -> Disconnected
//
// Threads: every facade event and every completion runs on the radio's own
// threads, never on the caller's. Events of one source (a watcher, a device's
// connection status, a characteristic's values) run one at a time in order;
// different sources may run at the same time. The behaviour of one device is
// called on that device's own radio thread, one call at a time, in the order
// things happened on the radio: a link drop's reports come before the calls of
// the next link, and a link that an operation brings up is reported before
// that operation's call. A GATT operation completes after its behaviour call
// returned. A handler or
// behaviour that throws loses that one call; the source goes on.
//
// Links: a device object (BluetoothLEDevice) claims the link when GATT
// discovery or a GATT operation runs on it; the link comes up at once when
// the device is reachable, connectable and the radio is on. Close() (or
// releasing the object) gives up the claim; the link drops, after the
// disconnect delay, when no open object claims it. dropLink() drops it now;
// the next GATT operation brings it up again. A drop clears every CCCD.
// A new link starts with the device's connection parameters; a preferred-
// parameters request changes them while it stays open (Close() or releasing
// it returns to the device's own).
//
// Values: a notification or indication reaches ValueChanged only while the
// link is up and the CCCD has the matching bit; it is cut to MTU - 3 bytes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "WinRt.h"

namespace sim {

using Bytes = std::vector<std::uint8_t>;
using Uuid = winrt::guid;
using GattStatus = winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattCommunicationStatus;
using AddressType = winrt::Windows::Devices::Bluetooth::BluetoothAddressType;
using BluetoothError = winrt::Windows::Devices::Bluetooth::BluetoothError;
using Millis = std::chrono::milliseconds;

// 16-bit UUID over the Bluetooth base UUID (0000xxxx-0000-1000-8000-00805f9b34fb).
Uuid uuid16(std::uint16_t shortUuid);
// "A1:B2:C3:D4:E5:F6" <-> 48-bit address (first pair = most significant byte).
// parseAddress throws std::invalid_argument on malformed text.
std::uint64_t parseAddress(const std::string& text);
std::string formatAddress(std::uint64_t address);
// Byte copies to and from the facade's buffers.
Bytes bytesOf(const winrt::Windows::Storage::Streams::IBuffer& buffer);
winrt::Windows::Storage::Streams::IBuffer bufferOf(const Bytes& bytes);

// Characteristic property bits (Bluetooth Core values).
namespace Prop {
inline constexpr std::uint32_t Read = 0x02;
inline constexpr std::uint32_t WriteWithoutResponse = 0x04;
inline constexpr std::uint32_t Write = 0x08;
inline constexpr std::uint32_t Notify = 0x10;
inline constexpr std::uint32_t Indicate = 0x20;
} // namespace Prop

struct ConnectionParameters {
    std::uint16_t interval = 6;  // units of 1.25 ms
    std::uint16_t latency = 0;   // connection events
    std::uint16_t timeout = 400; // units of 10 ms
    friend bool operator==(const ConnectionParameters&, const ConnectionParameters&) = default;
};

struct AdapterConfig {
    std::string id;   // device id as the enumeration reports it
    std::string name; // DeviceInformation.Name
    std::uint64_t address = 0;
};

struct Advertisement {
    std::string name; // empty: no local name in the advertisement
    std::vector<std::pair<std::uint16_t, Bytes>> manufacturerData;
    // Raw sections (type, data) reported in DataSections after the generated
    // name and manufacturer sections, e.g. {0x16, {0x0D, 0x18, ...}}.
    std::vector<std::pair<std::uint8_t, Bytes>> dataSections;
    std::vector<Uuid> serviceUuids;
    std::int16_t rssi = -60;
    std::optional<std::int16_t> txPower;
};

struct DescriptorConfig {
    Uuid uuid;
    Bytes value;
};

struct CharacteristicConfig {
    CharacteristicConfig() = default;
    CharacteristicConfig(Uuid uuid_, std::uint32_t properties_, Bytes value_ = {},
                         std::vector<DescriptorConfig> descriptors_ = {})
        : uuid(uuid_), properties(properties_), value(std::move(value_)), descriptors(std::move(descriptors_)) {}
    Uuid uuid;
    std::uint32_t properties = 0; // Prop bits
    Bytes value;
    // A CCCD (0x2902) is added first on its own for Notify or Indicate.
    std::vector<DescriptorConfig> descriptors;
};

struct ServiceConfig {
    Uuid uuid;
    std::vector<CharacteristicConfig> characteristics;
};

struct DeviceConfig {
    std::uint64_t address = 0;
    AddressType addressType = AddressType::Public;
    bool connectable = true;
    Advertisement advertisement;
    Millis advertisingInterval{100};
    bool advertising = true;
    std::uint16_t mtu = 247; // ATT MTU the session reports
    ConnectionParameters connectionParameters;
    std::vector<ServiceConfig> services;
};

// A device's side of the radio, handed to its behaviour. Copyable; after the
// device is removed every call is a no-op returning false / zero.
class DevicePort {
public:
    DevicePort() = default;
    DevicePort(std::uint64_t address, std::uint64_t instance) : address_(address), instance_(instance) {}
    std::uint64_t address() const { return address_; }
    // Sends a value to the central. True when it was delivered: link up and
    // the CCCD enables notifications (resp. indications) on the characteristic.
    bool notify(const Uuid& characteristic, const Bytes& value) const;
    bool indicate(const Uuid& characteristic, const Bytes& value) const;
    bool isConnected() const;
    std::uint16_t cccd(const Uuid& characteristic) const;
    std::uint16_t mtu() const;
    void setValue(const Uuid& characteristic, const Bytes& value) const;
    void dropLink() const;

private:
    std::uint64_t address_ = 0;
    std::uint64_t instance_ = 0;
};

// Device-side behaviour (firmware) behind one simulated device. All calls for
// one device come on that device's radio thread, one at a time.
class DeviceBehaviour {
public:
    virtual ~DeviceBehaviour() = default;
    // Set or replaced: the port to push values through.
    virtual void onAttach(DevicePort port) { (void)port; }
    virtual void onDetach() {}
    // A write to a characteristic value. The status answers a write with
    // response (for one without response it only decides whether the value is
    // stored). On Success the bytes become the characteristic's value.
    virtual GattStatus onWrite(const Uuid& characteristic, const Bytes& value, bool withResponse) {
        (void)characteristic, (void)value, (void)withResponse;
        return GattStatus::Success;
    }
    // The central wrote the CCCD (0 none, 1 notify, 2 indicate). Also called
    // with 0 for every enabled CCCD when the link drops.
    virtual void onSubscribe(const Uuid& characteristic, std::uint16_t cccdValue) {
        (void)characteristic, (void)cccdValue;
    }
    // A read of a characteristic value; nullopt answers with the stored value.
    virtual std::optional<Bytes> onRead(const Uuid& characteristic) {
        (void)characteristic;
        return std::nullopt;
    }
    virtual void onConnectionChanged(bool connected) { (void)connected; }
};

// Operations that faults can target.
enum class Op {
    AdapterFromId,        // BluetoothAdapter::FromIdAsync / GetDefaultAsync
    DeviceInfoFromId,     // DeviceInformation::CreateFromIdAsync
    FindAllDevices,       // DeviceInformation::FindAllAsync
    GetRadios,            // Radio::GetRadiosAsync
    DeviceFromAddress,    // BluetoothLEDevice::FromBluetoothAddressAsync
    GetServices,          // GetGattServicesAsync
    GetCharacteristics,   // GetCharacteristicsAsync
    GetDescriptors,       // GetDescriptorsAsync
    ReadValue,            // GattCharacteristic::ReadValueAsync
    WriteWithResponse,    // GattCharacteristic::WriteValue*Async, with response
    WriteWithoutResponse, // GattCharacteristic::WriteValue*Async, without response
    WriteCccd,            // WriteClientCharacteristicConfigurationDescriptor*Async
    ReadDescriptor,       // GattDescriptor::ReadValueAsync
    WriteDescriptor,      // GattDescriptor::WriteValue*Async
    // Synchronous calls: Fault::withError makes the call throw; on the
    // device calls (parameters, ConnectionStatus) Fault::dropLink drops the
    // link and throws HRESULT_ERROR_DEVICE_NOT_CONNECTED. Other kinds do nothing.
    GetConnectionParameters,
    RequestPreferredParameters,
    WatcherStart,
    IsMethodPresent,
    AdapterAddress,
    ConnectionStatus,
    // Watcher Stop(): withError throws; never() keeps Stopped from being
    // raised; delayed() raises it after the delay.
    WatcherStop,
    // Device Close(): never() keeps the link up; delayed() drops it after the
    // delay instead of the disconnect delay.
    DeviceClose,
};

// Keeps the asynchronous operations of a Fault::held from running until
// release(), so a test can leave one caller waiting inside an operation while
// another thread acts on the same device. A held operation then runs as it
// would have at that moment (a link dropped meanwhile answers Unreachable).
// The caller's own wait stays bounded as always.
//
//   auto hold = std::make_shared<sim::OperationHold>();
//   radio.injectFault(sim::Op::WriteCccd, sim::Fault::held(hold).times(1));
//   std::thread caller([&] { peripheral->notify(svc, data, callback); });
//   hold->waitHeld();      // the caller waits inside its CCCD write
//   peripheral->disconnect();
//   hold->release();
class OperationHold {
public:
    // Until `count` operations came to the hold; false on timeout.
    bool waitHeld(int count = 1, Millis timeout = Millis{5000});
    // Runs what is held; later operations pass straight through.
    void release();
    // The radio's side: runs `resume` at once when released, else at release().
    void hold(std::function<void()> resume);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool released_ = false;
    std::vector<std::function<void()>> held_;
};

struct Fault {
    enum class Kind { Delay, Never, Status, Error, Null, DropLink, Hold };
    Kind kind = Kind::Delay;
    Millis delay{0};
    GattStatus status = GattStatus::Unreachable;
    winrt::hresult_error error{E_FAIL};
    int count = -1; // matching operations it applies to; -1: until cleared
    bool staysDown = false;
    std::shared_ptr<OperationHold> hold;

    // Completes normally after the delay.
    static Fault delayed(Millis delay);
    // Stays Started for good.
    static Fault never();
    // Completes after the delay with this GATT status (operations with a
    // status result); on other operations it fails with E_FAIL.
    static Fault withStatus(GattStatus status, Millis delay = Millis{0});
    // Fails with this HRESULT after the delay (synchronous calls throw it).
    static Fault withError(HRESULT code, std::string message = {}, Millis delay = Millis{0});
    // Completes with a null object (device and adapter lookups).
    static Fault null(Millis delay = Millis{0});
    // The link drops as the operation runs; it answers Unreachable (or fails
    // with HRESULT_ERROR_DEVICE_NOT_CONNECTED where it has no status). With
    // staysDown the device is also out of reach until setReachable(true).
    static Fault dropLink(bool staysDown = false, Millis delay = Millis{0});
    // Asynchronous operations only: runs normally once `hold` is released.
    static Fault held(std::shared_ptr<OperationHold> hold);
    Fault times(int n) const {
        Fault f = *this;
        f.count = n;
        return f;
    }
};

// Narrows a fault to one device and/or one attribute UUID (service,
// characteristic or descriptor, whichever the operation addresses). The most
// recently injected matching fault wins.
struct FaultScope {
    std::optional<std::uint64_t> address;
    std::optional<Uuid> uuid;
};

class Radio {
public:
    // The process-wide radio. It lives for the whole process, like the
    // platform stack it stands in for.
    static Radio& instance();

    // Back to the start state: radio on, defaultAdapter() only, no devices,
    // no faults, all methods present, version-2 arguments offered, stop and
    // disconnect delays zero. Started watchers are dropped without an event.
    // Waits (bounded) for events already queued to finish.
    void reset();
    // Waits until no radio thread runs or has queued work (delayed work that
    // is not due yet does not count). False on timeout.
    bool waitIdle(Millis timeout = Millis{2000});
    // Runs the queued events, then ends and joins the radio's threads within
    // `timeout` (the SDK's termination, so that an unloaded library leaves
    // none behind). Delayed work stays and resumes when the radio is used
    // again. False when a thread was still busy at the timeout.
    bool stopThreads(Millis timeout = Millis{2000});

    // --- adapters and radio switch ---
    static AdapterConfig defaultAdapter();
    void addAdapter(const AdapterConfig& adapter);
    bool removeAdapter(const std::string& id);
    std::vector<AdapterConfig> adapters() const;
    // Off: links drop, started watchers stop with RadioNotAvailable, watcher
    // starts are aborted, GATT operations answer Unreachable.
    void setRadioOn(bool on);
    bool radioOn() const;

    // --- devices ---
    // Replaces a device of the same address.
    void addDevice(const DeviceConfig& device);
    bool removeDevice(std::uint64_t address);
    bool hasDevice(std::uint64_t address) const;
    void setAdvertisement(std::uint64_t address, const Advertisement& advertisement);
    void setAdvertising(std::uint64_t address, bool advertising);
    void setAdvertisingInterval(std::uint64_t address, Millis interval);
    // One advertisement now, to every started watcher.
    void advertiseNow(std::uint64_t address);
    void setConnectable(std::uint64_t address, bool connectable);
    // Out of reach: the link drops and cannot come up; GATT operations answer
    // Unreachable; no advertisements are heard.
    void setReachable(std::uint64_t address, bool reachable);
    void setBehaviour(std::uint64_t address, std::shared_ptr<DeviceBehaviour> behaviour);

    // --- links ---
    bool isConnected(std::uint64_t address) const;
    void dropLink(std::uint64_t address);
    // Times the link came up since the device was added.
    int connectCount(std::uint64_t address) const;
    void setMtu(std::uint64_t address, std::uint16_t mtu);
    ConnectionParameters connectionParameters(std::uint64_t address) const;
    void setConnectionParameters(std::uint64_t address, const ConnectionParameters& parameters);
    // Time from the last claim's Close() to the link drop (default 0).
    void setDisconnectDelay(Millis delay);

    // --- GATT database ---
    Bytes value(std::uint64_t address, const Uuid& characteristic) const;
    void setValue(std::uint64_t address, const Uuid& characteristic, const Bytes& value);
    std::uint16_t cccd(std::uint64_t address, const Uuid& characteristic) const;
    // Values written to a characteristic since the device was added, oldest first.
    std::vector<Bytes> writes(std::uint64_t address, const Uuid& characteristic) const;
    bool notify(std::uint64_t address, const Uuid& characteristic, const Bytes& value);
    bool indicate(std::uint64_t address, const Uuid& characteristic, const Bytes& value);

    // --- faults and platform variants ---
    void injectFault(Op op, const Fault& fault, const FaultScope& scope = {});
    void clearFaults();
    // ApiInformation::IsMethodPresent answers false for an absent method, and
    // calling it throws hresult_error(E_NOTIMPL). Type names are the full
    // runtime names, e.g. "Windows.Devices.Bluetooth.BluetoothLEDevice".
    void setMethodPresent(const std::string& typeName, const std::string& methodName, bool present);
    void setReceivedArgsV2(bool offered);
    // Every started watcher stops on its own after this long (nullopt: never).
    void setWatcherAutoStop(std::optional<Millis> after);
    // Time from Stop() to the Stopped event (default 0).
    void setWatcherStopDelay(Millis delay);
    // Stops every started watcher now, with this error in the Stopped event.
    void abortWatchers(BluetoothError error = BluetoothError::RadioNotAvailable);
    int startedWatchers() const;

private:
    Radio() = default;
};

// Stand-alone asynchronous operations for tests of code that waits on them.
template <class T>
class AsyncSource {
public:
    AsyncSource() : state_(std::make_shared<winrt::Windows::Foundation::impl::AsyncState<T>>()) {}
    winrt::Windows::Foundation::IAsyncOperation<T> operation() const {
        return winrt::Windows::Foundation::IAsyncOperation<T>(state_);
    }
    bool complete(T value) const { return state_->complete(std::move(value)); }
    bool fail(const winrt::hresult_error& error) const { return state_->fail(error); }
    bool cancel() const { return state_->cancel(); }
    // Completes (or fails) on a radio thread after the delay.
    void completeAfter(Millis delay, T value) const;
    void failAfter(Millis delay, const winrt::hresult_error& error) const;

private:
    std::shared_ptr<winrt::Windows::Foundation::impl::AsyncState<T>> state_;
};

namespace detail {
// Runs the task on the radio's timer after the delay (then on a radio thread).
void runAfter(Millis delay, std::function<void()> task);
} // namespace detail

template <class T>
void AsyncSource<T>::completeAfter(Millis delay, T value) const {
    auto state = state_;
    detail::runAfter(delay, [state, value = std::move(value)]() mutable { state->complete(std::move(value)); });
}

template <class T>
void AsyncSource<T>::failAfter(Millis delay, const winrt::hresult_error& error) const {
    auto state = state_;
    detail::runAfter(delay, [state, error] { state->fail(error); });
}

} // namespace sim
