/*
 * Forwards each Adapter call to the shared AdapterImpl behind the handle once checked() finds one
 * set, while the static queries and set_ble_backend go straight to BackendSelector. Copies of a
 * handle share one implementation through the shared_ptr.
 */
#include "Adapter.h"

#include "BackendSelector.h"
#include "Logging.h"

namespace SensorBLE {

namespace {
constexpr const char* kFile = "src/ble/src/frontends/base/Adapter";
}

Adapter::~Adapter() = default;

// Every instance method passes through here, so a default-constructed Adapter raises
// NotInitialized before any backend or Bluetooth query runs.
AdapterImpl& Adapter::checked() {
    if (!_internal) throw Exception::NotInitialized();
    return *_internal;
}

std::vector<Adapter> Adapter::get_adapters() {
    std::vector<Adapter> adapters;
    // Each backend adapter is wrapped in an AdapterWrapper only to set _internal, then stored as a
    // plain Adapter; the wrapper adds no members, so nothing is lost in that copy.
    for (auto& impl : BackendSelector::get_adapters()) adapters.push_back(AdapterWrapper(std::move(impl)));
    return adapters;
}

std::string Adapter::backend_name() { return BackendSelector::backend_name(); }

bool Adapter::bluetooth_enabled() { return BackendSelector::bluetooth_enabled(); }

std::string Adapter::identifier() { return checked().identifier(); }

void Adapter::close() { checked().close(); }

void Adapter::scanStart() {
    AdapterImpl& impl = checked();
    if (!bluetooth_enabled())
        Logging::log_record(Logging::Level::WARNING, kFile, __LINE__, "scanStart", "Bluetooth is not enabled.");
    impl.scan_start();
}

void Adapter::scanStop() {
    // The radio state is read only after checked(), so an empty handle raises first; when
    // Bluetooth reads off, the warning is logged and the backend's scan_stop is not called.
    AdapterImpl& impl = checked();
    if (bluetooth_enabled()) {
        impl.scan_stop();
        return;
    }
    Logging::log_record(Logging::Level::WARNING, kFile, __LINE__, "scanStop", "Bluetooth is not enabled.");
}

std::vector<Peripheral> Adapter::scan_results() { return checked().scan_results(); }

bool Adapter::is_scanning() { return checked().is_scanning(); }

void Adapter::set_scan_stop_callback(std::function<void()> on_scan_stop) {
    checked().set_scan_stop_callback(std::move(on_scan_stop));
}

void Adapter::set_scan_found_callback(std::function<void(Peripheral)> on_found) {
    checked().set_scan_found_callback(std::move(on_found));
}

std::string set_ble_backend(const std::string& name) {
    std::string lower = name;
    // Only ASCII A-Z are lowered, so "WinRT" becomes "winrt" and is accepted; other bytes pass
    // through unchanged, and a name that still matches none of the three accepted names gets the
    // error text.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return BackendSelector::set_backend(lower);
}

}  // namespace SensorBLE
