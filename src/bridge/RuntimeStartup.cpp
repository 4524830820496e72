/*
 * Finds a runtime home, then loads and binds a runtime library from it unless one is already in
 * the process. It checks that the library's major.minor matches the headers this bridge was built
 * against, fills an isolated PyConfig with the home and the search paths that exist, and starts
 * the runtime. Failures come back as text. A start that ran and failed is also kept in
 * g_failed_initialisation, because the runtime cannot start again in the process. The home comes
 * from the caller, the environment or the folder of this library, which is found with dladdr.
 */
#include "RuntimeStartup.h"

#include "BridgeState.h"
#include "LastError.h"
#include "PythonApi.h"
#include "threads/NeverDestroyed.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace brenix {

namespace {

constexpr const char* kHomeEnv = "TRIVOX_BUMBLE_RUNTIME";
constexpr const char* kDefaultHomeName = "bumble_runtime";
constexpr const char* kLibraryPattern = "libpython3*.so*";
// 91 characters, the failure when the bridge cannot tell where it lives.
constexpr const char* kNoHomeText =
    "embedded runtime home unknown: the bridge library cannot find the folder it was loaded from";
static_assert(std::char_traits<char>::length(kNoHomeText) == 91);

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    // True for any path stat can reach that is not a directory, following symbolic links.
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// UTF-8 to the runtime's wide text; bytes that are not UTF-8 map to
// U+DC80..U+DCFF, as the runtime itself decodes file names.
std::wstring widen(const std::string& text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the continuation count; 4 stands for any byte that cannot
        // start a sequence, such as a stray continuation byte.
        const std::size_t extra = lead < 0x80            ? 0
                                  : (lead & 0xE0) == 0xC0 ? 1
                                  : (lead & 0xF0) == 0xE0 ? 2
                                  : (lead & 0xF8) == 0xF0 ? 3
                                                          : 4;
        char32_t code = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
        // A sequence cut off by the end of the text is invalid too.
        bool valid = extra < 4 && i + extra < text.size();
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // Only the lead byte is replaced and the next byte is examined again: bytes C3 41 give
        // U+DCC3 then 'A', while C3 A9 decode to U+00E9.
        if (!valid) {
            out.push_back(static_cast<wchar_t>(0xDC00 + lead));
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(code));
        i += extra + 1;
    }
    return out;
}

std::optional<std::string> ownFolder() {
    Dl_info info{};
    // dladdr on a function of this library names the file it was loaded from.
    if (dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
    const std::string path = info.dli_fname;
    // A relative name would be read against the working directory: refused.
    if (path.empty() || path.front() != '/') return std::nullopt;
    const auto cut = path.find_last_of('/');
    // "/a/b/lib.so" gives "/a/b"; a library directly under the root gives "/".
    return path.substr(0, cut == 0 ? 1 : cut);
}

std::optional<std::string> checkedOverride(const std::string& text, const char* source) {
    // Callers pass only non-empty text, so front() is defined.
    if (text.front() != '/' || !isDirectory(text)) {
        fail("embedded runtime not found: " + text + " (an override must be an absolute path to a folder)");
        return std::nullopt;
    }
    log_line("WARNING", std::string("embedded runtime home taken from ") + source + ": " + text);
    return text;
}

// Written and read under the lifecycle mutex; never destroyed, as the
// runtime's threads may still ask for it while the process exits.
sensor::NeverDestroyed<std::string> g_failed_initialisation;

std::string statusText(const PyStatus& status, const char* fallback) {
    return status.err_msg != nullptr && status.err_msg[0] != '\0' ? std::string(status.err_msg) : fallback;
}

}  // namespace

bool find_loaded_runtime() {
    if (api().bound()) return true;
    // The probe leaves the table unbound when no runtime is in the process; the missing name from
    // a failed bind is dropped.
    if (dlsym(RTLD_DEFAULT, "Py_IsInitialized") == nullptr) return false;
    std::string missing;
    return api().bind(RTLD_DEFAULT, missing);
}

std::optional<std::string> resolve_runtime_home(const char* argument) {
    if (argument != nullptr && argument[0] != '\0') return checkedOverride(argument, "the caller");
    const char* fromEnv = std::getenv(kHomeEnv);
    if (fromEnv != nullptr && fromEnv[0] != '\0') return checkedOverride(fromEnv, kHomeEnv);
    const auto folder = ownFolder();
    if (!folder) {
        fail(kNoHomeText);
        return std::nullopt;
    }
    // The default home is not checked here; init_embedded_runtime refuses it if it is not a
    // folder.
    return join_path(*folder, kDefaultHomeName);
}

