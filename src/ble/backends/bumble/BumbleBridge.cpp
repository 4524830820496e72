/*
 * Loads the bridge library at run time, binds its bx_* exports by name and turns the frames it
 * sends back into calls on the registered adapters and peripherals. Load happens once, guarded by
 * _load_once. Start and shutdown go through _start_mutex. Each bridge call first checks the atomic
 * _started and _loaded flags. Adapters and peripherals are held in a registry under
 * _registry_mutex as raw-plus-weak pointer pairs. Event callbacks copy the live objects out of the
 * registry and call them after the lock is released. Frames arrive in on_event on the bridge's
 * threads. Each is checked, routed by type in dispatch, decoded with FrameReader and sent to the
 * peripheral found by its address, or to every adapter.
 */
#include "BumbleBridge.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <string_view>

#include "BumbleAdapterImpl.h"
#include "BumblePeripheralImpl.h"
#include "FrameReader.h"
#include "Logging.h"

namespace SensorBLE {

namespace {

using Logging::Level;

constexpr const char* kFile = "src/ble/src/backends/bumble/BumbleBridge";
constexpr const char* kOverrideVariable = "TRIVOX_BUMBLE_DLL";
constexpr std::string_view kLogLead = "bumble bridge: ";
constexpr int kSetupTextCapacity = 512;

constexpr std::string_view kLoadFailed = "The dongle bridge library could not be loaded or lacks exports";
// Pins the lengths of the fixed texts, so any edit to them must also update these checks.
static_assert(kLoadFailed.size() == 62);
constexpr std::string_view kNoSetupCheck = "Error: this dongle bridge offers no dongle setup check.";
static_assert(kNoSetupCheck.size() == 55);

struct LevelPrefix {
    std::string_view prefix;
    Level level;
};
// Checked in order; the first prefix that matches sets the level. CRITICAL is logged as ERROR.
constexpr LevelPrefix kLevelPrefixes[] = {
    {"DEBUG ", Level::DEBUG},     {"INFO ", Level::INFO},      {"WARNING ", Level::WARNING},
    {"ERROR ", Level::ERROR},     {"CRITICAL ", Level::ERROR},
};

template <class F> void bind(void* handle, const char* name, F& slot) {
    // A missing symbol leaves the slot null, which _load then uses to reject the library or to
    // mark an optional export as absent.
    slot = reinterpret_cast<F>(dlsym(handle, name));
}

bool is_regular_file(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void* open_library(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

}  // namespace

namespace {

std::atomic<BumbleBridge*> g_instance{nullptr};


}  // namespace

BumbleBridge& BumbleBridge::instance() {
    // Allocated once and never deleted, so the process bridge is still alive during static
    // destruction. g_instance publishes it for stopEventsForUnload.
    static BumbleBridge* bridge = [] {
        auto* made = new BumbleBridge();
        g_instance = made;
        return made;
    }();
    return *bridge;
}

void BumbleBridge::stopEventsForUnload() {
    BumbleBridge* bridge = g_instance.load();
    // Clearing the callback stops the bridge's threads from calling on_event, which lives in this
    // module.
    if (bridge && bridge->loaded()) bridge->exports().bx_set_event_callback(nullptr, nullptr);
}

BumbleBridge::BumbleBridge(std::optional<std::string> module_directory)
    : _module_directory(std::move(module_directory)) {}

BumbleBridge::~BumbleBridge() {
    // Only test bridges end; the process bridge lives until exit.
    if (!_library) return;
    shutdown();
    if (_exports.bx_set_event_callback) _exports.bx_set_event_callback(nullptr, nullptr);
    dlclose(_library);
}

std::string BumbleBridge::text_load_failed() { return std::string(kLoadFailed); }

std::string BumbleBridge::text_no_setup_check() { return std::string(kNoSetupCheck); }

std::string BumbleBridge::module_directory() {
    Dl_info info{};
    // The address of a function of this module makes dladdr name the file this code was loaded
    // from.
    if (dladdr(reinterpret_cast<void*>(&BumbleBridge::module_directory), &info) == 0 || !info.dli_fname)
        return {};
    std::string file = info.dli_fname;
    if (file.empty() || file.front() != '/') {
        // The main program is named as it was started; its real path is known
        // to the kernel. Any other relative name is not trusted.
        if (file != program_invocation_name) return {};
        // readlink does not terminate its output, so the length n it returns is what bounds the
        // copy; one byte of the buffer is left spare.
        char path[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0) return {};
        file.assign(path, static_cast<std::size_t>(n));
    }
    const auto slash = file.rfind('/');
    // For example, "/opt/app/lib/libx.so" yields "/opt/app/lib"; a name without a slash yields an
    // empty result.
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

void* BumbleBridge::_load_library(std::string& error) {
    const char* override_path = std::getenv(kOverrideVariable);
    if (override_path && *override_path) {
        const std::string path = override_path;
        // Only a file named by absolute path: a relative one would depend on
        // the working directory, a bare name on the loader's search.
        if (path.front() == '/' && is_regular_file(path)) {
            Logging::log_record(Level::WARNING, kFile, __LINE__, "load_library",
                                "bridge library taken from {}: {}", kOverrideVariable, path);
            if (void* handle = open_library(path)) return handle;
        } else {
            Logging::log_record(Level::WARNING, kFile, __LINE__, "load_library",
                                "{} ignored: not an absolute path to an existing file: {}", kOverrideVariable,
                                path);
        }
        // A rejected or unloadable override is recorded as the error, and the search falls back to
        // the module's folder.
        error = path;
    }
    const std::string folder = _module_directory ? *_module_directory : module_directory();
    // Only an absolute folder is searched, for the same reason as the override check above.
    if (!folder.empty() && folder.front() == '/') {
        if (void* handle = open_library(folder + "/" + kLibraryName)) return handle;
    }
    if (error.empty()) error = "load failed";
    return nullptr;
}

bool BumbleBridge::_load() {
    std::string error;
    void* handle = _load_library(error);
    if (handle) {
        BridgeExports table;
        bind(handle, "bx_version", table.bx_version);
        bind(handle, "bx_startup", table.bx_startup);
        bind(handle, "bx_shutdown", table.bx_shutdown);
        bind(handle, "bx_backend_info", table.bx_backend_info);
        bind(handle, "bx_set_event_callback", table.bx_set_event_callback);
        bind(handle, "bx_last_error", table.bx_last_error);
        bind(handle, "bx_adapter_count", table.bx_adapter_count);
        bind(handle, "bx_adapter_id", table.bx_adapter_id);
        bind(handle, "bx_scan_start", table.bx_scan_start);
        bind(handle, "bx_scan_stop", table.bx_scan_stop);
        bind(handle, "bx_connect", table.bx_connect);
        bind(handle, "bx_disconnect", table.bx_disconnect);
        bind(handle, "bx_read", table.bx_read);
        bind(handle, "bx_write_request", table.bx_write_request);
        bind(handle, "bx_write_command", table.bx_write_command);
        bind(handle, "bx_subscribe", table.bx_subscribe);
        bind(handle, "bx_unsubscribe", table.bx_unsubscribe);
        bind(handle, "bx_check_setup_dongle", table.bx_check_setup_dongle);
        bind(handle, "bx_perf_counter_ns", table.bx_perf_counter_ns);
        // Only the last two exports may be missing; any other null slot rejects the whole library.
        const bool complete = table.bx_version && table.bx_startup && table.bx_shutdown && table.bx_backend_info &&
                              table.bx_set_event_callback && table.bx_last_error && table.bx_adapter_count &&
                              table.bx_adapter_id && table.bx_scan_start && table.bx_scan_stop &&
                              table.bx_connect && table.bx_disconnect && table.bx_read && table.bx_write_request &&
                              table.bx_write_command && table.bx_subscribe && table.bx_unsubscribe;
        if (complete) {
            _library = handle;
            _exports = table;
            return true;
        }
        // An incomplete library is closed again, so _library is set only for a fully bound one.
        dlclose(handle);
    }
    _load_error = error.empty() ? text_load_failed() : error;
    Logging::log_record(Level::DEBUG, kFile, __LINE__, "_load", "{} {}", kLoadFailed, _load_error);
    return false;
}

bool BumbleBridge::ensure_loaded() {
    // Loading is tried once per bridge: a failed load stays failed and is not retried.
    std::call_once(_load_once, [this] { _loaded = _load(); });
    return _loaded.load();
}

bool BumbleBridge::_start_locked() {
    if (!_started.load()) {
        // The callback is installed before startup, so events raised during startup already reach
        // on_event. Callers must hold _start_mutex.
        _exports.bx_set_event_callback(&BumbleBridge::on_event, this);
        // Only a return of 1 counts as started; otherwise the next call tries again.
        if (_exports.bx_startup(nullptr) == 1) _started = true;
    }
    return _started.load();
}

bool BumbleBridge::startup() {
    // Fast path without the lock; _start_locked checks again under it.
    if (_started.load()) return true;
    if (!ensure_loaded()) return false;
    std::lock_guard lock(_start_mutex);
    return _start_locked();
}

void BumbleBridge::shutdown() {
    std::lock_guard lock(_start_mutex);
    // The exchange lets only one caller reach bx_shutdown for each start.
    if (_started.exchange(false) && _loaded.load() && _exports.bx_shutdown) _exports.bx_shutdown();
}

std::string BumbleBridge::last_error() {
    if (_loaded.load() && _exports.bx_last_error) {
        if (const char* text = _exports.bx_last_error()) return text;
    }
    // Written once under the load flag before ensure_loaded answers.
    std::call_once(_load_once, [this] { _loaded = _load(); });
    return _load_error;
}

std::vector<std::string> BumbleBridge::adapter_ids() {
    std::vector<std::string> ids;
    if (!_started.load() || !_loaded.load()) return ids;
    const int count = _exports.bx_adapter_count();
    for (int i = 0; i < count; ++i)
        if (const char* id = _exports.bx_adapter_id(i)) ids.emplace_back(id);
    return ids;
}

bool BumbleBridge::scan_start(const std::string& adapter_id, std::string& error) {
    // Any failure, including a bridge that is not started, is reported through last_error.
    if (_started.load() && _loaded.load() && _exports.bx_scan_start(adapter_id.c_str()) == 1) return true;
    error = last_error();
    return false;
}

void BumbleBridge::scan_stop() {
    // Adapters are notified even when the bridge was not running, so every adapter's scanning flag
    // is cleared.
    if (_started.load() && _loaded.load()) _exports.bx_scan_stop();
    std::vector<std::shared_ptr<BumbleAdapterImpl>> adapters;
    {
        std::lock_guard lock(_registry_mutex);
        for (const auto& entry : _adapters)
            if (auto adapter = entry.weak.lock()) adapters.push_back(std::move(adapter));
    }
    // Called outside _registry_mutex so a callback may use the registry without deadlocking.
    for (const auto& adapter : adapters) adapter->on_scan_stopped();
}

void BumbleBridge::register_adapter(const std::shared_ptr<BumbleAdapterImpl>& adapter) {
    std::lock_guard lock(_registry_mutex);
    for (const auto& entry : _adapters)
        if (entry.raw == adapter.get()) return;
    _adapters.push_back({adapter.get(), adapter});
}

void BumbleBridge::unregister_adapter(const BumbleAdapterImpl* adapter) {
    std::lock_guard lock(_registry_mutex);
    std::erase_if(_adapters, [adapter](const AdapterEntry& entry) { return entry.raw == adapter; });
}

void BumbleBridge::register_peripheral(const std::string& address,
                                       const std::shared_ptr<BumblePeripheralImpl>& peripheral) {
    std::lock_guard lock(_registry_mutex);
    // A newer peripheral for the same address replaces the older entry.
    _peripherals[address] = {peripheral.get(), peripheral};
}

void BumbleBridge::unregister_peripheral(const std::string& address, const BumblePeripheralImpl* peripheral) {
    std::lock_guard lock(_registry_mutex);
    const auto it = _peripherals.find(address);
    // The pointer check keeps the destructor of an older peripheral from removing a newer one
    // registered under the same address.
    if (it != _peripherals.end() && it->second.raw == peripheral) _peripherals.erase(it);
}

std::shared_ptr<BumblePeripheralImpl> BumbleBridge::find_peripheral(const std::string& address) {
    std::lock_guard lock(_registry_mutex);
    const auto it = _peripherals.find(address);
    return it == _peripherals.end() ? nullptr : it->second.weak.lock();
}

void BumbleBridge::on_event(std::int32_t type, const std::uint8_t* data, std::uint32_t length, void* user) {
    // Refuses a null context or data, and lengths beyond INT_MAX.
    if (!user || !data || length > static_cast<std::uint32_t>(INT_MAX)) return;
    // Only values from 0 to 255 are converted to FrameType; anything else is dropped.
    if (type < 0 || type > 0xFF) return;
    // Called from the bridge's C code: nothing may escape.
    try {
        // An exception from decoding or from a callback is swallowed in the catch below.
        static_cast<BumbleBridge*>(user)->dispatch(static_cast<FrameType>(type), data, length);
    } catch (...) {
    }
}

void BumbleBridge::dispatch(FrameType type, const std::uint8_t* data, std::size_t length) {
    switch (type) {
    case FrameType::SCAN_RESULT: _dispatch_scan_result(data, length); break;
    case FrameType::STATE: {
        FrameReader reader(data, length);
        const std::string address = reader.read_str();
        const std::uint8_t state = reader.read_u8();
        if (auto peripheral = find_peripheral(address)) peripheral->on_state(state);
        break;
    }
    case FrameType::NOTIFY: _dispatch_notify(data, length); break;
    case FrameType::PARAMS_UPDATED: _dispatch_params_updated(data, length); break;
    case FrameType::WRITE_STAMP: {
        FrameReader reader(data, length);
        const std::string address = reader.read_str();
        const std::uint64_t stamp = reader.read_u64();
        if (auto peripheral = find_peripheral(address)) peripheral->set_last_write_perf_ns(stamp);
        break;
    }
    case FrameType::LOG_EVENT: _forward_log(data, length); break;
    default: break;  // late results and anything unknown
    }
}

// Scan results are not tied to one adapter: every registered adapter gets every device.
void BumbleBridge::_dispatch_scan_result(const std::uint8_t* data, std::size_t length) {
    std::vector<std::shared_ptr<BumbleAdapterImpl>> adapters;
    {
        std::lock_guard lock(_registry_mutex);
        for (const auto& entry : _adapters)
            if (auto adapter = entry.weak.lock()) adapters.push_back(std::move(adapter));
    }
    // With no live adapter the frame is not decoded at all.
    if (adapters.empty()) return;
    FrameReader reader(data, length);
    for (const auto& device : read_scan_devices(reader)) {
        // Devices without an address are dropped, since peripherals are looked up by address.
        if (device.address.empty()) continue;
        for (const auto& adapter : adapters) adapter->on_scan_device(device);
    }
}

void BumbleBridge::_dispatch_notify(const std::uint8_t* data, std::size_t length) {
    FrameReader reader(data, length);
    const std::string address = reader.read_str();
    const std::string service = reader.read_str();
    const std::string characteristic = reader.read_str();
    dax::bytearray value = reader.read_packed_bytes();
    // The timestamp is an optional trailing 8 bytes; without it the stamp is 0.
    const std::uint64_t stamp = reader.remaining() >= 8 ? reader.read_u64() : 0;
    if (auto peripheral = find_peripheral(address))
        peripheral->on_notification(service, characteristic, std::move(value), stamp);
}

void BumbleBridge::_dispatch_params_updated(const std::uint8_t* data, std::size_t length) {
    FrameReader reader(data, length);
    const std::string address = reader.read_str();
    const float interval = reader.read_f32();
    const std::uint16_t latency = reader.read_u16();
    const std::uint16_t timeout = reader.read_u16();
    // Read only to consume the field.
    reader.read_u16();  // the ATT MTU: known from the connect already
    if (auto peripheral = find_peripheral(address)) peripheral->on_connection_parameters(interval, latency, timeout);
}

void BumbleBridge::_forward_log(const std::uint8_t* data, std::size_t length) {
    std::string_view text(reinterpret_cast<const char*>(data), length);
    Level level = Level::DEBUG;
    for (const auto& entry : kLevelPrefixes) {
        if (text.starts_with(entry.prefix)) {
            level = entry.level;
            text.remove_prefix(entry.prefix.size());
            break;
        }
    }
    // Lines without a level prefix count as DEBUG, and DEBUG lines are dropped unless BLE tracing
    // is on. For example, "WARNING link lost" is logged at WARNING as "bumble bridge: link lost".
    if (level == Level::DEBUG && !ble_trace_enabled()) return;
    std::string line(kLogLead);
    line += text;
    Logging::log_message(level, kFile, __LINE__, "_onEvent", line);
}

std::string BumbleBridge::setup_status() {
    if (!ensure_loaded()) return "Error: dongle bridge not available: " + last_error();
    // The setup check is an optional export, so its absence is reported as text and not as a
    // failure.
    if (!_exports.bx_check_setup_dongle) return text_no_setup_check();
    {
        std::lock_guard lock(_start_mutex);
        // The check runs against a started bridge, so this starts it when needed.
        if (!_start_locked()) return "Error: dongle bridge startup failed: " + last_error();
    }
    char text[kSetupTextCapacity] = {0};
    _exports.bx_check_setup_dongle(text, kSetupTextCapacity);
    // Forces termination in case the bridge filled the whole buffer.
    text[kSetupTextCapacity - 1] = '\0';
    return text;
}

std::uint64_t BumbleBridge::adapter_count() {
    if (!_started.load() || !_loaded.load()) return 0;
    std::uint64_t count = 0;
    const int n = _exports.bx_adapter_count();
    for (int i = 0; i < n; ++i)
        if (_exports.bx_adapter_id(i)) ++count;
    return count;
}

// Static entries that act on the process bridge.
std::string BumbleBridge::dongle_setup_status() { return instance().setup_status(); }

std::uint64_t BumbleBridge::dongle_adapter_count() { return instance().adapter_count(); }

}  // namespace SensorBLE
