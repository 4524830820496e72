#pragma once
// SensorBLE::Peripheral: the copyable handle of one remote device. Copies
// share one backend object. GATT traffic checks that the link is up first.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BackendInterfaces.h"

namespace SensorBLE {

class Peripheral {
public:
    Peripheral() = default;
    Peripheral(const Peripheral& other) = default;
    Peripheral& operator=(const Peripheral& other);
    virtual ~Peripheral();

    // Needs no implementation.
    bool initialized() const;

    // The rest raise NotInitialized on an empty handle.
    std::string identifier();
    std::string address();
    std::int16_t rssi();
    std::uint16_t mtu();
    void close();
    void connect();
    void disconnect();
    bool is_connected();

    // The discovered services while linked, else the advertised ones.
    std::vector<Service> services();
    // The advertised ones only; never touches the GATT tree, so it may run
    // beside a connection's GATT work.
    std::vector<Service> advertised_services();

    // These raise NotConnected without a link and then forward nothing.
    void write_command(const std::string& service, const std::string& characteristic, const dax::bytearray& data);
    void notify(const std::string& service, const std::string& characteristic,
                std::function<void(dax::bytearray)> callback);
    void unsubscribe(const std::string& service, const std::string& characteristic);

    void set_connected_callback(std::function<void()> on_connected);
    void set_disconnected_callback(std::function<void()> on_disconnected);
    void set_connection_params_callback(std::function<void(double, int, int)> on_params);
    void set_preferred_connection_parameters(int kind);

    // 0 on an empty handle.
    std::uint64_t last_notify_perf_ns();
    std::uint64_t last_write_perf_ns();

protected:
    PeripheralImpl& checked();
    std::shared_ptr<PeripheralImpl> _internal;
};

class PeripheralWrapper : public Peripheral {
public:
    explicit PeripheralWrapper(std::shared_ptr<PeripheralImpl> impl) { _internal = std::move(impl); }
};

}  // namespace SensorBLE
