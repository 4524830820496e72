/*
 * Owns the one helper child program and its pipes. It locates the program, either an executable or
 * a Python interpreter plus a script, and launches it with a config token. The launch counts as
 * started only once a BACKEND_INFO text arrives. Frames are written under a write lock with a time
 * bound. Requests park a Pending entry keyed by id, which the reader thread fills from answer
 * frames. The reader also routes STATE and NOTIFY by address, scan devices and log lines. Each
 * start makes a Run with a new generation, so a stale reader never disturbs a newer run.
 */
#include "HelperProcess.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <utility>

#include "ChildProcess.h"
#include "FrameReader.h"
#include "FrameTypes.h"
#include "HelperPeripheralImpl.h"
#include "Logging.h"
#include "PipeFrame.h"
#include "locks/CheckedMutex.h"
#include "threads/NeverDestroyed.h"

namespace SensorBLE {

namespace {

using Logging::Level;

constexpr const char* kFile = "src/ble/src/backends/helper/HelperProcess";

// The built-in default of TRIVOX_QUASSET_KEY; the helper program has the same one.
constexpr const char* kDefaultConfigKey = "q7Vr2Lm9Xe4Tz1Kp8";
// Override values of this length or more are refused, and the warning quotes at most this many
// characters.
constexpr std::size_t kEnvironmentLimit = 1024;

// Process-wide bounds for the lifecycle waits, replaced by tests and read under the mutex.
sensor::Mutex g_timings_mutex{"HelperProcess.g_timings_mutex"};
HelperProcess::Timings g_timings;

std::uint8_t code(FrameType type) { return static_cast<std::uint8_t>(type); }

// Each override value is reported once, used or refused.
void warn_once(const std::string& name, const std::string& value, const std::string& message) {
    static sensor::Mutex mutex{"HelperProcess.mutex"};
    static sensor::NeverDestroyed<std::set<std::pair<std::string, std::string>>> reported;
    {
        std::lock_guard lock(mutex);
        // emplace fails for a pair seen before, so each value is logged once; the log call itself
        // runs after the lock is released.
        if (!reported->emplace(name, value).second) return;
    }
    Logging::log_message(Level::WARNING, kFile, __LINE__, "resolve", message);
}

bool is_regular_file(const std::string& path, bool executable) {
    struct stat info {};
    // stat follows symlinks, so a link to a regular file passes; X_OK is checked only when an
    // executable is wanted.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return !executable || ::access(path.c_str(), X_OK) == 0;
}

// An override from the environment: an absolute path under 1024 characters to
// an existing regular file (executable when asked); empty otherwise.
std::string override_path(const char* name, bool executable) {
    const char* raw = std::getenv(name);
    if (!raw || !*raw) return {};
    const std::string value(raw);
    const char* need = executable ? "an existing executable file" : "an existing regular file";
    // Example: "bin/helper" is refused for lacking a leading slash, and so is an absolute path to
    // a directory.
    if (value.size() >= kEnvironmentLimit || value[0] != '/' || !is_regular_file(value, executable)) {
        warn_once(name, value,
                  std::string(name) + " ignored: not an absolute path to " + need + ": " +
                      value.substr(0, kEnvironmentLimit));
        return {};
    }
    warn_once(name, value, std::string(name) + " overrides the helper program's location: " + value);
    // An accepted value is also logged once, so an override in effect shows in the log.
    return value;
}

// Its address lies inside this library, which is what dladdr needs to find the library's file.
void module_anchor() {}

}  // namespace

// The local static is initialised once even under concurrent first calls, as the language
// guarantees, so every caller shares one instance.
HelperProcess& HelperProcess::instance() {
    // Never destroyed: the reader thread may outlive static destruction.
    static HelperProcess* process = new HelperProcess();
    return *process;
}

void HelperProcess::set_timings_for_testing(const Timings& timings) {
    std::lock_guard lock(g_timings_mutex);
    g_timings = timings;
}

HelperProcess::Timings HelperProcess::timings() {
    std::lock_guard lock(g_timings_mutex);
    return g_timings;
}

// -- finding the program ----------------------------------------------------------------

std::string HelperProcess::module_directory() {
    // Looked up once, when the library is loaded: dladdr takes the loader's
    // lock, which an unload holds while it waits for the BLE loop, and the
    // loop asks this (through the backend choice) when it stops a scan.
    static const sensor::NeverDestroyed<std::string> directory([] {
        Dl_info info{};
        // Any failure, or a missing file name, leaves the directory empty, which turns off every
        // lookup beside the library.
        if (::dladdr(reinterpret_cast<void*>(&module_anchor), &info) == 0 || !info.dli_fname) return std::string();
        return folder_of(info.dli_fname);
    }());
    return *directory;
}

namespace {
// Runs the lookup above while the library is being loaded.
[[maybe_unused]] const bool g_module_directory_known = (HelperProcess::module_directory(), true);
}  // namespace

std::string HelperProcess::folder_of(const std::string& loaded_name) {
    // A relative name would be read against the working directory of the
    // moment, as every other path this road runs must not be.
    if (loaded_name.empty() || loaded_name.front() != '/') return {};
    const auto slash = loaded_name.find_last_of('/');
    // Example: "/opt/app/lib/libsensor.so" gives "/opt/app/lib"; "/libx.so" gives an empty folder,
    // as does any relative name.
    return slash == std::string::npos ? std::string() : loaded_name.substr(0, slash);
}

std::string HelperProcess::resolve_executable() {
    // The environment override wins; otherwise only a "morvek" file beside the library counts, and
    // an empty result means no executable form.
    if (auto path = override_path("TRIVOX_QUASSET_EXE", true); !path.empty()) return path;
    const std::string directory = module_directory();
    if (directory.empty()) return {};
    const std::string beside = directory + "/morvek";
    return is_regular_file(beside, true) ? beside : std::string();
}

std::string HelperProcess::resolve_script() {
    if (auto path = override_path("TRIVOX_QUASSET_SCRIPT", false); !path.empty()) return path;
    const std::string directory = module_directory();
    if (directory.empty()) return {};
    const std::string beside = directory + "/helper/quasset.py";
    return is_regular_file(beside, false) ? beside : std::string();
}

std::string HelperProcess::resolve_python() {
    if (auto path = override_path("TRIVOX_QUASSET_PYTHON", true); !path.empty()) return path;
    return interpreter_in(module_directory());
}

std::string HelperProcess::interpreter_in(const std::string& library_folder) {
    // The venv beside the library, as installed; the build tree links the
    // project's venv there. No path of the building machine is built in.
    if (library_folder.empty()) return {};
    const std::string python = library_folder + "/sensor/venv/bin/python";
    return is_regular_file(python, true) ? python : std::string();
}

// Only the executable form counts here; the interpreter-and-script form is not consulted.
bool HelperProcess::available() { return !resolve_executable().empty(); }

HelperProcess::LaunchPlan HelperProcess::launch_plan() {
    const Timings bounds = timings();
    LaunchPlan plan;
    // The executable form is preferred, and it uses its own announce bound, which differs from the
    // script form's.
    if (std::string executable = resolve_executable(); !executable.empty()) {
        plan.argv = {std::move(executable), config_token()};
        plan.announce_ms = bounds.announce_executable_ms;
        plan.executable_form = true;
        return plan;
    }
    std::string python = resolve_python();
    std::string script = resolve_script();
    // If either piece is missing, argv stays empty, which start takes as unable to launch.
    if (python.empty() || script.empty()) return plan;
    plan.argv = {std::move(python), std::move(script), config_token()};
    plan.announce_ms = bounds.announce_script_ms;
    return plan;
}

// -- the configuration token ---------------------------------------------------------------

std::string HelperProcess::config_key() {
    const char* key = std::getenv("TRIVOX_QUASSET_KEY");
    // An unset or empty TRIVOX_QUASSET_KEY falls back to the built-in key.
    return key && *key ? std::string(key) : std::string(kDefaultConfigKey);
}

std::string HelperProcess::scramble_config(const std::string& text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::string key = config_key();
    std::string out;
    out.reserve(text.size() * 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each text byte is XORed with the key byte at the same position modulo the key length and
        // written as two lowercase hex digits, high nibble first. A result byte 0x3c becomes "3c",
        // so the output is twice the text's length.
        const auto byte = static_cast<std::uint8_t>(text[i] ^ key[i % key.size()]);
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

std::string HelperProcess::config_token() {
    // Debug is chosen when the logger's level value is at least that of DEBUG; the token then
    // carries "level=debug;", otherwise "level=info;".
    const bool debug = static_cast<int>(Logging::Logger::get().level()) >= static_cast<int>(Level::DEBUG);
    return "--x=" + scramble_config(debug ? "level=debug;" : "level=info;");
}

// -- lifecycle -----------------------------------------------------------------------------

bool HelperProcess::start() {
    // Checked before and again after taking the lifecycle lock, so a running helper costs no lock
    // and two racing starts launch only one child.
    if (_running.load()) return true;
    std::lock_guard life(_lifecycle_mutex);
    if (_running.load()) return true;
    // A run that ended on its own is released first: reader joined, child reaped.
    if (_run) _shutdown_locked();

    const LaunchPlan plan = launch_plan();
    if (plan.argv.empty()) return false;
    std::shared_ptr<ChildProcess> child = ChildProcess::spawn(plan.argv);
    if (!child) return false;

    auto run = std::make_shared<Run>();
    run->child = child;
    // The old run's reader compares against this generation, so a reader left over from an earlier
    // run stops acting on shared state.
    run->generation = ++_generation;
    {
        std::lock_guard lock(_backend_text_lock);
        // Cleared before the reader starts, so only this child's BACKEND_INFO can satisfy the wait
        // below.
        _backend_text.clear();
    }
    {
        std::lock_guard lock(_write_lock);
        _writer = child;
    }
    // Set before the reader starts, because the reader loop ends at once while _running is false.
    _running = true;
    _run = run;
    run->reader = sensor::OwnedThread([this, run] { _reader_thread(run); });

    {
        std::unique_lock lock(_backend_text_lock);
        // Wakes on the first BACKEND_INFO text, or when the reader ends and clears _running;
        // either way it waits at most announce_ms.
        _backend_text_signal.wait_for(lock, std::chrono::milliseconds(plan.announce_ms),
                                      [this] { return !_backend_text.empty() || !_running.load(); });
        if (!_backend_text.empty()) return true;
    }
    // With no announcement in time, the child is stopped and reaped as in shutdown, and start
    // reports failure.
    _shutdown_locked();
    return false;
}

void HelperProcess::shutdown() {
    std::lock_guard life(_lifecycle_mutex);
    _shutdown_locked();
}

void HelperProcess::_shutdown_locked() {
    // Callers hold the lifecycle mutex. The order is: SHUTDOWN frame, exit wait, group kill if
    // needed, pipes closed, writer dropped, reader joined or detached, then every waiting request
    // woken.
    const Timings bounds = timings();
    // A writer stuck on a helper that stopped reading holds the write lock
    // until its bound; shutdown does not queue behind it.
    bool stuck = false;
    if (_running.load()) {
        Logging::log_message(Level::INFO, kFile, __LINE__, "shutdown", "HelperProcess::shutdown: sending SHUTDOWN");
        // Polled with try_lock: a timed lock waits in a call the thread
        // sanitizer does not follow.
        std::unique_lock lock(_write_lock, std::defer_lock);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bounds.shutdown_write_lock_ms);
        // Example: with shutdown_write_lock_ms at 200, the lock is tried about every millisecond
        // for up to 200 ms before the writer counts as stuck.
        while (!lock.try_lock() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stuck = !lock.owns_lock();
        if (!stuck && _running.load() && _writer) {
            const auto frame = encode_pipe_frame(code(FrameType::SHUTDOWN), {});
            // A failed SHUTDOWN write also counts as stuck, and requests waiting on answers are
            // woken at once.
            if (!_writer->write_all(frame.data(), frame.size(), std::chrono::milliseconds(bounds.write_ms))) {
                stuck = true;
                _running = false;
                _fail_all_pending();
            }
        }
        _running = false;
    }
    // Moved out so a later start finds no run to release.
    std::shared_ptr<Run> run = std::move(_run);
    if (run && run->child) {
        ChildProcess& child = *run->child;
        // A helper that takes no more input gets no exit wait: its input
        // ends (which frees a stuck writer at once) and its group is killed.
        if (stuck) child.close_io();
        // Only a helper that took the SHUTDOWN frame gets exit_wait_ms to leave on its own.
        bool gone = !stuck && child.wait_exit(std::chrono::milliseconds(bounds.exit_wait_ms));
        if (!gone) {
            Logging::log_message(Level::WARNING, kFile, __LINE__, "shutdown",
                                 "HelperProcess::shutdown: helper did not exit in time, killing its process group");
            child.kill_group();
            gone = child.wait_exit(std::chrono::milliseconds(bounds.kill_wait_ms));
        }
        // Reaped only when the exit was seen; a child that outlasts the kill wait is left
        // unreaped.
        if (gone) child.reap();
    }
    Logging::log_message(Level::INFO, kFile, __LINE__, "shutdown", "HelperProcess::shutdown: child gone, closing pipes");
    // Closed first: a writer still inside its write fails at once, so the
    // write lock is free soon.
    if (run && run->child) run->child->close_io();
    {
        std::lock_guard lock(_write_lock);
        // With _writer null, later send calls return false instead of writing to closed pipes.
        _writer.reset();
    }
    Logging::log_message(Level::INFO, kFile, __LINE__, "shutdown", "HelperProcess::shutdown: joining reader thread");
    if (run && run->reader.joinable() && run->reader.get_id() == std::this_thread::get_id()) {
        // Called from an event on the reader itself: it ends when this returns.
        run->reader.detach();
    } else if (run && run->reader.joinable()) {
        bool ended;
        {
            std::unique_lock lock(run->ended_mutex);
            // Waits on the reader's ended flag rather than a blocking join, so a reader stuck
            // inside a callback cannot hold shutdown past reader_join_ms.
            ended = run->ended_signal.wait_for(lock, std::chrono::milliseconds(bounds.reader_join_ms),
                                               [&] { return run->ended; });
        }
        if (ended) {
            run->reader.join();
        } else {
            Logging::log_message(Level::WARNING, kFile, __LINE__, "shutdown",
                                 "HelperProcess::shutdown: reader thread still busy, detached");
            run->reader.detach();
        }
    }
    Logging::log_message(Level::INFO, kFile, __LINE__, "shutdown", "HelperProcess::shutdown: done");
    // Wakes every request still waiting, each with answer type 0 and an empty payload.
    _fail_all_pending();
    std::lock_guard lock(_backend_text_lock);
    // backend_text() reports nothing once the helper is down.
    _backend_text.clear();
}

// -- frames out --------------------------------------------------------------------------------

bool HelperProcess::send(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
    std::lock_guard lock(_write_lock);
    // Holding the write lock across the whole write keeps frames from two threads from
    // interleaving on the pipe.
    if (!_running.load() || !_writer) return false;
    const auto frame = encode_pipe_frame(type, payload);
    if (frame.empty()) return false;  // too long for a frame: refused, the helper is fine
    if (_writer->write_all(frame.data(), frame.size(), std::chrono::milliseconds(timings().write_ms))) return true;
    // A write that fails or runs past write_ms means the helper stopped reading, so it is marked
    // not running and every waiting request is woken.
    _running = false;
    _fail_all_pending();
    return false;
}

bool HelperProcess::request(std::uint8_t type, const std::vector<std::uint8_t>& payload, std::uint32_t id,
                            int timeout_ms, std::uint8_t& answer_type, std::vector<std::uint8_t>& answer_payload) {
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard lock(_pending_lock);
        // Registered before sending, so an answer that arrives before this thread starts waiting
        // still finds its entry.
        _pending[id] = pending;
    }
    if (!send(type, payload)) {
        std::lock_guard lock(_pending_lock);
        _pending.erase(id);
        return false;
    }
    std::unique_lock lock(_pending_lock);
    // The predicate guards against spurious wakeups; done is set under _pending_lock, either by an
    // answer or by _fail_all_pending.
    pending->signal.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pending->done; });
    const auto entry = _pending.find(id);
    // Erased only while the entry is still this call's own Pending, so a newer request that reused
    // the id keeps its entry.
    if (entry != _pending.end() && entry->second == pending) _pending.erase(entry);
    // A timeout returns false; a wake from _fail_all_pending returns true with type 0 and an empty
    // payload, which callers check by type.
    if (!pending->done) return false;
    answer_type = pending->answer_type;
    answer_payload = std::move(pending->answer_payload);
    return true;
}

