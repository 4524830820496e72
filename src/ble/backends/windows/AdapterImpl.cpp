/*
 * Wraps one platform Bluetooth adapter and its advertisement watcher. get_adapters makes one
 * object per listed adapter device through create, which registers the watcher handlers only once
 * the object is shared. Each received advertisement is turned into an AdvertisementRecord, and
 * _process_advertisement keeps one peripheral per address and reports the named ones. The Stopped
 * handler clears _scanning and wakes the waiting scan_stop. The static _closed flag, set by
 * close() on any adapter, makes enumeration, scanning and the handlers of every adapter return
 * early.
 */
#include "AdapterImpl.h"

#include <chrono>

#include "HiddenText.h"
#include "Logging.h"
#include "PeripheralImpl.h"
#include "Utils.h"
#include "WinRtTimings.h"

namespace SensorBLE {

namespace {

namespace wf = winrt::Windows::Foundation;
namespace wdb = winrt::Windows::Devices::Bluetooth;
namespace wda = winrt::Windows::Devices::Bluetooth::Advertisement;
using winrt::Windows::Devices::Enumeration::DeviceInformation;
using winrt::Windows::Devices::Radios::Radio;
using winrt::Windows::Devices::Radios::RadioKind;
using winrt::Windows::Devices::Radios::RadioState;
using Logging::Level;

constexpr const char* kFile = "src/ble/src/backends/windows/AdapterImpl";

constexpr HiddenText<93> kStopNotConfirmed(
    "scan_stop: the advertisement watcher did not confirm its stop in time; it may keep running on");

// Address types other than public and random become UNSPECIFIED.
AddressType to_address_type(wdb::BluetoothAddressType type) {
    switch (type) {
    case wdb::BluetoothAddressType::Public: return AddressType::PUBLIC;
    case wdb::BluetoothAddressType::Random: return AddressType::RANDOM;
    default: return AddressType::UNSPECIFIED;
    }
}

}  // namespace

std::atomic<bool> WinRtAdapterImpl::_closed{false};

std::vector<std::shared_ptr<WinRtAdapterImpl>> WinRtAdapterImpl::get_adapters() {
    initialize_winrt();
    std::vector<std::shared_ptr<WinRtAdapterImpl>> adapters;
    if (_closed) return adapters;
    const winrt::hstring selector = wdb::BluetoothAdapter::GetDeviceSelector();
    // From here on a failure ends the enumeration with what was gathered.
    try {
        // async_get blocks until the enumeration finishes; a throw while an adapter object is
        // being made (its constructor also blocks on platform calls) ends the loop and keeps the
        // adapters made so far.
        const auto devices = async_get(DeviceInformation::FindAllAsync(selector));
        for (const auto& device : devices) adapters.push_back(create(winrt::to_string(device.Id())));
    } catch (...) {
    }
    return adapters;
}

bool WinRtAdapterImpl::bluetooth_enabled() {
    initialize_winrt();
    if (_closed) return false;
    bool enabled = false;
    try {
        // Any radio of Bluetooth kind that is switched on counts; an enumeration error gives
        // false, which is still logged.
        const auto radios = async_get(Radio::GetRadiosAsync());
        for (const auto& radio : radios) {
            if (radio.Kind() == RadioKind::Bluetooth && radio.State() == RadioState::On) {
                enabled = true;
                break;
            }
        }
    } catch (...) {
        enabled = false;
    }
    Logging::log_record(Level::DEBUG, kFile, __LINE__, "bluetooth_enabled", "bluetooth_enabled: {}", enabled);
    return enabled;
}

std::shared_ptr<WinRtAdapterImpl> WinRtAdapterImpl::create(const std::string& device_id) {
    // The handlers are registered after make_shared because weak_from_this is empty while the
    // constructor runs.
    auto adapter = std::make_shared<WinRtAdapterImpl>(Token{}, device_id);
    adapter->_register_handlers();
    return adapter;
}

WinRtAdapterImpl::WinRtAdapterImpl(Token, const std::string& device_id) {
    const winrt::hstring id = winrt::to_hstring(device_id);
    _adapter = async_get(wdb::BluetoothAdapter::FromIdAsync(id));
    _watcher = wda::BluetoothLEAdvertisementWatcher();
    const DeviceInformation info = async_get(DeviceInformation::CreateFromIdAsync(id));
    _identifier = winrt::to_string(info.Name());
}

void WinRtAdapterImpl::_register_handlers() {
    // The handlers capture only a weak pointer, so the watcher holding them does not keep the
    // adapter alive; an event that arrives after the adapter is gone does nothing.
    std::weak_ptr<WinRtAdapterImpl> weak = weak_from_this();
    _stopped_token = _watcher.Stopped(
        [weak](const wda::BluetoothLEAdvertisementWatcher&, const wda::BluetoothLEAdvertisementWatcherStoppedEventArgs&) {
            auto self = weak.lock();
            // After close() the stop events are dropped, so a scan_stop already waiting runs out
            // its timeout instead of being woken.
            if (self && !_closed) self->_scan_stopped_callback();
        });
    _received_token = _watcher.Received(
        [weak](const wda::BluetoothLEAdvertisementWatcher&, const wda::BluetoothLEAdvertisementReceivedEventArgs& args) {
            auto self = weak.lock();
            if (!self) return;
            try {
                self->_scan_received_callback(args);
            } catch (...) {
                // The advertisement is abandoned; the next one is processed normally.
            }
        });
}

WinRtAdapterImpl::~WinRtAdapterImpl() {
    // Each handler is removed only if its registration produced a token.
    if (_watcher) {
        if (_received_token) _watcher.Received(_received_token);
        if (_stopped_token) _watcher.Stopped(_stopped_token);
    }
}

// The pointer leads into this object, so it is valid only while the adapter lives.
void* WinRtAdapterImpl::native_handle() { return &_adapter; }

std::string WinRtAdapterImpl::identifier() { return _identifier; }

std::string WinRtAdapterImpl::address() { return address_to_string(_adapter.BluetoothAddress()); }

void WinRtAdapterImpl::close() {
    // The flag is static, so this closes every adapter of the process, not only this one.
    _closed = true;
    // Delayed parameter reports end unreported rather than run on after the SDK.
    WinRtTimings::end_report_threads(WinRtTimings::close_wait());
}

void WinRtAdapterImpl::scan_start() {
    {
        std::lock_guard lock(_maps_mutex);
        // The seen list is cleared before the closed check, so the results of an earlier scan are
        // gone in either case.
        _seen_peripherals.clear();
    }
    if (_closed) {
        Logging::log_record(Level::WARNING, kFile, __LINE__, "scan_start", "scan_start ignored: adapter closed");
        return;
    }
    Logging::log_record(Level::INFO, kFile, __LINE__, "scan_start", "scan_start requested");
    _watcher.ScanningMode(wda::BluetoothLEScanningMode::Active);
    // This is set before Start because _scan_received_callback drops advertisements while
    // _scanning is false; without it, the first advertisements could be lost.
    _scanning = true;
    try {
        _watcher.Start();
    } catch (...) {
        // A watcher that did not start is not scanning.
        _scanning = false;
        // The caller gets the original exception, and the start callback does not run.
        throw;
    }
    _callback_on_scan_start();
}

void WinRtAdapterImpl::scan_stop() {
    if (_closed) {
        Logging::log_record(Level::WARNING, kFile, __LINE__, "scan_stop", "scan_stop ignored: adapter closed");
        return;
    }
    Logging::log_record(Level::INFO, kFile, __LINE__, "scan_stop", "scan_stop requested");
    _watcher.Stop();
    // Waits a bounded time for the Stopped handler to clear _scanning; the predicate also covers a
    // stop that arrived before the wait began.
    std::unique_lock lock(_scan_stop_mutex);
    const bool stopped = _scan_stop_cv.wait_until(lock, std::chrono::steady_clock::now() + WinRtTimings::scan_stop_wait(),
                                                  [this] { return !_scanning.load(); });
    // On timeout only a warning is logged, and _scanning stays true until a later Stopped event.
    if (stopped)
        Logging::log_record(Level::DEBUG, kFile, __LINE__, "scan_stop", "scan_stop confirmed: watcher stopped");
    else
        Logging::log_message(Level::WARNING, kFile, __LINE__, "scan_stop", kStopNotConfirmed.str());
}

void WinRtAdapterImpl::scan_timed(std::int32_t timeout_ms) {
    if (_closed) return;
    run_timed_scan(*this, timeout_ms);
}

bool WinRtAdapterImpl::is_scanning() { return _scanning; }

std::vector<Peripheral> WinRtAdapterImpl::scan_results() {
    std::vector<Peripheral> results;
    if (_closed) return results;
    std::lock_guard lock(_maps_mutex);
    // Only peripherals that had a non-empty identifier when processed are here, because
    // _process_advertisement adds nothing else to the seen map.
    for (const auto& [address, peripheral] : _seen_peripherals) results.push_back(PeripheralWrapper(peripheral));
    return results;
}

namespace {
// An empty function clears the slot rather than being stored.
template <class Holder, class F> void store(Holder& holder, F callable) {
    if (callable)
        holder.set(std::move(callable));
    else
        holder.clear();
}
}  // namespace

void WinRtAdapterImpl::set_scan_start_callback(std::function<void()> on_scan_start) {
    store(_callback_on_scan_start, std::move(on_scan_start));
}

void WinRtAdapterImpl::set_scan_stop_callback(std::function<void()> on_scan_stop) {
    store(_callback_on_scan_stop, std::move(on_scan_stop));
}

void WinRtAdapterImpl::set_scan_updated_callback(std::function<void(Peripheral)> on_updated) {
    store(_callback_on_scan_updated, std::move(on_updated));
}

void WinRtAdapterImpl::set_scan_found_callback(std::function<void(Peripheral)> on_found) {
    store(_callback_on_scan_found, std::move(on_found));
}

std::vector<Peripheral> WinRtAdapterImpl::paired_peripherals() { return DefaultBodies::empty_list(); }

std::shared_ptr<WinRtPeripheralImpl> WinRtAdapterImpl::get_peripheral(const std::string& address) {
    if (_closed) return nullptr;
    std::lock_guard lock(_maps_mutex);
    auto found = _peripherals.find(address);
    return found == _peripherals.end() ? nullptr : found->second;
}

void WinRtAdapterImpl::_scan_stopped_callback() {
    if (_closed) return;
    // _event_mutex serialises this with _scan_received_callback, so an advertisement handled
    // afterwards sees _scanning false and is dropped.
    std::lock_guard lock(_event_mutex);
    // Logged before the waiter wakes, so the line is in the log when scan_stop returns.
    Logging::log_record(Level::DEBUG, kFile, __LINE__, "_scan_stopped_callback", "advertisement watcher stopped");
    {
        // Cleared under the waiter's mutex so scan_stop cannot miss the wake-up.
        std::lock_guard stop_lock(_scan_stop_mutex);
        _scanning = false;
    }
    _scan_stop_cv.notify_all();
    // The stop callback runs while _event_mutex is still held.
    _callback_on_scan_stop();
}

void WinRtAdapterImpl::_scan_received_callback(const wda::BluetoothLEAdvertisementReceivedEventArgs& args) {
    if (_closed) return;
    std::lock_guard lock(_event_mutex);
    // Advertisements that arrive before scan_start or after the stop event are dropped.
    if (!_scanning) return;

    AdvertisementRecord record;
    const wda::BluetoothLEAdvertisement advertisement = args.Advertisement();
    record.address = address_to_string(args.BluetoothAddress());
    record.address_type = to_address_type(args.BluetoothAddressType());
    record.identifier = winrt::to_string(advertisement.LocalName());
    record.connectable = args.IsConnectable();
    record.rssi = args.RawSignalStrengthInDBm();
    const auto tx_power = args.TransmitPowerLevelInDBm();
    // A missing transmit power becomes kNoTxPower.
    record.tx_power = tx_power ? tx_power.Value() : kNoTxPower;

    for (const auto& entry : advertisement.ManufacturerData())
        record.manufacturer_data[entry.CompanyId()] = ibuffer_to_bytearray(entry.Data());

    for (const auto& section : advertisement.DataSections())
        add_service_data(record, section.DataType(), ibuffer_to_bytearray(section.Data()));

    // emplace keeps data already taken from the data sections; a UUID with no section data gets an
    // empty entry.
    for (const auto& uuid : advertisement.ServiceUuids()) record.service_data.emplace(guid_to_string(uuid), dax::bytearray());

    _process_advertisement(record);
}

void WinRtAdapterImpl::_process_advertisement(const AdvertisementRecord& record) {
    if (_closed) return;
    std::shared_ptr<WinRtPeripheralImpl> peripheral;
    {
        std::lock_guard lock(_maps_mutex);
        // operator[] makes an empty slot for a new address; the first record builds the
        // peripheral, which then stays for the adapter's lifetime, across scans.
        auto& slot = _peripherals[record.address];
        if (!slot) slot = std::make_shared<WinRtPeripheralImpl>(record);
        peripheral = slot;
    }
    // Called with _maps_mutex released.
    peripheral->update_advertisement(record);
    // Peripherals with no identifier yet are kept but neither listed nor reported; a later
    // advertisement that carries a name reports them.
    if (peripheral->identifier().empty()) return;
    Peripheral handle = PeripheralWrapper(peripheral);
    {
        std::lock_guard lock(_maps_mutex);
        _seen_peripherals.emplace(record.address, peripheral);
    }
    // Runs for each named advertisement, not only the first one from an address; the emplace above
    // does not replace an existing seen entry.
    _callback_on_scan_found(handle);
}

}  // namespace SensorBLE
