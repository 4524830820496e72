/*
 * Implements the handle side of Peripheral. Each call goes through checked(), which throws
 * NotInitialized when no backend object is attached, and is then forwarded to the shared
 * PeripheralImpl. services() picks the discovered or the advertised list by link state. The three
 * GATT traffic calls throw NotConnected before forwarding when the link is down. The two perf
 * counters read 0 instead of throwing.
 */
#include "Peripheral.h"

namespace SensorBLE {

Peripheral& Peripheral::operator=(const Peripheral& other) {
    // Copies the shared_ptr, so both handles then drive the same backend object.
    _internal = other._internal;
    return *this;
}

Peripheral::~Peripheral() = default;

PeripheralImpl& Peripheral::checked() {
    // Every forwarding method goes through here except initialized and the two perf counters.
    if (!_internal) throw Exception::NotInitialized();
    return *_internal;
}

bool Peripheral::initialized() const { return _internal != nullptr; }

std::string Peripheral::identifier() { return checked().identifier(); }
std::string Peripheral::address() { return checked().address(); }
std::int16_t Peripheral::rssi() { return checked().rssi(); }
std::uint16_t Peripheral::mtu() { return checked().mtu(); }
void Peripheral::close() { checked().close(); }
void Peripheral::connect() { checked().connect(); }
void Peripheral::disconnect() { checked().disconnect(); }
bool Peripheral::is_connected() { return checked().is_connected(); }

std::vector<Service> Peripheral::services() {
    PeripheralImpl& impl = checked();
    // Example: before connect, or after a disconnect, the advertised services are returned instead
    // of the discovered GATT tree.
    return impl.is_connected() ? impl.services() : impl.advertised_services();
}

std::vector<Service> Peripheral::advertised_services() { return checked().advertised_services(); }

void Peripheral::write_command(const std::string& service, const std::string& characteristic,
                               const dax::bytearray& data) {
    PeripheralImpl& impl = checked();
    if (!impl.is_connected()) throw Exception::NotConnected();
    impl.write_command(service, characteristic, data);
}

void Peripheral::notify(const std::string& service, const std::string& characteristic,
                        std::function<void(dax::bytearray)> callback) {
    PeripheralImpl& impl = checked();
    if (!impl.is_connected()) throw Exception::NotConnected();
    impl.notify(service, characteristic, std::move(callback));
}

void Peripheral::unsubscribe(const std::string& service, const std::string& characteristic) {
    PeripheralImpl& impl = checked();
    if (!impl.is_connected()) throw Exception::NotConnected();
    impl.unsubscribe(service, characteristic);
}

void Peripheral::set_connected_callback(std::function<void()> on_connected) {
    checked().set_connected_callback(std::move(on_connected));
}

void Peripheral::set_disconnected_callback(std::function<void()> on_disconnected) {
    checked().set_disconnected_callback(std::move(on_disconnected));
}

void Peripheral::set_connection_params_callback(std::function<void(double, int, int)> on_params) {
    checked().set_connection_params_callback(std::move(on_params));
}

void Peripheral::set_preferred_connection_parameters(int kind) { checked().set_preferred_connection_parameters(kind); }

// _internal is tested directly instead of through checked(), so an empty handle reads 0 rather
// than throwing.
std::uint64_t Peripheral::last_notify_perf_ns() { return _internal ? _internal->last_notify_perf_ns() : 0; }
std::uint64_t Peripheral::last_write_perf_ns() { return _internal ? _internal->last_write_perf_ns() : 0; }

}  // namespace SensorBLE
