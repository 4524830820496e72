#pragma once
// sensor::SensorControllerImpl: the one process-wide controller.
//
// It owns three kev loops: the BLE loop (everything that touches the adapter
// list or an adapter), the callback loop (scan processing, onScanResult, the
// scan timers and every answer to a text completion) and the parameter loop
// (getParam/setParam). It holds the adapters of the selected backend, the
// registry of sensors by address and the state of scanning, and shuts the
// SDK down in a bounded time (sensor::terminate).
//
// Scanning (SensorControllerScan.cpp): a continuous scan in rounds of 2 to
// 30 s and single scans; scan results become BLEDevice records and one
// registered profile per address, for devices that advertise the sensor
// service and have a name. onScanResult hears of changes only (every round,
// adapter stop and stopScan report again), always on the callback loop.
//
// Creation: getInstance() creates and initialises the controller once per
// process; callers that arrive meanwhile wait. When initialisation fails (a
// loop thread that cannot start, a backend that throws while listing
// adapters) the half-made controller is stopped and discarded, the error
// leaves getInstance, and the next getInstance tries again. Once the process
// is exiting getInstance makes none, and the profiles only ever ask for the
// existing one (existing()): their threads may run during exit or after
// termination, when nothing may be made.
//
// Process exit without termination: the controller is never released (nor
// anything else its threads use); its loops and the profiles' run on until
// the process ends (see threads/ProcessExit.h).
//
// Threads: every public operation may be called from any thread. Tasks that
// the controller posts without waiting, timer bodies and worker threads hold
// only a weak reference to it and do nothing once it is gone. Lock rule: no
// operation holds two of scanMutex, scanControlMutex, registryMutex,
// multiMutex and workerMutex at once; scanControlMutex and registryMutex may
// be held while a synchronous task runs on the BLE loop, so no task on the
// BLE loop takes a controller mutex. The adapter list is written only on the
// BLE loop.
//
// Test seams: createForTesting(options) makes a fresh controller that is not
// the process-wide one (never reached by sensor::terminate);
// uninit() shuts it down like terminate does, but leaves the logger running.
// SensorControllerOptions replaces the loop factory, the thread starter,
// the shutdown bounds and the replay and profile shutdown hooks, e.g.
//
//   SensorControllerOptions options;
//   options.workerWaitLimit = 100ms;
//   auto controller = SensorControllerImpl::createForTesting(options);
//   controller->beginWorker();        // a worker that never ends
//   controller->uninit();             // returns after about 100 ms
//
// Scenarios of the process-wide object (getInstance, sensor::terminate) need
// a process of their own (the tests use death tests).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Adapter.h"
#include "EventLoop.h"
#include "SensorController.h"
#include "SensorMultiSync.h"
#include "locks/CheckedMutex.h"

namespace sensor {

struct SensorControllerOptions {
    // Makes each loop ("ble", "callback", "param"); kev::EventLoop::create by
    // default. Throwing here stands for a loop thread that cannot start.
    std::function<std::shared_ptr<kev::EventLoop>(const std::string& name)> makeLoop;
    // Starts one worker thread running `body`; throws when the thread cannot
    // start. By default a listed library thread (LibraryThreads), which
    // termination joins.
    std::function<void(std::function<void()> body)> startThread;
    // Bounds of shutdown: the wait for worker threads, and for replays.
    std::chrono::milliseconds workerWaitLimit{2000};
    std::chrono::milliseconds replayWaitLimit{2000};
    std::chrono::milliseconds replayPollInterval{50};
    // The replay engine: stop every replay, and count those not finished.
    // Empty: BinReplay's stopAll and activeCount.
    std::function<void()> stopAllReplays;
    std::function<int()> activeReplayCount;
    // Shuts one registered profile down during shutdown. Empty: the
    // profile's own shutdown (see shutdownProfile).
    std::function<void(const std::string& address, const std::shared_ptr<SensorProfile>& profile)> shutdownProfile;
};

class SensorControllerImpl : public SensorController, public std::enable_shared_from_this<SensorControllerImpl> {
    struct Key {};

public:
    // The process-wide controller, created and initialised on first use;
    // null when none exists and the process is exiting.
    static std::shared_ptr<SensorControllerImpl> getInstance();
    // The process-wide controller if there is one; never makes one. What the
    // profiles' threads ask, which may run during exit or after termination.
    static std::shared_ptr<SensorControllerImpl> existing();
    // A fresh, initialised controller that is not the process-wide one.
    static std::shared_ptr<SensorControllerImpl> createForTesting(SensorControllerOptions options = {});

    SensorControllerImpl(Key, SensorControllerOptions options);
    ~SensorControllerImpl() override;
    SensorControllerImpl(const SensorControllerImpl&) = delete;
    SensorControllerImpl& operator=(const SensorControllerImpl&) = delete;

