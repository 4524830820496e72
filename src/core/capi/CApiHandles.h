#pragma once
// The two handle kinds of the C interface and how profile handles come into
// being.
//
// A controller handle (`sen_controller`) is a thin owner of shared
// ControllerState: the callback table, the handle's bridge and the registry
// of profile handles by address (one per address). The bridges hold the
// state weakly, so sen_controller_destroy may run while the core's threads
// dispatch events: events that start afterwards find it gone (or closed)
// and end silently, and destroy waits for the callbacks already running on
// other threads (bounded), so none of the handle's callbacks runs once it
// returns. Completions of requests made through the handle or its profile
// handles go the same way (completeForHandle): one that comes after destroy
// reaches the core's completion but not the application. A callback that
// destroys its own handle is not waited for.
//
// A profile handle (`sen_profile`) is owned by its controller state and
// lives until that state goes. It follows a new profile object for its
// address (a replay under the address of a live sensor); its bridge moves
// with it. It never leaves a replay that is still running for the live
// profile of the same address: listing the sensors would otherwise take the
// application's callbacks off the replay it watches. A replay that starts
// always ends with the handle on it, whatever lookups of the live sensor
// run at the same time; once it has ended, the next lookup takes the handle
// back.
//
// Threads: any thread. Lock rule: registryLock, a controller's callbackLock
// and a profile handle's lock are each held only to copy or look up, never
// two at once, never while the core or an application function is called.
// Which profile a handle follows is decided by the handle alone: a thread
// re-pointing it asks the replay registry with no lock of ours held, then
// writes only if the handle has not moved since, else decides again.
// Moving the bridge between profiles (bindDelegate) is done by one thread at
// a time per handle, marked in the handle, not by a lock: setDelegate runs
// with no lock of ours held, as a profile may raise an event from it. A wish
// that comes while another thread binds (a re-binding, new callbacks, or a
// callback inside setDelegate) is taken up by that thread before it ends, so
// the bridge ends up on the handle's latest profile only.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "CApiGuard.h"
#include "core/controller/SensorController.h"
#include "core/profile/SensorProfile.h"
#include "sensor/sensor.h"
#include "locks/CheckedMutex.h"

namespace sensor::capi {
class SenControllerBridge;
class SenProfileBridge;
struct ControllerState;
}  // namespace sensor::capi

struct sen_profile {
    sen_profile(std::string key, std::shared_ptr<sensor::SensorProfile> target,
                std::weak_ptr<sensor::capi::ControllerState> state)
        : address(std::move(key)), owner(std::move(state)), profile(std::move(target)) {}

    const std::string address;
    // The controller state whose registry holds this handle: its completions
    // are dispatched as that handle's events are.
    const std::weak_ptr<sensor::capi::ControllerState> owner;
    // The profile object now; never empty.
    std::shared_ptr<sensor::SensorProfile> current() const {
        std::lock_guard guard(lock);
        return profile;
    }

    mutable sensor::Mutex lock{"sen_profile.lock"};  // guards every field below
    std::shared_ptr<sensor::SensorProfile> profile;
    // Counts the writes of `profile`: a re-pointing writes only if it has not
    // moved since the thread decided (makeProfileHandle).
    std::uint64_t generation = 0;
    sen_profile_callbacks callbacks{};
    void* user = nullptr;
    bool callbacksSet = false;
    std::shared_ptr<sensor::capi::SenProfileBridge> bridge;
    // bindDelegate's marks: the profile holding the bridge now, a thread
    // binding, and a wish that came meanwhile.
    std::shared_ptr<sensor::SensorProfile> boundTo;
    bool binding = false;
    bool bindAgain = false;
};

namespace sensor::capi {

struct ControllerState {
    std::shared_ptr<SensorController> controller;

    sensor::Mutex callbackLock{"CApiHandles.callbackLock"};  // guards callbacks and user
    sen_controller_callbacks callbacks{};
    void* user = nullptr;

    std::shared_ptr<SenControllerBridge> bridge;
    // Set by sen_controller_destroy: events that start afterwards are dropped.
    std::atomic<bool> closed{false};

    sensor::Mutex dispatchLock{"CApiHandles.dispatchLock"};  // guards dispatching; closed is set under it
    std::condition_variable_any dispatchEnded;
    int dispatching = 0;  // events of this handle calling the application now

    sensor::Mutex registryLock{"CApiHandles.registryLock"};  // guards registry
    std::map<std::string, std::unique_ptr<sen_profile>> registry;
};

// One event of a handle on its way to the application: admitted only while
// the handle is open, and counted until it ends, so that closeHandle can
// wait for it.
class DispatchScope {
public:
    explicit DispatchScope(std::shared_ptr<ControllerState> state);
    ~DispatchScope();
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;
    bool admitted() const { return admitted_; }

private:
    std::shared_ptr<ControllerState> state_;
    bool admitted_ = false;
};

// Closes the handle to new events and waits up to `limit` for the events
// running on other threads. False when the wait gave up.
bool closeHandle(ControllerState& state, std::chrono::milliseconds limit);

// Calls the application's completion `call` (inside senGuardCallback) as one
// dispatch of the handle: nothing once the handle has been destroyed, and
// sen_controller_destroy waits for a call under way, as for events.
template <typename Call> void completeForHandle(const std::weak_ptr<ControllerState>& owner, Call&& call) {
    const DispatchScope scope(owner.lock());
    if (scope.admitted()) senGuardCallback(std::forward<Call>(call));
}

// A handle for `profile` (NULL for NULL arguments or when memory runs out).
sen_profile* makeProfileHandle(const std::shared_ptr<ControllerState>& state,
                               const std::shared_ptr<SensorProfile>& profile);
// Puts the handle's bridge on the profile it follows when callbacks are set
// (and none when not), taking it off the profile it was on before. Called
// with no lock held.
void bindDelegate(sen_profile* handle);
// The handle made earlier for `address`, or NULL; never makes one.
sen_profile* findProfileHandle(ControllerState& state, const std::string& address);

// Test seam: `hook` runs in every re-pointing of a handle that has decided
// to move it to `target`, just before the write, with no lock of ours held,
// so a test can hold one thread there while another re-points (null: none).
void setRepointDecidedForTesting(std::function<void(const SensorProfile& target)> hook);

}  // namespace sensor::capi

struct sen_controller {
    std::shared_ptr<sensor::capi::ControllerState> state;
};
