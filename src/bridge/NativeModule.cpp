// The native module `brenix_native`: `emit_event(kind, payload)` hands one
// engine event to the bridge's event callback.
#include "BridgeState.h"
#include "LastError.h"
#include "ScriptCalls.h"

#include <cstdlib>
#include <cstring>

namespace brenix {

namespace {

// Runs with the runtime's lock held; copies the bytes payload, gives the lock up while the host's
// callback runs, then takes it back and frees the copy.
PyObject* emitEvent(PyObject* /*self*/, PyObject* args) {
    const PythonApi& py = api();
    int kind = 0;
    PyObject* payload = nullptr;
    // A parse or type failure returns null with the runtime's exception set, so the engine's call
    // raises.
    if (!py.ParseTuple(args, "iO:emit_event", &kind, &payload)) return nullptr;
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (py.PyBytes_AsStringAndSize(payload, &bytes, &size) != 0) return nullptr;

    const EventCallback callback = event_callback();
    if (callback.fn != nullptr) {
        // The payload object may go once the lock is given up: a private copy.
        auto* copy = static_cast<std::uint8_t*>(std::malloc(size > 0 ? static_cast<std::size_t>(size) : 1));
        // If the copy cannot be allocated the event is dropped and None is still returned.
        if (copy != nullptr) {
            std::memcpy(copy, bytes, static_cast<std::size_t>(size));
            PyThreadState* saved = py.PyEval_SaveThread();
            {
                // Takes the runtime lock off this thread's counted list so the lock rule check in
                // deliver_event passes; the entries come back at scope end, before the lock is
                // retaken.
                const lock_rule::GivenUp runtimeLockGivenUp(kRuntimeLock);
                deliver_event(callback, kind, copy, static_cast<std::uint32_t>(size));
            }
            py.PyEval_RestoreThread(saved);
            std::free(copy);
        }
    }
    PythonApi::incref(none());
    return none();
}

PyMethodDef g_methods[] = {
    {"emit_event", emitEvent, METH_VARARGS, "emit_event(kind, payload): hand one engine frame to the host."},
    {nullptr, nullptr, 0, nullptr},
};

// m_size -1: the module uses no per-module state.
PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "brenix_native",
    "Native side of the bridge library: the engine's events to the host.",
    -1,
    g_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;  // the bridge's own reference, kept under the runtime's lock

}  // namespace

bool register_native_module() {
    const PythonApi& py = api();
    PyObject* module = py.PyModule_Create2(&g_definition, 1013);
    if (module == nullptr) {
        translate_script_error("failed to register brenix_native");
        return false;
    }
    if (py.PyDict_SetItemString(py.PyImport_GetModuleDict(), "brenix_native", module) != 0) {
        py.decref(module);
        translate_script_error("failed to register brenix_native");
        return false;
    }
    // A later startup registers a fresh module; the bridge's reference to the previous one is
    // released here.
    py.xdecref(g_module);
    g_module = module;
    return true;
}

}  // namespace brenix
