/*
 * Holds one function pointer per export of the bridge library, each null until it is bound by
 * name. BumblePeripheralImpl calls through these only after ensure_loaded succeeds. In the shown
 * callers, a status return of 1 means success.
 */
#pragma once
// The bx_* functions of the bridge library, as the core binds them by name.
// Signatures follow the library's public header.
#include <cstdint>

namespace SensorBLE {

using BridgeEventFn = void (*)(std::int32_t frame_type, const std::uint8_t* payload, std::uint32_t length,
                               void* user);

struct BridgeExports {
    int (*bx_version)() = nullptr;
    int (*bx_startup)(const char* runtime_home) = nullptr;
    void (*bx_shutdown)() = nullptr;
    const char* (*bx_backend_info)() = nullptr;
    // Events arrive as a frame type plus payload bytes, with user passed back as it was given.
    void (*bx_set_event_callback)(BridgeEventFn fn, void* user) = nullptr;
    const char* (*bx_last_error)() = nullptr;
    int (*bx_adapter_count)() = nullptr;
    const char* (*bx_adapter_id)(int index) = nullptr;
    int (*bx_scan_start)(const char* adapter_id) = nullptr;
    int (*bx_scan_stop)() = nullptr;
    // Returns 1 on success, with the ATT MTU in out_mtu and the packed GATT tree in out_buf.
    // *inout_len carries the buffer's capacity in and the tree's length out. The core reads -1 as
    // a tree too large for the buffer.
    int (*bx_connect)(const char* adapter_id, const char* address, int timeout_ms, std::uint16_t* out_mtu,
                      std::uint8_t* out_buf, int* inout_len) = nullptr;
    int (*bx_disconnect)(const char* address, int timeout_ms) = nullptr;
    // Uses the same buffer convention. A -1 with a positive *inout_len is read as the size the
    // value needs.
    int (*bx_read)(const char* address, const char* service, const char* characteristic, int timeout_ms,
                   std::uint8_t* out_buf, int* inout_len) = nullptr;
    int (*bx_write_request)(const char* address, const char* service, const char* characteristic,
                            const std::uint8_t* data, int len, int timeout_ms) = nullptr;
    int (*bx_write_command)(const char* address, const char* service, const char* characteristic,
                            const std::uint8_t* data, int len, int timeout_ms) = nullptr;
    int (*bx_subscribe)(const char* address, const char* service, const char* characteristic, int indicate,
                        int timeout_ms) = nullptr;
    int (*bx_unsubscribe)(const char* address, const char* service, const char* characteristic,
                          int timeout_ms) = nullptr;
    // Optional: a bridge without them still serves.
    int (*bx_check_setup_dongle)(char* out_text, int out_cap) = nullptr;
    std::int64_t (*bx_perf_counter_ns)() = nullptr;
};

}  // namespace SensorBLE
