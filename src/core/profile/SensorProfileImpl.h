#pragma once
// sensor::SensorProfileImpl: one sensor, from its first hand-out to its last
// holder. It owns the sensor's two event loops (profile loop, data loop),
// their timers, the command channel of the current connection and the lists
// of requests waiting for a running one. Connecting, GATT binding and
// disconnecting live in SensorProfileConnect.cpp.
//
// Every request is answered exactly once: by the request it joined, by a
// reset of the session, or, when the profile is shut down or destroyed, with
// an "Error: ..." text (disconnects with success; data switches queued
// behind a running one hear the state it leaves: off). A request whose task
// its loop will not run (stopping, or the profile gone by then) hears
// "Error: Connect failed", as for a closed sensor.
//
// Threads: the interface may be called from any thread. Everything that
// touches the peripheral's connection runs on the profile loop in posting
// order; backend callbacks only post there. The data loop runs notification
// processing. Tasks, timers and callbacks handed elsewhere hold the weak self
// reference only. No completion and no delegate call runs under a lock of the
// profile. Each profile has loops of its own, so a sensor that blocks its
// loop (a slow backend call) never delays another sensor.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BLEDevice.h"
#include "BinConfig.h"
#include "BinFileUpdate.h"
#include "ByteArray.h"
#include "DeviceInfo.h"
#include "EventLoop.h"
#include "Logger.h"
#include "Peripheral.h"
#include "SensorProfile.h"
#include "StreamTable.h"
#include "BatchDelivery.h"
#include "PacketParser.h"
#include "PacketProcessor.h"
#include "RawPacketQueue.h"
#include "locks/CheckedMutex.h"

namespace sensor {

class SensorCmds;
class SyncWriteGate;
class BinRecordWriter;

class SensorProfileImpl : public SensorProfile, public std::enable_shared_from_this<SensorProfileImpl> {
public:
    // Fixed values of the connection.
    static constexpr int kMinUsableMtu = 81;             // usable payload must be more than 80
    static constexpr int kMtuPauseMs = 1000;             // pause before a too-small payload fails
    static constexpr int kTeardownWaitMs = 3000;         // connect during teardown waits this long
    static constexpr int kTeardownPollMs = 100;
    static constexpr int kDisconnectStopTimeoutMs = 5000;  // data stop before a user disconnect
    static constexpr int kMaxSameTypeOnDongle = 2;

    // Makes no loop and starts no thread. `peripheral` may be empty (replay,
    // or a sensor required before it was scanned); `controllerLoop` is the
    // controller's BLE loop, empty for replay profiles.
    SensorProfileImpl(SensorBLE::Peripheral peripheral, const BLEDevice& device,
                      std::shared_ptr<kev::EventLoop> controllerLoop);
    ~SensorProfileImpl() override;
    SensorProfileImpl(const SensorProfileImpl&) = delete;
    SensorProfileImpl& operator=(const SensorProfileImpl&) = delete;

    // ---- SensorProfile ---------------------------------------------------
    BLEDevice getDevice() override { return device; }
    int getState() override { return state.load(); }
    void setDelegate(std::weak_ptr<SensorProfileDelegate> delegate) override;
    void connect(ProfileCompletion completion) override;
    void disconnect(ProfileCompletion completion) override;
    bool hasStartDataNotification() override { return dataTransferOn.load(); }
    void startDataNotification(int timeoutMs, ProfileCompletion completion) override;
    void stopDataNotification(int timeoutMs, ProfileCompletion completion) override;
    bool hasInit() override;
    void init(int packageSampleCount, int timeoutMs, ProfileCompletion completion,
              int powerRefreshInterval) override;
    void getBatteryLevel(int timeoutMs, BatteryCompletion completion) override;
    void fetchDeviceInfo(int timeoutMs, DeviceInfoCompletion completion) override;
    DeviceInfo getDeviceInfo() override;
    void setParam(int timeoutMs, const std::string& key, const std::string& value,
                  ParamCompletion completion) override;
    void getParam(int timeoutMs, const std::string& key, ParamCompletion completion) override;
    void setAutoReconnect(bool enabled) override;
    void log(const std::string& message, const std::string& level) override;

    // ---- start-up and links ----------------------------------------------
    // Makes the two loops, their threads and the timers once, then hooks the
    // peripheral. Raises std::system_error when a thread cannot start.
    void startEventLoops();
    // The same for a replay profile, without hooking the peripheral; such a
    // profile refuses connect.
    void startReplayEventLoops();
    // False when the peripheral handle is empty.
    bool hookPeripheralCallbacks();
    // Adopts `peripheral` only when the profile has none and it has one.
    bool attachPeripheral(SensorBLE::Peripheral peripheral);
    // True while the delegate object still exists.
    bool hasDelegate();
    // Controller termination: the delegate hears nothing more, the link is
    // closed, waiting requests are answered. Any thread; never raises.
    void shutdown();
    // Ends the two loops after the tasks already given to them and joins
    // their threads (the controller's termination, after shutdown: an
    // unloaded library must leave no thread behind). Later requests are
    // answered without them. Never on one of the profile's own loops.
    void stopLoops();

    // ---- used by the operations of the other profile parts ---------------
    // New family unless the sensor reported a classic name prefix (bit 31 of
    // the feature map wins over the name).
    bool isNewDeviceFamily();
    // Posts the answer to the profile loop (else the controller's callback
    // loop), which gives it also when the profile is gone by then. Without
    // a loop that takes it, it answers on the caller's thread.
    void deliverCompletion(ProfileCompletion completion, bool ok, const std::string& text);
    void completeConnectWaiters(bool ok, const std::string& text);
    void completeDisconnectWaiters(bool ok, const std::string& text);
    void completeBatteryWaiters(int level, const std::string& text);
    void completeDeviceInfoWaiters(const DeviceInfo& info, const std::string& text);
    // Back to the start of a connection (constructor, connect, link loss).
    void resetSession();
    // Starts a connection (automatic: by reconnection, which keeps its own
    // bookkeeping). False when none could be started.
    bool startConnect(bool automatic);

