/*
 * Implements the fake bridge library. Each exported bx_ function records a FakeCall on the
 * process-wide control block and answers from a script the test installed, or from a fixed
 * default. Scripts are copied under the control's mutex but run only after it is released. Events
 * reach the registered callback either directly on the calling thread or through a queue emptied
 * by a pump thread that the control starts on construction. reset and drain let a test begin from
 * the defaults once every posted event has been delivered.
 */
#include "FakeBridge.h"

#include <cstring>

namespace {

// This is per thread, so bx_last_error returns a pointer into the calling thread's string, which
// stays valid until that thread sets another error.
thread_local std::string t_last_error;

// fake_bridge_control creates the control on first use and never deletes it.
FakeBridgeControl& fake() { return *fake_bridge_control(); }

// Null C strings from the caller are recorded as empty strings.
std::string text(const char* value) { return value ? value : ""; }

// Builds the payload posted on disconnect: a one-byte address length, then the address bytes, then
// a zero byte. For "AB" this is 02 41 42 00.
std::vector<std::uint8_t> state_zero(const std::string& address) {
    std::vector<std::uint8_t> payload;
    payload.reserve(address.size() + 2);
    payload.push_back(static_cast<std::uint8_t>(address.size()));
    for (char c : address) payload.push_back(static_cast<std::uint8_t>(c));
    payload.push_back(0);
    return payload;
}

}  // namespace

// The pump thread starts in the initialiser. Because _pump is the last member declared, the queue,
// mutex and flags it uses already exist when it runs.
FakeBridgeControl::FakeBridgeControl() : _pump([this] { pump(); }) {}

// _stopping is set under the queue mutex so the pump cannot miss the wake-up. The pump still
// delivers anything already queued before it exits, and join waits for that.
FakeBridgeControl::~FakeBridgeControl() {
    {
        std::lock_guard lock(_queue_mutex);
        _stopping = true;
    }
    _queue_cv.notify_all();
    _pump.join();
}

void FakeBridgeControl::reset() {
    // Drains first so that events posted by an earlier test reach the callback before the scripts
    // and the call log are cleared. The callback and its user pointer stay installed.
    drain();
    std::lock_guard lock(mutex);
    startup_result = 1;
    acknowledge_disconnect = true;
    adapter_ids.clear();
    setup_text = "OK: 1";
    connect = nullptr;
    read = nullptr;
    scan_start = write_request = write_command = subscribe = unsubscribe = nullptr;
    _calls.clear();
}

// Returns a copy taken under the mutex, so the caller can inspect it while exports keep recording.
std::vector<FakeCall> FakeBridgeControl::calls() {
    std::lock_guard lock(mutex);
    return _calls;
}

// Filters a snapshot. Moving out of its entries is fine because calls() returned a fresh copy.
std::vector<FakeCall> FakeBridgeControl::calls(const std::string& name) {
    std::vector<FakeCall> matching;
    for (auto& call : calls())
        if (call.name == name) matching.push_back(std::move(call));
    return matching;
}

void FakeBridgeControl::record(FakeCall call) {
    std::lock_guard lock(mutex);
    _calls.push_back(std::move(call));
}

void FakeBridgeControl::set_error(const std::string& text) { t_last_error = text; }

bool FakeBridgeControl::callback_installed() {
    std::lock_guard lock(mutex);
    return callback != nullptr;
}

// Copies the callback and its context under the mutex, then calls it after releasing the mutex, so
// the callback may call exports that lock the same mutex without deadlocking.
void FakeBridgeControl::deliver(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
    FakeEventFn fn;
    void* context;
    {
        std::lock_guard lock(mutex);
        fn = callback;
        context = user;
    }
    // The real bridge never hands out a null payload, even an empty one.
    static const std::uint8_t empty = 0;
    if (fn) fn(type, payload.empty() ? &empty : payload.data(), static_cast<std::uint32_t>(payload.size()), context);
}

void FakeBridgeControl::emit(std::uint8_t type, const std::vector<std::uint8_t>& payload) { deliver(type, payload); }

void FakeBridgeControl::post(std::uint8_t type, std::vector<std::uint8_t> payload) {
    {
        std::lock_guard lock(_queue_mutex);
        _queue.emplace_back(type, std::move(payload));
    }
    _queue_cv.notify_all();
}

// Waits five seconds at most. A false result means the queue was still not empty, or an event was
// still being delivered.
bool FakeBridgeControl::drain() {
    std::unique_lock lock(_queue_mutex);
    return _queue_cv.wait_for(lock, std::chrono::seconds(5), [this] { return _queue.empty() && _in_flight == 0; });
}

