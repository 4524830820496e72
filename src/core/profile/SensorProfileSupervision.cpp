// Link supervision of sensor::SensorProfileImpl: the once-a-second tick, the
// liveness probe of a silent link and the command-channel watchdog.
#include <fmt/format.h>

#include "MessageTexts.h"
#include "SensorCmds.h"
#include "SensorProfileImpl.h"

namespace sensor {

// Without a timer this does nothing. Otherwise every supervision counter is reset and the
// last-data time is set to now, so the first probe waits a full silence period. Cancelling first
// leaves only one repeating tick, and the weak capture keeps the timer from holding the profile
// alive.
void SensorProfileImpl::startSupervisionTick() {
    auto timer = locked(supervisionTimer);
    if (!timer) return;
    const std::int64_t now = nowMs();
    lastDataMs.store(now);
    parser.lastDecodeProgressMs.store(now);
    probeFailures.store(0);
    probeInFlight.store(false);
    nextProbeMs.store(0);
    channelFailures.store(0);
    timer->cancel();
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    // It ticks through stops and disconnects until the profile goes.
    timer->scheduleRepeating(std::chrono::milliseconds(supervisionTiming().tickMs), [weak] {
        if (auto self = weak.lock()) self->supervisionTick();
    });
}

void SensorProfileImpl::supervisionTick() {
    if (closing.load()) return;
    const SupervisionTiming timing = supervisionTiming();
    const std::int64_t now = nowMs();
    if (state.load() == kStateDisconnected) {
        const std::int64_t lostAt = disconnectedAtMs.load();
        // No reconnect is attempted after a user disconnect, while one is already scheduled, or
        // when no loss time was recorded.
        if (userDisconnect.load() || reconnectScheduled.load() || lostAt == 0) return;
        // A link lost while commands were timing out recently is worth
        // another attempt even when the loss itself scheduled none.
        auto channel = commandChannelOf();
        const std::int64_t lastTimeout = channel ? channel->lastTimeoutMs() : 0;
        // Example: lost 20 s ago with the last command timeout 3 s ago; if 20 s is past the
        // backstop and 3 s is within the recent-timeout window, a reconnect is scheduled.
        if (now - lostAt > timing.backstopMs && lastTimeout != 0 && now - lastTimeout < timing.recentTimeoutMs)
            scheduleAutoReconnect();
        return;
    }
    const std::size_t pending = rawQueue.size();
    // Any raw data waiting in the queue counts as a live link and resets the failed-probe count.
    if (pending != 0) probeFailures.store(0);  // data is arriving
    if (!dataTransferOn.load() || streamRestartBusy() || state.load() != kStateReady) return;
    checkParseStall(pending, now, timing);
    // Only one probe is in flight at a time, and none is sent before `nextProbeMs`; a last-data
    // time of 0 never triggers one.
    if (probeInFlight.load() || now < nextProbeMs.load()) return;
    const std::int64_t last = lastDataMs.load();
    if (last != 0 && now - last >= timing.probeSilenceMs) probeLiveness();
}

void SensorProfileImpl::checkParseStall(std::size_t pending, std::int64_t now, const SupervisionTiming& timing) {
    const std::int64_t progress = parser.lastDecodeProgressMs.load();
    // A warning needs raw data waiting and more than `parseStallMs` since the last decode
    // progress; a progress time of 0 never counts as a stall.
    if (pending == 0 || progress == 0 || now - progress <= timing.parseStallMs) return;
    logLine(LogLevel::WARNING,
            textParseStallRawDataPendingFor() + std::to_string(now - progress) + textMsWithoutDecodeProgress());
    if (pending <= kParseStallClearPackets) return;
    // Raw queue first, then the stream mutex: the order the processing loop keeps.
    rawQueue.clear();  // wakes the producers waiting for room
    {
        std::lock_guard lock(streamTable.mutex());
        processor.clearReassembly();
    }
    // Setting progress to now restarts the stall timer, so the next tick does not clear the queue
    // again at once.
    parser.lastDecodeProgressMs.store(now);
    logLine(LogLevel::WARNING, textParseStallClearedRawAndConcat());
}

void SensorProfileImpl::probeLiveness() {
    auto channel = commandChannelOf();
    // `exchange(true)` checks and sets the flag in one step, so overlapping calls cannot send two
    // probes.
    if (!channel || probeInFlight.exchange(true)) return;
    logLine(LogLevel::DEBUG, textLivenessProbeGetBatteryLevel());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    channel->getBatteryLevel(
        [weak](QV_RET_CODE code, int level) {
            if (auto self = weak.lock()) self->onLivenessProbeResult(static_cast<int>(code), level);
        },
        supervisionTiming().probeTimeoutMs);
}

// Success resets the count and defers the next probe by `probeOkMs`. Failure n, counted from 1,
// schedules a retry while n is below the limit and forces a reconnect once it reaches the limit.
void SensorProfileImpl::onLivenessProbeResult(int code, int) {
    probeInFlight.store(false);
    const SupervisionTiming timing = supervisionTiming();
    if (code == static_cast<int>(QV_RET_CODE::SUCCESS)) {
        probeFailures.store(0);
        nextProbeMs.store(nowMs() + timing.probeOkMs);
        return;
    }
    const int n = probeFailures.fetch_add(1) + 1;
    logLine(LogLevel::WARNING, textLivenessProbeFailed() + std::to_string(n) + ")");
    if (n < kProbeFailureLimit) {
        nextProbeMs.store(nowMs() + timing.probeRetryMs);
        return;
    }
    forceReconnect(textDataSilenceProbeFailures());
}

void SensorProfileImpl::onCommandChannelCheck(bool ok) {
    if (closing.load()) return;
    if (ok) {
        channelFailures.store(0);
        return;
    }
    // Consecutive failures are counted, and the first one logs "1/limit".
    const int n = channelFailures.fetch_add(1) + 1;
    logLine(LogLevel::WARNING, textCommandChannelFailure() + fmt::format("{}/{}", n, kChannelFailureLimit) +
                                   textDataFlowingButAttNotResponding());
    // The counter is reset only when a reconnect is forced; while transfer is off or a restart is
    // busy it keeps growing, and each further failure checks again.
    if (n >= kChannelFailureLimit && dataTransferOn.load() && !streamRestartBusy()) {
        channelFailures.store(0);
        forceReconnect(textCommandChannelNotResponding());
    }
}

}  // namespace sensor
