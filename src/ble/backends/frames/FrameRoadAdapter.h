#pragma once
// SensorBLE::FrameRoadAdapter: what the adapters of the two frame roads (the
// bridge library and the helper program) share: the devices of SCAN_RESULT
// frames become the road's peripherals, kept for the adapter's lifetime (one
// per address), and reach the application through the scan callbacks. A road
// supplies how a scan starts and stops, what closing does, and how its
// peripheral is made.
//
// A device is found once per adapter (its first named report while
// scanning); every later named report while scanning is an update. Nameless
// devices never seen before are skipped; named ones heard between scans are
// remembered silently.
//
// Threads: scan devices arrive on the road's event threads; everything else
// from callers' threads. The device mutex guards both maps and is released
// before a found or updated callback runs, so a callback may call back into
// the adapter (scan_results included).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BackendInterfaces.h"
#include "FrameTypes.h"
#include "SafeCallback.h"
#include "locks/CheckedMutex.h"

namespace SensorBLE {

class FrameRoadPeripheral;

class FrameRoadAdapter : public AdapterImpl {
public:
    void* native_handle() override;
    std::string identifier() override;
    std::string address() override;
    void scan_timed(std::int32_t timeout_ms) override;
    bool is_scanning() override;
    std::vector<Peripheral> scan_results() override;
    void set_scan_start_callback(std::function<void()> on_scan_start) override;
    void set_scan_stop_callback(std::function<void()> on_scan_stop) override;
    void set_scan_updated_callback(std::function<void(Peripheral)> on_updated) override;
    void set_scan_found_callback(std::function<void(Peripheral)> on_found) override;
    std::vector<Peripheral> paired_peripherals() override;

    // One device of a scan result (the road's event thread).
    void on_scan_device(const ScanDevice& device);

protected:
    explicit FrameRoadAdapter(std::string identifier);

    // The road's peripheral for a device heard for the first time; called
    // with the device mutex held.
    virtual std::shared_ptr<FrameRoadPeripheral> make_peripheral(AdvertisementRecord record) = 0;

    // A scan begins: the results of the last one are dropped.
    void clear_scan_results();

    std::atomic<bool> _scanning{false};
    std::atomic<bool> _closed{false};
    dax::safe_callback<void()> _on_scan_start;
    dax::safe_callback<void()> _on_scan_stop;

private:
    const std::string _identifier;
    // Guards both maps; never held while a callback runs.
    sensor::Mutex _device_mutex{"FrameRoadAdapter._device_mutex"};
    std::map<std::string, std::shared_ptr<FrameRoadPeripheral>> _known;
    std::map<std::string, std::shared_ptr<FrameRoadPeripheral>> _scan_results;
    dax::safe_callback<void(Peripheral)> _on_scan_updated;
    dax::safe_callback<void(Peripheral)> _on_scan_found;
};

}  // namespace SensorBLE
