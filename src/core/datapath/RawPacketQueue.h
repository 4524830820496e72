#pragma once
// sensor::RawPacketQueue: notifications waiting for the processing loop, and
// sensor::PacketFallback: where they go when that queue stays full.
//
// The queue is bounded (2000 packets). A live notification waits at most 1 s
// for room (less when the profile starts closing) and is then refused; the
// caller hands it to PacketFallback. Replay waits for room in 10 ms steps
// instead, and drops the packet only when the profile closes. The consumer
// takes everything at once, which empties the queue and wakes every waiting
// producer; an idle consumer waits for the next packet.
//
// PacketFallback is one first-in, first-out line of refused packets: each is
// kept as its capture-file offset when it was captured (at most 10000, a
// newer one is dropped) or as its bytes (at most 500, the oldest is
// dropped). The parser must see packets in the order they arrived, so while
// the line holds anything and a drainer (the capture recovery) serves it,
// later live packets join its end instead of the queue; the drainer moves
// its head into the queue under the line's lock, and a packet leaves the
// line only once it is in the queue. A dropped packet is a gap the parser
// counts as lost in its place.
//
// Threads: every member may be called from any thread. The queue and the
// fallback have their own mutex; the fallback's may be held while taking the
// queue's (handTo), never the other way round. Neither is held while calling
// out, and the profile's order raw-queue mutex before stream mutex holds.
#include "ByteArray.h"
#include "DataPathHooks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
    // Appends when there is room; false, with `bytes` untouched, otherwise.
    bool tryPush(dax::bytearray& bytes);
    // Capture recovery: waits at most `wait` until there is room, or `stop`
    // or `closing` is seen, or clear() or wakeAll() is called.
    void waitForRoom(std::chrono::milliseconds wait, const std::atomic<bool>& stop, const std::atomic<bool>& closing);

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
    // One refused packet: a capture-file offset (offset >= 0) or its bytes.
    // A captured one read back before its file closed keeps its place and
    // its count among the offsets, and waits with its bytes.
    struct Entry {
        std::uint64_t seq = 0;  // names the entry to handTo
        std::int64_t offset = -1;
        dax::bytearray bytes;
        bool loaded = false;
        bool captured() const { return offset >= 0; }
        bool waitsInFile() const { return captured() && !loaded; }
    };
    // Reads the packet recorded at a capture-file offset; nullopt when it cannot.
    using ReadBack = std::function<std::optional<dax::bytearray>(std::int64_t offset)>;
    enum class Handed { Moved, QueueFull, Gone };

    explicit PacketFallback(DataPathHooks hooks) : PacketFallback(std::move(hooks), Limits{}) {}
    PacketFallback(DataPathHooks hooks, Limits limits) : hooks_(std::move(hooks)), limits_(limits) {}

    // A packet the full queue refused: its capture offset when it was
    // captured (offset >= 0), else its bytes. Logs why.
    void takeRefused(dax::bytearray bytes, std::int64_t captureOffset);
    // A live packet: kept at the end of the line, silently, when earlier
    // packets wait in it for a drainer; false (nothing kept) otherwise.
    bool keepBehind(dax::bytearray& bytes, std::int64_t captureOffset);
    // Whether a drainer serves the line. Without one nothing joins it behind
    // older packets: they would wait forever.
    void setDrainer(bool running);

    void keepPacket(dax::bytearray bytes);
    bool keepOffset(std::uint64_t offset);

    // The drainer's side. The head of the line, left in place; waits at most
    // `wait` for one, ending early once `stop` is set and the waiters are woken.
    std::optional<Entry> head(std::chrono::milliseconds wait, const std::atomic<bool>& stop);
    // Moves `bytes` (the head `seq` as it reads back) into `queue` and takes
    // the head out. QueueFull: no room, nothing changed; Gone: the head is
    // no longer `seq` (dropped or cleared), nothing queued.
    Handed handTo(RawPacketQueue& queue, std::uint64_t seq, dax::bytearray& bytes);
    // Takes out the head `seq`, which cannot be given back.
    void dropHead(std::uint64_t seq);
    void wakeWaiters();
    // The capture file the offsets point into closes while the session goes
    // on: each packet waiting in it is read back through `read` and waits in
    // memory in its place; one that cannot be read is dropped there (a gap
    // the parser counts). Reads without the lock; meanwhile only appends may
    // come (no drainer). Returns how many were dropped.
    std::size_t loadCaptured(const ReadBack& read);
    // Forgets every packet: a new session starts without them, and offsets
    // point into a capture that is being finished.
    void clear();

    std::size_t packets() const;
    std::size_t offsets() const;
    bool empty() const;
    // Packets the limits dropped since construction.
    std::uint64_t dropped() const;

private:
    // Adds at the end within the limits; true when a memory packet had to go (mutex_ held).
    bool append(Entry entry, bool& offsetRefused);

    DataPathHooks hooks_;
    Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable added_;
    std::deque<Entry> entries_;
    std::size_t packetCount_ = 0;
    std::size_t offsetCount_ = 0;
    std::uint64_t nextSeq_ = 1;
    std::uint64_t dropped_ = 0;
    bool drainer_ = false;
    std::int64_t lastFullWarningMs_ = 0;
    bool warnedFull_ = false;
};

}  // namespace sensor
