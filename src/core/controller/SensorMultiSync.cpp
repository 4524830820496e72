/*
 * Starts or stops data notification on several sensors as one operation, with each sensor's switch
 * run on its own library thread and all of them sharing one SyncWriteGate sized to the sensor
 * count. start and stop hand the operation to launch, which runs startWorker or stopWorker on a
 * "sen-sync" thread; both use runOnce for a single gated switch, and startWorker retries through
 * startWithAttempts until the first-packet delays are close enough. Answers leave through deliver,
 * which also gives back the controller's multiInFlight count taken in launch. Timing, the
 * first-packet probe and a forced worker-start failure are process-wide seams read under
 * gSeamMutex.
 */
#include "SensorMultiSync.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "ControllerTexts.h"
#include "LibraryThreads.h"
#include "Logger.h"
#include "MessageTexts.h"
#include "SensorControllerImpl.h"
#include "SensorProfileImpl.h"
#include "Swallow.h"
#include "SyncWriteGate.h"
#include "locks/CheckedMutex.h"
#include "threads/NeverDestroyed.h"

namespace sensor {

namespace {

// Guards gTiming and gProbe; readers copy them out under this lock, so a running switch keeps the
// values it started with even if a test changes them.
sensor::Mutex gSeamMutex{"SensorMultiSync.gSeamMutex"};
sensor::NeverDestroyed<SensorMultiSync::Timing> gTiming;
sensor::NeverDestroyed<SensorMultiSync::FirstPacketProbe> gProbe;
// One-shot: launch clears it with exchange, so only the next launch fails and later ones start
// normally.
std::atomic<bool> gFailNextWorkerStart{false};

void info(const std::string& text) {
    swallow([&] { Logger::instance().controllerInfo(text); });
}
void sensorLine(LogLevel level, const std::string& address, const std::string& text) {
    swallow([&] { Logger::instance().log(level, textMultiSyncTag(), text, address); });
}

// Example: {"A", "B"} becomes "[A, B]"; an empty list becomes "[]".
std::string joinList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out + "]";
}

std::string addressList(const std::vector<MultiTarget>& targets) {
    std::vector<std::string> addresses;
    for (const auto& t : targets) addresses.push_back(t.address);
    return joinList(addresses);
}

// The (ok, text) a per-sensor switch thread hands back, set once.
class Outcome {
public:
    // Only the first call counts; a later call, such as the exception path after the profile
    // already reported, cannot overwrite the stored answer. Waiters are woken after the lock is
    // released.
    void fulfil(bool ok, const std::string& text) {
        {
            std::lock_guard lock(mutex);
            if (set) return;
            set = true;
            result = {ok, text};
        }
        ready.notify_all();
    }
    // Returns false and leaves out untouched if nothing arrives within limit; the predicate also
    // covers a fulfil that happened before the wait began.
    bool waitFor(std::chrono::milliseconds limit, std::pair<bool, std::string>& out) {
        std::unique_lock lock(mutex);
        if (!ready.wait_for(lock, limit, [this] { return set; })) return false;
        out = result;
        return true;
    }

private:
    sensor::Mutex mutex{"SensorMultiSync.mutex"};
    std::condition_variable_any ready;
    bool set = false;
    std::pair<bool, std::string> result;
};

// The worker threads and their per-sensor switch threads are listed library
// threads under this prefix, so an unload can wait for them.
constexpr const char* kSyncThreadPrefix = "sen-sync";

// Runs on a per-sensor thread; done may be called by the profile at any point, and a throw turns
// into the generic start or stop error only if done has not answered first.
void deviceWorker(const std::shared_ptr<SensorProfileImpl>& profile, const std::shared_ptr<SyncWriteGate>& gate,
                  const std::shared_ptr<Outcome>& outcome, int timeoutMs, bool starting) {
    auto done = [outcome](bool ok, const std::string& text) { outcome->fulfil(ok, text); };
    try {
        if (starting)
            profile->startDataNotificationSynced(gate, timeoutMs, done);
        else
            profile->stopDataNotificationSynced(gate, timeoutMs, done);
    } catch (...) {
        outcome->fulfil(false, starting ? textStartdatanotificationError() : textStopdatanotificationError());
    }
}

}  // namespace

// ---- settings and seams ----------------------------------------------------------

SensorMultiSync::Settings SensorMultiSync::automaticSettings(const std::vector<std::string>& modelNumbers) {
    // Example: {"A", "A"} gives one distinct, non-empty model and the first set of values; {"A",
    // "B"} or {"", ""} gives the second.
    const std::set<std::string> distinct(modelNumbers.begin(), modelNumbers.end());
    if (distinct.size() == 1 && !distinct.begin()->empty()) return {30000, 5, 3};
    return {60000, -1, 5};
}

