/*
 * A scripted sensor profile for the bridge tests. Every request answers at once with success and
 * fixed values, except connect, whose completions can be held until the test takes them, and
 * getState, which can be made to throw. The delegate is stored under a mutex, so raise reaches it
 * only while some other owner still keeps it alive. Tests act at the moment the bridge swaps
 * delegates through beforeSetDelegate (once) and onSetDelegate (every time), and delegateChanges
 * counts the swaps. raise calls shared_from_this, so the profile must be owned by a shared_ptr.
 */
#pragma once
// A profile of our own for the bridge tests: it keeps its delegate weakly,
// as the real one does, and raises events on request.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/controller/BLEDevice.h"
#include "core/profile/SensorProfile.h"

namespace capitest {

class FakeProfile : public sensor::SensorProfile, public std::enable_shared_from_this<FakeProfile> {
public:
    explicit FakeProfile(const std::string& address) : device(sensor::makeBLEDevice("Fake", address, -40)) {}

    sensor::BLEDevice getDevice() override { return device; }
    int getState() override {
        if (throwOnState) throw std::runtime_error("state unavailable");
        return sensor::kStateReady;
    }
    void setDelegate(std::weak_ptr<sensor::SensorProfileDelegate> next) override {
        std::function<void()> before;
        {
            std::lock_guard guard(lock);
            // The one-shot hook is taken and cleared under the lock but run outside it. It can
            // then call back into this profile, for instance hasDelegate, without deadlocking on
            // the non-recursive mutex, and it still sees the old delegate.
            before = std::exchange(beforeSetDelegate, nullptr);
        }
        if (before) before();
        {
            std::lock_guard guard(lock);
            delegate = next;
            ++delegateChanges;
        }
        // Unlike beforeSetDelegate this is never cleared, so it runs on every call, outside the
        // lock, after the new delegate is stored.
        if (onSetDelegate) onSetDelegate();
    }
    void connect(sensor::ProfileCompletion completion) override {
        // A held completion is never called by the profile; the test gets it from takeHeldConnects
        // and decides when and how to answer.
        if (holdConnects) {
            std::lock_guard guard(lock);
            heldConnects.push_back(std::move(completion));
            return;
        }
        if (completion) completion(true, "");
    }
    // The connect completions held so far (holdConnects), oldest first.
    std::vector<sensor::ProfileCompletion> takeHeldConnects() {
        std::lock_guard guard(lock);
        // Exchanging with an empty vector hands each held completion out only once.
        return std::exchange(heldConnects, {});
    }
    void disconnect(sensor::ProfileCompletion completion) override {
        if (completion) completion(true, "");
    }
    bool hasStartDataNotification() override { return false; }
    void startDataNotification(int, sensor::ProfileCompletion completion) override {
        if (completion) completion(true, "");
    }
    void stopDataNotification(int, sensor::ProfileCompletion completion) override {
        if (completion) completion(true, "");
    }
    bool hasInit() override { return true; }
    void init(int, int, sensor::ProfileCompletion completion, int) override {
        if (completion) completion(true, "");
    }
    void getBatteryLevel(int, sensor::BatteryCompletion completion) override {
        if (completion) completion(80, "");
    }
    void fetchDeviceInfo(int, sensor::DeviceInfoCompletion completion) override {
        if (completion) completion(info, "");
    }
    sensor::DeviceInfo getDeviceInfo() override { return info; }
    void setParam(int, const std::string&, const std::string&, sensor::ParamCompletion completion) override {
        if (completion) completion("OK", "");
    }
    void getParam(int, const std::string&, sensor::ParamCompletion completion) override {
        if (completion) completion("OK", "");
    }
    void setAutoReconnect(bool) override {}
    void log(const std::string&, const std::string&) override {}

    std::shared_ptr<sensor::SensorProfileDelegate> currentDelegate() {
        std::lock_guard guard(lock);
        // Empty once the delegate's last owner has released it.
        return delegate.lock();
    }
    bool hasDelegate() {
        std::lock_guard guard(lock);
        return !delegate.expired();
    }
    // Raises an event the way the profile does: through a locked delegate.
    template <typename Event> void raise(Event&& event) {
        // The locked shared_ptr keeps the delegate alive while the event runs, even if the bridge
        // drops it meanwhile. The event receives the delegate and a shared_ptr to this profile.
        if (auto target = currentDelegate()) event(*target, shared_from_this());
    }

    sensor::BLEDevice device;
    sensor::DeviceInfo info;
    bool throwOnState = false;
    bool holdConnects = false;  // connect answers only when the test says so
    std::function<void()> onSetDelegate;
    // Runs once, at the next setDelegate, before the delegate changes.
    std::function<void()> beforeSetDelegate;
    int delegateChanges = 0;

private:
    std::mutex lock;
    std::weak_ptr<sensor::SensorProfileDelegate> delegate;
    std::vector<sensor::ProfileCompletion> heldConnects;
};

}  // namespace capitest
