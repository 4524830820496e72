#include "CApiHandles.h"

#include <new>

#include "SenProfileBridge.h"

namespace sensor::capi {

sen_profile* makeProfileHandle(const std::shared_ptr<ControllerState>& state,
                               const std::shared_ptr<SensorProfile>& profile) {
    if (!state || !profile) return nullptr;
    const std::string address = profile->getDevice().addressText();

    sen_profile* handle = nullptr;
    std::shared_ptr<SensorProfile> previous;
    {
        std::lock_guard guard(state->registryLock);
        auto found = state->registry.find(address);
        if (found != state->registry.end()) {
            handle = found->second.get();
        } else {
            auto bridge = std::make_shared<SenProfileBridge>(state, address);
            std::unique_ptr<sen_profile> made(new (std::nothrow) sen_profile(address, profile));
            if (!made) return nullptr;
            made->bridge = std::move(bridge);
            handle = made.get();
            state->registry.emplace(address, std::move(made));
            return handle;  // the bridge waits for sen_profile_set_callbacks
        }
    }

    // Re-binding: the delegates move outside every lock, because a profile
    // may raise an event (which looks the handle up) from setDelegate.
    bool moveBridge = false;
    std::shared_ptr<SenProfileBridge> bridge;
    {
        std::lock_guard guard(handle->lock);
        if (handle->profile == profile) return handle;
        previous = handle->profile;
        handle->profile = profile;
        moveBridge = handle->callbacksSet;
        bridge = handle->bridge;
    }
    if (moveBridge) {
        previous->setDelegate({});
        profile->setDelegate(bridge);
    }
    return handle;
}

sen_profile* findProfileHandle(ControllerState& state, const std::string& address) {
    std::lock_guard guard(state.registryLock);
    auto found = state.registry.find(address);
    return found == state.registry.end() ? nullptr : found->second.get();
}

}  // namespace sensor::capi