void HelperProcess::_fail_all_pending() {
    std::lock_guard lock(_pending_lock);
    // Entries are not erased here; each waiting request removes its own after it wakes.
    for (auto& [id, pending] : _pending) {
        pending->done = true;
        pending->answer_type = 0;
        pending->answer_payload.clear();
        pending->signal.notify_all();
    }
}

// -- frames in ---------------------------------------------------------------------------------

void HelperProcess::_reader_thread(std::shared_ptr<Run> run) {
    const std::shared_ptr<ChildProcess> child = run->child;
    std::vector<std::uint8_t> buffer;
    // Bytes are read in chunks of up to 8192 and appended to buffer; every frame
    // extract_pipe_frame yields is dispatched before the next read.
    std::vector<std::uint8_t> chunk(8192);
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
    // Stops once the helper is marked down or a newer start has bumped the generation.
    while (_running.load() && _generation.load() == run->generation) {
        const long n = child->read_some(chunk.data(), chunk.size());
        if (n <= 0) break;
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
        while (extract_pipe_frame(buffer, type, payload)) _dispatch(type, std::move(payload));
    }
    // Only the reader of the current run cleans up; a stale reader must not mark a newer child
    // down or fail its requests.
    if (_generation.load() == run->generation) {
        _running = false;
        _fail_all_pending();
        {
            std::lock_guard lock(_backend_text_lock);
            // Wakes start's announcement wait at once, since _running is now false.
            _backend_text_signal.notify_all();
        }
        // Each connected peripheral is told through on_helper_lost.
        _tell_connected_peripherals_link_lost();
    }
    std::lock_guard lock(run->ended_mutex);
    // Set on every way out of the loop, stale run or not, so shutdown's bounded wait can join this
    // thread.
    run->ended = true;
    run->ended_signal.notify_all();
}

