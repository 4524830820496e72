/*
 * Manages one BLE peripheral over WinRT: advertisement data, connect with retried GATT discovery,
 * disconnect, close, and the status handler that reports a lost link. _device and its status token
 * are guarded by _device_mutex, the GATT tree used by the GATT operations by _gatt_mutex, and
 * advertisement fields by _advertisement_mutex. Waits for the link to drop use _link_mutex and
 * _link_cv. connect() replaces any earlier device, builds the tree through _attempt_connect, then
 * registers a status handler tagged with a link number. The handler and disconnect() both claim
 * that number from _unreported_link, so each link is reported lost at most once.
 */
#include "PeripheralImpl.h"

#include <chrono>

#include "BackendSelector.h"
#include "HiddenText.h"
#include "Logging.h"
#include "PeripheralLog.h"
#include "Utils.h"
#include "WinRtTimings.h"

namespace SensorBLE {

namespace {

namespace wdb = winrt::Windows::Devices::Bluetooth;
namespace gatt = winrt::Windows::Devices::Bluetooth::GenericAttributeProfile;
using Logging::Level;

// connect() makes this many discovery passes, and each pass rebuilds the tree from an empty one.
constexpr int kDiscoveryAttempts = 3;

constexpr HiddenText<62> kNoDevice("connect() FromBluetoothAddressAsync returned no device for: {}");
constexpr HiddenText<55> kCharacteristicsFailed("GetCharacteristicsAsync failed: {} service={} status={}");
constexpr HiddenText<58> kDescriptorsFailed("GetDescriptorsAsync failed: {} characteristic={} status={}");

// An empty function clears the holder rather than being stored in it.
template <class Holder, class F> void store(Holder& holder, F callable) {
    if (callable)
        holder.set(std::move(callable));
    else
        holder.clear();
}

// This seam lets a test run code on the status-change path just before the loss report, for
// example a new connect.
struct LossReportSeam {
    sensor::Mutex mutex{"PeripheralImpl.loss_report_seam"};
    std::function<void()> hook;
};

LossReportSeam& loss_report_seam() {
    static auto* seam = new LossReportSeam;  // never destroyed: event threads may run at exit
    return *seam;
}

// The hook is copied under the seam's lock and called after it is released, so it runs unlocked
// and may itself replace the hook.
void run_before_loss_report() {
    std::function<void()> hook;
    {
        std::lock_guard lock(loss_report_seam().mutex);
        hook = loss_report_seam().hook;
    }
    if (hook) hook();
}

}  // namespace

void WinRtPeripheralImpl::set_before_loss_report_for_testing(std::function<void()> hook) {
    std::lock_guard lock(loss_report_seam().mutex);
    loss_report_seam().hook = std::move(hook);
}

WinRtPeripheralImpl::WinRtPeripheralImpl(AdvertisementRecord record)
    : _identifier(std::move(record.identifier)),
      _address(std::move(record.address)),
      _address_type(record.address_type),
      _rssi(record.rssi),
      _tx_power(record.tx_power),
      _connectable(record.connectable),
      _manufacturer_data(std::move(record.manufacturer_data)),
      _service_data(std::move(record.service_data)) {}

// The device and token are copied under the lock and the handler is revoked outside it. Emptying
// the tree afterwards revokes every value handler.
WinRtPeripheralImpl::~WinRtPeripheralImpl() {
    BluetoothLEDevice device{nullptr};
    winrt::event_token token{};
    {
        std::lock_guard lock(_device_mutex);
        device = _device;
        token = _connection_status_token;
    }
    if (!_closed && device && token) device.ConnectionStatusChanged(token);
    // Registrations outlive the tree on the platform side: revoke them so no
    // value reaches a callback of a peripheral that is gone.
    _clear_gatt_tree();
}

// The pointer is to the member itself; the object it holds changes on connect and release under
// _device_mutex, which this pointer bypasses.
void* WinRtPeripheralImpl::native_handle() { return &_device; }

std::string WinRtPeripheralImpl::identifier() {
    std::lock_guard lock(_advertisement_mutex);
    return _identifier;
}

// No lock is taken because _address is set only at construction; update_advertisement leaves it
// untouched.
std::string WinRtPeripheralImpl::address() { return _address; }

AddressType WinRtPeripheralImpl::address_type() {
    std::lock_guard lock(_advertisement_mutex);
    return _address_type;
}

std::int16_t WinRtPeripheralImpl::rssi() {
    std::lock_guard lock(_advertisement_mutex);
    return _rssi;
}

std::int16_t WinRtPeripheralImpl::tx_power() {
    std::lock_guard lock(_advertisement_mutex);
    return _tx_power;
}

// For example, a session size of 247 gives 244, and any size from 0 to 2 gives 0.
std::uint16_t WinRtPeripheralImpl::mtu() {
    if (!is_connected()) return 0;
    const std::uint16_t session = _mtu.load();
    // A session size below the ATT header leaves no payload.
    return session < 3 ? 0 : static_cast<std::uint16_t>(session - 3);
}

// The status is queried live from the device on each call rather than cached.
bool WinRtPeripheralImpl::is_connected() {
    if (_closed) return false;
    const BluetoothLEDevice device = _current_device();
    if (!device) return false;
    return device.ConnectionStatus() == wdb::BluetoothConnectionStatus::Connected;
}

bool WinRtPeripheralImpl::is_connectable() { return _connectable; }

bool WinRtPeripheralImpl::is_paired() { DefaultBodies::not_supported(); }

void WinRtPeripheralImpl::unpair() { DefaultBodies::not_supported(); }

std::vector<Service> WinRtPeripheralImpl::advertised_services() {
    std::lock_guard lock(_advertisement_mutex);
    std::vector<Service> services;
    for (const auto& [uuid, data] : _service_data) services.push_back(ServiceWrapper(uuid, data));
    return services;
}

std::map<std::uint16_t, dax::bytearray> WinRtPeripheralImpl::manufacturer_data() {
    std::lock_guard lock(_advertisement_mutex);
    return _manufacturer_data;
}

void WinRtPeripheralImpl::set_connected_callback(std::function<void()> on_connected) {
    if (_closed) return;
    store(_connected_callback, std::move(on_connected));
}

void WinRtPeripheralImpl::set_disconnected_callback(std::function<void()> on_disconnected) {
    if (_closed) return;
    store(_disconnected_callback, std::move(on_disconnected));
}

std::uint64_t WinRtPeripheralImpl::last_notify_perf_ns() { return DefaultBodies::returns_zero_ns(); }

std::uint64_t WinRtPeripheralImpl::last_write_perf_ns() { return DefaultBodies::returns_zero_ns(); }

// An empty identifier keeps the old one. Manufacturer data is replaced whole, but service data is
// merged per UUID, so a UUID missing from a later advertisement keeps its last data. Address and
// connectability are not updated.
void WinRtPeripheralImpl::update_advertisement(AdvertisementRecord record) {
    std::lock_guard lock(_advertisement_mutex);
    if (!record.identifier.empty()) _identifier = std::move(record.identifier);
    _rssi = record.rssi;
    _tx_power = record.tx_power;
    _address_type = record.address_type;
    _manufacturer_data = std::move(record.manufacturer_data);
    for (auto& [uuid, data] : record.service_data) _service_data[uuid] = std::move(data);
}

WinRtPeripheralImpl::BluetoothLEDevice WinRtPeripheralImpl::_current_device() const {
    std::lock_guard lock(_device_mutex);
    return _device;
}

// The device and token are swapped out under the lock, so other threads see no device at once; the
// revocation and optional Close() run outside it. close_it is false where the caller has already
// closed the device.
void WinRtPeripheralImpl::_release_device(bool close_it) {
    BluetoothLEDevice device{nullptr};
    winrt::event_token token{};
    {
        std::lock_guard lock(_device_mutex);
        std::swap(device, _device);
        std::swap(token, _connection_status_token);
    }
    if (!device) return;
    if (token) device.ConnectionStatusChanged(token);
    if (close_it) device.Close();
}

// This runs after a failed connect. It empties the tree, closes the device, waits up to
// disconnect_wait for it to report Disconnected, and then drops it without a second Close().
void WinRtPeripheralImpl::_abandon_device() {
    _clear_gatt_tree();
    const BluetoothLEDevice device = _current_device();
    if (!device) return;
    auto link_down = [&device] {
        try {
            return device.ConnectionStatus() == wdb::BluetoothConnectionStatus::Disconnected;
        } catch (...) {
            return true;  // nothing left to wait for on an object that cannot answer
        }
    };
    winrt::event_token token{};
    try {
        // Only ends the wait early: a connect that failed reports no disconnection.
        std::weak_ptr<WinRtPeripheralImpl> weak = weak_from_this();
        token = device.ConnectionStatusChanged(
            [weak](const BluetoothLEDevice&, const winrt::Windows::Foundation::IInspectable&) {
                auto self = weak.lock();
                if (!self) return;
                // Taken once so the wake-up cannot fall between the waiter's check and its wait.
                { std::lock_guard lock(self->_link_mutex); }
                self->_link_cv.notify_all();
            });
        device.Close();
        std::unique_lock lock(_link_mutex);
        const auto deadline = std::chrono::steady_clock::now() + WinRtTimings::disconnect_wait();
        // With a predicate, wait_until checks link_down before sleeping, so a link already down
        // returns at once; a timeout is only logged.
        if (!_link_cv.wait_until(lock, deadline, link_down))
            log_peripheral(Level::ERROR, __LINE__, "connect", "connect() failed and the link did not drop in time: {}",
                           _address);
    } catch (...) {
        // The connect's own failure is what the caller hears about.
    }
    // This temporary handler is revoked before the device is dropped; if its registration threw,
    // token stays empty and nothing is revoked.
    if (token) device.ConnectionStatusChanged(token);
    _release_device(false);
}

// The whole tree is swapped out under the lock. Each entry is marked not in the tree, so a
// _subscribe in progress sees in_tree false and backs out. Revocations run after the lock is
// released, and entries held by callers stay valid through their shared pointers.
void WinRtPeripheralImpl::_clear_gatt_tree() {
    std::map<std::string, ServiceEntry> tree;
    std::vector<Registration> registrations;
    {
        std::lock_guard lock(_gatt_mutex);
        tree.swap(_gatt_tree);
        for (auto& [service_uuid, service] : tree) {
            for (auto& [characteristic_uuid, entry] : service.characteristics) {
                entry->in_tree = false;
                registrations.push_back(_take_registration(*entry));
            }
        }
    }
    for (const auto& registration : registrations) _revoke(registration);
}

void WinRtPeripheralImpl::connect() {
    if (_closed) {
        log_peripheral(Level::WARNING, __LINE__, "connect", "connect() ignored: peripheral closed ({})", _address);
        return;
    }
    log_peripheral(Level::INFO, __LINE__, "connect", "connect() requested: {}", _address);

    // The earlier device object must not report on the new link: revoke its
    // status handler and close it before it is replaced.
    _release_device(true);
    // async_get blocks until the platform answers; the result is stored even when null, so
    // _current_device() reports no device.
    const BluetoothLEDevice device =
        async_get(BluetoothLEDevice::FromBluetoothAddressAsync(string_to_address(_address)));
    {
        std::lock_guard lock(_device_mutex);
        _device = device;
    }
    if (!device) {
        log_peripheral_text(Level::WARNING, __LINE__, "connect", fmt::format(fmt::runtime(kNoDevice.str()), _address));
        throw Exception::OperationFailed(text_connect_failed());
    }

    bool discovered = false;
    try {
        // The loop stops at the first pass that succeeds. An exception from any pass abandons the
        // device and is rethrown unchanged.
        for (int attempt = 1; attempt <= kDiscoveryAttempts && !discovered; ++attempt) {
            discovered = _attempt_connect();
            if (!discovered)
                log_peripheral(Level::WARNING, __LINE__, "connect", "connect() GATT discovery attempt {}/3 failed: {}",
                               attempt, _address);
        }
    } catch (...) {
        _abandon_device();
        throw;
    }
    // A link without a discovered GATT tree is no connection either.
    if (!discovered || !is_connected()) {
        log_peripheral(Level::WARNING, __LINE__, "connect", "connect() failed after 3 attempts: {}", _address);
        _abandon_device();
        throw Exception::OperationFailed(text_connect_failed());
    }

    // Each successful connect gets a new number, held in _unreported_link until its loss is
    // reported. For example, after a second connect sets 2, a late handler call from link 1
    // compares 1 against 2, fails, and reports nothing.
    const std::uint64_t link = ++_links_made;
    _unreported_link = link;
    std::weak_ptr<WinRtPeripheralImpl> weak = weak_from_this();
    // A weak pointer is captured, so the platform-held handler does not keep this object alive and
    // ignores events once it is destroyed.
    const winrt::event_token token = device.ConnectionStatusChanged(
        [weak, link](const BluetoothLEDevice& sender, const winrt::Windows::Foundation::IInspectable&) {
            if (auto self = weak.lock()) self->_on_connection_status_changed(sender, link);
        });
    {
        std::lock_guard lock(_device_mutex);
        _connection_status_token = token;
    }
    log_peripheral(Level::INFO, __LINE__, "connect", "connect() connected: {} mtu={}", _address,
                   static_cast<unsigned>(_mtu.load()));
    _report_connection_parameters();
    // The connected callback runs last, once the status handler and its token are in place.
    _connected_callback();
}

// Any non-Success status returns false and discards the partial tree; the live tree stays empty
// because it was cleared at the start.
bool WinRtPeripheralImpl::_attempt_connect() {
    if (_closed) return false;
    _clear_gatt_tree();
    const BluetoothLEDevice device = _current_device();
    const auto services = async_get(device.GetGattServicesAsync(wdb::BluetoothCacheMode::Uncached));
    if (services.Status() != gatt::GattCommunicationStatus::Success) {
        log_peripheral(Level::WARNING, __LINE__, "_attempt_connect", "GetGattServicesAsync failed: {} status={}",
                       _address, static_cast<int>(services.Status()));
        return false;
    }
    // Built aside and put in place whole, so no operation sees half a tree.
    std::map<std::string, ServiceEntry> tree;
    for (const auto& service : services.Services()) {
        // The size is overwritten for each service, so the last service's session size stands;
        // with no services, the earlier value is kept.
        _mtu = service.Session().MaxPduSize();
        const std::string service_uuid = guid_to_string(service.Uuid());
        const auto characteristics = async_get(service.GetCharacteristicsAsync(wdb::BluetoothCacheMode::Uncached));
        if (characteristics.Status() != gatt::GattCommunicationStatus::Success) {
            log_peripheral_text(Level::WARNING, __LINE__, "_attempt_connect",
                                fmt::format(fmt::runtime(kCharacteristicsFailed.str()), _address, service_uuid,
                                            static_cast<int>(characteristics.Status())));
            return false;
        }
        ServiceEntry service_entry;
        service_entry.service = service;
        for (const auto& characteristic : characteristics.Characteristics()) {
            const std::string characteristic_uuid = guid_to_string(characteristic.Uuid());
            const auto descriptors =
                async_get(characteristic.GetDescriptorsAsync(wdb::BluetoothCacheMode::Uncached));
            if (descriptors.Status() != gatt::GattCommunicationStatus::Success) {
                log_peripheral_text(Level::WARNING, __LINE__, "_attempt_connect",
                                    fmt::format(fmt::runtime(kDescriptorsFailed.str()), _address, characteristic_uuid,
                                                static_cast<int>(descriptors.Status())));
                return false;
            }
            auto entry = std::make_shared<CharacteristicEntry>();
            entry->characteristic = characteristic;
            for (const auto& descriptor : descriptors.Descriptors())
                entry->descriptors.emplace(guid_to_string(descriptor.Uuid()), descriptor);
            service_entry.characteristics.emplace(characteristic_uuid, std::move(entry));
        }
        tree.emplace(service_uuid, std::move(service_entry));
    }
    const std::size_t service_count = tree.size();
    {
        std::lock_guard lock(_gatt_mutex);
        _gatt_tree.swap(tree);
    }
    log_peripheral(Level::DEBUG, __LINE__, "_attempt_connect", "GATT tree resolved: {} services={} mtu={}", _address,
                   service_count, static_cast<unsigned>(_mtu.load()));
    return true;
}

// This runs on a platform event thread; link is the number connect() gave to the registration that
// fired.
void WinRtPeripheralImpl::_on_connection_status_changed(const BluetoothLEDevice& sender, std::uint64_t link) {
    if (_closed) {
        // No report once closed, but a close() waiting for the link to drop
        // need not sit out its whole wait.
        _link_cv.notify_all();
        return;
    }
    // No device means disconnect, close or abandonment already released it, so there is nothing to
    // report.
    if (!_current_device()) return;
    wdb::BluetoothConnectionStatus status;
    // The status query can throw on a closed device object, and such an event is then ignored.
    try {
        status = sender.ConnectionStatus();
    } catch (...) {
        return;
    }
    if (status != wdb::BluetoothConnectionStatus::Disconnected) return;
    log_peripheral(Level::INFO, __LINE__, "operator ()", "connection status changed -> Disconnected: {}", _address);
    // This wakes any disconnect() or close() waiting for the link to drop, before the loss is
    // reported.
    _link_cv.notify_all();
    run_before_loss_report();
    // Revoking a handler does not stop a call of it already under way: one of
    // an ended link may get here after the next connect, and must not report
    // that newer link lost.
    std::uint64_t owed = link;
    if (_unreported_link.compare_exchange_strong(owed, 0)) _disconnected_callback();
}

// The tree is emptied first, so GATT calls made during disconnect fail their lookup instead of
// reaching the closing device.
void WinRtPeripheralImpl::disconnect() {
    log_peripheral(Level::INFO, __LINE__, "disconnect", "disconnect() requested: {}", _address);
    _clear_gatt_tree();
    {
        std::lock_guard lock(_device_mutex);
        _connection_params_request = nullptr;
    }
    const BluetoothLEDevice device = _current_device();
    if (!device) return;
    device.Close();
    if (!_closed) {
        std::unique_lock lock(_link_mutex);
        const auto deadline = std::chrono::steady_clock::now() + WinRtTimings::disconnect_wait();
        // On timeout this throws and skips _release_device, so the device object stays in place.
        if (!_link_cv.wait_until(lock, deadline, [this] { return !is_connected(); })) {
            log_peripheral(Level::ERROR, __LINE__, "disconnect", "disconnect() timed out after 5s: {}", _address);
            throw Exception::OperationFailed(text_disconnect_not_acknowledged());
        }
        log_peripheral(Level::DEBUG, __LINE__, "disconnect", "disconnect() confirmed: {}", _address);
    }
    _release_device(false);
    // The status handler is gone now; a drop it did not report yet is reported here.
    if (!_closed && _unreported_link.exchange(0) != 0) _disconnected_callback();
}

// _closed is set first, so the status handler only wakes waiters and reports nothing. No
// disconnected callback follows a close, and a timeout is only logged.
void WinRtPeripheralImpl::close() {
    log_peripheral(Level::INFO, __LINE__, "close", "close() requested: {}", _address);
    _closed = true;
    _clear_gatt_tree();
    {
        std::lock_guard lock(_device_mutex);
        _connection_params_request = nullptr;
    }
    const BluetoothLEDevice device = _current_device();
    if (!device) return;
    device.Close();
    std::unique_lock lock(_link_mutex);
    const auto deadline = std::chrono::steady_clock::now() + WinRtTimings::close_wait();
    // The predicate queries the device directly because is_connected() returns false as soon as
    // _closed is set.
    if (!_link_cv.wait_until(lock, deadline, [&device] {
            return device.ConnectionStatus() == wdb::BluetoothConnectionStatus::Disconnected;
        }))
        log_peripheral(Level::ERROR, __LINE__, "close", "close() timed out after 5s waiting for disconnect: {}",
                       _address);
    _release_device(false);
}

}  // namespace SensorBLE
