/*
 * Plays capture files back into virtual sensor profiles. `start` and `startGroup` each create a
 * `Control` holding a fresh profile, register it under its device id while the registry mutex is
 * held, and launch a library thread that runs `replayThread`. On that thread a `Playback` walks
 * the records: it applies configuration records, sets the stream base time at start markers, and
 * paces data packets (by gaps for a single replay, by the shared `GroupClock` for a group) before
 * enqueueing them on the profile. Afterwards the thread drains the profile, ends the session,
 * publishes the result, marks the replay finished, unregisters it and notifies the test observer.
 * `pause`, `resume` and `stop` act only through the `Control` atomics or the group clock.
 */
#include "BinReplay.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "BinConfig.h"
#include "BinReader.h"
#include "ControllerParams.h"
#include "LibraryThreads.h"
#include "Logger.h"
#include "MessageTexts.h"
#include "ReplayTexts.h"
#include "locks/CheckedMutex.h"
#include "threads/NeverDestroyed.h"

namespace sensor {

namespace {

constexpr const char* kTag = "BinReplay";
constexpr std::uint8_t kSwitchCommand = 0x4F;  // the data-notification switch

// The default replay clock: monotonic, so changes to the wall clock cannot stretch or shrink the
// pacing.
class SteadyClock : public BinReplay::Clock {
public:
    std::int64_t nowMs() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleepUs(std::int64_t us) override { std::this_thread::sleep_for(std::chrono::microseconds(us)); }
};

// Process-wide test seams: `mutex` guards `clock`, `observerMutex` guards `observer`, and
// `failNextThread` is atomic and needs no lock.
struct Seams {
    sensor::Mutex mutex{"BinReplay.mutex"};
    std::shared_ptr<BinReplay::Clock> clock;
    // Held while the observer runs, so that once it is replaced no call of the old one is under way.
    sensor::Mutex observerMutex{"BinReplay.observerMutex"};
    std::function<void(const std::string&, const std::string&)> observer;
    std::atomic<bool> failNextThread{false};
};

Seams& seams() {
    static Seams* s = new Seams;  // replay threads may outlive static destruction
    return *s;
}

// Returns the test clock when one is set, otherwise the shared steady clock. A `Playback` takes
// its clock once at construction, so a clock set later applies only to replays constructed after
// that.
std::shared_ptr<BinReplay::Clock> currentClock() {
    static const NeverDestroyed<std::shared_ptr<SteadyClock>> steady(std::make_shared<SteadyClock>());
    Seams& s = seams();
    std::lock_guard lock(s.mutex);
    return s.clock ? s.clock : *steady;
}

// Logging never stops a replay.
void deviceLog(LogLevel level, const std::string& key, const std::string& text) {
    try {
        Logger::instance().log(level, kTag, text, key);
    } catch (...) {
    }
}

void controllerLog(LogLevel level, const std::string& text) {
    try {
        Logger::instance().logController(level, kTag, text);
    } catch (...) {
    }
}

// Returns the value of the first DATA record, or the first record's value when there is none. The
// list must not be empty because `front()` is called; `startGroup` drops empty files before it
// gets here.
std::uint64_t firstDataTimestamp(const std::vector<BinRecord>& records) {
    for (const BinRecord& r : records)
        if (r.type == static_cast<std::uint8_t>(BinRecordType::DATA)) return r.value;
    return records.front().value;
}

// Starts the replay thread (a listed library thread, joined at termination) of the registry entry `id` (the
// registry mutex is held). When the thread cannot start, the entry goes
// before the error reaches the caller, so that the id can be replayed again.
void launch(BinReplay::Registry& registry, const std::string& id, BinReplay::ReplayThreadArgs args) {
    try {
        // `exchange(false)` uses up the flag, so only the next launch fails, with the same kind of
        // error a real failed thread start raises.
        if (seams().failNextThread.exchange(false))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        // The args are moved into a shared holder that the thread lambda captures, and moved out
        // again once when the thread runs.
        auto shared = std::make_shared<BinReplay::ReplayThreadArgs>(std::move(args));
        LibraryThreads::start("sen-replay", [shared] { BinReplay::replayThread(std::move(*shared)); });
    } catch (...) {
        // The entry is removed before rethrowing, so a failed launch leaves nothing registered
        // under the id.
        registry.entries.erase(id);
        throw;
    }
}

std::int32_t effectiveWaitMs(std::int32_t waitMs) {
    // Only 0 selects the configured default; every other value passes through unchanged.
    return waitMs == 0 ? ControllerParams::replayDelegateWaitMs() : waitMs;
}

std::shared_ptr<BinReplay::Control> newControl(const std::string& deviceId) {
    auto control = std::make_shared<BinReplay::Control>();
    // The device id serves as both the name and the address, and the profile's replay loops run
    // before the entry is registered.
    control->profile = BinReplay::makeReplayProfile(BinReplay::replayDevice(deviceId));
    control->profile->startReplayEventLoops();
    return control;
}

}  // namespace

BinReplay::Registry& BinReplay::registry() {
    static Registry* r = new Registry;  // never destroyed: detached threads use it
    return *r;
}

BLEDevice BinReplay::replayDevice(const std::string& deviceId) { return makeBLEDevice(deviceId, deviceId, 0); }

std::shared_ptr<SensorProfileImpl> BinReplay::makeReplayProfile(const BLEDevice& device) {
    return std::make_shared<SensorProfileImpl>(SensorBLE::Peripheral(), device, nullptr);
}

// An EVENT marker must equal `textStreamStart()` byte for byte, with the same length. A CMD_SEND
// marker needs the switch command first and at least one nonzero byte after it: {switch, 0, 0} is
// not a marker, {switch, 0, 1} is.
bool BinReplay::isStreamStartMarker(const BinRecord& record) {
    if (record.type == static_cast<std::uint8_t>(BinRecordType::EVENT)) {
        const std::string start = textStreamStart();
        return record.payload.size() == start.size() && std::equal(start.begin(), start.end(), record.payload.begin());
    }
    if (record.type == static_cast<std::uint8_t>(BinRecordType::CMD_SEND))
        return record.payload.size() >= 2 && record.payload[0] == kSwitchCommand &&
               std::any_of(record.payload.begin() + 1, record.payload.end(), [](std::uint8_t b) { return b != 0; });
    return false;
}

// The registry lock is held across `newControl` and `launch`, so a concurrent start of the same id
// sees the entry and is refused. This call does not read the file.
std::shared_ptr<SensorProfileImpl> BinReplay::start(const std::string& path, const std::string& deviceId,
                                                    bool realtime, std::int32_t waitMs, std::string& error) {
    if (deviceId.empty()) {
        error = textErrorDeviceMacIsRequired();
        return nullptr;
    }
    waitMs = effectiveWaitMs(waitMs);
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (reg.entries.count(deviceId)) {
        error = textErrorReplayAlreadyRunningFor() + deviceId;
        return nullptr;
    }
    auto control = newControl(deviceId);
    reg.entries.emplace(deviceId, control);
    launch(reg, deviceId, {waitMs, realtime, path, control, &reg});
    return control->profile;
}

std::vector<std::shared_ptr<SensorProfileImpl>> BinReplay::startGroup(
    const std::vector<std::pair<std::string, std::string>>& items, bool realtime, std::int32_t waitMs) {
    waitMs = effectiveWaitMs(waitMs);
    std::vector<std::shared_ptr<SensorProfileImpl>> result(items.size());

    struct ReplayMember {
        std::string path;
        std::string id;
        std::vector<BinRecord> records;
        std::size_t index;
    };
    std::vector<ReplayMember> members;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& [path, id] = items[i];
        // Empty ids and repeated ids are skipped and their result slots stay null; the first
        // occurrence of an id wins.
        if (id.empty() || !seen.insert(id).second) continue;
        // Every file is read here, before any lock is taken and before the group clock is set.
        std::vector<BinRecord> records = readBinRecords(path);
        if (records.empty()) {
            deviceLog(LogLevel::ERROR, id, textErrorCannotReadBinFile() + path);
            continue;
        }
        members.push_back({path, id, std::move(records), i});
    }
    if (members.empty()) return result;

