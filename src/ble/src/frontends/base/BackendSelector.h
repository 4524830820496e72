#pragma once
// Which backend serves the process: the WinRT backend or a dongle backend.
//
// The request comes from set_backend ("auto", "winrt", "dongle") or, while
// none was stored, from TRIVOX_BLE_BACKEND. The decision is cached until
// set_backend resets it. The dongle backends plug in through DongleProvider;
// until one is installed there is no dongle, no helper and no bridge.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BackendInterfaces.h"

namespace SensorBLE {

class BackendSelector {
public:
    struct DongleProvider {
        std::function<bool()> dongle_present;     // a USB dongle is plugged in
        std::function<bool()> helper_available;   // the helper program can be started
        std::function<bool()> bridge_available;   // the bridge library loaded with every export
        std::function<std::vector<std::shared_ptr<AdapterImpl>>()> helper_adapters;
        std::function<std::vector<std::shared_ptr<AdapterImpl>>()> bridge_adapters;
    };

    // "dongle" when the decision is the dongle, otherwise "winrt". While
    // undecided, decides now without caching.
    static std::string backend_name();
    static bool bluetooth_enabled();
    // Decides once (cached) and returns the chosen backend's adapters; logs the
    // selection on every call.
    static std::vector<std::shared_ptr<AdapterImpl>> get_adapters();
    // "auto", "winrt" or "dongle" (already lower case): stores the request,
    // resets the decision, answers "OK"; anything else changes nothing and
    // answers the error text.
    static std::string set_backend(const std::string& name);

    // Installed by the dongle backends; an empty provider removes it.
    static void set_dongle_provider(DongleProvider provider);
};

// "Disconnection attempt was not acknowledged."
std::string text_disconnect_not_acknowledged();
// "Failed to connect to device."
std::string text_connect_failed();

}  // namespace SensorBLE