    // ---- SensorController ----------------------------------------------
    void setDelegate(std::shared_ptr<SensorControllerDelegate> delegate) override;
    bool isEnable() override;
    bool isScanning() override;
    bool startScan(int periodMs) override;
    bool stopScan() override;
    void scanOnce(int periodMs, DeviceListCompletion completion) override;
    BLEDevice getScannedDevice(const std::string& address) override;
    std::shared_ptr<SensorProfile> requireSensor(const BLEDevice& device) override;
    std::shared_ptr<SensorProfile> getSensor(const std::string& address) override;
    std::vector<std::shared_ptr<SensorProfile>> getSensors() override;
    std::vector<std::shared_ptr<SensorProfile>> getConnectedSensors() override;
    std::vector<BLEDevice> getConnectedDevices() override;
    std::string getVersion() override;
    void log(const std::string& message, const std::string& level) override;
    void getParam(const std::string& key, TextCompletion reply) override;
    void setParam(const std::string& key, const std::string& value, TextCompletion reply) override;
    // SensorControllerMulti.cpp; the work itself is SensorMultiSync's.
    void multiStartDataNotification(const std::vector<std::shared_ptr<SensorProfile>>& profiles, int timeoutMs,
                                    int dispersionThresholdMs, int maxAttempts, MultiCompletion completion) override;
    void multiStopDataNotification(const std::vector<std::shared_ptr<SensorProfile>>& profiles, int timeoutMs,
                                   MultiCompletion completion) override;
    // SensorControllerWorkers.cpp. A worker that cannot start answers its
    // callers "Error: worker thread could not start" and leaves no flag set.
    void checkSetupDongle(TextCompletion completion) override;
    void parseBinToCsv(const std::string& binPath, const std::string& csvPath, TextCompletion completion) override;
    BinFileInfo getBinFileInfo(const std::string& path) override;
    void onSuspend() override;
    // What checkSetupDongle answers, computed on the calling thread.
    std::string dongleStatusText();
    // SensorControllerReplay.cpp.
    std::shared_ptr<SensorProfile> replayBinFile(const std::string& path, const std::string& deviceId, int realtime,
                                                 int delegateWaitMs) override;
    std::vector<std::shared_ptr<SensorProfile>> multiReplayBinFile(
        const std::vector<std::pair<std::string, std::string>>& items, int realtime, int delegateWaitMs) override;
    std::string pauseBinReplay(const std::string& deviceId) override;
    std::string resumeBinReplay(const std::string& deviceId) override;
    std::string stopBinReplay(const std::string& deviceId) override;

    // ---- loops and answers -----------------------------------------------
    // Empty before initialisation (and when it failed); stopped loops stay
    // reachable after shutdown.
    std::shared_ptr<kev::EventLoop> bleLoop() const;
    std::shared_ptr<kev::EventLoop> callbackLoop() const;
    std::shared_ptr<kev::EventLoop> paramLoop() const;

    // Calls completion(text, "") on the callback loop, or at once on this
    // thread when there is no callback loop or it no longer takes tasks.
    // Answers reach their completions in the order they were handed in.
    void replyOnCallbackLoop(TextCompletion completion, std::string text);

    bool isTerminated() const { return terminated.load(); }
    std::shared_ptr<SensorControllerDelegate> currentDelegate() const;

    // ---- multi-sensor operations, one after another ----------------------
    // Runs `operation` now when none is running, else queues it. Every
    // operation calls runNextMultiOperation when it has finished.
    void submitMultiOperation(std::function<void()> operation);
    void runNextMultiOperation();

    // ---- worker threads (dongle checks, CSV conversions) -----------------
    // Counts a worker in; false (nothing counted) once terminated.
    bool beginWorker();
    // Counts a worker out and wakes a shutdown waiting for workers.
    void endWorker();
    // Starts `body` on a worker thread counted by beginWorker and
    // endWorker. False when terminated or when the thread cannot start; then
    // nothing is counted and `body` never runs.
    bool startWorker(std::function<void()> body);

    // ---- adapters (BLE loop) ---------------------------------------------
    // Refills the adapter list from the backend selection; a synchronous task
    // on the BLE loop (or inline when already on it).
    void rebuildAdapters();
    // A copy of the adapter list.
    std::vector<SensorBLE::Adapter> adapterList() const;

    // The longest termination takes with the sensors registered now: the
    // workers' and replays' ends, every profile's shutdown one after another,
    // the synchronised starts' threads, the last join of the library's
    // threads, the simulated radio's threads and the log's last flush.
    std::chrono::milliseconds terminationBound();

    // Shuts the controller down (what sensor::terminate runs, without the
    // logger). Runs once; later calls do nothing.
    void uninit();

    // ---- for the profile ---------------------------------------------------
    // The name up to its first "(", lower-cased; nothing trimmed.
    static std::string normalizedDeviceName(const std::string& name);
    // Threads of a synchronised multi-sensor start or stop at work.
    int multiSyncInFlight() const { return multiInFlight.load(); }
    // Registered profiles in states 1 to 3 whose normalized name equals `normalized`.
    int countActiveSensorsByName(const std::string& normalized);

    // The scan period's bounds, in ms.
    static constexpr int kMinScanPeriodMs = 2000;
    static constexpr int kMaxScanPeriodMs = 30000;
    static int clampScanPeriod(int periodMs);

private:
    friend void runTermination(const std::shared_ptr<SensorControllerImpl>& controller);
    friend class SensorMultiSync;  // counts its workers in multiInFlight