// True only when joinAll reports no sync thread (workers and "-dev" switch threads share the
// prefix) still running after limit.
bool SensorMultiSync::waitForThreads(std::chrono::milliseconds limit) {
    return LibraryThreads::joinAll(limit, kSyncThreadPrefix).empty();
}

SensorMultiSync::Timing SensorMultiSync::timing() {
    std::lock_guard lock(gSeamMutex);
    return *gTiming;
}

void SensorMultiSync::setTimingForTesting(const Timing& timing) {
    std::lock_guard lock(gSeamMutex);
    *gTiming = timing;
}

void SensorMultiSync::setFirstPacketProbeForTesting(FirstPacketProbe probe) {
    std::lock_guard lock(gSeamMutex);
    *gProbe = std::move(probe);
}

void SensorMultiSync::failNextWorkerStartForTesting() { gFailNextWorkerStart.store(true); }

// Example: A succeeded, B failed with "timeout" gives "{A: true, B: timeout}"; order follows
// MultiResult's iteration order.
std::string SensorMultiSync::formatResult(const MultiResult& result) {
    std::string out = "{";
    bool first = true;
    for (const auto& [address, entry] : result) {
        if (!first) out += ", ";
        first = false;
        out += address + ": " + (entry.first ? std::string("true") : entry.second);
    }
    return out + "}";
}

// ---- entry points ------------------------------------------------------------------

void SensorMultiSync::start(MultiOperation operation) {
    // No targets: answered at once with an empty result, and counted is false because no
    // multiInFlight increment was taken.
    if (operation.targets.empty()) {
        deliver(std::make_shared<MultiOperation>(std::move(operation)), false);
        return;
    }
    launch(std::move(operation), &SensorMultiSync::startWorker);
}

void SensorMultiSync::stop(MultiOperation operation) {
    if (operation.targets.empty()) {
        deliver(std::make_shared<MultiOperation>(std::move(operation)), false);
        return;
    }
    launch(std::move(operation), &SensorMultiSync::stopWorker);
}

// The count must be taken before the thread starts, so a worker that finishes quickly cannot
// decrement it first.
void SensorMultiSync::launch(MultiOperation operation, void (*worker)(const std::shared_ptr<MultiOperation>&)) {
    auto shared = std::make_shared<MultiOperation>(std::move(operation));
    // Counted before the thread exists, so the count and the thread's fate
    // are settled here: a thread that cannot start gives the count back when
    // its answer is delivered.
    if (auto controller = shared->controller.lock()) controller->multiInFlight.fetch_add(1);
    try {
        // Test seam: throws the same way a failed thread creation would, to exercise the fallback
        // below.
        if (gFailNextWorkerStart.exchange(false))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        LibraryThreads::start(kSyncThreadPrefix, [shared, worker] { worker(shared); });
        return;
    } catch (...) {
    }
    swallow([&] { Logger::instance().logController(LogLevel::ERROR, "SensorController", textErrorMultiWorkerNotStarted()); });
    // Every target gets the same failure text, so the caller sees one entry per address.
    for (const auto& target : shared->targets) shared->result[target.address] = {false, textErrorMultiWorkerNotStarted()};
    deliver(shared, true);
}

// counted says whether this answer owes a multiInFlight decrement; it is made after the completion
// runs, even if the completion throws.
void SensorMultiSync::deliver(const std::shared_ptr<MultiOperation>& operation, bool counted) {
    auto call = [operation, counted] {
        swallow([&] {
            if (operation->completion) operation->completion(operation->result);
        });
        if (!counted) return;
        if (auto controller = operation->controller.lock()) controller->multiInFlight.fetch_sub(1);
    };
    // If post refuses the call (no loop, or a loop that is shut down), it runs inline on this
    // thread instead.
    if (operation->callbackLoop && operation->callbackLoop->post(call)) return;
    // No callback loop (or it is shut down): answer here rather than never.
    call();
}

// ---- workers ---------------------------------------------------------------------------

