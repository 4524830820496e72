/*
 * Turns scan-result devices into one long-lived peripheral per address and publishes them through
 * the scan callbacks. _known keeps every peripheral for the adapter's lifetime, and _scan_results
 * keeps only those seen during the current scan. Both maps are changed under the device mutex, and
 * the found or updated callback is called only after that lock is released. Subclasses supply
 * make_peripheral and the start, stop and close behaviour.
 */
#include "FrameRoadAdapter.h"

#include "FrameRoadPeripheral.h"
#include "Peripheral.h"

namespace SensorBLE {

namespace {

// An empty callable clears the holder instead of storing an empty function.
template <class Callback> void store(Callback& holder, typename Callback::function_type callable) {
    if (callable)
        holder.set(std::move(callable));
    else
        holder.clear();
}

}  // namespace

FrameRoadAdapter::FrameRoadAdapter(std::string identifier) : _identifier(std::move(identifier)) {}

// These roads have no native handle, no adapter address and no paired devices, so the defaults are
// null or empty.
void* FrameRoadAdapter::native_handle() { return nullptr; }

std::string FrameRoadAdapter::identifier() { return _identifier; }

std::string FrameRoadAdapter::address() { return {}; }

void FrameRoadAdapter::scan_timed(std::int32_t timeout_ms) { run_timed_scan(*this, timeout_ms); }

bool FrameRoadAdapter::is_scanning() { return _scanning.load(); }

std::vector<Peripheral> FrameRoadAdapter::scan_results() {
    std::vector<Peripheral> results;
    std::lock_guard lock(_device_mutex);
    // Wrappers are built under the lock from the current scan's map, in address order.
    for (const auto& [address, peripheral] : _scan_results) results.push_back(PeripheralWrapper(peripheral));
    return results;
}

void FrameRoadAdapter::clear_scan_results() {
    std::lock_guard lock(_device_mutex);
    _scan_results.clear();
}

void FrameRoadAdapter::set_scan_start_callback(std::function<void()> on_scan_start) {
    store(_on_scan_start, std::move(on_scan_start));
}

void FrameRoadAdapter::set_scan_stop_callback(std::function<void()> on_scan_stop) {
    store(_on_scan_stop, std::move(on_scan_stop));
}

void FrameRoadAdapter::set_scan_updated_callback(std::function<void(Peripheral)> on_updated) {
    store(_on_scan_updated, std::move(on_updated));
}

void FrameRoadAdapter::set_scan_found_callback(std::function<void(Peripheral)> on_found) {
    store(_on_scan_found, std::move(on_found));
}

std::vector<Peripheral> FrameRoadAdapter::paired_peripherals() { return {}; }

void FrameRoadAdapter::on_scan_device(const ScanDevice& device) {
    // Frames carry no address type or TX power, so these are fixed. Every device is treated as
    // connectable, and each UUID becomes a service_data key with empty data.
    AdvertisementRecord record;
    record.identifier = device.name;
    record.address = device.address;
    record.address_type = AddressType::UNSPECIFIED;
    record.rssi = device.rssi;
    record.tx_power = kNoTxPower;
    record.connectable = true;
    for (const auto& uuid : device.service_uuids) record.service_data[uuid] = {};

    std::shared_ptr<FrameRoadPeripheral> found;
    std::shared_ptr<FrameRoadPeripheral> updated;
    {
        std::lock_guard lock(_device_mutex);
        const auto known = _known.find(device.address);
        if (known == _known.end()) {
            // A nameless device becomes a peripheral once it reports a name.
            if (device.name.empty()) return;
            auto peripheral = make_peripheral(std::move(record));
            _known[device.address] = peripheral;
            // A new named device heard outside a scan is kept in _known but is neither listed nor
            // announced.
            if (_scanning.load()) {
                _scan_results[device.address] = peripheral;
                found = std::move(peripheral);
            }
        } else {
            // The advertisement of a known device is refreshed even between scans. It counts as an
            // update only when the peripheral has a name and a scan is running.
            known->second->update_advertisement(std::move(record));
            if (!known->second->identifier().empty() && _scanning.load()) {
                _scan_results[device.address] = known->second;
                updated = known->second;
            }
        }
    }
    // Callbacks run after the lock is released, so they may call scan_results or other adapter
    // methods.
    if (found) _on_scan_found(PeripheralWrapper(found));
    if (updated) _on_scan_updated(PeripheralWrapper(updated));
}

}  // namespace SensorBLE