    auto clock = std::make_shared<GroupClock>();
    clock->baseTs = firstDataTimestamp(members.front().records);
    // The base is the earliest first data timestamp across members. Example: first data at 1000
    // and 1200 gives baseTs 1000, so the second member's first packet plays 200 ms after the first
    // member's.
    for (const ReplayMember& m : members) clock->baseTs = std::min(clock->baseTs, firstDataTimestamp(m.records));
    // The start time is fixed before the registry lock, so every member shares one start time
    // however long registration takes.
    clock->startMs = currentClock()->nowMs() + kGroupLeadMs;
    controllerLog(LogLevel::INFO, textMultiReplayGroupStartMembers() + std::to_string(members.size()));

    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (ReplayMember& m : members) {
        if (reg.entries.count(m.id)) {
            deviceLog(LogLevel::ERROR, m.id, textErrorReplayAlreadyRunningFor() + m.id);
            continue;
        }
        auto control = newControl(m.id);
        control->groupClock = clock;
        // The preloaded records are handed over; `run` uses them and skips reading the file again.
        control->records = std::move(m.records);
        reg.entries.emplace(m.id, control);
        // The result slot is filled before `launch`, so if a later launch throws, the profiles
        // already started are still placed.
        result[m.index] = control->profile;
        launch(reg, m.id, {waitMs, realtime, m.path, control, &reg});
    }
    return result;
}

