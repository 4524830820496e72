// Connecting, GATT binding and disconnecting of sensor::SensorProfileImpl.
#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "Adapter.h"
#include "CaptureTexts.h"
#include "LibraryThreads.h"
#include "MessageTexts.h"
#include "ProfileControllerLink.h"
#include "SensorCmds.h"
#include "SensorProfileImpl.h"
#include "Swallow.h"

namespace sensor {

namespace {

// True when the backend name starts with "dongle" (rfind at position 0 matches only a prefix, so
// "dongle-x" passes and "my-dongle" does not) or is exactly "bumble" or "helper"; connect applies
// the same-type device cap only on these backends.
bool isDongleBackend(const std::string& name) {
    return name.rfind("dongle", 0) == 0 || name == "bumble" || name == "helper";
}

// Builds a comma-separated list of the service's characteristic UUIDs for the debug log; the comma
// goes in only once out is non-empty, so two characteristics "a" and "b" give "a,b" and none gives
// an empty string.
std::string joinCharacteristics(const SensorBLE::Service& service) {
    std::string out;
    for (const auto& characteristic : service.characteristics()) {
        if (!out.empty()) out += ',';
        out += characteristic.uuid();
    }
    return out;
}

}  // namespace

// ---- connect ------------------------------------------------------------------

void SensorProfileImpl::connect(ProfileCompletion completion) {
    logLine(LogLevel::INFO, textConnectCalled());
    // The checks run in order: replay, controller, closing, then state. Each refusal answers the
    // completion at once and returns, so on these paths the caller is answered exactly once.
    if (replaySessionActive.load() || virtualProfile.load()) {
        // A replay has no link, while it plays and after its end alike.
        deliverCompletion(std::move(completion), false, textErrorReplayCannotConnect());
        return;
    }
    if (!controller_link::bluetoothUsable()) {
        deliverCompletion(std::move(completion), false, textErrorBleControllerIsNotEnabled());
        return;
    }
    if (closing.load()) {
        // Shut down: the connect wait would never see the link come up.
        deliverCompletion(std::move(completion), false, textErrorConnectFailed());
        return;
    }
    // Already up or ready counts as success. A connect in progress queues the caller in
    // pendingConnect. During a teardown the caller goes to the teardown wait, which retries
    // connect once the state leaves kStateDisconnecting, or answers busy after kTeardownWaitMs.
    switch (state.load()) {
    case kStateLinkUp:
    case kStateReady:
        deliverCompletion(std::move(completion), true, std::string());
        return;
    case kStateConnecting: {
        std::lock_guard lock(pendingMutex);
        pendingConnect.push_back(std::move(completion));
        return;
    }
    case kStateDisconnecting:
        logLine(LogLevel::DEBUG, textConnectDuringTeardownWaiting());
        armTeardownWait(nowMs() + kTeardownWaitMs, std::move(completion));
        return;
    // Disconnected and any other state fall through to start a new connect.
    default:
        break;
    }

    std::string backend;
    // The backend name stays empty if the query fails, and an empty name is not a dongle backend,
    // so the cap is skipped then.
    swallow([&] { backend = SensorBLE::Adapter::backend_name(); });
    if (isDongleBackend(backend)) {
        const std::string kind = controller_link::normalizedDeviceName(device.nameText());
        // With the count at or above kMaxSameTypeOnDongle the connect is refused before any state
        // changes.
        if (controller_link::countActiveSensorsByName(kind) >= kMaxSameTypeOnDongle) {
            deliverCompletion(std::move(completion), false, textErrorTooManyDevicesOfThe());
            return;
        }
    }
    {
        std::lock_guard lock(pendingMutex);
        // The exchange under pendingMutex lets only the first caller start a connect; any caller
        // arriving while the flag is set joins pendingConnect instead of starting a second one.
        if (connectInProgress.exchange(true)) {
            pendingConnect.push_back(std::move(completion));
            return;
        }
    }
    // On success the completion waits on the connect-wait poller with a deadline connectTimeoutMs
    // from now; on failure the flag is cleared so a later connect can start.
    if (startConnect(false)) {
        armConnectWait(nowMs() + controller_link::connectTimeoutMs(), std::move(completion));
        return;
    }
    connectInProgress.store(false);
    deliverCompletion(std::move(completion), false, textErrorConnectFailed());
}

// Returns false when the controller is unusable or a connect or teardown is underway. Returns true
// without doing anything when the link is already up. Otherwise it resets the session, opens the
// profile log and posts connectOnLoop, returning whether the post was accepted.
bool SensorProfileImpl::startConnect(bool automatic) {
    if (!controller_link::bluetoothUsable()) return false;
    const int now = state.load();
    if (now == kStateConnecting || now == kStateDisconnecting) return false;
    if (now == kStateLinkUp || now == kStateReady) return true;
    // A user connect clears all auto-reconnect and recovery state, bumps connectGeneration and
    // cancels both timers. An automatic attempt leaves them, so reconnectAttempts keeps counting
    // across attempts.
    if (!automatic) {
        userDisconnect.store(false);
        reconnectAttempts.store(0);
        reconnectScheduled.store(false);
        recoveryPending.store(false);
        recoveryStuckCount.store(0);
        if (auto timer = locked(recoveryWatchTimer)) timer->cancel();
        connectGeneration.fetch_add(1);
        if (auto timer = locked(reconnectTimer)) timer->cancel();
    }
    disconnectedAtMs.store(0);
    resetSession();
    swallow([&] { Logger::instance().openProfileLog(device.nameText(), addressKey); });
    return postToProfileLoop([](const std::shared_ptr<SensorProfileImpl>& self) { self->connectOnLoop(); });
}

void SensorProfileImpl::connectOnLoop() {
    // Runs on the profile loop. If link.connect throws, the link is disconnected and the state set
    // back to kStateDisconnected, so the connect wait sees the failure on its next poll.
    if (state.load() != kStateLinkUp) changeState(kStateConnecting, "connect", true);
    SensorBLE::Peripheral link = currentPeripheral();
    try {
        link.connect();
    } catch (const std::exception& e) {
        logLine(LogLevel::WARNING, e.what());
        swallow([&] { link.disconnect(); });
        changeState(kStateDisconnected, "connect raised", true);
    } catch (...) {
        swallow([&] { link.disconnect(); });
        changeState(kStateDisconnected, "connect raised", true);
    }
}

// ---- the connect wait ----------------------------------------------------------

void SensorProfileImpl::armConnectWait(std::int64_t deadlineMs, ProfileCompletion completion) {
    // Without a timer no poll could ever answer the wait, so the caller fails at once.
    auto timer = locked(connectWaitTimer);
    if (!timer) {
        deliverCompletion(std::move(completion), false, textErrorConnectFailed());
        return;
    }
    bool schedule = false;
    {
        // A wait already armed keeps polling for its callers and takes this
        // one along: no caller is ever dropped by a re-arm.
        std::lock_guard lock(pendingMutex);
        connectWaits.push_back({deadlineMs, std::move(completion)});
        // Only the caller that finds connectWaitArmed false schedules a poll; later callers ride
        // on that poll.
        schedule = !connectWaitArmed;
        connectWaitArmed = true;
    }
    if (schedule) pollConnectWait(timer);
}

void SensorProfileImpl::pollConnectWait(const std::shared_ptr<kev::Timer>& timer) {
    // On a stopped loop no check would ever answer the waits.
    if (!armPoll(timer, std::chrono::milliseconds(controller_link::reconnectDelayMs()),
                 &SensorProfileImpl::checkConnectWait))
        failConnectWaits();
}

// Ends the timed waits and then the callers queued behind the connect in progress, all with the
// connect-failed text.
void SensorProfileImpl::failConnectWaits() {
    failTimedWaits(connectWaits, connectWaitArmed);
    completeConnectWaiters(false, textErrorConnectFailed());
}

// The scheduled check holds only a weak pointer, so a profile released before the timer fires is
// not kept alive and the check is skipped. The result is scheduleOnce's, and callers treat false
// as a loop that will never run the check.
bool SensorProfileImpl::armPoll(const std::shared_ptr<kev::Timer>& timer, std::chrono::milliseconds period,
                                void (SensorProfileImpl::*check)()) {
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    return timer->scheduleOnce(period, [weak, check] {
        if (auto self = weak.lock()) (self.get()->*check)();
    });
}

void SensorProfileImpl::checkConnectWait() {
    if (closing.load()) {
        // Nothing more will change the state: the waits end here, and the
        // next connect does not queue behind this one.
        failConnectWaits();
        return;
    }
    // answered takes every wait once the state has settled either way; timedOut takes only the
    // waits whose deadline passed while the state is still in between.
    std::vector<TimedWait> answered, timedOut;
    bool ok = false;
    std::string text;
    const int now = state.load();
    {
        std::lock_guard lock(pendingMutex);
        // Cleared under the lock before deciding, so a wait armed while the answers below run
        // schedules its own poll.
        connectWaitArmed = false;
        // kStateReady answers all waits with success and kStateDisconnected all with failure. Any
        // other state keeps each wait whose deadline is still ahead: at=5000 keeps a wait due at
        // 5001 and times out one due at 5000.
        if (now == kStateReady) {
            answered.swap(connectWaits);
            ok = true;
        } else if (now == kStateDisconnected) {
            answered.swap(connectWaits);
            text = textErrorConnectFailed();
        } else {
            const std::int64_t at = nowMs();
            std::vector<TimedWait> keep;
            for (auto& wait : connectWaits) (at < wait.deadlineMs ? keep : timedOut).push_back(std::move(wait));
            connectWaits.swap(keep);
        }
    }
    // Completions are called only after pendingMutex is released, so one that calls connect, which
    // locks pendingMutex, does not run under it.
    for (auto& wait : answered)
        if (wait.completion) wait.completion(ok, text);
    // On a settled failure, the callers queued in pendingConnect get the same answer.
    if (!ok && !answered.empty()) completeConnectWaiters(false, textErrorConnectFailed());

    if (!timedOut.empty()) {
        logLine(LogLevel::WARNING, textConnectTimedOut());
        SensorBLE::Peripheral link = currentPeripheral();
        swallow([&] { link.disconnect(); });
        // No link ever came up and a backend may report no loss of a link it
        // never had: the attempt is over, so later connects start afresh
        // instead of queueing behind it forever.
        if (state.load() == kStateConnecting) changeState(kStateDisconnected, "no link in time", true);
        for (auto& wait : timedOut)
            if (wait.completion) wait.completion(false, textErrorConnectTimeout());
        completeConnectWaiters(false, textErrorConnectTimeout());
    }

    // Reschedules only when waits remain, no poll is armed and the timer still exists. Marking it
    // armed under the lock keeps a concurrent armConnectWait from scheduling a second poll.
    auto timer = locked(connectWaitTimer);
    bool again = false;
    {
        std::lock_guard lock(pendingMutex);
        again = !connectWaits.empty() && !connectWaitArmed && timer;
        if (again) connectWaitArmed = true;
    }
    if (again) pollConnectWait(timer);
}

// ---- the teardown wait ----------------------------------------------------------

void SensorProfileImpl::armTeardownWait(std::int64_t deadlineMs, ProfileCompletion completion) {
    // Same pattern as the connect wait, but a missing timer answers busy instead of
    // connect-failed.
    auto timer = locked(teardownWaitTimer);
    if (!timer) {
        deliverCompletion(std::move(completion), false, textErrorDeviceIsBusy());
        return;
    }
    bool schedule = false;
    {
        std::lock_guard lock(pendingMutex);
        teardownWaits.push_back({deadlineMs, std::move(completion)});
        schedule = !teardownWaitArmed;
        teardownWaitArmed = true;
    }
    if (schedule) pollTeardownWait(timer);
}

void SensorProfileImpl::pollTeardownWait(const std::shared_ptr<kev::Timer>& timer) {
    if (!armPoll(timer, std::chrono::milliseconds(kTeardownPollMs), &SensorProfileImpl::checkTeardownWait))
        failTimedWaits(teardownWaits, teardownWaitArmed);
}

void SensorProfileImpl::checkTeardownWait() {
    if (closing.load()) {
        failTimedWaits(teardownWaits, teardownWaitArmed);
        return;
    }
    std::vector<TimedWait> busy, retry;
    {
        std::lock_guard lock(pendingMutex);
        teardownWaitArmed = false;
        // While still disconnecting, each wait past its deadline is answered busy and the rest
        // stay. Once the state moves on, every wait is retried through connect, which reads the
        // new state itself.
        if (state.load() == kStateDisconnecting) {
            const std::int64_t at = nowMs();
            std::vector<TimedWait> keep;
            for (auto& wait : teardownWaits) (at < wait.deadlineMs ? keep : busy).push_back(std::move(wait));
            teardownWaits.swap(keep);
        } else {
            retry.swap(teardownWaits);
        }
    }
    for (auto& wait : busy)
        if (wait.completion) wait.completion(false, textErrorDeviceIsBusy());
    // A retried connect can arm a new teardown wait if the state has gone back to
    // kStateDisconnecting by then.
    for (auto& wait : retry) connect(std::move(wait.completion));

    auto timer = locked(teardownWaitTimer);
    bool again = false;
    {
        std::lock_guard lock(pendingMutex);
        again = !teardownWaits.empty() && !teardownWaitArmed && timer;
        if (again) teardownWaitArmed = true;
    }
    if (again) pollTeardownWait(timer);
}

// ---- link up and GATT binding ----------------------------------------------------

void SensorProfileImpl::onLinkUp() {
    // A link that comes up during shutdown is left alone; closeOnLoop closes the peripheral.
    if (closing.load()) return;
    // Order: link-up state, preferred connection parameters, recorder, connect event, then GATT
    // binding. When bindGatt fails it has already started the teardown, so this only returns.
    changeState(kStateLinkUp, "link up", true);
    SensorBLE::Peripheral link = currentPeripheral();
    swallow([&] { link.set_preferred_connection_parameters(SensorBLE::THROUGHPUT_OPTIMIZED); });
    openRecorder();
    recordTextEvent(textConnectEvent(), 0);
    if (!bindGatt(link)) return;

    // The service bindGatt stored decides the family. The subscription family gets replies as
    // notifications on the command characteristic. The other family subscribes to the data
    // characteristic and handles replies inside the processing loop.
    const bool subscriptionFamily = serviceUuid == textF000ffd004514000B000000000000000();
    try {
        auto channel = SensorCmds::create(locked(profileLoop), link, serviceUuid, cmdCharUuid, addressKey);
        // The previous link's channel answers what it still owes when it
        // goes; those completions may call back into the profile, so it goes
        // only after linkMutex is released.
        std::shared_ptr<SensorCmds> previous;
        {
            std::lock_guard lock(linkMutex);
            previous = std::exchange(commandChannel, channel);
        }
        previous.reset();
        {
            std::lock_guard lock(recorderMutex);
            // A recorder opened before this channel existed is handed to it here, under
            // recorderMutex.
            if (captureWriter) channel->setRecorder(captureWriter);
        }
        std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
        if (subscriptionFamily) {
            // Replies are posted to the profile loop rather than handled on the notification
            // thread. They are dropped once the profile is released or closing is set.
            link.notify(serviceUuid, cmdCharUuid, [weak](dax::bytearray reply) {
                auto self = weak.lock();
                if (!self) return;
                self->postToProfileLoop([reply = std::move(reply)](const std::shared_ptr<SensorProfileImpl>& me) {
                    if (me->closing.load()) return;
                    if (auto channel = me->commandChannelOf()) channel->onReply(reply);
                });
            });
        } else {
            // The shared channel's processing loop runs before the first
            // notification can arrive: replies travel in it from now on.
            startProcessing(true);
            link.notify(serviceUuid, dataCharUuid, [weak](dax::bytearray data) {
                if (auto self = weak.lock()) self->onDataNotification(data);
            });
        }
        // An MTU below kMinUsableMtu fails the connect after a kMtuPauseMs sleep, which blocks the
        // calling thread.
        const int usable = link.mtu();
        if (usable < kMinUsableMtu) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kMtuPauseMs));
            logLine(LogLevel::WARNING, textMtuNotEnough() + std::to_string(usable));
            failConnect();
            return;
        }
        const std::uint16_t mtu = link.mtu();
        {
            std::lock_guard lock(infoMutex);
            deviceInfo.mtu = mtu;
        }
        // kStateReady is what the connect wait polls for, so its timed waits succeed on the next
        // check; completeConnectWaiters answers the queued callers now.
        changeState(kStateReady, "bound", true);
        completeConnectWaiters(true, std::string());
    } catch (...) {
        logLine(LogLevel::WARNING,
                subscriptionFamily ? textCmdNotifySubscribeFailed() : textDataNotifySubscribeFailed());
        failConnect();
    }
}

