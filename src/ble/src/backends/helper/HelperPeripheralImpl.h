#pragma once
// SensorBLE::HelperPeripheralImpl: one remote device reported by the helper
// adapter. Connects, reads, writes and subscribes by request frames to the
// helper program (HelperProcess), keeps the GATT tree that CONNECT_RESULT
// carries, and receives its link's STATE and NOTIFY events.
//
// The end of a link, lost or requested, is reported by STATE 0; disconnect
// waits for it (bounded). When the helper program itself ends, a connected
// peripheral is told as by STATE 0 (on_helper_lost), so reconnection starts.
// A value too long for the frame's 16-bit length field is refused, never cut.
// This road carries no connection parameters and no timestamps.
//
// Threads: operations from the profile's and the controller's threads; events
// on the helper's reader thread. No lock of the peripheral is held across a
// request or while a callback runs, so STATE 0 reaches a disconnect that waits
// for it. The tree mutex guards the GATT tree and the callbacks in it, the
// advertisement mutex the advertised fields.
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

class HelperPeripheralImpl : public PeripheralImpl {
public:
    // Bounds of the requests, in milliseconds; tests shorten them.
    struct Timings {
        int connect_ms = 20000;
        int gatt_ms = 10000;
        int disconnect_ms = 5000;
    };

    // Makes a peripheral registered with the helper process under its address.
    static std::shared_ptr<HelperPeripheralImpl> create(AdvertisementRecord record);

    ~HelperPeripheralImpl() override;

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

    // Events, on the helper's reader thread.
    void on_link_state(std::uint8_t state);
    void on_notification(const std::string& service, const std::string& characteristic, dax::bytearray value);
    // The helper program ended: a connected link is gone with it.
    void on_helper_lost();

    static void set_timings_for_testing(const Timings& timings);
    static Timings timings();

private:
    struct Token {};

public:
    HelperPeripheralImpl(Token, AdvertisementRecord record);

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
    CharacteristicEntry& find_characteristic(const std::string& service, const std::string& characteristic);
    CharacteristicEntry* lookup(const std::string& service, const std::string& characteristic);
    void build_tree(class FrameReader& reader);

    void subscribe_characteristic(const std::string& service, const std::string& characteristic,
                                  std::function<void(dax::bytearray)> callback, bool indicate);
    void link_gone();
    // Sends DISCONNECT; true when STATE 0 came within the wait.
    bool disconnect_and_wait();

    std::atomic<bool> _closed{false};
    std::atomic<bool> _connected{false};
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

    std::mutex _connection_mutex;
    std::condition_variable _disconnect_signal;

    std::mutex _tree_mutex;
    std::map<std::string, ServiceEntry> _gatt_tree;

    dax::safe_callback<void()> _on_connected;
    dax::safe_callback<void()> _on_disconnected;
};

// "Failed to start the quasset process." (shared by the helper adapter and peripheral)
std::string text_helper_start_failed();

}  // namespace SensorBLE
