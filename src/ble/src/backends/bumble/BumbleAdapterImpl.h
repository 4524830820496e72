#pragma once
// SensorBLE::BumbleAdapterImpl: one dongle of the bridge as a BLE adapter.
// Scans through the bridge, turns the devices of its scan results into
// BumblePeripheralImpl objects (kept for the adapter's lifetime, one per
// address) and reports found and updated devices through the scan callbacks.
//
// Every adapter hears every scan result (the bridge hands each device to all
// of them); closing any adapter stops the scans of all and stops the bridge
// until its next start.
//
// Threads: operations from any thread. Scan results arrive on the bridge's
// event threads; on_scan_device updates the maps under the adapter mutex and
// calls the scan-found and scan-updated callbacks after releasing it, so the
// callbacks may call scan_results. The scan-start callback runs on the thread
// of scan_start, the scan-stop callback on the thread of any bridge adapter's
// scan_stop or close.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BackendInterfaces.h"
#include "FrameTypes.h"
#include "Peripheral.h"
#include "SafeCallback.h"

namespace SensorBLE {

class BumblePeripheralImpl;

class BumbleAdapterImpl : public AdapterImpl, public std::enable_shared_from_this<BumbleAdapterImpl> {
public:
    // One adapter per dongle id of the bridge, "ble-dongle", "ble-dongle#2", ...
    // An adapter still held elsewhere is handed out again. Starts the bridge;
    // when it cannot start: a WARNING and an empty list.
    static std::vector<std::shared_ptr<AdapterImpl>> get_adapters();

    // Makes an adapter registered with the bridge.
    static std::shared_ptr<BumbleAdapterImpl> create(std::string bridge_adapter_id, std::string display_id);

    ~BumbleAdapterImpl() override;

    void* native_handle() override;
    std::string identifier() override;
    std::string address() override;
    void close() override;
    void scan_start() override;
    void scan_stop() override;
    void scan_timed(std::int32_t timeout_ms) override;
    bool is_scanning() override;
    std::vector<Peripheral> scan_results() override;
    void set_scan_start_callback(std::function<void()> on_scan_start) override;
    void set_scan_stop_callback(std::function<void()> on_scan_stop) override;
    void set_scan_updated_callback(std::function<void(Peripheral)> on_updated) override;
    void set_scan_found_callback(std::function<void(Peripheral)> on_found) override;
    std::vector<Peripheral> paired_peripherals() override;

    // From the bridge: one device of a scan result, and the end of scanning.
    void on_scan_device(const ScanDevice& device);
    void on_scan_stopped();

    const std::string& bridge_adapter_id() const { return _bridge_adapter_id; }

private:
    struct Token {};

public:
    BumbleAdapterImpl(Token, std::string bridge_adapter_id, std::string display_id);

private:
    const std::string _bridge_adapter_id;
    const std::string _display_id;
    std::atomic<bool> _scanning{false};
    std::atomic<bool> _closed{false};
    // Guards both maps; never held while a callback runs.
    std::mutex _mutex;
    std::map<std::string, std::shared_ptr<BumblePeripheralImpl>> _known;
    std::map<std::string, std::shared_ptr<BumblePeripheralImpl>> _scan_results;
    dax::safe_callback<void()> _on_scan_start;
    dax::safe_callback<void()> _on_scan_stop;
    dax::safe_callback<void(Peripheral)> _on_scan_updated;
    dax::safe_callback<void(Peripheral)> _on_scan_found;
};

}  // namespace SensorBLE