bool SensorProfileImpl::bindGatt(SensorBLE::Peripheral& link) {
    const std::string subscriptionService = textF000ffd004514000B000000000000000();
    const std::string subscriptionCmd = textF000ffe104514000B000000000000000();
    const std::string subscriptionData = textF000ffe204514000B000000000000000();
    const std::string commandService = text0000ffd000001000800000805f9b34fb();
    const std::string commandCmd = text0000000200001000800000805f9b34fb();
    const std::string commandData = text0000000300001000800000805f9b34fb();

    // Each service UUID is compared against both families, and the cmd and data characteristics
    // expected depend on which family matched.
    bool foundCmd = false, foundData = false;
    std::string service, cmd, data;
    try {
        // If listing throws, the warning is logged and whatever was found so far is still stored
        // below.
        for (const auto& entry : link.services()) {
            const std::string uuid = entry.uuid();
            logLine(LogLevel::DEBUG, textGattService() + uuid + textCharacteristics() + joinCharacteristics(entry));
            const bool subscription = uuid == subscriptionService;
            if (!subscription && uuid != commandService) continue;
            // A later matching service wins; the found marks carry over.
            service = uuid;
            for (const auto& characteristic : entry.characteristics()) {
                const std::string c = characteristic.uuid();
                if (c == (subscription ? subscriptionCmd : commandCmd)) {
                    cmd = c;
                    foundCmd = true;
                } else if (c == (subscription ? subscriptionData : commandData)) {
                    data = c;
                    foundData = true;
                }
            }
        }
    } catch (const std::exception& e) {
        logLine(LogLevel::WARNING, e.what());
    }
    {
        // The UUIDs are stored even on failure, and are empty when nothing matched.
        std::lock_guard lock(linkMutex);
        serviceUuid = service;
        cmdCharUuid = cmd;
        dataCharUuid = data;
    }
    // Both characteristics are needed. The log gives the marks as 1 or 0, e.g. foundData=0 when
    // only the command characteristic was seen.
    if (foundCmd && foundData) return true;
    logLine(LogLevel::WARNING, fmt::format("{}{}, foundData={})", textNoMatchingCmdDataCharacteristicFoundcmd(),
                                           foundCmd ? 1 : 0, foundData ? 1 : 0));
    failConnect();
    return false;
}