void HelperProcess::_dispatch(std::uint8_t type, std::vector<std::uint8_t> payload) {
    switch (static_cast<FrameType>(type)) {
    case FrameType::PONG:
    case FrameType::CONNECT_RESULT:
    case FrameType::READ_RESULT:
    case FrameType::CMD_RESULT: {
        // An answer too short to hold its request id answers nothing.
        if (payload.size() < 4) return;
        // Only the first four bytes are read for the id; everything after them becomes the answer
        // payload.
        FrameReader reader(std::vector<std::uint8_t>(payload.begin(), payload.begin() + 4));
        const std::uint32_t id = reader.read_u32();
        std::shared_ptr<Pending> pending;
        {
            std::lock_guard lock(_pending_lock);
            const auto entry = _pending.find(id);
            if (entry == _pending.end()) return;  // late or unknown: dropped
            pending = entry->second;
        }
        // Locked again to fill the Pending; the waiter reads these fields under the same lock.
        std::lock_guard lock(_pending_lock);
        pending->answer_type = type;
        pending->answer_payload.assign(payload.begin() + 4, payload.end());
        pending->done = true;
        pending->signal.notify_all();
        return;
    }
    case FrameType::BACKEND_INFO: {
        FrameReader reader(std::move(payload));
        // BACKEND_INFO and ERROR_MSG carry a u16 length followed by that many text bytes.
        const auto text = reader.read_bytes(reader.read_u16());
        std::lock_guard lock(_backend_text_lock);
        _backend_text.assign(text.begin(), text.end());
        _backend_text_signal.notify_all();
        return;
    }
    case FrameType::SCAN_RESULT: {
        FrameReader reader(std::move(payload));
        // Each device goes to the callback on this reader thread, one call per device.
        for (const ScanDevice& device : read_scan_devices(reader)) _scan_device_callback(device);
        return;
    }
    case FrameType::STATE: {
        FrameReader reader(std::move(payload));
        const std::string address = reader.read_str();
        _route_state(address, reader.read_u8());
        return;
    }
    case FrameType::NOTIFY: {
        FrameReader reader(std::move(payload));
        const std::string address = reader.read_str();
        const std::string service = reader.read_str();
        const std::string characteristic = reader.read_str();
        auto value = reader.read_bytes(reader.read_u16());
        _route_notify(address, service, characteristic, std::move(value));
        return;
    }
    case FrameType::LOG_EVENT:
        handleLogFrame(payload);
        return;
    case FrameType::ERROR_MSG: {
        FrameReader reader(std::move(payload));
        const auto text = reader.read_bytes(reader.read_u16());
        _error_text_callback(std::string(text.begin(), text.end()));
        return;
    }
    default:
        return;  // PING, PARAMS_UPDATED, SHUTDOWN and unknown types mean nothing here
    }
}

