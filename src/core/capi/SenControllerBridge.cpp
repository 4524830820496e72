#include "SenControllerBridge.h"

#include "CApiGuard.h"
#include "CRecords.h"

namespace sensor::capi {

namespace {

// Runs `deliver(table, user)` with the callbacks of a live handle, counted
// as a dispatch of that handle; nothing when it is closed or gone.
template <typename Deliver> void dispatch(const std::weak_ptr<ControllerState>& owner, Deliver&& deliver) {
    auto state = owner.lock();
    const DispatchScope scope(state);
    if (!scope.admitted()) return;
    sen_controller_callbacks table{};
    void* user = nullptr;
    {
        std::lock_guard guard(state->callbackLock);
        table = state->callbacks;
        user = state->user;
    }
    deliver(table, user);
}

}  // namespace

void SenControllerBridge::onEnableChanged(bool enabled) {
    senGuard([&] {
        dispatch(owner_, [&](const sen_controller_callbacks& table, void* user) {
            if (table.on_enable_changed) senGuardCallback([&] { table.on_enable_changed(user, enabled); });
        });
    });
}

void SenControllerBridge::onScanResult(std::vector<BLEDevice> devices) {
    senGuard([&] {
        dispatch(owner_, [&](const sen_controller_callbacks& table, void* user) {
            if (!table.on_scan_result) return;
            const std::vector<sen_device> records = devicesToC(devices);
            senGuardCallback(
                [&] { table.on_scan_result(user, records.empty() ? nullptr : records.data(), records.size()); });
        });
    });
}

}  // namespace sensor::capi
