// Battery level of sensor::SensorProfileImpl: the application's request, the
// periodic and one-shot reads after initialisation, and the reporting rule.
#include <chrono>
#include <utility>

#include "InitTables.h"
#include "MessageTexts.h"
#include "ProfileControllerLink.h"
#include "SensorCmds.h"
#include "SensorProfileImpl.h"

namespace sensor {

namespace {
// The profile's own battery reads wait this long for their reply.
constexpr int kOwnBatteryReadTimeoutMs = 2000;
}  // namespace

void SensorProfileImpl::getBatteryLevel(int timeoutMs, BatteryCompletion completion) {
    // A timeout below 1 ms falls back to the controller's command timeout.
    if (timeoutMs < 1) timeoutMs = controller_link::cmdTimeoutMs();
    // Refused on the caller's thread when there is no command channel.
    if (!commandChannelOf()) {
        if (completion) completion(-1, textGetBatteryLevelFailed());
        return;
    }
    {
        // Concurrent requests coalesce: only the first sends a read, and later completions are
        // queued in pendingBattery to receive the same result through completeBatteryWaiters.
        std::lock_guard lock(pendingMutex);
        if (batteryInFlight.load()) {
            pendingBattery.push_back(std::move(completion));
            return;
        }
        batteryInFlight.store(true);
    }
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    // The sender's completion runs first, then the queued waiters; if the profile is gone by then,
    // the queued ones are not answered here.
    requestBatteryLevel(timeoutMs, [weak, completion = std::move(completion)](int level, const std::string& text) {
        if (completion) completion(level, text);
        if (auto self = weak.lock()) self->completeBatteryWaiters(level, text);
    });
}

void SensorProfileImpl::requestBatteryLevel(int timeoutMs, BatteryCompletion completion) {
    auto channel = commandChannelOf();
    if (!channel) {
        if (completion) completion(-1, textGetBatteryLevelFailed());
        return;
    }
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    channel->getBatteryLevel(
        [weak, completion = std::move(completion)](QV_RET_CODE code, int level) {
            // Once the profile is released, the completion is never called.
            if (!weak.lock() || !completion) return;
            if (code == QV_RET_CODE::SUCCESS)
                completion(level, std::string());
            else
                completion(-1, textGetBatteryLevelFailed());
        },
        timeoutMs);
}

void SensorProfileImpl::pollBatteryLevel() {
    // Periodic reads happen only on a ready, open profile with a command channel.
    if (closing.load() || state.load() != kStateReady || !commandChannelOf()) return;
    // A synchronised start or stop of several sensors wants the air to itself.
    if (controller_link::multiSyncInFlight() > 0) return;
    {
        std::lock_guard lock(pendingMutex);
        // Any read already in flight, whether the application's or an earlier poll's, makes this
        // poll skip instead of sending a second request.
        if (batteryInFlight.load()) return;
        batteryInFlight.store(true);
    }
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    requestBatteryLevel(kOwnBatteryReadTimeoutMs, [weak](int level, const std::string& text) {
        auto self = weak.lock();
        if (!self) return;
        // The outcome reaches onCommandChannelCheck on the profile loop; any level of zero or
        // above counts as a working channel.
        self->postToProfileLoop([ok = level >= 0](const std::shared_ptr<SensorProfileImpl>& me) {
            me->onCommandChannelCheck(ok);
        });
        if (level >= 0) self->applyBatteryReading(level);
        self->completeBatteryWaiters(level, text);
    });
}

void SensorProfileImpl::startBatteryRefresh() {
    const int interval = powerRefreshInterval.load();
    // An interval of zero or less turns the periodic refresh off.
    if (interval <= 0 || closing.load()) return;
    if (!locked(batteryRefreshTimer)) return;
    // Polls once at once on the loop, then cancels and reschedules the timer, so repeated calls
    // restart it instead of stacking timers.
    postToProfileLoop([interval](const std::shared_ptr<SensorProfileImpl>& self) {
        if (self->closing.load()) return;
        self->pollBatteryLevel();
        auto timer = self->locked(self->batteryRefreshTimer);
        if (!timer) return;
        timer->cancel();
        std::weak_ptr<SensorProfileImpl> weak = self;
        // The timer holds the profile weakly, so it does not keep the profile alive.
        timer->scheduleRepeating(std::chrono::milliseconds(interval), [weak] {
            if (auto me = weak.lock()) me->pollBatteryLevel();
        });
    });
}

void SensorProfileImpl::requestBatteryOnce() {
    postToProfileLoop([](const std::shared_ptr<SensorProfileImpl>& self) {
        if (self->closing.load() || self->state.load() != kStateReady || !self->commandChannelOf()) return;
        std::weak_ptr<SensorProfileImpl> weak = self;
        // Going through getBatteryLevel lets this read share the result of one already in flight;
        // failures are ignored.
        self->getBatteryLevel(kOwnBatteryReadTimeoutMs, [weak](int level, const std::string&) {
            if (level < 0) return;
            if (auto me = weak.lock()) me->applyBatteryReading(level);
        });
    });
}

void SensorProfileImpl::applyBatteryReading(int level) {
    int last = lastBatteryLevel.load();
    int report = init::batteryToReport(last, level);
    // batteryToReport decides the reported value from the last one and the reading; a lost
    // compare-exchange reloads `last` and recomputes, and nothing is stored when the report equals
    // `last`.
    while (report != last && !lastBatteryLevel.compare_exchange_weak(last, report))
        report = init::batteryToReport(last, level);
    // The delegate hears the report even when it is unchanged.
    notifyBatteryLevel(report);
}

void SensorProfileImpl::notifyBatteryLevel(int level) {
    auto self = weak_from_this().lock();
    auto target = lockDelegate();
    if (!self || !target) return;
    // Exceptions from the delegate are swallowed, so they never reach the read's completion path.
    try {
        target->onBatteryLevelChanged(self, level);
    } catch (...) {
    }
}

}  // namespace sensor
