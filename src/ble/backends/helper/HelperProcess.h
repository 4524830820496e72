#pragma once
// SensorBLE::HelperProcess: the core's side of the helper program, which runs
// the dongle engine in a process of its own (so a crash of the Python side
// cannot take the application down).
//
// One object per process (instance(), never destroyed). start() finds the
// helper program, starts it (ChildProcess), and waits until it announces
// itself with a non-empty BACKEND_INFO; a reader thread per run reads its
// output, answers waiting requests by request id and hands events to the
// helper adapter (scan devices) and the registered helper peripherals (STATE,
// NOTIFY). Its LOG_EVENT lines go to the BLE log as "helper: ...".
//
// Finding the program: TRIVOX_QUASSET_EXE, else "morvek" beside this library
// (the executable form; only it makes the helper `available()`); otherwise
// the interpreter (TRIVOX_QUASSET_PYTHON, else "sensor/venv/bin/python" beside
// this library: the installed venv, or in the build tree a link to the
// project's) runs the script (TRIVOX_QUASSET_SCRIPT, else
// "helper/quasset.py" beside this library). An override counts only as an
// absolute path (under 1024 characters) to an existing regular file, an
// executable one for the two programs; a used or refused override is logged
// at WARNING. Nothing is searched on PATH.
//
// When the helper's output ends (it died, or wrote garbage until the pipe
// broke) every waiting request fails at once and every connected peripheral is
// told its link is gone (as by STATE 0), so reconnection can start. The next
// start() releases the ended run (reader joined, process reaped) before it
// starts a new one. start() and shutdown() are serialised.
//
// The configuration token "--x=<hex>" carries the wanted log level XOR-ed with
// a shared key (TRIVOX_QUASSET_KEY, default built in); it hides nothing.
//
// Threads: start, shutdown, send and request from any thread (the core's event
// loops, the application's threads); events on the reader thread, with no lock
// of this object held while a callback or a peripheral runs. Lock order: the
// lifecycle mutex, then the write lock, then the pending lock; the scan-owner
// mutex, then the scan-device callback's own lock (so a scan-device callback
// must not make or let go of a helper adapter while another thread does); the
// registry, backend-text and other callback locks are taken alone.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FrameTypes.h"
#include "SafeCallback.h"
#include "locks/CheckedMutex.h"
#include "threads/OwnedThread.h"

namespace SensorBLE {

class ChildProcess;
class HelperPeripheralImpl;

class HelperProcess {
public:
    // One device of a SCAN_RESULT frame: the record both frame roads decode.
    using ScanDevice = SensorBLE::ScanDevice;

    // Bounds of the lifecycle, in milliseconds; tests shorten them.
    struct Timings {
        int announce_executable_ms = 30000;
        int announce_script_ms = 15000;
        int exit_wait_ms = 3000;   // after SHUTDOWN, before the group is killed
        int kill_wait_ms = 2000;   // after the kill
        int reader_join_ms = 5000;
        int write_ms = 2000;  // one frame written to the helper's input
        // How long shutdown waits for a frame being written before it ends the
        // helper without sending SHUTDOWN.
        int shutdown_write_lock_ms = 200;
    };

    // How start() would run the helper now: the argument vector (program
    // first, the token last) and the announcement wait. Empty argv: no helper.
    struct LaunchPlan {
        std::vector<std::string> argv;
        int announce_ms = 0;
        bool executable_form = false;
    };

    static HelperProcess& instance();

    // True when the executable form resolves (the script form alone does not count).
    static bool available();
    static std::string resolve_executable();
    static std::string resolve_script();
    static std::string resolve_python();
    // The interpreter of the venv beside a library in `library_folder`
    // ("sensor/venv/bin/python"), or empty.
    static std::string interpreter_in(const std::string& library_folder);
    static std::string module_directory();
    // The folder of a module loaded under `loaded_name`, as the loader
    // reported it; "" unless the name is an absolute path with a folder.
    static std::string folder_of(const std::string& loaded_name);
    static LaunchPlan launch_plan();

    // "--x=" and the scrambled configuration text ("level=debug;" or "level=info;").
    static std::string config_token();
    static std::string scramble_config(const std::string& text);
    // TRIVOX_QUASSET_KEY when set and not empty, else the built-in key.
    static std::string config_key();

