#pragma once
// SensorBLE::BackendSelector: which backend gives the BLE layer its adapters,
// the WinRT backend or a USB dongle (served by the helper program when it is
// available, else by the bridge library).
//
// The request comes from set_backend ("auto", "winrt", "dongle") or, while
// none is stored, from TRIVOX_BLE_BACKEND (any case). "dongle" takes a dongle
// backend when one is available (else WinRT, with one WARNING per process);
// automatic takes one only when a backend is available and a USB dongle can
// be opened. get_adapters decides once and keeps the decision until
// set_backend; backend_name and choose_dongle never store it.
//
// Threads: any thread. The selector mutex guards the stored request and the
// cached decision only; the probes (which may load the bridge library, start
// it or open USB devices) run outside it, and the first decision stored wins.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BackendInterfaces.h"
#include "FailureTexts.h"

namespace SensorBLE {

class BackendSelector {
public:
    // The probes and adapter sources of the dongle backends. An empty member
    // uses the built-in one: the helper program, the bridge library, libusb.
    struct DongleProvider {
        std::function<bool()> dongle_present;    // a USB dongle can be opened (usb_dongle_count() != 0)
        std::function<bool()> helper_available;  // the helper program resolves
        std::function<bool()> bridge_available;  // the bridge library loaded with every export
        std::function<std::vector<std::shared_ptr<AdapterImpl>>()> helper_adapters;
        std::function<std::vector<std::shared_ptr<AdapterImpl>>()> bridge_adapters;
    };

    // 0 automatic, 1 "winrt", 2 "dongle".
    static int requested_mode();
    // Whether a dongle backend is to be used now (not cached).
    static bool choose_dongle();
    // Decides once (cached) and returns the chosen backend's adapters; logs the
    // selection on every call.
    static std::vector<std::shared_ptr<AdapterImpl>> get_adapters();
    // "dongle" when the decision is the dongle, otherwise "winrt". While
    // undecided, decides now without caching.
    static std::string backend_name();
    static bool bluetooth_enabled();
    // "auto", "winrt" or "dongle" (already lower case): stores the request,
    // resets the decision, answers "OK"; anything else changes nothing and
    // answers the error text.
    static std::string set_backend(const std::string& name);
    // The once-per-process WARNING of a "dongle" request no backend can serve.
    static void warn_dongle_unavailable();
    // Hands the bridge's setup-status and adapter-count hooks to the BLE layer;
    // runs when the library loads.
    static void install_dongle_status_hooks();

    // Replaces the probes (members left empty use the built-in ones) and
    // resets the decision. The helper backend installs its members here.
    static void set_dongle_provider(DongleProvider provider);
};

}  // namespace SensorBLE
