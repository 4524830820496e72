#include "SenControllerBridge.h"

#include "CApiGuard.h"
#include "CRecords.h"

namespace sensor::capi {

namespace {

// The table and user data of a live handle; empty table when closed or gone.
bool copyCallbacks(const std::weak_ptr<ControllerState>& owner, sen_controller_callbacks& table, void*& user) {
    auto state = owner.lock();
    if (!state || state->closed.load()) return false;
    std::lock_guard guard(state->callbackLock);
    table = state->callbacks;
    user = state->user;
    return true;
}

}  // namespace

void SenControllerBridge::onEnableChanged(bool enabled) {
    senGuard([&] {
        sen_controller_callbacks table{};
        void* user = nullptr;
        if (!copyCallbacks(owner_, table, user) || !table.on_enable_changed) return;
        senGuardCallback([&] { table.on_enable_changed(user, enabled); });
    });
}

void SenControllerBridge::onScanResult(std::vector<BLEDevice> devices) {
    senGuard([&] {
        sen_controller_callbacks table{};
        void* user = nullptr;
        if (!copyCallbacks(owner_, table, user) || !table.on_scan_result) return;
        const std::vector<sen_device> records = devicesToC(devices);
        senGuardCallback([&] { table.on_scan_result(user, records.empty() ? nullptr : records.data(), records.size()); });
    });
}

}  // namespace sensor::capi
