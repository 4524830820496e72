// The initialisation sequence of sensor::SensorProfileImpl: admission of
// init, the worker thread that runs the steps one at a time, and the answer.
//
// The worker reads as a table: device information and feature map first,
// then one row per modality (feature bit, notification-mask bit, how the row
// is waited for), then the notification mask. The rows' bodies live in
// InitSteps.cpp.
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include "InitTables.h"
#include "LibraryThreads.h"
#include "MessageTexts.h"
#include "ProfileControllerLink.h"
#include "SensorCmds.h"
#include "SensorProfileImpl.h"
#include "locks/CheckedMutex.h"

namespace sensor {

namespace {

// Set through failNextInitWorkerStartForTesting; init swaps it back to false as it reads it, so
// one set flag makes exactly one following worker start throw.
std::atomic<bool> gFailNextWorkerStart{false};

// How often a waiting worker looks at the closing flag when nothing woke it
// (shutdown does; the flag may also be set on paths that do not).
constexpr auto kClosingCheck = std::chrono::milliseconds(100);

// Swaps the list out under the mutex and returns it, so the caller runs the taken callbacks
// without holding the mutex, and callbacks added later land in the emptied list.
template <class List> List takeAll(sensor::Mutex& mutex, List& list) {
    std::lock_guard lock(mutex);
    List out;
    out.swap(list);
    return out;
}

}  // namespace

// The running init: what the worker needs and where its answer goes.
struct SensorProfileImpl::InitTask {
    // Weak, so a queued or running worker does not keep the profile alive.
    std::weak_ptr<SensorProfileImpl> profile;
    ProfileCompletion completion;  // wrapped: init hook, then every caller
    // Already defaulted by init, so never below 1 here.
    int timeoutMs = 0;
    int packageSampleCount = 0;
    std::shared_ptr<kev::EventLoop> loop;  // the answer is posted here
};

// One step's answer, awaited by the worker. A step answers on the command
// channel's thread and shutdown wakes it; the worker wakes at once, and at
// least every 100 ms to see whether the profile is closing.
struct SensorProfileImpl::StepWait {
    // Guards done, value and text; the worker reads text under it once the wait ends.
    sensor::Mutex mutex{"SensorProfileInit.mutex"};
    std::condition_variable_any arrived;
    // Set by the first answer only; set ignores every later call.
    bool done = false;
    // The value the step answered with; runInitStep judges a step by text, and reads value only
    // when an empty answer has to be turned into a failure text.
    int value = 0;
    std::string text;