namespace {

// The running replay of an id, or null (the registry mutex is held).
std::shared_ptr<BinReplay::Control> runningLocked(BinReplay::Registry& reg, const std::string& deviceId) {
    auto it = reg.entries.find(deviceId);
    if (it == reg.entries.end() || it->second->finished.load()) return nullptr;
    return it->second;
}

}  // namespace

std::string BinReplay::pause(const std::string& deviceId) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto control = runningLocked(reg, deviceId);
    if (!control) return textErrorNoReplayRunning();
    if (auto clock = control->groupClock) {
        std::lock_guard clockLock(clock->mutex);
        // Repeated pauses do not move `pauseStartMs`, so the first pause time is kept until the
        // group resumes.
        if (!clock->paused) {
            clock->paused = true;
            clock->pauseStartMs = currentClock()->nowMs();
        }
    } else {
        control->paused.exchange(true);
    }
    return textOk();
}

std::string BinReplay::resume(const std::string& deviceId) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto control = runningLocked(reg, deviceId);
    if (!control) return textErrorNoReplayRunning();
    if (auto clock = control->groupClock) {
        std::lock_guard clockLock(clock->mutex);
        if (clock->paused) {
            // The rest of the timeline moves by the paused time: nobody catches up.
            clock->startMs += currentClock()->nowMs() - clock->pauseStartMs;
            clock->paused = false;
        }
    } else {
        control->paused.exchange(false);
    }
    return textOk();
}

std::string BinReplay::stop(const std::string& deviceId) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto control = runningLocked(reg, deviceId);
    if (!control) return textErrorNoReplayRunning();
    // Clearing `paused` lets a paused single replay leave its pause loop. A paused group clock
    // stays paused, but every wait also checks `stopRequested`.
    control->stopRequested.exchange(true);
    control->paused.exchange(false);
    return textOk();
}

void BinReplay::stopAll() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (auto& [id, control] : reg.entries) {
        // Finished replays are left alone; their `stopRequested` no longer matters.
        if (control->finished.load()) continue;
        control->stopRequested.exchange(true);
        control->paused.exchange(false);
    }
}

std::int64_t BinReplay::activeCount() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    return std::count_if(reg.entries.begin(), reg.entries.end(),
                         [](const auto& entry) { return !entry.second->finished.load(); });
}

