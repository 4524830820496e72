#pragma once
// SensorBLE::HelperAdapterImpl: the adapter of the helper-process road, "quasset".
// Scans by SCAN_START / SCAN_STOP frames to the helper program, turns the
// devices of its SCAN_RESULT frames into helper peripherals and reports them
// through the scan callbacks; closing it shuts the helper program down.
//
// A device is found once per adapter (its first named report while scanning);
// every later report is an update. Nameless devices never seen before are
// skipped; named ones seen between scans are remembered silently.
//
// Threads: scan devices arrive on the helper's reader thread; everything else
// from callers' threads. The device lock guards both maps and is released
// before a found or updated callback runs, so a callback may call back into
// the adapter.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BackendInterfaces.h"
#include "HelperProcess.h"
#include "SafeCallback.h"

namespace SensorBLE {

class HelperPeripheralImpl;

class HelperAdapterImpl : public AdapterImpl {
public:
    // One new adapter when the helper program starts, else none.
    static std::vector<std::shared_ptr<AdapterImpl>> get_adapters();

    explicit HelperAdapterImpl(std::string identifier = {});
    ~HelperAdapterImpl() override;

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

    // One device of a SCAN_RESULT frame (reader thread).
    void on_scan_device(const HelperProcess::ScanDevice& device);

private:
    const std::string _identifier;
    std::atomic<bool> _scanning{false};
    std::atomic<bool> _closed{false};

    std::mutex _device_lock;
    std::map<std::string, std::shared_ptr<HelperPeripheralImpl>> _known;
    std::map<std::string, std::shared_ptr<HelperPeripheralImpl>> _scan_results;

    dax::safe_callback<void()> _on_scan_start;
    dax::safe_callback<void()> _on_scan_stop;
    dax::safe_callback<void(Peripheral)> _on_scan_updated;
    dax::safe_callback<void(Peripheral)> _on_scan_found;
};

}  // namespace SensorBLE
