#pragma once
// SensorBLE::BumbleBridge: the core's binding to the bridge library (the
// dongle engine in an embedded Python runtime). It loads the library once per
// process, binds its bx_* exports, starts and stops the bridge, owns the one
// event callback and routes events to the bridge adapters and peripherals
// registered with it.
//
// Loading: the library is opened by absolute path only. TRIVOX_BUMBLE_DLL,
// when set, must name an existing regular file by absolute path (used with a
// WARNING; anything else is refused); otherwise, or when that fails, the
// library "libbrenix.so" beside the `sensor` library. No search path, no
// working directory. A library lacking a required export is closed and the
// bridge stays unavailable for the rest of the process.
//
// Threads: every member may be called from any thread. Start-up (startup and
// the setup-status hook) is serialised on the start mutex; bx_* operations are
// made with no bridge lock held. Events arrive on the engine's threads, several
// at once, and inside bx_write_request/bx_subscribe/bx_unsubscribe (write
// stamps). The registries hold weak references under the registry mutex; a
// receiver is looked up under it and called after it is released, so a
// receiver destroyed meanwhile is never called.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BridgeExports.h"
#include "FrameTypes.h"
#include "locks/CheckedMutex.h"

namespace SensorBLE {

class BumbleAdapterImpl;
class BumblePeripheralImpl;

class BumbleBridge {
public:
    // The file name looked for beside the `sensor` library.
    static constexpr const char* kLibraryName = "libbrenix.so";

    // The one bridge of the process (never destroyed).
    static BumbleBridge& instance();
    // For the library's unload, after its shutdown: the bridge library
    // outlives `sensor` once loaded, and its engine must no longer call back
    // into code that goes away. Does nothing when no bridge was loaded.
    static void stopEventsForUnload();

    // Tests make bridges of their own; `module_directory` stands in for the
    // folder of the `sensor` library.
    explicit BumbleBridge(std::optional<std::string> module_directory = std::nullopt);
    ~BumbleBridge();
    BumbleBridge(const BumbleBridge&) = delete;
    BumbleBridge& operator=(const BumbleBridge&) = delete;

    // Loads and binds once; later calls answer the remembered result.
    bool ensure_loaded();
    // True when started (already, or now). Retried on every call while it fails.
    bool startup();
    // Stops the bridge when it was started; the library stays loaded.
    void shutdown();
    bool started() const { return _started.load(); }
    bool loaded() const { return _loaded.load(); }
    // The bridge's last error of this thread, else the load error.
    std::string last_error();
    // The dongle ids, in the bridge's order; empty while not started.
    std::vector<std::string> adapter_ids();
    bool scan_start(const std::string& adapter_id, std::string& error);
    // Stops every dongle's scan and tells every registered adapter.
    void scan_stop();
    // The bound exports (null entries for absent ones); valid once loaded.
    const BridgeExports& exports() const { return _exports; }

    void register_adapter(const std::shared_ptr<BumbleAdapterImpl>& adapter);
    void unregister_adapter(const BumbleAdapterImpl* adapter);
    void register_peripheral(const std::string& address, const std::shared_ptr<BumblePeripheralImpl>& peripheral);
    void unregister_peripheral(const std::string& address, const BumblePeripheralImpl* peripheral);
    std::shared_ptr<BumblePeripheralImpl> find_peripheral(const std::string& address);

    // The event callback handed to bx_set_event_callback (user: the bridge).
    static void on_event(std::int32_t type, const std::uint8_t* data, std::uint32_t length, void* user);
    void dispatch(FrameType type, const std::uint8_t* data, std::size_t length);

    // The dongle status hooks behind SensorBLE::dongle_setup_status and
    // SensorBLE::dongle_adapter_count.
    static std::string dongle_setup_status();
    static std::uint64_t dongle_adapter_count();
    std::string setup_status();
    std::uint64_t adapter_count();

    // The folder of the `sensor` library; empty when unknown.
    static std::string module_directory();

    // Fixed texts: why a load failed when the library gave no reason, and the
    // status of a bridge without the setup check.
    static std::string text_load_failed();
    static std::string text_no_setup_check();

private:
    bool _load();
    void* _load_library(std::string& error);
    bool _start_locked();
    void _dispatch_scan_result(const std::uint8_t* data, std::size_t length);
    void _dispatch_notify(const std::uint8_t* data, std::size_t length);
    void _dispatch_params_updated(const std::uint8_t* data, std::size_t length);
    void _forward_log(const std::uint8_t* data, std::size_t length);

    const std::optional<std::string> _module_directory;
    std::once_flag _load_once;
    std::atomic<bool> _loaded{false};
    void* _library = nullptr;
    BridgeExports _exports;
    std::string _load_error;  // written once, inside _load_once

    sensor::Mutex _start_mutex{"BumbleBridge._start_mutex"};
    std::atomic<bool> _started{false};

    struct PeripheralEntry {
        const BumblePeripheralImpl* raw = nullptr;  // identity, also while it is being destroyed
        std::weak_ptr<BumblePeripheralImpl> weak;
    };
    struct AdapterEntry {
        const BumbleAdapterImpl* raw = nullptr;
        std::weak_ptr<BumbleAdapterImpl> weak;
    };
    sensor::Mutex _registry_mutex{"BumbleBridge._registry_mutex"};
    std::vector<AdapterEntry> _adapters;
    std::map<std::string, PeripheralEntry> _peripherals;
};

}  // namespace SensorBLE