// Runs on the pump thread and delivers queued events one at a time, in the order they were posted.
void FakeBridgeControl::pump() {
    std::unique_lock lock(_queue_mutex);
    while (true) {
        _queue_cv.wait(lock, [this] { return _stopping || !_queue.empty(); });
        // The queue can only be empty here when _stopping is set, so the thread ends after the
        // last queued event.
        if (_queue.empty()) return;
        auto event = std::move(_queue.front());
        _queue.pop_front();
        // Counting the popped event as in flight keeps drain from returning in the gap between
        // popping the event and delivering it.
        ++_in_flight;
        // Delivers without the queue lock so the callback can post more events or call drain
        // without deadlocking.
        lock.unlock();
        deliver(event.first, event.second);
        lock.lock();
        --_in_flight;
        _queue_cv.notify_all();
    }
}

extern "C" {

__attribute__((visibility("default"))) FakeBridgeControl* fake_bridge_control() {
    // Allocated once and never freed, so its destructor and the join on the pump thread do not run
    // at process exit.
    static FakeBridgeControl* control = new FakeBridgeControl();
    return control;
}

__attribute__((visibility("default"))) int bx_version(void) { return 1; }

__attribute__((visibility("default"))) int bx_startup(const char*) {
    fake().record({"bx_startup"});
    std::lock_guard lock(fake().mutex);
    // Any result other than 1 also sets this thread's last error.
    if (fake().startup_result != 1) t_last_error = "runtime missing";
    return fake().startup_result;
}

__attribute__((visibility("default"))) void bx_shutdown(void) { fake().record({"bx_shutdown"}); }

__attribute__((visibility("default"))) int bx_is_host_python(void) { return 0; }

__attribute__((visibility("default"))) const char* bx_last_error(void) { return t_last_error.c_str(); }

__attribute__((visibility("default"))) void bx_set_event_callback(FakeEventFn fn, void* user) {
    std::lock_guard lock(fake().mutex);
    fake().callback = fn;
    fake().user = user;
}

__attribute__((visibility("default"))) const char* bx_backend_info(void) { return "{}"; }

__attribute__((visibility("default"))) int bx_adapter_count(void) {
    std::lock_guard lock(fake().mutex);
    return static_cast<int>(fake().adapter_ids.size());
}

__attribute__((visibility("default"))) const char* bx_adapter_id(int index) {
    // Ids live as long as the process, as the real bridge promises.
    static std::mutex ids_mutex;
    // Each call appends a new copy, and the deque keeps earlier elements in place, so every
    // pointer handed out stays valid as later ids are added.
    static std::deque<std::string> kept;  // never moves what it holds
    std::lock_guard lock(fake().mutex);
    // Any out-of-range index, including a negative one, returns null.
    if (index < 0 || static_cast<std::size_t>(index) >= fake().adapter_ids.size()) return nullptr;
    std::lock_guard ids_lock(ids_mutex);
    kept.push_back(fake().adapter_ids[static_cast<std::size_t>(index)]);
    return kept.back().c_str();
}

__attribute__((visibility("default"))) int bx_scan_start(const char* adapter_id) {
    FakeCall call{"bx_scan_start", text(adapter_id)};
    fake().record(call);
    FakeBridgeControl::ResultScript script;
    {
        std::lock_guard lock(fake().mutex);
        script = fake().scan_start;
    }
    // Without a script, scan start returns 1.
    return script ? script(call) : 1;
}

__attribute__((visibility("default"))) int bx_scan_stop(void) {
    fake().record({"bx_scan_stop"});
    return 1;
}

__attribute__((visibility("default"))) int bx_connect(const char* adapter_id, const char* address, int timeout_ms,
                                                      std::uint16_t* out_mtu, std::uint8_t* out_buf,
                                                      int* inout_len) {
    fake().record({"bx_connect", text(address), text(adapter_id), {}, {}, timeout_ms});
    FakeBridgeControl::ConnectScript script;
    {
        std::lock_guard lock(fake().mutex);
        script = fake().connect;
    }
    // Without a script, the MTU is 23 and the GATT table is two zero bytes, written only if the
    // caller's buffer can hold two bytes. The length is reported as 2 either way.
    if (script) return script(out_mtu, out_buf, inout_len);
    if (out_mtu) *out_mtu = 23;
    if (*inout_len >= 2) out_buf[0] = out_buf[1] = 0;
    *inout_len = 2;
    return 1;
}

__attribute__((visibility("default"))) int bx_disconnect(const char* address, int timeout_ms) {
    fake().record({"bx_disconnect", text(address), {}, {}, {}, timeout_ms});
    bool acknowledge;
    {
        std::lock_guard lock(fake().mutex);
        acknowledge = fake().acknowledge_disconnect;
    }
    // The state event is posted rather than emitted, so it arrives on the pump thread, possibly
    // after bx_disconnect has returned.
    if (acknowledge) fake().post(35, state_zero(text(address)));
    return 1;
}

__attribute__((visibility("default"))) int bx_read(const char* address, const char* service,
                                                   const char* characteristic, int timeout_ms, std::uint8_t* out_buf,
                                                   int* inout_len) {
    // The recorded number is the caller's buffer capacity, read before any script changes it.
    fake().record({"bx_read", text(address), text(service), text(characteristic), {}, *inout_len});
    (void)timeout_ms;
    FakeBridgeControl::ReadScript script;
    {
        std::lock_guard lock(fake().mutex);
        script = fake().read;
    }
    if (script) return script(out_buf, inout_len);
    *inout_len = 0;
    return 1;
}

// Shared path for the exports that take a ResultScript. It records the call, picks the script
// through the member pointer, and runs it outside the lock, returning 1 when no script is set.
static int scripted(const FakeCall& call, FakeBridgeControl::ResultScript FakeBridgeControl::*member) {
    fake().record(call);
    FakeBridgeControl::ResultScript script;
    {
        std::lock_guard lock(fake().mutex);
        script = fake().*member;
    }
    return script ? script(call) : 1;
}

__attribute__((visibility("default"))) int bx_write_request(const char* address, const char* service,
                                                            const char* characteristic, const std::uint8_t* data,
                                                            int len, int timeout_ms) {
    // A zero or negative length records an empty payload.
    std::vector<std::uint8_t> bytes(data, data + (len > 0 ? len : 0));
    return scripted({"bx_write_request", text(address), text(service), text(characteristic), bytes, timeout_ms},
                    &FakeBridgeControl::write_request);
}

__attribute__((visibility("default"))) int bx_write_command(const char* address, const char* service,
                                                            const char* characteristic, const std::uint8_t* data,
                                                            int len, int timeout_ms) {
    std::vector<std::uint8_t> bytes(data, data + (len > 0 ? len : 0));
    return scripted({"bx_write_command", text(address), text(service), text(characteristic), bytes, timeout_ms},
                    &FakeBridgeControl::write_command);
}

__attribute__((visibility("default"))) int bx_subscribe(const char* address, const char* service,
                                                        const char* characteristic, int indicate, int) {
    // The recorded number is the indicate flag, and the trailing argument is ignored.
    return scripted({"bx_subscribe", text(address), text(service), text(characteristic), {}, indicate},
                    &FakeBridgeControl::subscribe);
}

#ifndef FAKE_WITHOUT_UNSUBSCRIBE
// Defining FAKE_WITHOUT_UNSUBSCRIBE leaves this export out of the library.
__attribute__((visibility("default"))) int bx_unsubscribe(const char* address, const char* service,
                                                          const char* characteristic, int timeout_ms) {
    return scripted({"bx_unsubscribe", text(address), text(service), text(characteristic), {}, timeout_ms},
                    &FakeBridgeControl::unsubscribe);
}
#endif

#ifndef FAKE_WITHOUT_SETUP_CHECK
// Defining FAKE_WITHOUT_SETUP_CHECK leaves this export out. Otherwise it copies at most out_cap -
// 1 characters and a terminator, so with out_cap 8 the default "OK: 1" fits whole.
__attribute__((visibility("default"))) int bx_check_setup_dongle(char* out_text, int out_cap) {
    fake().record({"bx_check_setup_dongle", {}, {}, {}, {}, out_cap});
    std::lock_guard lock(fake().mutex);
    const std::string& setup = fake().setup_text;
    const std::size_t n = std::min<std::size_t>(setup.size(), static_cast<std::size_t>(out_cap - 1));
    std::memcpy(out_text, setup.data(), n);
    out_text[n] = '\0';
    // Succeeds only when the setup text begins with "OK".
    return setup.rfind("OK", 0) == 0 ? 1 : 0;
}
#endif

// The counter always returns the fixed value 1.
__attribute__((visibility("default"))) std::int64_t bx_perf_counter_ns(void) { return 1; }

}  // extern "C"
