#pragma once
// SensorBLE::BumblePeripheralImpl: one remote device seen by a bridge adapter.
// Connects and disconnects through the bridge, keeps the GATT tree that the
// connect result carries, runs reads, writes and subscriptions as bx_* calls,
// and receives its link's events (state, notifications, connection
// parameters, write stamps) from the bridge.
//
// The end of a link, lost or requested, is reported only by a STATE 0 event;
// disconnect waits for it (bounded). A connect that fails or times out sends
// a disconnect, so the engine lets go of a half-made link and its dongle.
// A value too long for the frame's 16-bit length field is refused.
//
// Threads: operations from the profile's and the controller's threads; events
// from the bridge's event threads. No lock of the peripheral is held across a
// bx_* call or while a callback runs, so events (STATE 0 during disconnect's
// wait, write stamps inside a write) are delivered while a call is in progress.
// The tree mutex guards the GATT tree and the notification callbacks in it,
// the parameters mutex the last connection parameters, the advertisement
// mutex the advertised fields.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BackendInterfaces.h"
#include "SafeCallback.h"

namespace SensorBLE {

class BumblePeripheralImpl : public PeripheralImpl, public std::enable_shared_from_this<BumblePeripheralImpl> {
public:
    // Bounds of the bridge calls, in milliseconds.
    static constexpr int kConnectTimeoutMs = 45000;
    static constexpr int kDisconnectTimeoutMs = 5000;
    static constexpr int kGattTimeoutMs = 10000;
    static constexpr int kGattTreeCapacity = 65536;
    static constexpr int kReadCapacity = 4096;

    // Makes a peripheral registered with the bridge under its address.
    static std::shared_ptr<BumblePeripheralImpl> create(std::string bridge_adapter_id, AdvertisementRecord record);

    ~BumblePeripheralImpl() override;

    void* native_handle() override;
    std::string identifier() override;
    std::string address() override;
    AddressType address_type() override;
    std::int16_t rssi() override;
    std::int16_t tx_power() override;
    std::uint16_t mtu() override;
    void close() override;
    void connect() override;
    void disconnect() override;
    bool is_connected() override;
    bool is_connectable() override;
    bool is_paired() override;
    void unpair() override;
    std::vector<Service> services() override;
    std::vector<Service> advertised_services() override;
    std::map<std::uint16_t, dax::bytearray> manufacturer_data() override;
    dax::bytearray read_descriptor(const std::string& service, const std::string& characteristic,
                                   const std::string& descriptor) override;
    dax::bytearray read(const std::string& service, const std::string& characteristic) override;
    void write_request(const std::string& service, const std::string& characteristic,
                       const dax::bytearray& data) override;
    void write_command(const std::string& service, const std::string& characteristic,
                       const dax::bytearray& data) override;
    void notify(const std::string& service, const std::string& characteristic,
                std::function<void(dax::bytearray)> callback) override;
    void indicate(const std::string& service, const std::string& characteristic,
                  std::function<void(dax::bytearray)> callback) override;
    void unsubscribe(const std::string& service, const std::string& characteristic) override;
    void write_descriptor(const std::string& service, const std::string& characteristic,
                          const std::string& descriptor, const dax::bytearray& data) override;
    void set_connected_callback(std::function<void()> on_connected) override;
    void set_disconnected_callback(std::function<void()> on_disconnected) override;
    void set_connection_params_callback(std::function<void(double, int, int)> on_params) override;
    void set_preferred_connection_parameters(int kind) override;
    std::uint64_t last_notify_perf_ns() override;
    std::uint64_t last_write_perf_ns() override;
    void update_advertisement(AdvertisementRecord record) override;

    // Events, from the bridge's event callback.
    void on_state(std::uint8_t state);
    void on_notification(const std::string& service, const std::string& characteristic, dax::bytearray value,
                         std::uint64_t timestamp);
    void on_connection_parameters(float interval, std::uint16_t latency, std::uint16_t timeout);
    void set_last_write_perf_ns(std::uint64_t timestamp);

    // Tests shorten the wait for a disconnect's STATE 0 (ms; <= 0 restores it).
    static void set_disconnect_wait_for_testing(std::int64_t ms);

private:
    struct Token {};

public:
    BumblePeripheralImpl(Token, std::string bridge_adapter_id, AdvertisementRecord record);

private:
    struct CharacteristicEntry {
        std::string uuid;
        std::uint8_t properties = 0;
        std::vector<std::string> descriptors;
        std::function<void(dax::bytearray)> callback;
        bool subscribed = false;
    };
    struct ServiceEntry {
        std::string uuid;
        std::map<std::string, CharacteristicEntry> characteristics;
    };

    // Callers hold _tree_mutex.
    CharacteristicEntry& _find_characteristic(const std::string& service, const std::string& characteristic);
    CharacteristicEntry* _lookup(const std::string& service, const std::string& characteristic);
    void _build_tree(const std::uint8_t* table, std::size_t length);
    void _subscribe(const std::string& service, const std::string& characteristic,
                    std::function<void(dax::bytearray)> callback, bool indicate);
    // Sends a disconnect when the bridge runs, then waits for STATE 0.
    bool _disconnect_and_wait();
    static std::int64_t _disconnect_wait_ms();

    std::atomic<bool> _closed{false};
    std::atomic<bool> _connected{false};
    const std::string _bridge_adapter_id;
    const std::string _address;
    const AddressType _address_type;
    std::atomic<std::uint16_t> _att_mtu{0};

    mutable std::mutex _advertisement_mutex;
    std::string _identifier;
    std::int16_t _rssi;
    std::int16_t _tx_power;
    bool _connectable;
    std::map<std::uint16_t, dax::bytearray> _manufacturer_data;
    std::map<std::string, dax::bytearray> _service_data;

    std::mutex _link_mutex;
    std::condition_variable _link_cv;

    std::mutex _tree_mutex;
    std::map<std::string, ServiceEntry> _gatt_tree;

    dax::safe_callback<void()> _on_connected;
    dax::safe_callback<void()> _on_disconnected;
    dax::safe_callback<void(double, int, int)> _on_connection_params;

    std::mutex _params_mutex;
    bool _params_known = false;
    double _interval = 0;
    int _latency = 0;
    int _supervision_timeout = 0;

    std::atomic<std::uint64_t> _last_notify_ns{0};
    std::atomic<std::uint64_t> _last_write_ns{0};
};

}  // namespace SensorBLE