bool BinReplay::isRunning(const std::string& deviceId, const SensorProfile* profile) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto found = reg.entries.find(deviceId);
    // A null profile, or a different profile registered under the same id, gives false.
    return found != reg.entries.end() && !found->second->finished.load() && profile &&
           found->second->profile.get() == profile;
}

void BinReplay::setClockForTesting(std::shared_ptr<Clock> clock) {
    Seams& s = seams();
    std::lock_guard lock(s.mutex);
    s.clock = std::move(clock);
}

void BinReplay::failNextThreadStartForTesting() { seams().failNextThread.store(true); }

void BinReplay::setResultObserverForTesting(std::function<void(const std::string&, const std::string&)> observer) {
    Seams& s = seams();
    std::lock_guard lock(s.observerMutex);
    s.observer = std::move(observer);
}

// ---- the replay thread -------------------------------------------------------------------

namespace {

// State of one replay thread. `configApplied_` turns on with the first valid configuration, and
// data before that is skipped. `streaming_` turns on once packet processing is scheduled.
// `fedAny_` and `lastTs_` drive the gap pacing.
class Playback {
public:
    explicit Playback(BinReplay::ReplayThreadArgs& args)
        : args_(args),
          control_(*args.control),
          profile_(args.control->profile),
          key_(profile_->getDevice().addressText()),
          clock_(currentClock()) {}

    // The outcome text; `logFinished` false for a file without records.
    std::string run(bool& logFinished);

private:
    bool stopping() const { return control_.stopRequested.load(); }
    void sleepMs(std::int64_t ms) { clock_->sleepUs(ms * 1000); }
    bool groupPaused() const {
        const auto& clock = control_.groupClock;
        if (!clock) return false;
        std::lock_guard lock(clock->mutex);
        return clock->paused;
    }
    // Nothing queued and nothing in the parser's hands.
    bool drained() const { return profile_->isRawQueueEmpty() && profile_->isParserIdle(); }
    // Polls every 50 ms until the profile is drained, the limit passes or a stop arrives; the
    // caller cannot tell which of these ended the wait.
    void drain(std::int64_t limitMs) {
        const std::int64_t deadline = clock_->nowMs() + limitMs;
        while (!drained() && clock_->nowMs() < deadline && !stopping()) sleepMs(BinReplay::kDrainPollMs);
    }
    // Waits in 100 ms steps, so it can overrun `waitMs`. Example: waitMs 250 sleeps three times
    // (100, 200, 300) before the loop ends.
    void waitForDelegate() {
        if (profile_->hasDelegate()) return;
        std::uint32_t waited = 0;
        while (waited < static_cast<std::uint32_t>(args_.waitMs) && !stopping()) {
            sleepMs(BinReplay::kPollMs);
            waited += BinReplay::kPollMs;
            if (profile_->hasDelegate()) break;
        }
    }
    // False when a stop ended the wait.
    bool waitForGroupTime(std::uint64_t timestamp);
    bool waitForGap(std::uint64_t timestamp);
    void applyConfig(const BinRecord& record);

