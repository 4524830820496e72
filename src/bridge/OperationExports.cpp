// The operation exports: each calls one function of the embedding module under
// the runtime's lock and turns its answer into a result code, the caller's
// buffer and the last error.
#include "BridgeState.h"
#include "ExportGuard.h"
#include "LastError.h"
#include "PythonApi.h"
#include "ResultDecoding.h"
#include "ScriptCalls.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace brenix {

namespace {

// Default waits in seconds, used when the caller's timeout_ms is zero or negative.
constexpr double kScanSeconds = 10.0;
constexpr double kConnectSeconds = 20.0;
constexpr double kDisconnectSeconds = 10.0;
constexpr double kGattSeconds = 15.0;
constexpr double kWriteCommandSeconds = 5.0;

// timeout_ms 2500 gives 2.5 seconds; 0 or -1 gives the fallback.
double seconds(int timeoutMs, double fallback) { return timeoutMs > 0 ? timeoutMs / 1000.0 : fallback; }

// Runs `call(module)` under the runtime's lock against a started engine;
// "not started" otherwise. `started` is checked again under the lock, where
// bx_shutdown changes it.
template <class Call>
int withEngine(Call&& call) {
    BridgeState& st = state();
    // Checked first without the lock so a stopped engine fails fast.
    if (!st.started.load()) return fail("not started");
    GilGuard gil;
    if (!st.started.load() || st.api_module == nullptr) return fail("not started");
    return call(st.api_module);
}

// A call whose success is any returned object.
int anyObject(PyObject* result, const char* context) {
    // A null result means the script raised; the error goes to translate_script_error, whose value
    // is returned.
    if (result == nullptr) return translate_script_error(context);
    api().decref(result);
    return 1;
}

PyObject* bytesOf(const std::uint8_t* data, int len) {
    // A negative len counts as zero, and zero length sends empty bytes even when data is null.
    const Py_ssize_t size = len > 0 ? len : 0;
    return api().PyBytes_FromStringAndSize(size > 0 ? reinterpret_cast<const char*>(data) : "", size);
}

// Null data is accepted only with len zero or less.
bool badWriteData(const std::uint8_t* data, int len) { return data == nullptr && len > 0; }

// After a confirmed write, subscribe or unsubscribe: the engine's write time
// to the event callback, on this thread, with no lock held.
int withWriteStamp(int result, std::uint64_t stamp, const char* address) {
    // Only a successful call with a nonzero stamp and an address produces a stamp event.
    if (result != 1 || stamp == 0 || address == nullptr) return result;
    const EventCallback callback = event_callback();
    if (callback.fn == nullptr) return result;
    const std::vector<std::uint8_t> payload = make_write_stamp(address, stamp);
    // Runs after withEngine returned, so the runtime's lock is no longer held when the callback is
    // called.
    deliver_event(callback, kFrameWriteStamp, payload.data(), static_cast<std::uint32_t>(payload.size()));
    return result;
}

int cmdResult(PyObject* result, const char* context, std::uint64_t& stamp) {
    std::vector<std::uint8_t> payload;
    // A failed call or unreadable result gives 0; otherwise parse_cmd_result decides the code and
    // fills stamp.
    if (!take_call_result(result, context, payload)) return 0;
    return parse_cmd_result(payload, &stamp);
}

// Reads the engine's adapter ids into the cache; failures keep the cache.
void refreshAdapterIds() {
    BridgeState& st = state();
    // Before startup the cache is left as it is and no error is set.
    if (!st.started.load()) return;
    const PythonApi& py = api();
    GilGuard gil;
    if (!st.started.load() || st.api_module == nullptr) {
        // Sets the last error, but the callers still answer from the cache.
        fail("not started");
        return;
    }
    PyObject* result = py.CallMethod(st.api_module, "adapter_ids", nullptr);
    if (result == nullptr) {
        // A failed adapter_ids call is swallowed and the old cache stays.
        py.PyErr_Clear();
        return;
    }
    std::vector<const char*> ids;
    // A result that is not a list yields an empty list, which still replaces the cache.
    if (PyList_Check(result)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result); ++i) {
            const char* text = py.PyUnicode_AsUTF8(PyList_GET_ITEM(result, i));
            if (text == nullptr) {
                // Items that are not strings are skipped, so indexes can differ from the engine's
                // list.
                py.PyErr_Clear();
                continue;
            }
            ids.push_back(intern(text));
        }
    }
    py.decref(result);
    // The swap happens under data_mutex while the runtime's lock is still held; readers see either
    // the whole old list or the whole new one.
    std::lock_guard lock(st.data_mutex);
    st.adapter_id_cache.swap(ids);
}

}  // namespace

}  // namespace brenix

using namespace brenix;

