#pragma once
// sensor::capi::SenProfileBridge: the delegate of one profile handle; finds
// the handle through the controller state that made it and calls one member
// of the handle's profile callbacks per event.
//
// Auto-reconnect requests hand the application a context id, not memory: the
// pending answers sit in one process-wide table, so a second call of the
// done function (or two at once) finds nothing and does nothing.
//
// Threads: called on the profile's threads; the done function from any
// thread. No lock is held while the application runs.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CApiHandles.h"

namespace sensor::capi {

class SenProfileBridge final : public SensorProfileDelegate {
public:
    SenProfileBridge(std::weak_ptr<ControllerState> owner, std::string address)
        : owner_(std::move(owner)), address_(std::move(address)) {}

    void onMessage(std::shared_ptr<SensorProfile> profile, const std::string& message) override;
    void onStateChanged(std::shared_ptr<SensorProfile> profile, int state) override;
    void onSensorData(std::shared_ptr<SensorProfile> profile, const std::vector<SensorData>& data) override;
    void onAutoReconnect(std::shared_ptr<SensorProfile> profile, bool initRemembered,
                         std::function<void(bool)> answer) override;
    void onBatteryLevelChanged(std::shared_ptr<SensorProfile> profile, int level) override;
    void onDeviceInfoChanged(std::shared_ptr<SensorProfile> profile, const DeviceInfo& info) override;
    void onDataTransferChanged(std::shared_ptr<SensorProfile> profile, bool running) override;

private:
    // Runs `deliver(handle, table, user)` for a live handle; false when the
    // handle is gone.
    template <typename Deliver> bool dispatch(Deliver&& deliver);

    std::weak_ptr<ControllerState> owner_;
    const std::string address_;
};

// The sen_auto_reconnect_done_fn handed to applications.
void autoReconnectDone(void* context, bool handled);
// Parks an answer and returns the context the application gets.
void* parkAutoReconnectAnswer(std::function<void(bool)> answer);
// Answers still waiting for the application (tests).
std::size_t pendingAutoReconnectAnswers();

}  // namespace sensor::capi