std::string join_path(const std::string& left, const std::string& right) {
    if (left.empty() || left.back() == '/') return left + right;
    return left + "/" + right;
}

std::string choose_runtime_library(const std::string& home) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(home.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (::fnmatch(kLibraryPattern, entry->d_name, 0) == 0 && isRegularFile(join_path(home, entry->d_name)))
                names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    // Sorting makes the pick independent of directory order.
    std::sort(names.begin(), names.end());
    const std::size_t versionAt = std::strlen("libpython3.");
    for (const auto& name : names) {
        // The character before versionAt is the dot after "libpython3", and a digit after it marks
        // a minor version: "libpython3.so" has 's' there and is passed over.
        if (name.size() > versionAt && name[versionAt - 1] == '.' &&
            std::isdigit(static_cast<unsigned char>(name[versionAt])))
            return name;
    }
    return names.empty() ? std::string() : names.front();
}

std::vector<std::string> runtime_search_paths(const std::string& home, RuntimeVersion version) {
    // For 3.11 the versioned folder is lib/python3.11 and the archive is python311.zip.
    const std::string dotted = std::to_string(version.major) + "." + std::to_string(version.minor);
    const std::string versioned = "lib/python" + dotted;
    // The home itself always comes first, whether or not the other entries exist.
    std::vector<std::string> paths{home};
    const std::string archive =
        join_path(home, "python" + std::to_string(version.major) + std::to_string(version.minor) + ".zip");
    if (isRegularFile(archive)) paths.push_back(archive);
    for (const std::string& folder : {std::string("Lib"), std::string("DLLs"), versioned, versioned + "/lib-dynload",
                                      std::string("Lib/site-packages"), versioned + "/site-packages"}) {
        const std::string path = join_path(home, folder);
        if (isDirectory(path)) paths.push_back(path);
    }
    return paths;
}

std::optional<RuntimeVersion> loaded_runtime_version() {
    const char* text = api().Py_GetVersion();
    RuntimeVersion version;
    // A text such as "3.11.4 ..." yields major 3 and minor 11.
    if (text == nullptr || std::sscanf(text, "%d.%d", &version.major, &version.minor) != 2) return std::nullopt;
    return version;
}

const std::string& failed_initialisation() { return *g_failed_initialisation; }

std::string init_embedded_runtime(const std::string& home) {
    if (!isDirectory(home)) return "embedded runtime not found: " + home;
    if (!find_loaded_runtime()) {
        const std::string name = choose_runtime_library(home);
        if (name.empty()) return "embedded runtime carries no python3*.dll: " + home;
        const std::string path = join_path(home, name);
        // Global, so the runtime's own extension modules resolve against it;
        // never closed.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (handle == nullptr) return "failed to load the runtime python dll: " + path;
        std::string missing;
        if (!api().bind(handle, missing)) return "failed to load the runtime python dll: " + path + " (no " + missing + ")";
    }
    const auto version = loaded_runtime_version();
    // The PyConfig layout and the table's function types come from the headers built in, so a
    // library of another minor version is refused before any config is touched.
    if (!version || version->major != PY_MAJOR_VERSION || version->minor != PY_MINOR_VERSION)
        return std::string("unsupported runtime version: ") + api().Py_GetVersion();

    const PythonApi& py = api();
    PyConfig config;
    // The isolated config keeps the runtime from reading the host's environment variables and
    // command line.
    py.PyConfig_InitIsolatedConfig(&config);
    std::string failure;
    PyStatus status = py.PyConfig_SetString(&config, &config.home, widen(home).c_str());
    // Each later step runs only while failure is empty, and PyConfig_Clear below runs on every
    // path that gets this far.
    if (py.PyStatus_Exception(status)) failure = statusText(status, "PyConfig_SetString(home) failed");
    if (failure.empty()) {
        for (const auto& path : runtime_search_paths(home, *version)) {
            status = py.PyWideStringList_Append(&config.module_search_paths, widen(path).c_str());
            if (py.PyStatus_Exception(status)) {
                failure = statusText(status, "PyWideStringList_Append failed");
                break;
            }
        }
    }
    if (failure.empty()) {
        // Set so that the runtime takes the list as given rather than computing its own.
        config.module_search_paths_set = 1;
        status = py.Py_InitializeFromConfig(&config);
        if (py.PyStatus_Exception(status)) {
            failure = statusText(status, "Py_InitializeFromConfig failed");
            *g_failed_initialisation = failure;
            log_line("ERROR", "embedded runtime failed to start; it cannot start again in this process: " + failure);
        }
    }
    // Frees the strings the config copied, after a success too.
    py.PyConfig_Clear(&config);
    return failure;
}

}  // namespace brenix
