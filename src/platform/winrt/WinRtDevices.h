/*
 * Declares handle classes, each a winrt::impl::Handle over one sim::detail object, plus plain
 * value classes for parameters, advertisement parts and GATT results. A client lists radios or
 * adapters and takes an address from a watcher's Received arguments. It then passes that address
 * to BluetoothLEDevice::FromBluetoothAddressAsync and walks services, characteristics and
 * descriptors through the Get...Async calls. Each of those calls returns a result object carrying
 * a GattCommunicationStatus and a list or value. Link state lives in the simulated objects behind
 * the handles: device objects share claims on one link, characteristic registrations live on the
 * remote characteristic, and a preferred-parameters request holds its preference until closed.
 */
#pragma once
// Device classes of the WinRT-shaped facade: radios, device enumeration, the
// Bluetooth adapter and LE device, the advertisement watcher, and the GATT
// client classes. Asynchronous members return IAsyncOperation<T> whose
// completion (and every event) runs on the simulated radio's threads.
#include "WinRtBase.h"

namespace sim::detail {
// Implementation objects behind the handle classes below; only their names are needed here, since
// each handle class is a winrt::impl::Handle over one of them.
struct RadioObj;
struct DeviceInfoObj;
struct AdapterObj;
struct LeDeviceObj;
struct WatcherObj;
struct AdvertisementObj;
struct ReceivedArgsObj;
struct ServiceObj;
struct CharacteristicObj;
struct DescriptorObj;
struct PreferredRequestObj;
} // namespace sim::detail

// ---------------------------------------------------------------------------
namespace winrt::Windows::Devices::Radios {

// Underlying values are written out, so casts to and from std::int32_t give fixed numbers; for
// example, RadioKind::Bluetooth is 3.
enum class RadioKind : std::int32_t { Other = 0, WiFi = 1, MobileBroadband = 2, Bluetooth = 3, FM = 4 };
enum class RadioState : std::int32_t { Unknown = 0, On = 1, Off = 2, Disabled = 3 };

class Radio : public winrt::impl::Handle<sim::detail::RadioObj> {
public:
    using Handle::Handle;
    // The machine's radios: a Wi-Fi radio first, then one Bluetooth radio per
    // simulated adapter. State() is read live from the radio switch.
    static Foundation::IAsyncOperation<Foundation::Collections::IVectorView<Radio>> GetRadiosAsync();
    // Kind separates the single Wi-Fi radio from the per-adapter Bluetooth radios that
    // GetRadiosAsync lists, so filter on Bluetooth to reach the adapters' radios.
    RadioKind Kind() const;
    // Because State is read live, two calls on the same Radio can differ if the switch flips
    // between them; read it again rather than caching it.
    RadioState State() const;
    hstring Name() const;
};

} // namespace winrt::Windows::Devices::Radios

// ---------------------------------------------------------------------------
namespace winrt::Windows::Devices::Enumeration {

// Forward declaration so the collection alias below can name the class before its definition.
class DeviceInformation;
using DeviceInformationCollection = Foundation::Collections::IVectorView<DeviceInformation>;

// Entries that FindAllAsync returns for the adapter selector describe simulated adapters.
class DeviceInformation : public winrt::impl::Handle<sim::detail::DeviceInfoObj> {
public:
    using Handle::Handle;
    // With the selector of BluetoothAdapter::GetDeviceSelector: the simulated
    // adapters in the order they were added; any other selector: empty.
    static Foundation::IAsyncOperation<DeviceInformationCollection> FindAllAsync(const hstring& aqsFilter);
    // Unknown id: the operation fails with HRESULT_ERROR_NOT_FOUND.
    static Foundation::IAsyncOperation<DeviceInformation> CreateFromIdAsync(const hstring& deviceId);
    hstring Id() const;
    hstring Name() const;
    bool IsEnabled() const;
};

} // namespace winrt::Windows::Devices::Enumeration

