#pragma once
// sensor::CaptureRecovery: one pass of the capture-recovery thread, which
// gives the parser back the packets that the full raw queue refused.
//
// One packet per pass, the head of the fallback's line, so packets reach
// the parser in the order they arrived. A packet that is in the capture file
// waits as its file offset; the pass flushes the writer, reads the record
// back and queues its payload. One that was not captured waits in memory
// and is queued as it is. A head that cannot be read back is dropped (the
// parser counts the gap). Queueing waits for room in steps of `wait` and
// gives up only when the profile closes or the thread is asked to stop; the
// head then stays where it is, so a recovered packet is not dropped for
// being slow. The flush gives up on the stop too, once whoever sets it wakes
// the writer's flushes (BinRecordWriter::wakeFlushes).
//
// Threads: passes run on the recovery thread only, one at a time, while the
// caller keeps the owner of the referenced queues alive. `input` belongs to
// that thread. The pass takes the fallback's mutex (with the raw queue's
// inside it, to move the head) and, on its own, the writer's.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "DataPathHooks.h"
#include "RawPacketQueue.h"

namespace sensor {

class BinRecordWriter;

// The name the capture-recovery thread runs under in the library's thread
// list (LibraryThreads), which termination joins.
inline constexpr std::string_view kCaptureRecoveryThreadName = "sen-capture-recovery";

struct CaptureRecovery {
    PacketFallback& fallback;
    RawPacketQueue& rawQueue;
    const DataPathHooks& hooks;
    const std::atomic<bool>& closing;
    const std::atomic<bool>& stop;
    // The profile's current writer, taken under its recorder mutex.
    std::function<std::shared_ptr<BinRecordWriter>()> currentWriter;
    std::chrono::milliseconds wait{500};

    // One pass; never raises. `input` is the capture opened for reading,
    // opened here on first need.
    void runOnce(std::ifstream& input);
    // Queues the head `seq` as `packet`; false when stopped, closing or the
    // head went first.
    bool reinject(std::uint64_t seq, dax::bytearray packet);

private:
    std::optional<dax::bytearray> readBack(std::ifstream& input, std::uint64_t offset);
};

// The DATA record at `offset` of a capture file; a WARNING naming the offset
// and nothing when another record or none is there. Raises what the stream raises.
std::optional<dax::bytearray> readDataRecordAt(std::ifstream& input, std::int64_t offset, const DataPathHooks& hooks);

// Before `writer` closes while its session goes on (a new capture file
// follows): the packets `fallback` keeps as offsets into its file are read
// back and wait in memory in their places, so the next file's recovery
// gives them back in order; one that cannot be read is dropped in its place.
// No drainer may serve the fallback meanwhile. Returns how many were dropped.
std::size_t keepCapturedInMemory(PacketFallback& fallback, BinRecordWriter& writer, const DataPathHooks& hooks);

}  // namespace sensor