void SensorMultiSync::startWorker(const std::shared_ptr<MultiOperation>& op) {
    // Sensors already streaming are stopped first; those that stop cleanly join the start list,
    // and the others keep their stop error and are not started.
    try {
        std::vector<MultiTarget> startList, restartList;
        for (const auto& target : op->targets)
            (target.profile->hasStartDataNotification() ? restartList : startList).push_back(target);
        info(textMultiStartNotification() + addressList(startList));
        if (!restartList.empty()) {
            info(textMultiStartRestart() + addressList(restartList));
            const MultiResult stopped = runOnce(restartList, Direction::Stop, op->timeoutMs);
            for (const auto& target : restartList) {
                auto it = stopped.find(target.address);
                if (it != stopped.end() && it->second.first)
                    startList.push_back(target);
                else
                    op->result[target.address] = {false, it == stopped.end() ? textUnknown() : it->second.second};
            }
        }
        if (!startList.empty()) {
            const MultiResult started =
                startWithAttempts(startList, op->thresholdMs, std::max(1, op->maxAttempts), op->timeoutMs);
            for (const auto& [address, entry] : started) op->result[address] = entry;
        }
        info(textMultiStartDone() + formatResult(op->result));
    } catch (...) {
    }
    // Outside the try, so an exception midway still answers with whatever result holds and returns
    // the count.
    deliver(op, true);
}

// Sensors not streaming are reported as stopped without a switch; only streaming ones go through
// the gate.
void SensorMultiSync::stopWorker(const std::shared_ptr<MultiOperation>& op) {
    try {
        info(textMultiStopNotification() + addressList(op->targets));
        std::vector<MultiTarget> streaming;
        for (const auto& target : op->targets) {
            if (target.profile->hasStartDataNotification())
                streaming.push_back(target);
            else
                op->result[target.address] = {true, std::string()};
        }
        if (!streaming.empty()) {
            const MultiResult stopped = runOnce(streaming, Direction::Stop, op->timeoutMs);
            for (const auto& target : streaming) {
                auto it = stopped.find(target.address);
                if (it != stopped.end() && it->second.first) {
                    // The recovery watch is cancelled only after a confirmed stop, so a failed
                    // stop leaves it in place.
                    target.profile->cancelRecoveryWatch();
                    op->result[target.address] = {true, std::string()};
                } else {
                    op->result[target.address] = {false, it == stopped.end() ? textUnknown() : it->second.second};
                }
            }
        }
        info(textMultiStopDone() + formatResult(op->result));
    } catch (...) {
    }
    deliver(op, true);
}

// ---- one gated switch --------------------------------------------------------------------

MultiResult SensorMultiSync::runOnce(const std::vector<MultiTarget>& targets, Direction direction, int timeoutMs) {
    const bool starting = direction == Direction::Start;
    const Timing t = timing();
    // At least 1, so an empty target list still creates a valid gate.
    auto gate = SyncWriteGate::create(std::max<int>(1, static_cast<int>(targets.size())), t.gateTimeoutMs);
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (const auto& target : targets) {
        auto outcome = std::make_shared<Outcome>();
        outcomes.push_back(outcome);
        try {
            // The thread holds its own copies of the profile, gate and outcome, so they outlive a
            // wait that times out below.
            LibraryThreads::start(std::string(kSyncThreadPrefix) + "-dev", [profile = target.profile, gate, outcome, timeoutMs, starting] {
                deviceWorker(profile, gate, outcome, timeoutMs, starting);
            });
        } catch (...) {
            // A thread that cannot start answers at once, so its wait below does not run to the
            // full timeout.
            outcome->fulfil(false, starting ? textStartdatanotificationError() : textStopdatanotificationError());
        }
        sensorLine(LogLevel::DEBUG, target.address, textMultiOnceDispatched(starting) + target.address);
    }
    MultiResult result;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string& address = targets[i].address;
        std::pair<bool, std::string> entry;
        // Waits run one after another, each up to futureWaitMs, so with n sensors that never
        // answer the total can reach n times futureWaitMs.
        if (!outcomes[i]->waitFor(std::chrono::milliseconds(t.futureWaitMs), entry)) {
            sensorLine(LogLevel::ERROR, address, textMultiOnceTimeout(starting) + address);
            result[address] = {false, textTimeout()};
        } else if (entry.first) {
            result[address] = entry;
        } else {
            sensorLine(LogLevel::ERROR, address, textMultiOnceFailed(starting) + address + ": " + entry.second);
            result[address] = entry;
        }
    }
    return result;
}

// Polls each sensor's maxStreamElapsedMs until all have a value or firstPacketWaitMs passes; on
// the deadline it returns the partial map.
std::map<std::string, std::uint32_t> SensorMultiSync::waitFirstPackets(const std::vector<MultiTarget>& targets) {
    const Timing t = timing();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.firstPacketWaitMs);
    std::map<std::string, std::uint32_t> firsts;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& target : targets) {
            if (firsts.count(target.address)) continue;
            // Zero means no packet yet; any non-zero value is kept and that sensor is not polled
            // again.
            if (const std::uint32_t delay = target.profile->maxStreamElapsedMs()) firsts[target.address] = delay;
        }
        if (firsts.size() == targets.size()) return firsts;
        std::this_thread::sleep_for(std::chrono::milliseconds(t.firstPacketPollMs));
    }
    return firsts;
}