// The teardown is posted to the profile loop, not run on the calling thread.
void SensorProfileImpl::failConnect() {
    logLine(LogLevel::WARNING, textConnectFailedTearingDownLink());
    postToProfileLoop([](const std::shared_ptr<SensorProfileImpl>& self) { self->teardownAfterFailure(); });
}

// If disconnect throws while still disconnecting, the state is set to kStateDisconnected directly,
// so waits polling for the state to leave kStateDisconnecting see it move.
void SensorProfileImpl::teardownAfterFailure() {
    if (state.load() != kStateDisconnected) changeState(kStateDisconnecting, "binding failed", true);
    SensorBLE::Peripheral link = currentPeripheral();
    try {
        link.disconnect();
    } catch (...) {
        if (state.load() == kStateDisconnecting) changeState(kStateDisconnected, "disconnect raised", false);
    }
}

// ---- link loss -------------------------------------------------------------------

void SensorProfileImpl::onPeripheralDisconnected() {
    // The disconnect event is recorded before finishRecorder runs.
    disconnectedAtMs.store(nowMs());
    resetSession();
    if (auto timer = locked(batteryRefreshTimer)) timer->cancel();
    recordTextEvent(textDisconnect(), 0);
    finishRecorder();
    // An unexpected loss still calls disconnect on the peripheral; during a teardown that call was
    // already made.
    if (state.load() != kStateDisconnecting) {
        SensorBLE::Peripheral link = currentPeripheral();
        swallow([&] { link.disconnect(); });
    }
    changeState(kStateDisconnected, "link down", true);
    completeConnectWaiters(false, textErrorConnectFailed());
    completeDisconnectWaiters(true, std::string());
    // A user disconnect ends here. Otherwise a reconnect is scheduled, and recoveryPending is set
    // only when both restoreStreaming and autoReconnect are on.
    if (userDisconnect.load()) return;
    if (restoreStreaming.load() && autoReconnect.load()) recoveryPending.store(true);
    logLine(LogLevel::WARNING, textDeviceDisconnectedUnexpectedly());
    scheduleAutoReconnect();
}