void HelperProcess::handleLogFrame(const std::vector<std::uint8_t>& payload) {
    if (payload.empty()) return;
    std::string text(payload.begin(), payload.end());
    static const std::pair<const char*, Level> kPrefixes[] = {
        {"DEBUG ", Level::DEBUG},     {"INFO ", Level::INFO},      {"WARNING ", Level::WARNING},
        {"ERROR ", Level::ERROR},     {"CRITICAL ", Level::ERROR},
    };
    // Text without a known prefix is logged at INFO, unchanged.
    Level level = Level::INFO;
    for (const auto& [prefix, prefix_level] : kPrefixes) {
        const std::string lead(prefix);
        // Example: "WARNING low battery" is logged at WARNING as "helper: low battery"; a line
        // starting "CRITICAL " is logged at ERROR.
        if (text.compare(0, lead.size(), lead) == 0) {
            text.erase(0, lead.size());
            level = prefix_level;
            // DEBUG lines are dropped unless BLE tracing is on.
            if (level == Level::DEBUG && !ble_trace_enabled()) return;
            break;
        }
    }
    Logging::log_message(level, kFile, __LINE__, "handleLogFrame", "helper: " + text);
}

std::string HelperProcess::backend_text() {
    std::lock_guard lock(_backend_text_lock);
    return _backend_text;
}

