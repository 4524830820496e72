// bx_startup, bx_shutdown and the small lifecycle exports.
#include "BridgeState.h"
#include "ExportGuard.h"
#include "LastError.h"
#include "PythonApi.h"
#include "RuntimeStartup.h"
#include "ScriptCalls.h"
#include "SignalMask.h"

#include <chrono>
#include <mutex>
#include <string>

namespace brenix {

namespace {

// Seconds passed to sarvik.start and sarvik.shutdown; unlike the operation timeouts, the host
// cannot change them.
constexpr double kStartSeconds = 30.0;
constexpr double kShutdownSeconds = 10.0;
// A second caller waits for a running start or shutdown at most this long.
constexpr auto kLifecycleWait = std::chrono::seconds(30);

// Gives the runtime's lock back the way it was taken: an attached start took
// it with PyGILState_Ensure; the thread that initialised the runtime holds it
// as that runtime's first thread and releases it with PyEval_SaveThread.
class RuntimeLockRelease {
public:
    // An attached start takes the runtime's lock here through PyGILState_Ensure; otherwise this
    // thread already holds it from initialisation, and only the counted-lock record is updated.
    explicit RuntimeLockRelease(bool attached)
        : attached_(attached), gil_(attached ? api().PyGILState_Ensure() : PyGILState_STATE{}) {
        if constexpr (lock_rule::kChecked) lock_rule::noteLocked(kRuntimeLock);
    }
    // The counted record is dropped before the real release, so the record never names the lock
    // after it is given back.
    ~RuntimeLockRelease() {
        if constexpr (lock_rule::kChecked) lock_rule::noteUnlocked(kRuntimeLock);
        if (attached_) {
            api().PyGILState_Release(gil_);
        } else {
            api().PyEval_SaveThread();
        }
    }
    RuntimeLockRelease(const RuntimeLockRelease&) = delete;
    RuntimeLockRelease& operator=(const RuntimeLockRelease&) = delete;

private:
    bool attached_;
    PyGILState_STATE gil_;
};

// Also false when no version can be read, so an unknown runtime is refused.
bool versionMatchesBuild() {
    const auto version = loaded_runtime_version();
    return version && version->major == PY_MAJOR_VERSION && version->minor == PY_MINOR_VERSION;
}

// Steps after the runtime is there: brenix_native, sarvik, start(30.0).
int startEngine(bool attached) {
    const PythonApi& py = api();
    BridgeState& st = state();
    if (!register_native_module()) return 0;
    PyObject* module = import_api_module();
    if (module == nullptr) return translate_script_error("failed to import sarvik");
    // The module reference from import_api_module is kept in api_module on success and dropped on
    // each failure after this point.
    PyObject* result = py.CallMethod(module, "start", "d", kStartSeconds);
    if (result == nullptr) {
        translate_script_error("sarvik.start failed");
        py.decref(module);
        return 0;
    }
    const char* text = py.PyUnicode_AsUTF8(result);
    // A non-string result only leaves backend_text empty; the pending conversion error is cleared
    // so it cannot surface in a later call.
    if (text == nullptr) py.PyErr_Clear();
    {
        std::lock_guard lock(st.data_mutex);
        st.backend_text = text != nullptr && text[0] != '\0' ? intern(text) : nullptr;
    }
    py.decref(result);
    // started is set last, after api_module, so a caller that sees it true also finds the module.
    st.api_module = module;
    st.is_host_python.exchange(attached ? 1 : 0);
    st.started.exchange(true);
    return 1;
}

}  // namespace

}  // namespace brenix

using namespace brenix;

extern "C" {

int bx_version(void) { return 2; }

int bx_startup(const char* runtime_home) {
    return guarded(
        [&]() -> int {
            BridgeState& st = state();
            LifecycleLock lock(st.lifecycle_mutex);
            if (!lock.try_lock_for(kLifecycleWait)) return fail("timeout");
            // A repeated startup succeeds without touching the last error.
            if (st.started.load()) return 1;
            last_error().clear();
            // The engine's loop threads start from here and keep this mask.
            SigpipeBlocked noSigpipe;

            // Attached: the runtime is already loaded and initialised in this process and is used
            // as found; otherwise the bridge initialises its own.
            const bool attached = find_loaded_runtime() && api().Py_IsInitialized();
            if (attached) {
                // The bridge's struct layouts are those of the runtime it was built for.
                if (!versionMatchesBuild())
                    return fail(std::string("unsupported runtime version: ") + api().Py_GetVersion());
            } else {
                // A recorded initialisation failure is returned again without another attempt.
                if (!failed_initialisation().empty()) return fail(failed_initialisation());
                const auto home = resolve_runtime_home(runtime_home);
                if (!home) return 0;
                const std::string failure = init_embedded_runtime(*home);
                if (!failure.empty()) return fail(failure);
            }
            // Holds the runtime's lock for startEngine and gives it back when this scope ends, on
            // success and failure alike.
            RuntimeLockRelease release(attached);
            return startEngine(attached);
        },
        0);
}

void bx_shutdown(void) {
    guarded(
        [&]() -> int {
            BridgeState& st = state();
            LifecycleLock lock(st.lifecycle_mutex);
            if (!lock.try_lock_for(kLifecycleWait)) return fail("timeout");
            // Shutting down a stopped engine does nothing.
            if (!st.started.load()) return 0;
            {
                GilGuard gil;
                const PythonApi& py = api();
                if (st.api_module != nullptr) {
                    // A failing sarvik.shutdown is ignored: the module is still dropped and the
                    // flags reset.
                    PyObject* result = py.CallMethod(st.api_module, "shutdown", "d", kShutdownSeconds);
                    if (result == nullptr) {
                        py.PyErr_Clear();
                    } else {
                        py.decref(result);
                    }
                    py.decref(st.api_module);
                    st.api_module = nullptr;
                }
                st.started.exchange(false);
                // -1 tells bx_is_host_python that no engine runs.
                st.is_host_python.exchange(-1);
            }
            // data_mutex is taken only after the GilGuard scope closed, so the two are not held
            // together here.
            std::lock_guard data(st.data_mutex);
            st.backend_text = nullptr;
            st.adapter_id_cache.clear();
            return 0;
        },
        0);
}

int bx_is_host_python(void) { return state().is_host_python.load(); }

// Points into this thread's own string; it stays readable until this thread's next failure or
// startup changes it.
const char* bx_last_error(void) { return last_error().c_str(); }

void bx_set_event_callback(bx_event_fn fn, void* user) { set_event_callback(fn, user); }

const char* bx_backend_info(void) {
    BridgeState& st = state();
    std::lock_guard lock(st.data_mutex);
    // The pointer is returned after the lock is released; it is null before startup, after
    // shutdown, or when start returned empty text.
    return st.backend_text;
}

}  // extern "C"
