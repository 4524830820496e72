/*
 * In-memory fakes of the BLE backend's peripheral and adapter, which tests script and inspect.
 * Both inherit TestScript. Each recorded operation first calls enter(), which records a Call,
 * throws any queued failure and runs the hook, all before the fake takes its own _mutex. The
 * peripheral keeps a GATT tree of service UUID to characteristic UUID, stored read values, and
 * subscription callbacks keyed by (service, characteristic). The adapter keeps the devices heard
 * while scanning, keyed by address. Test-side drivers (push_value, drop_link, hear) fire the
 * stored callbacks on the calling thread, so a test controls when each event arrives.
 */
#pragma once
// An in-memory BLE backend for tests: TestPeripheralImpl and TestAdapterImpl
// implement the backend interfaces without a radio, so the handle classes and
// everything above them (command channel, profile, controller) can be tested.
//
// Usage:
//   using namespace SensorBLE::Testing;
//   auto dev = std::make_shared<TestPeripheralImpl>("AA:BB:CC:DD:EE:01", "Sensor-1");
//   dev->add_service(kSvc, {{kCmd, Prop::WriteCommand | Prop::Notify}, {kData, Prop::Notify}});
//   SensorBLE::Peripheral p = SensorBLE::PeripheralWrapper(dev);
//   p.connect();                                   // link up; connected callback on this thread
//   dev->on("write_command", [&](const Call& c) {  // runs on the writer's thread, may throw
//       dev->push_value(kSvc, kCmd, reply);        // delivers to the notify callback
//   });
//   dev->fail_next("write_command", SensorBLE::Exception::OperationFailed("radio"));  // next call throws
//   dev->drop_link();                              // link down; disconnected callback on this thread
//   dev->calls("write_command");                   // every recorded call of that operation
//
// Every operation is recorded first (op name = the interface's method name),
// then its scripted failure (fail_next, first in first out per op) is thrown,
// then its hook (on) runs, then the default behaviour, which follows the
// interface contract: GATT lookups raise ServiceNotFound / CharacteristicNotFound
// / DescriptorNotFound, a missing property raises OperationNotSupported, and a
// closed peripheral is not connected. Hooks and callbacks run without the
// object's lock held. All members are safe to use from several threads.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Adapter.h"
#include "BackendInterfaces.h"
#include "ByteArray.h"
#include "Exceptions.h"
#include "Peripheral.h"
#include "SafeCallback.h"

namespace SensorBLE::Testing {

// GATT characteristic property bits.
namespace Prop {
// The bits combine with OR, e.g. WriteCommand | Notify is 0x14. services() masks each bit out, and
// require() throws when the bit it asks for is clear.
constexpr std::uint8_t Read = 0x02;
constexpr std::uint8_t WriteCommand = 0x04;
constexpr std::uint8_t Write = 0x08;
constexpr std::uint8_t Notify = 0x10;
constexpr std::uint8_t Indicate = 0x20;
}  // namespace Prop

// The default arguments allow brace calls such as {"read", service, characteristic}. Fields an
// operation does not use stay empty: connect records only its op name.
struct Call {
    Call(std::string op_ = {}, std::string service_ = {}, std::string characteristic_ = {},
         std::string descriptor_ = {}, dax::bytearray data_ = {}, std::int64_t number_ = 0)
        : op(std::move(op_)), service(std::move(service_)), characteristic(std::move(characteristic_)),
          descriptor(std::move(descriptor_)), data(std::move(data_)), number(number_) {}
    std::string op;
    std::string service;
    std::string characteristic;
    std::string descriptor;
    dax::bytearray data;
    std::int64_t number = 0;  // scan_timed timeout, preferred-parameters kind
};

// properties is an OR of Prop bits. descriptors lists the UUIDs that read_descriptor and
// write_descriptor accept. No descriptor values are stored.
struct TestCharacteristic {
    std::string uuid;
    std::uint8_t properties = 0;
    std::vector<std::string> descriptors;
};

// Recording, failure scripts and hooks shared by both test objects.
class TestScript {
public:
    using Hook = std::function<void(const Call&)>;

