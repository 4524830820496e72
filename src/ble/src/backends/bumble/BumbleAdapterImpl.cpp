/*
 * Implements BumbleAdapterImpl. get_adapters starts the bridge and turns each dongle id it reports
 * into an adapter, reusing one that is still alive through a weak_ptr cache. create registers each
 * new adapter with the bridge, and the destructor unregisters it. The bridge feeds scan reports
 * into on_scan_device, which records named devices in _known and, while _scanning is set, in
 * _scan_results. It then fires the found or updated callback after releasing the lock.
 * on_scan_stopped ends the scan state.
 */
#include "BumbleAdapterImpl.h"

#include "BumbleBridge.h"
#include "BumblePeripheralImpl.h"
#include "Logging.h"

namespace SensorBLE {

namespace {

using Logging::Level;

constexpr const char* kFile = "src/ble/src/backends/bumble/BumbleAdapterImpl";
constexpr const char* kDisplayId = "ble-dongle";

// Reads the bridge's last error at call time, so it is called right after the failed startup.
std::string startup_failed_text() { return "Bumble bridge startup failed: " + BumbleBridge::instance().last_error(); }

}  // namespace

std::vector<std::shared_ptr<AdapterImpl>> BumbleAdapterImpl::get_adapters() {
    static std::mutex listing_mutex;
    // Weak entries never extend an adapter's life. An expired entry is replaced the next time its
    // id is listed, and entries are never erased.
    static std::map<std::string, std::weak_ptr<BumbleAdapterImpl>> listed;
    std::lock_guard lock(listing_mutex);
    std::vector<std::shared_ptr<AdapterImpl>> adapters;
    BumbleBridge& bridge = BumbleBridge::instance();
    if (!bridge.startup()) {
        Logging::log_message(Level::WARNING, kFile, __LINE__, "get_adapters", startup_failed_text());
        return adapters;
    }
    const auto ids = bridge.adapter_ids();
    for (std::size_t position = 0; position < ids.size(); ++position) {
        auto adapter = listed[ids[position]].lock();
        if (!adapter) {
            // The name follows list position only when the adapter is made: position 0 gives
            // "ble-dongle", position 2 gives "ble-dongle#3". A reused adapter keeps its first
            // name.
            const std::string display =
                position == 0 ? std::string(kDisplayId) : kDisplayId + std::string("#") + std::to_string(position + 1);
            adapter = create(ids[position], display);
            listed[ids[position]] = adapter;
        }
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

std::shared_ptr<BumbleAdapterImpl> BumbleAdapterImpl::create(std::string bridge_adapter_id, std::string display_id) {
    // Token is private, so only members can construct an adapter. Registering lets the bridge
    // deliver scan reports to it.
    auto adapter = std::make_shared<BumbleAdapterImpl>(Token{}, std::move(bridge_adapter_id), std::move(display_id));
    BumbleBridge::instance().register_adapter(adapter);
    return adapter;
}

BumbleAdapterImpl::BumbleAdapterImpl(Token, std::string bridge_adapter_id, std::string display_id)
    : _bridge_adapter_id(std::move(bridge_adapter_id)), _display_id(std::move(display_id)) {}

BumbleAdapterImpl::~BumbleAdapterImpl() { BumbleBridge::instance().unregister_adapter(this); }

void* BumbleAdapterImpl::native_handle() { return nullptr; }

std::string BumbleAdapterImpl::identifier() { return _display_id; }

std::string BumbleAdapterImpl::address() { return {}; }

void BumbleAdapterImpl::close() {
    // Set first and never cleared, so later scan_start calls on this object return at once. The
    // bridge shutdown below ends scanning for every adapter.
    _closed = true;
    if (_scanning.load()) BumbleBridge::instance().scan_stop();
    BumbleBridge::instance().shutdown();
}

void BumbleAdapterImpl::scan_start() {
    if (_closed.load() || _scanning.load()) return;
    BumbleBridge& bridge = BumbleBridge::instance();
    // Started again on every scan, since another adapter's close may have shut the bridge down.
    if (!bridge.startup()) throw Exception::OperationFailed(startup_failed_text());
    {
        std::lock_guard lock(_mutex);
        // Old results are dropped so scan_results shows only this scan; _known keeps every
        // peripheral.
        _scan_results.clear();
    }
    std::string error;
    if (!bridge.scan_start(_bridge_adapter_id, error))
        throw Exception::OperationFailed("Failed to start scanning: " + error);
    // _scanning is set only after the bridge accepted the scan. A device reported before this
    // point goes into _known only and is not announced as found.
    _scanning = true;
    _on_scan_start();
}

void BumbleAdapterImpl::scan_stop() {
    // Only asks the bridge to stop; _scanning stays set until the bridge reports the end through
    // on_scan_stopped.
    if (_scanning.load()) BumbleBridge::instance().scan_stop();
}

void BumbleAdapterImpl::scan_timed(std::int32_t timeout_ms) { run_timed_scan(*this, timeout_ms); }

bool BumbleAdapterImpl::is_scanning() { return _scanning.load(); }

std::vector<Peripheral> BumbleAdapterImpl::scan_results() {
    std::vector<Peripheral> results;
    std::lock_guard lock(_mutex);
    for (const auto& [address, peripheral] : _scan_results) results.push_back(PeripheralWrapper(peripheral));
    return results;
}

void BumbleAdapterImpl::set_scan_start_callback(std::function<void()> on_scan_start) {
    // An empty function clears the holder, since safe_callback::set ignores empty callables. The
    // other three setters follow the same rule.
    if (on_scan_start)
        _on_scan_start.set(std::move(on_scan_start));
    else
        _on_scan_start.clear();
}

void BumbleAdapterImpl::set_scan_stop_callback(std::function<void()> on_scan_stop) {
    if (on_scan_stop)
        _on_scan_stop.set(std::move(on_scan_stop));
    else
        _on_scan_stop.clear();
}

void BumbleAdapterImpl::set_scan_updated_callback(std::function<void(Peripheral)> on_updated) {
    if (on_updated)
        _on_scan_updated.set(std::move(on_updated));
    else
        _on_scan_updated.clear();
}

void BumbleAdapterImpl::set_scan_found_callback(std::function<void(Peripheral)> on_found) {
    if (on_found)
        _on_scan_found.set(std::move(on_found));
    else
        _on_scan_found.clear();
}

std::vector<Peripheral> BumbleAdapterImpl::paired_peripherals() { return {}; }

void BumbleAdapterImpl::on_scan_stopped() {
    // exchange lets only the first end report fire the stop callback.
    if (_scanning.exchange(false)) _on_scan_stop();
}

void BumbleAdapterImpl::on_scan_device(const ScanDevice& device) {
    AdvertisementRecord record;
    record.identifier = device.name;
    record.address = device.address;
    // Fields a scan report lacks get fixed values. Each reported uuid gets empty service data, so
    // advertised_services still lists it.
    record.address_type = AddressType::UNSPECIFIED;
    record.rssi = device.rssi;
    record.tx_power = kNoTxPower;
    record.connectable = true;
    for (const auto& uuid : device.service_uuids) record.service_data[uuid] = {};

    std::shared_ptr<BumblePeripheralImpl> found;
    std::shared_ptr<BumblePeripheralImpl> updated;
    {
        std::lock_guard lock(_mutex);
        const auto known = _known.find(device.address);
        if (known == _known.end()) {
            // A nameless device becomes a peripheral once it reports a name.
            if (device.name.empty()) return;
            auto peripheral = BumblePeripheralImpl::create(_bridge_adapter_id, std::move(record));
            _known[device.address] = peripheral;
            if (_scanning.load()) {
                _scan_results[device.address] = peripheral;
                found = std::move(peripheral);
            }
        } else {
            known->second->update_advertisement(std::move(record));
            if (!known->second->identifier().empty() && _scanning.load()) {
                _scan_results[device.address] = known->second;
                updated = known->second;
            }
        }
    }
    // Fired after the lock is released, so callbacks may call scan_results on the same thread
    // without deadlocking on _mutex.
    if (found) _on_scan_found(PeripheralWrapper(found));
    if (updated) _on_scan_updated(PeripheralWrapper(updated));
}

}  // namespace SensorBLE
