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
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BLEDevice.h"
#include "BinReader.h"

namespace sensor {

class SensorProfile;

// (answer, message); the controller always passes an empty message.
using TextCompletion = std::function<void(const std::string&, const std::string&)>;
// The devices a single scan matched, read-only.
using DeviceListCompletion = std::function<void(const std::vector<BLEDevice>&)>;
// One entry per sensor of a synchronised start or stop: address text to
// (ok, text); an ok entry carries an empty text. Ordered by address.
using MultiResult = std::map<std::string, std::pair<bool, std::string>>;
using MultiCompletion = std::function<void(const MultiResult&)>;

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

    // Synchronised start and stop of data on several sensors: every sensor's
    // data switch is written at the same moment; a start also waits for the
    // first packets and retries (all sensors together, the threshold doubled
    // each time) while their first-packet delays spread wider than
    // dispersionThresholdMs (negative: no spread check), at most maxAttempts
    // times (below 1: once). timeoutMs is each sensor's switch time-out; 0 or
    // less makes a start choose all three numbers itself (one model: 30000 ms,
    // 5 ms, 3 attempts; else 60000 ms, no spread check, 5 attempts) and a
    // stop use CMD_TIMEOUT_MS. Null entries are ignored, a sensor named twice
    // is switched once; refused sensors get their entry and the rest go on.
    // Threads: returns at once. One synchronised operation runs at a time;
    // the others wait in arrival order, each starting when the previous one
    // delivers its result. The completion (may be empty) is called once, on
    // the callback loop, with one entry per sensor.
    virtual void multiStartDataNotification(const std::vector<std::shared_ptr<SensorProfile>>& profiles,
                                            int timeoutMs, int dispersionThresholdMs, int maxAttempts,
                                            MultiCompletion completion) = 0;
    virtual void multiStopDataNotification(const std::vector<std::shared_ptr<SensorProfile>>& profiles,
                                           int timeoutMs, MultiCompletion completion) = 0;

    // Requests that do slow or file-bound work.
    // checkSetupDongle: the dongle set-up status; while sensors are connected
    // only the dongle adapters are counted ("OK" or "OK: <n>"). At most one
    // check runs; callers that arrive meanwhile share its answer, in the
    // order they asked. parseBinToCsv: bin_to_csv's answer (the CSV path or
    // an "Error: ..." text); any number may run at once, and shutdown aborts
    // them. Threads: both return at once and answer on the callback loop;
    // after shutdown they answer "Error: SDK terminated" before returning.
    virtual void checkSetupDongle(TextCompletion completion) = 0;
    virtual void parseBinToCsv(const std::string& binPath, const std::string& csvPath, TextCompletion completion) = 0;
    // The summary of a capture file. Threads: runs on the caller's thread.
    virtual BinFileInfo getBinFileInfo(const std::string& path) = 0;
    // Replays of capture files into virtual sensors. A device id that names
    // a registered sensor that is streaming is refused (an empty reference
    // or slot, and a line in the controller log). realtime (0 or not) and
    // delegateWaitMs (0: REPLAY_DELEGATE_WAIT_MS) go to the replay engine.
    // multiReplayBinFile plays its items as one time-aligned group and
    // answers one slot per item, in item order; a slot stays empty for an
    // item refused or not started. pause/resume/stop answer "OK" or the
    // engine's "Error: ..." text. Threads: the caller's; a replay thread
    // that cannot start raises std::system_error.
    virtual std::shared_ptr<SensorProfile> replayBinFile(const std::string& path, const std::string& deviceId,
                                                         int realtime, int delegateWaitMs) = 0;
    virtual std::vector<std::shared_ptr<SensorProfile>> multiReplayBinFile(
        const std::vector<std::pair<std::string, std::string>>& items, int realtime, int delegateWaitMs) = 0;
    virtual std::string pauseBinReplay(const std::string& deviceId) = 0;
    virtual std::string resumeBinReplay(const std::string& deviceId) = 0;
    virtual std::string stopBinReplay(const std::string& deviceId) = 0;
    // The host is about to suspend: every open capture gets a "suspend"
    // event, flushed, and so does the log. Threads: the caller's; never throws.
    virtual void onSuspend() = 0;
};

// Shuts the SDK down once per process: the controller (when it exists), then
// the logger's writer. A later call, or one made while another thread runs
// termination, returns once it has ended (bounded by a few seconds, after
// which the running thread is named in the log), or at once on a library
// thread (LibraryThreads::onLibraryThread) or the thread that runs it.
void terminate();

}  // namespace sensor
