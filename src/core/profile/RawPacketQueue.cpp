/*
 * RawPacketQueue holds packets in a mutex-guarded vector bounded by limits_.capacity, with
 * producers waiting on emptied_ for room and the consumer waiting on arrived_ for packets. The
 * three push calls differ only in how they wait when full: pushLive until a deadline, pushReplay
 * by sleeping and retrying until closing, pushWithin for a given time or until stop, closing,
 * clear() or wakeAll(). takeAll drains everything at once and wakes every producer; clear() and
 * wakeAll() bump wakeups_ so that waits comparing it end early. PacketFallback keeps refused
 * packets in two separately locked deques: raw bytes, dropping the oldest when full, and capture
 * offsets, refusing the newest when full.
 */
#include "RawPacketQueue.h"

#include "MessageTexts.h"

#include <thread>

namespace sensor {

bool RawPacketQueue::pushLive(dax::bytearray& bytes, const std::atomic<bool>& closing) {
    // The deadline is absolute and taken before locking, so time spent waiting for the mutex and
    // any spurious wakeups all count against fullWait instead of restarting it.
    const auto deadline = std::chrono::steady_clock::now() + limits_.fullWait;
    std::unique_lock lock(mutex_);
    // Seeing closing ends the wait but does not refuse by itself: if room exists at that moment,
    // the packet is still queued.
    while (packets_.size() >= limits_.capacity && !closing.load()) {
        if (emptied_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // Refused only while still full; `bytes` has not been moved from, so the caller can hand it to
    // the fallback.
    if (packets_.size() >= limits_.capacity) return false;
    packets_.push_back(std::move(bytes));
    // Unlocking before notifying lets the woken consumer take the mutex at once.
    lock.unlock();
    arrived_.notify_one();
    return true;
}

bool RawPacketQueue::pushReplay(dax::bytearray bytes, const std::atomic<bool>& closing) {
    // A closing profile drops the packet without touching the queue.
    if (closing.load()) return false;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (packets_.size() < limits_.capacity) {
                packets_.push_back(std::move(bytes));
                arrived_.notify_one();
                return true;
            }
        }
        // Sleeps outside the lock instead of waiting on emptied_; closing is rechecked after each
        // step, so a drop comes at most one replayRetry (10 ms by default) after closing is set.
        std::this_thread::sleep_for(limits_.replayRetry);
        if (closing.load()) return false;
    }
}

bool RawPacketQueue::pushWithin(dax::bytearray& bytes, std::chrono::milliseconds wait, const std::atomic<bool>& stop,
                                const std::atomic<bool>& closing) {
    std::unique_lock lock(mutex_);
    // Snapshot: clear() or wakeAll() increments wakeups_, which ends the wait even while the queue
    // stays full.
    const std::uint64_t wakeups = wakeups_;
    emptied_.wait_for(lock, wait, [&] {
        return packets_.size() < limits_.capacity || stop.load() || closing.load() || wakeups_ != wakeups;
    });
    // A wakeup alone ends the wait but queues nothing; only room with neither flag set does.
    if (packets_.size() >= limits_.capacity || stop.load() || closing.load()) return false;
    packets_.push_back(std::move(bytes));
    return true;
}

std::size_t RawPacketQueue::takeAll(std::vector<dax::bytearray>& out) {
    std::size_t n = 0;
    {
        std::lock_guard lock(mutex_);
        n = packets_.size();
        // With an empty `out`, swapping moves all packets without per-element moves and leaves
        // out's old, empty storage in the queue; packets_.clear() below then has nothing to drop.
        // Otherwise packets are appended and the moved-from husks cleared.
        if (out.empty()) {
            out.swap(packets_);  // hands the consumer's spare storage back to the queue
        } else {
            for (auto& p : packets_) out.push_back(std::move(p));
        }
        packets_.clear();
    }
    // All of the room frees at once, so every waiting producer is woken.
    emptied_.notify_all();
    return n;
}

void RawPacketQueue::clear() {
    {
        std::lock_guard lock(mutex_);
        packets_.clear();
        ++wakeups_;
    }
    emptied_.notify_all();
    arrived_.notify_all();
}

void RawPacketQueue::wakeAll() {
    {
        std::lock_guard lock(mutex_);
        ++wakeups_;
    }
    emptied_.notify_all();
    arrived_.notify_all();
}

void RawPacketQueue::waitForPackets(std::chrono::milliseconds limit, const std::atomic<bool>& closing) {
    std::unique_lock lock(mutex_);
    const std::uint64_t wakeups = wakeups_;
    arrived_.wait_for(lock, limit, [&] { return !packets_.empty() || closing.load() || wakeups_ != wakeups; });
}

void RawPacketQueue::releaseSpare() {
    std::lock_guard lock(mutex_);
    if (packets_.empty()) packets_.shrink_to_fit();
}

std::size_t RawPacketQueue::size() const {
    std::lock_guard lock(mutex_);
    return packets_.size();
}

void PacketFallback::takeRefused(dax::bytearray bytes, std::int64_t captureOffset) {
    // A negative offset means the packet was not written to a capture file, so only its bytes can
    // be kept.
    if (captureOffset < 0) {
        hooks_.write(LogLevel::WARNING, textHiddenForSessionF());
        keepPacket(std::move(bytes));
    } else {
        hooks_.write(LogLevel::WARNING, textHiddenForSessionE());
        // keepOffset logs its own refusal; its result is not used here.
        keepOffset(static_cast<std::uint64_t>(captureOffset));
    }
}

void PacketFallback::keepPacket(dax::bytearray bytes) {
    bool warn = false;
    {
        std::lock_guard lock(packetMutex_);
        if (packets_.size() >= limits_.packets) {
            packets_.pop_front();
            const std::int64_t now = hooks_.now();
            // The first overflow always warns, later ones at most once per warningIntervalMs: with
            // 2000, drops at 1000, 2500 and 3100 ms warn at 1000 and 3100.
            if (!warnedFull_ || now - lastFullWarningMs_ >= limits_.warningIntervalMs) {
                warnedFull_ = true;
                lastFullWarningMs_ = now;
                warn = true;
            }
        }
        packets_.push_back(std::move(bytes));
    }
    // Logged after packetMutex_ is released.
    if (warn) hooks_.write(LogLevel::WARNING, textMemoryFallbackCacheFullDroppingOldest());
}

bool PacketFallback::keepOffset(std::uint64_t offset) {
    {
        std::lock_guard lock(offsetMutex_);
        // When full, the new offset is refused and the stored ones kept, unlike keepPacket.
        if (offsets_.size() < limits_.offsets) {
            offsets_.push_back(offset);
            offsetAdded_.notify_one();
            return true;
        }
    }
    hooks_.write(LogLevel::WARNING, textHiddenForSessionB());
    return false;
}

std::optional<dax::bytearray> PacketFallback::takePacket() {
    std::lock_guard lock(packetMutex_);
    if (packets_.empty()) return std::nullopt;
    dax::bytearray p = std::move(packets_.front());
    packets_.pop_front();
    return p;
}

std::optional<std::uint64_t> PacketFallback::takeOffset(std::chrono::milliseconds wait) {
    std::unique_lock lock(offsetMutex_);
    if (!offsetAdded_.wait_for(lock, wait, [&] { return !offsets_.empty(); })) return std::nullopt;
    const std::uint64_t offset = offsets_.front();
    offsets_.pop_front();
    return offset;
}

std::optional<std::uint64_t> PacketFallback::takeOffset(std::chrono::milliseconds wait,
                                                        const std::atomic<bool>& stop) {
    std::unique_lock lock(offsetMutex_);
    offsetAdded_.wait_for(lock, wait, [&] { return !offsets_.empty() || stop.load(); });
    // A set stop wins even when offsets are waiting.
    if (offsets_.empty() || stop.load()) return std::nullopt;
    const std::uint64_t offset = offsets_.front();
    offsets_.pop_front();
    return offset;
}

void PacketFallback::wakeOffsetWaiters() {
    { std::lock_guard lock(offsetMutex_); }
    offsetAdded_.notify_all();
}

// Waiters are not woken; they time out or are ended through wakeOffsetWaiters.
void PacketFallback::dropOffsets() {
    std::lock_guard lock(offsetMutex_);
    offsets_.clear();
}

std::size_t PacketFallback::packets() const {
    std::lock_guard lock(packetMutex_);
    return packets_.size();
}

std::size_t PacketFallback::offsets() const {
    std::lock_guard lock(offsetMutex_);
    return offsets_.size();
}

}  // namespace sensor