// ---------------------------------------------------------------------------
namespace winrt::Windows::Devices::Bluetooth {

namespace GenericAttributeProfile {
// Forward declaration: BluetoothLEDevice names this result type in GetGattServicesAsync before the
// GATT namespace at the end of the header defines it.
class GattDeviceServicesResult;
} // namespace GenericAttributeProfile

enum class BluetoothAddressType : std::int32_t { Public = 0, Random = 1, Unspecified = 2 };
enum class BluetoothConnectionStatus : std::int32_t { Disconnected = 0, Connected = 1 };
enum class BluetoothCacheMode : std::int32_t { Cached = 0, Uncached = 1 };
// Numbered from Success = 0; the watcher's Stopped arguments carry one of these values, and they
// default to Success.
enum class BluetoothError : std::int32_t {
    Success = 0,
    RadioNotAvailable = 1,
    ResourceInUse = 2,
    DeviceNotConnected = 3,
    OtherError = 4,
    DisabledByPolicy = 5,
    NotSupported = 6,
    DisabledByUser = 7,
    ConsentRequired = 8,
    TransportNotSupported = 9,
};
// Unspecified is 0, so Success is 1 rather than the zero value; compare against the named member,
// never against zero.
enum class BluetoothLEPreferredConnectionParametersRequestStatus : std::int32_t {
    Unspecified = 0,
    Success = 1,
    DeviceNotAvailable = 2,
    AccessDenied = 3,
};

// GetDeviceSelector, FromIdAsync and GetDefaultAsync are the static ways to reach an adapter.
class BluetoothAdapter : public winrt::impl::Handle<sim::detail::AdapterObj> {
public:
    using Handle::Handle;
    // Pass this string to DeviceInformation::FindAllAsync to list adapters; any other filter
    // yields an empty collection.
    static hstring GetDeviceSelector();
    // Unknown id: completes with a null adapter.
    static Foundation::IAsyncOperation<BluetoothAdapter> FromIdAsync(const hstring& deviceId);
    // The first simulated adapter, or null.
    static Foundation::IAsyncOperation<BluetoothAdapter> GetDefaultAsync();
    hstring DeviceId() const;
    std::uint64_t BluetoothAddress() const;
    // Both capability queries are constant true, so every simulated adapter reports LE and
    // central-role support without consulting the simulation.
    bool IsLowEnergySupported() const { return true; }
    bool IsCentralRoleSupported() const { return true; }
};

// Link parameters in Bluetooth Core units: interval 1.25 ms, timeout 10 ms.
class BluetoothLEConnectionParameters {
public:
    // Default construction leaves all three values at 0.
    BluetoothLEConnectionParameters() = default;
    // Arguments are stored unchanged, so the units stay raw: an interval of 24 is 24 × 1.25 = 30
    // ms, and a timeout of 500 is 500 × 10 ms = 5 s.
    BluetoothLEConnectionParameters(std::uint16_t interval, std::uint16_t latency, std::uint16_t timeout)
        : interval_(interval), latency_(latency), timeout_(timeout) {}
    std::uint16_t ConnectionInterval() const { return interval_; }
    std::uint16_t ConnectionLatency() const { return latency_; }
    std::uint16_t LinkTimeout() const { return timeout_; }

private:
    std::uint16_t interval_ = 0;
    std::uint16_t latency_ = 0;
    std::uint16_t timeout_ = 0;
};

// The three presets. The simulated link takes MinConnectionInterval,
// ConnectionLatency and LinkTimeout of the preset it is asked for:
// Balanced 24/0/500, PowerOptimized 40/4/600, ThroughputOptimized 12/0/500.
class BluetoothLEPreferredConnectionParameters {
public:
    // Traced through the units: Balanced 24 gives a 30 ms interval, PowerOptimized 40 gives 50 ms
    // with a latency of 4, and ThroughputOptimized 12 gives 15 ms. Their timeouts of 500 or 600
    // mean 5 or 6 s.
    static BluetoothLEPreferredConnectionParameters Balanced();
    static BluetoothLEPreferredConnectionParameters PowerOptimized();
    static BluetoothLEPreferredConnectionParameters ThroughputOptimized();
    // The maximum is reported, but the simulated link uses only the minimum, so a different
    // maximum would not change the link.
    std::uint16_t MinConnectionInterval() const { return min_; }
    std::uint16_t MaxConnectionInterval() const { return max_; }
    std::uint16_t ConnectionLatency() const { return latency_; }
    std::uint16_t LinkTimeout() const { return timeout_; }

private:
    // Private constructor: instances come only from the three static presets, and the four fields
    // have no initializers, so this constructor is what sets all four.
    BluetoothLEPreferredConnectionParameters(std::uint16_t min, std::uint16_t max, std::uint16_t latency,
                                             std::uint16_t timeout)
        : min_(min), max_(max), latency_(latency), timeout_(timeout) {}
    std::uint16_t min_, max_, latency_, timeout_;
};

// Keeps a preference in force while it is alive and not closed.
class BluetoothLEPreferredConnectionParametersRequest
    : public winrt::impl::Handle<sim::detail::PreferredRequestObj> {
public:
    using Handle::Handle;
    // The preference holds only while this object lives and stays open, so keep the returned
    // request in a variable rather than discarding it.
    BluetoothLEPreferredConnectionParametersRequestStatus Status() const;
    // Const because it acts on the request object behind the handle, not on the handle itself.
    void Close() const;
};

// One remote LE device. Obtaining it does not connect; GATT discovery and
// GATT operations bring the link up. Close() releases this object's claim on
// the link; the link drops when no open object claims it. A closed object
// still reports ConnectionStatus and still raises ConnectionStatusChanged.
class BluetoothLEDevice : public winrt::impl::Handle<sim::detail::LeDeviceObj> {
public:
    using Handle::Handle;
    // Unknown address (or the null-lookup fault): completes with null.
    static Foundation::IAsyncOperation<BluetoothLEDevice> FromBluetoothAddressAsync(std::uint64_t address);
    static Foundation::IAsyncOperation<BluetoothLEDevice> FromBluetoothAddressAsync(
        std::uint64_t address, Bluetooth::BluetoothAddressType type);

