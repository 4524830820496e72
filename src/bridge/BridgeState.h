#pragma once
// brenix::BridgeState: the bridge's one record per process, and the event
// callback beside it.
//
// Texts handed to callers (the backend description, adapter ids) are interned:
// kept for the life of the process, one copy per distinct text, so a pointer
// that bx_backend_info or bx_adapter_id returned is never freed by another
// thread's refresh. Engines report a handful of distinct texts per process.
//
// Threads: `lifecycle_mutex` is held through bx_startup and bx_shutdown (and
// waited for at most the start time-out), through a LifecycleLock, which
// hands the events raised meanwhile on the holding thread to the callback
// after letting it go; `data_mutex` guards `backend_text` and
// `adapter_id_cache` only, and nothing is called under it. No lock of the
// bridge is held while the event callback runs (LockRule.h checks it).
// `started` and `is_host_python` change by atomic exchange inside the
// lifecycle calls and are read without locks; `api_module` is read and written
// under the runtime's lock. The callback pair is written without a lock: user
// pointer first, then the callback, both with release order; readers load the
// callback first (acquire), then the user pointer.
#include <sensor/brenix.h>

#include "LockRule.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

typedef struct _object PyObject;

namespace brenix {

// A mutex whose waiters give up after a bound (try_lock_for / unlock, for
// std::unique_lock), counted while held like CountedMutex. Built on a
// condition variable rather than std::timed_mutex, whose clock-based wait
// thread checkers cannot follow.
class BoundedMutex {
public:
    explicit BoundedMutex(const char* name) noexcept : name_(name) {}

    template <class Rep, class Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(mutex_);
        if (!released_.wait_for(lock, limit, [this] { return !held_; })) return false;
        held_ = true;
        if constexpr (lock_rule::kChecked) lock_rule::noteLocked(name_);
        return true;
    }
    void unlock() {
        if constexpr (lock_rule::kChecked) lock_rule::noteUnlocked(name_);
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    const char* name_;
};

struct BridgeState {
    BoundedMutex lifecycle_mutex{"brenix.lifecycle_mutex"};
    CountedMutex data_mutex{"brenix.data_mutex"};
    std::atomic<bool> started{false};
    std::atomic<std::int32_t> is_host_python{-1};
    const char* backend_text = nullptr;          // interned; null when not started
    std::vector<const char*> adapter_id_cache;  // interned texts
    PyObject* api_module = nullptr;             // the imported `sarvik`, a strong reference
};

BridgeState& state();

// A stable copy of `text`, valid for the life of the process.
const char* intern(std::string_view text);

struct EventCallback {
    bx_event_fn fn;
    void* user;
};
void set_event_callback(bx_event_fn fn, void* user);
EventCallback event_callback();

// Hands one frame to the callback, if one is set; exceptions stop here. On a
// thread inside a LifecycleLock the frame is kept (copied) for later instead.
void deliver_event(const EventCallback& callback, std::int32_t frameType, const std::uint8_t* payload,
                   std::uint32_t length);

// bx_startup's and bx_shutdown's hold of the lifecycle mutex. The engine's
// start and shutdown run on the holding thread and may emit frames there, and
// the bridge logs there: such events are kept, in order, and handed to the
// callback (the one set then) right after the mutex is let go, before the
// export returns. So the callback runs under no lock of ours and may call any
// bx_*, bx_startup and bx_shutdown included. The thread's last error is the
// export's own again after them.
class LifecycleLock {
public:
    explicit LifecycleLock(BoundedMutex& mutex) noexcept : mutex_(mutex) {}
    ~LifecycleLock();
    LifecycleLock(const LifecycleLock&) = delete;
    LifecycleLock& operator=(const LifecycleLock&) = delete;

    template <class Rep, class Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> limit) {
        if (!mutex_.try_lock_for(limit)) return false;
        held_ = true;
        keep_events();
        return true;
    }

private:
    static void keep_events() noexcept;
    static void hand_over_kept_events() noexcept;

    BoundedMutex& mutex_;
    bool held_ = false;
};

// A log line of the bridge itself: a LOG_EVENT frame "<LEVEL> <text>" to the
// callback, or standard error when there is none.
void log_line(std::string_view level, std::string_view text);

}  // namespace brenix
