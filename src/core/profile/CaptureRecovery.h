#pragma once
// sensor::CaptureRecovery: one pass of the capture-recovery thread, which
// gives the parser back the packets that the full raw queue refused.
//
// A refused packet that is in the capture file waits as its file offset; the
// pass flushes the writer, reads the record back and queues its payload. A
// refused packet that was not captured waits in memory and is queued as it
// is. Memory packets go first; one packet per pass. Queueing waits for room
// in steps of `wait` and gives up only when the profile closes or the
// thread is asked to stop, so a recovered packet is not dropped for being
// slow.
//
// Threads: passes run on the recovery thread only, one at a time, while the
// caller keeps the owner of the referenced queues alive. `input` belongs to
// that thread. The pass takes the fallback stores' mutexes, the raw queue's
// mutex and (inside `currentWriter`) the recorder mutex, never two at once.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>

#include "DataPathHooks.h"
#include "RawPacketQueue.h"

namespace sensor {

class BinRecordWriter;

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
    // Queues one packet; false when stopped or closing first.
    bool reinject(dax::bytearray packet);

private:
    void readBack(std::ifstream& input, std::uint64_t offset);
};

}  // namespace sensor