    BinReplay::ReplayThreadArgs& args_;
    BinReplay::Control& control_;
    std::shared_ptr<SensorProfileImpl> profile_;
    const std::string key_;
    const std::shared_ptr<BinReplay::Clock> clock_;
    bool configApplied_ = false;
    bool streaming_ = false;
    bool fedAny_ = false;
    std::uint64_t lastTs_ = 0;
};

// The target is startMs + (timestamp - baseTs). Example: startMs 10000, baseTs 1000, timestamp
// 1250 gives 10250. A paused clock is never due, and because of the 100 ms polls a packet can play
// up to one poll late.
bool Playback::waitForGroupTime(std::uint64_t timestamp) {
    BinReplay::GroupClock& clock = *control_.groupClock;
    for (;;) {
        if (stopping()) return false;
        bool due = false;
        {
            std::lock_guard lock(clock.mutex);
            // Modular arithmetic: a timestamp before the base gives an earlier target.
            const auto target =
                static_cast<std::int64_t>(static_cast<std::uint64_t>(clock.startMs) + timestamp - clock.baseTs);
            due = !clock.paused && clock_->nowMs() >= target;
        }
        if (due) return true;
        sleepMs(BinReplay::kPollMs);
    }
}

bool Playback::waitForGap(std::uint64_t timestamp) {
    // The first packet, or a timestamp that does not move forward, plays at once.
    if (!fedAny_ || timestamp <= lastTs_) return true;
    const std::uint64_t gapMs = std::min<std::uint64_t>(timestamp - lastTs_, BinReplay::kGapCapMs);
    // Example: lastTs 1000 and timestamp 1350 sleep 100, 100, 100 and then 50 ms; a gap of 8000 ms
    // is capped to 5000.
    std::int64_t remainingUs = static_cast<std::int64_t>(gapMs) * 1000;
    // The gap counts down only while the replay is not paused.
    while (remainingUs > 0 && !stopping()) {
        if (control_.paused.load()) {
            sleepMs(BinReplay::kPollMs);
            continue;
        }
        const std::int64_t step = std::min<std::int64_t>(remainingUs, BinReplay::kPollMs * 1000);
        clock_->sleepUs(step);
        remainingUs -= step;
    }
    return !stopping();
}

// A valid configuration received while streaming first drains the queued packets and waits the
// settle time, then applies the new session with the record's value. A record that fails to parse
// is logged. Before any valid configuration it returns at once; after one, streaming has already
// started and the fall-through does nothing.
void Playback::applyConfig(const BinRecord& record) {
    BinConfig config;
    if (parseBinConfig(record.payload, config)) {
        if (streaming_) {
            // Packets of the previous configuration are parsed with it.
            drain(BinReplay::kConfigDrainLimitMs);
            if (!stopping()) sleepMs(BinReplay::kConfigSettleMs);
        }
        profile_->applyReplaySession(config, record.value);
        configApplied_ = true;
        deviceLog(LogLevel::INFO, key_, textReplayConfigApplied());
    } else {
        deviceLog(LogLevel::WARNING, key_, textReplayConfigRecordFailed());
        if (!configApplied_) return;
    }
    if (!streaming_) {
        // On the first configuration, waiting for a delegate before processing is scheduled gives
        // the first batches a listener when the application sets one within `waitMs`.
        waitForDelegate();
        profile_->schedulePacketProcessing();
        streaming_ = true;
    }
}

std::string Playback::run(bool& logFinished) {
    std::vector<BinRecord> records =
        control_.records.empty() ? readBinRecords(args_.path) : std::move(control_.records);
    if (records.empty()) {
        const std::string result = textErrorCannotReadBinFile() + args_.path;
        deviceLog(LogLevel::ERROR, key_, result);
        logFinished = false;
        return result;
    }
    deviceLog(LogLevel::INFO, key_,
              textReplayBinStartFile() + args_.path +
                  (args_.realtime ? textReplayRealtimeTrue() : textReplayRealtimeFalse()));

    std::uint64_t replayed = 0, skipped = 0;
    bool stopped = false;
    for (BinRecord& record : records) {
        if (stopping()) {
            stopped = true;
            break;
        }
        while ((control_.paused.load() || groupPaused()) && !stopping()) sleepMs(BinReplay::kPollMs);
        if (stopping()) {
            stopped = true;
            break;
        }
        switch (static_cast<BinRecordType>(record.type)) {
        case BinRecordType::CONFIG: applyConfig(record); break;
        case BinRecordType::CMD_SEND:
        case BinRecordType::EVENT:
            if (BinReplay::isStreamStartMarker(record))
                profile_->setStreamBaseTime(static_cast<std::int64_t>(record.value));
            break;
        case BinRecordType::DATA: {
            if (!configApplied_) {
                // Data packets before any valid configuration are counted as skipped and never
                // enqueued.
                ++skipped;
                break;
            }
            if (args_.realtime) {
                // Realtime groups wait for absolute times on the shared clock and single replays
                // wait for gaps; without realtime, packets go straight to the profile.
                const bool go = control_.groupClock ? waitForGroupTime(record.value) : waitForGap(record.value);
                if (!go) {
                    stopped = true;
                    break;
                }
            }
            lastTs_ = record.value;
            fedAny_ = true;
            // The stream clocks are rebased to the packet's recorded time before the packet is
            // enqueued.
            profile_->rebaseStreamClocks(static_cast<std::int64_t>(record.value));
            profile_->enqueueRawPacket(dax::bytearray(std::move(record.payload)));
            // A stop that arrives during the enqueue ends the loop after the packet is queued, so
            // that packet is not counted in `replayed`.
            if (stopping()) {
                stopped = true;
                break;
            }
            ++replayed;
            break;
        }
        // Other record types are ignored.
        default: break;
        }
        if (stopped) break;
    }

    // A file without a valid configuration returns an error without draining or ending the
    // session; `logFinished` stays true, so the finished line is logged as well.
    if (!configApplied_) {
        const std::string result = textErrorNoConfigRecordFoundIn();
        deviceLog(LogLevel::ERROR, key_, textReplayFailed() + result);
        return result;
    }
    // Up to 30 s for the parser to finish the queued packets, then 500 ms to settle unless a stop
    // is pending, before the session ends.
    drain(BinReplay::kEndDrainLimitMs);
    if (!stopping()) sleepMs(BinReplay::kEndSettleMs);
    profile_->endReplaySession();
    return (stopped ? textOkReplayStoppedAfter() : textOkReplayed()) + std::to_string(replayed) +
           textPacketsSkipped() + std::to_string(skipped) + textPacketsSkippedEnd();
}

// Removes the entry of `control`; its id, or empty when it was not there.
std::string unregister(BinReplay::Registry& reg, const BinReplay::Control* control) {
    // The entry is found by matching the `Control` pointer, which needs a scan of every entry.
    std::lock_guard lock(reg.mutex);
    for (auto it = reg.entries.begin(); it != reg.entries.end(); ++it) {
        if (it->second.get() != control) continue;
        std::string id = it->first;
        reg.entries.erase(it);
        return id;
    }
    return {};
}

}  // namespace

