// Members of the facade classes, answered by the simulated radio.
#include "SimCore.h"

using namespace sim;
using namespace sim::detail;
namespace wfc = winrt::Windows::Foundation::Collections;
namespace radios = winrt::Windows::Devices::Radios;
namespace enumeration = winrt::Windows::Devices::Enumeration;
using winrt::hstring;

namespace {

// Type name paired with method names in core.absentMethods; it matches what
// ApiInformation::IsMethodPresent looks up after converting its arguments.
constexpr const char* kLeDeviceType = "Windows.Devices.Bluetooth.BluetoothLEDevice";

// Falls back to the general strand when no device matches both address and instance. The operation
// then still runs, and its body, which looks the device up again, reports the missing device
// itself.
std::shared_ptr<Strand> deviceStrand(std::uint64_t address, std::uint64_t instance) {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    if (auto* d = core.device(address, instance))
        return d->strand;
    return core.general;
}

// Every behaviour call of a device goes through the device's strand, posted
// with the core mutex held, like the link reports of linkUp and linkDown: the
// behaviour then sees writes, reads and subscriptions in one order with the
// link changes, also the link-up that the operation itself just caused. The
// GATT operation finishes from inside the posted call, after the behaviour.
template <class F>
void callBehaviour(DeviceState& dev, F&& call) {
    dev.strand->post(std::forward<F>(call));
}

// Callers hold the core mutex. The same absentMethods set answers ApiInformation::IsMethodPresent,
// so a method marked absent both reports false there and throws E_NOTIMPL when called.
void checkPresent(Core& core, const char* type, const char* method) {
    if (core.absentMethods.count({type, method}))
        throw winrt::hresult_error(E_NOTIMPL, winrt::to_hstring(std::string(method) + " is not present"));
}

} // namespace

// --- Radios -----------------------------------------------------------------------
namespace winrt::Windows::Devices::Radios {

// The list is built when the operation runs on the general strand under the core mutex, not when
// it is requested. It always starts with one Wi-Fi radio, followed by one Bluetooth radio per
// adapter, each a new RadioObj.
Foundation::IAsyncOperation<Foundation::Collections::IVectorView<Radio>> Radio::GetRadiosAsync() {
    auto& core = Core::instance();
    return startOperation<wfc::IVectorView<Radio>>(Op::GetRadios, std::nullopt, std::nullopt, core.general, [] {
        auto& c = Core::instance();
        std::lock_guard lock(c.mutex);
        std::vector<Radio> list;
        auto wifi = std::make_shared<RadioObj>();
        wifi->kind = RadioKind::WiFi;
        wifi->name = "Wi-Fi";
        list.emplace_back(wifi);
        for (auto& a : c.adapters) {
            auto r = std::make_shared<RadioObj>();
            r->kind = RadioKind::Bluetooth;
            r->adapterId = a.id;
            r->name = "Bluetooth";
            list.emplace_back(r);
        }
        return wfc::IVectorView<Radio>(std::move(list));
    });
}

RadioKind Radio::Kind() const { return self().kind; }

// Non-Bluetooth radios always read On. A Bluetooth radio reads On only while its adapter id is
// still in core.adapters and core.radioOn is set; once its adapter is removed, it reads Off even
// with the radio on.
RadioState Radio::State() const {
    auto& obj = self();
    if (obj.kind != RadioKind::Bluetooth)
        return RadioState::On;
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    bool present = false;
    for (auto& a : core.adapters)
        present = present || a.id == obj.adapterId;
    return present && core.radioOn ? RadioState::On : RadioState::Off;
}

hstring Radio::Name() const { return to_hstring(self().name); }

} // namespace winrt::Windows::Devices::Radios

// --- Enumeration --------------------------------------------------------------------
namespace winrt::Windows::Devices::Enumeration {

// Only a filter equal to the adapter selector lists anything; any other filter completes with an
// empty collection. The comparison runs on the caller, while the adapter list is read when the
// operation runs.
Foundation::IAsyncOperation<DeviceInformationCollection> DeviceInformation::FindAllAsync(const hstring& aqsFilter) {
    bool adaptersWanted = aqsFilter == Bluetooth::BluetoothAdapter::GetDeviceSelector();
    return startOperation<DeviceInformationCollection>(
        Op::FindAllDevices, std::nullopt, std::nullopt, Core::instance().general, [adaptersWanted] {
            std::vector<DeviceInformation> list;
            if (adaptersWanted) {
                auto& c = Core::instance();
                std::lock_guard lock(c.mutex);
                for (auto& a : c.adapters)
                    list.emplace_back(std::make_shared<DeviceInfoObj>(DeviceInfoObj{a.id, a.name}));
            }
            return DeviceInformationCollection(std::move(list));
        });
}

// An id with no matching adapter makes the operation body throw HRESULT_ERROR_NOT_FOUND.
// BluetoothAdapter::FromIdAsync differs: it yields a null adapter.
Foundation::IAsyncOperation<DeviceInformation> DeviceInformation::CreateFromIdAsync(const hstring& deviceId) {
    auto id = to_string(deviceId);
    return startOperation<DeviceInformation>(Op::DeviceInfoFromId, std::nullopt, std::nullopt,
                                             Core::instance().general, [id] {
                                                 auto& c = Core::instance();
                                                 std::lock_guard lock(c.mutex);
                                                 for (auto& a : c.adapters)
                                                     if (a.id == id)
                                                         return DeviceInformation(std::make_shared<DeviceInfoObj>(
                                                             DeviceInfoObj{a.id, a.name}));
                                                 throw hresult_error(HRESULT_ERROR_NOT_FOUND);
                                             });
}

hstring DeviceInformation::Id() const { return to_hstring(self().id); }
hstring DeviceInformation::Name() const { return to_hstring(self().name); }
bool DeviceInformation::IsEnabled() const { return true; }

} // namespace winrt::Windows::Devices::Enumeration