    // The next call of `op` throws `error` (queued: one entry per call).
    template <class E> void fail_next(const std::string& op, E error) {
        std::lock_guard lock(_script_mutex);
        // make_exception_ptr keeps the static type E, so the rethrow in enter() raises that same
        // type. Each queued entry is used by exactly one later call.
        _failures[op].push_back(std::make_exception_ptr(std::move(error)));
    }
    // Runs on every call of `op`, on the caller's thread; may throw. Empty: removes.
    void on(const std::string& op, Hook hook) {
        std::lock_guard lock(_script_mutex);
        // The hook is held through a shared_ptr so that enter() can copy it and run it unlocked,
        // even if on() replaces or erases it meanwhile.
        if (hook)
            _hooks[op] = std::make_shared<Hook>(std::move(hook));
        else
            _hooks.erase(op);
    }
    // Returns a copy, so a test can inspect it while other threads keep recording.
    std::vector<Call> calls() const {
        std::lock_guard lock(_script_mutex);
        return _calls;
    }
    std::vector<Call> calls(const std::string& op) const {
        std::lock_guard lock(_script_mutex);
        std::vector<Call> out;
        for (const auto& call : _calls)
            if (call.op == op) out.push_back(call);
        return out;
    }
    std::size_t count(const std::string& op) const { return calls(op).size(); }
    // Only the record is cleared; queued failures and hooks stay.
    void clear_calls() {
        std::lock_guard lock(_script_mutex);
        _calls.clear();
    }

protected:
    // Records the call, throws a scripted failure, runs the hook.
    void enter(Call call) {
        // Order per call: record, then pop at most one failure, then look up the hook. A failed
        // call is still in calls(), and its hook does not run. Example: fail_next("connect", X)
        // then two connect calls: the first is recorded and throws X, the second is recorded and
        // runs the hook.
        std::exception_ptr failure;
        std::shared_ptr<Hook> hook;
        {
            std::lock_guard lock(_script_mutex);
            _calls.push_back(call);
            auto found = _failures.find(call.op);
            if (found != _failures.end() && !found->second.empty()) {
                failure = found->second.front();
                found->second.pop_front();
            }
            auto h = _hooks.find(call.op);
            if (h != _hooks.end()) hook = h->second;
        }
        // Both run after the script lock is released, so a hook can call calls(), on() or
        // fail_next() without deadlocking on _script_mutex.
        if (failure) std::rethrow_exception(failure);
        if (hook) (*hook)(call);
    }

private:
    // Separate from the fakes' own _mutex. Every operation calls enter() before taking _mutex, so
    // the two locks are never held together by enter().
    mutable std::mutex _script_mutex;
    std::vector<Call> _calls;
    std::map<std::string, std::deque<std::exception_ptr>> _failures;
    std::map<std::string, std::shared_ptr<Hook>> _hooks;
};

class TestPeripheralImpl : public PeripheralImpl, public TestScript {
public:
    // Only address, identifier and connectable are set; the other record fields keep their
    // defaults.
    TestPeripheralImpl(std::string address, std::string identifier) {
        _record.address = std::move(address);
        _record.identifier = std::move(identifier);
        _record.connectable = true;
    }
    explicit TestPeripheralImpl(AdvertisementRecord record) : _record(std::move(record)) {}

