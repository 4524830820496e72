/*
 * Represents one remote device on the helper path, turning each GATT operation into a frame sent
 * to the shared helper process. Reads, request writes, subscribes and unsubscribes use ask, which
 * waits for the answer carrying the same request id; write commands and disconnects are sent
 * without waiting. connect fills the GATT tree from the CONNECT_RESULT answer. Later operations
 * check that tree for property bits before sending anything, and disconnect and close clear it.
 * Link events arrive through on_link_state, on_helper_lost and on_notification; link_gone clears
 * _connected, wakes a disconnect that is waiting and runs the disconnected callback.
 */
#include "HelperPeripheralImpl.h"

#include <optional>

#include "FailureTexts.h"
#include "FrameReader.h"
#include "FrameTypes.h"
#include "FrameWriter.h"
#include "HelperProcess.h"

namespace SensorBLE {

namespace {

// These are bits of each characteristic's properties byte from the tree, tested by services() and
// by every operation before it sends a frame.
constexpr std::uint8_t kPropRead = 2;
constexpr std::uint8_t kPropWriteCommand = 4;
constexpr std::uint8_t kPropWrite = 8;
constexpr std::uint8_t kPropNotify = 16;
constexpr std::uint8_t kPropIndicate = 32;

// Shared by every helper peripheral and read under the mutex on each call, so a test's new timings
// apply to the very next wait.
std::mutex g_timings_mutex;
HelperPeripheralImpl::Timings g_timings;

HelperProcess& helper() { return HelperProcess::instance(); }

std::uint8_t code(FrameType type) { return static_cast<std::uint8_t>(type); }

// The answer after the request id when one of the `expected` type came in time.
std::optional<FrameReader> ask(FrameType type, FrameWriter& payload, std::uint32_t id, int timeout_ms,
                               FrameType expected) {
    std::uint8_t answer_type = 0;
    std::vector<std::uint8_t> answer;
    // A failed request (such as a timeout) and an answer of the wrong type both yield nullopt, so
    // callers cannot tell them apart.
    if (!helper().request(code(type), payload.bytes(), id, timeout_ms, answer_type, answer)) return std::nullopt;
    if (answer_type != code(expected)) return std::nullopt;
    return FrameReader(std::move(answer));
}

void refuse_oversized(const dax::bytearray& data) {
    // Checked before any frame is built. A value exactly kMaxPackedBytes long is still accepted.
    if (data.size() > kMaxPackedBytes)
        throw Exception::OperationFailed(text_value_too_long(data.size(), kMaxPackedBytes));
}

}  // namespace

// The adapter also uses this text when starting a scan fails.
std::string text_helper_start_failed() { return "Failed to start the quasset process."; }

void HelperPeripheralImpl::set_timings_for_testing(const Timings& timings) {
    std::lock_guard lock(g_timings_mutex);
    g_timings = timings;
}

HelperPeripheralImpl::Timings HelperPeripheralImpl::timings() {
    std::lock_guard lock(g_timings_mutex);
    return g_timings;
}

std::shared_ptr<HelperPeripheralImpl> HelperPeripheralImpl::create(AdvertisementRecord record) {
    // The address is copied first because the record is moved into the constructor. Registration
    // lets the helper route frames for this address to this object.
    const std::string address = record.address;
    auto peripheral = std::make_shared<HelperPeripheralImpl>(Token{}, std::move(record));
    helper().register_peripheral(address, peripheral);
    return peripheral;
}

HelperPeripheralImpl::HelperPeripheralImpl(Token, AdvertisementRecord record)
    : _address(record.address),
      _address_type(record.address_type),
      _identifier(std::move(record.identifier)),
      _rssi(record.rssi),
      _tx_power(record.tx_power),
      _connectable(record.connectable),
      _manufacturer_data(std::move(record.manufacturer_data)),
      _service_data(std::move(record.service_data)) {}

HelperPeripheralImpl::~HelperPeripheralImpl() { helper().unregister_peripheral(_address, this); }

void* HelperPeripheralImpl::native_handle() { return nullptr; }

std::string HelperPeripheralImpl::identifier() {
    std::lock_guard lock(_advertisement_mutex);
    return _identifier;
}

std::string HelperPeripheralImpl::address() { return _address; }

AddressType HelperPeripheralImpl::address_type() { return _address_type; }

std::int16_t HelperPeripheralImpl::rssi() {
    std::lock_guard lock(_advertisement_mutex);
    return _rssi;
}

std::int16_t HelperPeripheralImpl::tx_power() {
    std::lock_guard lock(_advertisement_mutex);
    return _tx_power;
}

std::uint16_t HelperPeripheralImpl::mtu() {
    // Example: an ATT MTU of 247 gives 244 usable bytes. Before any connect the value is 0, and 0
    // is returned unchanged.
    const std::uint16_t att_mtu = _att_mtu.load();
    // The ATT header takes 3 bytes of every packet.
    return att_mtu <= 3 ? att_mtu : static_cast<std::uint16_t>(att_mtu - 3);
}

// Sends DISCONNECT without checking the link, then waits up to disconnect_ms for _connected to
// drop. Only close calls this, and it ignores the result.
bool HelperPeripheralImpl::disconnect_and_wait() {
    FrameWriter payload;
    payload.put_str(_address);
    helper().send(code(FrameType::DISCONNECT), payload.bytes());
    std::unique_lock lock(_connection_mutex);
    return wait_until_disconnected(_disconnect_signal, lock, timings().disconnect_ms, _connected);
}

void HelperPeripheralImpl::close() {
    // Setting _closed first makes operations that start afterwards return early, and makes a
    // concurrent disconnect skip its wait. Clearing the tree drops all notification callbacks.
    _closed = true;
    {
        std::lock_guard lock(_tree_mutex);
        _gatt_tree.clear();
    }
    if (_connected.load()) disconnect_and_wait();
}

// Answer layout: ok byte, ATT MTU, error text, then the tree. The tree and MTU are stored before
// _connected is set and the callback runs, so a connected callback already sees services() and
// mtu().
void HelperPeripheralImpl::connect() {
    if (_closed.load()) return;
    if (!helper().running() && !helper().start()) throw Exception::OperationFailed(text_helper_start_failed());
    const std::uint32_t id = helper().next_request_id();
    FrameWriter payload;
    payload.put_u32(id).put_str(_address);
    auto answer = ask(FrameType::CONNECT, payload, id, timings().connect_ms, FrameType::CONNECT_RESULT);
    if (!answer) throw Exception::OperationFailed(text_connect_failed());
    const std::uint8_t ok = answer->read_u8();
    const std::uint16_t att_mtu = answer->read_u16();
    const std::string error = answer->read_str();
    if (!ok) throw Exception::OperationFailed(error.empty() ? text_connect_failed() : error);
    {
        std::lock_guard lock(_tree_mutex);
        build_tree(*answer);
    }
    _att_mtu = att_mtu;
    _connected = true;
    _on_connected();
}

// Layout: service count, then for each service its uuid and characteristic count. Each
// characteristic has a uuid, a properties byte, a descriptor count and the descriptor uuids.
// Clearing first means a reconnect starts without old callbacks or subscribed flags.
void HelperPeripheralImpl::build_tree(FrameReader& reader) {
    _gatt_tree.clear();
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

// The tree is cleared even when no link exists. A closed peripheral sends DISCONNECT but skips the
// wait; otherwise a STATE 0 that does not arrive within disconnect_ms throws.
void HelperPeripheralImpl::disconnect() {
    {
        std::lock_guard lock(_tree_mutex);
        _gatt_tree.clear();
    }
    if (!_connected.load()) return;
    FrameWriter payload;
    payload.put_str(_address);
    helper().send(code(FrameType::DISCONNECT), payload.bytes());
    if (_closed.load()) return;
    std::unique_lock lock(_connection_mutex);
    if (!wait_until_disconnected(_disconnect_signal, lock, timings().disconnect_ms, _connected))
        throw Exception::OperationFailed(text_disconnect_not_acknowledged());
}

// A closed peripheral reports not connected even while its link is still up.
bool HelperPeripheralImpl::is_connected() { return _connected.load() && !_closed.load(); }

bool HelperPeripheralImpl::is_connectable() {
    std::lock_guard lock(_advertisement_mutex);
    return _connectable;
}

bool HelperPeripheralImpl::is_paired() { DefaultBodies::not_supported(); }

void HelperPeripheralImpl::unpair() { DefaultBodies::not_supported(); }

// Builds a copy under the lock, mapping property bits to flags. It is empty when closed or before
// a connect has filled the tree.
std::vector<Service> HelperPeripheralImpl::services() {
    std::vector<Service> services;
    if (_closed.load()) return services;
    std::lock_guard lock(_tree_mutex);
    for (const auto& [uuid, service] : _gatt_tree) {
        std::vector<Characteristic> characteristics;
        for (const auto& [char_uuid, entry] : service.characteristics) {
            std::vector<Descriptor> descriptors;
            for (const auto& descriptor : entry.descriptors) descriptors.push_back(DescriptorWrapper(descriptor));
            characteristics.push_back(CharacteristicWrapper(
                char_uuid, std::move(descriptors), entry.properties & kPropRead, entry.properties & kPropWrite,
                entry.properties & kPropWriteCommand, entry.properties & kPropNotify,
                entry.properties & kPropIndicate));
        }
        services.push_back(ServiceWrapper(uuid, std::move(characteristics)));
    }
    return services;
}

std::vector<Service> HelperPeripheralImpl::advertised_services() {
    std::vector<Service> services;
    std::lock_guard lock(_advertisement_mutex);
    // The adapter fills service_data with empty values, so this mostly lists uuids.
    for (const auto& [uuid, data] : _service_data) services.push_back(ServiceWrapper(uuid, data));
    return services;
}

std::map<std::uint16_t, dax::bytearray> HelperPeripheralImpl::manufacturer_data() {
    std::lock_guard lock(_advertisement_mutex);
    return _manufacturer_data;
}

dax::bytearray HelperPeripheralImpl::read_descriptor(const std::string&, const std::string&, const std::string&) {
    DefaultBodies::not_supported();
}

// Returns null instead of throwing, for notifications that arrive after the tree was cleared.
// Caller holds _tree_mutex.
HelperPeripheralImpl::CharacteristicEntry* HelperPeripheralImpl::lookup(const std::string& service,
                                                                       const std::string& characteristic) {
    const auto s = _gatt_tree.find(service);
    if (s == _gatt_tree.end()) return nullptr;
    const auto c = s->second.characteristics.find(characteristic);
    return c == s->second.characteristics.end() ? nullptr : &c->second;
}

// Caller holds _tree_mutex. An unknown service or characteristic throws the matching not-found
// exception.
HelperPeripheralImpl::CharacteristicEntry& HelperPeripheralImpl::find_characteristic(
    const std::string& service, const std::string& characteristic) {
    const auto s = _gatt_tree.find(service);
    if (s == _gatt_tree.end()) throw Exception::ServiceNotFound(service);
    const auto c = s->second.characteristics.find(characteristic);
    if (c == s->second.characteristics.end()) throw Exception::CharacteristicNotFound(characteristic);
    return c->second;
}

// The property check holds the lock only briefly, and the request runs without it so notifications
// are not blocked while waiting. The answer is an ok byte followed by the value.
dax::bytearray HelperPeripheralImpl::read(const std::string& service, const std::string& characteristic) {
    if (_closed.load()) return {};
    {
        std::lock_guard lock(_tree_mutex);
        if (!(find_characteristic(service, characteristic).properties & kPropRead))
            throw Exception::OperationNotSupported();
    }
    const std::uint32_t id = helper().next_request_id();
    FrameWriter payload;
    payload.put_u32(id).put_str(_address).put_str(service).put_str(characteristic);
    auto answer = ask(FrameType::READ, payload, id, timings().gatt_ms, FrameType::READ_RESULT);
    if (!answer || !answer->read_u8()) throw Exception::OperationFailed(text_read_failed());
    return answer->read_packed_bytes();
}

void HelperPeripheralImpl::write_request(const std::string& service, const std::string& characteristic,
                                         const dax::bytearray& data) {
    if (_closed.load()) return;
    {
        std::lock_guard lock(_tree_mutex);
        if (!(find_characteristic(service, characteristic).properties & kPropWrite))
            throw Exception::OperationNotSupported();
    }
    refuse_oversized(data);
    const std::uint32_t id = helper().next_request_id();
    FrameWriter payload;
    payload.put_u32(id).put_str(_address).put_str(service).put_str(characteristic).put_packed_bytes(data);
    // A CMD_RESULT answer carries an ok byte and an error text; a non-empty text replaces the
    // default message.
    auto answer = ask(FrameType::WRITE_REQ, payload, id, timings().gatt_ms, FrameType::CMD_RESULT);
    if (!answer) throw Exception::OperationFailed(text_write_failed());
    const std::uint8_t ok = answer->read_u8();
    const std::string error = answer->read_str();
    if (!ok) throw Exception::OperationFailed(error.empty() ? text_write_failed() : error);
}

void HelperPeripheralImpl::write_command(const std::string& service, const std::string& characteristic,
                                         const dax::bytearray& data) {
    if (_closed.load()) return;
    {
        std::lock_guard lock(_tree_mutex);
        if (!(find_characteristic(service, characteristic).properties & kPropWriteCommand))
            throw Exception::OperationNotSupported();
    }
    refuse_oversized(data);
    FrameWriter payload;
    // No request id is needed because no answer is expected.
    payload.put_str(_address).put_str(service).put_str(characteristic).put_packed_bytes(data);
    // Fire and forget: a helper that is not running simply gets nothing.
    helper().send(code(FrameType::WRITE_CMD), payload.bytes());
}

void HelperPeripheralImpl::notify(const std::string& service, const std::string& characteristic,
                                  std::function<void(dax::bytearray)> callback) {
    subscribe_characteristic(service, characteristic, std::move(callback), false);
}

void HelperPeripheralImpl::indicate(const std::string& service, const std::string& characteristic,
                                    std::function<void(dax::bytearray)> callback) {
    subscribe_characteristic(service, characteristic, std::move(callback), true);
}

// If already subscribed, only the callback is replaced and no frame is sent. The lock is released
// during the request. If a disconnect clears the tree in the meantime, the second lookup throws a
// not-found exception.
void HelperPeripheralImpl::subscribe_characteristic(const std::string& service, const std::string& characteristic,
                                                    std::function<void(dax::bytearray)> callback, bool indicate) {
    if (_closed.load()) return;
    {
        std::lock_guard lock(_tree_mutex);
        CharacteristicEntry& entry = find_characteristic(service, characteristic);
        if (!(entry.properties & (indicate ? kPropIndicate : kPropNotify))) throw Exception::OperationNotSupported();
        if (entry.subscribed) {
            entry.callback = std::move(callback);
            return;
        }
    }
    const std::uint32_t id = helper().next_request_id();
    FrameWriter payload;
    payload.put_u32(id).put_str(_address).put_str(service).put_str(characteristic).put_u8(indicate ? 1 : 0);
    auto answer = ask(FrameType::SUBSCRIBE, payload, id, timings().gatt_ms, FrameType::CMD_RESULT);
    if (!answer) throw Exception::OperationFailed(text_subscribe_failed());
    const std::uint8_t ok = answer->read_u8();
    const std::string error = answer->read_str();
    if (!ok) throw Exception::OperationFailed(error.empty() ? text_subscribe_failed() : error);
    std::lock_guard lock(_tree_mutex);
    CharacteristicEntry& entry = find_characteristic(service, characteristic);
    entry.callback = std::move(callback);
    entry.subscribed = true;
}

void HelperPeripheralImpl::unsubscribe(const std::string& service, const std::string& characteristic) {
    if (_closed.load()) return;
    {
        std::lock_guard lock(_tree_mutex);
        // A characteristic that is not subscribed sends no frame.
        if (!find_characteristic(service, characteristic).subscribed) return;
    }
    const std::uint32_t id = helper().next_request_id();
    FrameWriter payload;
    payload.put_u32(id).put_str(_address).put_str(service).put_str(characteristic);
    // Whatever comes back (or nothing), the subscription ends here.
    ask(FrameType::UNSUBSCRIBE, payload, id, timings().gatt_ms, FrameType::CMD_RESULT);
    // Declared before the lock guard, so the old callback and whatever it captures are destroyed
    // after _tree_mutex is released.
    std::function<void(dax::bytearray)> dropped;
    std::lock_guard lock(_tree_mutex);
    CharacteristicEntry& entry = find_characteristic(service, characteristic);
    dropped.swap(entry.callback);
    entry.subscribed = false;
}

void HelperPeripheralImpl::write_descriptor(const std::string&, const std::string&, const std::string&,
                                            const dax::bytearray&) {
    DefaultBodies::not_supported();
}

void HelperPeripheralImpl::set_connected_callback(std::function<void()> on_connected) {
    // An empty function clears the callback.
    if (on_connected)
        _on_connected.set(std::move(on_connected));
    else
        _on_connected.clear();
}

void HelperPeripheralImpl::set_disconnected_callback(std::function<void()> on_disconnected) {
    if (on_disconnected)
        _on_disconnected.set(std::move(on_disconnected));
    else
        _on_disconnected.clear();
}

// Connection parameters and timing stamps are not provided on this path; the two stamp getters
// always return 0.
void HelperPeripheralImpl::set_connection_params_callback(std::function<void(double, int, int)>) {}

void HelperPeripheralImpl::set_preferred_connection_parameters(int) {}

std::uint64_t HelperPeripheralImpl::last_notify_perf_ns() { return 0; }

std::uint64_t HelperPeripheralImpl::last_write_perf_ns() { return 0; }

// An empty name keeps the old one. Service and manufacturer data are merged per key and never
// removed, while RSSI, power and connectable are replaced.
void HelperPeripheralImpl::update_advertisement(AdvertisementRecord record) {
    std::lock_guard lock(_advertisement_mutex);
    if (!record.identifier.empty()) _identifier = std::move(record.identifier);
    _rssi = record.rssi;
    _tx_power = record.tx_power;
    _connectable = record.connectable;
    for (auto& [uuid, data] : record.service_data) _service_data[uuid] = std::move(data);
    for (auto& [company, data] : record.manufacturer_data) _manufacturer_data[company] = std::move(data);
}

void HelperPeripheralImpl::link_gone() {
    // _connected is cleared before the notify, and the notify happens under _connection_mutex, so
    // a disconnect that checks and then waits cannot miss the wake-up. The callback runs after the
    // lock is released.
    _connected = false;
    {
        std::lock_guard lock(_connection_mutex);
        _disconnect_signal.notify_all();
    }
    _on_disconnected();
}

void HelperPeripheralImpl::on_link_state(std::uint8_t state) {
    // Only state 0 is acted on; other states are ignored.
    if (state == 0) link_gone();
}

void HelperPeripheralImpl::on_helper_lost() {
    // The check keeps a helper loss from reporting a disconnect for a peripheral that was not
    // connected.
    if (_connected.load()) link_gone();
}

void HelperPeripheralImpl::on_notification(const std::string& service, const std::string& characteristic,
                                           dax::bytearray value) {
    // The callback is copied under the lock and run after it, so it may call back into the
    // peripheral, for example to unsubscribe. Values for unknown or unsubscribed characteristics
    // are dropped.
    std::function<void(dax::bytearray)> callback;
    {
        std::lock_guard lock(_tree_mutex);
        if (CharacteristicEntry* entry = lookup(service, characteristic)) callback = entry->callback;
    }
    if (callback) callback(std::move(value));
}

}  // namespace SensorBLE
