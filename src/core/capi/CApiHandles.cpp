#include "CApiHandles.h"

#include <algorithm>
#include <new>
#include <utility>

#include "SenProfileBridge.h"
#include "core/replay/BinReplay.h"

namespace sensor::capi {

namespace {

// The handles whose events this thread is dispatching now (nested when a
// callback raises another event): closeHandle does not wait for them, as
// they wait for it. Plain thread-locals: one with a destructor would keep
// the library from unloading. Nesting deeper than the list is not tracked.
constexpr int kTrackedDepth = 8;
thread_local const ControllerState* dispatchingHere[kTrackedDepth];
thread_local int dispatchDepth = 0;

int dispatchesOnThisThread(const ControllerState& state) {
    int own = 0;
    for (int i = 0; i < std::min(dispatchDepth, kTrackedDepth); ++i) own += dispatchingHere[i] == &state;
    return own;
}

struct RepointSeam {
    sensor::Mutex lock{"CApiHandles.repointSeam"};  // guards hook
    std::function<void(const SensorProfile&)> hook;
};

RepointSeam& repointSeam() {
    static RepointSeam* seam = new RepointSeam;  // never destroyed: a thread may still re-point at exit
    return *seam;
}

// Called with no lock of ours held: the hook may hold this thread.
void repointDecided(const SensorProfile& target) {
    std::function<void(const SensorProfile&)> hook;
    {
        RepointSeam& seam = repointSeam();
        std::lock_guard guard(seam.lock);
        hook = seam.hook;
    }
    if (hook) hook(target);
}

}  // namespace

DispatchScope::DispatchScope(std::shared_ptr<ControllerState> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard guard(state_->dispatchLock);
    if (state_->closed.load()) return;
    ++state_->dispatching;
    admitted_ = true;
    if (dispatchDepth < kTrackedDepth) dispatchingHere[dispatchDepth] = state_.get();
    ++dispatchDepth;
}

DispatchScope::~DispatchScope() {
    if (!admitted_) return;
    --dispatchDepth;
    {
        std::lock_guard guard(state_->dispatchLock);
        --state_->dispatching;
    }
    state_->dispatchEnded.notify_all();
}

bool closeHandle(ControllerState& state, std::chrono::milliseconds limit) {
    const int own = dispatchesOnThisThread(state);
    std::unique_lock guard(state.dispatchLock);
    state.closed.store(true);
    return state.dispatchEnded.wait_for(guard, limit, [&] { return state.dispatching <= own; });
}

sen_profile* makeProfileHandle(const std::shared_ptr<ControllerState>& state,
                               const std::shared_ptr<SensorProfile>& profile) {
    if (!state || !profile) return nullptr;
    const std::string address = profile->getDevice().addressText();

    sen_profile* handle = nullptr;
    {
        std::lock_guard guard(state->registryLock);
        auto found = state->registry.find(address);
        if (found != state->registry.end()) {
            handle = found->second.get();
        } else {
            auto bridge = std::make_shared<SenProfileBridge>(state, address);
            std::unique_ptr<sen_profile> made(new (std::nothrow) sen_profile(address, profile, state));
            if (!made) return nullptr;
            made->bridge = std::move(bridge);
            handle = made.get();
            state->registry.emplace(address, std::move(made));
            return handle;  // the bridge waits for sen_profile_set_callbacks
        }
    }

    // Re-pointing is decided and written by the handle's own state. A running
    // replay keeps the handle; any other target gives way. Whether the target
    // is a running replay is asked with no handle lock held (the replay
    // registry's lock is never taken under a handle's), so the write checks
    // that nobody re-pointed the handle since: one who did sends this thread
    // back to decide again on what that one wrote. A new replay therefore
    // always ends on its handle, and a lookup never takes it off the replay.
    for (;;) {
        std::shared_ptr<SensorProfile> current;
        std::uint64_t decidedAt = 0;
        {
            std::lock_guard guard(handle->lock);
            current = handle->profile;
            decidedAt = handle->generation;
        }
        if (current == profile) return handle;
        if (BinReplay::isRunning(address, current.get())) return handle;
        repointDecided(*profile);
        {
            std::lock_guard guard(handle->lock);
            if (handle->generation != decidedAt) continue;
            handle->profile = profile;  // the one it replaces lives on in `current`, past the lock
            ++handle->generation;
        }
        // The bridge moves with it, outside every lock of ours.
        bindDelegate(handle);
        return handle;
    }
}

void bindDelegate(sen_profile* handle) {
    {
        std::lock_guard guard(handle->lock);
        if (handle->binding) {
            // The thread binding now (maybe this one, inside a setDelegate)
            // takes the latest wish before it ends.
            handle->bindAgain = true;
            return;
        }
        handle->binding = true;
    }
    for (;;) {
        std::shared_ptr<SensorProfile> target;
        std::shared_ptr<SensorProfile> boundBefore;
        std::shared_ptr<SenProfileBridge> bridge;
        bool wanted = false;
        {
            std::lock_guard guard(handle->lock);
            handle->bindAgain = false;
            target = handle->profile;
            boundBefore = handle->boundTo;
            wanted = handle->callbacksSet;
            bridge = handle->bridge;
        }
        // setDelegate only swaps a pointer, but a profile may raise an event
        // from it, and events reach the application: no lock of ours is held.
        if (boundBefore && (boundBefore != target || !wanted)) boundBefore->setDelegate({});
        if (wanted) target->setDelegate(bridge);
        std::lock_guard guard(handle->lock);
        handle->boundTo = wanted ? target : nullptr;
        if (!handle->bindAgain) {
            handle->binding = false;
            return;
        }
    }
}

void setRepointDecidedForTesting(std::function<void(const SensorProfile& target)> hook) {
    RepointSeam& seam = repointSeam();
    std::lock_guard guard(seam.lock);
    seam.hook = std::move(hook);
}

sen_profile* findProfileHandle(ControllerState& state, const std::string& address) {
    std::lock_guard guard(state.registryLock);
    auto found = state.registry.find(address);
    return found == state.registry.end() ? nullptr : found->second.get();
}

}  // namespace sensor::capi