    const std::string& address() const { return addressKey; }
    std::shared_ptr<kev::EventLoop> profileEventLoop() const;
    std::shared_ptr<kev::EventLoop> dataEventLoop() const;
    std::shared_ptr<SensorCmds> commandChannelOf() const;
    std::map<std::string, std::string> filterSwitchesCopy() const;
    std::map<std::string, std::string> notifySwitchesCopy() const;
    std::uint32_t getFeatureMap() const { return featureMap.load(); }
    // The thirteen stream records, the combined IMU record, their buffer pool
    // and the stream mutex.
    StreamTable& streams() { return streamTable; }

    // Test seams: the feature map and the reported device name decide the
    // family before initialisation exists to fill them.
    void setFeatureMapForTesting(std::uint32_t map) { featureMap.store(map); }
    void setReportedNameForTesting(const std::string& name);

    // ---- initialisation (SensorProfileInit.cpp, InitSteps.cpp) ------------
    // A step answers (value, text): it succeeded when the text is empty and
    // the value is above 0.
    using StepCompletion = std::function<void(int value, const std::string& text)>;
    // What initialisation applied, read by parameter changes later.
    struct EmgApplied {
        bool valid = false;
        int sampleRate = 0, channelMask = 0, packetLimit = 0, resolution = 0, extra = -1;
    };
    struct ImuApplied {
        bool valid = false;
        int flags = 0, mode = 0;
    };
    struct PpgApplied {
        bool valid = false;
        int mode = 0, value = 0, packetByte = 0;
    };
    // Capability lists, ascending; a highest rate is the last entry or 0.
    struct Capabilities {
        std::vector<int> emgRates, emgResolutions, eegRates, ecgRates, imuRates, ppgRates;
        int emgMaxRate = 0, eegMaxRate = 0, ecgMaxRate = 0;
    };
    Capabilities capabilities() const;
    EmgApplied emgApplied() const;
    ImuApplied imuApplied() const;
    PpgApplied ppgApplied() const;
    int getEmgVariant() const { return emgVariant.load(); }
    int getPpgMode() const { return ppgMode.load(); }
    std::uint32_t getNotifySwitchMask() const { return notifySwitchMask.load(); }
    bool isInitSwitchApplied() const { return initSwitchApplied.load(); }
    int getPowerRefreshInterval() const { return powerRefreshInterval.load(); }
    // The mask of the current switches (stored in notifySwitchMask).
    std::uint32_t buildNotifySwitchMask();
    // Reply of the mask the init sends: (0, "setDataNotifySwitch error") on
    // a failure code, else (the mask, empty text).
    void onInitSwitchReply(int code, const StepCompletion& done);
    // Runs `setDataNotifySwitch` with the current mask (queryMap false) or
    // reads the feature map (true).
    void requestFeatures(bool queryMap, int timeoutMs, StepCompletion done);
    // Wait after the function switch before the EMG configuration (500 ms).
    static void setFunctionSwitchSettleMsForTesting(int ms);
    // The next init behaves as if its worker thread could not be started.
    static void failNextInitWorkerStartForTesting();
    // Opens delivery to the delegate as a started data transfer does.
    void setDataTransferOnForTesting(bool on) { dataTransferOn.store(on); }

    // ---- device information and battery (SensorProfileDeviceInfo.cpp,
    // SensorProfileBattery.cpp) ------------------------------------------
    // onDeviceInfoChanged with a copy of the device information.
    void notifyDeviceInfoChanged();
    // The BLE backend setting changed.
    void refreshDeviceInfo();
    void notifyBatteryLevel(int level);
    // One GET_BATTERY_LEVEL: (level, empty) or (-1, "get battery level failed").
    void requestBatteryLevel(int timeoutMs, BatteryCompletion completion);
    // Profile loop: one periodic query, skipped while busy.
    void pollBatteryLevel();
    void startBatteryRefresh();
    void requestBatteryOnce();
    // The reporting rule applied to one reading of 0 or more.
    void applyBatteryReading(int level);
    int lastReportedBatteryLevel() const { return lastBatteryLevel.load(); }

    // ---- stream records (SensorProfileStreams.cpp) -----------------------
    // Records change only under streams().mutex().
    // Moves a configured record into its slot (locks the stream mutex).
    void placeStreamRecord(int slot, StreamRecord&& record);
    // A copy of a slot's descriptor (locks).
    StreamDescriptor streamDescriptor(int slot);
    // Hands a record's ready batches to onSensorData at once; the caller
    // holds the stream mutex, so the delegate runs under it. Only for tests:
    // the processing loops defer delivery until they have released the mutex
    // (PacketProcessor), so the application never runs under it.
    void deliverBatches(StreamRecord& record);
    // True on the thread that is inside this profile's onSensorData or a
    // loss report's onMessage: a switch of the data transfer asked from
    // there is refused, as the switch waits for the parser to drain and the
    // parser is the thread that asks (its pass ends after the delivery).
    bool deliveringSensorData() const { return delivery.deliveringOnThisThread(); }
    void setStreamBaseTime(std::int64_t ms);
    void setStreamBaseTimeNow();
    void rebaseStreamClocks(std::int64_t ms);
    std::uint32_t maxStreamElapsedMs();

    // ---- parameters and modality configuration (SensorProfileParams.cpp,
    // ModalityConfig.cpp) ----------------------------------------------------
    // A setter's answer: "OK" or a failure text.
    using SetterDone = std::function<void(const std::string& text)>;
    using Setter = std::function<void(int timeoutMs, SetterDone done)>;
    // The (key, value) pairs that were answered "OK", oldest change first;
    // replayed after an automatic reconnection.
    std::vector<std::pair<std::string, std::string>> appliedParamsCopy() const;
    // The capture file asked for by DEBUG_BLE_DATA_PATH: (requested, path).
    std::pair<bool, std::string> captureRequest() const;
    // Runs `setter` with streaming paused around it when it runs.
    void applyWithStreamPause(Setter setter, int timeoutMs, ParamCompletion completion);
    // Sends the current stream switches (subscription family) and restarts
    // streaming (restart); answers (label, empty), "OK" or an "ERROR: " text.
    void resyncDataSwitch(bool restart, bool subscriptionFamily, const std::string& label, int timeoutMs,
                          ParamCompletion completion);
    void setEegSampleRate(int rate, int timeoutMs, SetterDone done);
    void setEmgSampleRate(int rate, int timeoutMs, SetterDone done);
    void setEmgResolution(int resolution, int packetCap, int timeoutMs, SetterDone done);
    void setImuSampleRate(int rate, int timeoutMs, SetterDone done);
    void setPpgSampleRate(int rate, int timeoutMs, SetterDone done);
    // Wait after the sensor answered the function switch before the answer
    // goes out (500 ms).
    static void setParamSettleMsForTesting(int ms);
    std::size_t settleWaitCountForTesting() const {
        std::lock_guard lock(linkMutex);
        return settleWaits.size();
    }