MultiResult SensorMultiSync::startWithAttempts(std::vector<MultiTarget> list, std::int64_t threshold, int attempts,
                                               int timeoutMs) {
    FirstPacketProbe probe;
    {
        std::lock_guard lock(gSeamMutex);
        probe = *gProbe;
    }
    std::string lastError = textUnknown();
    std::map<std::string, std::string> dropped;
    MultiResult last;
    // i counts attempts from 1 and is also passed to the probe.
    for (int i = 1;; ++i) {
        last = runOnce(list, Direction::Start, timeoutMs);
        std::vector<std::string> failures;
        for (const auto& [address, entry] : last)
            if (!entry.first) failures.push_back(address + ": " + entry.second);
        if (!failures.empty()) {
            lastError = textStartFailed();
            for (std::size_t k = 0; k < failures.size(); ++k) lastError += (k ? ", " : "") + failures[k];
        } else {
            // A test probe, when set, replaces real polling.
            const auto firsts = probe ? probe(list, i) : waitFirstPackets(list);
            std::vector<std::string> missing;
            for (const auto& target : list)
                if (!firsts.count(target.address)) missing.push_back(target.address);
            if (!missing.empty()) {
                lastError = textNoFirstPacket() + joinList(missing);
            } else {
                std::string delays = "{";
                std::int64_t lowest = 0, highest = 0;
                bool first = true;
                for (const auto& [address, delay] : firsts) {
                    if (!first) delays += ", ";
                    delays += address + ": " + std::to_string(delay);
                    lowest = first ? delay : std::min<std::int64_t>(lowest, delay);
                    highest = first ? delay : std::max<std::int64_t>(highest, delay);
                    first = false;
                }
                delays += "}";
                // Example: delays A 120, B 150, C 135 give lowest 120, highest 150 and spread 30;
                // with a single sensor the spread is 0.
                const std::int64_t spread = firsts.size() >= 2 ? highest - lowest : 0;
                info(textMultiStartAttempt() + std::to_string(i) + textDelaysIs() + delays + textDispersionIs() +
                     std::to_string(spread) + textMs());
                // A negative threshold turns the dispersion check off, so any attempt where every
                // sensor has a first packet succeeds.
                if (threshold < 0 || spread <= threshold) {
                    MultiResult answer;
                    for (const auto& target : list) answer[target.address] = {true, std::string()};
                    // Sensors dropped in earlier retries are not in list, so they keep their stop
                    // failure next to the successes.
                    for (const auto& [address, text] : dropped) answer[address] = {false, text};
                    return answer;
                }
                lastError = textDispersionTooWide() + std::to_string(spread) + textMsAbove() +
                            std::to_string(threshold) + textMs();
            }
        }
        // Leaves before the stop and the threshold doubling, so the last attempt's result stays in
        // last.
        if (i >= attempts) break;
        info(textMultiStartAttempt() + std::to_string(i) + textFailedRestarting() + lastError);
        // Held in 64 bits and never past half its range, so doubling cannot overflow.
        if (threshold >= 0 && threshold <= INT64_MAX / 2) threshold *= 2;
        // All sensors are stopped before the retry; any that fail to stop are dropped for good and
        // are not started again.
        const MultiResult stopped = runOnce(list, Direction::Stop, timeoutMs);
        std::vector<MultiTarget> kept;
        for (const auto& target : list) {
            auto it = stopped.find(target.address);
            if (it != stopped.end() && it->second.first) {
                kept.push_back(target);
                continue;
            }
            const std::string text = it == stopped.end() ? textUnknown() : it->second.second;
            dropped[target.address] = textStopFailedDuringRetry() + text;
            sensorLine(LogLevel::ERROR, target.address, textRetryStopFailed() + target.address + ": " + text);
        }
        list = std::move(kept);
        // Nobody left to retry; the final stop below is skipped since list is empty.
        if (list.empty()) break;
    }
    // After the last failed attempt the sensors may still be streaming, so they are stopped once
    // more and the result of that stop is not used.
    if (!list.empty()) runOnce(list, Direction::Stop, timeoutMs);
    MultiResult answer;
    for (const auto& [address, text] : dropped) answer[address] = {false, text};
    // Sensors whose last start worked get the overall lastError (for example a dispersion that is
    // too wide); those whose start failed keep their own error text.
    for (const auto& [address, entry] : last) {
        if (dropped.count(address)) continue;
        answer[address] = {false, entry.first ? lastError : entry.second};
    }
    info(textMultiStartFailedAfter() + std::to_string(attempts) + textAttemptsColon() + lastError);
    return answer;
}

}  // namespace sensor
