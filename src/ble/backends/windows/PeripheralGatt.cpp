// GATT client side of the WinRT peripheral: service list, reads, writes and
// subscriptions over the tree that discovery built.
#include <utility>

#include "HiddenText.h"
#include "PeripheralImpl.h"
#include "PeripheralLog.h"
#include "Utils.h"

namespace SensorBLE {

namespace {

namespace wdb = winrt::Windows::Devices::Bluetooth;
namespace gatt = winrt::Windows::Devices::Bluetooth::GenericAttributeProfile;
using Logging::Level;

// Each constant is one bit of the characteristic's CharacteristicProperties flags, and require()
// and services() test only that bit, so each value must stay a single bit of that enum.
constexpr std::uint32_t kRead = 0x02;
constexpr std::uint32_t kWriteWithoutResponse = 0x04;
constexpr std::uint32_t kWrite = 0x08;
constexpr std::uint32_t kNotify = 0x10;
constexpr std::uint32_t kIndicate = 0x20;

// These values are cast to the platform's client-configuration descriptor enum and written to the
// characteristic: 0 turns value delivery off, 1 asks for notifications and 2 asks for indications.
constexpr std::int32_t kCccdNone = 0;
constexpr std::int32_t kCccdNotify = 1;
constexpr std::int32_t kCccdIndicate = 2;

// _subscribe logs this warning when a new subscription displaces an earlier one; the template
// argument must equal the literal's length without its terminator, or the constructor does not
// compile.
constexpr HiddenText<87> kReplacingHandler(
    "_subscribe: a value-changed handler was already registered; it is replaced by this one.");

std::uint32_t properties_of(const gatt::GattCharacteristic& characteristic) {
    return static_cast<std::uint32_t>(characteristic.CharacteristicProperties());
}

// This check runs before any I/O, so an operation the characteristic does not offer fails with
// OperationNotSupported rather than a platform status; for example, properties 0x12 pass kRead and
// kNotify but throw for kWrite.
void require(const gatt::GattCharacteristic& characteristic, std::uint32_t bit) {
    if ((properties_of(characteristic) & bit) == 0) throw Exception::OperationNotSupported();
}

int status_number(gatt::GattCommunicationStatus status) { return static_cast<int>(status); }

}  // namespace

// Call this only with _gatt_mutex held. It closes the gate first, so a value already on its way to
// the old handler is dropped. It then empties the token and handler, leaving token 0 as the mark
// for no registration. The platform-side revocation is left to _revoke, which runs outside the
// lock.
WinRtPeripheralImpl::Registration WinRtPeripheralImpl::_take_registration(CharacteristicEntry& entry) {
    if (entry.value_gate) {
        entry.value_gate->store(false);
        entry.value_gate.reset();
    }
    return {entry.characteristic, std::exchange(entry.value_changed_token, 0),
            std::exchange(entry.value_changed_handler, nullptr)};
}

// Token 0 means nothing was registered, so a default or already-taken Registration revokes
// nothing; callers invoke this after releasing _gatt_mutex.
void WinRtPeripheralImpl::_revoke(const Registration& registration) {
    if (registration.token != 0) registration.characteristic.ValueChanged(winrt::event_token{registration.token});
}

// The token comparison and the take happen under one lock, so a caller holding an older token
// cannot remove the handler of a newer subscription.
void WinRtPeripheralImpl::_withdraw(CharacteristicEntry& entry, std::int64_t token) {
    Registration registration;
    {
        std::lock_guard lock(_gatt_mutex);
        // Another owner (the tree's emptying, a later subscription) took it already.
        if (entry.value_changed_token != token) return;
        registration = _take_registration(entry);
    }
    _revoke(registration);
}

// Returns a copy of the map, so callers walk it without the lock; the characteristic entries are
// shared pointers and so remain shared with the live tree.
std::map<std::string, WinRtPeripheralImpl::ServiceEntry> WinRtPeripheralImpl::_gatt_snapshot() {
    std::lock_guard lock(_gatt_mutex);
    return _gatt_tree;
}

// Keys are the UUID strings guid_to_string produced during discovery. Unknown keys throw
// ServiceNotFound or CharacteristicNotFound. The returned pointer keeps the entry alive even if
// the tree is emptied afterwards.
std::shared_ptr<WinRtPeripheralImpl::CharacteristicEntry> WinRtPeripheralImpl::_find_characteristic(
    const std::string& service, const std::string& characteristic) {
    std::lock_guard lock(_gatt_mutex);
    auto s = _gatt_tree.find(service);
    if (s == _gatt_tree.end()) throw Exception::ServiceNotFound(service);
    auto c = s->second.characteristics.find(characteristic);
    if (c == s->second.characteristics.end()) throw Exception::CharacteristicNotFound(characteristic);
    return c->second;
}

WinRtPeripheralImpl::GattDescriptor WinRtPeripheralImpl::_find_descriptor(const std::string& service,
                                                                          const std::string& characteristic,
                                                                          const std::string& descriptor) {
    // The descriptor map is read after _find_characteristic has released the lock; only discovery
    // fills it.
    const auto entry = _find_characteristic(service, characteristic);
    auto d = entry->descriptors.find(descriptor);
    if (d == entry->descriptors.end()) throw Exception::DescriptorNotFound(descriptor);
    return d->second;
}

// Works from a snapshot, so property queries run without the lock. It is empty when closed or
// before discovery; each flag is the masked bit and is true when nonzero.
std::vector<Service> WinRtPeripheralImpl::services() {
    std::vector<Service> list;
    if (_closed) return list;
    for (const auto& [service_uuid, service] : _gatt_snapshot()) {
        std::vector<Characteristic> characteristics;
        for (const auto& [characteristic_uuid, entry] : service.characteristics) {
            std::vector<Descriptor> descriptors;
            for (const auto& [descriptor_uuid, descriptor] : entry->descriptors)
                descriptors.push_back(DescriptorWrapper(descriptor_uuid));
            const std::uint32_t properties = properties_of(entry->characteristic);
            characteristics.push_back(CharacteristicWrapper(
                characteristic_uuid, std::move(descriptors), properties & kRead, properties & kWrite,
                properties & kWriteWithoutResponse, properties & kNotify, properties & kIndicate));
        }
        list.push_back(ServiceWrapper(service_uuid, std::move(characteristics)));
    }
    return list;
}

dax::bytearray WinRtPeripheralImpl::read(const std::string& service, const std::string& characteristic) {
    if (_closed) return {};
    const auto entry = _find_characteristic(service, characteristic);
    require(entry->characteristic, kRead);
    // Uncached mode makes the platform read the value from the device. Any status other than
    // Success is logged with its number and raised as OperationFailed; a closed peripheral returns
    // an empty array instead.
    const auto result = async_get(entry->characteristic.ReadValueAsync(wdb::BluetoothCacheMode::Uncached));
    if (result.Status() != gatt::GattCommunicationStatus::Success) {
        log_peripheral(Level::WARNING, __LINE__, "read", "read failed: {} {}/{} status={}", _address, service,
                       characteristic, status_number(result.Status()));
        throw Exception::OperationFailed();
    }
    return ibuffer_to_bytearray(result.Value());
}

dax::bytearray WinRtPeripheralImpl::read_descriptor(const std::string& service, const std::string& characteristic,
                                                    const std::string& descriptor) {
    if (_closed) return {};
    const GattDescriptor target = _find_descriptor(service, characteristic, descriptor);
    // Unlike read(), no property is checked and a failed status is not logged.
    const auto result = async_get(target.ReadValueAsync(wdb::BluetoothCacheMode::Uncached));
    if (result.Status() != gatt::GattCommunicationStatus::Success) throw Exception::OperationFailed();
    return ibuffer_to_bytearray(result.Value());
}

// with_response picks both the property bit that must be present and the write option, so a
// characteristic offering only write-without-response rejects write_request.
void WinRtPeripheralImpl::_write(const char* function, const std::string& service, const std::string& characteristic,
                                 const dax::bytearray& data, bool with_response) {
    if (_closed) return;
    const auto entry = _find_characteristic(service, characteristic);
    require(entry->characteristic, with_response ? kWrite : kWriteWithoutResponse);
    const auto buffer = bytearray_to_ibuffer(data);
    const auto option = with_response ? gatt::GattWriteOption::WriteWithResponse : gatt::GattWriteOption::WriteWithoutResponse;
    const auto status = async_get(entry->characteristic.WriteValueAsync(buffer, option));
    if (status != gatt::GattCommunicationStatus::Success) {
        if (with_response)
            log_peripheral(Level::WARNING, __LINE__, function, "write_request failed: {} {}/{} status={}", _address,
                           service, characteristic, status_number(status));
        else
            log_peripheral(Level::WARNING, __LINE__, function, "write_command failed: {} {}/{} status={}", _address,
                           service, characteristic, status_number(status));
        throw Exception::OperationFailed();
    }
}

void WinRtPeripheralImpl::write_request(const std::string& service, const std::string& characteristic,
                                        const dax::bytearray& data) {
    _write("write_request", service, characteristic, data, true);
}

void WinRtPeripheralImpl::write_command(const std::string& service, const std::string& characteristic,
                                        const dax::bytearray& data) {
    _write("write_command", service, characteristic, data, false);
}

void WinRtPeripheralImpl::write_descriptor(const std::string& service, const std::string& characteristic,
                                           const std::string& descriptor, const dax::bytearray& data) {
    if (_closed) return;
    const GattDescriptor target = _find_descriptor(service, characteristic, descriptor);
    const auto result = async_get(target.WriteValueWithResultAsync(bytearray_to_ibuffer(data)));
    if (result.Status() != gatt::GattCommunicationStatus::Success) throw Exception::OperationFailed();
}

void WinRtPeripheralImpl::notify(const std::string& service, const std::string& characteristic,
                                 std::function<void(dax::bytearray)> callback) {
    if (_closed) return;
    initialize_winrt();
    // notify() and indicate() differ only in the property bit they demand and the descriptor value
    // they write.
    _subscribe(service, characteristic, std::move(callback), kNotify, kCccdNotify);
}

void WinRtPeripheralImpl::indicate(const std::string& service, const std::string& characteristic,
                                   std::function<void(dax::bytearray)> callback) {
    if (_closed) return;
    initialize_winrt();
    _subscribe(service, characteristic, std::move(callback), kIndicate, kCccdIndicate);
}

void WinRtPeripheralImpl::_subscribe(const std::string& service, const std::string& characteristic,
                                     std::function<void(dax::bytearray)> callback, std::uint32_t property,
                                     std::int32_t descriptor_value) {
    // The steps run in this order: take out any earlier handler, register the new one, publish it
    // in the entry, then write the descriptor. A handler therefore exists before the device is
    // asked to start sending.
    const auto entry = _find_characteristic(service, characteristic);
    require(entry->characteristic, property);
    Registration replaced;
    {
        std::lock_guard lock(_gatt_mutex);
        // A characteristic has at most one handler, so an existing one is taken out here and
        // revoked, with a warning, outside the lock.
        if (entry->value_changed_token != 0) replaced = _take_registration(*entry);
    }
    if (replaced.token != 0) {
        log_peripheral_text(Level::WARNING, __LINE__, "_subscribe", kReplacingHandler.str());
        _revoke(replaced);
    }
    // A copy of this callable goes into the platform handler; the original is kept in the entry
    // next to the token.
    auto handler = [callback](const GattCharacteristic&, const GattValueChangedEventArgs& args) {
        callback(ibuffer_to_bytearray(args.CharacteristicValue()));
    };
    // The gate is shared by the entry and the platform lambda; _take_registration sets it to
    // false, so a lambda still running after revocation drops its value.
    auto gate = std::make_shared<std::atomic<bool>>(true);
    const Registration mine{
        entry->characteristic,
        entry->characteristic
            .ValueChanged([handler, gate](const GattCharacteristic& sender, const GattValueChangedEventArgs& args) {
                if (!gate->load()) return;
                // A value whose delivery fails is lost; the registration stays.
                try {
                    handler(sender, args);
                } catch (...) {
                }
            })
            .value,
        {}};
    // Between the two locked sections, _clear_gatt_tree may have emptied the tree (in_tree false)
    // or another _subscribe may have installed its own registration, which is taken out here.
    bool in_tree = false;
    {
        std::lock_guard lock(_gatt_mutex);
        in_tree = entry->in_tree;
        if (in_tree) {
            // Of two subscriptions that met here, the later one stands.
            replaced = _take_registration(*entry);
            entry->value_changed_handler = std::move(handler);
            entry->value_changed_token = mine.token;
            entry->value_gate = gate;
        }
    }
    // This is a no-op when nothing was displaced, because replaced then carries token 0.
    _revoke(replaced);
    if (!in_tree) {
        // The link went while the registration was made.
        gate->store(false);
        _revoke(mine);
        throw Exception::NotConnected();
    }

    // If the descriptor write throws or fails, _withdraw removes this subscription's handler only
    // if the token still matches, so a handler installed meanwhile by someone else stays.
    gatt::GattCommunicationStatus status;
    try {
        status = async_get(entry->characteristic.WriteClientCharacteristicConfigurationDescriptorWithResultAsync(
                               static_cast<gatt::GattClientCharacteristicConfigurationDescriptorValue>(descriptor_value)))
                     .Status();
    } catch (...) {
        // Without a confirmed subscription no handler stays behind.
        _withdraw(*entry, mine.token);
        throw;
    }
    if (status != gatt::GattCommunicationStatus::Success) {
        log_peripheral(Level::WARNING, __LINE__, "_subscribe", "notify subscribe failed: {} {}/{} status={}",
                       _address, service, characteristic, status_number(status));
        _withdraw(*entry, mine.token);
        throw Exception::OperationFailed();
    }
    {
        // A disconnect that emptied the tree during the write revoked the
        // registration with it: nothing is subscribed.
        std::lock_guard lock(_gatt_mutex);
        in_tree = entry->in_tree;
    }
    // After a successful write, in_tree is read again; false means the tree was emptied during the
    // write, so the call reports NotConnected.
    if (!in_tree) throw Exception::NotConnected();
    log_peripheral(Level::DEBUG, __LINE__, "_subscribe", "notify subscribed: {} {}/{}", _address, service,
                   characteristic);
}

// The handler is revoked before the descriptor write, so no callback runs even when the write
// fails. With no subscription, the descriptor is still written with the value 0.
void WinRtPeripheralImpl::unsubscribe(const std::string& service, const std::string& characteristic) {
    if (_closed) return;
    const auto entry = _find_characteristic(service, characteristic);
    Registration registration;
    {
        std::lock_guard lock(_gatt_mutex);
        registration = _take_registration(*entry);
    }
    _revoke(registration);
    const auto result = async_get(entry->characteristic.WriteClientCharacteristicConfigurationDescriptorWithResultAsync(
        static_cast<gatt::GattClientCharacteristicConfigurationDescriptorValue>(kCccdNone)));
    if (result.Status() != gatt::GattCommunicationStatus::Success) {
        log_peripheral(Level::WARNING, __LINE__, "unsubscribe", "unsubscribe failed: {} {}/{} status={}", _address,
                       service, characteristic, status_number(result.Status()));
        throw Exception::OperationFailed();
    }
    log_peripheral(Level::DEBUG, __LINE__, "unsubscribe", "notify unsubscribed: {} {}/{}", _address, service,
                   characteristic);
}

}  // namespace SensorBLE
