#pragma once
// sensor::capi::SenControllerBridge: the controller delegate of one
// controller handle; turns scan results and adapter changes into the
// handle's controller callbacks.
//
// Threads: called on the controller's threads. Holds its handle's state
// weakly: a destroyed handle drops the events.
#include <memory>
#include <vector>

#include "CApiHandles.h"

namespace sensor::capi {

class SenControllerBridge final : public SensorControllerDelegate {
public:
    explicit SenControllerBridge(std::weak_ptr<ControllerState> owner) : owner_(std::move(owner)) {}

    void onEnableChanged(bool enabled) override;
    void onScanResult(std::vector<BLEDevice> devices) override;

private:
    std::weak_ptr<ControllerState> owner_;
};

}  // namespace sensor::capi