    std::uint64_t BluetoothAddress() const;
    Bluetooth::BluetoothAddressType BluetoothAddressType() const;
    hstring Name() const;
    hstring DeviceId() const;
    // Reflects the shared link rather than this object, so it can read Connected after this
    // object's Close() while another open object still claims the link.
    BluetoothConnectionStatus ConnectionStatus() const;

    // Returns a token for the removal overload below. The second argument is a plain IInspectable,
    // so read ConnectionStatus() inside the handler to learn the new state.
    event_token ConnectionStatusChanged(
        const Foundation::TypedEventHandler<BluetoothLEDevice, Foundation::IInspectable>& handler) const;
    // Noexcept, so it can run in destructors and cleanup paths; pass the token returned by the
    // registering overload.
    void ConnectionStatusChanged(const event_token& token) const noexcept;

    // Discovery brings the link up. Check the result's Status() before using Services(); a result
    // built without a list has a null Services().
    Foundation::IAsyncOperation<GenericAttributeProfile::GattDeviceServicesResult> GetGattServicesAsync() const;
    Foundation::IAsyncOperation<GenericAttributeProfile::GattDeviceServicesResult> GetGattServicesAsync(
        BluetoothCacheMode cacheMode) const;

    // Reported in the units of BluetoothLEConnectionParameters; while a preferred request is in
    // force, these follow that preset's minimum interval, latency and timeout.
    BluetoothLEConnectionParameters GetConnectionParameters() const;
    // The returned request carries the preference; closing it or letting it go ends the
    // preference.
    BluetoothLEPreferredConnectionParametersRequest RequestPreferredConnectionParameters(
        const BluetoothLEPreferredConnectionParameters& preferred) const;

    // Releases only this object's claim; other open objects that claim the link keep it up.
    void Close() const;
};

} // namespace winrt::Windows::Devices::Bluetooth

