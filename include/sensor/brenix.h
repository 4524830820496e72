#ifndef SENSOR_BRENIX_H
#define SENSOR_BRENIX_H
/*
 * brenix: the bridge library to the dongle engine, which runs inside an
 * embedded Python runtime (module `sarvik` over `plintor`).
 *
 * bx_startup finds the runtime already in the process and attaches to it, or
 * starts one from a runtime home (default: the folder "bumble_runtime" beside
 * this library), then starts the engine. Operations are blocking calls with
 * millisecond time-outs (0 or less: the operation's default). Results:
 *   1  success
 *   0  failure; bx_last_error() tells why (per calling thread)
 *  -1  the caller's buffer is too small; *inout_len holds the size needed
 * A success never clears the last error. Texts are NUL-terminated UTF-8.
 * Texts returned by bx_backend_info and bx_adapter_id stay valid for the life
 * of the process (another thread's refresh never frees them).
 *
 * Events (scan results, link state, notifications, connection parameters,
 * log lines, write stamps) arrive as frames through the one callback set with
 * bx_set_event_callback: the frame type, the payload bytes (valid during the
 * call only, never NULL) and their length.
 *
 * Threads: every function may be called from any thread, several at once.
 * bx_startup and bx_shutdown serialise with each other; the operations run
 * concurrently. The event callback runs with no lock of the library held and
 * the runtime's lock given up, on the engine's threads (its loop threads, and
 * any thread that logs) and, for write stamps, on the thread of the export
 * that made the write. Events raised on the thread of a bx_startup or
 * bx_shutdown (the library's log lines, frames the engine's start or shutdown
 * emits there) reach the callback on that thread, in order, once the call's
 * own work is done and before it returns.
 * From a write stamp's callback, and from those of bx_startup and
 * bx_shutdown, any bx_* function may be called. From a
 * callback on an engine thread, only those that need no work of the engine:
 * bx_version, bx_is_host_python, bx_last_error, bx_backend_info,
 * bx_set_event_callback, bx_adapter_count, bx_adapter_id and
 * bx_perf_counter_ns. A request the engine serves on its loops (scans,
 * connect, disconnect, reads, writes, subscriptions) or bx_shutdown waits for
 * the very thread the callback occupies: it fails with "timeout" only when its
 * time-out has passed, and no event arrives meanwhile. Hand such calls to a
 * thread of your own. bx_check_setup_dongle may wait for the user (an
 * elevation prompt) and is no call for a callback either.
 * Threads the library's calls start (the engine's) keep SIGPIPE blocked; the
 * host's signal dispositions are never changed.
 * The runtime is never finalised; a bx_startup after bx_shutdown attaches.
 * A runtime initialisation that failed cannot be repeated in the process:
 * every later bx_startup fails with the first failure's text.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Frame types that the library itself hands to the event callback. */
#define BX_FRAME_LOG_EVENT 125
#define BX_FRAME_WRITE_STAMP 124

/* The one event callback type, for the library and for its callers. */
typedef void (*bx_event_fn)(int32_t frame_type, const uint8_t* payload, uint32_t length, void* user);

/* Lifecycle. */
int bx_version(void);
int bx_startup(const char* runtime_home);
void bx_shutdown(void);
int bx_is_host_python(void);
const char* bx_last_error(void);
void bx_set_event_callback(bx_event_fn fn, void* user);
/* The engine's backend description (JSON), or NULL when not started. */
const char* bx_backend_info(void);

/* Adapters (the engine's dongle specs); both refresh the list first.
   bx_adapter_id answers NULL for an index outside the list. */
int bx_adapter_count(void);
const char* bx_adapter_id(int index);

/* Scanning and links. */
int bx_scan_start(const char* adapter_id);
int bx_scan_stop(void);
int bx_connect(const char* adapter_id, const char* address, int timeout_ms, uint16_t* out_mtu, uint8_t* out_buf,
               int* inout_len);
int bx_disconnect(const char* address, int timeout_ms);

/* GATT. */
int bx_read(const char* address, const char* service_uuid, const char* characteristic_uuid, int timeout_ms,
            uint8_t* out_buf, int* inout_len);
int bx_write_request(const char* address, const char* service_uuid, const char* characteristic_uuid,
                     const uint8_t* data, int len, int timeout_ms);
int bx_write_command(const char* address, const char* service_uuid, const char* characteristic_uuid,
                     const uint8_t* data, int len, int timeout_ms);
int bx_subscribe(const char* address, const char* service_uuid, const char* characteristic_uuid, int indicate,
                 int timeout_ms);
int bx_unsubscribe(const char* address, const char* service_uuid, const char* characteristic_uuid, int timeout_ms);

/* Dongle setup check and the engine's clock. */
int bx_check_setup_dongle(char* out_text, int out_cap);
int64_t bx_perf_counter_ns(void);

#ifdef __cplusplus
}
#endif
#endif