extern "C" {

// Queries the engine on every call, so the count reflects its current adapters or, on failure, the
// last cached ones.
int bx_adapter_count(void) {
    return guarded(
        [] {
            refreshAdapterIds();
            BridgeState& st = state();
            std::lock_guard lock(st.data_mutex);
            return static_cast<int>(st.adapter_id_cache.size());
        },
        0);
}

// Each call refreshes the cache again, so an index taken from an earlier bx_adapter_count may now
// point elsewhere; an index out of range gives null without setting a last error.
const char* bx_adapter_id(int index) {
    return guarded(
        [&]() -> const char* {
            refreshAdapterIds();
            BridgeState& st = state();
            std::lock_guard lock(st.data_mutex);
            if (index < 0 || static_cast<std::size_t>(index) >= st.adapter_id_cache.size()) return nullptr;
            return st.adapter_id_cache[static_cast<std::size_t>(index)];
        },
        static_cast<const char*>(nullptr));
}

int bx_scan_start(const char* adapter_id) {
    return guarded(
        [&] {
            return withEngine([&](PyObject* module) {
                // A null adapter_id is sent as None.
                PyObject* result = adapter_id != nullptr
                                       ? api().CallMethod(module, "scan_start", "sd", adapter_id, kScanSeconds)
                                       : api().CallMethod(module, "scan_start", "Od", none(), kScanSeconds);
                return anyObject(result, "scan_start failed");
            });
        },
        0);
}

int bx_scan_stop(void) {
    return guarded(
        [&] {
            return withEngine([&](PyObject* module) {
                // scan_stop takes the same None and wait arguments as scan_start.
                return anyObject(api().CallMethod(module, "scan_stop", "Od", none(), kScanSeconds), "scan_stop failed");
            });
        },
        0);
}

int bx_connect(const char* adapter_id, const char* address, int timeout_ms, uint16_t* out_mtu, uint8_t* out_buf,
               int* inout_len) {
    return guarded(
        [&] {
            // address and inout_len are required; adapter_id may be null.
            if (address == nullptr || inout_len == nullptr) return fail("invalid argument");
            const double wait = seconds(timeout_ms, kConnectSeconds);
            return withEngine([&](PyObject* module) {
                // The address comes first and the adapter second in this call, the reverse of the
                // export's parameters.
                PyObject* result = adapter_id != nullptr
                                       ? api().CallMethod(module, "connect", "ssd", address, adapter_id, wait)
                                       : api().CallMethod(module, "connect", "sOd", address, none(), wait);
                std::vector<std::uint8_t> payload;
                if (!take_call_result(result, "connect failed", payload)) return 0;
                // The payload decoding fills out_mtu, out_buf and inout_len and decides the result
                // code.
                return parse_connect_result(payload, out_mtu, out_buf, inout_len);
            });
        },
        0);
}

int bx_disconnect(const char* address, int timeout_ms) {
    return guarded(
        [&] {
            if (address == nullptr) return fail("invalid argument");
            const double wait = seconds(timeout_ms, kDisconnectSeconds);
            return withEngine([&](PyObject* module) {
                return anyObject(api().CallMethod(module, "disconnect", "sd", address, wait), "disconnect failed");
            });
        },
        0);
}

int bx_read(const char* address, const char* service_uuid, const char* characteristic_uuid, int timeout_ms,
            uint8_t* out_buf, int* inout_len) {
    return guarded(
        [&] {
            // All three strings and inout_len must be non-null.
            if (address == nullptr || service_uuid == nullptr || characteristic_uuid == nullptr || inout_len == nullptr)
                return fail("invalid argument");
            const double wait = seconds(timeout_ms, kGattSeconds);
            return withEngine([&](PyObject* module) {
                PyObject* result =
                    api().CallMethod(module, "read", "sssd", address, service_uuid, characteristic_uuid, wait);
                std::vector<std::uint8_t> payload;
                if (!take_call_result(result, "read failed", payload)) return 0;
                return parse_read_result(payload, out_buf, inout_len);
            });
        },
        0);
}

int bx_write_request(const char* address, const char* service_uuid, const char* characteristic_uuid,
                     const uint8_t* data, int len, int timeout_ms) {
    return guarded(
        [&] {
            if (address == nullptr || service_uuid == nullptr || characteristic_uuid == nullptr ||
                badWriteData(data, len))
                return fail("invalid argument");
            // The stamp stays 0 unless parse_cmd_result sets it, and 0 means no stamp event.
            const double wait = seconds(timeout_ms, kGattSeconds);
            std::uint64_t stamp = 0;
            const int result = withEngine([&](PyObject* module) {
                // The bytes object is built under the lock and released right after the call,
                // whatever its result.
                PyObject* bytes = bytesOf(data, len);
                if (bytes == nullptr) return translate_script_error("write_request failed");
                PyObject* answer = api().CallMethod(module, "write_request", "sssOd", address, service_uuid,
                                                    characteristic_uuid, bytes, wait);
                api().decref(bytes);
                return cmdResult(answer, "write_request failed", stamp);
            });
            return withWriteStamp(result, stamp, address);
        },
        0);
}

int bx_write_command(const char* address, const char* service_uuid, const char* characteristic_uuid,
                     const uint8_t* data, int len, int timeout_ms) {
    return guarded(
        [&] {
            if (address == nullptr || service_uuid == nullptr || characteristic_uuid == nullptr ||
                badWriteData(data, len))
                return fail("invalid argument");
            // A write command waits 5 seconds by default, succeeds on any returned object and
            // produces no stamp event.
            const double wait = seconds(timeout_ms, kWriteCommandSeconds);
            return withEngine([&](PyObject* module) {
                PyObject* bytes = bytesOf(data, len);
                if (bytes == nullptr) return translate_script_error("write_command failed");
                PyObject* answer = api().CallMethod(module, "write_command", "sssOd", address, service_uuid,
                                                    characteristic_uuid, bytes, wait);
                api().decref(bytes);
                return anyObject(answer, "write_command failed");
            });
        },
        0);
}

int bx_subscribe(const char* address, const char* service_uuid, const char* characteristic_uuid, int indicate,
                 int timeout_ms) {
    return guarded(
        [&] {
            if (address == nullptr || service_uuid == nullptr || characteristic_uuid == nullptr)
                return fail("invalid argument");
            const double wait = seconds(timeout_ms, kGattSeconds);
            std::uint64_t stamp = 0;
            const int result = withEngine([&](PyObject* module) {
                // indicate goes through unchanged as an int.
                PyObject* answer = api().CallMethod(module, "subscribe", "sssid", address, service_uuid,
                                                    characteristic_uuid, indicate, wait);
                return cmdResult(answer, "subscribe failed", stamp);
            });
            return withWriteStamp(result, stamp, address);
        },
        0);
}

int bx_unsubscribe(const char* address, const char* service_uuid, const char* characteristic_uuid, int timeout_ms) {
    return guarded(
        [&] {
            if (address == nullptr || service_uuid == nullptr || characteristic_uuid == nullptr)
                return fail("invalid argument");
            const double wait = seconds(timeout_ms, kGattSeconds);
            std::uint64_t stamp = 0;
            const int result = withEngine([&](PyObject* module) {
                // Unsubscribe has no indicate argument but reports a stamp like subscribe.
                PyObject* answer =
                    api().CallMethod(module, "unsubscribe", "sssd", address, service_uuid, characteristic_uuid, wait);
                return cmdResult(answer, "unsubscribe failed", stamp);
            });
            return withWriteStamp(result, stamp, address);
        },
        0);
}

int bx_check_setup_dongle(char* out_text, int out_cap) {
    return guarded(
        [&] {
            // This early check returns before out_text is touched, so a not-started call leaves
            // the buffer as it was.
            if (!state().started.load()) return fail("not started");
            // Cleared first so any later failure leaves an empty string.
            if (out_text != nullptr && out_cap > 0) out_text[0] = '\0';
            return withEngine([&](PyObject* module) {
                const PythonApi& py = api();
                PyObject* result = py.CallMethod(module, "check_setup_dongle", nullptr);
                if (result == nullptr) return translate_script_error("check_setup_dongle failed");
                const char* text = py.PyUnicode_AsUTF8(result);
                if (text == nullptr) {
                    py.decref(result);
                    return translate_script_error("check_setup_dongle failed");
                }
                const std::size_t length = std::strlen(text);
                if (out_text != nullptr && out_cap > 0) {
                    // Copies at most out_cap minus one bytes plus the terminator: text "OK ready"
                    // with out_cap 4 copies "OK ".
                    const std::size_t kept = std::min(length, static_cast<std::size_t>(out_cap) - 1);
                    std::memcpy(out_text, text, kept);
                    out_text[kept] = '\0';
                }
                // Success is judged from the full text, not the copy: "OK" at its start gives 1
                // even when out_cap 1 left an empty buffer.
                const int ok = length >= 2 && text[0] == 'O' && text[1] == 'K' ? 1 : 0;
                py.decref(result);
                return ok;
            });
        },
        0);
}

int64_t bx_perf_counter_ns(void) {
    return guarded(
        []() -> int64_t {
            BridgeState& st = state();
            // Before startup 0 comes back without any last error.
            if (!st.started.load()) return 0;
            const PythonApi& py = api();
            GilGuard gil;
            if (!st.started.load() || st.api_module == nullptr) {
                fail("not started");
                return 0;
            }
            PyObject* result = py.CallMethod(st.api_module, "perf_counter_ns", nullptr);
            if (result == nullptr) {
                // Failures are cleared and answered with 0; the last error is left unchanged.
                py.PyErr_Clear();
                return 0;
            }
            const long long value = py.PyLong_AsLongLong(result);
            // A value too large for long long, or a non-integer, sets an error and gives -1;
            // clearing it here and the check below turn that into 0.
            if (py.PyErr_Occurred() != nullptr) py.PyErr_Clear();
            py.decref(result);
            // Zero and negative values both come back as 0, the same as a failure.
            return value > 0 ? value : 0;
        },
        int64_t{0});
}

}  // extern "C"
