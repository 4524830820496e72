#pragma once
// sensor::StreamTable: a profile's stream records and what they share.
//
// Thirteen records by slot (slotOfType gives a data type's slot) and the
// combined IMU record (type 19), all retiring their buffers into one
// BufferPool that outlives them; the stream clocks (base time, rebase on the
// first notification after it); the combined IMU copy that merges the
// accelerometer, gyroscope, Euler and quaternion records into thirteen
// channels; and the stream mutex.
//
// Threads: the stream mutex guards every record, the combined-IMU counters
// and whatever the profile adds to it (reassembly buffer, parked packets).
// Members marked "locks" take it themselves; all others expect the caller to
// hold it. auxStreamReady, imuExtended and the rebase flag are atomics.
#include "StreamRecord.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include "locks/CheckedMutex.h"

namespace sensor {

class StreamTable {
public:
    static constexpr int kSlots = 13;
    static constexpr int kAuxSlot = 13;  // the combined IMU record, outside the thirteen
    // Channel offsets of the components in the combined IMU record.
    static constexpr int kAccOffset = 0, kGyroOffset = 3, kEulerOffset = 6, kQuaternionOffset = 9;
    static constexpr int kCombinedChannels = 13;

    // Slot of a data type: 0..12, kAuxSlot for 19, -1 for a type without a record.
    static int slotOfType(int type);

    StreamTable();
    StreamTable(const StreamTable&) = delete;
    StreamTable& operator=(const StreamTable&) = delete;

    sensor::Mutex& mutex() { return mutex_; }
    BufferPool& pool() { return pool_; }

    // Slots 0..12, or kAuxSlot for the combined IMU record.
    StreamRecord& slot(int i) { return i == kAuxSlot ? aux_ : slots_[static_cast<std::size_t>(i)]; }
    StreamRecord& aux() { return aux_; }
    // A fresh record that retires into this table's pool.
    StreamRecord makeRecord() { return StreamRecord(&pool_); }
    // Moves a configured record into its slot; the slot's old buffer is retired.
    void place(int i, StreamRecord&& record) { slot(i) = std::move(record); }

    // Start of streaming: packet counters back to -1, counters and ring
    // positions to 0; configuration and buffers stay.
    void resetStreams();

    // Base time of every record (locks) and arms the rebase.
    void setBaseTime(std::int64_t baseMs, double baseSeconds);
    // On a notification: when a base time was set since the last one, every
    // record's elapsedMs becomes nowMs - baseMs, at least 1 (locks when it acts).
    void rebaseIfArmed(std::int64_t nowMs);
    void rebaseNow(std::int64_t nowMs);  // caller holds the mutex
    // Largest elapsedMs of the thirteen records as unsigned 32-bit (locks).
    std::uint32_t maxElapsedMs();

    // Combined IMU: copies the component's steps from firstStep on into the
    // combined record at channelOffset; the caller then calls advanceCombined.
    void copyToCombinedImu(StreamRecord& component, std::int64_t firstStep, int channelOffset);
    // Completes the steps copied since the last call.
    void advanceCombined();
    std::int32_t pendingCombinedSteps() const { return auxPending_; }

    std::atomic<bool> auxStreamReady{false};
    std::atomic<bool> imuExtended{false};

private:
    sensor::Mutex mutex_{"StreamTable.streamMutex"};
    BufferPool pool_;  // declared first: destroyed after every record
    std::array<StreamRecord, kSlots> slots_;
    StreamRecord aux_;
    std::int32_t auxPending_ = 0;
    std::int64_t auxBase_ = 0;
    std::atomic<bool> rebaseArmed_{false};
};

}  // namespace sensor
