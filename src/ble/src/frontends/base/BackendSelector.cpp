/*
 * Chooses between the WinRT backend and a dongle backend and returns the chosen backend's
 * adapters. A request stored by set_backend, or else the TRIVOX_BLE_BACKEND variable, names the
 * mode. In auto mode, the installed DongleProvider's probes decide. One mutex guards the request,
 * the cached decision and the provider, and get_adapters calls the adapter factories only after
 * letting that mutex go.
 */
#include "BackendSelector.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "Logging.h"
#include "ble/src/backends/windows/AdapterImpl.h"

namespace SensorBLE {

namespace {

constexpr const char* kFile = "src/ble/src/frontends/base/BackendSelector";

enum class Mode { Auto, WinRt, Dongle };
enum class Decision { Undecided, WinRt, Dongle };

std::mutex g_mutex;
std::optional<Mode> g_request;  // from set_backend; empty: the environment decides
Decision g_decision = Decision::Undecided;
BackendSelector::DongleProvider g_provider;

// An empty probe counts as false, so a missing function reads as no dongle, helper or bridge.
bool call(const std::function<bool()>& probe) { return probe && probe(); }

// Callers hold g_mutex.
Mode requested_mode() {
    if (g_request) return *g_request;
    // Read on each call while no request is stored; unset or any other text means auto.
    const char* env = std::getenv("TRIVOX_BLE_BACKEND");
    const std::string value = env ? env : "";
    if (value == "winrt") return Mode::WinRt;
    if (value == "dongle") return Mode::Dongle;
    return Mode::Auto;
}

Decision decide() {
    switch (requested_mode()) {
    case Mode::WinRt: return Decision::WinRt;
    case Mode::Dongle: return Decision::Dongle;
    case Mode::Auto: break;
    }
    // With a dongle present, helper false and bridge true, this gives Dongle; with no dongle
    // present, it gives WinRt whatever the other probes say.
    const bool dongle_usable = call(g_provider.dongle_present) &&
                               (call(g_provider.helper_available) || call(g_provider.bridge_available));
    return dongle_usable ? Decision::Dongle : Decision::WinRt;
}

std::vector<std::shared_ptr<AdapterImpl>> winrt_adapters() {
    std::vector<std::shared_ptr<AdapterImpl>> adapters;
    for (auto& adapter : WinRtAdapterImpl::get_adapters()) adapters.push_back(std::move(adapter));
    return adapters;
}

}  // namespace

std::string BackendSelector::backend_name() {
    std::lock_guard lock(g_mutex);
    const Decision decision = g_decision == Decision::Undecided ? decide() : g_decision;
    return decision == Decision::Dongle ? "dongle" : "winrt";
}

bool BackendSelector::bluetooth_enabled() {
    {
        std::lock_guard lock(g_mutex);
        // Unless WinRT is forced, an available helper or bridge counts as enabled even with no
        // dongle present; otherwise the WinRT radio is asked, outside the lock.
        if (requested_mode() != Mode::WinRt &&
            (call(g_provider.helper_available) || call(g_provider.bridge_available)))
            return true;
    }
    return WinRtAdapterImpl::bluetooth_enabled();
}

std::vector<std::shared_ptr<AdapterImpl>> BackendSelector::get_adapters() {
    Decision decision;
    DongleProvider provider;
    {
        std::lock_guard lock(g_mutex);
        if (g_decision == Decision::Undecided) g_decision = decide();
        decision = g_decision;
        // Copied so the probes and factories below run without g_mutex held.
        provider = g_provider;
    }
    const bool dongle = decision == Decision::Dongle;
    Logging::log_record(Logging::Level::INFO, kFile, __LINE__, "get_adapters", "BLE backend selection: {}",
                        dongle ? "dongle" : "winrt");
    if (!dongle) return winrt_adapters();
    // The dongle decision never falls back to the WinRT adapters.
    const auto& source = call(provider.helper_available) ? provider.helper_adapters : provider.bridge_adapters;
    return source ? source() : std::vector<std::shared_ptr<AdapterImpl>>{};
}

std::string BackendSelector::set_backend(const std::string& name) {
    std::optional<Mode> request;
    if (name == "auto")
        request.reset();
    else if (name == "winrt")
        request = Mode::WinRt;
    else if (name == "dongle")
        request = Mode::Dongle;
    else
        return fmt::format("Error: unsupported backend '{}' for this build", name);
    std::lock_guard lock(g_mutex);
    g_request = request;
    // The next get_adapters decides again under the new request.
    g_decision = Decision::Undecided;
    return "OK";
}

void BackendSelector::set_dongle_provider(DongleProvider provider) {
    std::lock_guard lock(g_mutex);
    g_provider = std::move(provider);
    g_decision = Decision::Undecided;
}

std::string text_disconnect_not_acknowledged() { return "Disconnection attempt was not acknowledged."; }

std::string text_connect_failed() { return "Failed to connect to device."; }

}  // namespace SensorBLE
