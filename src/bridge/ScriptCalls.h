#pragma once
// Calls into the runtime and what comes back: error translation into the last
// error, result payloads of the embedding module, the import of that module,
// and the native module `brenix_native` through which it hands events back.
//
// Threads: every function here runs with the runtime's lock held by the
// caller; `emit_event` gives the lock up around the event callback.
#include "PythonApi.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace brenix {

// Takes the pending error (clearing it) into the last error: "timeout" for a
// TimeoutError, else "<context> (<type>): <message>". Returns 0.
int translate_script_error(std::string_view context);

// Consumes `result` (a new reference or null). 1 with the bytes in `payload`;
// 0 for an error, None ("timeout") or an object that is not bytes.
int take_call_result(PyObject* result, std::string_view context, std::vector<std::uint8_t>& payload);

// Imports "sarvik", else "sensor.bumble_backend.sarvik", else
// "sensor_capi.bumble_backend.sarvik"; null with the first error pending.
PyObject* import_api_module();

// Creates `brenix_native` and puts it into sys.modules; false with the error
// translated into the last error.
bool register_native_module();

}  // namespace brenix