// --- Bluetooth --------------------------------------------------------------------------
namespace winrt::Windows::Devices::Bluetooth {

// FindAllAsync compares filters against this exact text.
hstring BluetoothAdapter::GetDeviceSelector() { return L"sim:interface=bluetooth-adapter AND enabled=true"; }

namespace {
// With no id, the first adapter in core.adapters is returned; an id that matches none yields a
// null BluetoothAdapter rather than an error. The AdapterObj holds copies of the id and address
// taken at lookup.
Foundation::IAsyncOperation<BluetoothAdapter> adapterLookup(std::optional<std::string> id) {
    return startOperation<BluetoothAdapter>(Op::AdapterFromId, std::nullopt, std::nullopt, Core::instance().general,
                                            [id] {
                                                auto& c = Core::instance();
                                                std::lock_guard lock(c.mutex);
                                                for (auto& a : c.adapters)
                                                    if (!id || a.id == *id)
                                                        return BluetoothAdapter(std::make_shared<AdapterObj>(
                                                            AdapterObj{a.id, a.address}));
                                                return BluetoothAdapter(nullptr);
                                            });
}
} // namespace

Foundation::IAsyncOperation<BluetoothAdapter> BluetoothAdapter::FromIdAsync(const hstring& deviceId) {
    return adapterLookup(to_string(deviceId));
}

Foundation::IAsyncOperation<BluetoothAdapter> BluetoothAdapter::GetDefaultAsync() { return adapterLookup(std::nullopt); }

hstring BluetoothAdapter::DeviceId() const { return to_hstring(self().id); }

// Reads the address live from the adapter with the same id, so a changed address shows. Once that
// adapter is gone, it returns the address copied at lookup. syncFault runs before the lookup and
// may throw.
std::uint64_t BluetoothAdapter::BluetoothAddress() const {
    auto& obj = self();
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    core.syncFault(Op::AdapterAddress);
    for (auto& a : core.adapters)
        if (a.id == obj.id)
            return a.address;
    return obj.address;
}

// Of a preset, only MinConnectionInterval, ConnectionLatency and LinkTimeout reach the device,
// through RequestPreferredConnectionParameters.
BluetoothLEPreferredConnectionParameters BluetoothLEPreferredConnectionParameters::Balanced() {
    return BluetoothLEPreferredConnectionParameters(24, 40, 0, 500);
}
BluetoothLEPreferredConnectionParameters BluetoothLEPreferredConnectionParameters::PowerOptimized() {
    return BluetoothLEPreferredConnectionParameters(40, 80, 4, 600);
}
BluetoothLEPreferredConnectionParameters BluetoothLEPreferredConnectionParameters::ThroughputOptimized() {
    return BluetoothLEPreferredConnectionParameters(12, 12, 0, 500);
}

BluetoothLEPreferredConnectionParametersRequestStatus BluetoothLEPreferredConnectionParametersRequest::Status() const {
    return self().status;
}

// The atomic flag makes the withdrawal run at most once per request object, and a request with id
// 0 has nothing to withdraw. It passes the connect count that was recorded when the request
// succeeded.
void BluetoothLEPreferredConnectionParametersRequest::Close() const {
    auto& obj = self();
    if (obj.closed.exchange(true) || obj.id == 0)
        return;
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    core.withdrawPreference(obj.address, obj.instance, obj.id, obj.link);
}

// Gives a null device when the address has no device. Otherwise each call makes a new LeDeviceObj
// with a fresh token as id and appends it to the device's objects; Close later passes that id to
// releaseClaim. The name and address type are copied now and do not follow later changes.
Foundation::IAsyncOperation<BluetoothLEDevice> BluetoothLEDevice::FromBluetoothAddressAsync(std::uint64_t address) {
    return startOperation<BluetoothLEDevice>(Op::DeviceFromAddress, address, std::nullopt, Core::instance().general,
                                             [address] {
                                                 auto& c = Core::instance();
                                                 std::lock_guard lock(c.mutex);
                                                 auto* d = c.device(address);
                                                 if (!d)
                                                     return BluetoothLEDevice(nullptr);
                                                 auto obj = std::make_shared<LeDeviceObj>();
                                                 obj->id = static_cast<std::uint64_t>(nextToken());
                                                 obj->address = address;
                                                 obj->instance = d->instance;
                                                 obj->addressType = d->config.addressType;
                                                 obj->name = d->config.advertisement.name;
                                                 d->objects.push_back(obj);
                                                 return BluetoothLEDevice(obj);
                                             });
}

// The address type argument is ignored.
Foundation::IAsyncOperation<BluetoothLEDevice> BluetoothLEDevice::FromBluetoothAddressAsync(
    std::uint64_t address, Bluetooth::BluetoothAddressType) {
    return FromBluetoothAddressAsync(address);
}

std::uint64_t BluetoothLEDevice::BluetoothAddress() const { return self().address; }
Bluetooth::BluetoothAddressType BluetoothLEDevice::BluetoothAddressType() const { return self().addressType; }
hstring BluetoothLEDevice::Name() const { return to_hstring(self().name); }
hstring BluetoothLEDevice::DeviceId() const { return to_hstring("BluetoothLE#sim-" + formatAddress(self().address)); }

// Connected only while a device matching both address and instance exists and its link is up;
// syncFault may throw before the lookup.
BluetoothConnectionStatus BluetoothLEDevice::ConnectionStatus() const {
    auto& obj = self();
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    core.syncFault(Op::ConnectionStatus, obj.address);
    auto* d = core.device(obj.address, obj.instance);
    return d && d->linkUp ? BluetoothConnectionStatus::Connected : BluetoothConnectionStatus::Disconnected;
}

event_token BluetoothLEDevice::ConnectionStatusChanged(
    const Foundation::TypedEventHandler<BluetoothLEDevice, Foundation::IInspectable>& handler) const {
    return self().statusHandlers.add(handler);
}

// noexcept and tolerates an empty handle, so it can be called on a default or moved-from device.
void BluetoothLEDevice::ConnectionStatusChanged(const event_token& token) const noexcept {
    if (impl_)
        impl_->statusHandlers.remove(token);
}

Foundation::IAsyncOperation<GenericAttributeProfile::GattDeviceServicesResult> BluetoothLEDevice::GetGattServicesAsync()
    const {
    return GetGattServicesAsync(BluetoothCacheMode::Cached);
}

// The cache mode is ignored. The body runs on the device's strand and calls ensureLink with this
// device object as claimant, which can bring the link up; if that fails, it returns Unreachable
// with an empty list. Each call builds new ServiceObj entries from the device's current services,
// and the second callable maps a bare status to an empty result.
Foundation::IAsyncOperation<GenericAttributeProfile::GattDeviceServicesResult> BluetoothLEDevice::GetGattServicesAsync(
    BluetoothCacheMode) const {
    using namespace GenericAttributeProfile;
    auto obj = impl_;
    self();
    return startOperation<GattDeviceServicesResult>(
        Op::GetServices, obj->address, std::nullopt, deviceStrand(obj->address, obj->instance),
        [obj] {
            auto& c = Core::instance();
            std::lock_guard lock(c.mutex);
            std::vector<GattDeviceService> list;
            auto* d = c.device(obj->address, obj->instance);
            if (!d || !c.ensureLink(*d, obj))
                return GattDeviceServicesResult(GattCommunicationStatus::Unreachable,
                                                wfc::IVectorView<GattDeviceService>(std::move(list)));
            for (auto& s : d->services) {
                auto so = std::make_shared<ServiceObj>();
                so->device = obj;
                so->address = obj->address;
                so->instance = obj->instance;
                so->uuid = s.uuid;
                so->handle = s.handle;
                list.emplace_back(so);
            }
            return GattDeviceServicesResult(GattCommunicationStatus::Success,
                                            wfc::IVectorView<GattDeviceService>(std::move(list)));
        },
        [](GattCommunicationStatus s) {
            return GattDeviceServicesResult(s, wfc::IVectorView<GattDeviceService>(std::vector<GattDeviceService>{}));
        });
}

// Checks in this order: syncFault, then presence, then the link. A down link or a missing device
// throws HRESULT_ERROR_DEVICE_NOT_CONNECTED. The values are those last stored by
// RequestPreferredConnectionParameters, or the device's initial ones.
BluetoothLEConnectionParameters BluetoothLEDevice::GetConnectionParameters() const {
    auto& obj = self();
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    core.syncFault(Op::GetConnectionParameters, obj.address);
    checkPresent(core, kLeDeviceType, "GetConnectionParameters");
    auto* d = core.device(obj.address, obj.instance);
    if (!d || !d->linkUp)
        throw hresult_error(HRESULT_ERROR_DEVICE_NOT_CONNECTED);
    return BluetoothLEConnectionParameters(d->params.interval, d->params.latency, d->params.timeout);
}

// When the link is up, the request applies at once, before returning: the device's params take the
// preferred minimum interval, latency and link timeout, and the request records the current
// connect count. On a down link, only the status is set.
BluetoothLEPreferredConnectionParametersRequest BluetoothLEDevice::RequestPreferredConnectionParameters(
    const BluetoothLEPreferredConnectionParameters& preferred) const {
    auto& obj = self();
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    core.syncFault(Op::RequestPreferredParameters, obj.address);
    checkPresent(core, kLeDeviceType, "RequestPreferredConnectionParameters");
    auto request = std::make_shared<PreferredRequestObj>();
    auto* d = core.device(obj.address, obj.instance);
    if (d && d->linkUp) {
        d->params = ConnectionParameters{preferred.MinConnectionInterval(), preferred.ConnectionLatency(),
                                         preferred.LinkTimeout()};
        request->status = BluetoothLEPreferredConnectionParametersRequestStatus::Success;
        request->id = static_cast<std::uint64_t>(nextToken());
        request->address = obj.address;
        request->instance = obj.instance;
        request->link = d->connects;
        d->preference = request->id; // a later request replaces this one's preference
    } else {
        request->status = BluetoothLEPreferredConnectionParametersRequestStatus::DeviceNotAvailable;
    }
    return BluetoothLEPreferredConnectionParametersRequest(request);
}

// Only the first Close of a device object releases its claim; later calls return before taking the
// core mutex.
void BluetoothLEDevice::Close() const {
    auto& obj = self();
    if (obj.closed.exchange(true))
        return;
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    if (auto* d = core.device(obj.address, obj.instance))
        core.releaseClaim(*d, obj.id, true);
}

} // namespace winrt::Windows::Devices::Bluetooth

