#pragma once
// SensorBLE::FrameRoadPeripheral: what the peripherals of the two frame roads
// (the bridge library and the helper program) share. Both get a device from a
// scan result, learn its GATT tree from the CONNECT_RESULT table, and hear of
// the end of a link only by STATE 0; they differ in how a request travels.
//
// The base keeps the advertised fields, the link flags, the GATT tree with
// its lookups and notification callbacks, the connected and disconnected
// callbacks, and the disconnect flow (send, then wait bounded for STATE 0).
// A road supplies how it connects, reads, writes and subscribes, how it sends
// a disconnect and how long a disconnect waits.
//
// Threads: operations from the profile's and the controller's threads; link
// events (link_gone, deliver_notification) from the road's event threads. No
// lock of the peripheral is held across a request or while a callback runs,
// so STATE 0 reaches a disconnect that waits for it. The tree mutex guards
// the GATT tree and the callbacks in it, the advertisement mutex the
// advertised fields, the link mutex the disconnect wait and the order of a
// connect's outcome against STATE 0.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BackendInterfaces.h"
#include "FrameReader.h"
#include "SafeCallback.h"
#include "locks/CheckedMutex.h"

namespace SensorBLE {

class FrameRoadPeripheral : public PeripheralImpl {
public:
    void* native_handle() override;
    std::string identifier() override;
    std::string address() override;
    AddressType address_type() override;
    std::int16_t rssi() override;
    std::int16_t tx_power() override;
    // The ATT MTU of the link less the 3 bytes of the ATT header.
    std::uint16_t mtu() override;
    // Empties the tree and, while connected, disconnects and waits (bounded);
    // every later operation does nothing.
    void close() override;
    // Empties the tree; while connected, sends a disconnect and waits for
    // STATE 0, raising "not acknowledged" when it does not come in time.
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
    void write_descriptor(const std::string& service, const std::string& characteristic,
                          const std::string& descriptor, const dax::bytearray& data) override;
    void set_connected_callback(std::function<void()> on_connected) override;
    void set_disconnected_callback(std::function<void()> on_disconnected) override;
    void set_preferred_connection_parameters(int kind) override;
    void update_advertisement(AdvertisementRecord record) override;

protected:
    // Characteristic property bits of the serialised GATT table.
    static constexpr std::uint8_t kPropRead = 2;
    static constexpr std::uint8_t kPropWriteCommand = 4;
    static constexpr std::uint8_t kPropWrite = 8;
    static constexpr std::uint8_t kPropNotify = 16;
    static constexpr std::uint8_t kPropIndicate = 32;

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

    explicit FrameRoadPeripheral(AdvertisementRecord record);

    // The road's disconnect request, sent whether or not STATE 0 is awaited.
    virtual void send_disconnect() = 0;
    // How long a disconnect waits for STATE 0.
    virtual std::int64_t disconnect_wait_ms() = 0;

    // Sends a disconnect; true when STATE 0 came within the wait.
    bool disconnect_and_wait();

    // What a road's connect request answered: the link's ServiceTable and ATT MTU.
    struct LinkAnswer {
        FrameReader table;
        std::uint16_t att_mtu;
    };
    // One connect: `request` sends the road's connect and returns its answer,
    // or raises. The tree is built from the table, then the connected flag and
    // callback follow, unless a STATE 0 came after the request went out: the
    // link that answered is already gone, and connected stays clear. A STATE 0
    // during the connect is told to the disconnected callback only when the
    // connect is over, so the holder never hears "gone" before "up".
    void connect_link(const std::function<LinkAnswer()>& request);
    // The link ended (STATE 0, or the road itself went away): wakes a
    // disconnect that waits, then the disconnected callback (held back while
    // a connect runs).
    void link_gone();
    // Hands a notification's value to its characteristic's callback, if any.
    void deliver_notification(const std::string& service, const std::string& characteristic, dax::bytearray value);

    // Raises ServiceNotFound / CharacteristicNotFound, or OperationNotSupported
    // when the characteristic lacks `property`.
    void require_property(const std::string& service, const std::string& characteristic, std::uint8_t property);
    // Checks the notify or indicate property. When already subscribed, takes
    // `callback` as the new one (the old one comes back in `callback`, to be
    // let go after the lock) and answers nothing: there is nothing to send.
    // Otherwise answers the generation of the tree the entry was found in,
    // which the request hands to record_subscription.
    std::optional<std::uint64_t> begin_subscription(const std::string& service, const std::string& characteristic,
                                                    std::function<void(dax::bytearray)>& callback, bool indicate);
    // After the peer confirmed a subscription begun in tree `generation`:
    // keeps `callback` on its entry. Raises NotConnected when a disconnect
    // emptied the tree or a connect rebuilt it meanwhile (the subscription
    // went with the link; the new link's entry was never subscribed).
    void record_subscription(std::uint64_t generation, const std::string& service, const std::string& characteristic,
                             std::function<void(dax::bytearray)> callback);
    // Whether the characteristic is subscribed (raises when it is unknown).
    bool is_subscribed(const std::string& service, const std::string& characteristic);
    void clear_tree();
    // A value too long for a PackedBytes length is refused, never cut.
    static void refuse_oversized(const dax::bytearray& data);

    // Callers hold _tree_mutex.
    CharacteristicEntry& find_characteristic(const std::string& service, const std::string& characteristic);
    CharacteristicEntry* lookup(const std::string& service, const std::string& characteristic);

    std::atomic<bool> _closed{false};
    std::atomic<bool> _connected{false};
    const std::string _address;
    sensor::Mutex _tree_mutex{"FrameRoadPeripheral._tree_mutex"};

private:
    // Callers hold _tree_mutex.
    void build_tree(FrameReader& table);

    const AddressType _address_type;
    std::atomic<std::uint16_t> _att_mtu{0};

    mutable sensor::Mutex _advertisement_mutex{"FrameRoadPeripheral._advertisement_mutex"};
    std::string _identifier;
    std::int16_t _rssi;
    std::int16_t _tx_power;
    bool _connectable;
    std::map<std::uint16_t, dax::bytearray> _manufacturer_data;
    std::map<std::string, dax::bytearray> _service_data;

    // Guards the three counters below and orders the connected flag's
    // changes by a connect against those by STATE 0.
    sensor::Mutex _link_mutex{"FrameRoadPeripheral._link_mutex"};
    std::condition_variable_any _link_cv;
    std::uint64_t _link_ends = 0;     // STATE 0s seen
    int _connects_running = 0;
    bool _link_end_held = false;      // a STATE 0 during a connect, told at its end

    std::map<std::string, ServiceEntry> _gatt_tree;
    // Advances whenever the tree is emptied or rebuilt; guarded by _tree_mutex.
    std::uint64_t _tree_generation = 0;

    dax::safe_callback<void()> _on_connected;
    dax::safe_callback<void()> _on_disconnected;
};

}  // namespace SensorBLE