// ---------------------------------------------------------------------------
namespace winrt::Windows::Devices::Bluetooth::Advertisement {

enum class BluetoothLEScanningMode : std::int32_t { Passive = 0, Active = 1, None = 2 };
enum class BluetoothLEAdvertisementWatcherStatus : std::int32_t {
    Created = 0,
    Started = 1,
    Stopping = 2,
    Stopped = 3,
    Aborted = 4,
};
enum class BluetoothLEAdvertisementType : std::int32_t {
    ConnectableUndirected = 0,
    ConnectableDirected = 1,
    ScannableUndirected = 2,
    NonConnectableUndirected = 3,
    ScanResponse = 4,
    Extended = 5,
};

// Value type: the setters replace only this object's fields, unlike the lists of
// BluetoothLEAdvertisement, which are shared.
class BluetoothLEManufacturerData {
public:
    BluetoothLEManufacturerData() = default;
    BluetoothLEManufacturerData(std::uint16_t companyId, Storage::Streams::IBuffer data)
        : companyId_(companyId), data_(std::move(data)) {}
    std::uint16_t CompanyId() const { return companyId_; }
    void CompanyId(std::uint16_t value) { companyId_ = value; }
    Storage::Streams::IBuffer Data() const { return data_; }
    void Data(Storage::Streams::IBuffer value) { data_ = std::move(value); }

private:
    std::uint16_t companyId_ = 0;
    Storage::Streams::IBuffer data_;
};

// One advertising data section: a type byte, such as those of BluetoothLEAdvertisementDataTypes,
// and its data.
class BluetoothLEAdvertisementDataSection {
public:
    BluetoothLEAdvertisementDataSection() = default;
    BluetoothLEAdvertisementDataSection(std::uint8_t dataType, Storage::Streams::IBuffer data)
        : dataType_(dataType), data_(std::move(data)) {}
    std::uint8_t DataType() const { return dataType_; }
    void DataType(std::uint8_t value) { dataType_ = value; }
    Storage::Streams::IBuffer Data() const { return data_; }
    void Data(Storage::Streams::IBuffer value) { data_ = std::move(value); }

private:
    // The default type 0 matches none of the assigned numbers listed below.
    std::uint8_t dataType_ = 0;
    Storage::Streams::IBuffer data_;
};

// Bluetooth assigned numbers of advertising data types.
class BluetoothLEAdvertisementDataTypes {
public:
    // The service-data types are not consecutive: 16-bit is 0x16, while 32-bit and 128-bit are
    // 0x20 and 0x21, so compare against these functions rather than computing offsets.
    static std::uint8_t Flags() { return 0x01; }
    static std::uint8_t IncompleteService16BitUuids() { return 0x02; }
    static std::uint8_t CompleteService16BitUuids() { return 0x03; }
    static std::uint8_t IncompleteService32BitUuids() { return 0x04; }
    static std::uint8_t CompleteService32BitUuids() { return 0x05; }
    static std::uint8_t IncompleteService128BitUuids() { return 0x06; }
    static std::uint8_t CompleteService128BitUuids() { return 0x07; }
    static std::uint8_t ShortenedLocalName() { return 0x08; }
    static std::uint8_t CompleteLocalName() { return 0x09; }
    static std::uint8_t TxPowerLevel() { return 0x0A; }
    static std::uint8_t ServiceData16BitUuids() { return 0x16; }
    static std::uint8_t ServiceData32BitUuids() { return 0x20; }
    static std::uint8_t ServiceData128BitUuids() { return 0x21; }
    static std::uint8_t ManufacturerSpecificData() { return 0xFF; }
};

// Advertisement payload. The lists are shared by reference (as on the
// platform), so a copy of the object sees the same lists.
class BluetoothLEAdvertisement : public winrt::impl::Handle<sim::detail::AdvertisementObj> {
public:
    // Creates a new payload object; the nullptr constructor instead gives a null handle with no
    // object behind it.
    BluetoothLEAdvertisement();
    BluetoothLEAdvertisement(std::nullptr_t) {}
    using Handle::Handle;
    hstring LocalName() const;
    // Const because it changes the object behind the handle, not the handle itself.
    void LocalName(const hstring& value) const;
    // These return the live lists, so appending to them edits the advertisement directly.
    Foundation::Collections::IVector<BluetoothLEManufacturerData> ManufacturerData() const;
    Foundation::Collections::IVector<BluetoothLEAdvertisementDataSection> DataSections() const;
    Foundation::Collections::IVector<guid> ServiceUuids() const;
};

// The second version of the received-event arguments: address type,
// connectable flag, transmit power and friends. Obtained with
// args.as<IBluetoothLEAdvertisementReceivedEventArgs2>(), which throws
// hresult_no_interface when the simulated platform lacks it
// (sim::Radio::setReceivedArgsV2(false)); try_as gives null then.
class IBluetoothLEAdvertisementReceivedEventArgs2 : public winrt::impl::Handle<sim::detail::ReceivedArgsObj> {
public:
    using Handle::Handle;
    Bluetooth::BluetoothAddressType BluetoothAddressType() const;
    // An IReference, so it can be empty; test it before reading its value.
    Foundation::IReference<std::int16_t> TransmitPowerLevelInDBm() const;
    bool IsAnonymous() const;
    bool IsConnectable() const;
    bool IsScannable() const;
    bool IsDirected() const;
    bool IsScanResponse() const;
};

// The version-2 members can be reached directly below or through as and try_as.
class BluetoothLEAdvertisementReceivedEventArgs : public winrt::impl::Handle<sim::detail::ReceivedArgsObj> {
public:
    using Handle::Handle;
    std::uint64_t BluetoothAddress() const;
    std::int16_t RawSignalStrengthInDBm() const;
    BluetoothLEAdvertisement Advertisement() const;
    BluetoothLEAdvertisementType AdvertisementType() const;
    Foundation::DateTime Timestamp() const;

