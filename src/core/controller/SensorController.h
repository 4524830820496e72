#pragma once
// sensor::SensorController: the interface of the one process-wide controller
// that the C interface and the profile code hold, and
// sensor::SensorControllerDelegate, the application's observer of it.
//
// Texts passed in are copied; answers are handed out by value. A text
// completion is always called as (answer, "") on the controller's callback
// loop, once.
//
// Threads: every operation may be called from any thread, also after
// sensor::terminate (then requests answer "Error: SDK terminated").
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BLEDevice.h"

namespace sensor {

class SensorProfile;

// (answer, message); the controller always passes an empty message.
using TextCompletion = std::function<void(const std::string&, const std::string&)>;
// The devices a single scan matched, read-only.
using DeviceListCompletion = std::function<void(const std::vector<BLEDevice>&)>;

class SensorControllerDelegate {
public:
    virtual ~SensorControllerDelegate() = default;
    virtual void onEnableChanged(bool enabled) { (void)enabled; }
    // Raised on the callback loop only.
    virtual void onScanResult(std::vector<BLEDevice> devices) { (void)devices; }
};

class SensorController {
public:
    virtual ~SensorController() = default;

    // The controller keeps only a weak reference to the delegate.
    virtual void setDelegate(std::shared_ptr<SensorControllerDelegate> delegate) = 0;
    // True while not terminated, some adapter exists and Bluetooth is reachable.
    virtual bool isEnable() = 0;
    virtual bool isScanning() = 0;

    // Scanning and the sensor registry. A continuous scan reports matched
    // sensors to onScanResult; a single scan answers its completion once, on
    // the callback loop, with the sensors it matched.
    virtual bool startScan(int periodMs) = 0;
    virtual bool stopScan() = 0;
    virtual void scanOnce(int periodMs, DeviceListCompletion completion) = 0;
    // The scanned record of `address`, or 52 zero bytes.
    virtual BLEDevice getScannedDevice(const std::string& address) = 0;
    // The registered profile of device.address, registering one when needed.
    virtual std::shared_ptr<SensorProfile> requireSensor(const BLEDevice& device) = 0;
    // Empty when no sensor has that address.
    virtual std::shared_ptr<SensorProfile> getSensor(const std::string& address) = 0;
    virtual std::vector<std::shared_ptr<SensorProfile>> getSensors() = 0;
    virtual std::vector<std::shared_ptr<SensorProfile>> getConnectedSensors() = 0;
    virtual std::vector<BLEDevice> getConnectedDevices() = 0;

    virtual std::string getVersion() = 0;
    // One "App" line in the controller log; the level from the first letter of
    // `level` (D, E, W; anything else INFO). Never throws.
    virtual void log(const std::string& message, const std::string& level) = 0;

    // Controller parameters: the reply arrives on the callback loop, requests
    // in the order they were made.
    virtual void getParam(const std::string& key, TextCompletion reply) = 0;
    virtual void setParam(const std::string& key, const std::string& value, TextCompletion reply) = 0;
};

// Shuts the SDK down once per process: the controller (when it exists), then
// the logger's writer. Later calls do nothing.
void terminate();

}  // namespace sensor
