#pragma once
// SensorBLE::WinRtPeripheralImpl: one remote LE device seen through the
// Windows Runtime. Made by the WinRT adapter from the first advertisement of
// an address and refreshed by every later one; shared by Peripheral handles.
//
// connect, disconnect, close and the GATT operations run on the caller's
// thread and block on the platform (each await bounded). connect, disconnect
// and close are not serialised against each other: callers must not run two
// of them on one peripheral at once. A GATT operation may meet any of them: it
// works on the entry it looked up, and fails when the link went meanwhile (a
// subscription that the tree's emptying overtook raises NotConnected).
//
// A connect that raises leaves the peripheral disconnected: a device object
// it opened is closed (the wait for its link to drop bounded like a
// disconnect's) and let go, so the next connect starts clean.
//
// Every link that connect() brought up is reported lost exactly once through
// the disconnected callback: by the status handler when it drops by itself,
// by disconnect() when it ends it (close() reports nothing). A status handler
// reports only the link it was registered for: the platform may still be
// running one of an ended link when the next connect brings a new link up.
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
#include "WinRt.h"
#include "locks/CheckedMutex.h"

namespace SensorBLE {

class WinRtPeripheralImpl : public PeripheralImpl, public std::enable_shared_from_this<WinRtPeripheralImpl> {
public:
    using GattCharacteristic = winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattCharacteristic;
    using GattDescriptor = winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattDescriptor;
    using GattDeviceService = winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattDeviceService;
    using GattValueChangedEventArgs =
        winrt::Windows::Devices::Bluetooth::GenericAttributeProfile::GattValueChangedEventArgs;
    using BluetoothLEDevice = winrt::Windows::Devices::Bluetooth::BluetoothLEDevice;

    // The characteristic and its descriptors are set by discovery and never
    // change; the registration fields are read and written under _gatt_mutex.
    struct CharacteristicEntry {
        GattCharacteristic characteristic{nullptr};
        std::map<std::string, GattDescriptor> descriptors;
        std::int64_t value_changed_token = 0;
        std::function<void(const GattCharacteristic&, const GattValueChangedEventArgs&)> value_changed_handler;
        // Open while the registration stands. The platform may still deliver
        // values it queued before a revoke; the delegate drops them once closed.
        std::shared_ptr<std::atomic<bool>> value_gate;
        // Cleared when the tree lets the entry go: a subscription that ends
        // after that must not leave a registration behind.
        bool in_tree = true;
    };

    // Entries are shared, so an operation keeps the one it looked up while it
    // waits on the platform, whatever happens to the tree meanwhile.
    struct ServiceEntry {
        GattDeviceService service{nullptr};
        std::map<std::string, std::shared_ptr<CharacteristicEntry>> characteristics;
    };

    // A value-changed registration taken out of its entry, to revoke (and its
    // handler to let go) once no lock is held.
    struct Registration {
        GattCharacteristic characteristic{nullptr};
        std::int64_t token = 0;
        std::function<void(const GattCharacteristic&, const GattValueChangedEventArgs&)> handler;
    };

    explicit WinRtPeripheralImpl(AdvertisementRecord record);
    ~WinRtPeripheralImpl() override;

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

    // Runs `hook` on the platform's event thread in the status handler, once
    // it has seen its link down and before it reports the loss (empty: none).
    static void set_before_loss_report_for_testing(std::function<void()> hook);

private:
    bool _attempt_connect();
    // The status handler of the link numbered `link`.
    void _on_connection_status_changed(const BluetoothLEDevice& sender, std::uint64_t link);
    void _report_connection_parameters();
    // Lookups hand out what they found, taken under _gatt_mutex.
    std::shared_ptr<CharacteristicEntry> _find_characteristic(const std::string& service,
                                                              const std::string& characteristic);
    GattDescriptor _find_descriptor(const std::string& service, const std::string& characteristic,
                                    const std::string& descriptor);
    void _subscribe(const std::string& service, const std::string& characteristic,
                    std::function<void(dax::bytearray)> callback, std::uint32_t property,
                    std::int32_t descriptor_value);
    void _write(const char* function, const std::string& service, const std::string& characteristic,
                const dax::bytearray& data, bool with_response);

    // Under _gatt_mutex: closes the entry's value gate and takes its
    // registration out, for _revoke after the lock is released.
    static Registration _take_registration(CharacteristicEntry& entry);
    static void _revoke(const Registration& registration);
    // Takes out and revokes the entry's registration if it is still `token`.
    void _withdraw(CharacteristicEntry& entry, std::int64_t token);
    // The tree as it stands (shared entries), for a walk without the lock.
    std::map<std::string, ServiceEntry> _gatt_snapshot();
    // Empties the GATT tree, revoking every value-changed registration first,
    // so no value reaches a callback once the tree is gone.
    void _clear_gatt_tree();
    // The current device object (copy) and its replacement, under _device_mutex.
    BluetoothLEDevice _current_device() const;
    // Revokes the status handler of the current device object and forgets
    // that object. With `close_it` the object is closed first.
    void _release_device(bool close_it);
    // After a failed connect: empties the tree, closes the device object and
    // waits (bounded) for its link to drop, then forgets the object, so no
    // link stays up that no status handler watches.
    void _abandon_device();

    std::atomic<bool> _closed{false};
    // The number of the link whose loss is still owed through the
    // disconnected callback, 0 when none; the status handler and disconnect()
    // take it once between them. Each connect numbers its link anew.
    std::atomic<std::uint64_t> _unreported_link{0};
    std::atomic<std::uint64_t> _links_made{0};
    BluetoothLEDevice _device{nullptr};
    std::string _identifier;
    const std::string _address;
    AddressType _address_type;
    std::int16_t _rssi;
    std::int16_t _tx_power;
    std::atomic<std::uint16_t> _mtu{0};
    const bool _connectable;
    winrt::event_token _connection_status_token{};
    winrt::Windows::Devices::Bluetooth::BluetoothLEPreferredConnectionParametersRequest _connection_params_request{
        nullptr};
    std::condition_variable_any _link_cv;
    sensor::Mutex _link_mutex{"PeripheralImpl._link_mutex"};
    // The GATT tree and the registration fields of its entries. Replaced and
    // emptied on the thread of connect and disconnect while GATT operations
    // run on others; never held across a platform call.
    sensor::Mutex _gatt_mutex{"PeripheralImpl._gatt_mutex"};
    std::map<std::string, ServiceEntry> _gatt_tree;
    dax::safe_callback<void()> _connected_callback;
    dax::safe_callback<void()> _disconnected_callback;
    dax::safe_callback<void(double, int, int)> _connection_params_callback;
    std::map<std::uint16_t, dax::bytearray> _manufacturer_data;
    std::map<std::string, dax::bytearray> _service_data;

    // The advertisement fields are written on the adapter's event thread and
    // read by any caller.
    mutable sensor::Mutex _advertisement_mutex{"PeripheralImpl._advertisement_mutex"};
    // _device, its status token and the parameters request are also used by
    // the status handler and the delayed parameter report.
    mutable sensor::Mutex _device_mutex{"PeripheralImpl._device_mutex"};
};

}  // namespace SensorBLE