    // ---- set-up ----
    void add_service(const std::string& uuid, std::vector<TestCharacteristic> characteristics) {
        std::lock_guard lock(_mutex);
        // operator[] creates the service when absent. A second add_service for the same UUID
        // merges, replacing characteristics with the same UUID.
        auto& entry = _tree[uuid];
        for (auto& c : characteristics) entry[c.uuid] = std::move(c);
    }
    void set_value(const std::string& service, const std::string& characteristic, dax::bytearray value) {
        std::lock_guard lock(_mutex);
        // read() returns this value, or an empty array if none was set. Writes never change it.
        _values[{service, characteristic}] = std::move(value);
    }
    void set_mtu(std::uint16_t mtu) {
        std::lock_guard lock(_mutex);
        // mtu() reports this only while connected and not closed, otherwise 0. The default is 20.
        _mtu = mtu;
    }
    void set_last_write_perf_ns(std::uint64_t ns) {
        std::lock_guard lock(_mutex);
        _last_write_ns = ns;
    }
    void set_last_notify_perf_ns(std::uint64_t ns) {
        std::lock_guard lock(_mutex);
        _last_notify_ns = ns;
    }
    // Whether disconnect() reports the link loss through the disconnected
    // callback, as the platform backends do (default: yes).
    void set_disconnect_fires_callback(bool fire) {
        std::lock_guard lock(_mutex);
        // When false, disconnect() still drops the link and clears subscriptions but stays silent.
        _disconnect_fires = fire;
    }
    // Makes the link read up or down without any callback.
    void set_link(bool up) {
        std::lock_guard lock(_mutex);
        // Goes through neither enter() nor a callback, so no Call is recorded and no failure
        // script applies.
        _connected = up;
    }

    // ---- driving events ----
    // Delivers a value to the notify/indicate callback of that characteristic
    // on the calling thread. False when nothing is subscribed there.
    bool push_value(const std::string& service, const std::string& characteristic, const dax::bytearray& value) {
        // The callback is copied out as a shared_ptr, so it stays alive if unsubscribe, disconnect
        // or close erases it while it runs.
        std::shared_ptr<std::function<void(dax::bytearray)>> callback;
        {
            std::lock_guard lock(_mutex);
            auto found = _subscriptions.find({service, characteristic});
            // Returns false, for example, after disconnect() or close() has cleared every
            // subscription.
            if (found == _subscriptions.end()) return false;
            callback = found->second;
        }
        (*callback)(value);
        return true;
    }
    // The link drops: is_connected turns false and the disconnected callback runs here.
    void drop_link() {
        {
            std::lock_guard lock(_mutex);
            // Unlike disconnect(), this keeps subscriptions, records no Call, and fires the
            // callback even if the link was already down.
            _connected = false;
        }
        _disconnected();
    }
    void report_connection_params(double interval, int latency, int timeout) {
        // No lock and no record; the values go straight to whatever params callback is set.
        _params(interval, latency, timeout);
    }
    // Goes through update_advertisement, so an empty identifier in `record` keeps the current one.
    void advertise(AdvertisementRecord record) { update_advertisement(std::move(record)); }

    // ---- inspection ----
    bool subscribed(const std::string& service, const std::string& characteristic) const {
        std::lock_guard lock(_mutex);
        return _subscriptions.count({service, characteristic}) != 0;
    }
    bool closed() const {
        std::lock_guard lock(_mutex);
        return _closed;
    }
    // These read the callback holders directly, without _mutex.
    bool has_connected_callback() const { return _connected_cb.is_set(); }
    bool has_disconnected_callback() const { return _disconnected.is_set(); }
    bool has_params_callback() const { return _params.is_set(); }