    // ---- capture recording (SensorProfileCapture.cpp) ---------------------
    // One recorder per profile: opened at link binding and at the start of
    // streaming, finished at the stop of streaming and at every loss of the
    // link. Without a requested path the capture is a temporary file that
    // is removed when finished; with one, the recorder writes into it, or
    // the temporary capture is copied or appended to it when finished (and
    // kept, with a WARNING naming it, when that fails). A path requested
    // while it opens is followed once it is open. Any thread.
    void openRecorder();
    // SessionEnds forgets the packets the fallback holds; SessionGoesOn (a
    // new file follows) keeps them in their order, reading back those that
    // wait in the closing file.
    enum class RecorderEnd { SessionEnds, SessionGoesOn };
    void finishRecorder(RecorderEnd end = RecorderEnd::SessionEnds);
    // The capture's first failed write is logged (WARNING, path and reason)
    // and told to the delegate's onMessage on the profile loop, once.
    void watchWriteFailure(BinRecordWriter& writer, const std::string& path);
    // Posts `text` to the delegate's onMessage on `loop`, unless the
    // profile is gone by then; holds no reference to the profile meanwhile.
    static void tellDelegateOnLoop(const std::weak_ptr<SensorProfileImpl>& weak,
                                   const std::shared_ptr<kev::EventLoop>& loop, const std::string& text);
    void writeConfigRecord();
    void recordTextEvent(const std::string& text, std::uint64_t prefix);
    // A data notification's record: its file offset, -1 without a recorder.
    std::int64_t recordDataPacket(const dax::bytearray& bytes, std::uint64_t prefix);
    // The controller's suspend: an event record, flushed to disk.
    void recordSuspendEvent();
    // The requested capture path: set (restarting a running recorder into
    // it unless it already writes there) or cleared (a running recorder
    // keeps running).
    void requestCapturePath(const std::string& path);
    void clearCapturePath();
    // Runs `hook` on the opener's thread in openRecorder, once the capture
    // is open and before the recorder is published (empty: none).
    static void setBeforeRecorderPublishedForTesting(std::function<void()> hook);
    // The file the requested capture is recorded to (DEBUG_BLE_DATA_PATH):
    // the requested path, or the file this sensor went to when another
    // writer held it; empty without a request.
    std::string requestedCapturePath() const;
    // Opens the requested capture file `target` for a session of this
    // sensor, or, when another writer holds it, a new file beside it (told
    // as redirectCapture tells it). The file opened goes to `path`. Not
    // open, with `held` set, when the target is held and no file beside it
    // can be made: the caller finds the session a file and redirects to it.
    BinUpdate openCaptureTarget(const std::string& target, std::string& path, bool& held);
    // The request for `target`, held by another writer, is recorded to
    // `path` from now on (while it stays the request): a WARNING and the
    // delegate's onMessage name both, and DEBUG_BLE_DATA_PATH reads `path`.
    void redirectCapture(const std::string& target, const std::string& path);
    // A running recorder not yet writing the requested `path` goes on in
    // it (the temporary capture kept at exit meanwhile); without a recorder
    // nothing changes.
    void moveRecorderTo(const std::string& path);
    // Hands what the recorder holds to its file (FLUSH_BLE_DATA).
    void flushRecorder();
    // The file the running recorder writes, empty without one.
    std::string recordingPath() const;
    BinConfig buildConfigRecord();
    // True while a capture-recovery thread is running for this profile.
    bool isCaptureRecoveryRunning();
    // The next capture-recovery thread fails to start.
    static void failNextCaptureRecoveryStartForTesting();
    // How long a stop waits for the capture-recovery thread to end (2 s);
    // zero restores it.
    static void setCaptureRecoveryExitWaitForTesting(std::chrono::milliseconds wait);
    // The longest shutdown() takes: the link's close (every backend bounds
    // it at kLinkCloseBound), the capture recovery's stop (its wait, then
    // its join) and the capture's close.
    static constexpr std::chrono::milliseconds kLinkCloseBound{5000};
    static std::chrono::milliseconds shutdownBound();
    // A packet as the full raw queue refuses it (captureOffset -1: not captured).
    void parkRefusedPacketForTesting(dax::bytearray bytes, std::int64_t captureOffset) {
        fallback.takeRefused(std::move(bytes), captureOffset);
    }
    std::size_t parkedOffsetCount() const { return fallback.offsets(); }

    // ---- supervision and reconnection (SensorProfileSupervision.cpp,
    // SensorProfileReconnect.cpp) ------------------------------------------
    // The times of the link watch; tests shorten them.
    struct SupervisionTiming {
        int tickMs = 1000;             // supervision tick
        int probeSilenceMs = 10000;    // data silence before a liveness probe
        int probeRetryMs = 2000;       // next probe after a failed one
        int probeOkMs = 30000;         // next probe after a good one
        int probeTimeoutMs = 2000;     // the probe command's time-out
        int recoveryWatchMs = 40000;   // link back, stream not: check again after
        int backstopMs = 3000;         // disconnected this long: the tick may reconnect
        int recentTimeoutMs = 30000;   // ... when a command timed out this recently
        int workerPollMs = 100;        // recovery worker's waits
        int handshakePolls = 100;      // onAutoReconnect answer: polls of workerPollMs
        int parseStallMs = 5000;       // packets pending without decode progress: a stall
    };
    static SupervisionTiming supervisionTiming();
    static void setSupervisionTimingForTesting(const SupervisionTiming& timing);
    // The next recovery worker or onAutoReconnect thread fails to start.
    static void failNextRecoveryThreadStartsForTesting(bool worker, bool handshake);
    static constexpr int kProbeFailureLimit = 2;
    static constexpr int kChannelFailureLimit = 3;
    static constexpr int kRecoveryStuckLimit = 3;
    // A stall with more packets pending than this clears the raw queue.
    static constexpr std::size_t kParseStallClearPackets = 1500;
    static constexpr int kRecoveryCommandTimeoutMs = 10000;