// -- peripherals and the adapter -------------------------------------------------------------

void HelperProcess::register_peripheral(const std::string& address,
                                        const std::shared_ptr<HelperPeripheralImpl>& peripheral) {
    std::lock_guard lock(_registry_lock);
    // A later peripheral with the same address replaces the entry; identity keeps the raw pointer,
    // so only that owner can unregister it.
    _registry[address] = Registered{peripheral, peripheral.get()};
}

void HelperProcess::unregister_peripheral(const std::string& address, const HelperPeripheralImpl* peripheral) {
    std::lock_guard lock(_registry_lock);
    const auto entry = _registry.find(address);
    // Compared by identity, so an older peripheral's destructor leaves its replacement registered.
    if (entry != _registry.end() && entry->second.identity == peripheral) _registry.erase(entry);
}

std::shared_ptr<HelperPeripheralImpl> HelperProcess::_lookup(const std::string& address) {
    std::lock_guard lock(_registry_lock);
    const auto entry = _registry.find(address);
    // A peripheral that is already being destroyed yields null, because its weak pointer has
    // expired.
    return entry == _registry.end() ? nullptr : entry->second.peripheral.lock();
}

void HelperProcess::_route_state(const std::string& address, std::uint8_t state) {
    // Only state 0, the end of a link, is passed on; other states are ignored.
    if (state != 0) return;
    // Held for the delivery, so the peripheral outlives it.
    if (auto peripheral = _lookup(address)) peripheral->on_link_state(state);
}

