#include "AdapterImpl.h"

namespace SensorBLE {

// Placeholder until the platform side is wired in: no adapters, radio off.
std::vector<std::shared_ptr<WinRtAdapterImpl>> WinRtAdapterImpl::get_adapters() { return {}; }

bool WinRtAdapterImpl::bluetooth_enabled() { return false; }

}  // namespace SensorBLE
