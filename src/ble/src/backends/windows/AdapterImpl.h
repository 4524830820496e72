#pragma once
// SensorBLE::WinRtAdapterImpl: the adapter of the WinRT backend.
#include <memory>
#include <vector>

#include "BackendInterfaces.h"

namespace SensorBLE {

class WinRtAdapterImpl : public AdapterImpl {
public:
    // One new adapter object per adapter device the platform lists.
    static std::vector<std::shared_ptr<WinRtAdapterImpl>> get_adapters();
    // Whether the machine has a Bluetooth radio that is switched on.
    static bool bluetooth_enabled();
};

}  // namespace SensorBLE