    // True once the helper runs and has announced itself; at once when it already runs.
    bool start();
    bool running() const { return _running.load(); }
    // Stops the helper: SHUTDOWN, bounded wait, kill of its process group,
    // pipes closed, reader joined. Always safe.
    void shutdown();

    std::uint32_t next_request_id() { return _request_counter.fetch_add(1); }
    // One whole frame; false when no helper runs or the write failed.
    bool send(std::uint8_t type, const std::vector<std::uint8_t>& payload);
    // `payload` begins with the u32 request id `id`. True when an answer came in
    // time, with its type and its payload after the id (type 0 when the helper
    // ended meanwhile). The caller checks the type.
    bool request(std::uint8_t type, const std::vector<std::uint8_t>& payload, std::uint32_t id, int timeout_ms,
                 std::uint8_t& answer_type, std::vector<std::uint8_t>& answer_payload);

    void register_peripheral(const std::string& address, const std::shared_ptr<HelperPeripheralImpl>& peripheral);
    // Erases the entry only while it still names `peripheral`.
    void unregister_peripheral(const std::string& address, const HelperPeripheralImpl* peripheral);

    // Installed by each helper adapter, `owner` naming it; the newest one
    // receives the scan devices. Clearing by an owner that has since been
    // replaced leaves the newer adapter's callback in place.
    void set_scan_device_callback(const void* owner, std::function<void(const ScanDevice&)> callback);
    void clear_scan_device_callback(const void* owner);
    void set_error_text_callback(std::function<void(const std::string&)> callback);

    // One LOG_EVENT text ("LEVEL message") onto the BLE log.
    void handleLogFrame(const std::vector<std::uint8_t>& payload);

    // The backend text of the last announcement; empty while none.
    std::string backend_text();

    static void set_timings_for_testing(const Timings& timings);
    static Timings timings();

    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

private:
    HelperProcess() = default;

    struct Pending {
        bool done = false;
        std::uint8_t answer_type = 0;
        std::vector<std::uint8_t> answer_payload;
        std::condition_variable_any signal;
    };
    struct Run {
        std::shared_ptr<ChildProcess> child;
        sensor::OwnedThread reader;
        sensor::Mutex ended_mutex{"HelperProcess.ended_mutex"};
        std::condition_variable_any ended_signal;
        bool ended = false;
        std::uint64_t generation = 0;
    };
    struct Registered {
        std::weak_ptr<HelperPeripheralImpl> peripheral;
        const HelperPeripheralImpl* identity = nullptr;
    };

    // Callers hold _lifecycle_mutex.
    void _shutdown_locked();
    void _release_run_locked(const char* function);

    void _reader_thread(std::shared_ptr<Run> run);
    void _dispatch(std::uint8_t type, std::vector<std::uint8_t> payload);
    void _fail_all_pending();
    void _route_state(const std::string& address, std::uint8_t state);
    void _route_notify(const std::string& address, const std::string& service, const std::string& characteristic,
                       std::vector<std::uint8_t> value);
    void _tell_connected_peripherals_link_lost();
    std::shared_ptr<HelperPeripheralImpl> _lookup(const std::string& address);

    sensor::Mutex _lifecycle_mutex{"HelperProcess._lifecycle_mutex"};
    std::shared_ptr<Run> _run;         // guarded by _lifecycle_mutex
    std::atomic<std::uint64_t> _generation{0};

    std::atomic<bool> _running{false};

    sensor::Mutex _write_lock{"HelperProcess._write_lock"};
    std::shared_ptr<ChildProcess> _writer;  // guarded by _write_lock

    std::atomic<std::uint32_t> _request_counter{1};
    sensor::Mutex _pending_lock{"HelperProcess._pending_lock"};
    std::map<std::uint32_t, std::shared_ptr<Pending>> _pending;

    sensor::Mutex _registry_lock{"HelperProcess._registry_lock"};
    std::map<std::string, Registered> _registry;

    sensor::Mutex _backend_text_lock{"HelperProcess._backend_text_lock"};
    std::condition_variable_any _backend_text_signal;
    std::string _backend_text;

    sensor::Mutex _scan_owner_mutex{"HelperProcess._scan_owner_mutex"};  // held while the scan-device callback changes hands
    const void* _scan_owner = nullptr;
    dax::safe_callback<void(const ScanDevice&)> _scan_device_callback;
    dax::safe_callback<void(const std::string&)> _error_text_callback;
};

}  // namespace SensorBLE