    // Starting streaming: the stamps reset and the tick (re)starts.
    void startSupervisionTick();
    // Each completion of the periodic battery query (profile loop).
    void onCommandChannelCheck(bool ok);
    // The half-dead-link rule: disconnect and reconnect (states 2 and 3).
    void forceReconnect(const std::string& reason);
    // A synchronised stop succeeded: nothing is pending recovery.
    void cancelRecoveryWatch();
    // A data notification arrived now.
    void noteDataArrived() { lastDataMs.store(nowMs()); }
    int reconnectAttemptCount() const { return reconnectAttempts.load(); }
    bool isReconnectScheduled() const { return reconnectScheduled.load(); }
    bool isRecoveryPending() const { return recoveryPending.load(); }
    bool isRecoveryWorkerRunning() const { return recoveryWorkerRunning.load(); }
    int probeFailureCount() const { return probeFailures.load(); }
    int channelFailureCount() const { return channelFailures.load(); }
    void setRestoreStreamingForTesting(bool on) { restoreStreaming.store(on); }
    // As after a successful init: a recovery replays it with these values.
    void rememberInitForTesting(int packageSampleCount, int timeoutMs) {
        rememberedPackageSampleCount.store(packageSampleCount);
        rememberedInitTimeoutMs.store(timeoutMs);
        initRemembered.store(true);
    }
    void setLastDataMsForTesting(std::int64_t ms) { lastDataMs.store(ms); }
    // ---- data switch (SensorProfileDataSwitch.cpp) -----------------------
    // The synchronised start and stop: the calling thread waits at `gate`
    // for the other sensors' callers, then the switch is written (so call
    // from a thread of its own, never from a loop; the command's time-out
    // starts after the gate). Refused at once with "Switch data transfer
    // too fast" while a switch is in flight, without arriving at the gate.
    void startDataNotificationSynced(std::shared_ptr<SyncWriteGate> gate, int timeoutMs, ProfileCompletion completion);
    void stopDataNotificationSynced(std::shared_ptr<SyncWriteGate> gate, int timeoutMs, ProfileCompletion completion);
    // Once per processing pass (data loop): restarts a stream whose gap in
    // packet indices stays unresolved for longer than the stall limit.
    void checkStreamStall();
    std::int64_t stallSinceMs() const { return parser.stallSinceMs.load(); }
    bool isStreamRestartInProgress() const { return streamRestartInProgress.load(); }
    std::uint32_t switchToken() const { return currentSwitchToken.load(); }
    // A start or stop of the data stream is under way.
    bool isSwitchInFlight() const { return switchInFlight.load(); }
    // Test seams: the stop paths' drain wait (5 s, polled every 100 ms), the
    // stall age that restarts a stream (5000 ms), and the switch counter.
    static void setDrainWaitForTesting(int limitMs, int pollMs);
    static void setStallRestartMsForTesting(int ms);
    // Runs `hook` on the caller's thread in a subscription start, once it
    // has seen the link still up and before the stream begins (empty: none).
    static void setBeforeStreamBeginForTesting(std::function<void()> hook);
    void setSwitchCounterForTesting(std::uint32_t value) { switchCounter.store(value); }

    // ---- notification intake (SensorProfileIntake.cpp) -------------------
    // Replay and CSV: a packet for the raw queue (waits for room, dropped
    // when the profile closes), and the start of the processing loop that
    // suits the recorded sensor's family.
    void enqueueRawPacket(dax::bytearray bytes);
    void schedulePacketProcessing();
    void setReplayCommandFamily(bool on) { replayCommandFamily.store(on); }
    std::size_t rawQueueSize() const { return rawQueue.size(); }
    std::size_t fallbackPacketCount() const { return fallback.packets(); }
    std::uint64_t fallbackDroppedCount() const { return fallback.dropped(); }
    // Empties the raw queue into the result, oldest first.
    std::vector<dax::bytearray> takeRawQueueForTesting() {
        std::vector<dax::bytearray> out;
        rawQueue.takeAll(out);
        return out;
    }
    bool isParserIdle() const { return processor.parserIdle.load(); }
    std::int64_t lastDataReceivedMs() const { return lastDataMs.load(); }
    std::int64_t lastDecodeProgress() const { return parser.lastDecodeProgressMs.load(); }

private:
    struct TimedWait {
        std::int64_t deadlineMs = 0;
        ProfileCompletion completion;
    };
    enum class Loop { Profile, Data };

    // ---- helpers -----------------------------------------------------------
    void logLine(LogLevel level, const std::string& text);
    std::shared_ptr<SensorProfileDelegate> lockDelegate();
    // The one place the state changes: exchange, log "from -> to (reason)";
    // with `notify` the delegate hears the state read back (its errors are
    // swallowed). Returns the previous state.
    int changeState(int to, const char* reason, bool notify);
    void notifyStateChanged();
    SensorBLE::Peripheral currentPeripheral() const;
    // A copy of a loop, timer or channel member, taken under linkMutex.
    template <class T> std::shared_ptr<T> locked(const std::shared_ptr<T>& member) const {
        std::lock_guard lock(linkMutex);
        return member;
    }
    static std::int64_t nowMs();
    // Runs `task` on the profile loop after `delay` (a sensor settling after
    // a switch), on a one-shot timer of its own: a second wait never
    // replaces the first and drops its continuation. Without a loop, after
    // a sleep on the caller's thread.
    // `refuse` answers instead when the profile is shut down, destroyed or
    // its loop stopping, so the request behind the wait is answered once
    // either way: whoever takes the wait from the list answers it.
    void runAfterSettle(std::chrono::milliseconds delay, kev::Task task, std::function<void()> refuse);
    // Takes the wait of this timer from the list; false when a refusal or
    // the task took it first.
    bool takeSettleWait(const std::shared_ptr<kev::Timer>& timer);
    // Cancels every settle wait and answers each with its refusal.
    void refuseSettleWaits();
    bool postToProfileLoop(std::function<void(const std::shared_ptr<SensorProfileImpl>&)> task);
    // Posts the task of a request. When the loop refuses it (stopping) or
    // the profile is gone by the time it comes up, `refuse` answers the
    // request instead, so it is answered once either way. False only
    // without a loop: nothing ran, the caller answers.
    bool postRequest(std::function<void(const std::shared_ptr<SensorProfileImpl>&)> task,
                     std::function<void()> refuse);
    // Answers every request still waiting (shutdown, destruction, the loops
    // stopped), settle waits included, directly.
    void answerAllWaiting();
    // Takes the waits of one list (connectWaits or teardownWaits, with their
    // armed flag) and answers each "Error: Connect failed".
    void failTimedWaits(std::vector<TimedWait>& waits, bool& armed);
    // Arm the next check of the connect or teardown wait; on a stopped loop
    // they fail the waits instead, since no check would ever answer them.
    void pollConnectWait(const std::shared_ptr<kev::Timer>& timer);
    void pollTeardownWait(const std::shared_ptr<kev::Timer>& timer);
    // Runs `check` on the loop after `period`; false when the loop is stopped.
    bool armPoll(const std::shared_ptr<kev::Timer>& timer, std::chrono::milliseconds period,
                 void (SensorProfileImpl::*check)());
    // Ends the connect waits and the callers queued behind the attempt:
    // "Error: Connect failed".
    void failConnectWaits();
    // The data switch reset, the reconnection schedule and the notification
    // intake, as the connection calls them.
    void resetDataSwitch();
    void scheduleAutoReconnect();
    void onDataNotification(const dax::bytearray& data);
    void onConnectionParameters(double intervalMs, int latency, int timeoutMs);
    void makeLoops(bool hook);