// ---- disconnect --------------------------------------------------------------------

void SensorProfileImpl::stopAutoReconnect() {
    // Same reset as a user connect in startConnect, but userDisconnect is set true so
    // onPeripheralDisconnected schedules no reconnect.
    userDisconnect.store(true);
    reconnectScheduled.store(false);
    recoveryPending.store(false);
    recoveryStuckCount.store(0);
    if (auto timer = locked(recoveryWatchTimer)) timer->cancel();
    connectGeneration.fetch_add(1);
    if (auto timer = locked(reconnectTimer)) timer->cancel();
}

void SensorProfileImpl::disconnect(ProfileCompletion completion) {
    logLine(LogLevel::INFO, textDisconnectCalled());
    if (!controller_link::bluetoothUsable()) {
        deliverCompletion(std::move(completion), true, std::string());
        return;
    }
    const int now = state.load();
    // With no link to tear down, auto-reconnect is stopped and the caller is answered with
    // success.
    if (now == kStateDisconnected || now == kStateConnecting) {
        stopAutoReconnect();
        deliverCompletion(std::move(completion), true, std::string());
        return;
    }
    // A teardown already running answers this caller along with it.
    if (now == kStateDisconnecting) {
        std::lock_guard lock(pendingMutex);
        pendingDisconnect.push_back(std::move(completion));
        return;
    }
    stopAutoReconnect();
    swallow([&] { Logger::instance().closeProfileLog(addressKey); });
    if (!locked(profileLoop)) {
        deliverCompletion(std::move(completion), true, std::string());
        return;
    }
    {
        std::lock_guard lock(pendingMutex);
        // As in connect, only the first caller runs the teardown; others queue in
        // pendingDisconnect.
        if (disconnectInProgress.exchange(true)) {
            pendingDisconnect.push_back(std::move(completion));
            return;
        }
    }
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    // finish answers this caller first, then the queued disconnect callers. It goes through a weak
    // pointer, so a released profile answers only this caller.
    ProfileCompletion finish = [weak, completion = std::move(completion)](bool ok, const std::string& text) {
        if (completion) completion(ok, text);
        if (auto self = weak.lock()) self->completeDisconnectWaiters(ok, text);
    };
    // While streaming on a ready link, data notification is stopped first with
    // kDisconnectStopTimeoutMs, and the teardown is scheduled whatever that result is.
    if (dataTransferOn.load() && state.load() == kStateReady) {
        stopDataNotification(kDisconnectStopTimeoutMs, [weak, finish](bool, const std::string&) {
            if (auto self = weak.lock()) self->scheduleTeardown(finish);
        });
        return;
    }
    scheduleTeardown(std::move(finish));
}