// --- Advertisement ----------------------------------------------------------------------
namespace winrt::Windows::Devices::Bluetooth::Advertisement {

BluetoothLEAdvertisement::BluetoothLEAdvertisement() : Handle(std::make_shared<AdvertisementObj>()) {}

// The advertisement's own mutex guards the local name, not the core mutex.
hstring BluetoothLEAdvertisement::LocalName() const {
    auto& obj = self();
    std::lock_guard lock(obj.mutex);
    return obj.localName;
}

void BluetoothLEAdvertisement::LocalName(const hstring& value) const {
    auto& obj = self();
    std::lock_guard lock(obj.mutex);
    obj.localName = value;
}

Foundation::Collections::IVector<BluetoothLEManufacturerData> BluetoothLEAdvertisement::ManufacturerData() const {
    return self().manufacturerData;
}

Foundation::Collections::IVector<BluetoothLEAdvertisementDataSection> BluetoothLEAdvertisement::DataSections() const {
    return self().dataSections;
}

Foundation::Collections::IVector<guid> BluetoothLEAdvertisement::ServiceUuids() const { return self().serviceUuids; }

Bluetooth::BluetoothAddressType IBluetoothLEAdvertisementReceivedEventArgs2::BluetoothAddressType() const {
    return self().addressType;
}
Foundation::IReference<std::int16_t> IBluetoothLEAdvertisementReceivedEventArgs2::TransmitPowerLevelInDBm() const {
    auto& obj = self();
    if (obj.txPower)
        return Foundation::IReference<std::int16_t>(*obj.txPower);
    return nullptr;
}
// An address of 0 reads as anonymous.
bool IBluetoothLEAdvertisementReceivedEventArgs2::IsAnonymous() const { return self().address == 0; }
bool IBluetoothLEAdvertisementReceivedEventArgs2::IsConnectable() const { return self().connectable; }
// Reports the same flag as IsConnectable. Directed and scan-response are always false.
bool IBluetoothLEAdvertisementReceivedEventArgs2::IsScannable() const { return self().connectable; }
bool IBluetoothLEAdvertisementReceivedEventArgs2::IsDirected() const { return false; }
bool IBluetoothLEAdvertisementReceivedEventArgs2::IsScanResponse() const { return false; }

std::uint64_t BluetoothLEAdvertisementReceivedEventArgs::BluetoothAddress() const { return self().address; }
std::int16_t BluetoothLEAdvertisementReceivedEventArgs::RawSignalStrengthInDBm() const { return self().rssi; }
BluetoothLEAdvertisement BluetoothLEAdvertisementReceivedEventArgs::Advertisement() const {
    return self().advertisement;
}
// The type depends only on the connectable flag.
BluetoothLEAdvertisementType BluetoothLEAdvertisementReceivedEventArgs::AdvertisementType() const {
    return self().connectable ? BluetoothLEAdvertisementType::ConnectableUndirected
                              : BluetoothLEAdvertisementType::NonConnectableUndirected;
}
Foundation::DateTime BluetoothLEAdvertisementReceivedEventArgs::Timestamp() const { return self().timestamp; }

bool BluetoothLEAdvertisementReceivedEventArgs::hasV2() const { return self().v2; }

// Throws hresult_no_interface when the event was built without v2 data; hasV2 lets a caller check
// first. The returned interface shares this event's state.
IBluetoothLEAdvertisementReceivedEventArgs2 BluetoothLEAdvertisementReceivedEventArgs::v2() const {
    if (!self().v2)
        throw hresult_no_interface();
    return IBluetoothLEAdvertisementReceivedEventArgs2(impl_);
}

BluetoothLEAdvertisementWatcher::BluetoothLEAdvertisementWatcher() : Handle(std::make_shared<WatcherObj>()) {}

// Mode and status are read and written under the core mutex, the same lock held while Start, Stop
// and stopWatcher change the watcher.
BluetoothLEScanningMode BluetoothLEAdvertisementWatcher::ScanningMode() const {
    auto& obj = self();
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    return obj.mode;
}

void BluetoothLEAdvertisementWatcher::ScanningMode(BluetoothLEScanningMode mode) const {
    auto& obj = self();
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    obj.mode = mode;
}

BluetoothLEAdvertisementWatcherStatus BluetoothLEAdvertisementWatcher::Status() const {
    auto& obj = self();
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    return obj.status;
}

// syncFault runs before any state change, so an injected failure leaves the watcher as it was. A
// second Start while Started does nothing.
void BluetoothLEAdvertisementWatcher::Start() const {
    auto& obj = self();
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    core.syncFault(Op::WatcherStart);
    if (obj.status == BluetoothLEAdvertisementWatcherStatus::Started)
        return;
    obj.status = BluetoothLEAdvertisementWatcherStatus::Started;
    // The run number ties scheduled callbacks to this start. Start makes it 1 and schedules an
    // auto-stop, Stop makes it 2, and a new Start makes it 3; the old auto-stop then sees 3, not
    // 1, and does nothing.
    auto run = ++obj.run;
    // The watcher is registered before the radio check. With the radio off or no adapter,
    // stopWatcher ends this run with RadioNotAvailable right away, still under the lock.
    core.watchers.push_back(impl_);
    if (!core.radioOn || core.adapters.empty()) {
        core.stopWatcher(obj, BluetoothError::RadioNotAvailable);
        return;
    }
    if (core.watcherAutoStop) {
        // A weak reference, so a pending auto-stop does not keep a dropped watcher alive; it does
        // nothing once the watcher is gone.
        std::weak_ptr<WatcherObj> weak = impl_;
        // Fires after core.watcherAutoStop and ends the run with OtherError, under the core mutex.
        // It acts only when no Stop or Start has happened since.
        Executor::instance().schedule(*core.watcherAutoStop, [weak, run] {
            auto& c = Core::instance();
            std::lock_guard l(c.mutex);
            auto w = weak.lock();
            if (w && w->run == run)
                c.stopWatcher(*w, BluetoothError::OtherError);
        });
    }
    // devices in range are heard at once, then on their own schedule
    for (auto& [address, dev] : core.devices)
        core.advertise(*dev, {impl_});
}

void BluetoothLEAdvertisementWatcher::Stop() const {
    auto& obj = self();
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    // The fault is taken before the status test, so an injected error throws even when the watcher
    // is not started.
    auto fault = core.takeFault(Op::WatcherStop, std::nullopt, std::nullopt);
    if (fault && fault->kind == Fault::Kind::Error)
        throw fault->error;
    if (obj.status != BluetoothLEAdvertisementWatcherStatus::Started)
        return;
    // The status stays Stopping until stopWatcher runs, and bumping run voids any pending
    // auto-stop of this start.
    obj.status = BluetoothLEAdvertisementWatcherStatus::Stopping;
    auto run = ++obj.run;
    // Drops this watcher and any expired entries from the core list, so no further advertisements
    // reach it.
    for (auto it = core.watchers.begin(); it != core.watchers.end();) {
        auto p = it->lock();
        if (!p || p == impl_)
            it = core.watchers.erase(it);
        else
            ++it;
    }
    // A Never fault leaves the watcher in Stopping for good, and no stop is reported.
    if (fault && fault->kind == Fault::Kind::Never)
        return;
    // A Delay fault overrides core.watcherStopDelay. A delay of zero or less stops inline, under
    // the core mutex.
    auto delay = fault && fault->kind == Fault::Kind::Delay ? fault->delay : core.watcherStopDelay;
    if (delay.count() <= 0) {
        core.stopWatcher(obj, BluetoothError::Success);
        return;
    }
    std::weak_ptr<WatcherObj> weak = impl_;
    // The delayed stop applies only if run has not changed since, so a Start in the meantime keeps
    // its new run.
    Executor::instance().schedule(delay, [weak, run] {
        auto& c = Core::instance();
        std::lock_guard l(c.mutex);
        auto w = weak.lock();
        if (w && w->run == run)
            c.stopWatcher(*w, BluetoothError::Success);
    });
}

event_token BluetoothLEAdvertisementWatcher::Received(
    const Foundation::TypedEventHandler<BluetoothLEAdvertisementWatcher, BluetoothLEAdvertisementReceivedEventArgs>&
        handler) const {
    return self().received.add(handler);
}

void BluetoothLEAdvertisementWatcher::Received(const event_token& token) const noexcept {
    if (impl_)
        impl_->received.remove(token);
}

event_token BluetoothLEAdvertisementWatcher::Stopped(
    const Foundation::TypedEventHandler<BluetoothLEAdvertisementWatcher, BluetoothLEAdvertisementWatcherStoppedEventArgs>&
        handler) const {
    return self().stopped.add(handler);
}

void BluetoothLEAdvertisementWatcher::Stopped(const event_token& token) const noexcept {
    if (impl_)
        impl_->stopped.remove(token);
}

} // namespace winrt::Windows::Devices::Bluetooth::Advertisement