    // ---- PeripheralImpl ----
    void* native_handle() override { return this; }
    // The record getters never call enter(): they are not recorded and cannot be scripted to fail.
    std::string identifier() override {
        std::lock_guard lock(_mutex);
        return _record.identifier;
    }
    std::string address() override {
        std::lock_guard lock(_mutex);
        return _record.address;
    }
    AddressType address_type() override {
        std::lock_guard lock(_mutex);
        return _record.address_type;
    }
    std::int16_t rssi() override {
        std::lock_guard lock(_mutex);
        return _record.rssi;
    }
    std::int16_t tx_power() override {
        std::lock_guard lock(_mutex);
        return _record.tx_power;
    }
    std::uint16_t mtu() override {
        // Unlike the record getters, mtu is recorded and can be made to throw through fail_next.
        enter({"mtu"});
        std::lock_guard lock(_mutex);
        return _connected && !_closed ? _mtu : 0;
    }
    void close() override {
        enter({"close"});
        std::lock_guard lock(_mutex);
        // Closing is final: later connect calls are recorded but change nothing. close never fires
        // the disconnected callback, even while connected.
        _closed = true;
        _connected = false;
        _subscriptions.clear();
    }
    void connect() override {
        enter({"connect"});
        {
            std::lock_guard lock(_mutex);
            // A closed peripheral returns here, with the call already recorded by enter().
            if (_closed) return;
            _connected = true;
        }
        // Fires on every successful connect, even when the link was already up.
        _connected_cb();
    }
    void disconnect() override {
        enter({"disconnect"});
        bool fire;
        {
            std::lock_guard lock(_mutex);
            // Decided before _connected is cleared, so only a live link reports. After connect,
            // the first disconnect fires once and a second is silent.
            fire = _connected && _disconnect_fires;
            _connected = false;
            _subscriptions.clear();
        }
        if (fire) _disconnected();
    }
    bool is_connected() override {
        enter({"is_connected"});
        std::lock_guard lock(_mutex);
        // _closed wins over a link set up with set_link(true).
        return _connected && !_closed;
    }
    bool is_connectable() override {
        std::lock_guard lock(_mutex);
        return _record.connectable;
    }
    // Neither is recorded by enter().
    bool is_paired() override { DefaultBodies::not_supported(); }
    void unpair() override { DefaultBodies::not_supported(); }
    std::vector<Service> services() override {
        enter({"services"});
        std::lock_guard lock(_mutex);
        std::vector<Service> out;
        // std::map iteration yields services, and characteristics within each, in ascending UUID
        // string order, whatever order add_service used.
        for (const auto& [uuid, chars] : _tree) {
            std::vector<Characteristic> list;
            for (const auto& [cuuid, c] : chars) {
                std::vector<Descriptor> descriptors;
                for (const auto& d : c.descriptors) descriptors.push_back(DescriptorWrapper(d));
                list.push_back(CharacteristicWrapper(cuuid, descriptors, c.properties & Prop::Read,
                                                     c.properties & Prop::Write, c.properties & Prop::WriteCommand,
                                                     c.properties & Prop::Notify, c.properties & Prop::Indicate));
            }
            out.push_back(ServiceWrapper(uuid, std::move(list)));
        }
        return out;
    }
    std::vector<Service> advertised_services() override {
        enter({"advertised_services"});
        std::lock_guard lock(_mutex);
        std::vector<Service> out;
        // Built from the advertisement's service data, not from the GATT tree that add_service
        // fills.
        for (const auto& [uuid, data] : _record.service_data) out.push_back(ServiceWrapper(uuid, data));
        return out;
    }
    std::map<std::uint16_t, dax::bytearray> manufacturer_data() override {
        std::lock_guard lock(_mutex);
        return _record.manufacturer_data;
    }
    dax::bytearray read_descriptor(const std::string& service, const std::string& characteristic,
                                   const std::string& descriptor) override {
        // Recorded before the lookup, so a call that ends in a NotFound exception still appears in
        // calls().
        enter({"read_descriptor", service, characteristic, descriptor});
        std::lock_guard lock(_mutex);
        // find throws ServiceNotFound or CharacteristicNotFound before the descriptor is checked.
        // lock_guard releases _mutex as the exception leaves.
        const auto& c = find(service, characteristic);
        if (std::find(c.descriptors.begin(), c.descriptors.end(), descriptor) == c.descriptors.end())
            throw Exception::DescriptorNotFound(descriptor);
        // Descriptor contents are not modelled: a known descriptor reads as empty.
        return {};
    }
    dax::bytearray read(const std::string& service, const std::string& characteristic) override {
        enter({"read", service, characteristic});
        std::lock_guard lock(_mutex);
        // Throws OperationNotSupported unless the characteristic has the Read bit.
        require(find(service, characteristic), Prop::Read);
        auto found = _values.find({service, characteristic});
        return found == _values.end() ? dax::bytearray() : found->second;
    }
    void write_request(const std::string& service, const std::string& characteristic,
                       const dax::bytearray& data) override {
        // Needs the Write bit, while write_command needs WriteCommand. The data is kept only in
        // the recorded Call, never in _values.
        check_write("write_request", service, characteristic, data, Prop::Write);
    }
    void write_command(const std::string& service, const std::string& characteristic,
                       const dax::bytearray& data) override {
        check_write("write_command", service, characteristic, data, Prop::WriteCommand);
    }
    void notify(const std::string& service, const std::string& characteristic,
                std::function<void(dax::bytearray)> callback) override {
        // notify and indicate share one slot per (service, characteristic): a later subscription
        // of either kind replaces the earlier callback.
        subscribe("notify", service, characteristic, std::move(callback), Prop::Notify);
    }
    void indicate(const std::string& service, const std::string& characteristic,
                  std::function<void(dax::bytearray)> callback) override {
        subscribe("indicate", service, characteristic, std::move(callback), Prop::Indicate);
    }
    void unsubscribe(const std::string& service, const std::string& characteristic) override {
        enter({"unsubscribe", service, characteristic});
        std::lock_guard lock(_mutex);
        // Called only for its lookup exceptions. Unsubscribing from an existing characteristic
        // that has no subscription does nothing.
        find(service, characteristic);
        _subscriptions.erase({service, characteristic});
    }
    void write_descriptor(const std::string& service, const std::string& characteristic,
                          const std::string& descriptor, const dax::bytearray& data) override {
        enter({"write_descriptor", service, characteristic, descriptor, data});
        std::lock_guard lock(_mutex);
        const auto& c = find(service, characteristic);
        if (std::find(c.descriptors.begin(), c.descriptors.end(), descriptor) == c.descriptors.end())
            throw Exception::DescriptorNotFound(descriptor);
    }
    void set_connected_callback(std::function<void()> on_connected) override {
        enter({"set_connected_callback"});
        // An empty function clears the holder instead of storing an empty callable.
        store(_connected_cb, std::move(on_connected));
    }
    void set_disconnected_callback(std::function<void()> on_disconnected) override {
        enter({"set_disconnected_callback"});
        store(_disconnected, std::move(on_disconnected));
    }
    void set_connection_params_callback(std::function<void(double, int, int)> on_params) override {
        enter({"set_connection_params_callback"});
        store(_params, std::move(on_params));
    }
    void set_preferred_connection_parameters(int kind) override {
        // The kind is kept in Call::number and has no other effect.
        enter({"set_preferred_connection_parameters", "", "", "", {}, kind});
    }
    // The perf counters are neither recorded nor scriptable; they return what the
    // set_last_*_perf_ns calls stored, 0 by default.
    std::uint64_t last_notify_perf_ns() override {
        std::lock_guard lock(_mutex);
        return _last_notify_ns;
    }
    std::uint64_t last_write_perf_ns() override {
        std::lock_guard lock(_mutex);
        return _last_write_ns;
    }
    // Not recorded. Address and connectable never change here.
    void update_advertisement(AdvertisementRecord record) override {
        std::lock_guard lock(_mutex);
        if (!record.identifier.empty()) _record.identifier = record.identifier;
        _record.rssi = record.rssi;
        _record.tx_power = record.tx_power;
        _record.address_type = record.address_type;
        // Manufacturer data is replaced as a whole. Service data is merged by UUID, so entries
        // missing from `record` stay.
        _record.manufacturer_data = record.manufacturer_data;
        for (auto& [uuid, data] : record.service_data) _record.service_data[uuid] = data;
    }

private:
    using Key = std::pair<std::string, std::string>;

