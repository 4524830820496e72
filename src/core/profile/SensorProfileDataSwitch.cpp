// Switching the data stream of sensor::SensorProfileImpl on and off.
//
// One switch runs at a time. A start or stop that arrives meanwhile is queued
// and answered with the state the running switch leaves (a start: true when
// data transfer is on; a stop: true when it is off); the synchronised
// variants are refused instead. Each admitted switch carries a token; only
// the release with the current token frees the switch and answers the queue,
// so a reply that arrives after the session was reset releases nothing.
//
// The command family switches by SET_DATA_NOTIF_SWITCH (the mask to start,
// 0 to stop), answered on the profile loop; the subscription family by
// subscribing to and unsubscribing from the data characteristic, on the
// caller's thread. Both stop paths wait (bounded) until the processing loop
// has no packet in hand, or until the profile closes.
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "MessageTexts.h"
#include "ProfileControllerLink.h"
#include "SensorCmds.h"
#include "SensorProfileImpl.h"
#include "SyncWriteGate.h"
#include "TestHook.h"
#include "Swallow.h"

namespace sensor {

namespace {

constexpr int kStallRestartTimeoutMs = 10000;  // stop and start of a stalled stream

std::atomic<int> gDrainLimitMs{5000};
std::atomic<int> gDrainPollMs{100};
std::atomic<int> gStallRestartMs{5000};

TestHook gBeforeStreamBegin{"SensorProfileDataSwitch.gBeforeStreamBeginMutex"};

void answer(const ProfileCompletion& completion, bool ok, const std::string& text) {
    if (completion) completion(ok, text);
}

int effectiveTimeout(int timeoutMs) { return timeoutMs < 1 ? controller_link::cmdTimeoutMs() : timeoutMs; }

}  // namespace

void SensorProfileImpl::setDrainWaitForTesting(int limitMs, int pollMs) {
    gDrainLimitMs.store(limitMs);
    gDrainPollMs.store(pollMs < 1 ? 1 : pollMs);
}

void SensorProfileImpl::setStallRestartMsForTesting(int ms) { gStallRestartMs.store(ms); }

void SensorProfileImpl::setBeforeStreamBeginForTesting(std::function<void()> hook) {
    gBeforeStreamBegin.set(std::move(hook));
}

int SensorProfileImpl::serviceFamily() {
    std::lock_guard lock(linkMutex);
    if (serviceUuid == text0000ffd000001000800000805f9b34fb()) return 1;
    if (serviceUuid == textF000ffd004514000B000000000000000()) return 2;
    return 0;
}

// ---- admission ------------------------------------------------------------------

std::uint32_t SensorProfileImpl::admitSwitch() {
    bool idle = false;
    if (!switchInFlight.compare_exchange_strong(idle, true)) return 0;
    // 0 stands for "no switch": after 2^32 switches the counter passes over
    // it, so a release can always match its own token.
    std::uint32_t token = switchCounter.fetch_add(1) + 1;
    if (token == 0) token = switchCounter.fetch_add(1) + 1;
    currentSwitchToken.store(token);
    return token;
}

void SensorProfileImpl::startDataNotification(int timeoutMs, ProfileCompletion completion) {
    switchOrQueue(SwitchKind::Start, timeoutMs, std::move(completion));
}

void SensorProfileImpl::stopDataNotification(int timeoutMs, ProfileCompletion completion) {
    switchOrQueue(SwitchKind::Stop, timeoutMs, std::move(completion));
}

void SensorProfileImpl::startDataNotificationSynced(std::shared_ptr<SyncWriteGate> gate, int timeoutMs,
                                                    ProfileCompletion completion) {
    switchSynced(SwitchKind::Start, std::move(gate), timeoutMs, std::move(completion));
}

void SensorProfileImpl::stopDataNotificationSynced(std::shared_ptr<SyncWriteGate> gate, int timeoutMs,
                                                   ProfileCompletion completion) {
    switchSynced(SwitchKind::Stop, std::move(gate), timeoutMs, std::move(completion));
}

void SensorProfileImpl::switchOrQueue(SwitchKind kind, int timeoutMs, ProfileCompletion completion) {
    if (deliveringSensorData()) {
        deliverCompletion(std::move(completion), false, textHiddenForSwitchInDelivery());
        return;
    }
    for (;;) {
        if (const std::uint32_t token = admitSwitch()) {
            runSwitch(kind, token, {}, effectiveTimeout(timeoutMs), std::move(completion));
            return;
        }
        // Queued only while the switch is still in flight, checked under the
        // lock its release answers the queue with, so no caller is missed.
        std::lock_guard lock(pendingMutex);
        if (switchInFlight.load()) {
            auto& queue = kind == SwitchKind::Start ? pendingStartCompletions : pendingStopCompletions;
            queue.push_back(std::move(completion));
            return;
        }
    }
}

void SensorProfileImpl::switchSynced(SwitchKind kind, std::shared_ptr<SyncWriteGate> gate, int timeoutMs,
                                     ProfileCompletion completion) {
    const std::uint32_t token = admitSwitch();
    if (token == 0) return answer(completion, false, textSwitchDataTransferTooFast());
    runSwitch(kind, token, std::move(gate), effectiveTimeout(timeoutMs), std::move(completion));
}

void SensorProfileImpl::runSwitch(SwitchKind kind, std::uint32_t token, std::shared_ptr<SyncWriteGate> gate,
                                  int timeoutMs, ProfileCompletion completion) {
    if (kind == SwitchKind::Start)
        runStart(token, std::move(gate), timeoutMs, std::move(completion));
    else
        runStop(token, std::move(gate), timeoutMs, std::move(completion));
}

void SensorProfileImpl::releaseDataSwitch(std::uint32_t token) {
    if (token == 0 || token != currentSwitchToken.load()) return;
    switchInFlight.store(false);
    answerPendingSwitches();
}

void SensorProfileImpl::answerPendingSwitches() {
    std::vector<ProfileCompletion> starts, stops;
    {
        std::lock_guard lock(pendingMutex);
        starts.swap(pendingStartCompletions);
        stops.swap(pendingStopCompletions);
    }
    const bool on = dataTransferOn.load();
    for (auto& completion : starts) answer(completion, on, std::string());
    for (auto& completion : stops) answer(completion, !on, std::string());
}

// ---- start ----------------------------------------------------------------------

void SensorProfileImpl::runStart(std::uint32_t token, std::shared_ptr<SyncWriteGate> gate, int timeoutMs,
                                 ProfileCompletion completion) {
    logLine(LogLevel::DEBUG, textStartdatanotificationCalled());
    auto refuse = [&](bool ok, const std::string& text) {
        releaseDataSwitch(token);
        answer(completion, ok, text);
    };
    if (!controller_link::bluetoothUsable()) return refuse(false, textBluetoothIsNotEnabled());
    if (dataTransferOn.load()) return refuse(true, std::string());
    if (state.load() != kStateReady) return refuse(false, textErrorPleaseConnectFirst());
    switch (serviceFamily()) {
    case 2:
        startBySubscription(token, gate, completion);
        return;
    case 1: {
        // The gate is met here, on the caller's thread, before the command is
        // queued: the profile loop never waits for other sensors, and the
        // command's time-out starts only once the gate has let it go.
        if (gate) gate->arrive();
        setStreamBaseTimeNow();
        const std::uint32_t mask = buildNotifySwitchMask();
        auto channel = commandChannelOf();
        if (!channel) return refuse(false, textStartdatanotificationError());
        std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
        channel->setDataNotifySwitch(
            mask,
            [weak, token, completion](QV_RET_CODE code) {
                if (auto self = weak.lock()) self->onStartSwitchReply(token, static_cast<int>(code), completion);
            },
            timeoutMs);
        return;
    }
    default:
        return refuse(false, textErrorNotSupported());
    }
}

void SensorProfileImpl::startBySubscription(std::uint32_t token, const std::shared_ptr<SyncWriteGate>& gate,
                                            const ProfileCompletion& completion) {
    resetStreamState();
    // The subscription runs on the caller's thread while the loop may tear
    // the link down; a start that a teardown overtook reports the link gone
    // (the teardown drops the subscription with the link).
    auto linkLeft = [&] { return state.load() != kStateReady || token != currentSwitchToken.load(); };
    bool started = false;
    try {
        if (gate) gate->arrive();
        SensorBLE::Peripheral link = currentPeripheral();
        std::string service, data;
        {
            std::lock_guard lock(linkMutex);
            service = serviceUuid;
            data = dataCharUuid;
        }
        std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
        link.notify(service, data, [weak](dax::bytearray bytes) {
            if (auto self = weak.lock()) self->onDataNotification(bytes);
        });
        if (!linkLeft()) {
            const bool restoring = restoreStreaming.load();
            const bool recovering = recoveryPending.load();
            gBeforeStreamBegin.run();
            setStreamBaseTimeNow();
            beginStreaming();
            // A teardown may have reset the session after the look above.
            // Its reset drops the token before it turns data transfer off,
            // so either the token is seen gone here or the reset turns off
            // what the begin turned on.
            if (linkLeft()) {
                setDataTransfer(false);
                restoreStreaming.store(restoring);
                recoveryPending.store(recovering);
                finishStreamCapture();
            } else {
                startProcessing(false);
                started = true;
            }
        }
    } catch (...) {
    }
    if (!started) {
        setDataTransfer(false);
        if (recoveryPending.load()) forceReconnect(textStartdatanotificationFailedDuringRecovery());
        answer(completion, false, linkLeft() ? textErrorPleaseConnectFirst() : textStartdatanotificationError());
        releaseDataSwitch(token);
        return;
    }
    answer(completion, true, std::string());
    releaseDataSwitch(token);
}

void SensorProfileImpl::onStartSwitchReply(std::uint32_t token, int code, const ProfileCompletion& completion) {
    if (token != currentSwitchToken.load()) {
        // The session was reset while the command was out: its streams are
        // gone, so nothing is switched on whatever the sensor answered.
        answer(completion, false, textStartdatanotificationError());
        return;
    }
    resetStreamState();
    if (code == 0) {
        beginStreaming();
        releaseDataSwitch(token);
        answer(completion, true, std::string());
        return;
    }
    setDataTransfer(false);
    // A session being recovered that cannot stream again is a half-dead link.
    if (recoveryPending.load()) forceReconnect(textStartdatanotificationFailedDuringRecovery());
    releaseDataSwitch(token);
    answer(completion, false, textStartdatanotificationError());
}

void SensorProfileImpl::beginStreaming() {
    // A stop finished the capture of the link; each streaming session gets
    // one (openRecorder also hands the writer to the command channel).
    openRecorder();
    recordTextEvent(textStreamStart(), currentPeripheral().last_write_perf_ns());
    if (hasInit()) writeConfigRecord();
    setDataTransfer(true);
    restoreStreaming.store(true);
    recoveryPending.store(false);
    recoveryStuckCount.store(0);
    disarmRecoveryWatch();
    startSupervisionTick();
}

// ---- stop -----------------------------------------------------------------------

void SensorProfileImpl::runStop(std::uint32_t token, std::shared_ptr<SyncWriteGate> gate, int timeoutMs,
                                ProfileCompletion completion) {
    logLine(LogLevel::DEBUG, textStopdatanotificationCalled());
    auto refuse = [&](bool ok, const std::string& text) {
        releaseDataSwitch(token);
        answer(completion, ok, text);
    };
    if (!controller_link::bluetoothUsable()) return refuse(false, textBluetoothIsNotEnabled());
    if (!dataTransferOn.load()) return refuse(true, std::string());
    if (state.load() != kStateReady) return refuse(false, textErrorPleaseConnectFirst());
    switch (serviceFamily()) {
    case 2:
        stopByUnsubscription(token, gate, completion);
        return;
    case 1: {
        // As for a start: the gate holds the caller, not the profile loop.
        if (gate) gate->arrive();
        // Packets keep being parsed until the sensor answers: they share the
        // channel with the answer, so all of them are in by then.
        stopDraining.store(true);
        setDataTransfer(false);
        restoreStreaming.store(false);
        auto channel = commandChannelOf();
        if (!channel) return onStopSwitchReply(token, static_cast<int>(QV_RET_CODE::NO_REPLY), completion);
        std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
        channel->setDataNotifySwitch(
            0,
            [weak, token, completion](QV_RET_CODE code) {
                if (auto self = weak.lock()) self->onStopSwitchReply(token, static_cast<int>(code), completion);
            },
            timeoutMs);
        return;
    }
    default:
        return refuse(false, textErrorNotSupported());
    }
}

void SensorProfileImpl::stopByUnsubscription(std::uint32_t token, const std::shared_ptr<SyncWriteGate>& gate,
                                             const ProfileCompletion& completion) {
    // What arrived before the unsubscription is parsed and delivered.
    stopDraining.store(true);
    setDataTransfer(false);
    restoreStreaming.store(false);
    swallow([&] {
        if (gate) gate->arrive();
        SensorBLE::Peripheral link = currentPeripheral();
        std::string service, data;
        {
            std::lock_guard lock(linkMutex);
            service = serviceUuid;
            data = dataCharUuid;
        }
        link.unsubscribe(service, data);
    });
    drainWait(true);
    stopDraining.store(false);
    finishStreamCapture();
    rawQueue.clear();
    releaseDataSwitch(token);
    answer(completion, true, std::string());
}

void SensorProfileImpl::onStopSwitchReply(std::uint32_t token, int code, const ProfileCompletion& completion) {
    // Every packet before the answer has been parsed; what follows it is not
    // this session's.
    stopDraining.store(false);
    rawQueue.clear();
    drainWait(false);
    finishStreamCapture();
    releaseDataSwitch(token);
    if (code == 0)
        answer(completion, true, std::string());
    else
        answer(completion, false, textStopError());
}

void SensorProfileImpl::drainWait(bool everything) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gDrainLimitMs.load());
    // The stores before the parser: a packet taken from them after they were
    // seen empty keeps the parser busy until it is delivered.
    auto drained = [&] {
        if (everything && (!fallback.empty() || !rawQueue.empty())) return false;
        return processor.parserIdle.load();
    };
    // Termination ends the wait: the data thread it waits for may be inside
    // onSensorData, terminating, and termination waits for this loop.
    while (!drained() && !closing.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            logLine(LogLevel::WARNING,
                    textStopdatanotificationDrainTimedOut() + std::to_string(rawQueue.size()) + textPacketSLeft());
            return;
        }
        closingPause(std::min(deadline, now + std::chrono::milliseconds(gDrainPollMs.load())));
    }
}

