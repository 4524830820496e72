#pragma once
// The bridge's one rule about its locks, kept by a check: no thread holds a
// lock of the bridge (nor the runtime's lock that the bridge took for it)
// while it calls the host's event callback. A host may call any bx_* from its
// callback; under one of our locks it would meet that lock again on its own
// thread, or take our locks in an order we never take them.
//
// In checked builds (SENSOR_LOCK_CHECKS: every build but a release) each lock
// and unlock updates the calling thread's list of held locks, and
// expect_none_held, called by deliver_event right before the callback runs,
// reports a broken rule with the names of the locks held. Elsewhere the list
// stays empty and the check compiles to nothing.
//
//   CountedMutex data_mutex{"brenix.data_mutex"};
//   std::lock_guard lock(data_mutex);
//
// Threads: any. The list of held locks belongs to the calling thread.
#include <mutex>
#include <string>

#ifndef SENSOR_LOCK_CHECKS
#define SENSOR_LOCK_CHECKS 0
#endif

namespace brenix::lock_rule {

inline constexpr bool kChecked = SENSOR_LOCK_CHECKS != 0;

// The runtime's lock, as the bridge's guards take it and emit_event gives it up.
inline constexpr const char* kRuntimeLock = "brenix.runtime_lock";

// The calling thread took or let go of the lock `name`. The list is kept in
// checked builds only: callers test kChecked first, so a release build pays
// no call.
void note_locked(const char* name) noexcept;
void note_unlocked(const char* name) noexcept;

// Locks of ours the calling thread holds, and their names, oldest first and
// comma-separated ("" when none). Always 0 and "" in unchecked builds.
int held_count() noexcept;
std::string held_names();

// What a broken rule does: by default "lock rule broken: <where> runs while
// holding <names>" on standard error, then abort, so that a test that meets
// it fails where it happened. Tests that show the check at work install
// their own; null puts the default back. Answers the previous reaction.
using Reaction = void (*)(const char* where, const std::string& heldNames);
Reaction set_reaction(Reaction reaction) noexcept;

std::string broken_rule_text(const char* where, const std::string& heldNames);

void report_broken_rule(const char* where) noexcept;

// Right before the bridge calls the host: the calling thread holds no lock of ours.
inline void expect_none_held(const char* where) noexcept {
    if constexpr (kChecked) {
        if (held_count() != 0) report_broken_rule(where);
    } else {
        (void)where;
    }
}

// For a scope in which the thread has given up every hold of `name` that it
// noted (the runtime's lock around a callback): off the list, and back after.
class GivenUp {
public:
    explicit GivenUp(const char* name) noexcept;
    ~GivenUp();
    GivenUp(const GivenUp&) = delete;
    GivenUp& operator=(const GivenUp&) = delete;

private:
    const char* name_;
    int count_ = 0;
};

}  // namespace brenix::lock_rule

namespace brenix {

// std::mutex with a name, counted while held in checked builds.
class CountedMutex {
public:
    explicit CountedMutex(const char* name) noexcept : name_(name) {}
    CountedMutex(const CountedMutex&) = delete;
    CountedMutex& operator=(const CountedMutex&) = delete;

    void lock() {
        mutex_.lock();
        if constexpr (lock_rule::kChecked) lock_rule::note_locked(name_);
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        if constexpr (lock_rule::kChecked) lock_rule::note_locked(name_);
        return true;
    }
    void unlock() {
        if constexpr (lock_rule::kChecked) lock_rule::note_unlocked(name_);
        mutex_.unlock();
    }
    const char* name() const noexcept { return name_; }

private:
    std::mutex mutex_;
    const char* name_;
};

}  // namespace brenix