    template <class Holder, class F> static void store(Holder& holder, F callable) {
        if (callable)
            holder.set(std::move(callable));
        else
            holder.clear();
    }
    // Callers hold _mutex.
    const TestCharacteristic& find(const std::string& service, const std::string& characteristic) const {
        auto s = _tree.find(service);
        if (s == _tree.end()) throw Exception::ServiceNotFound(service);
        auto c = s->second.find(characteristic);
        if (c == s->second.end()) throw Exception::CharacteristicNotFound(characteristic);
        return c->second;
    }
    static void require(const TestCharacteristic& c, std::uint8_t bit) {
        if (!(c.properties & bit)) throw Exception::OperationNotSupported();
    }
    void check_write(const char* op, const std::string& service, const std::string& characteristic,
                     const dax::bytearray& data, std::uint8_t bit) {
        // enter() runs before _mutex is taken, so a hook may call push_value or other locking
        // members of this peripheral.
        enter({op, service, characteristic, "", data});
        std::lock_guard lock(_mutex);
        require(find(service, characteristic), bit);
    }
    void subscribe(const char* op, const std::string& service, const std::string& characteristic,
                   std::function<void(dax::bytearray)> callback, std::uint8_t bit) {
        enter({op, service, characteristic});
        std::lock_guard lock(_mutex);
        require(find(service, characteristic), bit);
        // Wrapped in make_shared so push_value can keep the callback alive outside the lock.
        _subscriptions[{service, characteristic}] =
            std::make_shared<std::function<void(dax::bytearray)>>(std::move(callback));
    }