    // ---- initialisation internals ----------------------------------------
    struct InitTask;
    struct StepWait;
    void runInitSequence(const std::shared_ptr<InitTask>& task);
    // The init worker's wait for one step's answer; false once closing.
    // Shutdown wakes it at once (wakeInitWorker), so an unload need not
    // wait for the worker to notice.
    bool awaitStep(const std::shared_ptr<StepWait>& wait);
    void wakeInitWorker();
    sensor::Mutex stepWaitMutex{"SensorProfileImpl.stepWaitMutex"};
    std::shared_ptr<StepWait> activeStepWait;  // stepWaitMutex
    // Runs one step and waits for its answer (true: it succeeded). Closing
    // ends the wait with false and an empty text.
    bool runInitStep(const std::function<void(StepCompletion)>& step, std::string& text);
    // Waits for a step whose outcome is not looked at; false when closing.
    bool runUncheckedStep(const std::function<void(StepCompletion)>& step);
    void finishInit(const std::shared_ptr<InitTask>& task, bool ok, const std::string& text);
    void onInitCompleted(bool ok, const std::string& text, int packageSampleCount, int timeoutMs);
    void resetInitState();
    bool isSubscriptionFamily();
    void initEMG(int packageSampleCount, int timeoutMs, StepCompletion done);
    void initEEG(int packageSampleCount, int timeoutMs, StepCompletion done);
    void initECG(int packageSampleCount, int timeoutMs, StepCompletion done);
    void initIMU(int packageSampleCount, int timeoutMs, StepCompletion done);
    void initPPG(int packageSampleCount, int timeoutMs, StepCompletion done);
    void initBRTH(int packageSampleCount, int timeoutMs, StepCompletion done);
    void initMagAngle(int packageSampleCount, int timeoutMs, StepCompletion done);
    // The EMG configuration and the package-id command that end initEMG.
    void sendEmgConfig(const EmgApplied& config, bool newFamily, int timeoutMs, StepCompletion done);
    void afterEmgConfig(bool newFamily, int timeoutMs, StepCompletion done);
    // Steps of records the worker builds itself.
    void gestureStep(int packageSampleCount, int timeoutMs, StepCompletion done);
    void impedanceStep(int packageSampleCount, int timeoutMs, StepCompletion done);
    void eulerStep(int packageSampleCount, int timeoutMs, StepCompletion done);
    void quaternionStep(int packageSampleCount, int timeoutMs, StepCompletion done);
    void accelerometerStep(int packageSampleCount, int timeoutMs, StepCompletion done);
    void gyroscopeStep(int packageSampleCount, int timeoutMs, StepCompletion done);
    void ppgInfoStep(int packageSampleCount, int timeoutMs, StepCompletion done);
    void buildMotionRecord(int slot);
    // The channel count and rate of a slot (locks the stream mutex).
    std::pair<int, float> slotShape(int slot);
    // A fresh record with the address and device name filled in.
    StreamRecord freshRecord();
    std::string modelNumberText();
    bool switchIs(const std::string& key, const std::string& value);
    void setNotifySwitch(const std::string& key, const std::string& value);
    void clearFilterSwitches();
    template <class F> void updateInfo(F&& f) {
        std::lock_guard lock(infoMutex);
        f(deviceInfo);
    }

    // ---- data switch internals -------------------------------------------
    // Claims the switch: its token, or 0 while another switch is in flight.
    std::uint32_t admitSwitch();
    enum class SwitchKind { Start, Stop };
    // Runs the switch, or queues its caller for the answer of the one in flight.
    void switchOrQueue(SwitchKind kind, int timeoutMs, ProfileCompletion completion);
    // Runs the switch through `gate`, or refuses it while another is in flight.
    void switchSynced(SwitchKind kind, std::shared_ptr<SyncWriteGate> gate, int timeoutMs,
                      ProfileCompletion completion);
    void runSwitch(SwitchKind kind, std::uint32_t token, std::shared_ptr<SyncWriteGate> gate, int timeoutMs,
                   ProfileCompletion completion);
    void runStart(std::uint32_t token, std::shared_ptr<SyncWriteGate> gate, int timeoutMs,
                  ProfileCompletion completion);
    void runStop(std::uint32_t token, std::shared_ptr<SyncWriteGate> gate, int timeoutMs,
                 ProfileCompletion completion);
    void startBySubscription(std::uint32_t token, const std::shared_ptr<SyncWriteGate>& gate,
                             const ProfileCompletion& completion);
    void stopByUnsubscription(std::uint32_t token, const std::shared_ptr<SyncWriteGate>& gate,
                              const ProfileCompletion& completion);
    void onStartSwitchReply(std::uint32_t token, int code, const ProfileCompletion& completion);
    void onStopSwitchReply(std::uint32_t token, int code, const ProfileCompletion& completion);
    // What every successful start does once the sensor streams.
    void beginStreaming();
    void releaseDataSwitch(std::uint32_t token);
    void answerPendingSwitches();
    void setDataTransfer(bool on);
    void resetStreamState();
    // Waits (bounded) for the parser to finish what it holds; with
    // `everything`, also for the raw queue and the fallback to run dry.
    // Ends at once when the profile closes (a closing pause): the thread it
    // waits for may be the one terminating, from inside onSensorData.
    void drainWait(bool everything);
    void finishStreamCapture();
    void restartStalledStream();
    int serviceFamily();  // 1 command family, 2 subscription family, 0 other

