/*
 * Holds the state the frame roads share for one peripheral: advertised fields under one mutex, a
 * GATT tree parsed from the connect answer under another, and link counters under a third.
 * connect_link runs a road's request, rebuilds the tree, and sets connected only when no link end
 * was counted since the request began. link_gone counts link ends, wakes disconnect waits, and
 * either calls the disconnected callback or leaves it for the last running connect to call.
 * Subscribing takes two steps: begin_subscription checks the property and notes the tree
 * generation, the road sends its request, and record_subscription keeps the callback only if that
 * generation still stands. Replaced trees and callbacks are swapped into locals, so they are
 * destroyed after their lock is released.
 */
#include "FrameRoadPeripheral.h"

#include "FailureTexts.h"
#include "FrameReader.h"
#include "FrameTypes.h"

#include <utility>

namespace SensorBLE {

// Address and address type are fixed here for good; the other fields are later overwritten or
// merged by update_advertisement.
FrameRoadPeripheral::FrameRoadPeripheral(AdvertisementRecord record)
    : _address(record.address),
      _address_type(record.address_type),
      _identifier(std::move(record.identifier)),
      _rssi(record.rssi),
      _tx_power(record.tx_power),
      _connectable(record.connectable),
      _manufacturer_data(std::move(record.manufacturer_data)),
      _service_data(std::move(record.service_data)) {}

void* FrameRoadPeripheral::native_handle() { return nullptr; }

std::string FrameRoadPeripheral::identifier() {
    std::lock_guard lock(_advertisement_mutex);
    return _identifier;
}

// _address is const, so it is read without the advertisement mutex.
std::string FrameRoadPeripheral::address() { return _address; }

AddressType FrameRoadPeripheral::address_type() { return _address_type; }

std::int16_t FrameRoadPeripheral::rssi() {
    std::lock_guard lock(_advertisement_mutex);
    return _rssi;
}

std::int16_t FrameRoadPeripheral::tx_power() {
    std::lock_guard lock(_advertisement_mutex);
    return _tx_power;
}

std::uint16_t FrameRoadPeripheral::mtu() {
    const std::uint16_t att_mtu = _att_mtu.load();
    // Example: an ATT MTU of 23 gives 20 payload bytes. Values up to 3, including the 0 held
    // before any connect, come back as they are instead of wrapping around.
    return att_mtu <= 3 ? att_mtu : static_cast<std::uint16_t>(att_mtu - 3);
}

// The wait is on _connected under _link_mutex, which link_gone clears and notifies; the result
// tells whether STATE 0 arrived in time.
bool FrameRoadPeripheral::disconnect_and_wait() {
    send_disconnect();
    std::unique_lock lock(_link_mutex);
    return wait_until_disconnected(_link_cv, lock, disconnect_wait_ms(), _connected);
}

void FrameRoadPeripheral::close() {
    // _closed is set first so is_connected and services answer as closed at once; whether the
    // disconnect was acknowledged is not reported.
    _closed = true;
    clear_tree();
    if (_connected.load()) disconnect_and_wait();
}

void FrameRoadPeripheral::disconnect() {
    // Clearing advances the tree generation, so any subscription begun before this call can no
    // longer be recorded.
    clear_tree();
    if (!_connected.load()) return;
    send_disconnect();
    // After close, a disconnect is still sent but neither waits nor raises.
    if (_closed.load()) return;
    std::unique_lock lock(_link_mutex);
    if (!wait_until_disconnected(_link_cv, lock, disconnect_wait_ms(), _connected))
        throw Exception::OperationFailed(text_disconnect_not_acknowledged());
}

void FrameRoadPeripheral::connect_link(const std::function<LinkAnswer()>& request) {
    std::uint64_t ends_before = 0;
    {
        std::lock_guard lock(_link_mutex);
        // While this count is above zero, link_gone holds back the disconnected callback.
        ++_connects_running;
        // This snapshot lets the check after the request see any STATE 0 that arrived while the
        // request was out.
        ends_before = _link_ends;
    }
    // Ends the connect; a link end held back meanwhile goes out now, after
    // the connected callback when there was one.
    auto finish = [this] {
        bool tell = false;
        {
            std::lock_guard lock(_link_mutex);
            // Only the connect that brings the count to zero tells, and the exchange clears the
            // flag so a held end is told once. Example: two overlapping connects and one STATE 0;
            // the first finish goes 2→1 and is silent, the second goes 1→0 and tells.
            tell = --_connects_running == 0 && std::exchange(_link_end_held, false);
        }
        if (tell) _on_disconnected();
    };
    bool up = false;
    try {
        LinkAnswer answer = request();
        // The callbacks of the tree replaced are let go after the lock.
        std::map<std::string, ServiceEntry> dropped;
        {
            std::lock_guard lock(_tree_mutex);
            dropped.swap(_gatt_tree);
            // build_tree also advances the generation, so subscriptions begun on the old tree fail
            // in record_subscription.
            build_tree(answer.table);
        }
        _att_mtu = answer.att_mtu;
        std::lock_guard lock(_link_mutex);
        // Example: ends_before is 4 and a STATE 0 arrives during the request, making _link_ends 5;
        // up is false. The new tree stays built, but connected stays clear and no connected
        // callback runs.
        up = _link_ends == ends_before;
        if (up) _connected = true;
    } catch (...) {
        // A failed request still takes part in the hold-back count and releases any held end
        // before the error propagates.
        finish();
        throw;
    }
    if (up) {
        try {
            // Called with no lock held, so the callback may call back into this peripheral.
            _on_connected();
        } catch (...) {
            finish();
            throw;
        }
    }
    finish();
}

void FrameRoadPeripheral::link_gone() {
    bool hold = false;
    {
        std::lock_guard lock(_link_mutex);
        // Done under the same mutex as the check in connect_link, so a connect either sees this
        // end or has set connected before it is cleared here.
        _connected = false;
        ++_link_ends;
        hold = _connects_running > 0;
        if (hold) _link_end_held = true;
        _link_cv.notify_all();
    }
    // The callback runs outside the lock, so it may start a new connect.
    if (!hold) _on_disconnected();
}

// Table layout read here: u16 service count; per service a string uuid and u16 characteristic
// count; per characteristic a string uuid, u8 property bits, u16 descriptor count and that many
// string descriptors.
void FrameRoadPeripheral::build_tree(FrameReader& reader) {
    _gatt_tree.clear();
    ++_tree_generation;
    // Counts beyond the table make no entries out of nothing.
    const std::uint16_t services = reader.read_u16();
    for (std::uint16_t s = 0; s < services && reader.remaining() > 0; ++s) {
        ServiceEntry service;
        service.uuid = reader.read_str();
        const std::uint16_t characteristics = reader.read_u16();
        for (std::uint16_t c = 0; c < characteristics && reader.remaining() > 0; ++c) {
            CharacteristicEntry entry;
            entry.uuid = reader.read_str();
            entry.properties = reader.read_u8();
            const std::uint16_t descriptors = reader.read_u16();
            for (std::uint16_t d = 0; d < descriptors && reader.remaining() > 0; ++d)
                entry.descriptors.push_back(reader.read_str());
            // A repeated uuid updates the first entry.
            service.characteristics[entry.uuid] = std::move(entry);
        }
        // A repeated service keeps the characteristics of its later occurrence.
        _gatt_tree[service.uuid] = std::move(service);
    }
}

// The generation advances even when the tree was already empty.
void FrameRoadPeripheral::clear_tree() {
    // The callbacks in the tree are let go after the lock.
    std::map<std::string, ServiceEntry> dropped;
    std::lock_guard lock(_tree_mutex);
    dropped.swap(_gatt_tree);
    ++_tree_generation;
}

// A closed peripheral reports not connected even before STATE 0 clears the link flag.
bool FrameRoadPeripheral::is_connected() { return _connected.load() && !_closed.load(); }

bool FrameRoadPeripheral::is_connectable() {
    std::lock_guard lock(_advertisement_mutex);
    return _connectable;
}

bool FrameRoadPeripheral::is_paired() { DefaultBodies::not_supported(); }

void FrameRoadPeripheral::unpair() { DefaultBodies::not_supported(); }

std::vector<Service> FrameRoadPeripheral::services() {
    std::vector<Service> services;
    // After close no tree is reported, even when one is still held.
    if (_closed.load()) return services;
    std::lock_guard lock(_tree_mutex);
    for (const auto& [uuid, service] : _gatt_tree) {
        std::vector<Characteristic> characteristics;
        for (const auto& [char_uuid, entry] : service.characteristics) {
            std::vector<Descriptor> descriptors;
            for (const auto& descriptor : entry.descriptors) descriptors.push_back(DescriptorWrapper(descriptor));
            // Example: properties 18 (16 | 2) makes a characteristic readable and notifiable, but
            // not writable or indicatable.
            characteristics.push_back(CharacteristicWrapper(
                char_uuid, std::move(descriptors), entry.properties & kPropRead, entry.properties & kPropWrite,
                entry.properties & kPropWriteCommand, entry.properties & kPropNotify,
                entry.properties & kPropIndicate));
        }
        services.push_back(ServiceWrapper(uuid, std::move(characteristics)));
    }
    return services;
}

std::vector<Service> FrameRoadPeripheral::advertised_services() {
    std::vector<Service> services;
    std::lock_guard lock(_advertisement_mutex);
    // Service data accumulates across advertisement updates, so a service stays listed once it has
    // been seen.
    for (const auto& [uuid, data] : _service_data) services.push_back(ServiceWrapper(uuid, data));
    return services;
}

std::map<std::uint16_t, dax::bytearray> FrameRoadPeripheral::manufacturer_data() {
    std::lock_guard lock(_advertisement_mutex);
    return _manufacturer_data;
}

dax::bytearray FrameRoadPeripheral::read_descriptor(const std::string&, const std::string&, const std::string&) {
    DefaultBodies::not_supported();
}

void FrameRoadPeripheral::write_descriptor(const std::string&, const std::string&, const std::string&,
                                           const dax::bytearray&) {
    DefaultBodies::not_supported();
}

// Unlike find_characteristic, a miss gives null instead of raising; for event paths where an
// unknown characteristic is not an error.
FrameRoadPeripheral::CharacteristicEntry* FrameRoadPeripheral::lookup(const std::string& service,
                                                                     const std::string& characteristic) {
    const auto s = _gatt_tree.find(service);
    if (s == _gatt_tree.end()) return nullptr;
    const auto c = s->second.characteristics.find(characteristic);
    return c == s->second.characteristics.end() ? nullptr : &c->second;
}

FrameRoadPeripheral::CharacteristicEntry& FrameRoadPeripheral::find_characteristic(
    const std::string& service, const std::string& characteristic) {
    const auto s = _gatt_tree.find(service);
    if (s == _gatt_tree.end()) throw Exception::ServiceNotFound(service);
    const auto c = s->second.characteristics.find(characteristic);
    if (c == s->second.characteristics.end()) throw Exception::CharacteristicNotFound(characteristic);
    return c->second;
}

void FrameRoadPeripheral::require_property(const std::string& service, const std::string& characteristic,
                                           std::uint8_t property) {
    std::lock_guard lock(_tree_mutex);
    if (!(find_characteristic(service, characteristic).properties & property))
        throw Exception::OperationNotSupported();
}

std::optional<std::uint64_t> FrameRoadPeripheral::begin_subscription(const std::string& service,
                                                                      const std::string& characteristic,
                                                                      std::function<void(dax::bytearray)>& callback,
                                                                      bool indicate) {
    std::lock_guard lock(_tree_mutex);
    CharacteristicEntry& entry = find_characteristic(service, characteristic);
    if (!(entry.properties & (indicate ? kPropIndicate : kPropNotify))) throw Exception::OperationNotSupported();
    // The entry stays unsubscribed until record_subscription marks it after the peer confirms.
    if (!entry.subscribed) return _tree_generation;
    // The caller gets the old callback back in `callback`, to be destroyed after the lock is
    // released.
    entry.callback.swap(callback);
    return std::nullopt;
}

void FrameRoadPeripheral::record_subscription(std::uint64_t generation, const std::string& service,
                                              const std::string& characteristic,
                                              std::function<void(dax::bytearray)> callback) {
    {
        std::lock_guard lock(_tree_mutex);
        // Only the tree the request began in holds its entry; a rebuilt one
        // has an entry of the same name on a link that was never subscribed.
        CharacteristicEntry* entry = generation == _tree_generation ? lookup(service, characteristic) : nullptr;
        if (entry) {
            // A callback this replaces goes with `callback`, after the lock.
            entry->callback.swap(callback);
            entry->subscribed = true;
            return;
        }
    }
    // Raised after the lock is released; the unused callback is destroyed when this call returns.
    throw Exception::NotConnected();
}

bool FrameRoadPeripheral::is_subscribed(const std::string& service, const std::string& characteristic) {
    std::lock_guard lock(_tree_mutex);
    return find_characteristic(service, characteristic).subscribed;
}

void FrameRoadPeripheral::refuse_oversized(const dax::bytearray& data) {
    // Example: 65535 bytes pass and 65536 are refused.
    if (data.size() > kMaxPackedBytes)
        throw Exception::OperationFailed(text_value_too_long(data.size(), kMaxPackedBytes));
}

void FrameRoadPeripheral::deliver_notification(const std::string& service, const std::string& characteristic,
                                               dax::bytearray value) {
    std::function<void(dax::bytearray)> callback;
    {
        std::lock_guard lock(_tree_mutex);
        // Copied under the lock and called outside it, so the callback may subscribe or
        // disconnect, and replacing it meanwhile does not destroy the copy in use.
        if (CharacteristicEntry* entry = lookup(service, characteristic)) callback = entry->callback;
    }
    if (callback) callback(std::move(value));
}

void FrameRoadPeripheral::set_connected_callback(std::function<void()> on_connected) {
    // An empty function clears the stored callback instead of storing an empty one.
    if (on_connected)
        _on_connected.set(std::move(on_connected));
    else
        _on_connected.clear();
}

void FrameRoadPeripheral::set_disconnected_callback(std::function<void()> on_disconnected) {
    if (on_disconnected)
        _on_disconnected.set(std::move(on_disconnected));
    else
        _on_disconnected.clear();
}

// The requested kind is ignored.
void FrameRoadPeripheral::set_preferred_connection_parameters(int) {}

void FrameRoadPeripheral::update_advertisement(AdvertisementRecord record) {
    std::lock_guard lock(_advertisement_mutex);
    // An empty name in an update keeps the last one. RSSI, TX power and connectable are
    // overwritten, while service and manufacturer data are merged per key and never removed.
    if (!record.identifier.empty()) _identifier = std::move(record.identifier);
    _rssi = record.rssi;
    _tx_power = record.tx_power;
    _connectable = record.connectable;
    for (auto& [uuid, data] : record.service_data) _service_data[uuid] = std::move(data);
    for (auto& [company, data] : record.manufacturer_data) _manufacturer_data[company] = std::move(data);
}

}  // namespace SensorBLE