void SensorProfileImpl::scheduleTeardown(ProfileCompletion finish) {
    // Without a loop, or when it will not run the teardown, nothing is left
    // to tear down; the caller still gets its answer.
    auto done = [finish] {
        if (finish) finish(true, std::string());
    };
    // When postRequest returns false, done answers the caller here with success.
    if (!postRequest([finish](const std::shared_ptr<SensorProfileImpl>& self) { self->teardownLink(finish); }, done))
        done();
}

void SensorProfileImpl::teardownLink(const ProfileCompletion& finish) {
    // The caller is answered with success even when disconnect threw.
    if (state.load() != kStateDisconnected) changeState(kStateDisconnecting, "disconnect", true);
    SensorBLE::Peripheral link = currentPeripheral();
    try {
        link.disconnect();
    } catch (...) {
        if (state.load() == kStateDisconnecting) changeState(kStateDisconnected, "disconnect raised", false);
    }
    if (finish) finish(true, std::string());
}

// ---- shutdown ------------------------------------------------------------------------

void SensorProfileImpl::shutdown() {
    try {
        setDelegate({});
        const bool wasStreaming = dataTransferOn.exchange(false);
        // closing is set before the wake calls, so the init worker and any closing pause see it
        // when they wake.
        closing.store(true);
        wakeInitWorker();
        wakeClosingPauses();
        std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
        auto body = [this, wasStreaming] { closeOnLoop(wasStreaming); };
        bool done = false;
        // closeOnLoop runs synchronously on the profile loop. If that loop is missing or runSync
        // throws, it tries the controller loop, and if neither runs it, on this thread.
        for (const auto& loop : {locked(profileLoop), locked(controllerLoop)}) {
            if (done || !loop) continue;
            try {
                loop->runSync(body);
                done = true;
            } catch (...) {
            }
        }
        if (!done) body();
    } catch (...) {
    }
    // Requests that were still waiting get their answer now instead of never.
    swallow([&] { answerAllWaiting(); });
}

