#pragma once
// brenix::PythonApi: the runtime's C functions that the bridge calls, bound by
// dlsym from the runtime library that is actually in the process (the host's
// own, or the one the bridge loaded), never linked. The runtime's headers give
// the types and struct layouts only; their inline reference counting would
// name runtime symbols, so `incref`/`decref` here stand in for it.
//
// Threads: `bind` runs under the bridge's lifecycle mutex, once per process
// (the runtime library is never unloaded); afterwards the table is read-only
// and every thread calls through it, holding the runtime's lock where the
// runtime demands it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "LockRule.h"
#include "SignalMask.h"

#include <string>

namespace brenix {

struct PythonApi {
    decltype(&::PyObject_Str) PyObject_Str = nullptr;
    decltype(&::PyImport_ImportModule) PyImport_ImportModule = nullptr;
    decltype(&::PyObject_GetAttrString) PyObject_GetAttrString = nullptr;
    decltype(&::_Py_Dealloc) Py_Dealloc = nullptr;
    decltype(&::PyBytes_FromStringAndSize) PyBytes_FromStringAndSize = nullptr;
    decltype(&::PyBytes_AsStringAndSize) PyBytes_AsStringAndSize = nullptr;
    decltype(&::PyUnicode_AsUTF8) PyUnicode_AsUTF8 = nullptr;
    decltype(&::PyStatus_Exception) PyStatus_Exception = nullptr;
    decltype(&::PyWideStringList_Append) PyWideStringList_Append = nullptr;
    decltype(&::PyConfig_InitIsolatedConfig) PyConfig_InitIsolatedConfig = nullptr;
    decltype(&::PyConfig_Clear) PyConfig_Clear = nullptr;
    decltype(&::PyConfig_SetString) PyConfig_SetString = nullptr;
    decltype(&::PyGILState_Ensure) PyGILState_Ensure = nullptr;
    decltype(&::PyGILState_Release) PyGILState_Release = nullptr;
    decltype(&::PyErr_Occurred) PyErr_Occurred = nullptr;
    decltype(&::PyErr_Clear) PyErr_Clear = nullptr;
    decltype(&::PyErr_Fetch) PyErr_Fetch = nullptr;
    decltype(&::PyErr_Restore) PyErr_Restore = nullptr;
    decltype(&::PyErr_NormalizeException) PyErr_NormalizeException = nullptr;
    decltype(&::PyLong_AsLongLong) PyLong_AsLongLong = nullptr;
    decltype(&::PyDict_SetItemString) PyDict_SetItemString = nullptr;
    decltype(&::_PyArg_ParseTuple_SizeT) ParseTuple = nullptr;
    decltype(&::_Py_BuildValue_SizeT) BuildValue = nullptr;
    decltype(&::PyModule_Create2) PyModule_Create2 = nullptr;
    decltype(&::Py_IsInitialized) Py_IsInitialized = nullptr;
    decltype(&::Py_InitializeFromConfig) Py_InitializeFromConfig = nullptr;
    decltype(&::PyEval_SaveThread) PyEval_SaveThread = nullptr;
    decltype(&::PyEval_RestoreThread) PyEval_RestoreThread = nullptr;
    decltype(&::PyImport_GetModuleDict) PyImport_GetModuleDict = nullptr;
    decltype(&::_PyObject_CallMethod_SizeT) CallMethod = nullptr;
    decltype(&::Py_GetVersion) Py_GetVersion = nullptr;

    // Fills every entry from `handle` (a dlopen handle or RTLD_DEFAULT).
    // False, with the first missing name in `missing`, leaves the table unbound.
    bool bind(void* handle, std::string& missing);
    bool bound() const { return Py_IsInitialized != nullptr; }

    static void incref(PyObject* object) { ++object->ob_refcnt; }
    void decref(PyObject* object) const {
        if (--object->ob_refcnt == 0) Py_Dealloc(object);
    }
    void xdecref(PyObject* object) const {
        if (object != nullptr) decref(object);
    }
};

// The process's one table.
PythonApi& api();

// The runtime's None, taken once (under the runtime lock) and kept for good;
// a borrowed reference.
PyObject* none();

// Holds the runtime's lock for a scope, from any thread, with SIGPIPE
// blocked on that thread meanwhile (SignalMask.h). Counted as a lock of ours
// (LockRule.h): no event callback runs inside, but where emit_event gives the
// lock up.
class GilGuard {
public:
    GilGuard() : state_(api().PyGILState_Ensure()) {
        if constexpr (lock_rule::kChecked) lock_rule::noteLocked(kRuntimeLock);
    }
    ~GilGuard() {
        if constexpr (lock_rule::kChecked) lock_rule::noteUnlocked(kRuntimeLock);
        api().PyGILState_Release(state_);
    }
    GilGuard(const GilGuard&) = delete;
    GilGuard& operator=(const GilGuard&) = delete;

private:
    SigpipeBlocked noSigpipe_;  // made first, undone last
    PyGILState_STATE state_;
};

}  // namespace brenix
