#pragma once
// sensor::RawPacketQueue: notifications waiting for the processing loop, and
// sensor::PacketFallback: where they go when that queue stays full.
//
// The queue is bounded (2000 packets). A live notification waits at most 1 s
// for room (less when the profile starts closing) and is then refused; the
// caller hands it to PacketFallback, which keeps its capture-file offset for
// the capture recovery (at most 10000, newer ones are dropped) or, when it
// was not captured, the bytes themselves (at most 500, the oldest is
// dropped). Replay waits for room in 10 ms steps instead, and drops the
// packet only when the profile closes. The consumer takes everything at
// once, which empties the queue and wakes every waiting producer; an idle
// consumer waits for the next packet.
//
// Threads: every member may be called from any thread. The queue and each
// fallback store have their own mutex; none is held while calling out, and
// none is taken while another profile lock is held except the order
// raw-queue mutex before stream mutex, which the profile keeps.
#include "ByteArray.h"
#include "DataPathHooks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace sensor {

class RawPacketQueue {
public:
    struct Limits {
        std::size_t capacity = 2000;
        std::chrono::milliseconds fullWait{1000};    // live producers
        std::chrono::milliseconds replayRetry{10};   // replay producers
    };

    RawPacketQueue() : RawPacketQueue(Limits{}) {}
    explicit RawPacketQueue(Limits limits) : limits_(limits) {}

    // Live notification: true when queued; false, with `bytes` untouched,
    // when the queue stayed full for fullWait or `closing` was seen.
    bool pushLive(dax::bytearray& bytes, const std::atomic<bool>& closing);
    // Replay and CSV injection: waits for room; false (dropped) when closing.
    bool pushReplay(dax::bytearray bytes, const std::atomic<bool>& closing);
    // Capture recovery: waits at most `wait` for room; false, with `bytes`
    // untouched, when there was none or `stop` or `closing` was seen.
    bool pushWithin(dax::bytearray& bytes, std::chrono::milliseconds wait, const std::atomic<bool>& stop,
                    const std::atomic<bool>& closing);

    // Moves every queued packet to the end of `out`, empties the queue and
    // wakes the producers. Returns how many were taken.
    std::size_t takeAll(std::vector<dax::bytearray>& out);
    // Drops everything queued and wakes the producers.
    void clear();
    // Wakes waiting producers and consumers so that they see a closing flag set meanwhile.
    void wakeAll();
    // Consumer side: waits until a packet is queued, `closing` is seen,
    // clear() or wakeAll() is called, or `limit` passes.
    void waitForPackets(std::chrono::milliseconds limit, const std::atomic<bool>& closing);
    // Frees the spare storage of an idle queue.
    void releaseSpare();
    std::size_t size() const;
    bool empty() const { return size() == 0; }

private:
    Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable emptied_;  // producers wait for room
    std::condition_variable arrived_;  // the consumer waits for packets
    std::vector<dax::bytearray> packets_;
    std::uint64_t wakeups_ = 0;  // counts clear() and wakeAll(), which end a consumer's wait
};

class PacketFallback {
public:
    struct Limits {
        std::size_t packets = 500;
        std::size_t offsets = 10000;
        std::int64_t warningIntervalMs = 2000;  // of "memory fallback cache full"
    };

    explicit PacketFallback(DataPathHooks hooks) : PacketFallback(std::move(hooks), Limits{}) {}
    PacketFallback(DataPathHooks hooks, Limits limits) : hooks_(std::move(hooks)), limits_(limits) {}

    // A packet the full queue refused: its capture offset when it was
    // captured (offset >= 0), else its bytes. Logs why.
    void takeRefused(dax::bytearray bytes, std::int64_t captureOffset);

    // The two stores, as the capture recovery drains them.
    void keepPacket(dax::bytearray bytes);
    bool keepOffset(std::uint64_t offset);
    std::optional<dax::bytearray> takePacket();
    // Waits at most `wait` for an offset.
    std::optional<std::uint64_t> takeOffset(std::chrono::milliseconds wait);
    // The same, ending early once `stop` is set and the waiters are woken.
    std::optional<std::uint64_t> takeOffset(std::chrono::milliseconds wait, const std::atomic<bool>& stop);
    void wakeOffsetWaiters();
    // The offsets point into one capture file: they go when it is finished.
    void dropOffsets();

    std::size_t packets() const;
    std::size_t offsets() const;

private:
    DataPathHooks hooks_;
    Limits limits_;
    mutable std::mutex packetMutex_;
    std::deque<dax::bytearray> packets_;
    std::int64_t lastFullWarningMs_ = 0;
    bool warnedFull_ = false;
    mutable std::mutex offsetMutex_;
    std::condition_variable offsetAdded_;
    std::deque<std::uint64_t> offsets_;
};

}  // namespace sensor