    // ---- intake internals --------------------------------------------------
    // The capture record of a notification: its file offset, -1 when none.
    std::int64_t captureNotification(const dax::bytearray& bytes);
    void queueLivePacket(dax::bytearray bytes, std::int64_t captureOffset);
    // Posts a processing loop to the data loop (shared: the command family's
    // CRC-16 channel); a loop posted earlier ends at its next turn.
    void startProcessing(bool shared);
    static void runProcessing(const std::weak_ptr<SensorProfileImpl>& weak, std::uint64_t chain, bool shared);

    // What the parser and the processing loops need of the profile.
    class ParserLink : public ParserHost {
    public:
        explicit ParserLink(SensorProfileImpl& profile) : profile_(profile) {}
        bool dataTransferOn() const override;
        std::uint32_t featureMap() const override;
        bool spo2SwitchOn() const override;
        bool ppgSwitchOn() const override;
        bool newDeviceFamily() const override;
        int impedanceChannels() const override;
        void onLossMessage(const std::string& text) override;

    private:
        SensorProfileImpl& profile_;
    };
    class ProcessorLink : public ProcessorHost {
    public:
        explicit ProcessorLink(SensorProfileImpl& profile) : profile_(profile) {}
        const std::atomic<bool>& closingFlag() const override { return profile_.closing; }
        bool dataTransferOn() const override { return profile_.packetsWanted(); }
        bool framedDataChannel() const override { return (profile_.notifySwitchMask.load() & 0x80000000u) != 0; }
        void checkStreamStall() override { profile_.checkStreamStall(); }
        bool forwardReply(dax::bytearray reply) override;

    private:
        SensorProfileImpl& profile_;
    };

    // Hands decoded batches and loss reports to the delegate (BatchDelivery's
    // receiver), on the data loop with no lock of ours held.
    class DelegateReceiver : public SampleReceiver {
    public:
        explicit DelegateReceiver(SensorProfileImpl& profile) : profile_(profile) {}
        bool deliveryOpen() const override;
        bool hasListener() const override;
        void receive(const std::vector<SensorData>& batches) override;
        void receiveMessage(const std::string& text) override;

    private:
        SensorProfileImpl& profile_;
    };

    // ---- connection (SensorProfileConnect.cpp) ---------------------------
    void connectOnLoop();
    void onLinkUp();
    bool bindGatt(SensorBLE::Peripheral& peripheral);
    void failConnect();
    void teardownAfterFailure();
    void onPeripheralDisconnected();
    void stopAutoReconnect();
    void scheduleTeardown(ProfileCompletion finish);
    void teardownLink(const ProfileCompletion& finish);
    void closeOnLoop(bool wasStreaming);
    void armConnectWait(std::int64_t deadlineMs, ProfileCompletion completion);
    void checkConnectWait();
    void armTeardownWait(std::int64_t deadlineMs, ProfileCompletion completion);
    void checkTeardownWait();

    // ---- identity and links ----------------------------------------------
    // Guards peripheral, the loops and timers, the channel and UUIDs. Like
    // every lock of the profile, never held while a completion runs or while
    // a channel is released (its destructor answers its pending commands).
    mutable sensor::Mutex linkMutex{"SensorProfileImpl.linkMutex"};
    SensorBLE::Peripheral peripheral;
    const BLEDevice device;
    const std::string addressKey;
    std::shared_ptr<kev::EventLoop> controllerLoop;
    std::shared_ptr<kev::EventLoop> profileLoop;
    std::shared_ptr<kev::EventLoop> dataLoop;
    std::shared_ptr<SensorCmds> commandChannel;
    std::string serviceUuid;
    std::string dataCharUuid;
    std::string cmdCharUuid;
    std::shared_ptr<kev::Timer> supervisionTimer;
    std::shared_ptr<kev::Timer> reconnectTimer;
    std::shared_ptr<kev::Timer> connectWaitTimer;
    // The connect-during-teardown wait has a timer of its own, so that
    // neither wait can cancel (and lose) the other's callers.
    std::shared_ptr<kev::Timer> teardownWaitTimer;
    std::shared_ptr<kev::Timer> batteryRefreshTimer;
    std::shared_ptr<kev::Timer> recoveryWatchTimer;
    struct SettleWait {
        std::shared_ptr<kev::Timer> timer;
        std::function<void()> refuse;
    };
    std::vector<SettleWait> settleWaits;  // runAfterSettle's, until they fire or are refused

    sensor::Mutex delegateMutex{"SensorProfileImpl.delegateMutex"};
    std::weak_ptr<SensorProfileDelegate> delegate;

    // ---- lifecycle flags -------------------------------------------------
    std::atomic<bool> closing{false};
    // A pause until `until` that ends at once when the profile closes. Every
    // wait of the profile's own threads that looks again after a while (the
    // recovery worker's, a stop's drain) pauses here, and shutdown wakes
    // them all at once (wakeClosingPauses): none outlasts the start of
    // termination by a poll interval, however long its interval is.
    void closingPause(std::chrono::steady_clock::time_point until);
    void wakeClosingPauses();
    sensor::Mutex closingPauseMutex{"SensorProfileImpl.closingPauseMutex"};
    std::condition_variable_any closingPauseEnded;
    std::atomic<int> state{kStateDisconnected};
    std::atomic<bool> initInProgress{false};
    std::atomic<bool> dataTransferOn{false};
    // A stop is under way: data transfer is off, but what arrived before the
    // sensor's answer (or the unsubscription) is still parsed and delivered.
    std::atomic<bool> stopDraining{false};
    bool packetsWanted() const { return dataTransferOn.load() || stopDraining.load(); }
    std::atomic<bool> switchInFlight{false};
    std::atomic<bool> setParamBusy{false};
    std::atomic<bool> connectInProgress{false};
    std::atomic<bool> disconnectInProgress{false};
    std::atomic<bool> batteryInFlight{false};
    std::atomic<bool> deviceInfoInFlight{false};