    // First answer wins: a step that answers twice, or late, cannot overwrite the result the
    // worker already read.
    void set(int v, const std::string& t) {
        {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
            value = v;
            text = t;
        }
        arrived.notify_all();
    }
    void wake() {
        // Under the mutex: the worker looks at the flag under it before it sleeps.
        std::lock_guard lock(mutex);
        arrived.notify_all();
    }
    // Returns true once an answer arrived and false if closing is seen first; the loop also
    // absorbs spurious wakeups, and wait_for bounds each sleep to kClosingCheck.
    bool wait(const std::atomic<bool>& closing) {
        std::unique_lock lock(mutex);
        while (!done) {
            if (closing.load()) return false;
            arrived.wait_for(lock, kClosingCheck);
        }
        return true;
    }
};

// Publishes the wait in activeStepWait so wakeInitWorker can reach it, blocks, then clears the
// slot; the worker awaits one step at a time, so one slot is enough.
bool SensorProfileImpl::awaitStep(const std::shared_ptr<StepWait>& wait) {
    {
        std::lock_guard lock(stepWaitMutex);
        activeStepWait = wait;
    }
    const bool answered = wait->wait(closing);
    std::lock_guard lock(stepWaitMutex);
    activeStepWait.reset();
    return answered;
}

// Copies the pointer under stepWaitMutex and wakes outside it, so stepWaitMutex is never held
// while StepWait's own mutex is taken.
void SensorProfileImpl::wakeInitWorker() {
    std::shared_ptr<StepWait> wait;
    {
        std::lock_guard lock(stepWaitMutex);
        wait = activeStepWait;
    }
    if (wait) wait->wake();
}

void SensorProfileImpl::failNextInitWorkerStartForTesting() { gFailNextWorkerStart.store(true); }

void SensorProfileImpl::init(int packageSampleCount, int timeoutMs, ProfileCompletion completion,
                             int powerRefresh) {
    // Any timeout below 1, such as 0 or -5, becomes the controller link's command timeout.
    if (timeoutMs < 1) timeoutMs = controller_link::cmdTimeoutMs();
    logLine(LogLevel::INFO, textInitCalledPackagesamplecount() + std::to_string(packageSampleCount) +
                                textTimeoutinms() + std::to_string(timeoutMs) + textPowerrefreshinterval() +
                                std::to_string(powerRefresh));
    if (replaySessionActive.load()) {
        // A replay has no sensor to configure: its streams come from the file.
        deliverCompletion(std::move(completion), false, textErrorNotSupported());
        return;
    }
    {
        // Claimed under the lock, so a caller that joins a running init is
        // always among those its answer reaches.
        std::lock_guard lock(pendingMutex);
        // A second caller while an init runs does not start another worker; its completion waits
        // in pendingInit and gets the running init's answer.
        if (initInProgress.load()) {
            pendingInit.push_back(std::move(completion));
            return;
        }
        initInProgress.store(true);
    }
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    // Answers the caller that started this init first, then every caller that joined meanwhile,
    // each with the same ok and text.
    ProfileCompletion answerAll = [weak, completion = std::move(completion)](bool ok, const std::string& text) {
        if (completion) completion(ok, text);
        auto self = weak.lock();
        if (!self) return;
        for (auto& waiting : takeAll(self->pendingMutex, self->pendingInit))
            if (waiting) waiting(ok, text);
    };
    // The flag is already claimed here, so each early exit clears it before answering, or later
    // calls would queue forever.
    if (state.load() != kStateReady) {
        initInProgress.store(false);
        answerAll(false, textErrorPleaseConnectFirst());
        return;
    }
    if (closing.load()) {
        // Shut down: a worker would end at its first wait without an answer.
        initInProgress.store(false);
        answerAll(false, textErrorConnectFailed());
        return;
    }
    // Stored before the worker starts; onInitCompleted reads it to choose one battery request or a
    // periodic refresh.
    powerRefreshInterval.store(powerRefresh);
    // onInitCompleted runs before any caller hears the answer, so remembered settings and battery
    // polling are in place when callers continue.
    ProfileCompletion wrapped = [weak, answerAll, packageSampleCount, timeoutMs](bool ok, const std::string& text) {
        if (auto self = weak.lock()) self->onInitCompleted(ok, text, packageSampleCount, timeoutMs);
        answerAll(ok, text);
    };

    auto task = std::make_shared<InitTask>();
    task->profile = weak;
    task->completion = wrapped;
    task->timeoutMs = timeoutMs;
    task->packageSampleCount = packageSampleCount;
    // The answer is posted to the controller loop if there is one, otherwise to the profile loop.
    task->loop = controllerLoop ? controllerLoop : locked(profileLoop);
    try {
        if (gFailNextWorkerStart.exchange(false))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        // The thread holds only task; if the profile is gone when it runs, the completion still
        // gets a failure.
        LibraryThreads::start("sen-init", [task] {
            if (auto self = task->profile.lock())
                self->runInitSequence(task);
            else if (task->completion)
                task->completion(false, textErrorConnectFailed());
        });
    } catch (const std::system_error& e) {
        // Nothing runs, so nothing would ever clear the flag or answer.
        logLine(LogLevel::ERROR, textHiddenForInitWorker() + ": " + e.what());
        // Cleared before answering, so a caller woken by the answer can start a new init at once.
        initInProgress.store(false);
        wrapped(false, textHiddenForInitWorker());
    }
}

// Succeeds when the answer's text is empty. An empty answer with a value of 0 or less becomes a
// failure text: (0, "") fails, (1, "") succeeds, (5, "err") fails with "err". If closing ends the
// wait, text is cleared and false returned.
bool SensorProfileImpl::runInitStep(const std::function<void(StepCompletion)>& step, std::string& text) {
    auto wait = std::make_shared<StepWait>();
    step([wait](int value, const std::string& answer) {
        wait->set(value, answer.empty() && value <= 0 ? textInitSubStepFailed() : answer);
    });
    if (!awaitStep(wait)) {
        text.clear();
        return false;
    }
    // The lock orders this read after the set that ended the wait.
    std::lock_guard lock(wait->mutex);
    text = wait->text;
    return text.empty();
}

// The step's value and text are ignored; false means only that the profile began closing before
// any answer.
bool SensorProfileImpl::runUncheckedStep(const std::function<void(StepCompletion)>& step) {
    auto wait = std::make_shared<StepWait>();
    step([wait](int value, const std::string& answer) { wait->set(value, answer); });
    return awaitStep(wait);
}

// Runs on the init worker thread. Each step is started and awaited before the next, and any
// failure returns through finishInit, so the callers always get one answer.
void SensorProfileImpl::runInitSequence(const std::shared_ptr<InitTask>& task) {
    const int timeoutMs = task->timeoutMs;
    const int psc = task->packageSampleCount;

    // Device information.
    {
        auto wait = std::make_shared<StepWait>();
        // Device information always answers value 0; success is judged by an empty text alone.
        fetchDeviceInfo(timeoutMs, [wait](const DeviceInfo&, const std::string& text) { wait->set(0, text); });
        // The wait ends without an answer only when the profile is closing.
        if (!awaitStep(wait)) return finishInit(task, false, textErrorConnectFailed());
        std::string text;
        {
            std::lock_guard lock(wait->mutex);
            text = wait->text;
        }
        if (!text.empty()) return finishInit(task, false, text);
    }

    std::string text;
    if (!runInitStep([&](StepCompletion done) { requestFeatures(true, timeoutMs, std::move(done)); }, text))
        return finishInit(task, false, text);

    // Read after the feature-map step, whose callback stored it in featureMap.
    const std::uint32_t features = featureMap.load();
    const bool newFamily = isNewDeviceFamily();
    // Devices outside the new family start with no filter switches.
    if (!newFamily) clearFilterSwitches();
    // The mask starts with the feature map's bits that kNewFamily selects; rows and switches OR
    // more bits in.
    std::uint32_t mask = features & init::feature::kNewFamily;

    // Classic motion-only sensors number their packets once asked to.
    const std::uint32_t motion = init::feature::kAcc | init::feature::kGyro | init::feature::kEuler |
                                 init::feature::kQuaternion;
    // Only classic devices with a motion feature and neither EMG nor gesture. The reply code is
    // ignored and a missing channel also answers, so this step fails only when the profile is
    // closing.
    if (!newFamily && !(features & (init::feature::kEmg | init::feature::kGesture)) && (features & motion)) {
        auto sent = runUncheckedStep([&](StepCompletion done) {
            auto channel = commandChannelOf();
            if (!channel) return done(0, std::string());
            channel->setPackageIdControl(1, [done](QV_RET_CODE) { done(1, std::string()); }, timeoutMs);
        });
        if (!sent) return finishInit(task, false, textErrorConnectFailed());
    }

    enum class Wait { Checked, Unchecked, None };
    struct Row {
        const char* name;
        std::uint32_t feature;
        std::uint32_t maskBit;
        Wait wait;
        void (SensorProfileImpl::*run)(int, int, StepCompletion);
    };
    using F = SensorProfileImpl;
    // Rows run in table order for every feature bit set. PPG has two rows: the checked setup
    // first, then the field step sent without waiting. A maskBit of 0 adds no bit.
    static const Row kRows[] = {
        {"EMG", init::feature::kEmg, 0x80, Wait::Checked, &F::initEMG},
        {"gesture", init::feature::kGesture, 0, Wait::Unchecked, &F::gestureStep},
        {"EEG", init::feature::kEeg, 0x10000, Wait::Checked, &F::initEEG},
        {"ECG", init::feature::kEcg, 0x20000, Wait::Checked, &F::initECG},
        {"impedance", init::feature::kImpedance, 0x40000, Wait::None, &F::impedanceStep},
        {"breathing", init::feature::kBreath, 0x200000, Wait::Checked, &F::initBRTH},
        {"IMU", init::feature::kImu, 0x80000, Wait::Checked, &F::initIMU},
        {"Euler", init::feature::kEuler, 0, Wait::None, &F::eulerStep},
        {"quaternion", init::feature::kQuaternion, 0, Wait::None, &F::quaternionStep},
        {"accelerometer", init::feature::kAcc, 0, Wait::None, &F::accelerometerStep},
        {"gyroscope", init::feature::kGyro, 0, Wait::None, &F::gyroscopeStep},
        {"PPG", init::feature::kPpg, 0, Wait::Checked, &F::initPPG},
        {"PPG fields", init::feature::kPpg, 0, Wait::None, &F::ppgInfoStep},
        {"magnetic angle", init::feature::kMagAngle, 0x2000, Wait::Unchecked, &F::initMagAngle},
    };
    for (const Row& row : kRows) {
        if (!(features & row.feature)) continue;
        // The bit is added before the step runs; if the step fails, the sequence returns and the
        // mask is never stored.
        mask |= row.maskBit;
        // row refers into the static table, so the reference stays valid however long the step
        // keeps the lambda.
        auto step = [this, &row, psc, timeoutMs](StepCompletion done) { (this->*row.run)(psc, timeoutMs, std::move(done)); };
        switch (row.wait) {
        case Wait::Checked:
            if (!runInitStep(step, text)) return finishInit(task, false, text);
            break;
        case Wait::Unchecked:
            if (!runUncheckedStep(step)) return finishInit(task, false, textErrorConnectFailed());
            break;
        case Wait::None:
            // Sent without waiting: the step gets a completion that does nothing, and the loop
            // goes on at once.
            step([](int, const std::string&) {});
            break;
        }
    }

    // Bits that follow the application's switches.
    auto has = [&](std::uint32_t bit) { return (features & bit) != 0; };
    const std::string off = textOff();
    // Gesture needs its switch explicitly on; the motion bits below are set unless their switch is
    // explicitly off, so a missing key counts as on. Acc with no switch stored sets 0x1.
    if (has(init::feature::kGesture) && switchIs(textNtfGest(), textOn())) mask |= 0x1000;
    if (has(init::feature::kAcc) && !switchIs(textNtfTalvexAcc(), off)) mask |= 0x1;
    if (has(init::feature::kGyro) && !switchIs(textNtfTalvexGyro(), off)) mask |= 0x2;
    if (has(init::feature::kEuler) && !switchIs(textNtfTalvexEuler(), off)) mask |= 0x8;
    if (has(init::feature::kQuaternion) && !switchIs(textNtfTalvexQuat(), off)) mask |= 0x10;
    // Set when either of the two switches is on.
    if (has(init::feature::kPpg) && (switchIs(textNtfPpg(), textOn()) || switchIs(textNtfSpo2(), textOn())))
        mask |= 0x400000;
    // Stored for both families; for the subscription family buildNotifySwitchMask later overwrites
    // it with the value it computes.
    notifySwitchMask.store(mask);

    // Other families are done once the mask is stored; nothing is sent to the device here.
    if (!isSubscriptionFamily()) {
        initSwitchApplied.store(true);
        return finishInit(task, true, std::string());
    }
    // The subscription family streams the mask it was last sent: send it
    // now; the answer comes with its reply, on the channel's thread.
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    // This answer is not posted to a loop: it runs on the channel's thread and clears
    // initInProgress itself before calling the completion.
    requestFeatures(false, timeoutMs, [weak, completion = task->completion](int, const std::string& answer) {
        auto self = weak.lock();
        if (!self) return;
        self->initInProgress.store(false);
        if (!answer.empty()) return completion(false, answer);
        self->initSwitchApplied.store(true);
        completion(true, std::string());
    });
}

// Posts the answer to the task's loop; when there is no loop or post returns false, it answers at
// once on the worker thread.
void SensorProfileImpl::finishInit(const std::shared_ptr<InitTask>& task, bool ok, const std::string& text) {
    std::weak_ptr<SensorProfileImpl> weak = task->profile;
    // Answered also when the profile is gone by then: the caller still waits.
    auto answer = [weak, completion = task->completion, ok, text] {
        if (auto self = weak.lock()) self->initInProgress.store(false);
        if (completion) completion(ok, text);
    };
    if (task->loop && task->loop->post(answer)) return;
    answer();
}

// Runs before the callers are answered. A failure during a pending recovery forces a reconnect; on
// success the init parameters are remembered, the config record is written and the battery is
// polled.
void SensorProfileImpl::onInitCompleted(bool ok, const std::string&, int packageSampleCount, int timeoutMs) {
    if (!ok) {
        if (recoveryPending.load()) forceReconnect(textInitFailedDuringRecovery());
        return;
    }
    rememberedPackageSampleCount.store(packageSampleCount);
    rememberedInitTimeoutMs.store(timeoutMs);
    initRemembered.store(true);
    writeConfigRecord();
    notifyDeviceInfoChanged();
    // An interval of 0 or less asks for the battery once; a positive one starts periodic refresh.
    if (powerRefreshInterval.load() <= 0)
        requestBatteryOnce();
    else
        startBatteryRefresh();
}

// Clears the mask and both stream-table flags, so nothing from an earlier init stays in effect.
void SensorProfileImpl::resetInitState() {
    notifySwitchMask.store(0);
    streamTable.imuExtended.store(false);
    streamTable.auxStreamReady.store(false);
}

void SensorProfileImpl::requestFeatures(bool queryMap, int timeoutMs, StepCompletion done) {
    auto channel = commandChannelOf();
    // Without a channel, done runs at once on the calling thread with the error matching the
    // request.
    if (!channel) return done(0, queryMap ? textGetfeaturemapError() : textSetdatanotifyswitchError());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    if (queryMap) {
        channel->getFeatureMap(
            [weak, done](QV_RET_CODE code, int value) {
                auto self = weak.lock();
                if (!self) return;
                // The map is stored only on success; a failed query leaves featureMap as it was.
                if (code != QV_RET_CODE::SUCCESS) return done(0, textGetfeaturemapError());
                self->featureMap.store(static_cast<std::uint32_t>(value));
                done(1, std::string());
            },
            timeoutMs);
        return;
    }
    // The mask is rebuilt from the current switches at send time, not taken from what
    // runInitSequence stored.
    channel->setDataNotifySwitch(
        buildNotifySwitchMask(),
        [weak, done](QV_RET_CODE code) {
            if (auto self = weak.lock()) self->onInitSwitchReply(static_cast<int>(code), done);
        },
        timeoutMs);
}

void SensorProfileImpl::onInitSwitchReply(int code, const StepCompletion& done) {
    if (code != 0) return done(0, textSetdatanotifyswitchError());
    // Code 0 is success and answers with the mask that was sent; a mask of 0x81 answers (0x81,
    // "").
    done(static_cast<int>(buildNotifySwitchMask()), std::string());
}

std::uint32_t SensorProfileImpl::buildNotifySwitchMask() {
    // Recomputed from the feature map, a copy of the notify switches and the EMG variant, then
    // stored, so notifySwitchMask reflects the last mask built.
    const std::uint32_t mask = init::notifySwitchMask(featureMap.load(), notifySwitchesCopy(), emgVariant.load());
    notifySwitchMask.store(mask);
    return mask;
}

bool SensorProfileImpl::isSubscriptionFamily() {
    std::lock_guard lock(linkMutex);
    // Decided by comparing serviceUuid with one fixed text, read under linkMutex.
    return serviceUuid == textF000ffd004514000B000000000000000();
}

// These getters return by value under infoMutex, so each caller gets a consistent snapshot of that
// struct.
SensorProfileImpl::Capabilities SensorProfileImpl::capabilities() const {
    std::lock_guard lock(infoMutex);
    return caps;
}

SensorProfileImpl::EmgApplied SensorProfileImpl::emgApplied() const {
    std::lock_guard lock(infoMutex);
    return emgConfig;
}

SensorProfileImpl::ImuApplied SensorProfileImpl::imuApplied() const {
    std::lock_guard lock(infoMutex);
    return imuConfig;
}

SensorProfileImpl::PpgApplied SensorProfileImpl::ppgApplied() const {
    std::lock_guard lock(infoMutex);
    return ppgConfig;
}

bool SensorProfileImpl::switchIs(const std::string& key, const std::string& value) {
    std::lock_guard lock(infoMutex);
    auto it = notifySwitches.find(key);
    // A missing key counts as not equal to any value.
    return it != notifySwitches.end() && it->second == value;
}

void SensorProfileImpl::setNotifySwitch(const std::string& key, const std::string& value) {
    std::lock_guard lock(infoMutex);
    // Inserts the key or overwrites its earlier value.
    notifySwitches[key] = value;
}

void SensorProfileImpl::clearFilterSwitches() {
    // Called by runInitSequence for devices outside the new family before any row runs.
    std::lock_guard lock(infoMutex);
    filterSwitches.clear();
}

}  // namespace sensor
