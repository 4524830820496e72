#pragma once
// sensor::SensorProfile: what an application holds of one sensor, and
// sensor::SensorProfileDelegate: what it is told about that sensor.
//
// Requests answer through completions, exactly once each. A (bool, text)
// completion gets ok and a message: empty on success, a text that begins
// "Error: " (as a rule) on failure.
//
// Threads: every operation may be called from any thread. Completions run on
// the profile's own loop (or, for a refusal that needs no work, on the
// caller's thread, as each operation says); never inside a lock of the
// profile. Delegate events come from the profile's loops.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BLEDevice.h"
#include "DeviceInfo.h"

namespace sensor {

struct SensorData;  // one decoded batch of one stream (the data path)
class SensorProfile;

using ProfileCompletion = std::function<void(bool ok, const std::string& message)>;
using BatteryCompletion = std::function<void(int level, const std::string& message)>;
using DeviceInfoCompletion = std::function<void(const DeviceInfo& info, const std::string& message)>;
using ParamCompletion = std::function<void(const std::string& result, const std::string& message)>;

// Every event has an empty default, so a delegate overrides what it needs.
// The profile holds its delegate weakly: releasing it ends the events.
class SensorProfileDelegate {
public:
    virtual ~SensorProfileDelegate() = default;

    virtual void onMessage(std::shared_ptr<SensorProfile> profile, const std::string& message) {
        (void)profile, (void)message;
    }
    virtual void onStateChanged(std::shared_ptr<SensorProfile> profile, int state) { (void)profile, (void)state; }
    virtual void onSensorData(std::shared_ptr<SensorProfile> profile, const std::vector<SensorData>& data) {
        (void)profile, (void)data;
    }
    // `answer` may be called from any thread; its first call counts.
    virtual void onAutoReconnect(std::shared_ptr<SensorProfile> profile, bool initRemembered,
                                 std::function<void(bool)> answer) {
        (void)profile, (void)initRemembered;
        if (answer) answer(false);
    }
    virtual void onBatteryLevelChanged(std::shared_ptr<SensorProfile> profile, int level) {
        (void)profile, (void)level;
    }
    virtual void onDeviceInfoChanged(std::shared_ptr<SensorProfile> profile, const DeviceInfo& info) {
        (void)profile, (void)info;
    }
    virtual void onDataTransferChanged(std::shared_ptr<SensorProfile> profile, bool running) {
        (void)profile, (void)running;
    }
};

// Profile states: 0 disconnected, 1 connecting, 2 link up (binding),
// 3 ready, 4 disconnecting. "Connected" means 2 or 3, "active" 1 to 3.
enum ProfileState : int {
    kStateDisconnected = 0,
    kStateConnecting = 1,
    kStateLinkUp = 2,
    kStateReady = 3,
    kStateDisconnecting = 4,
};

class SensorProfile {
public:
    virtual ~SensorProfile() = default;

    virtual BLEDevice getDevice() = 0;
    virtual int getState() = 0;
    virtual void setDelegate(std::weak_ptr<SensorProfileDelegate> delegate) = 0;
    virtual void connect(ProfileCompletion completion) = 0;
    virtual void disconnect(ProfileCompletion completion) = 0;
    virtual bool hasStartDataNotification() = 0;
    virtual void startDataNotification(int timeoutMs, ProfileCompletion completion) = 0;
    virtual void stopDataNotification(int timeoutMs, ProfileCompletion completion) = 0;
    virtual bool hasInit() = 0;
    virtual void init(int packageSampleCount, int timeoutMs, ProfileCompletion completion,
                      int powerRefreshInterval) = 0;
    virtual void getBatteryLevel(int timeoutMs, BatteryCompletion completion) = 0;
    virtual void fetchDeviceInfo(int timeoutMs, DeviceInfoCompletion completion) = 0;
    virtual DeviceInfo getDeviceInfo() = 0;
    virtual void setParam(int timeoutMs, const std::string& key, const std::string& value,
                          ParamCompletion completion) = 0;
    virtual void getParam(int timeoutMs, const std::string& key, ParamCompletion completion) = 0;
    virtual void setAutoReconnect(bool enabled) = 0;
    // One line in the sensor's log, tag "App"; the level from the first
    // letter of `level` (D, E, W; anything else INFO).
    virtual void log(const std::string& message, const std::string& level) = 0;
};

}  // namespace sensor