    mutable std::mutex _mutex;
    AdvertisementRecord _record;
    bool _connected = false;
    // Kept apart from _connected: is_connected and mtu need both _connected set and _closed clear.
    bool _closed = false;
    bool _disconnect_fires = true;
    std::uint16_t _mtu = 20;
    std::uint64_t _last_write_ns = 0;
    std::uint64_t _last_notify_ns = 0;
    std::map<std::string, std::map<std::string, TestCharacteristic>> _tree;
    std::map<Key, dax::bytearray> _values;
    // At most one callback per (service, characteristic). disconnect and close empty it; drop_link
    // does not.
    std::map<Key, std::shared_ptr<std::function<void(dax::bytearray)>>> _subscriptions;
    dax::safe_callback<void()> _connected_cb;
    dax::safe_callback<void()> _disconnected;
    dax::safe_callback<void(double, int, int)> _params;
};

class TestAdapterImpl : public AdapterImpl, public TestScript {
public:
    // Both values are fixed for the adapter's lifetime and are read without the lock.
    explicit TestAdapterImpl(std::string identifier = "test-adapter", std::string address = "00:11:22:33:44:55")
        : _identifier(std::move(identifier)), _address(std::move(address)) {}

    // ---- driving events ----
    // A device is heard: while scanning, a named device enters the results and
    // reaches the found callback (on this thread). False when it was dropped.
    bool hear(const std::shared_ptr<TestPeripheralImpl>& device) {
        {
            std::lock_guard lock(_mutex);
            // A device is dropped when not scanning, after close, or when its identifier is empty.
            // identifier() takes the device's lock inside the adapter's, so the order is always
            // adapter first, then device.
            if (!_scanning || _closed || device->identifier().empty()) return false;
            // Keyed by address, so hearing the same device again replaces its entry instead of
            // adding a second one.
            _seen[device->address()] = device;
        }
        // Fires on every accepted hear, including repeats. Nothing in this class ever fires the
        // updated callback.
        _found(PeripheralWrapper(device));
        return true;
    }
    // Replaces the sleep of scan_timed; receives the deadline.
    void set_sleep_until(SleepUntil sleep_until) {
        std::lock_guard lock(_mutex);
        // Stays default-constructed until set, and is passed to run_timed_scan in whatever state
        // it has.
        _sleep_until = std::move(sleep_until);
    }
    bool closed() const {
        std::lock_guard lock(_mutex);
        return _closed;
    }

