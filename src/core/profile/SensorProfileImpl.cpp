/*
 * Builds, runs and tears down a SensorProfileImpl and provides the plumbing its other parts share.
 * The constructor turns every filter and notification switch on and resets the session. The
 * destructor takes the channel, loops and timers out under linkMutex, marks the profile closing,
 * answers every waiting request, then stops the loops. makeLoops creates the profile loop with its
 * timers, and the data loop, once. Peripheral callbacks reach the profile loop through weak
 * pointers. Requests that wait are kept in lists under pendingMutex, beside in-flight flags
 * cleared under that lock, and resetSession and answerAllWaiting empty those lists with failure
 * answers.
 */
#include "SensorProfileImpl.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "Adapter.h"
#include "ControllerTexts.h"
#include "MessageTexts.h"
#include "ProfileControllerLink.h"
#include "SensorCmds.h"
#include "Swallow.h"

namespace sensor {

namespace {

// The answer of requests that are still waiting when the profile goes away.
std::string goneText() { return textErrorConnectFailed(); }

// The list is swapped out under the lock and the caller runs the completions after the lock is
// released, so a completion may call back into the profile without deadlocking.
template <class List> List takeAll(sensor::Mutex& mutex, List& list) {
    std::lock_guard lock(mutex);
    List out;
    out.swap(list);
    return out;
}

}  // namespace

// Uses the monotonic steady clock, so values are only meaningful as differences, for example a
// stall age of nowMs() - since.
std::int64_t SensorProfileImpl::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

SensorProfileImpl::SensorProfileImpl(SensorBLE::Peripheral peripheral_, const BLEDevice& device_,
                                     std::shared_ptr<kev::EventLoop> controllerLoop_)
    : peripheral(std::move(peripheral_)),
      device(device_),
      addressKey(device_.addressText()),
      controllerLoop(std::move(controllerLoop_)) {
    for (auto key : {textFilter50hz(), textFilter60hz(), textFilterHpf(), textFilterLpf()})
        filterSwitches[key] = textOn();
    for (auto key : {textNtfGest(), textNtfEmg(), textNtfEeg(), textNtfEcg(), textNtfImu(), textNtfBrth(),
                     textNtfImpedance(), textNtfMagAngle(), textNtfPpg(), textNtfSpo2(), textNtfTalvexAcc(),
                     textNtfTalvexGyro(), textNtfTalvexQuat(), textNtfTalvexEuler()})
        notifySwitches[key] = textOn();
    // weak_from_this is still empty here, so the delegate callbacks reached from the reset cannot
    // fire.
    resetSession();
}

SensorProfileImpl::~SensorProfileImpl() {
    std::shared_ptr<SensorCmds> channel;
    std::shared_ptr<kev::EventLoop> profile, data;
    std::vector<std::shared_ptr<kev::Timer>> timers;
    {
        // Everything is moved out under the lock, so the rest of the teardown works on locals and
        // other threads then see empty members.
        std::lock_guard lock(linkMutex);
        channel = std::move(commandChannel);
        profile = std::move(profileLoop);
        data = std::move(dataLoop);
        timers = {std::move(reconnectTimer), std::move(connectWaitTimer), std::move(teardownWaitTimer),
                  std::move(supervisionTimer), std::move(batteryRefreshTimer), std::move(recoveryWatchTimer)};
    }
    // The channel answers its own commands with NO_REPLY as it goes.
    channel.reset();
    // Set before the waits are answered: runAfterSettle refuses new waits and drainWait stops
    // polling once this is seen.
    closing.store(true);
    swallow([&] { finishRecorder(); });
    connectGeneration.fetch_add(1);
    for (auto& timer : timers)
        if (timer) timer->cancel();
    timers.clear();
    // weak_from_this has expired by now, so loop tasks queued with a weak pointer find no profile
    // and run their refusals or nothing.
    answerAllWaiting();
    // Producers blocked on a full queue let go; the processing loop ends.
    rawQueue.clear();
    // The data loop stops before the profile loop it may post to.
    if (data) data->stop();
    data.reset();
    if (profile) profile->stop();
    profile.reset();
    controllerLoop.reset();
}

// ---- accessors --------------------------------------------------------------

void SensorProfileImpl::setDelegate(std::weak_ptr<SensorProfileDelegate> delegate_) {
    std::lock_guard lock(delegateMutex);
    delegate = std::move(delegate_);
}

bool SensorProfileImpl::hasDelegate() {
    std::lock_guard lock(delegateMutex);
    return !delegate.expired();
}

std::shared_ptr<SensorProfileDelegate> SensorProfileImpl::lockDelegate() {
    std::lock_guard lock(delegateMutex);
    return delegate.lock();
}

bool SensorProfileImpl::hasInit() {
    // An init in progress hides a feature map it may be overwriting; afterwards any nonzero map
    // counts as initialised.
    if (initInProgress.load()) return false;
    return featureMap.load() != 0;
}

DeviceInfo SensorProfileImpl::getDeviceInfo() {
    DeviceInfo copy;
    {
        std::lock_guard lock(infoMutex);
        copy = deviceInfo;
    }
    std::string backend;
    // A throwing backend query leaves the name empty rather than failing the read.
    swallow([&] { backend = SensorBLE::Adapter::backend_name(); });
    copyTextField(copy.backendName, backend);
    return copy;
}

std::map<std::string, std::string> SensorProfileImpl::filterSwitchesCopy() const {
    std::lock_guard lock(infoMutex);
    return filterSwitches;
}

std::map<std::string, std::string> SensorProfileImpl::notifySwitchesCopy() const {
    std::lock_guard lock(infoMutex);
    return notifySwitches;
}

void SensorProfileImpl::setReportedNameForTesting(const std::string& name) {
    std::lock_guard lock(infoMutex);
    copyTextField(deviceInfo.deviceName, name);
}

std::shared_ptr<kev::EventLoop> SensorProfileImpl::profileEventLoop() const { return locked(profileLoop); }
std::shared_ptr<kev::EventLoop> SensorProfileImpl::dataEventLoop() const { return locked(dataLoop); }
std::shared_ptr<SensorCmds> SensorProfileImpl::commandChannelOf() const { return locked(commandChannel); }

SensorBLE::Peripheral SensorProfileImpl::currentPeripheral() const {
    // Returns a copy so callers use the link without holding linkMutex across BLE calls.
    std::lock_guard lock(linkMutex);
    return peripheral;
}

void SensorProfileImpl::log(const std::string& message, const std::string& level) {
    swallow([&] { Logger::instance().logByLetter(level, textAppTag(), message, addressKey); });
}

void SensorProfileImpl::logLine(LogLevel level, const std::string& text) {
    swallow([&] { Logger::instance().log(level, textSensorprofile(), text, addressKey); });
}

// ---- state ------------------------------------------------------------------

int SensorProfileImpl::changeState(int to, const char* reason, bool notify) {
    // Returns the previous state so callers can act on the transition. The log is written only on
    // a real change, but the delegate is notified whenever notify is set.
    const int from = state.exchange(to);
    if (from != to) logLine(LogLevel::DEBUG, fmt::format("state {} -> {} ({})", from, to, reason));
    if (notify) notifyStateChanged();
    return from;
}

void SensorProfileImpl::notifyStateChanged() {
    auto target = lockDelegate();
    if (!target) return;
    const int now = state.load();
    swallow([&] { target->onStateChanged(shared_from_this(), now); });
}

// ---- loops ------------------------------------------------------------------

void SensorProfileImpl::startEventLoops() { makeLoops(true); }

void SensorProfileImpl::startReplayEventLoops() {
    virtualProfile.store(true);
    makeLoops(false);
}

// Runs once: a second call finds profileLoop set and returns before hooking callbacks again. The
// loop names take at most the first 17 characters of the address key.
void SensorProfileImpl::makeLoops(bool hook) {
    {
        std::lock_guard lock(linkMutex);
        if (profileLoop) return;
        const std::string name = "profile-" + addressKey.substr(0, 17);
        auto loop = kev::EventLoop::create(name);
        profileLoop = loop;
        supervisionTimer = std::make_shared<kev::Timer>(loop);
        reconnectTimer = std::make_shared<kev::Timer>(loop);
        connectWaitTimer = std::make_shared<kev::Timer>(loop);
        teardownWaitTimer = std::make_shared<kev::Timer>(loop);
        batteryRefreshTimer = std::make_shared<kev::Timer>(loop);
        recoveryWatchTimer = std::make_shared<kev::Timer>(loop);
        if (!dataLoop) dataLoop = kev::EventLoop::create("data-" + addressKey.substr(0, 17));
    }
    // Replay loops pass false: a replay has no peripheral callbacks to hook.
    if (hook) hookPeripheralCallbacks();
}

void SensorProfileImpl::runAfterSettle(std::chrono::milliseconds delay, kev::Task task,
                                       std::function<void()> refuse) {
    // Refused up front: once closing is set, a timer armed now could be dropped unanswered.
    if (closing.load()) {
        // Shut down: the loop stops soon and would drop the timer.
        if (refuse) refuse();
        return;
    }
    std::shared_ptr<kev::Timer> timer;
    {
        std::lock_guard lock(linkMutex);
        if (profileLoop) {
            timer = std::make_shared<kev::Timer>(profileLoop);
            // Listed before it is armed, so refuseSettleWaits can answer the request even if the
            // timer never fires.
            settleWaits.push_back({timer, refuse});
        }
    }
    // Without a profile loop, the caller's thread sleeps for the delay and runs the task itself;
    // nothing is listed, so no refusal can follow.
    if (!timer) {
        std::this_thread::sleep_for(delay);
        task();
        return;
    }
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    std::weak_ptr<kev::Timer> mine = timer;
    const bool armed = timer->scheduleOnce(delay, [weak, mine, task = std::move(task)] {
        // Not listed any more: a refusal answered the request already (the
        // profile shut down or went away meanwhile).
        auto self = weak.lock();
        // Only the side that removes the entry acts: this timer task, a sweep, or the failed-arm
        // path below. The request is therefore either run or refused, once.
        if (!self || !self->takeSettleWait(mine.lock())) return;
        task();
    });
    if (armed) return;
    // The loop is stopping: refused here, unless a sweep took the wait first.
    if (takeSettleWait(timer) && refuse) refuse();
}

// A null timer, such as one whose weak handle expired, matches no entry and yields false.
bool SensorProfileImpl::takeSettleWait(const std::shared_ptr<kev::Timer>& timer) {
    SettleWait taken;  // let go after the lock: its refusal holds the request's completion
    {
        std::lock_guard lock(linkMutex);
        auto it = std::find_if(settleWaits.begin(), settleWaits.end(),
                               [&](const SettleWait& wait) { return timer && wait.timer == timer; });
        if (it == settleWaits.end()) return false;
        taken = std::move(*it);
        settleWaits.erase(it);
    }
    taken.timer->cancel();
    return true;
}

// Swapped out first, so a timer that still fires afterwards finds its entry gone and runs nothing.
void SensorProfileImpl::refuseSettleWaits() {
    std::vector<SettleWait> taken;
    {
        std::lock_guard lock(linkMutex);
        taken.swap(settleWaits);
    }
    for (auto& wait : taken) {
        wait.timer->cancel();
        if (wait.refuse) wait.refuse();
    }
}

// Returns false only without a loop, otherwise the result of post. The task is dropped silently if
// the profile is gone by the time it runs.
bool SensorProfileImpl::postToProfileLoop(std::function<void(const std::shared_ptr<SensorProfileImpl>&)> task) {
    auto loop = locked(profileLoop);
    if (!loop) return false;
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    return loop->post([weak, task = std::move(task)] {
        if (auto self = weak.lock()) task(self);
    });
}

// Unlike postToProfileLoop, refuse runs when the post fails or the profile is gone at run time.
// Returning true therefore means the request will be answered either way; false, with no loop,
// leaves answering to the caller.
bool SensorProfileImpl::postRequest(std::function<void(const std::shared_ptr<SensorProfileImpl>&)> task,
                                    std::function<void()> refuse) {
    auto loop = locked(profileLoop);
    if (!loop) return false;
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    if (!loop->post([weak, task = std::move(task), refuse] {
            if (auto self = weak.lock())
                task(self);
            else if (refuse)
                refuse();
        }) &&
        refuse)
        refuse();
    return true;
}

// BLE callbacks arrive on the library's threads; posting them makes their handlers run serially on
// the profile loop. Returns false for an uninitialised link.
bool SensorProfileImpl::hookPeripheralCallbacks() {
    SensorBLE::Peripheral link = currentPeripheral();
    if (!link.initialized()) return false;
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    link.set_connection_params_callback([weak](double interval, int latency, int timeout) {
        auto self = weak.lock();
        if (!self) return;
        self->postToProfileLoop([interval, latency, timeout](const std::shared_ptr<SensorProfileImpl>& me) {
            me->onConnectionParameters(interval, latency, timeout);
        });
    });
    link.set_connected_callback([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->postToProfileLoop([](const std::shared_ptr<SensorProfileImpl>& me) { me->onLinkUp(); });
    });
    link.set_disconnected_callback([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->postToProfileLoop([](const std::shared_ptr<SensorProfileImpl>& me) { me->onPeripheralDisconnected(); });
    });
    return true;
}

bool SensorProfileImpl::attachPeripheral(SensorBLE::Peripheral candidate) {
    {
        std::lock_guard lock(linkMutex);
        // Only the first initialised peripheral is taken; an existing link is never replaced.
        if (peripheral.initialized() || !candidate.initialized()) return false;
        peripheral = std::move(candidate);
    }
    hookPeripheralCallbacks();
    return true;
}

void SensorProfileImpl::onConnectionParameters(double intervalMs, int latency, int timeoutMs) {
    if (closing.load()) return;
    {
        std::lock_guard lock(infoMutex);
        deviceInfo.connectionInterval = intervalMs;
        deviceInfo.connectionLatency = latency;
        deviceInfo.supervisionTimeout = timeoutMs;
    }
    notifyDeviceInfoChanged();
}

// ---- family test --------------------------------------------------------------

bool SensorProfileImpl::isNewDeviceFamily() {
    // The top feature bit decides first. With feature map 0x80000001 the answer is true whatever
    // the name; without it, a name starting with any listed prefix yields false.
    if (featureMap.load() & 0x80000000u) return true;
    std::string name;
    {
        std::lock_guard lock(infoMutex);
        // strnlen bounds the read to the array, so a name filling all 32 bytes with no terminator
        // is still read safely.
        name.assign(deviceInfo.deviceName, strnlen(deviceInfo.deviceName, sizeof(deviceInfo.deviceName)));
    }
    for (const auto& prefix : {textTalvex(), textNimbex(), textUlkDash(), textZuva(), textElvaro(), textQuorin()})
        if (name.compare(0, prefix.size(), prefix) == 0) return false;
    return true;
}

// ---- completions ----------------------------------------------------------------

void SensorProfileImpl::deliverCompletion(ProfileCompletion completion, bool ok, const std::string& text) {
    // A posted answer captures the completion by value, so it is delivered even after the profile
    // is gone. Without any loop, or when the post fails, it runs inline.
    if (!completion) return;
    auto loop = locked(profileLoop);
    if (!loop) loop = controller_link::callbackLoop();
    if (loop) {
        // The answer is known: it goes out even when the profile is gone by then.
        const bool posted = loop->post([completion, ok, text] { completion(ok, text); });
        if (posted) return;
    }
    completion(ok, text);
}

// The flag is cleared under the lock the list is taken with, and callers
// join under it too: a caller either joins this attempt's list and hears its
// answer, or finds the flag clear and starts an attempt of its own.
void SensorProfileImpl::completeConnectWaiters(bool ok, const std::string& text) {
    std::vector<ProfileCompletion> waiting;
    {
        std::lock_guard lock(pendingMutex);
        connectInProgress.store(false);
        waiting.swap(pendingConnect);
    }
    for (auto& completion : waiting)
        if (completion) completion(ok, text);
}

// Same join rule as the connect waiters, for disconnect attempts.
void SensorProfileImpl::completeDisconnectWaiters(bool ok, const std::string& text) {
    std::vector<ProfileCompletion> waiting;
    {
        std::lock_guard lock(pendingMutex);
        disconnectInProgress.store(false);
        waiting.swap(pendingDisconnect);
    }
    for (auto& completion : waiting)
        if (completion) completion(ok, text);
}

// Each waiter hears the same level; -1 stands for no reading, as resetSession and answerAllWaiting
// use it.
void SensorProfileImpl::completeBatteryWaiters(int level, const std::string& text) {
    batteryInFlight.store(false);
    for (auto& completion : takeAll(pendingMutex, pendingBattery))
        if (completion) completion(level, text);
}

void SensorProfileImpl::completeDeviceInfoWaiters(const DeviceInfo& info, const std::string& text) {
    deviceInfoInFlight.store(false);
    for (auto& completion : takeAll(pendingMutex, pendingDeviceInfo))
        if (completion) completion(DeviceInfo(info), text);
}

// Forgets what init learned, turns data off and answers every battery and device-info waiter with
// failure. The channel's failAllPending answers commands still out on it.
void SensorProfileImpl::resetSession() {
    featureMap.store(0);
    featureWord1.store(0);
    featureWord2.store(0);
    resetInitState();
    resetDataSwitch();
    initInProgress.store(false);
    setParamBusy.store(false);
    for (auto& completion : takeAll(pendingMutex, pendingBattery))
        if (completion) completion(-1, textErrorPleaseConnectFirst());
    DeviceInfo info;
    {
        std::lock_guard lock(infoMutex);
        info = deviceInfo;
    }
    // Waiters get the stored info as it stands, with the failure text.
    for (auto& completion : takeAll(pendingMutex, pendingDeviceInfo))
        if (completion) completion(info, textGetDeviceInfoFailed());
    lastBatteryLevel.store(-1);
    if (auto channel = locked(commandChannel)) channel->failAllPending();
}

void SensorProfileImpl::resetDataSwitch() {
    // The session's streams wait for a first packet again, data transfer is
    // off and no switch is in flight: a reply still owed to the old switch
    // answers its own caller but releases nothing. Queued starts hear false,
    // queued stops true. The token goes first: a subscription start that
    // still sees it began its stream before the reset turns it off.
    currentSwitchToken.store(0);
    resetStreamState();
    switchInFlight.store(false);
    answerPendingSwitches();
}

// The armed flag is cleared under the same lock as the list is taken, so a new wait after this
// point arms its own timer.
void SensorProfileImpl::failTimedWaits(std::vector<TimedWait>& waits, bool& armed) {
    std::vector<TimedWait> taken;
    {
        std::lock_guard lock(pendingMutex);
        taken.swap(waits);
        armed = false;
    }
    for (auto& wait : taken)
        if (wait.completion) wait.completion(false, goneText());
}

// The order matters: settle and timed waits are refused first, then connect, disconnect, init,
// switch, battery and device-info waiters.
void SensorProfileImpl::answerAllWaiting() {
    refuseSettleWaits();
    failTimedWaits(connectWaits, connectWaitArmed);
    failTimedWaits(teardownWaits, teardownWaitArmed);
    completeConnectWaiters(false, goneText());
    // A disconnect waiter hears success: with the profile gone, the link counts as disconnected.
    completeDisconnectWaiters(true, std::string());
    for (auto& completion : takeAll(pendingMutex, pendingInit))
        if (completion) completion(false, goneText());
    // Queued data starts hear false and queued stops true, since data transfer is now off.
    resetDataSwitch();
    completeBatteryWaiters(-1, textErrorPleaseConnectFirst());
    DeviceInfo info;
    {
        std::lock_guard lock(infoMutex);
        info = deviceInfo;
    }
    completeDeviceInfoWaiters(info, textGetDeviceInfoFailed());
}

}  // namespace sensor
