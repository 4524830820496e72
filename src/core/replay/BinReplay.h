#pragma once
// sensor::BinReplay: capture files played back into virtual profiles, as if
// the recorded sensors were live.
//
// Each replay has a device id, a virtual profile (a SensorProfileImpl on an
// empty peripheral, its replay loops started) and a thread of its own that
// reads the file, applies every configuration record to the profile and
// feeds the data packets to its normal parsing path. The application gets
// the profile, sets its delegate and hears the same state changes and
// sample batches that the recording produced. Playback is paced by the
// recorded timestamps (realtime; a single replay waits at most 5 s for any
// gap) or runs as fast as the profile takes packets. A group of files
// shares one clock, so that sensors recorded together play in step: the
// earliest first data packet of the group plays 300 ms after the start,
// and pausing one member pauses them all.
//
// The process-wide registry maps each device id to its running replay from
// start until its thread has finished; an id can be replayed again after
// that. A replay's outcome ("OK: replayed N packets (skipped M)", "OK:
// replay stopped after ...", or an "Error: ..." text) goes to the device's
// log channel with the tag "BinReplay".
//
// Usage:
//   std::string error;
//   auto profile = BinReplay::start(path, "AA:BB:CC:DD:EE:FF", true, 0, error);
//   if (profile) profile->setDelegate(myDelegate);  // within waitMs
//   ...
//   BinReplay::stop("AA:BB:CC:DD:EE:FF");
//
// Threads: every operation may be called from any thread. Each replay runs
// on a detached thread that ends by itself (at the end of the file, or soon
// after stop or stopAll: every wait polls in steps of at most 100 ms); the
// virtual profile's loops parse and deliver. Lock order: registry mutex,
// then a group clock's mutex; a replay thread never holds both, and calls
// into its profile under neither. Callers wait for replays by polling
// activeCount().
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BLEDevice.h"
#include "BinRecord.h"
#include "SensorProfileImpl.h"
#include "locks/CheckedMutex.h"

namespace sensor {

class BinReplay {
public:
    // The clock every replay wait runs on (steady milliseconds). Tests put a
    // clock of their own in its place to step time.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual std::int64_t nowMs() = 0;
        virtual void sleepUs(std::int64_t us) = 0;
    };

    // Shared by the members of one group. Guarded by `mutex`.
    struct GroupClock {
        sensor::Mutex mutex{"BinReplay.groupClock"};
        std::uint64_t baseTs = 0;       // capture time (ms) played at startMs
        std::int64_t startMs = 0;       // replay clock (ms)
        bool paused = false;
        std::int64_t pauseStartMs = 0;  // when the group was paused
    };

    // One running replay, shared by its registry entry and its thread.
    struct Control {
        std::atomic<bool> paused{false};         // single replays; groups pause their clock
        std::atomic<bool> stopRequested{false};  // never cleared
        std::atomic<bool> finished{false};       // set once `result` is final
        std::shared_ptr<SensorProfileImpl> profile;
        std::string result;                      // the replay thread's until `finished`
        std::vector<BinRecord> records;          // preloaded by a group start
        std::shared_ptr<GroupClock> groupClock;  // null for a single replay
    };

    struct Registry {
        sensor::Mutex mutex{"BinReplay.registry"};
        std::map<std::string, std::shared_ptr<Control>> entries;  // by device id
    };

    // What a replay thread starts with.
    struct ReplayThreadArgs {
        std::int32_t waitMs = 0;  // wait for a delegate before streaming
        bool realtime = false;
        std::string path;
        std::shared_ptr<Control> control;
        Registry* registry = nullptr;
    };

    // Starts one replay. Null, with `error` set, for an empty id ("Error:
    // device_mac is required") or an id already registered ("Error: replay
    // already running for " + id); `error` is untouched on success. The file
    // is read by the replay's thread, which reports a missing one. waitMs 0
    // means REPLAY_DELEGATE_WAIT_MS. Raises std::system_error when the
    // thread cannot be started; nothing stays registered then.
    static std::shared_ptr<SensorProfileImpl> start(const std::string& path, const std::string& deviceId,
                                                    bool realtime, std::int32_t waitMs, std::string& error);
    // Starts a time-aligned group of (path, device id) items: one profile per
    // item, in item order, null where the item was not started (empty or
    // repeated id, unreadable file, id already registered). Every file is
    // read before the group's clock starts. Raises as start does; members
    // started before the failure keep playing.
    static std::vector<std::shared_ptr<SensorProfileImpl>> startGroup(
        const std::vector<std::pair<std::string, std::string>>& items, bool realtime, std::int32_t waitMs);
    // "OK", or "Error: no replay running" for an id without a running replay.
    static std::string pause(const std::string& deviceId);
    static std::string resume(const std::string& deviceId);
    static std::string stop(const std::string& deviceId);
    static void stopAll();
    // Replays registered and not finished.
    static std::int64_t activeCount();
    // True while `profile` is the virtual profile of the unfinished replay of
    // `deviceId`.
    static bool isRunning(const std::string& deviceId, const SensorProfile* profile);

    // The virtual profile of a recorded sensor (constructed, loops not yet
    // started: call startReplayEventLoops).
    static std::shared_ptr<SensorProfileImpl> makeReplayProfile(const BLEDevice& device);
    // The device record of an id: name its first 31 bytes, address its first 17.
    static BLEDevice replayDevice(const std::string& deviceId);
    // A type-6 "stream_start" record, or a type-4 data-switch command that
    // turns some stream on.
    static bool isStreamStartMarker(const BinRecord& record);

    static Registry& registry();
    static void replayThread(ReplayThreadArgs args);

    // Test seams: the clock (null: the steady clock), the next replay thread
    // failing to start, and a look at every outcome once its entry is gone
    // (called on the replay thread; replacing the observer waits for a call
    // under way).
    static void setClockForTesting(std::shared_ptr<Clock> clock);
    static void failNextThreadStartForTesting();
    static void setResultObserverForTesting(
        std::function<void(const std::string& deviceId, const std::string& result)> observer);

    // Fixed times of the playback.
    static constexpr std::int64_t kPollMs = 100;           // pause, pacing, delegate and group waits
    static constexpr std::int64_t kDrainPollMs = 50;
    static constexpr std::int64_t kConfigDrainLimitMs = 10000;
    static constexpr std::int64_t kConfigSettleMs = 50;
    static constexpr std::int64_t kEndDrainLimitMs = 30000;
    static constexpr std::int64_t kEndSettleMs = 500;
    static constexpr std::int64_t kGapCapMs = 5000;        // longest gap a single replay waits
    static constexpr std::int64_t kGroupLeadMs = 300;      // group start to its first packet
};

}  // namespace sensor
