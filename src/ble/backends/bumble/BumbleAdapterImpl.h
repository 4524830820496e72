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
// The devices and the scan callbacks are the frame roads' shared base
// (FrameRoadAdapter).
//
// Threads: operations from any thread. Scan results arrive on the bridge's
// event threads (see the base). The scan-start callback runs on the thread of
// scan_start, the scan-stop callback on the thread of any bridge adapter's
// scan_stop or close.
#include <memory>
#include <string>
#include <vector>

#include "FrameRoadAdapter.h"

namespace SensorBLE {

class BumbleAdapterImpl : public FrameRoadAdapter, public std::enable_shared_from_this<BumbleAdapterImpl> {
public:
    // One adapter per dongle id of the bridge, "ble-dongle", "ble-dongle#2", ...
    // An adapter still held elsewhere is handed out again. Starts the bridge;
    // when it cannot start: a WARNING and an empty list.
    static std::vector<std::shared_ptr<AdapterImpl>> get_adapters();

    // Makes an adapter registered with the bridge.
    static std::shared_ptr<BumbleAdapterImpl> create(std::string bridge_adapter_id, std::string display_id);

    ~BumbleAdapterImpl() override;

    void close() override;
    void scan_start() override;
    void scan_stop() override;

    // From the bridge: the end of scanning.
    void on_scan_stopped();

    const std::string& bridge_adapter_id() const { return _bridge_adapter_id; }

private:
    struct Token {};

public:
    BumbleAdapterImpl(Token, std::string bridge_adapter_id, std::string display_id);

private:
    std::shared_ptr<FrameRoadPeripheral> make_peripheral(AdvertisementRecord record) override;

    const std::string _bridge_adapter_id;
};

}  // namespace SensorBLE