    // Version-2 members; each throws hresult_no_interface when the platform
    // lacks the second version.
    Bluetooth::BluetoothAddressType BluetoothAddressType() const { return v2().BluetoothAddressType(); }
    // Each forwarder calls v2() on every use. When the second version may be missing, call try_as
    // once and test it for null, instead of catching an exception per member.
    Foundation::IReference<std::int16_t> TransmitPowerLevelInDBm() const { return v2().TransmitPowerLevelInDBm(); }
    bool IsAnonymous() const { return v2().IsAnonymous(); }
    bool IsConnectable() const { return v2().IsConnectable(); }
    bool IsScannable() const { return v2().IsScannable(); }
    bool IsDirected() const { return v2().IsDirected(); }
    bool IsScanResponse() const { return v2().IsScanResponse(); }

    // The static_assert rejects any interface other than the second version at compile time. At
    // run time this returns v2(), which throws hresult_no_interface when the platform lacks that
    // version.
    template <class I>
    I as() const {
        static_assert(std::is_same_v<I, IBluetoothLEAdvertisementReceivedEventArgs2>,
                      "only the second version of the arguments is offered");
        return v2();
    }
    // Checks hasV2() first and returns a default-constructed, null interface when it is false,
    // instead of calling v2() and throwing.
    template <class I>
    I try_as() const {
        static_assert(std::is_same_v<I, IBluetoothLEAdvertisementReceivedEventArgs2>,
                      "only the second version of the arguments is offered");
        return hasV2() ? v2() : I{};
    }

private:
    bool hasV2() const;
    IBluetoothLEAdvertisementReceivedEventArgs2 v2() const;
};

class BluetoothLEAdvertisementWatcherStoppedEventArgs {
public:
    BluetoothLEAdvertisementWatcherStoppedEventArgs() = default;
    // Explicit, so a BluetoothError cannot convert implicitly into stopped arguments.
    explicit BluetoothLEAdvertisementWatcherStoppedEventArgs(BluetoothError error) : error_(error) {}
    BluetoothError Error() const { return error_; }

private:
    // Default construction reports Success.
    BluetoothError error_ = BluetoothError::Success;
};

// Scans while started. Received runs for every advertisement heard, Stopped
// once per stop (asked for, radio switched off, or a fault); both on the
// watcher's own radio thread, one event at a time, in order.
class BluetoothLEAdvertisementWatcher : public winrt::impl::Handle<sim::detail::WatcherObj> {
public:
    // Creates a new watcher object; the nullptr constructor gives a null handle, and the inherited
    // Handle constructors are private.
    BluetoothLEAdvertisementWatcher();
    BluetoothLEAdvertisementWatcher(std::nullptr_t) {}

