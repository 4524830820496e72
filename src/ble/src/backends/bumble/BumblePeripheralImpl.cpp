/*
 * Implements one remote device reached through the bridge. Advertisement fields live under
 * _advertisement_mutex and are refreshed by the adapter through update_advertisement. connect
 * starts the bridge, registers this object for events, calls bx_connect and decodes the returned
 * packed GATT tree into _gatt_tree. Each GATT operation checks the closed flag, checks the
 * characteristic's property bit under _tree_mutex, releases the lock, and only then calls the
 * bridge export. Bridge events arrive through on_state, on_notification and
 * on_connection_parameters. They update link state, stored parameters and timestamps, and run
 * callbacks outside the tree, link and parameter locks.
 */
#include "BumblePeripheralImpl.h"

#include "BumbleBridge.h"
#include "FailureTexts.h"
#include "FrameReader.h"
#include "FrameTypes.h"
#include "Logging.h"

namespace SensorBLE {

namespace {

using Logging::Level;

constexpr const char* kFile = "src/ble/src/backends/bumble/BumblePeripheralImpl";

// Bits of the GATT characteristic properties byte, tested against CharacteristicEntry::properties:
// read, write without response, write, notify and indicate.
constexpr std::uint8_t kPropRead = 2;
constexpr std::uint8_t kPropWriteCommand = 4;
constexpr std::uint8_t kPropWrite = 8;
constexpr std::uint8_t kPropNotify = 16;
constexpr std::uint8_t kPropIndicate = 32;

// One wait shared by all peripherals: disconnect and close wait this long for on_state to report
// the link down.
std::atomic<std::int64_t> g_disconnect_wait_ms{BumblePeripheralImpl::kDisconnectTimeoutMs};

BumbleBridge& bridge() { return BumbleBridge::instance(); }

// Adapters make peripherals only over a loaded bridge; one made otherwise
// gets an error, never a call through an unbound export.
const BridgeExports& exports() {
    // Throws OperationFailed carrying the bridge's reason when the library cannot be loaded.
    if (!bridge().ensure_loaded()) throw Exception::OperationFailed(bridge().last_error());
    return bridge().exports();
}

// The bridge's reason, or `fallback` when it gave none.
std::string bridge_error_or(const std::string& fallback) {
    std::string error = bridge().last_error();
    return error.empty() ? fallback : error;
}

void refuse_oversized(const dax::bytearray& data) {
    if (data.size() > kMaxPackedBytes)
        throw Exception::OperationFailed(text_value_too_long(data.size(), kMaxPackedBytes));
}

}  // namespace

std::shared_ptr<BumblePeripheralImpl> BumblePeripheralImpl::create(std::string bridge_adapter_id,
                                                                   AdvertisementRecord record) {
    // Copied before record is moved into the constructor, which would leave record.address in an
    // unspecified state.
    const std::string address = record.address;
    auto peripheral = std::make_shared<BumblePeripheralImpl>(Token{}, std::move(bridge_adapter_id), std::move(record));
    bridge().register_peripheral(address, peripheral);
    return peripheral;
}

BumblePeripheralImpl::BumblePeripheralImpl(Token, std::string bridge_adapter_id, AdvertisementRecord record)
    : _bridge_adapter_id(std::move(bridge_adapter_id)),
      _address(record.address),
      _address_type(record.address_type),
      _identifier(std::move(record.identifier)),
      _rssi(record.rssi),
      _tx_power(record.tx_power),
      _connectable(record.connectable),
      _manufacturer_data(std::move(record.manufacturer_data)),
      _service_data(std::move(record.service_data)) {}

BumblePeripheralImpl::~BumblePeripheralImpl() { bridge().unregister_peripheral(_address, this); }

void BumblePeripheralImpl::set_disconnect_wait_for_testing(std::int64_t ms) {
    // Zero or a negative value restores the default: 0 gives kDisconnectTimeoutMs, and 250 gives
    // 250.
    g_disconnect_wait_ms = ms > 0 ? ms : kDisconnectTimeoutMs;
}

std::int64_t BumblePeripheralImpl::_disconnect_wait_ms() { return g_disconnect_wait_ms.load(); }

void* BumblePeripheralImpl::native_handle() { return nullptr; }

std::string BumblePeripheralImpl::identifier() {
    std::lock_guard lock(_advertisement_mutex);
    return _identifier;
}

std::string BumblePeripheralImpl::address() { return _address; }

AddressType BumblePeripheralImpl::address_type() { return _address_type; }

std::int16_t BumblePeripheralImpl::rssi() {
    std::lock_guard lock(_advertisement_mutex);
    return _rssi;
}

std::int16_t BumblePeripheralImpl::tx_power() {
    std::lock_guard lock(_advertisement_mutex);
    return _tx_power;
}

std::uint16_t BumblePeripheralImpl::mtu() {
    // Example: an ATT MTU of 23 gives 20 payload bytes. A value of 0 before any connect stays 0,
    // and values up to 3 are returned as they are so the subtraction never wraps.
    const std::uint16_t att_mtu = _att_mtu.load();
    // The ATT header takes 3 bytes of every packet.
    return att_mtu <= 3 ? att_mtu : static_cast<std::uint16_t>(att_mtu - 3);
}

bool BumblePeripheralImpl::_disconnect_and_wait() {
    // Asks the bridge only while it runs, then waits on _link_cv until on_state clears _connected
    // or the wait expires. Returns whether the link went down.
    if (bridge().started()) exports().bx_disconnect(_address.c_str(), kDisconnectTimeoutMs);
    std::unique_lock lock(_link_mutex);
    return wait_until_disconnected(_link_cv, lock, _disconnect_wait_ms(), _connected);
}

void BumblePeripheralImpl::close() {
    // Set before anything else, so GATT calls and connect become no-ops while the link is torn
    // down. close ignores a missed acknowledgement instead of throwing.
    _closed = true;
    {
        std::lock_guard lock(_tree_mutex);
        _gatt_tree.clear();
    }
    if (!_connected.load()) return;
    _disconnect_and_wait();
}

void BumblePeripheralImpl::connect() {
    if (_closed.load()) return;
    if (!bridge().startup())
        throw Exception::OperationFailed("Bumble bridge startup failed: " + bridge().last_error());
    // Registered again before connecting, so events for this address reach this object.
    bridge().register_peripheral(_address, shared_from_this());

    std::vector<std::uint8_t> table(kGattTreeCapacity, 0);
    // length goes in as the buffer's capacity and comes back as the size of the tree written.
    int length = kGattTreeCapacity;
    std::uint16_t att_mtu = 0;
    const int result = exports().bx_connect(_bridge_adapter_id.c_str(), _address.c_str(), kConnectTimeoutMs,
                                            &att_mtu, table.data(), &length);
    if (result != 1) {
        // The reason first: it is this thread's last error until the next call.
        const std::string error = result == -1 ? text_gatt_tree_too_large() : bridge_error_or(text_connect_failed());
        // A timed-out or refused connect may have left a link (and its
        // dongle) taken on the engine's side.
        if (bridge().started()) exports().bx_disconnect(_address.c_str(), kDisconnectTimeoutMs);
        throw Exception::OperationFailed(error);
    }
    // A length outside the buffer is treated as an empty answer, so _build_tree never reads past
    // the table.
    if (length < 0 || length > kGattTreeCapacity) length = 0;
    {
        std::lock_guard lock(_tree_mutex);
        _build_tree(table.data(), static_cast<std::size_t>(length));
    }
    // MTU and link state are published only after the tree is in place. The connected callback
    // then runs on this thread.
    _att_mtu = att_mtu;
    _connected = true;
    _on_connected();
}

// Called with _tree_mutex held. Reads a u16 service count, then for each service a uuid string and
// a u16 characteristic count. For each characteristic it reads a uuid, a u8 property byte, a u16
// descriptor count and that many descriptor uuids. Rebuilding drops every subscribed flag and
// notification callback of the previous tree.
void BumblePeripheralImpl::_build_tree(const std::uint8_t* data, std::size_t length) {
    _gatt_tree.clear();
    FrameReader reader(data, length);
    const std::uint16_t services = reader.read_u16();
    for (std::uint16_t s = 0; s < services; ++s) {
        ServiceEntry service;
        service.uuid = reader.read_str();
        const std::uint16_t characteristics = reader.read_u16();
        for (std::uint16_t c = 0; c < characteristics; ++c) {
            CharacteristicEntry entry;
            entry.uuid = reader.read_str();
            entry.properties = reader.read_u8();
            const std::uint16_t descriptors = reader.read_u16();
            for (std::uint16_t d = 0; d < descriptors; ++d) entry.descriptors.push_back(reader.read_str());
            // A repeated uuid updates the first entry.
            service.characteristics[entry.uuid] = std::move(entry);
        }
        // A repeated service keeps the characteristics of its later occurrence.
        _gatt_tree[service.uuid] = std::move(service);
    }
}

void BumblePeripheralImpl::disconnect() {
    {
        // The tree, with its subscriptions and callbacks, is emptied even when no link is up.
        std::lock_guard lock(_tree_mutex);
        _gatt_tree.clear();
    }
    if (!_connected.load()) return;
    if (bridge().started()) exports().bx_disconnect(_address.c_str(), kDisconnectTimeoutMs);
    // A closed peripheral sends the disconnect but does not wait for its acknowledgement.
    if (_closed.load()) return;
    std::unique_lock lock(_link_mutex);
    // Throws when on_state has not reported the link down within _disconnect_wait_ms().
    if (!wait_until_disconnected(_link_cv, lock, _disconnect_wait_ms(), _connected))
        throw Exception::OperationFailed(text_disconnect_not_acknowledged());
}

// A closed peripheral reads as unconnected even while _connected is still set.
bool BumblePeripheralImpl::is_connected() { return _connected.load() && !_closed.load(); }

bool BumblePeripheralImpl::is_connectable() {
    std::lock_guard lock(_advertisement_mutex);
    return _connectable;
}

bool BumblePeripheralImpl::is_paired() { DefaultBodies::not_supported(); }

void BumblePeripheralImpl::unpair() { DefaultBodies::not_supported(); }

std::vector<Service> BumblePeripheralImpl::services() {
    std::vector<Service> services;
    if (_closed.load()) return services;
    std::lock_guard lock(_tree_mutex);
    for (const auto& [uuid, service] : _gatt_tree) {
        std::vector<Characteristic> characteristics;
        for (const auto& [char_uuid, entry] : service.characteristics) {
            std::vector<Descriptor> descriptors;
            for (const auto& descriptor : entry.descriptors) descriptors.push_back(DescriptorWrapper(descriptor));
            // Example: properties 10 (write 8 plus read 2) list the characteristic as readable and
            // writable by request, with write command, notify and indicate all false.
            characteristics.push_back(CharacteristicWrapper(
                char_uuid, std::move(descriptors), entry.properties & kPropRead, entry.properties & kPropWrite,
                entry.properties & kPropWriteCommand, entry.properties & kPropNotify,
                entry.properties & kPropIndicate));
        }
        services.push_back(ServiceWrapper(uuid, std::move(characteristics)));
    }
    return services;
}

std::vector<Service> BumblePeripheralImpl::advertised_services() {
    std::vector<Service> services;
    std::lock_guard lock(_advertisement_mutex);
    // Services taken from scan reports carry empty data here.
    for (const auto& [uuid, data] : _service_data) services.push_back(ServiceWrapper(uuid, data));
    return services;
}

std::map<std::uint16_t, dax::bytearray> BumblePeripheralImpl::manufacturer_data() {
    std::lock_guard lock(_advertisement_mutex);
    return _manufacturer_data;
}

dax::bytearray BumblePeripheralImpl::read_descriptor(const std::string&, const std::string&, const std::string&) {
    DefaultBodies::not_supported();
}

// Returns null instead of throwing, for callers where the entry may have vanished with a cleared
// tree. Like _find_characteristic, it needs _tree_mutex held.
BumblePeripheralImpl::CharacteristicEntry* BumblePeripheralImpl::_lookup(const std::string& service,
                                                                        const std::string& characteristic) {
    const auto s = _gatt_tree.find(service);
    if (s == _gatt_tree.end()) return nullptr;
    const auto c = s->second.characteristics.find(characteristic);
    return c == s->second.characteristics.end() ? nullptr : &c->second;
}

BumblePeripheralImpl::CharacteristicEntry& BumblePeripheralImpl::_find_characteristic(
    const std::string& service, const std::string& characteristic) {
    // Throws ServiceNotFound or CharacteristicNotFound. This happens for every uuid once
    // disconnect or close has cleared the tree.
    const auto s = _gatt_tree.find(service);
    if (s == _gatt_tree.end()) throw Exception::ServiceNotFound(service);
    const auto c = s->second.characteristics.find(characteristic);
    if (c == s->second.characteristics.end()) throw Exception::CharacteristicNotFound(characteristic);
    return c->second;
}

dax::bytearray BumblePeripheralImpl::read(const std::string& service, const std::string& characteristic) {
    if (_closed.load()) return {};
    {
        std::lock_guard lock(_tree_mutex);
        // The tree lock covers only the property check. The bridge call runs without it, so
        // notifications can still look up their callbacks.
        if (!(_find_characteristic(service, characteristic).properties & kPropRead))
            throw Exception::OperationNotSupported();
    }
    std::vector<std::uint8_t> buffer(kReadCapacity, 0);
    int length = kReadCapacity;
    int result = exports().bx_read(_address.c_str(), service.c_str(), characteristic.c_str(), kGattTimeoutMs,
                                   buffer.data(), &length);
    // Example: a value of N bytes, with N above kReadCapacity but at most kMaxPackedBytes, makes
    // the first call return -1 with length N. The second call then reads into an N-byte buffer.
    if (result == -1 && length > 0 && static_cast<std::size_t>(length) <= kMaxPackedBytes) {
        // The value did not fit: read it again into a buffer of the size asked.
        buffer.assign(static_cast<std::size_t>(length), 0);
        result = exports().bx_read(_address.c_str(), service.c_str(), characteristic.c_str(), kGattTimeoutMs,
                                   buffer.data(), &length);
    }
    // Any other failure, or a length larger than the buffer, ends in the generic read error
    // without the bridge's reason.
    if (result != 1 || length < 0 || static_cast<std::size_t>(length) > buffer.size())
        throw Exception::OperationFailed(text_read_failed());
    return dax::bytearray(buffer.begin(), buffer.begin() + length);
}

void BumblePeripheralImpl::write_request(const std::string& service, const std::string& characteristic,
                                         const dax::bytearray& data) {
    if (_closed.load()) return;
    {
        std::lock_guard lock(_tree_mutex);
        if (!(_find_characteristic(service, characteristic).properties & kPropWrite))
            throw Exception::OperationNotSupported();
    }
    // The size is checked after the property check and before any bridge call.
    refuse_oversized(data);
    if (exports().bx_write_request(_address.c_str(), service.c_str(), characteristic.c_str(), data.data(),
                                   static_cast<int>(data.size()), kGattTimeoutMs) != 1)
        throw Exception::OperationFailed(bridge_error_or(text_write_failed()));
}

void BumblePeripheralImpl::write_command(const std::string& service, const std::string& characteristic,
                                         const dax::bytearray& data) {
    if (_closed.load()) return;
    {
        std::lock_guard lock(_tree_mutex);
        if (!(_find_characteristic(service, characteristic).properties & kPropWriteCommand))
            throw Exception::OperationNotSupported();
    }
    refuse_oversized(data);
    // A failed write without response is only logged as a WARNING; the caller gets no exception.
    if (exports().bx_write_command(_address.c_str(), service.c_str(), characteristic.c_str(), data.data(),
                                   static_cast<int>(data.size()), kGattTimeoutMs) != 1)
        Logging::log_message(Level::WARNING, kFile, __LINE__, "write_command",
                             text_write_command_failed() + bridge().last_error());
}

void BumblePeripheralImpl::notify(const std::string& service, const std::string& characteristic,
                                  std::function<void(dax::bytearray)> callback) {
    _subscribe(service, characteristic, std::move(callback), false);
}

void BumblePeripheralImpl::indicate(const std::string& service, const std::string& characteristic,
                                    std::function<void(dax::bytearray)> callback) {
    _subscribe(service, characteristic, std::move(callback), true);
}

void BumblePeripheralImpl::_subscribe(const std::string& service, const std::string& characteristic,
                                      std::function<void(dax::bytearray)> callback, bool indicate) {
    if (_closed.load()) return;
    {
        std::lock_guard lock(_tree_mutex);
        CharacteristicEntry& entry = _find_characteristic(service, characteristic);
        // Notify and indicate share one subscribed flag. Once subscribed either way, a later call
        // of either kind only replaces the callback and makes no bridge call.
        if (!(entry.properties & (indicate ? kPropIndicate : kPropNotify))) throw Exception::OperationNotSupported();
        if (entry.subscribed) {
            entry.callback = std::move(callback);
            return;
        }
    }
    // Subscribing runs without the tree lock; the callback is stored only once the bridge has
    // confirmed.
    if (exports().bx_subscribe(_address.c_str(), service.c_str(), characteristic.c_str(), indicate ? 1 : 0,
                               kGattTimeoutMs) != 1)
        throw Exception::OperationFailed(bridge_error_or(text_subscribe_failed()));
    std::lock_guard lock(_tree_mutex);
    // The tree may have been emptied meanwhile by a disconnect.
    if (CharacteristicEntry* entry = _lookup(service, characteristic)) {
        entry->callback = std::move(callback);
        entry->subscribed = true;
    }
}

void BumblePeripheralImpl::unsubscribe(const std::string& service, const std::string& characteristic) {
    if (_closed.load()) return;
    {
        std::lock_guard lock(_tree_mutex);
        if (!_find_characteristic(service, characteristic).subscribed) return;
    }
    // The bridge's answer is ignored; the local subscription is removed regardless.
    if (bridge().started())
        exports().bx_unsubscribe(_address.c_str(), service.c_str(), characteristic.c_str(), kGattTimeoutMs);
    // Declared before the lock, so the removed callback is destroyed only after the lock is
    // released.
    std::function<void(dax::bytearray)> dropped;
    std::lock_guard lock(_tree_mutex);
    if (CharacteristicEntry* entry = _lookup(service, characteristic)) {
        dropped.swap(entry->callback);
        entry->subscribed = false;
    }
}

void BumblePeripheralImpl::write_descriptor(const std::string&, const std::string&, const std::string&,
                                            const dax::bytearray&) {
    DefaultBodies::not_supported();
}

void BumblePeripheralImpl::set_connected_callback(std::function<void()> on_connected) {
    // An empty function clears the holder, since safe_callback::set ignores empty callables. The
    // same holds for the other two callback setters.
    if (on_connected)
        _on_connected.set(std::move(on_connected));
    else
        _on_connected.clear();
}

void BumblePeripheralImpl::set_disconnected_callback(std::function<void()> on_disconnected) {
    if (on_disconnected)
        _on_disconnected.set(std::move(on_disconnected));
    else
        _on_disconnected.clear();
}

void BumblePeripheralImpl::set_connection_params_callback(std::function<void(double, int, int)> on_params) {
    if (!on_params) {
        _on_connection_params.clear();
        return;
    }
    _on_connection_params.set(std::move(on_params));
    // A newly set callback gets the last reported parameters at once, copied under _params_mutex
    // and delivered outside it. Nothing is sent before the first report.
    double interval;
    int latency, timeout;
    {
        std::lock_guard lock(_params_mutex);
        if (!_params_known) return;
        interval = _interval;
        latency = _latency;
        timeout = _supervision_timeout;
    }
    _on_connection_params(interval, latency, timeout);
}

// Accepted and ignored by this backend.
void BumblePeripheralImpl::set_preferred_connection_parameters(int) {}

std::uint64_t BumblePeripheralImpl::last_notify_perf_ns() { return _last_notify_ns.load(); }

std::uint64_t BumblePeripheralImpl::last_write_perf_ns() { return _last_write_ns.load(); }

void BumblePeripheralImpl::update_advertisement(AdvertisementRecord record) {
    std::lock_guard lock(_advertisement_mutex);
    // An empty name keeps the known one. Signal and connectable fields are overwritten, while
    // service and manufacturer data are merged key by key and never removed.
    if (!record.identifier.empty()) _identifier = std::move(record.identifier);
    _rssi = record.rssi;
    _tx_power = record.tx_power;
    _connectable = record.connectable;
    for (auto& [uuid, data] : record.service_data) _service_data[uuid] = std::move(data);
    for (auto& [company, data] : record.manufacturer_data) _manufacturer_data[company] = std::move(data);
}

void BumblePeripheralImpl::on_state(std::uint8_t state) {
    // Only state 0 is handled, and it marks the link down; the GATT tree is not cleared here.
    if (state != 0) return;
    _connected = false;
    {
        // Notifying under _link_mutex keeps a waiter that has just checked _connected from missing
        // the wake-up.
        std::lock_guard lock(_link_mutex);
        _link_cv.notify_all();
    }
    _on_disconnected();
}

void BumblePeripheralImpl::on_notification(const std::string& service, const std::string& characteristic,
                                           dax::bytearray value, std::uint64_t timestamp) {
    // A zero timestamp means none was given and leaves the previous value in place.
    if (timestamp != 0) _last_notify_ns.exchange(timestamp);
    std::function<void(dax::bytearray)> callback;
    {
        std::lock_guard lock(_tree_mutex);
        // The callback is copied under the lock and run outside it. It may therefore call
        // unsubscribe or other GATT methods of this peripheral, and a concurrent unsubscribe
        // cannot destroy it mid-call.
        if (CharacteristicEntry* entry = _lookup(service, characteristic)) callback = entry->callback;
    }
    if (callback) callback(std::move(value));
}

void BumblePeripheralImpl::on_connection_parameters(float interval, std::uint16_t latency, std::uint16_t timeout) {
    {
        // Stored for replay by set_connection_params_callback, then forwarded with the interval
        // widened to double.
        std::lock_guard lock(_params_mutex);
        _latency = latency;
        _supervision_timeout = timeout;
        _params_known = true;
        _interval = interval;
    }
    _on_connection_params(static_cast<double>(interval), latency, timeout);
}

void BumblePeripheralImpl::set_last_write_perf_ns(std::uint64_t timestamp) {
    // Zero is ignored here, as in on_notification.
    if (timestamp != 0) _last_write_ns.exchange(timestamp);
}

}  // namespace SensorBLE
