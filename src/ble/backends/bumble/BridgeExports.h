#pragma once
// The bx_* functions of the bridge library as the core binds them by name:
// pointers of the types its public header declares (nothing is linked).
#include <cstdint>

#include "sensor/brenix.h"

namespace SensorBLE {

using BridgeEventFn = bx_event_fn;

struct BridgeExports {
    decltype(&::bx_version) bx_version = nullptr;
    decltype(&::bx_startup) bx_startup = nullptr;
    decltype(&::bx_shutdown) bx_shutdown = nullptr;
    decltype(&::bx_backend_info) bx_backend_info = nullptr;
    decltype(&::bx_set_event_callback) bx_set_event_callback = nullptr;
    decltype(&::bx_last_error) bx_last_error = nullptr;
    decltype(&::bx_adapter_count) bx_adapter_count = nullptr;
    decltype(&::bx_adapter_id) bx_adapter_id = nullptr;
    decltype(&::bx_scan_start) bx_scan_start = nullptr;
    decltype(&::bx_scan_stop) bx_scan_stop = nullptr;
    decltype(&::bx_connect) bx_connect = nullptr;
    decltype(&::bx_disconnect) bx_disconnect = nullptr;
    decltype(&::bx_read) bx_read = nullptr;
    decltype(&::bx_write_request) bx_write_request = nullptr;
    decltype(&::bx_write_command) bx_write_command = nullptr;
    decltype(&::bx_subscribe) bx_subscribe = nullptr;
    decltype(&::bx_unsubscribe) bx_unsubscribe = nullptr;
    // Optional: a bridge without them still serves.
    decltype(&::bx_check_setup_dongle) bx_check_setup_dongle = nullptr;
    decltype(&::bx_perf_counter_ns) bx_perf_counter_ns = nullptr;
};

}  // namespace SensorBLE
