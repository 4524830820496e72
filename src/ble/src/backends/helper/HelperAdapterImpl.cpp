/*
 * Wraps the single helper process as a scanning adapter. scan_start clears the current results and
 * sends SCAN_START; scan_stop sends SCAN_STOP. Between them, the helper hands each reported device
 * to on_scan_device through the callback the constructor installs. That method creates a
 * HelperPeripheralImpl in _known or updates the one already there, and while scanning also places
 * it in _scan_results. It fires the found or updated callback only after the device lock is
 * released. close stops any running scan before shutting the helper down.
 */
#include "HelperAdapterImpl.h"

#include "FrameTypes.h"
#include "FrameWriter.h"
#include "HelperPeripheralImpl.h"
#include "Logging.h"
#include "Peripheral.h"

namespace SensorBLE {

namespace {

using Logging::Level;

constexpr const char* kFile = "src/ble/src/backends/helper/HelperAdapterImpl";
constexpr const char* kDefaultIdentifier = "quasset";

HelperProcess& helper() { return HelperProcess::instance(); }

// An empty function clears the holder rather than being stored in it.
template <class Callback>
void store(Callback& holder, typename Callback::function_type callable) {
    if (callable)
        holder.set(std::move(callable));
    else
        holder.clear();
}

}  // namespace

// Each call makes a new adapter object, but all of them talk to the one helper instance.
std::vector<std::shared_ptr<AdapterImpl>> HelperAdapterImpl::get_adapters() {
    if (!helper().start()) return {};
    return {std::make_shared<HelperAdapterImpl>()};
}

// An empty identifier falls back to the default name.
HelperAdapterImpl::HelperAdapterImpl(std::string identifier)
    : _identifier(identifier.empty() ? std::string(kDefaultIdentifier) : std::move(identifier)) {
    // Cleared by the destructor, which waits for a delivery in progress.
    helper().set_scan_device_callback([this](const HelperProcess::ScanDevice& device) { on_scan_device(device); });
    // Error texts coming from the helper are discarded here.
    helper().set_error_text_callback([](const std::string&) {});
}

HelperAdapterImpl::~HelperAdapterImpl() { helper().set_scan_device_callback({}); }

void* HelperAdapterImpl::native_handle() { return nullptr; }

std::string HelperAdapterImpl::identifier() { return _identifier; }

std::string HelperAdapterImpl::address() { return {}; }

// _closed is set first so that any later scan_start returns at once. The scan is stopped before
// shutdown so SCAN_STOP still reaches a running helper and the stop callback fires.
void HelperAdapterImpl::close() {
    _closed = true;
    if (_scanning.load()) scan_stop();
    Logging::log_message(Level::INFO, kFile, __LINE__, "close",
                         "HelperAdapterImpl::close: shutting down the helper process");
    helper().shutdown();
    Logging::log_message(Level::INFO, kFile, __LINE__, "close", "HelperAdapterImpl::close: helper process down");
}

// Returns quietly when the adapter is closed or already scanning. Only _scan_results is cleared,
// so a device kept in _known from an earlier scan counts as updated, not found, in this one.
void HelperAdapterImpl::scan_start() {
    if (_closed.load() || _scanning.load()) return;
    if (!helper().running() && !helper().start()) throw Exception::OperationFailed(text_helper_start_failed());
    {
        std::lock_guard lock(_device_lock);
        _scan_results.clear();
    }
    FrameWriter payload;
    payload.put_u32(0);
    helper().send(static_cast<std::uint8_t>(FrameType::SCAN_START), payload.bytes());
    _scanning = true;
    _on_scan_start();
}

void HelperAdapterImpl::scan_stop() {
    // exchange lets only the call that actually ends a scan send SCAN_STOP and fire the stop
    // callback. A repeated call does nothing.
    if (!_scanning.exchange(false)) return;
    helper().send(static_cast<std::uint8_t>(FrameType::SCAN_STOP), {});
    _on_scan_stop();
}

void HelperAdapterImpl::scan_timed(std::int32_t timeout_ms) { run_timed_scan(*this, timeout_ms); }

bool HelperAdapterImpl::is_scanning() { return _scanning.load(); }

std::vector<Peripheral> HelperAdapterImpl::scan_results() {
    std::vector<Peripheral> peripherals;
    std::lock_guard lock(_device_lock);
    // Returns a snapshot taken under the lock, ordered by address.
    for (const auto& [address, peripheral] : _scan_results) peripherals.push_back(PeripheralWrapper(peripheral));
    return peripherals;
}

void HelperAdapterImpl::set_scan_start_callback(std::function<void()> on_scan_start) {
    store(_on_scan_start, std::move(on_scan_start));
}

void HelperAdapterImpl::set_scan_stop_callback(std::function<void()> on_scan_stop) {
    store(_on_scan_stop, std::move(on_scan_stop));
}

void HelperAdapterImpl::set_scan_updated_callback(std::function<void(Peripheral)> on_updated) {
    store(_on_scan_updated, std::move(on_updated));
}

void HelperAdapterImpl::set_scan_found_callback(std::function<void(Peripheral)> on_found) {
    store(_on_scan_found, std::move(on_found));
}

std::vector<Peripheral> HelperAdapterImpl::paired_peripherals() { return {}; }

// The helper gives no address type or transmit power, so these are fixed. Every advertised service
// uuid is stored with empty data.
void HelperAdapterImpl::on_scan_device(const HelperProcess::ScanDevice& device) {
    AdvertisementRecord record;
    record.identifier = device.name;
    record.address = device.address;
    record.address_type = AddressType::UNSPECIFIED;
    record.rssi = device.rssi;
    record.tx_power = kNoTxPower;
    record.connectable = true;
    for (const auto& uuid : device.service_uuids) record.service_data[uuid] = dax::bytearray();

    std::shared_ptr<HelperPeripheralImpl> found;
    std::shared_ptr<HelperPeripheralImpl> updated;
    {
        std::lock_guard lock(_device_lock);
        const auto known = _known.find(device.address);
        if (known == _known.end()) {
            // Example: a first report with an empty name is dropped without being stored. A later
            // report named "A" for the same address creates the peripheral, and it is reported as
            // found only if a scan is running.
            if (device.name.empty()) return;
            auto peripheral = HelperPeripheralImpl::create(std::move(record));
            _known[device.address] = peripheral;
            if (_scanning.load()) {
                _scan_results[device.address] = peripheral;
                found = peripheral;
            }
        } else {
            // Known devices are refreshed even between scans, so RSSI and name stay current.
            known->second->update_advertisement(std::move(record));
            if (!known->second->identifier().empty() && _scanning.load()) {
                _scan_results[device.address] = known->second;
                updated = known->second;
            }
        }
    }
    // These run after the lock is released, so a callback may call back into the adapter.
    if (found) _on_scan_found(PeripheralWrapper(found));
    if (updated) _on_scan_updated(PeripheralWrapper(updated));
}

}  // namespace SensorBLE