    BluetoothLEScanningMode ScanningMode() const;
    // Const setter: it changes the watcher object behind the handle.
    void ScanningMode(BluetoothLEScanningMode mode) const;
    BluetoothLEAdvertisementWatcherStatus Status() const;
    void Start() const;
    // The Stopped handler runs on the watcher's radio thread, not on the caller's, so synchronize
    // any state it shares with the code that calls Stop.
    void Stop() const;

    // Returns a token for the removal overload below. Handlers run one at a time in order, so a
    // slow handler delays every later advertisement.
    event_token Received(
        const Foundation::TypedEventHandler<BluetoothLEAdvertisementWatcher, BluetoothLEAdvertisementReceivedEventArgs>&
            handler) const;
    void Received(const event_token& token) const noexcept;
    event_token Stopped(const Foundation::TypedEventHandler<BluetoothLEAdvertisementWatcher,
                                                            BluetoothLEAdvertisementWatcherStoppedEventArgs>& handler) const;
    void Stopped(const event_token& token) const noexcept;

private:
    using Handle::Handle;
    // Hides the wrapping constructors: only WatcherObj, as a friend, can turn an existing watcher
    // object into a handle; other code gets watchers only from the two public constructors.
    friend struct sim::detail::WatcherObj;
};

} // namespace winrt::Windows::Devices::Bluetooth::Advertisement

