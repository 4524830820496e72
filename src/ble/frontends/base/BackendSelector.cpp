/*
 * Decides whether the BLE layer's adapters come from WinRT or a dongle backend, and hands them
 * out. requested_mode reads the stored request, or the environment variable when none is stored;
 * choose_dongle turns that mode into yes or no with the probes of the current DongleProvider,
 * whose empty members fall back to the helper process, the bridge library and the USB count.
 * get_adapters caches the answer in g_decision under g_mutex, and set_backend and
 * set_dongle_provider reset it. Probes run with the mutex released, so two threads may both
 * decide, and the first stored result wins.
 */
#include "BackendSelector.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "Logging.h"
#include "UsbPresence.h"
#include "ble/backends/bumble/BumbleAdapterImpl.h"
#include "ble/backends/bumble/BumbleBridge.h"
#include "ble/backends/helper/HelperAdapterImpl.h"
#include "ble/backends/helper/HelperProcess.h"
#include "ble/backends/windows/AdapterImpl.h"
#include "locks/CheckedMutex.h"
#include "threads/NeverDestroyed.h"

namespace SensorBLE {

namespace {

constexpr const char* kFile = "src/ble/src/frontends/base/BackendSelector";

// Request modes (what was asked for) and decisions (what was chosen) are separate scales;
// kUndecided means no decision has been stored since the last reset.
constexpr int kModeAuto = 0, kModeWinRt = 1, kModeDongle = 2;
constexpr int kUndecided = -1, kDecidedWinRt = 0, kDecidedDongle = 1;

constexpr std::string_view kDongleUnavailable = "Dongle backend requested but neither dongle backend is usable.";
static_assert(kDongleUnavailable.size() == 62);

// Guards the stored request and the cached decision; never held while probing.
sensor::Mutex g_mutex{"BackendSelector.g_mutex"};
// set_backend("auto") stores the empty string, so "auto" also defers to the environment variable.
sensor::NeverDestroyed<std::string> g_requested;  // empty: not set
int g_decision = kUndecided;
sensor::NeverDestroyed<BackendSelector::DongleProvider> g_provider;
std::once_flag g_warned;

// The provider is copied under the lock so its probes can then run without holding g_mutex.
BackendSelector::DongleProvider provider() {
    std::lock_guard lock(g_mutex);
    return *g_provider;
}

bool helper_available(const BackendSelector::DongleProvider& p) {
    return p.helper_available ? p.helper_available() : HelperProcess::available();
}

bool bridge_available(const BackendSelector::DongleProvider& p) {
    return p.bridge_available ? p.bridge_available() : BumbleBridge::instance().ensure_loaded();
}

bool dongle_present(const BackendSelector::DongleProvider& p) {
    return p.dongle_present ? p.dongle_present() : usb_dongle_count() != 0;
}

std::vector<std::shared_ptr<AdapterImpl>> winrt_adapters() {
    std::vector<std::shared_ptr<AdapterImpl>> adapters;
    for (auto& adapter : WinRtAdapterImpl::get_adapters()) adapters.push_back(std::move(adapter));
    return adapters;
}

// Initialising this flag runs install_dongle_status_hooks when this file's statics are
// initialised.
[[maybe_unused]] const bool g_hooks_installed = (BackendSelector::install_dongle_status_hooks(), true);

}  // namespace

int BackendSelector::requested_mode() {
    std::string text;
    {
        std::lock_guard lock(g_mutex);
        text = *g_requested;
    }
    if (text.empty()) {
        const char* env = std::getenv("TRIVOX_BLE_BACKEND");
        if (!env) return kModeAuto;
        text = env;
    }
    // Lower-casing lets the environment value match in any case, e.g. "DONGLE" gives mode 2;
    // unknown text, stored or from the environment, counts as automatic.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (text == "dongle") return kModeDongle;
    if (text == "winrt") return kModeWinRt;
    return kModeAuto;
}

bool BackendSelector::choose_dongle() {
    const int mode = requested_mode();
    if (mode == kModeWinRt) return false;
    const DongleProvider p = provider();
    if (mode == kModeDongle) {
        // An explicit dongle request needs only an available backend, not a present dongle; with
        // neither helper nor bridge it falls back to WinRT and warns.
        if (helper_available(p) || bridge_available(p)) return true;
        warn_dongle_unavailable();
        return false;
    }
    // The helper is asked first: when it serves, the bridge library stays unloaded.
    if (!helper_available(p) && !bridge_available(p)) return false;
    // Short-circuiting means dongle_present, and so the USB probe, runs only after a backend was
    // found available.
    return dongle_present(p);
}

std::vector<std::shared_ptr<AdapterImpl>> BackendSelector::get_adapters() {
    int decision;
    {
        std::lock_guard lock(g_mutex);
        decision = g_decision;
    }
    // The choice is made without the lock; after re-locking, a decision another thread stored
    // meanwhile is kept, so every caller after the first store sees the same result.
    if (decision == kUndecided) {
        const int chosen = choose_dongle() ? kDecidedDongle : kDecidedWinRt;
        std::lock_guard lock(g_mutex);
        if (g_decision == kUndecided) g_decision = chosen;
        decision = g_decision;
    }
    const bool dongle = decision == kDecidedDongle;
    Logging::log_record(Logging::Level::INFO, kFile, __LINE__, "get_adapters", "BLE backend selection: {}",
                        dongle ? "dongle" : "winrt");
    if (!dongle) return winrt_adapters();
    const DongleProvider p = provider();
    // The helper is probed again on every call, so under a cached dongle decision the source can
    // move between helper and bridge; the bridge is used whenever the helper is unavailable, with
    // no further probe.
    if (helper_available(p)) return p.helper_adapters ? p.helper_adapters() : HelperAdapterImpl::get_adapters();
    return p.bridge_adapters ? p.bridge_adapters() : BumbleAdapterImpl::get_adapters();
}

std::string BackendSelector::backend_name() {
    int decision;
    {
        std::lock_guard lock(g_mutex);
        decision = g_decision;
    }
    // This decision is not stored, so repeated calls re-run the probes until get_adapters caches
    // one.
    if (decision == kUndecided) decision = choose_dongle() ? kDecidedDongle : kDecidedWinRt;
    return decision == kDecidedDongle ? "dongle" : "winrt";
}

bool BackendSelector::bluetooth_enabled() {
    // Unless WinRT was requested, an available dongle backend counts as enabled without checking
    // that a dongle is plugged in; otherwise WinRT's radio state answers.
    if (requested_mode() != kModeWinRt) {
        const DongleProvider p = provider();
        if (helper_available(p) || bridge_available(p)) return true;
    }
    return WinRtAdapterImpl::bluetooth_enabled();
}

std::string BackendSelector::set_backend(const std::string& name) {
    std::string value;
    // Any other name returns the error without touching the stored request or decision, e.g. "foo"
    // gives "Error: unsupported backend 'foo' for this build".
    if (name == "auto")
        value.clear();
    else if (name == "winrt" || name == "dongle")
        value = name;
    else
        return fmt::format("Error: unsupported backend '{}' for this build", name);
    std::lock_guard lock(g_mutex);
    *g_requested = value;
    // The reset makes the next get_adapters decide again under the new request.
    g_decision = kUndecided;
    return "OK";
}

void BackendSelector::warn_dongle_unavailable() {
    // call_once limits the warning to the first failing dongle request in the process, even across
    // later set_backend calls.
    std::call_once(g_warned, [] {
        Logging::log_message(Logging::Level::WARNING, kFile, __LINE__, "warn_dongle_unavailable",
                             std::string(kDongleUnavailable));
    });
}

void BackendSelector::install_dongle_status_hooks() {
    set_dongle_hooks(&BumbleBridge::dongle_setup_status, &BumbleBridge::dongle_adapter_count);
}

void BackendSelector::set_dongle_provider(DongleProvider provider) {
    std::lock_guard lock(g_mutex);
    *g_provider = std::move(provider);
    // The reset makes the next get_adapters decision use the new probes.
    g_decision = kUndecided;
}

}  // namespace SensorBLE
