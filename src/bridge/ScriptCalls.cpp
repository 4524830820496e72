/*
 * Turns runtime results and pending errors into the bridge's outcomes. translate_script_error
 * drains the pending error into a last-error text. take_call_result accepts bytes and routes null,
 * None and non-bytes either to that translation or to "timeout". import_api_module tries three
 * module names and keeps the first failure pending. Each path releases the references it owns.
 */
#include "ScriptCalls.h"

#include "LastError.h"

#include <string>

namespace brenix {

namespace {

std::string utf8Of(PyObject* text) {
    const PythonApi& py = api();
    if (text == nullptr) return {};
    // The returned text belongs to the object, so it is copied before the caller drops its
    // reference.
    const char* chars = py.PyUnicode_AsUTF8(text);
    if (chars == nullptr) {
        py.PyErr_Clear();
        return {};
    }
    return chars;
}

}  // namespace

int translate_script_error(std::string_view context) {
    const PythonApi& py = api();
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    py.PyErr_Fetch(&type, &value, &traceback);
    // Normalizing makes value an exception instance, so str() gives its message.
    py.PyErr_NormalizeException(&type, &value, &traceback);

    std::string typeName;
    if (type != nullptr) {
        PyObject* name = py.PyObject_GetAttrString(type, "__name__");
        // Errors raised while describing the error are cleared, so none of them remains pending.
        if (name == nullptr) py.PyErr_Clear();
        typeName = utf8Of(name);
        py.xdecref(name);
    }
    std::string valueText;
    if (value != nullptr) {
        PyObject* text = py.PyObject_Str(value);
        if (text == nullptr) py.PyErr_Clear();
        valueText = utf8Of(text);
        py.xdecref(text);
    }
    py.xdecref(type);
    py.xdecref(value);
    py.xdecref(traceback);

    // Matched anywhere in the type name; otherwise context "connect", type ValueError and message
    // "bad" give "connect (ValueError): bad".
    if (typeName.find("TimeoutError") != std::string::npos) return fail("timeout");
    std::string message(context.empty() ? std::string_view("python error") : context);
    if (!typeName.empty()) message += " (" + typeName + ")";
    if (!valueText.empty()) message += ": " + valueText;
    return fail(message);
}

int take_call_result(PyObject* result, std::string_view context, std::vector<std::uint8_t>& payload) {
    const PythonApi& py = api();
    if (result == nullptr) return translate_script_error(context);
    if (result == none()) {
        py.decref(result);
        return fail("timeout");
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (py.PyBytes_AsStringAndSize(result, &bytes, &size) != 0) {
        py.decref(result);
        return translate_script_error(context);
    }
    // Copied before the decref, because the bytes live inside the object.
    payload.assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + size);
    py.decref(result);
    return 1;
}

PyObject* import_api_module() {
    const PythonApi& py = api();
    PyObject* module = py.PyImport_ImportModule("sarvik");
    if (module != nullptr) return module;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetch clears the first error so the fallbacks start clean, and keeps it to restore.
    py.PyErr_Fetch(&type, &value, &traceback);
    for (const char* name : {"sensor.bumble_backend.sarvik", "sensor_capi.bumble_backend.sarvik"}) {
        module = py.PyImport_ImportModule(name);
        if (module != nullptr) {
            py.xdecref(type);
            py.xdecref(value);
            py.xdecref(traceback);
            return module;
        }
        py.PyErr_Clear();
    }
    // The first attempt's error says best what is missing.
    py.PyErr_Restore(type, value, traceback);
    // Restore hands the saved references back to the runtime.
    return nullptr;
}

}  // namespace brenix