    // ---- pending completions (pendingMutex; never held while calling out) --
    sensor::Mutex pendingMutex{"SensorProfileImpl.pendingMutex"};
    std::vector<ProfileCompletion> pendingInit;
    std::vector<ProfileCompletion> pendingConnect;
    std::vector<ProfileCompletion> pendingDisconnect;
    std::vector<ProfileCompletion> pendingStartCompletions;
    std::vector<ProfileCompletion> pendingStopCompletions;
    std::vector<BatteryCompletion> pendingBattery;
    std::vector<DeviceInfoCompletion> pendingDeviceInfo;
    std::vector<TimedWait> connectWaits;   // callers of connect polled by connectWaitTimer
    std::vector<TimedWait> teardownWaits;  // callers of connect during teardown
    bool connectWaitArmed = false;
    bool teardownWaitArmed = false;

    // ---- device data -------------------------------------------------------
    mutable sensor::Mutex infoMutex{"SensorProfileImpl.infoMutex"};  // guards deviceInfo and the switch maps
    DeviceInfo deviceInfo;
    std::map<std::string, std::string> filterSwitches;
    std::map<std::string, std::string> notifySwitches;
    std::atomic<std::uint32_t> featureMap{0};
    std::atomic<std::uint32_t> featureWord1{0};
    std::atomic<std::uint32_t> featureWord2{0};
    std::atomic<int> lastBatteryLevel{-1};

    // ---- stream state ------------------------------------------------------
    StreamTable streamTable;

    // ---- reconnection bookkeeping ----------------------------------------
    std::atomic<std::int64_t> disconnectedAtMs{0};
    std::atomic<int> reconnectAttempts{0};
    std::atomic<std::uint64_t> connectGeneration{0};
    std::atomic<bool> reconnectScheduled{false};
    std::atomic<bool> userDisconnect{false};
    std::atomic<bool> restoreStreaming{false};
    std::atomic<bool> autoReconnect{true};
    std::atomic<bool> recoveryPending{false};
    std::atomic<bool> recoveryWorkerRunning{false};
    std::atomic<int> recoveryStuckCount{0};
    std::atomic<bool> initRemembered{false};
    std::atomic<int> powerRefreshInterval{0};
    std::atomic<int> rememberedPackageSampleCount{0};
    std::atomic<int> rememberedInitTimeoutMs{0};

    // ---- initialisation results (capabilities and applied under infoMutex) --
    Capabilities caps;
    EmgApplied emgConfig;
    ImuApplied imuConfig;
    PpgApplied ppgConfig;
    std::atomic<int> emgVariant{0};
    std::atomic<int> ppgMode{2};
    std::atomic<std::uint32_t> notifySwitchMask{0};
    std::atomic<bool> initSwitchApplied{false};

    // ---- delivery of the stream records (streamTable) ----------------------
    DelegateReceiver receiver{*this};
    BatchDelivery delivery{receiver, DataPathHooks::forProfile(addressKey)};

    // ---- parameters (SensorProfileParams.cpp, ModalityConfig.cpp) ---------
    struct ParamRequest;
    struct ParamValues;
    ParamValues paramValues();
    void dispatchParam(const std::shared_ptr<ParamRequest>& request);
    void applyStreamSwitch(const std::shared_ptr<ParamRequest>& request);
    void applyFilterSwitch(const std::shared_ptr<ParamRequest>& request);
    void sendModeCommand(const std::shared_ptr<ParamRequest>& request, int code, int byte);
    void setSampleRateParam(const std::shared_ptr<ParamRequest>& request);
    void setResolutionParam(const std::shared_ptr<ParamRequest>& request);
    void setDebugLogPath(const std::shared_ptr<ParamRequest>& request);
    void setCapturePath(const std::shared_ptr<ParamRequest>& request);
    void flushCapture(const std::shared_ptr<ParamRequest>& request);
    std::string lookupParam(const std::string& key);
    std::string sensorName();
    void sendFunctionSwitch(int byte, int timeoutMs, bool wasStreaming, ParamCompletion completion);
    void setChannelMask(std::uint64_t mask, int timeoutMs, ParamCompletion completion);

    mutable sensor::Mutex appliedParamsMutex{"SensorProfileImpl.appliedParamsMutex"};
    std::vector<std::pair<std::string, std::string>> appliedParams;
    std::atomic<bool> capturePathSet{false};
    std::string capturePath;                       // infoMutex
    // requestCapturePath calls so far: an opener tells by it a request it did not read.
    std::atomic<std::uint64_t> captureRequests{0};
    // The request whose file another writer held, and the file beside it
    // that this sensor records to instead (infoMutex).
    struct CaptureRedirect {
        std::string requested;
        std::string path;
        // The file a request for `target` is recorded to.
        const std::string& pathFor(const std::string& target) const {
            return requested == target && !path.empty() ? path : target;
        }
    };
    CaptureRedirect captureRedirect;