void HelperProcess::_route_notify(const std::string& address, const std::string& service,
                                  const std::string& characteristic, std::vector<std::uint8_t> value) {
    if (auto peripheral = _lookup(address))
        peripheral->on_notification(service, characteristic, dax::bytearray(std::move(value)));
}

void HelperProcess::_tell_connected_peripherals_link_lost() {
    std::vector<std::shared_ptr<HelperPeripheralImpl>> peripherals;
    {
        std::lock_guard lock(_registry_lock);
        for (const auto& [address, entry] : _registry)
            if (auto peripheral = entry.peripheral.lock()) peripherals.push_back(std::move(peripheral));
    }
    // Collected under the lock and called outside it, so no registry lock is held while
    // on_helper_lost runs.
    for (const auto& peripheral : peripherals) peripheral->on_helper_lost();
}

void HelperProcess::set_scan_device_callback(const void* owner, std::function<void(const ScanDevice&)> callback) {
    std::lock_guard lock(_scan_owner_mutex);
    // Recording the owner lets clear_scan_device_callback ignore an older adapter's destructor
    // once a newer adapter has taken over.
    _scan_owner = owner;
    if (callback)
        _scan_device_callback.set(std::move(callback));
    else
        _scan_device_callback.clear();
}

void HelperProcess::clear_scan_device_callback(const void* owner) {
    std::lock_guard lock(_scan_owner_mutex);
    // Only the adapter that set the callback last can clear it.
    if (owner != _scan_owner) return;
    _scan_owner = nullptr;
    _scan_device_callback.clear();
}

void HelperProcess::set_error_text_callback(std::function<void(const std::string&)> callback) {
    // An empty function clears the callback; unlike the scan callback, there is no owner check
    // here.
    if (callback)
        _error_text_callback.set(std::move(callback));
    else
        _error_text_callback.clear();
}

}  // namespace SensorBLE