// ---------------------------------------------------------------------------
namespace winrt::Windows::Devices::Bluetooth::GenericAttributeProfile {

// Only Success means the operation went through; the result classes below default to Unreachable.
enum class GattCommunicationStatus : std::int32_t {
    Success = 0,
    Unreachable = 1,
    ProtocolError = 2,
    AccessDenied = 3,
};

// Bit flags: combine and test them with the operators below, as in (p & Read) != None.
enum class GattCharacteristicProperties : std::uint32_t {
    None = 0,
    Broadcast = 0x1,
    Read = 0x2,
    WriteWithoutResponse = 0x4,
    Write = 0x8,
    Notify = 0x10,
    Indicate = 0x20,
    AuthenticatedSignedWrites = 0x40,
    ExtendedProperties = 0x80,
    ReliableWrites = 0x100,
    WritableAuxiliaries = 0x200,
};
// All three operators work on the std::uint32_t values, so results can hold bit combinations that
// no named enumerator spells.
constexpr GattCharacteristicProperties operator|(GattCharacteristicProperties a, GattCharacteristicProperties b) {
    return static_cast<GattCharacteristicProperties>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr GattCharacteristicProperties operator&(GattCharacteristicProperties a, GattCharacteristicProperties b) {
    return static_cast<GattCharacteristicProperties>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
// Flips all 32 bits, so ~Read is 0xFFFFFFFD; use it with & to clear one flag, as in p & ~Notify.
constexpr GattCharacteristicProperties operator~(GattCharacteristicProperties a) {
    return static_cast<GattCharacteristicProperties>(~static_cast<std::uint32_t>(a));
}

// Notify 1 and Indicate 2 match the CCCD bits of the Bluetooth core specification; None turns both
// off.
enum class GattClientCharacteristicConfigurationDescriptorValue : std::int32_t {
    None = 0,
    Notify = 1,
    Indicate = 2,
};

// WriteWithResponse is 0, so a value-initialized GattWriteOption{} selects it.
enum class GattWriteOption : std::int32_t {
    WriteWithResponse = 0,
    WriteWithoutResponse = 1,
};

// Forward declarations, so the result classes below can hold views of these classes before their
// definitions.
class GattDeviceService;
class GattCharacteristic;
class GattDescriptor;

class GattDescriptorUuids {
public:
    static guid ClientCharacteristicConfiguration();
};

// The session of a connected device; MaxPduSize is the ATT MTU (default 247).
class GattSession {
public:
    // A default session has address 0; the address is the object's only state, so MaxPduSize can
    // only be derived from it.
    GattSession() = default;
    explicit GattSession(std::uint64_t address) : address_(address) {}
    std::uint16_t MaxPduSize() const;

private:
    std::uint64_t address_ = 0;
};

class GattDeviceServicesResult {
public:
    // A default-constructed result reports Unreachable with a null list, so a result that was
    // never filled reads as a failure.
    GattDeviceServicesResult() = default;
    GattDeviceServicesResult(GattCommunicationStatus status, Foundation::Collections::IVectorView<GattDeviceService> list)
        : status_(status), list_(std::move(list)) {}
    GattCommunicationStatus Status() const { return status_; }
    // ProtocolError is always null in these result classes, so a failed status carries no ATT
    // error code.
    Foundation::IReference<std::uint8_t> ProtocolError() const { return nullptr; }
    Foundation::Collections::IVectorView<GattDeviceService> Services() const { return list_; }

private:
    GattCommunicationStatus status_ = GattCommunicationStatus::Unreachable;
    Foundation::Collections::IVectorView<GattDeviceService> list_;
};

class GattCharacteristicsResult {
public:
    GattCharacteristicsResult() = default;
    GattCharacteristicsResult(GattCommunicationStatus status,
                              Foundation::Collections::IVectorView<GattCharacteristic> list)
        : status_(status), list_(std::move(list)) {}
    GattCommunicationStatus Status() const { return status_; }
    Foundation::IReference<std::uint8_t> ProtocolError() const { return nullptr; }
    Foundation::Collections::IVectorView<GattCharacteristic> Characteristics() const { return list_; }

private:
    GattCommunicationStatus status_ = GattCommunicationStatus::Unreachable;
    Foundation::Collections::IVectorView<GattCharacteristic> list_;
};

class GattDescriptorsResult {
public:
    GattDescriptorsResult() = default;
    GattDescriptorsResult(GattCommunicationStatus status, Foundation::Collections::IVectorView<GattDescriptor> list)
        : status_(status), list_(std::move(list)) {}
    GattCommunicationStatus Status() const { return status_; }
    Foundation::IReference<std::uint8_t> ProtocolError() const { return nullptr; }
    Foundation::Collections::IVectorView<GattDescriptor> Descriptors() const { return list_; }

private:
    GattCommunicationStatus status_ = GattCommunicationStatus::Unreachable;
    Foundation::Collections::IVectorView<GattDescriptor> list_;
};

class GattReadResult {
public:
    GattReadResult() = default;
    GattReadResult(GattCommunicationStatus status, Storage::Streams::IBuffer value)
        : status_(status), value_(std::move(value)) {}
    GattCommunicationStatus Status() const { return status_; }
    Foundation::IReference<std::uint8_t> ProtocolError() const { return nullptr; }
    // Null unless Status() is Success.
    Storage::Streams::IBuffer Value() const { return value_; }

private:
    GattCommunicationStatus status_ = GattCommunicationStatus::Unreachable;
    Storage::Streams::IBuffer value_;
};

class GattWriteResult {
public:
    GattWriteResult() = default;
    // Explicit, so a bare status cannot convert implicitly into a write result.
    explicit GattWriteResult(GattCommunicationStatus status) : status_(status) {}
    GattCommunicationStatus Status() const { return status_; }
    Foundation::IReference<std::uint8_t> ProtocolError() const { return nullptr; }

private:
    GattCommunicationStatus status_ = GattCommunicationStatus::Unreachable;
};

class GattValueChangedEventArgs {
public:
    GattValueChangedEventArgs() = default;
    GattValueChangedEventArgs(Storage::Streams::IBuffer value, Foundation::DateTime timestamp)
        : value_(std::move(value)), timestamp_(timestamp) {}
    Storage::Streams::IBuffer CharacteristicValue() const { return value_; }
    Foundation::DateTime Timestamp() const { return timestamp_; }

private:
    Storage::Streams::IBuffer value_;
    // Default arguments carry the zero DateTime.
    Foundation::DateTime timestamp_{};
};

// Device() leads back to the device whose discovery produced this service.
class GattDeviceService : public winrt::impl::Handle<sim::detail::ServiceObj> {
public:
    using Handle::Handle;
    guid Uuid() const;
    std::uint16_t AttributeHandle() const;
    GattSession Session() const;
    BluetoothLEDevice Device() const;
    Foundation::IAsyncOperation<GattCharacteristicsResult> GetCharacteristicsAsync() const;
    Foundation::IAsyncOperation<GattCharacteristicsResult> GetCharacteristicsAsync(BluetoothCacheMode cacheMode) const;
    void Close() const;
};

class GattCharacteristic : public winrt::impl::Handle<sim::detail::CharacteristicObj> {
public:
    using Handle::Handle;
    guid Uuid() const;
    std::uint16_t AttributeHandle() const;
    // Test these with & against the GattCharacteristicProperties members before choosing a read, a
    // write with or without response, or notify or indicate.
    GattCharacteristicProperties CharacteristicProperties() const;
    GattDeviceService Service() const;

    Foundation::IAsyncOperation<GattDescriptorsResult> GetDescriptorsAsync() const;
    Foundation::IAsyncOperation<GattDescriptorsResult> GetDescriptorsAsync(BluetoothCacheMode cacheMode) const;
    Foundation::IAsyncOperation<GattReadResult> ReadValueAsync() const;
    Foundation::IAsyncOperation<GattReadResult> ReadValueAsync(BluetoothCacheMode cacheMode) const;
    // Returns the status alone; the WithResult forms wrap the same status in a GattWriteResult
    // whose ProtocolError is always null, so they add nothing here.
    Foundation::IAsyncOperation<GattCommunicationStatus> WriteValueAsync(const Storage::Streams::IBuffer& value) const;
    Foundation::IAsyncOperation<GattCommunicationStatus> WriteValueAsync(const Storage::Streams::IBuffer& value,
                                                                         GattWriteOption option) const;
    Foundation::IAsyncOperation<GattWriteResult> WriteValueWithResultAsync(const Storage::Streams::IBuffer& value) const;
    Foundation::IAsyncOperation<GattWriteResult> WriteValueWithResultAsync(const Storage::Streams::IBuffer& value,
                                                                           GattWriteOption option) const;
    // Writes the CCCD that gates ValueChanged delivery: Notify or Indicate lets values flow, and
    // None stops them.
    Foundation::IAsyncOperation<GattCommunicationStatus> WriteClientCharacteristicConfigurationDescriptorAsync(
        GattClientCharacteristicConfigurationDescriptorValue value) const;
    Foundation::IAsyncOperation<GattWriteResult> WriteClientCharacteristicConfigurationDescriptorWithResultAsync(
        GattClientCharacteristicConfigurationDescriptorValue value) const;

    // Registrations live with the remote characteristic: they outlast this
    // object and every rediscovery, until revoked or the device is removed.
    // Values arrive only while the link is up and the CCCD enables them.
    event_token ValueChanged(
        const Foundation::TypedEventHandler<GattCharacteristic, GattValueChangedEventArgs>& handler) const;
    // Revoking by token ends a registration; destroying this object or rediscovering the
    // characteristic does not.
    void ValueChanged(const event_token& token) const noexcept;
};

class GattDescriptor : public winrt::impl::Handle<sim::detail::DescriptorObj> {
public:
    using Handle::Handle;
    guid Uuid() const;
    std::uint16_t AttributeHandle() const;
    Foundation::IAsyncOperation<GattReadResult> ReadValueAsync() const;
    Foundation::IAsyncOperation<GattReadResult> ReadValueAsync(BluetoothCacheMode cacheMode) const;
    Foundation::IAsyncOperation<GattCommunicationStatus> WriteValueAsync(const Storage::Streams::IBuffer& value) const;
    // Same status-versus-result pairing as the characteristic writes.
    Foundation::IAsyncOperation<GattWriteResult> WriteValueWithResultAsync(const Storage::Streams::IBuffer& value) const;
};

} // namespace winrt::Windows::Devices::Bluetooth::GenericAttributeProfile