    // ---- capture recovery (SensorProfileCaptureRecovery.cpp) ---------------
    // What the capture-recovery thread leaves behind: its stop flag, and the
    // done flag it sets as its last act (under `mutex`, waking `exited`).
    // Each thread has its own, so a thread that outlived its stop wait is
    // never woken again by the next one's start.
    struct RecoveryExitSignal {
        std::atomic<bool> stop{false};
        std::atomic<bool> closing{false};  // the profile closes: parked packets are dropped
        sensor::Mutex mutex{"SensorProfileImpl.captureRecovery"};  // done and writer
        std::condition_variable_any exited;
        bool done = false;
        std::shared_ptr<BinRecordWriter> writer;  // the recorder it reads back from, once open
        std::thread::id thread;                   // set by the thread as it begins
        std::uint64_t ticket = 0;                 // in the thread list, set as it starts
    };
    // One listed library thread per recorder ("sen-capture-recovery"), so
    // termination joins it or names it; false (ERROR logged, nothing set)
    // when it cannot start.
    bool startRecoveryThread();
    // Asks the thread to end, wakes its waits (the writer's flush among
    // them) and waits at most the exit wait for it, unless called on that
    // thread itself. With `lineWaits` later live packets keep joining the
    // fallback behind what it holds, for the next thread to serve.
    void stopRecoveryThread(bool lineWaits = false);
    struct RecoveryThreadShare {
        std::shared_ptr<RecoveryExitSignal> signal;
        std::shared_ptr<RawPacketQueue> rawQueue;
        std::shared_ptr<PacketFallback> fallback;
        DataPathHooks hooks;
    };
    static void recoveryThreadMain(std::weak_ptr<SensorProfileImpl> weak, RecoveryThreadShare share);
    // The opened recorder's writer, for the running recovery thread to read back from.
    void handWriterToRecovery(const std::shared_ptr<BinRecordWriter>& writer);
    void supervisionTick();
    // The tick's parse-stall step, with the raw queue's count taken once.
    void checkParseStall(std::size_t pending, std::int64_t now, const SupervisionTiming& timing);
    void probeLiveness();
    void onLivenessProbeResult(int code, int level);
    void onReconnectTimer(std::uint64_t generation);
    void armReconnectPoll(std::uint64_t generation, std::int64_t deadline);
    void pollReconnect(std::uint64_t generation, std::int64_t deadline);
    void onReconnectLinkUp(std::uint64_t generation);
    static void recoverSession(std::weak_ptr<SensorProfileImpl> weak, std::uint64_t generation);
    void runRecovery(std::uint64_t generation);
    void endRecoveryCycle();
    bool recoveryAbandoned(std::uint64_t generation) const;
    // The recovery worker's pause between two looks at what it waits for
    // (an answer, the delegate's handshake): a closing pause, so an unload
    // need not wait for the worker.
    void recoveryPause(int ms);
    // Waits in pauses of stepMs until `done` holds; false once closing.
    bool awaitRecoveryStep(const std::function<bool()>& done, int stepMs);
    void armRecoveryWatch();
    void disarmRecoveryWatch();
    void checkRecoveryStuck();
    // A stalled stream is being stopped and started again.
    bool streamRestartBusy() const { return streamRestartInProgress.load(); }
    std::atomic<std::int64_t> lastDataMs{0};
    std::atomic<std::int64_t> nextProbeMs{0};
    std::atomic<bool> probeInFlight{false};
    std::atomic<int> probeFailures{0};
    std::atomic<int> channelFailures{0};

    sensor::Mutex recorderOpenMutex{"SensorProfileImpl.recorderOpenMutex"};  // one openRecorder at a time; never taken by finishRecorder
    // Held by the backend's thread from capturing a notification until it is
    // queued or kept; a file change takes it so that no packet holding an
    // offset into the old file is still on its way to the fallback.
    sensor::Mutex intakeMutex{"SensorProfileImpl.intakeMutex"};
    mutable sensor::Mutex recorderMutex{"SensorProfileImpl.recorderMutex"};  // the fields below and every record the profile writes
    std::shared_ptr<BinRecordWriter> captureWriter;
    std::string captureWriterPath;
    std::string captureWriterTarget;  // the requested path it serves, empty for a generated one
    bool captureOnTarget = false;
    // A finished capture just exported onto the requested path, still open
    // and locked, for the session that goes on to continue in without a
    // moment in which another writer could take the file.
    struct ExportedTarget {
        std::string requested;
        std::string path;
        BinUpdate file;
    };
    ExportedTarget exportedTarget;
    sensor::Mutex recoveryThreadMutex{"SensorProfileImpl.recoveryThreadMutex"};  // the field below
    std::shared_ptr<RecoveryExitSignal> recoveryExitSignal;

    // ---- data switch -------------------------------------------------------
    std::atomic<std::uint32_t> switchCounter{0};
    std::atomic<std::uint32_t> currentSwitchToken{0};
    std::atomic<bool> streamRestartInProgress{false};

    // ---- notification intake and processing (declared after delivery) -----
    std::atomic<std::uint64_t> processingChain{0};  // the processing loop that may run
    std::atomic<bool> replayCommandFamily{false};
    ParserLink parserLink{*this};
    ProcessorLink processorLink{*this};
    // Shared with the capture-recovery thread, which must never hold the
    // profile itself while it waits (it would keep it alive past its last
    // holder and destroy it on its own thread).
    std::shared_ptr<RawPacketQueue> rawQueueShared = std::make_shared<RawPacketQueue>();
    std::shared_ptr<PacketFallback> fallbackShared =
        std::make_shared<PacketFallback>(DataPathHooks::forProfile(addressKey));
    RawPacketQueue& rawQueue = *rawQueueShared;
    PacketFallback& fallback = *fallbackShared;
    PacketParser parser{streamTable, delivery, parserLink, DataPathHooks::forProfile(addressKey)};
    PacketProcessor processor{streamTable, rawQueue, fallback, parser, processorLink,
                              DataPathHooks::forProfile(addressKey)};

    // ---- replay sessions (SensorProfileReplay.cpp) -------------------------
public:
    // A virtual profile (empty peripheral, replay loops) becomes the recorded
    // sensor, once per configuration record of a capture: feature map, switch
    // mask, family, device information and stream records; then data
    // transfer is on and the state 3 (no onStateChanged). timestampMs, when
    // not 0, is every stream's base time. A later configuration rebuilds the
    // streams in place and tells the delegate when a stream rate changed.
    // The configuration comes from a file and is not trusted: texts end
    // inside their fields, sample rates that are not a number, infinite,
    // negative or above 65535 Hz become 0 or 65535, block codes without a
    // stream are skipped, and an impedance packet never claims more
    // electrodes than the impedance record holds.
    // Threads: the replay or export thread, after the raw queue drained.
    void applyReplaySession(const BinConfig& config, std::uint64_t timestampMs);
    // No packet waits in the raw queue (raw-queue mutex only).
    bool isRawQueueEmpty() const { return rawQueue.empty(); }
    // Ends the playback: data transfer off, the profile closing, state 0
    // told to the delegate once. Nothing before a configuration was applied.
    // The profile is not reused: connect and init stay refused.
    void endReplaySession();
    bool isReplaySession() const { return replaySessionActive.load(); }
    // Made for a replay or an export (startReplayEventLoops), played or not.
    bool isVirtual() const { return virtualProfile.load(); }

private:
    std::atomic<bool> replaySessionActive{false};
    std::atomic<bool> virtualProfile{false};    // made for a replay or an export: never links
    bool replayConfigApplied = false;           // applyReplaySession's own
    std::atomic<int> replayImpedanceLimit{-1};  // impedance electrodes of a replay; -1: live
};

}  // namespace sensor