void SensorProfileImpl::finishStreamCapture() {
    recordTextEvent(textStreamStop(), 0);
    finishRecorder();
}

// ---- data transfer flag and stream state ------------------------------------------

void SensorProfileImpl::setDataTransfer(bool on) {
    if (dataTransferOn.exchange(on) == on) return;
    // Not during construction or destruction: nobody can hold the profile then.
    auto self = weak_from_this().lock();
    auto target = lockDelegate();
    if (!self || !target) return;
    swallow([&] { target->onDataTransferChanged(self, on); });
}

void SensorProfileImpl::resetStreamState() {
    {
        std::lock_guard lock(streamTable.mutex());
        streamTable.resetStreams();
        parser.reset();  // parked packets, impedance lists, the stall mark
        processor.clearReassembly();
    }
    setDataTransfer(false);
    stopDraining.store(false);
    processor.parserIdle.store(true);
    // The fallback first: its drainer moves packets into the queue.
    fallback.clear();
    rawQueue.clear();
    probeFailures.store(0);
    probeInFlight.store(false);
    nextProbeMs.store(0);
    channelFailures.store(0);
}

// ---- stalled streams ------------------------------------------------------------------

void SensorProfileImpl::checkStreamStall() {
    const std::int64_t since = parser.stallSinceMs.load();
    if (since == 0 || !dataTransferOn.load() || streamRestartInProgress.load() || closing.load()) return;
    // A replay plays what was recorded: there is no sensor to restart.
    if (replaySessionActive.load()) return;
    if (nowMs() - since <= gStallRestartMs.load()) return;
    restartStalledStream();
}

void SensorProfileImpl::restartStalledStream() {
    if (streamRestartInProgress.exchange(true)) return;
    logLine(LogLevel::WARNING, textHiddenForSessionD());
    auto loop = locked(controllerLoop);
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    const bool posted = loop && loop->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->dataTransferOn.load() || self->state.load() != kStateReady) {
            self->streamRestartInProgress.store(false);
            return;
        }
        self->stopDataNotification(kStallRestartTimeoutMs, [weak](bool, const std::string&) {
            auto me = weak.lock();
            if (!me) return;
            if (me->state.load() != kStateReady) {
                me->streamRestartInProgress.store(false);
                return;
            }
            me->startDataNotification(kStallRestartTimeoutMs, [weak](bool, const std::string&) {
                auto again = weak.lock();
                if (!again) return;
                again->parser.stallSinceMs.store(0);
                again->streamRestartInProgress.store(false);
            });
        });
    });
    if (!posted) streamRestartInProgress.store(false);
}

}  // namespace sensor
