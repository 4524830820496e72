/*
 * Binds the runtime's C API functions at run time from a loaded library handle, through dlsym,
 * into a PythonApi table of function pointers, and gives shared access to that table and to the
 * runtime's None object. bind fills a local copy and copies it over the live table only when every
 * symbol is found, reporting the first missing name. api() returns one process-wide table that
 * callers use after a successful bind; none() builds its object on first use through that table.
 */
#include "PythonApi.h"

#include <dlfcn.h>

namespace brenix {

namespace {

// Stores the symbol cast to the slot's function type; on a miss only the first missing name is
// kept in missing.
template <class Fn>
bool bindOne(void* handle, const char* name, Fn& slot, std::string& missing) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        if (missing.empty()) missing = name;
        return false;
    }
    slot = reinterpret_cast<Fn>(symbol);
    return true;
}

}  // namespace

bool PythonApi::bind(void* handle, std::string& missing) {
    PythonApi table;
    bool ok = true;
    // ok is and-ed rather than returned on the first miss, so every symbol is looked up even after
    // one fails.
    ok &= bindOne(handle, "PyObject_Str", table.PyObject_Str, missing);
    ok &= bindOne(handle, "PyImport_ImportModule", table.PyImport_ImportModule, missing);
    ok &= bindOne(handle, "PyObject_GetAttrString", table.PyObject_GetAttrString, missing);
    ok &= bindOne(handle, "_Py_Dealloc", table.Py_Dealloc, missing);
    ok &= bindOne(handle, "PyBytes_FromStringAndSize", table.PyBytes_FromStringAndSize, missing);
    ok &= bindOne(handle, "PyBytes_AsStringAndSize", table.PyBytes_AsStringAndSize, missing);
    ok &= bindOne(handle, "PyUnicode_AsUTF8", table.PyUnicode_AsUTF8, missing);
    ok &= bindOne(handle, "PyStatus_Exception", table.PyStatus_Exception, missing);
    ok &= bindOne(handle, "PyWideStringList_Append", table.PyWideStringList_Append, missing);
    ok &= bindOne(handle, "PyConfig_InitIsolatedConfig", table.PyConfig_InitIsolatedConfig, missing);
    ok &= bindOne(handle, "PyConfig_Clear", table.PyConfig_Clear, missing);
    ok &= bindOne(handle, "PyConfig_SetString", table.PyConfig_SetString, missing);
    ok &= bindOne(handle, "PyGILState_Ensure", table.PyGILState_Ensure, missing);
    ok &= bindOne(handle, "PyGILState_Release", table.PyGILState_Release, missing);
    ok &= bindOne(handle, "PyErr_Occurred", table.PyErr_Occurred, missing);
    ok &= bindOne(handle, "PyErr_Clear", table.PyErr_Clear, missing);
    ok &= bindOne(handle, "PyErr_Fetch", table.PyErr_Fetch, missing);
    ok &= bindOne(handle, "PyErr_Restore", table.PyErr_Restore, missing);
    ok &= bindOne(handle, "PyErr_NormalizeException", table.PyErr_NormalizeException, missing);
    ok &= bindOne(handle, "PyLong_AsLongLong", table.PyLong_AsLongLong, missing);
    ok &= bindOne(handle, "PyDict_SetItemString", table.PyDict_SetItemString, missing);
    // The _SizeT variants are bound so that # formats take Py_ssize_t lengths.
    ok &= bindOne(handle, "_PyArg_ParseTuple_SizeT", table.ParseTuple, missing);
    ok &= bindOne(handle, "_Py_BuildValue_SizeT", table.BuildValue, missing);
    ok &= bindOne(handle, "PyModule_Create2", table.PyModule_Create2, missing);
    ok &= bindOne(handle, "Py_InitializeFromConfig", table.Py_InitializeFromConfig, missing);
    ok &= bindOne(handle, "PyEval_SaveThread", table.PyEval_SaveThread, missing);
    ok &= bindOne(handle, "PyEval_RestoreThread", table.PyEval_RestoreThread, missing);
    ok &= bindOne(handle, "PyImport_GetModuleDict", table.PyImport_GetModuleDict, missing);
    ok &= bindOne(handle, "_PyObject_CallMethod_SizeT", table.CallMethod, missing);
    ok &= bindOne(handle, "Py_GetVersion", table.Py_GetVersion, missing);
    // Last: `bound()` reads this entry.
    ok &= bindOne(handle, "Py_IsInitialized", table.Py_IsInitialized, missing);
    // The live table is replaced only when every symbol was found, so a failed bind leaves it as
    // it was.
    if (!ok) return false;
    *this = table;
    return true;
}

PythonApi& api() {
    static PythonApi table;
    return table;
}

// Built on first use through the bound table and kept for the process, so the first call needs a
// bound table and the runtime's lock; BuildValue with an empty format returns None.
PyObject* none() {
    static PyObject* const object = api().BuildValue("");
    return object;
}

}  // namespace brenix
