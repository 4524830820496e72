#pragma once
// Finding and starting the embedded runtime: the probe for a runtime already
// in the process, the runtime home, the choice and loading of the runtime
// library in it, the module search paths and the isolated initialisation.
//
// The runtime library is loaded with RTLD_NOW | RTLD_GLOBAL and never
// unloaded; the runtime is never finalised. Its version (major.minor) is read
// from the loaded library and names the version folders of the search paths.
//
// Threads: called from bx_startup under the lifecycle mutex only.
#include <optional>
#include <string>
#include <vector>

namespace brenix {

struct RuntimeVersion {
    int major = 0;
    int minor = 0;
};

// True when the process already holds a runtime library (the host's own, or
// one loaded by an earlier start); binds the function table to it.
bool find_loaded_runtime();

// The runtime home: `argument`, else TRIVOX_BUMBLE_RUNTIME, else the folder
// "bumble_runtime" beside this library. An override is honoured only as an
// absolute path to an existing folder, and logged at WARNING. nullopt with the
// last error set when there is no usable home.
std::optional<std::string> resolve_runtime_home(const char* argument);

// Starts the runtime in `home`; on success the calling thread holds the
// runtime's lock. Returns the failure text, or "" on success.
std::string init_embedded_runtime(const std::string& home);

// The failure of a runtime initialisation that ran and failed, "" while none
// did. Such a runtime cannot be initialised again in this process, so every
// later start answers with this first failure, which is logged once.
const std::string& failed_initialisation();

// The runtime library to load in `home` ("" when it holds none): among the
// "libpython3*.so*" files, in name order, the first that names a minor version
// ("libpython3.11.so.1.0" before "libpython3.so"), else the first.
std::string choose_runtime_library(const std::string& home);

// "<left>/<right>", with no second separator after a left part ending in "/".
std::string join_path(const std::string& left, const std::string& right);

// The module search paths of `home` that exist, in order.
std::vector<std::string> runtime_search_paths(const std::string& home, RuntimeVersion version);

// The bound runtime's version, parsed from its version text.
std::optional<RuntimeVersion> loaded_runtime_version();

}  // namespace brenix