// `result` is written before `finished` is set, so anyone who sees `finished` reads the final
// text. Because the entry stays registered until `unregister`, a new start of the same id is still
// refused for that short time. The observer runs last, under its own mutex.
void BinReplay::replayThread(ReplayThreadArgs args) {
    std::string result;
    bool logFinished = true;
    bool aborted = false;
    std::string key;
    try {
        Playback playback(args);
        // If the `Playback` constructor throws, `key` is still empty when the error is logged.
        key = args.control->profile->getDevice().addressText();
        result = playback.run(logFinished);
    } catch (const std::exception& e) {
        // A failure of its own (memory, a thread of the logger) ends the replay, never the process.
        aborted = true;
        result = textErrorReplayAborted() + e.what();
        deviceLog(LogLevel::ERROR, key, result);
    } catch (...) {
        aborted = true;
        result = textErrorReplayAborted();
        deviceLog(LogLevel::ERROR, key, result);
    }
    if (aborted) {
        // The failure may come after a configuration was applied: the session
        // still ends, so the application hears state 0.
        try {
            // Any failure while ending the session is swallowed so the result can still be
            // published.
            args.control->profile->endReplaySession();
        } catch (...) {
        }
    }
    args.control->result = result;
    args.control->finished.exchange(true);
    if (logFinished) deviceLog(LogLevel::INFO, key, textReplayBinFinished() + result);
    const std::string id = unregister(*args.registry, args.control.get());
    Seams& s = seams();
    std::lock_guard lock(s.observerMutex);
    if (s.observer) s.observer(id, result);
}

}  // namespace sensor
