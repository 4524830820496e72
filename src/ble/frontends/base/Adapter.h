#pragma once
// SensorBLE::Adapter: the copyable handle of one local adapter, and the
// layer's static entry points (adapter list, backend name, radio state),
// all answered by the backend selection.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BackendInterfaces.h"
#include "Peripheral.h"

namespace SensorBLE {

class Adapter {
public:
    Adapter() = default;
    Adapter(const Adapter& other) = default;
    Adapter& operator=(const Adapter& other) = default;
    virtual ~Adapter();

    static std::vector<Adapter> get_adapters();
    static std::string backend_name();
    static bool bluetooth_enabled();

    // These raise NotInitialized on an empty handle.
    std::string identifier();
    void close();
    // Starts the backend's scan even when Bluetooth reads off (after a warning).
    void scanStart();
    // Does not reach the backend when Bluetooth reads off (a warning instead).
    void scanStop();
    std::vector<Peripheral> scan_results();
    bool is_scanning();
    void set_scan_stop_callback(std::function<void()> on_scan_stop);
    void set_scan_found_callback(std::function<void(Peripheral)> on_found);

protected:
    AdapterImpl& checked();
    std::shared_ptr<AdapterImpl> _internal;
};

class AdapterWrapper : public Adapter {
public:
    explicit AdapterWrapper(std::shared_ptr<AdapterImpl> impl) { _internal = std::move(impl); }
};

// Lower-cases the name (ASCII) and hands it to the backend selection; returns
// its answer: "OK" or "Error: unsupported backend '<name>' for this build".
std::string set_ble_backend(const std::string& name);

}  // namespace SensorBLE