// --- GATT -----------------------------------------------------------------------------
namespace winrt::Windows::Devices::Bluetooth::GenericAttributeProfile {

guid GattDescriptorUuids::ClientCharacteristicConfiguration() { return uuid16(0x2902); }

// Looks up the device by address alone, and answers 23 when no device has that address.
std::uint16_t GattSession::MaxPduSize() const {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    auto* d = core.device(address_);
    return d ? d->config.mtu : 23;
}

guid GattDeviceService::Uuid() const { return self().uuid; }
std::uint16_t GattDeviceService::AttributeHandle() const { return self().handle; }
// The session carries only the address, so MaxPduSize follows whichever device has that address at
// the time.
GattSession GattDeviceService::Session() const { return GattSession(self().address); }
BluetoothLEDevice GattDeviceService::Device() const { return BluetoothLEDevice(self().claimant()); }
void GattDeviceService::Close() const {}

Foundation::IAsyncOperation<GattCharacteristicsResult> GattDeviceService::GetCharacteristicsAsync() const {
    return GetCharacteristicsAsync(BluetoothCacheMode::Cached);
}

// The cache mode is ignored. Only the service whose handle matches this object's handle
// contributes; when none matches, the result is Success with an empty list. The claimant passed to
// ensureLink comes from the service.
Foundation::IAsyncOperation<GattCharacteristicsResult> GattDeviceService::GetCharacteristicsAsync(
    BluetoothCacheMode) const {
    auto svc = impl_;
    self();
    return startOperation<GattCharacteristicsResult>(
        Op::GetCharacteristics, svc->address, svc->uuid, deviceStrand(svc->address, svc->instance),
        [svc] {
            auto& c = Core::instance();
            std::lock_guard lock(c.mutex);
            std::vector<GattCharacteristic> list;
            auto* d = c.device(svc->address, svc->instance);
            if (!d || !c.ensureLink(*d, svc->claimant()))
                return GattCharacteristicsResult(GattCommunicationStatus::Unreachable,
                                                 wfc::IVectorView<GattCharacteristic>(std::move(list)));
            for (auto& s : d->services) {
                if (s.handle != svc->handle)
                    continue;
                for (auto& ch : s.characteristics) {
                    auto co = std::make_shared<CharacteristicObj>();
                    co->service = svc;
                    co->address = svc->address;
                    co->instance = svc->instance;
                    co->uuid = ch.uuid;
                    co->handle = ch.handle;
                    co->properties = ch.properties;
                    list.emplace_back(co);
                }
            }
            return GattCharacteristicsResult(GattCommunicationStatus::Success,
                                             wfc::IVectorView<GattCharacteristic>(std::move(list)));
        },
        [](GattCommunicationStatus s) {
            return GattCharacteristicsResult(s, wfc::IVectorView<GattCharacteristic>(std::vector<GattCharacteristic>{}));
        });
}

guid GattCharacteristic::Uuid() const { return self().uuid; }
std::uint16_t GattCharacteristic::AttributeHandle() const { return self().handle; }
GattCharacteristicProperties GattCharacteristic::CharacteristicProperties() const {
    return static_cast<GattCharacteristicProperties>(self().properties);
}
GattDeviceService GattCharacteristic::Service() const { return GattDeviceService(self().service); }

Foundation::IAsyncOperation<GattDescriptorsResult> GattCharacteristic::GetDescriptorsAsync() const {
    return GetDescriptorsAsync(BluetoothCacheMode::Cached);
}

// A characteristic handle with no match on the device gives Success with an empty list rather than
// an error.
Foundation::IAsyncOperation<GattDescriptorsResult> GattCharacteristic::GetDescriptorsAsync(BluetoothCacheMode) const {
    auto ch = impl_;
    self();
    return startOperation<GattDescriptorsResult>(
        Op::GetDescriptors, ch->address, ch->uuid, deviceStrand(ch->address, ch->instance),
        [ch] {
            auto& c = Core::instance();
            std::lock_guard lock(c.mutex);
            std::vector<GattDescriptor> list;
            auto* d = c.device(ch->address, ch->instance);
            if (!d || !c.ensureLink(*d, ch->service->claimant()))
                return GattDescriptorsResult(GattCommunicationStatus::Unreachable,
                                             wfc::IVectorView<GattDescriptor>(std::move(list)));
            if (auto* cs = d->findCharByHandle(ch->handle))
                for (auto& ds : cs->descriptors) {
                    auto dobj = std::make_shared<DescriptorObj>();
                    dobj->characteristic = ch;
                    dobj->address = ch->address;
                    dobj->instance = ch->instance;
                    dobj->uuid = ds.uuid;
                    dobj->handle = ds.handle;
                    list.emplace_back(dobj);
                }
            return GattDescriptorsResult(GattCommunicationStatus::Success,
                                         wfc::IVectorView<GattDescriptor>(std::move(list)));
        },
        [](GattCommunicationStatus s) {
            return GattDescriptorsResult(s, wfc::IVectorView<GattDescriptor>(std::vector<GattDescriptor>{}));
        });
}

Foundation::IAsyncOperation<GattReadResult> GattCharacteristic::ReadValueAsync() const {
    return ReadValueAsync(BluetoothCacheMode::Cached);
}

// Deferred operation: the body gets the async state and completes it itself, either inline after
// the lock is released or later from the device's strand.
Foundation::IAsyncOperation<GattReadResult> GattCharacteristic::ReadValueAsync(BluetoothCacheMode) const {
    auto ch = impl_;
    self();
    return startDeferredOperation<GattReadResult>(
        Op::ReadValue, ch->address, ch->uuid, deviceStrand(ch->address, ch->instance),
        [ch](std::shared_ptr<Foundation::impl::AsyncState<GattReadResult>> state) {
            auto status = GattCommunicationStatus::Success;
            Bytes value;
            {
                auto& c = Core::instance();
                std::lock_guard lock(c.mutex);
                auto* d = c.device(ch->address, ch->instance);
                // ensureLink runs first. The characteristic is looked up only when ensureLink
                // succeeds, and the link state is then checked apart from that.
                auto* cs = d && c.ensureLink(*d, ch->service->claimant()) ? d->findCharByHandle(ch->handle) : nullptr;
                // Checks in this order: no device or no link is Unreachable; a missing
                // characteristic, or one without Read, is ProtocolError.
                if (!d || !d->linkUp)
                    status = GattCommunicationStatus::Unreachable;
                else if (!cs || !(cs->properties & Prop::Read))
                    status = GattCommunicationStatus::ProtocolError;
                else if (auto behaviour = d->behaviour) {
                    // The cached value is copied under the lock and handed to the behaviour. An
                    // answer from onRead replaces it for this read only and is not stored back.
                    value = cs->value;
                    // An hresult_error from onRead fails the operation with that error; any other
                    // exception fails it with E_FAIL.
                    callBehaviour(*d, [state, behaviour, uuid = ch->uuid, value]() mutable {
                        try {
                            if (auto answer = behaviour->onRead(uuid))
                                value = std::move(*answer);
                        } catch (const hresult_error& e) {
                            state->fail(e);
                            return;
                        } catch (...) {
                            state->fail(hresult_error(E_FAIL));
                            return;
                        }
                        state->complete(GattReadResult(GattCommunicationStatus::Success, makeBuffer(value)));
                    });
                    // The strand task completes the state; returning here keeps the code below
                    // from completing it a second time.
                    return;
                } else {
                    value = cs->value;
                }
            }
            // Completed after the block, so the core mutex is released first; failures carry a
            // null buffer.
            state->complete(status == GattCommunicationStatus::Success
                                ? GattReadResult(status, makeBuffer(value))
                                : GattReadResult(status, nullptr));
        },
        [](GattCommunicationStatus s) { return GattReadResult(s, nullptr); });
}

namespace {
using Done = std::function<void(GattCommunicationStatus)>;

// Every accepted write is appended to the characteristic's writes before the behaviour sees it, so
// a write the behaviour rejects is still recorded. Which write property is required depends on
// withResponse.
void performWrite(const std::shared_ptr<CharacteristicObj>& ch, const Bytes& bytes, bool withResponse, Done done) {
    auto status = GattCommunicationStatus::Success;
    {
        auto& c = Core::instance();
        std::lock_guard lock(c.mutex);
        auto* d = c.device(ch->address, ch->instance);
        auto* cs = d && c.ensureLink(*d, ch->service->claimant()) ? d->findCharByHandle(ch->handle) : nullptr;
        if (!d || !d->linkUp) {
            status = GattCommunicationStatus::Unreachable;
        } else if (!cs || !(cs->properties & (withResponse ? Prop::Write : Prop::WriteWithoutResponse))) {
            status = GattCommunicationStatus::ProtocolError;
        } else {
            cs->writes.push_back(bytes);
            callBehaviour(*d, [ch, bytes, withResponse, behaviour = d->behaviour, done] {
                auto answer = GattCommunicationStatus::Success;
                if (behaviour) {
                    try {
                        // A throwing behaviour counts as ProtocolError.
                        answer = behaviour->onWrite(ch->uuid, bytes, withResponse);
                    } catch (...) {
                        answer = GattCommunicationStatus::ProtocolError;
                    }
                }
                // The stored value changes only on Success. The device is looked up again because
                // the lock was released between posting and running, and the device may be gone by
                // then.
                if (answer == GattCommunicationStatus::Success) {
                    auto& core = Core::instance();
                    std::lock_guard lock(core.mutex);
                    auto* dev = core.device(ch->address, ch->instance);
                    if (auto* cs = dev ? dev->findCharByHandle(ch->handle) : nullptr)
                        cs->value = bytes;
                }
                // Without response, the caller always sees Success: a write rejected by the
                // behaviour is recorded in writes, leaves value unchanged, and still completes as
                // Success.
                done(withResponse ? answer : GattCommunicationStatus::Success);
            });
            return;
        }
    }
    // Failures complete here, after the lock is released.
    done(status);
}

template <class T>
Foundation::IAsyncOperation<T> startWrite(const std::shared_ptr<CharacteristicObj>& ch,
                                          const Storage::Streams::IBuffer& value, GattWriteOption option,
                                          std::function<T(GattCommunicationStatus)> wrap) {
    // Any option other than WriteWithResponse is treated as a write without response.
    bool withResponse = option == GattWriteOption::WriteWithResponse;
    auto bytes = bufferBytes(value); // the caller may reuse its buffer at once
    return startDeferredOperation<T>(
        withResponse ? Op::WriteWithResponse : Op::WriteWithoutResponse, ch->address, ch->uuid,
        deviceStrand(ch->address, ch->instance),
        [ch, bytes, withResponse, wrap](std::shared_ptr<Foundation::impl::AsyncState<T>> state) {
            // wrap turns the status into the caller's result type, either a bare status or a
            // GattWriteResult.
            performWrite(ch, bytes, withResponse, [state, wrap](GattCommunicationStatus s) { state->complete(wrap(s)); });
        },
        wrap);
}

// Accepts the value only when the characteristic has a descriptor marked as CCCD. The value is
// stored before the behaviour is told, and the result is Success whatever onSubscribe does,
// exceptions included.
void performCccd(const std::shared_ptr<CharacteristicObj>& ch, std::uint16_t value, Done done) {
    auto status = GattCommunicationStatus::Success;
    {
        auto& c = Core::instance();
        std::lock_guard lock(c.mutex);
        auto* d = c.device(ch->address, ch->instance);
        auto* cs = d && c.ensureLink(*d, ch->service->claimant()) ? d->findCharByHandle(ch->handle) : nullptr;
        bool hasCccd = false;
        // Any one CCCD descriptor among the characteristic's descriptors is enough.
        if (cs)
            for (auto& ds : cs->descriptors)
                hasCccd = hasCccd || ds.cccd;
        if (!d || !d->linkUp) {
            status = GattCommunicationStatus::Unreachable;
        } else if (!hasCccd) {
            status = GattCommunicationStatus::ProtocolError;
        } else {
            cs->cccd = value;
            callBehaviour(*d, [uuid = ch->uuid, value, behaviour = d->behaviour, done] {
                if (behaviour) {
                    try {
                        behaviour->onSubscribe(uuid, value);
                    } catch (...) {
                    }
                }
                done(GattCommunicationStatus::Success);
            });
            return;
        }
    }
    done(status);
}

template <class T>
Foundation::IAsyncOperation<T> startCccd(const std::shared_ptr<CharacteristicObj>& ch, std::uint16_t value,
                                         std::function<T(GattCommunicationStatus)> wrap) {
    return startDeferredOperation<T>(
        Op::WriteCccd, ch->address, ch->uuid, deviceStrand(ch->address, ch->instance),
        [ch, value, wrap](std::shared_ptr<Foundation::impl::AsyncState<T>> state) {
            performCccd(ch, value, [state, wrap](GattCommunicationStatus s) { state->complete(wrap(s)); });
        },
        wrap);
}
} // namespace

// The one-argument form writes with response.
Foundation::IAsyncOperation<GattCommunicationStatus> GattCharacteristic::WriteValueAsync(
    const Storage::Streams::IBuffer& value) const {
    return WriteValueAsync(value, GattWriteOption::WriteWithResponse);
}

Foundation::IAsyncOperation<GattCommunicationStatus> GattCharacteristic::WriteValueAsync(
    const Storage::Streams::IBuffer& value, GattWriteOption option) const {
    self();
    return startWrite<GattCommunicationStatus>(impl_, value, option, [](GattCommunicationStatus s) { return s; });
}

Foundation::IAsyncOperation<GattWriteResult> GattCharacteristic::WriteValueWithResultAsync(
    const Storage::Streams::IBuffer& value) const {
    return WriteValueWithResultAsync(value, GattWriteOption::WriteWithResponse);
}

Foundation::IAsyncOperation<GattWriteResult> GattCharacteristic::WriteValueWithResultAsync(
    const Storage::Streams::IBuffer& value, GattWriteOption option) const {
    self();
    return startWrite<GattWriteResult>(impl_, value, option, [](GattCommunicationStatus s) { return GattWriteResult(s); });
}

Foundation::IAsyncOperation<GattCommunicationStatus>
GattCharacteristic::WriteClientCharacteristicConfigurationDescriptorAsync(
    GattClientCharacteristicConfigurationDescriptorValue value) const {
    self();
    return startCccd<GattCommunicationStatus>(impl_, static_cast<std::uint16_t>(value),
                                              [](GattCommunicationStatus s) { return s; });
}

Foundation::IAsyncOperation<GattWriteResult>
GattCharacteristic::WriteClientCharacteristicConfigurationDescriptorWithResultAsync(
    GattClientCharacteristicConfigurationDescriptorValue value) const {
    self();
    return startCccd<GattWriteResult>(impl_, static_cast<std::uint16_t>(value),
                                      [](GattCommunicationStatus s) { return GattWriteResult(s); });
}

event_token GattCharacteristic::ValueChanged(
    const Foundation::TypedEventHandler<GattCharacteristic, GattValueChangedEventArgs>& handler) const {
    auto& obj = self();
    // The token is drawn before the lookup and returned even when no characteristic matches; such
    // a token registers nothing, and removing it finds nothing.
    event_token token{nextToken()};
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    auto* d = core.device(obj.address, obj.instance);
    if (auto* cs = d ? d->findCharByHandle(obj.handle) : nullptr) {
        // The registration outlives this object; its sender must not keep the
        // device object (and so its claim on the link) alive.
        auto service = std::make_shared<ServiceObj>(*obj.service);
        service->weakDevice = service->device;
        service->device.reset();
        // The registration's sender is a copy of this characteristic that points at the service
        // copy holding only a weak device reference.
        auto sender = std::make_shared<CharacteristicObj>(obj);
        sender->service = std::move(service);
        cs->registrations.push_back(ValueRegistration{token.value, std::move(sender), handler});
    }
    return token;
}

// Only the first registration with the token is removed; an unknown token or a missing
// characteristic does nothing.
void GattCharacteristic::ValueChanged(const event_token& token) const noexcept {
    if (!impl_)
        return;
    ValueRegistration dropped; // destroyed after the lock is released
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    auto* d = core.device(impl_->address, impl_->instance);
    auto* cs = d ? d->findCharByHandle(impl_->handle) : nullptr;
    if (!cs)
        return;
    auto& regs = cs->registrations;
    for (auto it = regs.begin(); it != regs.end(); ++it)
        if (it->token == token.value) {
            dropped = std::move(*it);
            regs.erase(it);
            return;
        }
}

guid GattDescriptor::Uuid() const { return self().uuid; }
std::uint16_t GattDescriptor::AttributeHandle() const { return self().handle; }

Foundation::IAsyncOperation<GattReadResult> GattDescriptor::ReadValueAsync() const {
    return ReadValueAsync(BluetoothCacheMode::Cached);
}

// Answered directly in the operation body, with no behaviour call. A CCCD descriptor reads as the
// owning characteristic's cccd in two little-endian bytes, so 0x0002 reads as {0x02, 0x00}; any
// other descriptor returns its stored value.
Foundation::IAsyncOperation<GattReadResult> GattDescriptor::ReadValueAsync(BluetoothCacheMode) const {
    auto ds = impl_;
    self();
    return startOperation<GattReadResult>(
        Op::ReadDescriptor, ds->address, ds->uuid, deviceStrand(ds->address, ds->instance),
        [ds] {
            auto& c = Core::instance();
            std::lock_guard lock(c.mutex);
            auto* d = c.device(ds->address, ds->instance);
            if (!d || !c.ensureLink(*d, ds->characteristic->service->claimant()))
                return GattReadResult(GattCommunicationStatus::Unreachable, nullptr);
            CharState* owner = nullptr;
            auto* desc = d->findDescByHandle(ds->handle, &owner);
            if (!desc)
                return GattReadResult(GattCommunicationStatus::ProtocolError, nullptr);
            Bytes value = desc->cccd ? Bytes{static_cast<std::uint8_t>(owner->cccd & 0xFF),
                                             static_cast<std::uint8_t>(owner->cccd >> 8)}
                                     : desc->value;
            return GattReadResult(GattCommunicationStatus::Success, makeBuffer(value));
        },
        [](GattCommunicationStatus s) { return GattReadResult(s, nullptr); });
}

namespace {
// A CCCD write must be exactly two bytes, else ProtocolError. Other descriptors store the bytes
// and complete without telling the behaviour; only a CCCD write is posted to the strand.
void performDescriptorWrite(const std::shared_ptr<DescriptorObj>& ds, const Bytes& bytes, Done done) {
    auto status = GattCommunicationStatus::Success;
    {
        auto& c = Core::instance();
        std::lock_guard lock(c.mutex);
        auto* d = c.device(ds->address, ds->instance);
        CharState* owner = nullptr;
        auto* desc = d && c.ensureLink(*d, ds->characteristic->service->claimant())
                         ? d->findDescByHandle(ds->handle, &owner)
                         : nullptr;
        if (!d || !d->linkUp) {
            status = GattCommunicationStatus::Unreachable;
        } else if (!desc || (desc->cccd && bytes.size() != 2)) {
            status = GattCommunicationStatus::ProtocolError;
        } else if (!desc->cccd) {
            desc->value = bytes;
        } else {
            // Little-endian: bytes {0x01, 0x00} give 1, which is stored on the owning
            // characteristic.
            auto cccd = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
            owner->cccd = cccd;
            callBehaviour(*d, [uuid = owner->uuid, cccd, behaviour = d->behaviour, done] {
                if (behaviour) {
                    try {
                        behaviour->onSubscribe(uuid, cccd);
                    } catch (...) {
                    }
                }
                done(GattCommunicationStatus::Success);
            });
            return;
        }
    }
    done(status);
}

template <class T>
Foundation::IAsyncOperation<T> startDescriptorWrite(const std::shared_ptr<DescriptorObj>& ds,
                                                    const Storage::Streams::IBuffer& value,
                                                    std::function<T(GattCommunicationStatus)> wrap) {
    auto bytes = bufferBytes(value);
    return startDeferredOperation<T>(
        Op::WriteDescriptor, ds->address, ds->uuid, deviceStrand(ds->address, ds->instance),
        [ds, bytes, wrap](std::shared_ptr<Foundation::impl::AsyncState<T>> state) {
            performDescriptorWrite(ds, bytes, [state, wrap](GattCommunicationStatus s) { state->complete(wrap(s)); });
        },
        wrap);
}
} // namespace

Foundation::IAsyncOperation<GattCommunicationStatus> GattDescriptor::WriteValueAsync(
    const Storage::Streams::IBuffer& value) const {
    self();
    return startDescriptorWrite<GattCommunicationStatus>(impl_, value, [](GattCommunicationStatus s) { return s; });
}

Foundation::IAsyncOperation<GattWriteResult> GattDescriptor::WriteValueWithResultAsync(
    const Storage::Streams::IBuffer& value) const {
    self();
    return startDescriptorWrite<GattWriteResult>(impl_, value,
                                                 [](GattCommunicationStatus s) { return GattWriteResult(s); });
}

} // namespace winrt::Windows::Devices::Bluetooth::GenericAttributeProfile

// --- API presence ------------------------------------------------------------------------
namespace winrt::Windows::Foundation::Metadata {

// syncFault may throw first. A method is present unless its type and method pair was added to
// absentMethods, and every type is reported present.
bool ApiInformation::IsMethodPresent(const hstring& typeName, const hstring& methodName) {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    core.syncFault(Op::IsMethodPresent);
    return core.absentMethods.count({to_string(typeName), to_string(methodName)}) == 0;
}

bool ApiInformation::IsTypePresent(const hstring&) { return true; }

} // namespace winrt::Windows::Foundation::Metadata
