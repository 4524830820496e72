// Automatic reconnection and session recovery of sensor::SensorProfileImpl:
// counted attempts with generations, the forced reconnect of a half-dead
// link, the recovery worker that replays init, the applied parameters and
// the data start, the delegate's onAutoReconnect handshake and the watch
// that notices a link that came back without its stream.
#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "CaptureTexts.h"
#include "LibraryThreads.h"
#include "MessageTexts.h"
#include "ProfileControllerLink.h"
#include "SensorProfileImpl.h"
#include "Swallow.h"
#include "locks/CheckedMutex.h"

namespace sensor {

namespace {

// gTimingMutex guards gTiming. supervisionTiming hands out a copy taken under it, so a recovery
// worker reads one consistent set of values even if a test replaces them during the cycle.
sensor::Mutex gTimingMutex{"SensorProfileReconnect.gTimingMutex"};
SensorProfileImpl::SupervisionTiming gTiming;
// These are one-shot flags. startListed exchanges a flag back to false, so one request fails only
// the next start of the matching thread.
std::atomic<bool> gFailNextRecoveryWorker{false};
std::atomic<bool> gFailNextHandshakeThread{false};

// Starts a listed library thread, which termination joins; false when it
// cannot start (or a test says so).
template <class F> bool startListed(const char* name, std::atomic<bool>& failNext, F&& body) {
    // The test flag is consumed before starting, so an injected failure affects only this attempt.
    // A std::system_error thrown while starting ends the same way, as false, and leaves the caller
    // to clear its own flags.
    try {
        if (failNext.exchange(false))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        LibraryThreads::start(name, std::forward<F>(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

SensorProfileImpl::SupervisionTiming SensorProfileImpl::supervisionTiming() {
    std::lock_guard lock(gTimingMutex);
    return gTiming;
}

void SensorProfileImpl::setSupervisionTimingForTesting(const SupervisionTiming& timing) {
    std::lock_guard lock(gTimingMutex);
    gTiming = timing;
}

void SensorProfileImpl::failNextRecoveryThreadStartsForTesting(bool worker, bool handshake) {
    gFailNextRecoveryWorker.store(worker);
    gFailNextHandshakeThread.store(handshake);
}

// ---- the switch ------------------------------------------------------------------

void SensorProfileImpl::setAutoReconnect(bool enabled) {
    logLine(LogLevel::DEBUG, textAutoreconnectSetEnabled() + (enabled ? "true" : "false"));
    autoReconnect.store(enabled);
    if (enabled) return;
    recoveryPending.store(false);
    recoveryStuckCount.store(0);
    disarmRecoveryWatch();
}

// ---- scheduling -------------------------------------------------------------------

void SensorProfileImpl::scheduleAutoReconnect() {
    // No attempts are made while closing or after the application itself disconnected.
    if (closing.load() || userDisconnect.load()) return;
    // reconnectScheduled is a claim. Only the caller that flips it from false to true goes on, so
    // overlapping losses yield one attempt. Every path that ends without a live timer must release
    // it.
    if (reconnectScheduled.exchange(true)) return;
    // n is 1-based. With a maximum of 5, calls 1 through 5 get a timer and the sixth gives up.
    const int n = reconnectAttempts.fetch_add(1) + 1;
    const int max = controller_link::reconnectMaxAttempts();
    if (n <= max) {
        logLine(LogLevel::INFO, textSchedulingAutoReconnectAttempt() + fmt::format("{}/{}", n, max));
        auto timer = locked(reconnectTimer);
        // Without a timer nothing would ever fire, so the claim is released for a later loss.
        if (!timer) {
            reconnectScheduled.store(false);
            return;
        }
        timer->cancel();
        // The timer carries the current generation, so it can tell that an application connect or
        // disconnect came in between. It holds only a weak pointer, which never keeps the profile
        // alive.
        const std::uint64_t generation = connectGeneration.load();
        std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
        timer->scheduleOnce(std::chrono::milliseconds(controller_link::reconnectDelayMs()), [weak, generation] {
            if (auto self = weak.lock()) self->onReconnectTimer(generation);
        });
        return;
    }
    // Given up: reconnectScheduled stays set until the application connects.
    const std::string text = textAutoReconnectFailedAfter() + std::to_string(max) + textAttempts();
    logLine(LogLevel::ERROR, text);
    if (auto target = lockDelegate()) swallow([&] { target->onMessage(shared_from_this(), text); });
    completeConnectWaiters(false, textErrorConnectFailed());
}

// The cases come in this order: the link is already ready, so session recovery starts; a connect
// is in progress, so it is polled instead of starting a second; otherwise a new connect is started
// and polled.
void SensorProfileImpl::onReconnectTimer(std::uint64_t generation) {
    if (closing.load() || userDisconnect.load()) return;
    if (generation != connectGeneration.load()) {
        reconnectScheduled.store(false);  // stale: an application connect or disconnect came between
        return;
    }
    const int now = state.load();
    if (now == kStateReady) {
        onReconnectLinkUp(generation);
        return;
    }
    // The deadline counts connectTimeoutMs from this timer firing, not from the original loss.
    const std::int64_t deadline = nowMs() + controller_link::connectTimeoutMs();
    if (now == kStateConnecting || now == kStateLinkUp) {
        pollReconnect(generation, deadline);
        return;
    }
    logLine(LogLevel::INFO, textAutoReconnectConnecting());
    startConnect(true);
    armReconnectPoll(generation, deadline);
}

// The poll reuses reconnectTimer after cancelling it, so there is at most one pending callback,
// spaced by reconnectDelayMs.
void SensorProfileImpl::armReconnectPoll(std::uint64_t generation, std::int64_t deadline) {
    auto timer = locked(reconnectTimer);
    if (!timer) {
        reconnectScheduled.store(false);
        return;
    }
    timer->cancel();
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    timer->scheduleOnce(std::chrono::milliseconds(controller_link::reconnectDelayMs()), [weak, generation, deadline] {
        if (auto self = weak.lock()) self->pollReconnect(generation, deadline);
    });
}

void SensorProfileImpl::pollReconnect(std::uint64_t generation, std::int64_t deadline) {
    if (closing.load() || userDisconnect.load()) return;
    if (generation != connectGeneration.load()) {
        reconnectScheduled.store(false);
        return;
    }
    const int now = state.load();
    if (now == kStateReady) {
        onReconnectLinkUp(generation);
        return;
    }
    // The link fell back to disconnected. The claim is released so the next call counts a new
    // attempt, and the maximum still applies.
    if (now == kStateDisconnected) {
        reconnectScheduled.store(false);
        scheduleAutoReconnect();
        return;
    }
    // The link is still connecting or up but not ready, and the deadline is not reached, so it is
    // polled again.
    if (nowMs() < deadline) {
        armReconnectPoll(generation, deadline);
        return;
    }
    logLine(LogLevel::WARNING, textAutoReconnectConnectTimedOut());
    // At the deadline the half-made link is torn down and another counted attempt follows. After
    // the maximum, scheduleAutoReconnect gives up and fails the connect waiters.
    SensorBLE::Peripheral link = currentPeripheral();
    swallow([&] { link.disconnect(); });
    reconnectScheduled.store(false);
    scheduleAutoReconnect();
}

void SensorProfileImpl::forceReconnect(const std::string& reason) {
    const int now = state.load();
    // Only a link that is up or ready is forced down. A disconnected or connecting link already
    // has the reconnect path running.
    if (closing.load() || (now != kStateLinkUp && now != kStateReady)) return;
    logLine(LogLevel::WARNING, textHalfDeadLinkDetected() + reason + textForcingDisconnect());
    // userDisconnect is cleared because this disconnect is not the application's. If it stayed
    // set, scheduleAutoReconnect would return at once.
    userDisconnect.store(false);
    SensorBLE::Peripheral link = currentPeripheral();
    swallow([&] { link.disconnect(); });
    scheduleAutoReconnect();
}

// ---- link up and the recovery worker ----------------------------------------------

void SensorProfileImpl::onReconnectLinkUp(std::uint64_t generation) {
    // With auto reconnect off, the link stays up but no session is replayed. The counters reset so
    // a later loss starts from attempt 1.
    if (!autoReconnect.load()) {
        logLine(LogLevel::INFO, textHiddenForSessionA());
        reconnectAttempts.store(0);
        reconnectScheduled.store(false);
        return;
    }
    // The exchange lets one worker run at a time. If no recovery is pending, or a worker already
    // runs, only the counters reset.
    if (recoveryPending.load() && !recoveryWorkerRunning.exchange(true)) {
        logLine(LogLevel::INFO, textAutoReconnectRecoveringSession());
        std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
        const bool started = startListed("sen-recovery", gFailNextRecoveryWorker, [weak, generation] { recoverSession(weak, generation); });
        if (!started) {
            // Nothing runs: no flag may stay set, and the watch takes over.
            logLine(LogLevel::ERROR, textRecoveryThreadCouldNotStart());
            reconnectAttempts.store(0);
            reconnectScheduled.store(false);
            endRecoveryCycle();
        }
        return;
    }
    reconnectAttempts.store(0);
    reconnectScheduled.store(false);
}

// Every recovery path ends here. The running flag clears first. If recovery is still pending, the
// watch is armed so checkRecoveryStuck can retry; otherwise the stuck count and the watch are
// cleared.
void SensorProfileImpl::endRecoveryCycle() {
    recoveryWorkerRunning.store(false);
    if (recoveryPending.load()) {
        armRecoveryWatch();
    } else {
        recoveryStuckCount.store(0);
        disarmRecoveryWatch();
    }
}

// The cycle is abandoned on closing, on an application disconnect, or when any connect or
// disconnect changed the generation.
bool SensorProfileImpl::recoveryAbandoned(std::uint64_t generation) const {
    return closing.load() || generation != connectGeneration.load() || userDisconnect.load();
}

void SensorProfileImpl::recoveryPause(int ms) {
    closingPause(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

// This polls done every stepMs and returns false only when closing. It does not check the
// generation, so a replay step waits for its callback even after a newer connect.
bool SensorProfileImpl::awaitRecoveryStep(const std::function<bool()>& done, int stepMs) {
    while (!done()) {
        if (closing.load()) return false;
        recoveryPause(stepMs);
    }
    return true;
}

// This is the thread entry point. It takes a weak pointer so a queued thread does not keep the
// profile alive, and it does nothing once the profile is gone.
void SensorProfileImpl::recoverSession(std::weak_ptr<SensorProfileImpl> weak, std::uint64_t generation) {
    auto self = weak.lock();
    if (!self) return;
    self->runRecovery(generation);
}

// The steps run in a fixed order: delegate handshake, init replay, applied parameters, then data
// start. A failure or abandonment at any step ends the cycle through endRecoveryCycle.
void SensorProfileImpl::runRecovery(std::uint64_t generation) {
    const SupervisionTiming timing = supervisionTiming();
    auto resetCounters = [this] {
        reconnectAttempts.store(0);
        reconnectScheduled.store(false);
    };
    // A failed init or data replay forces the link down while this cycle
    // still holds the schedule, so the loss's own scheduling did nothing:
    // the next attempt is made here, counted, so a sensor that keeps failing
    // is given up on. The link may still look up: a backend's disconnect can
    // land after this, and the attempt's timer copes with either state.
    auto afterFailedReplay = [this] {
        reconnectScheduled.store(false);
        scheduleAutoReconnect();
    };
    if (recoveryAbandoned(generation)) return endRecoveryCycle();
    // The link dropped before recovery began, so the claim is released and the next counted
    // attempt is scheduled.
    if (state.load() != kStateReady) {
        reconnectScheduled.store(false);
        scheduleAutoReconnect();
        return endRecoveryCycle();
    }

    if (auto target = lockDelegate()) {
        // Handshake lives in a shared_ptr held by the answer and the thread, so a late answer
        // after this worker returned still writes to live memory.
        struct Handshake {
            std::atomic<bool> done{false}, accepted{false}, claimed{false};
        };
        auto handshake = std::make_shared<Handshake>();
        std::function<void(bool)> answer = [handshake](bool yes) {
            // claimed makes only the first answer count. Later calls to answer are ignored.
            if (handshake->claimed.exchange(true)) return;
            handshake->accepted.store(yes);
            handshake->done.store(true);
        };
        std::shared_ptr<SensorProfile> me = shared_from_this();
        const bool remembered = initRemembered.load();
        // The delegate runs on its own thread so a blocking callback cannot stall the worker. An
        // exception marks the handshake done with accepted false, so the library replays the
        // session itself.
        const bool started = startListed("sen-handshake", gFailNextHandshakeThread, [target, me, remembered, answer, handshake] {
            try {
                target->onAutoReconnect(me, remembered, answer);
            } catch (...) {
                handshake->done.store(true);
            }
        });
        // This drops the worker's delegate reference, leaving the handshake thread as its only
        // holder here.
        target.reset();
        if (!started) {
            logLine(LogLevel::ERROR, textRecoveryThreadCouldNotStart());
            resetCounters();
            return endRecoveryCycle();
        }
        // Closing ends the wait too: the answer may never come (the
        // application's callback can block), and an unload must not wait
        // out the ten seconds for it.
        for (int polls = 0; !handshake->done.load() && polls < timing.handshakePolls; ++polls) {
            recoveryPause(timing.workerPollMs);
            if (recoveryAbandoned(generation)) return endRecoveryCycle();
        }
        // On timeout, accepted is still false and the library's own replay follows. An answer
        // arriving later only updates the shared Handshake, which nobody reads any more.
        if (!handshake->done.load()) logLine(LogLevel::WARNING, textHiddenForReconnect());
        // An accepting answer leaves recovery to the application, so nothing is replayed.
        if (handshake->accepted.load()) {
            resetCounters();
            logLine(LogLevel::INFO, textAutoReconnectHandledByOnautoreconnectCallback());
            return endRecoveryCycle();
        }
    }

    // Without a remembered init there is nothing to replay.
    if (!initRemembered.load()) {
        logLine(LogLevel::WARNING, textAutoReconnectNoPreviousSessionTo());
        resetCounters();
        return endRecoveryCycle();
    }

    struct Outcome {
        std::atomic<bool> done{false}, ok{false};
    };
    // Each outcome is heap-shared with its callback, so a callback after the worker returned does
    // not write to freed stack memory.
    auto initOutcome = std::make_shared<Outcome>();
    // Init is replayed with the remembered sample count, the init timeout and the power refresh
    // interval.
    init(rememberedPackageSampleCount.load(), rememberedInitTimeoutMs.load(),
         [initOutcome](bool ok, const std::string&) {
             initOutcome->ok.store(ok);
             initOutcome->done.store(true);
         },
         powerRefreshInterval.load());
    if (!awaitRecoveryStep([&] { return initOutcome->done.load(); }, timing.workerPollMs)) return endRecoveryCycle();
    if (!initOutcome->ok.load()) {
        logLine(LogLevel::WARNING, textAutoReconnectInitReplayFailed());
        afterFailedReplay();
        return endRecoveryCycle();
    }

    // Parameters are replayed from a copy, one at a time, each waiting for its answer. The
    // callback ignores the reply's content, so a refused parameter does not stop the replay.
    for (const auto& [key, value] : appliedParamsCopy()) {
        if (recoveryAbandoned(generation)) return endRecoveryCycle();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        setParam(kRecoveryCommandTimeoutMs, key, value,
                 [answered](const std::string&, const std::string&) { answered->store(true); });
        if (!awaitRecoveryStep([&] { return answered->load(); }, timing.workerPollMs)) return endRecoveryCycle();
    }

    // The data start is replayed only when streaming was on before the loss.
    if (restoreStreaming.load()) {
        auto start = std::make_shared<Outcome>();
        startDataNotification(kRecoveryCommandTimeoutMs, [start](bool ok, const std::string&) {
            start->ok.store(ok);
            start->done.store(true);
        });
        if (!awaitRecoveryStep([&] { return start->done.load(); }, timing.workerPollMs)) return endRecoveryCycle();
        if (!start->ok.load()) {
            logLine(LogLevel::WARNING, textAutoReconnectRestartDataNotificationFailed());
            afterFailedReplay();
            return endRecoveryCycle();
        }
    }
    resetCounters();
    logLine(LogLevel::INFO, textAutoReconnectSucceeded());
    endRecoveryCycle();
}

// ---- the recovery watch --------------------------------------------------------------

void SensorProfileImpl::armRecoveryWatch() {
    // The timer is touched only on the profile loop. Cancelling before scheduling leaves at most
    // one pending check. watchMs is read when arming, so a test's new timing applies from the next
    // arm.
    if (closing.load()) return;
    const int watchMs = supervisionTiming().recoveryWatchMs;
    postToProfileLoop([watchMs](const std::shared_ptr<SensorProfileImpl>& self) {
        if (self->closing.load()) return;
        auto timer = self->locked(self->recoveryWatchTimer);
        if (!timer) return;
        timer->cancel();
        std::weak_ptr<SensorProfileImpl> weak = self;
        timer->scheduleOnce(std::chrono::milliseconds(watchMs), [weak] {
            if (auto me = weak.lock()) me->checkRecoveryStuck();
        });
    });
}

// Cancelling runs on the same loop as arming, so it never touches the timer from another thread.
void SensorProfileImpl::disarmRecoveryWatch() {
    postToProfileLoop([](const std::shared_ptr<SensorProfileImpl>& self) {
        if (auto timer = self->locked(self->recoveryWatchTimer)) timer->cancel();
    });
}

void SensorProfileImpl::cancelRecoveryWatch() {
    recoveryPending.store(false);
    recoveryStuckCount.store(0);
    disarmRecoveryWatch();
}

// Each check either resets the count when nothing is pending, looks again later while a worker
// runs, or returns without re-arming when the link is down. In that last case the reconnect path
// brings recovery back.
void SensorProfileImpl::checkRecoveryStuck() {
    if (closing.load()) return;
    if (!recoveryPending.load()) {
        recoveryStuckCount.store(0);
        return;
    }
    if (recoveryWorkerRunning.load()) {
        armRecoveryWatch();
        return;
    }
    const int now = state.load();
    if (now != kStateLinkUp && now != kStateReady) return;
    // The count grows by one per stuck check. With a limit of 3, the third check resets it and
    // forces a reconnect.
    const int n = recoveryStuckCount.fetch_add(1) + 1;
    logLine(LogLevel::WARNING,
            textAutoreconnectRecoveryStuck() + fmt::format("{}/{}", n, kRecoveryStuckLimit) + textLinkUpButStreamNotRestored());
    if (n >= kRecoveryStuckLimit) {
        recoveryStuckCount.store(0);
        // forceReconnect acts here because the link state was just checked as up or ready. It
        // starts a fresh counted attempt, which runs the recovery again.
        forceReconnect(textRecoveryStuckAfterReconnect());
        return;
    }
    armRecoveryWatch();
}

}  // namespace sensor