// Sleeps until the deadline or until closing is true; the predicate is checked before waiting, so
// a pause begun after shutdown returns at once.
void SensorProfileImpl::closingPause(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(closingPauseMutex);
    closingPauseEnded.wait_until(lock, until, [this] { return closing.load(); });
}

void SensorProfileImpl::wakeClosingPauses() {
    // Under the mutex: a pause looks at the flag under it before it sleeps.
    std::lock_guard lock(closingPauseMutex);
    closingPauseEnded.notify_all();
}

void SensorProfileImpl::stopLoops() {
    // Stops the profile and data loops in turn, skipping any that is null.
    for (const auto& loop : {locked(profileLoop), locked(dataLoop)})
        if (loop) swallow([&] { LibraryThreads::stopLoop(loop); });
    // The loops' timers went with them: a command waiting for its reply, a
    // settle wait, a connect or teardown wait armed since the shutdown would
    // never end. Each is answered now; what comes later finds the loop
    // stopped and is answered at once.
    if (auto channel = commandChannelOf()) swallow([&] { channel->failAllPending(); });
    swallow([&] { answerAllWaiting(); });
}

void SensorProfileImpl::closeOnLoop(bool wasStreaming) {
    // A stream-stop event is recorded only when shutdown found streaming on, then the disconnect
    // event; both come before the peripheral is closed and the recorder finished.
    if (wasStreaming) recordTextEvent(textStreamStop(), 0);
    recordTextEvent(textDisconnect(), 0);
    SensorBLE::Peripheral link = currentPeripheral();
    swallow([&] { link.close(); });
    finishRecorder();
}

}  // namespace sensor
