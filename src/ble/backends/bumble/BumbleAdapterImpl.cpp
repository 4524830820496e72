/*
 * Exposes each dongle the bridge reports as a BLE adapter and drives scanning through the
 * process-wide BumbleBridge. get_adapters starts the bridge, reads its adapter ids and reuses or
 * creates one adapter per id. create registers each adapter with the bridge, so the bridge can
 * hand scan results and scan-stop notices to it. Scan state is the atomic _scanning flag:
 * scan_start sets it, and on_scan_stopped clears it when the bridge reports the end of scanning.
 */
#include "BumbleAdapterImpl.h"

#include "BumbleBridge.h"
#include "BumblePeripheralImpl.h"
#include "Logging.h"
#include "locks/CheckedMutex.h"
#include "threads/NeverDestroyed.h"

namespace SensorBLE {

namespace {

using Logging::Level;

constexpr const char* kFile = "src/ble/src/backends/bumble/BumbleAdapterImpl";
constexpr const char* kDisplayId = "ble-dongle";

std::string startup_failed_text() { return "Bumble bridge startup failed: " + BumbleBridge::instance().last_error(); }

}  // namespace

std::vector<std::shared_ptr<AdapterImpl>> BumbleAdapterImpl::get_adapters() {
    // Serializes listing so two concurrent callers cannot create two adapters for the same bridge
    // id.
    static sensor::Mutex listing_mutex{"BumbleAdapterImpl.listing_mutex"};
    static sensor::NeverDestroyed<std::map<std::string, std::weak_ptr<BumbleAdapterImpl>>> listed;
    std::lock_guard lock(listing_mutex);
    std::vector<std::shared_ptr<AdapterImpl>> adapters;
    BumbleBridge& bridge = BumbleBridge::instance();
    if (!bridge.startup()) {
        Logging::log_message(Level::WARNING, kFile, __LINE__, "get_adapters", startup_failed_text());
        return adapters;
    }
    const auto ids = bridge.adapter_ids();
    for (std::size_t position = 0; position < ids.size(); ++position) {
        // The map holds weak pointers keyed by bridge id, so an adapter still owned elsewhere is
        // returned again; an expired one is rebuilt.
        auto adapter = (*listed)[ids[position]].lock();
        if (!adapter) {
            // The first id is named "ble-dongle"; the id at position 2 becomes "ble-dongle#3".
            const std::string display =
                position == 0 ? std::string(kDisplayId) : kDisplayId + std::string("#") + std::to_string(position + 1);
            adapter = create(ids[position], display);
            (*listed)[ids[position]] = adapter;
        }
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

std::shared_ptr<BumbleAdapterImpl> BumbleAdapterImpl::create(std::string bridge_adapter_id, std::string display_id) {
    auto adapter = std::make_shared<BumbleAdapterImpl>(Token{}, std::move(bridge_adapter_id), std::move(display_id));
    // Registration needs an existing shared owner, because the bridge keeps a weak pointer beside
    // the raw one.
    BumbleBridge::instance().register_adapter(adapter);
    return adapter;
}

BumbleAdapterImpl::BumbleAdapterImpl(Token, std::string bridge_adapter_id, std::string display_id)
    : FrameRoadAdapter(std::move(display_id)), _bridge_adapter_id(std::move(bridge_adapter_id)) {}

// By now no weak pointer can be locked, so the bridge drops its entry by matching the raw address.
BumbleAdapterImpl::~BumbleAdapterImpl() { BumbleBridge::instance().unregister_adapter(this); }

void BumbleAdapterImpl::close() {
    // Set first so a concurrent scan_start refuses to begin while the bridge is being stopped.
    _closed = true;
    if (_scanning.load()) BumbleBridge::instance().scan_stop();
    BumbleBridge::instance().shutdown();
}

void BumbleAdapterImpl::scan_start() {
    if (_closed.load() || _scanning.load()) return;
    BumbleBridge& bridge = BumbleBridge::instance();
    if (!bridge.startup()) throw Exception::OperationFailed(startup_failed_text());
    // Clears the previous scan's results before the bridge can deliver new ones.
    clear_scan_results();
    std::string error;
    if (!bridge.scan_start(_bridge_adapter_id, error))
        throw Exception::OperationFailed("Failed to start scanning: " + error);
    // Set only after the bridge accepted the start, so a failed start leaves the adapter idle.
    _scanning = true;
    _on_scan_start();
}

void BumbleAdapterImpl::scan_stop() {
    // The bridge stops scanning and then calls on_scan_stopped on every registered adapter,
    // including this one.
    if (_scanning.load()) BumbleBridge::instance().scan_stop();
}

void BumbleAdapterImpl::on_scan_stopped() {
    // The exchange makes the stop callback fire once per scan, even when several stops or closes
    // arrive.
    if (_scanning.exchange(false)) _on_scan_stop();
}

std::shared_ptr<FrameRoadPeripheral> BumbleAdapterImpl::make_peripheral(AdvertisementRecord record) {
    return BumblePeripheralImpl::create(_bridge_adapter_id, std::move(record));
}

}  // namespace SensorBLE
