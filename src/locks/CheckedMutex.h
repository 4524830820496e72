#pragma once
// sensor::Mutex and sensor::RecursiveMutex: the library's locks, each with a
// name, counted per thread so that one rule can be checked where it matters:
// no lock of ours is held while an application function runs (a completion,
// an event, sensor data). An application that calls back into the library
// from there would otherwise meet its own thread's lock, or take our locks in
// an order we never take them.
//
// In checked builds (SENSOR_LOCK_CHECKS: the test and sanitizer builds) every
// lock and unlock updates the calling thread's list of held locks, and
// LockRule::expectNoneHeld, called by the C interface right before it calls
// the application, reports a broken rule with the names of the locks held.
// Elsewhere the types are std::mutex and std::recursive_mutex with a name
// beside them, and the check compiles to nothing.
//
// Both meet the Lockable requirements: std::lock_guard, std::unique_lock and
// std::scoped_lock take them; a condition variable over them is
// std::condition_variable_any, whose wait unlocks through unlock(), so a
// waiting thread does not count the lock as held.
//
//   sensor::Mutex registryMutex{"controller.registry"};
//   std::lock_guard lock(registryMutex);
//
// Threads: any thread. The list of held locks belongs to the thread.
#include <mutex>
#include <string>

#ifndef SENSOR_LOCK_CHECKS
#define SENSOR_LOCK_CHECKS 0
#endif

namespace sensor {

namespace LockRule {

inline constexpr bool kChecked = SENSOR_LOCK_CHECKS != 0;

// The calling thread took or let go of the lock `name`.
void noteLocked(const char* name) noexcept;
void noteUnlocked(const char* name) noexcept;

// Locks of ours the calling thread holds now, and their names, oldest first
// and comma-separated ("" when none). Always 0 and "" in unchecked builds.
int heldCount() noexcept;
std::string heldNames();

// What a broken rule does: by default one line on standard error ("lock
// rule broken: <where> runs application code while holding <names>"), then
// abort, so that a test that meets it fails where it happened. Tests that
// show the check at work install their own.
using Reaction = void (*)(const char* where, const std::string& heldNames);
Reaction setReaction(Reaction reaction) noexcept;  // answers the previous one

// Text of the report, for the default reaction and the tests.
std::string brokenRuleText(const char* where, const std::string& heldNames);

// For a scope in which the thread has given up every hold of `name` that it
// noted (a lock a library lets go of around a callback, as the bridge does
// with the Python runtime's lock): off the list, and back after.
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

// Runs the reaction for the calling thread's held locks.
void reportBrokenRule(const char* where) noexcept;

// Called right before the library runs an application function: the calling
// thread must hold no lock of ours.
inline void expectNoneHeld(const char* where) noexcept {
    if constexpr (kChecked) {
        if (heldCount() != 0) reportBrokenRule(where);
    } else {
        (void)where;
    }
}

}  // namespace LockRule

template <class Base> class NamedLock {
public:
    explicit NamedLock(const char* name) noexcept : name_(name) {}
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    void lock() {
        base_.lock();
        if constexpr (LockRule::kChecked) LockRule::noteLocked(name_);
    }
    bool try_lock() {
        if (!base_.try_lock()) return false;
        if constexpr (LockRule::kChecked) LockRule::noteLocked(name_);
        return true;
    }
    void unlock() {
        if constexpr (LockRule::kChecked) LockRule::noteUnlocked(name_);
        base_.unlock();
    }
    const char* name() const noexcept { return name_; }

private:
    Base base_;
    const char* name_;
};

using Mutex = NamedLock<std::mutex>;
using RecursiveMutex = NamedLock<std::recursive_mutex>;

}  // namespace sensor