    // ---- AdapterImpl ----
    void* native_handle() override { return this; }
    std::string identifier() override { return _identifier; }
    std::string address() override { return _address; }
    void close() override {
        enter({"close"});
        std::lock_guard lock(_mutex);
        // _scanning is left as it was. A later scan_stop returns early, so the stop callback does
        // not fire after close.
        _closed = true;
    }
    void scan_start() override {
        enter({"scan_start"});
        {
            std::lock_guard lock(_mutex);
            // Results are cleared on every start, even on a closed adapter that then refuses to
            // scan.
            _seen.clear();
            if (_closed) return;
            _scanning = true;
        }
        // Fires on every start, even if a scan was already running.
        _started();
    }
    void scan_stop() override {
        enter({"scan_stop"});
        bool was;
        {
            std::lock_guard lock(_mutex);
            if (_closed) return;
            was = _scanning;
            _scanning = false;
        }
        // Fires only when a scan was running, so a second stop in a row is silent.
        if (was) _stopped();
    }
    void scan_timed(std::int32_t timeout_ms) override {
        // The timeout is recorded in Call::number. The sleep is copied under the lock, and
        // run_timed_scan is called with the lock released.
        enter({"scan_timed", "", "", "", {}, timeout_ms});
        SleepUntil sleep;
        {
            std::lock_guard lock(_mutex);
            if (_closed) return;
            sleep = _sleep_until;
        }
        run_timed_scan(*this, timeout_ms, sleep);
    }
    // Neither recorded nor scriptable, unlike scan_start and scan_stop.
    bool is_scanning() override {
        std::lock_guard lock(_mutex);
        return _scanning;
    }
    std::vector<Peripheral> scan_results() override {
        enter({"scan_results"});
        std::lock_guard lock(_mutex);
        std::vector<Peripheral> out;
        // A closed adapter reports no results, even if _seen still holds devices heard before
        // close.
        if (_closed) return out;
        for (const auto& [address, device] : _seen) out.push_back(PeripheralWrapper(device));
        return out;
    }
    void set_scan_start_callback(std::function<void()> callback) override {
        enter({"set_scan_start_callback"});
        store(_started, std::move(callback));
    }
    void set_scan_stop_callback(std::function<void()> callback) override {
        enter({"set_scan_stop_callback"});
        store(_stopped, std::move(callback));
    }
    void set_scan_updated_callback(std::function<void(Peripheral)> callback) override {
        enter({"set_scan_updated_callback"});
        store(_updated, std::move(callback));
    }
    void set_scan_found_callback(std::function<void(Peripheral)> callback) override {
        enter({"set_scan_found_callback"});
        store(_found, std::move(callback));
    }
    // Not recorded by enter().
    std::vector<Peripheral> paired_peripherals() override { return DefaultBodies::empty_list(); }

private:
    template <class Holder, class F> static void store(Holder& holder, F callable) {
        if (callable)
            holder.set(std::move(callable));
        else
            holder.clear();
    }

    const std::string _identifier;
    const std::string _address;
    mutable std::mutex _mutex;
    bool _scanning = false;
    bool _closed = false;
    SleepUntil _sleep_until;
    std::map<std::string, std::shared_ptr<TestPeripheralImpl>> _seen;
    dax::safe_callback<void()> _started;
    dax::safe_callback<void()> _stopped;
    dax::safe_callback<void(Peripheral)> _updated;
    dax::safe_callback<void(Peripheral)> _found;
};

}  // namespace SensorBLE::Testing