    void init();
    void setupAdapters();   // BLE loop
    void fillAdapters();    // BLE loop
    // Hooks the scan and the profile fill in: shutting one registered profile
    // down, ending every scan at shutdown, and telling a registered profile
    // that the backend changed.
    void shutdownProfile(const std::string& address, const std::shared_ptr<SensorProfile>& profile);
    void stopScanForShutdown();
    void refreshProfileBackend(const std::shared_ptr<SensorProfile>& profile);
    void stopLoopsForDiscard();
    // Scanning (SensorControllerScan.cpp). The adapter scan is started and
    // stopped with scanControlMutex held.
    void startAdapterScan(int periodMs);
    void stopAdapterScan();
    void onAdapterScanFound();
    void onAdapterScanStopped(const std::string& adapterId);
    void onScanTick();
    void finishScanOnce();
    std::vector<BLEDevice> collectScanResults(int* total = nullptr);
    void publishScanResults(const std::vector<BLEDevice>& list, bool force, bool always);
    SensorBLE::Peripheral findScannedPeripheral(const std::string& address);
    // Posts to the callback loop a task that runs only while the controller lives.
    void postToCallbackLoop(std::function<void(SensorControllerImpl&)> task);
    std::string computeGetParam(const std::string& key);
    std::string computeSetParam(const std::string& key, const std::string& value);
    std::string setBackEnd(const std::string& value);
    void dispatchParam(std::function<std::string(SensorControllerImpl&)> compute, TextCompletion reply);
    // Synchronised operations (SensorControllerMulti.cpp): the bodies that
    // run when their turn comes, and the check of each named sensor.
    void runMultiStart(const std::vector<std::shared_ptr<SensorProfile>>& profiles, int timeoutMs, int thresholdMs,
                       int maxAttempts, const MultiCompletion& completion);
    void runMultiStop(const std::vector<std::shared_ptr<SensorProfile>>& profiles, int timeoutMs,
                      const MultiCompletion& completion);
    void validateMultiTargets(const std::vector<std::shared_ptr<SensorProfile>>& profiles, bool starting,
                              std::vector<MultiTarget>& valid, MultiResult& refused);
    // The application's completion behind one that first lets the next
    // queued operation run.
    MultiCompletion finishingCompletion(MultiCompletion completion);
    // A registered sensor of that address is streaming (replays refuse it).
    bool isStreamingSensor(const std::string& deviceId);
    // Bodies of the worker threads; they do nothing once the controller is gone.
    static void runDongleCheck(const std::weak_ptr<SensorControllerImpl>& weak, TextCompletion completion);
    static void runCsvConversion(const std::weak_ptr<SensorControllerImpl>& weak, const std::string& binPath,
                                 const std::string& csvPath, TextCompletion completion);

    // Tests reach the fields through a struct of this name of their own.
    friend struct SensorControllerTestAccess;

    SensorControllerOptions options;
    std::atomic<bool> uninitDone{false};

    // Fields, in the order the design lists them.
    sensor::Mutex scanMutex{"SensorControllerImpl.scanMutex"};
    std::atomic<bool> scanOnceActive{false};
    std::map<std::string, BLEDevice> singleScanDevices;
    std::vector<DeviceListCompletion> singleScanCallbacks;
    std::shared_ptr<kev::Timer> singleScanTimer;
    // Written only on the BLE loop, under adaptersMutex (held only to copy or
    // assign); adapterCount mirrors its size for lock-free readers.
    std::vector<SensorBLE::Adapter> adapters;
    mutable sensor::Mutex adaptersMutex{"SensorControllerImpl.adaptersMutex"};
    std::atomic<std::size_t> adapterCount{0};
    std::weak_ptr<SensorControllerDelegate> delegate;
    mutable sensor::Mutex delegateMutex{"SensorControllerImpl.delegateMutex"};
    std::shared_ptr<kev::EventLoop> bleLoop_;
    std::shared_ptr<kev::EventLoop> callbackLoop_;
    std::shared_ptr<kev::EventLoop> paramLoop_;
    std::map<std::string, std::shared_ptr<SensorProfile>> sensors;
    std::map<std::string, BLEDevice> scannedDevices;
    sensor::Mutex registryMutex{"SensorControllerImpl.registryMutex"};
    std::atomic<bool> terminated{false};
    std::shared_ptr<kev::Timer> scanTimer;
    std::atomic<bool> continuousScan{false};
    sensor::Mutex scanControlMutex{"SensorControllerImpl.scanControlMutex"};
    std::vector<std::string> lastPublished;
    std::atomic<int> multiInFlight{0};
    sensor::Mutex multiMutex{"SensorControllerImpl.multiMutex"};
    bool multiRunning = false;
    std::deque<std::function<void()>> multiQueue;
    sensor::Mutex workerMutex{"SensorControllerImpl.workerMutex"};
    std::condition_variable_any workersIdle;
    int workerCount = 0;
    bool dongleCheckRunning = false;
    std::vector<TextCompletion> dongleCheckWaiters;
};

}  // namespace sensor
