/*
 * Implements the bounded packet queue and its first-in, first-out fallback line. Producers append
 * under the queue mutex and signal arrived_; takeAll empties the vector in one step and signals
 * emptied_ to every waiting producer. The fallback is a deque ordered by a sequence number, and
 * its drainer copies head() and then moves it into the queue with handTo. handTo takes the queue
 * mutex while already holding the fallback's. dropped_ counts entries removed by the limits, by
 * dropHead and by failed read-backs.
 */
#include "RawPacketQueue.h"

#include "MessageTexts.h"

#include <thread>

namespace sensor {

bool RawPacketQueue::pushLive(dax::bytearray& bytes, const std::atomic<bool>& closing) {
    // The deadline is fixed before locking, so spurious wakeups and time spent waiting for the
    // mutex never stretch the total wait past fullWait.
    const auto deadline = std::chrono::steady_clock::now() + limits_.fullWait;
    std::unique_lock lock(mutex_);
    // closing is only read when the wait wakes, so setting it ends the wait early only together
    // with wakeAll() or clear().
    while (packets_.size() >= limits_.capacity && !closing.load()) {
        if (emptied_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // Checked again because a timeout or a closing flag can leave the loop with the queue still
    // full; bytes then stay with the caller.
    if (packets_.size() >= limits_.capacity) return false;
    packets_.push_back(std::move(bytes));
    // Unlocking before notifying lets the woken consumer take the mutex at once.
    lock.unlock();
    arrived_.notify_one();
    return true;
}

// Polls in replayRetry steps instead of waiting on emptied_, so a closing flag is noticed within
// one step (10 ms by default) even without a wakeup.
bool RawPacketQueue::pushReplay(dax::bytearray bytes, const std::atomic<bool>& closing) {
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
        std::this_thread::sleep_for(limits_.replayRetry);
        if (closing.load()) return false;
    }
}

// Never waits: handTo calls it while holding the fallback mutex.
bool RawPacketQueue::tryPush(dax::bytearray& bytes) {
    {
        std::lock_guard lock(mutex_);
        if (packets_.size() >= limits_.capacity) return false;
        packets_.push_back(std::move(bytes));
    }
    arrived_.notify_one();
    return true;
}

void RawPacketQueue::waitForRoom(std::chrono::milliseconds wait, const std::atomic<bool>& stop,
                                 const std::atomic<bool>& closing) {
    std::unique_lock lock(mutex_);
    // A clear() or wakeAll() during the wait changes wakeups_, which ends the wait even while the
    // queue is still full.
    const std::uint64_t wakeups = wakeups_;
    emptied_.wait_for(lock, wait, [&] {
        return packets_.size() < limits_.capacity || stop.load() || closing.load() || wakeups_ != wakeups;
    });
}

std::size_t RawPacketQueue::takeAll(std::vector<dax::bytearray>& out) {
    std::size_t n = 0;
    {
        std::lock_guard lock(mutex_);
        n = packets_.size();
        if (out.empty()) {
            // The swap hands over the packets without moving each one, and the queue takes on
            // out's old storage; the clear() below then leaves that storage empty.
            out.swap(packets_);  // hands the consumer's spare storage back to the queue
        } else {
            for (auto& p : packets_) out.push_back(std::move(p));
        }
        packets_.clear();
    }
    // notify_all, since the whole capacity is free and every blocked producer can now proceed.
    emptied_.notify_all();
    return n;
}

void RawPacketQueue::clear() {
    {
        std::lock_guard lock(mutex_);
        packets_.clear();
        // Bumping the counter wakes waiters whose other conditions have not changed.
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
    // Only an empty queue shrinks, so storage handed back by takeAll's swap is freed without
    // touching queued packets.
    if (packets_.empty()) packets_.shrink_to_fit();
}

std::size_t RawPacketQueue::size() const {
    std::lock_guard lock(mutex_);
    return packets_.size();
}

void PacketFallback::takeRefused(dax::bytearray bytes, std::int64_t captureOffset) {
    // A negative offset means not captured, so the bytes are kept; otherwise only the offset is
    // kept and the bytes are released. keepOffset logs again if its limit refuses the offset.
    if (captureOffset < 0) {
        hooks_.write(LogLevel::WARNING, textHiddenForSessionF());
        keepPacket(std::move(bytes));
    } else {
        hooks_.write(LogLevel::WARNING, textHiddenForSessionE());
        keepOffset(static_cast<std::uint64_t>(captureOffset));
    }
}

bool PacketFallback::keepBehind(dax::bytearray& bytes, std::int64_t captureOffset) {
    bool full = false, refused = false;
    {
        std::lock_guard lock(mutex_);
        // With no drainer, or an empty line, there is nothing ahead to keep order with, so the
        // caller queues normally.
        if (!drainer_ || entries_.empty()) return false;
        Entry e;
        e.offset = captureOffset < 0 ? -1 : captureOffset;
        // A captured packet leaves its bytes in the caller's array; only the offset joins the
        // line.
        if (!e.captured()) e.bytes = std::move(bytes);
        full = append(std::move(e), refused);
    }
    added_.notify_one();
    if (full) hooks_.write(LogLevel::WARNING, textMemoryFallbackCacheFullDroppingOldest());
    if (refused) hooks_.write(LogLevel::WARNING, textHiddenForSessionB());
    return true;
}

bool PacketFallback::append(Entry entry, bool& offsetRefused) {
    offsetRefused = false;
    if (entry.captured()) {
        // Offsets refuse the newest entry at the limit, while memory packets evict their oldest
        // instead.
        if (offsetCount_ >= limits_.offsets) {
            ++dropped_;
            offsetRefused = true;
            return false;
        }
        ++offsetCount_;
        entry.seq = nextSeq_++;
        entries_.push_back(std::move(entry));
        return false;
    }
    bool warn = false;
    if (packetCount_ >= limits_.packets) {
        // The oldest packet held in memory goes; the parser sees its gap.
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            // Captured entries are never evicted here, including ones already loaded. Example with
            // a limit of 500: the first memory entry is erased, the count drops to 499, and the
            // new one brings it back to 500.
            if (it->captured()) continue;
            entries_.erase(it);
            --packetCount_;
            ++dropped_;
            break;
        }
        const std::int64_t now = hooks_.now();
        // The first full event always warns; after that, at most one warning per warningIntervalMs
        // (2000 ms by default).
        if (!warnedFull_ || now - lastFullWarningMs_ >= limits_.warningIntervalMs) {
            warnedFull_ = true;
            lastFullWarningMs_ = now;
            warn = true;
        }
    }
    ++packetCount_;
    // Sequence numbers only grow and are never reset, even by clear(), so a drainer holding an
    // older seq gets Gone.
    entry.seq = nextSeq_++;
    entries_.push_back(std::move(entry));
    return warn;
}

void PacketFallback::setDrainer(bool running) {
    std::lock_guard lock(mutex_);
    drainer_ = running;
}

void PacketFallback::keepPacket(dax::bytearray bytes) {
    bool warn = false, refused = false;
    {
        std::lock_guard lock(mutex_);
        Entry e;
        e.bytes = std::move(bytes);
        warn = append(std::move(e), refused);
    }
    added_.notify_one();
    if (warn) hooks_.write(LogLevel::WARNING, textMemoryFallbackCacheFullDroppingOldest());
}

bool PacketFallback::keepOffset(std::uint64_t offset) {
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        Entry e;
        e.offset = static_cast<std::int64_t>(offset);
        append(std::move(e), refused);
    }
    if (refused) {
        hooks_.write(LogLevel::WARNING, textHiddenForSessionB());
        return false;
    }
    added_.notify_one();
    return true;
}

// Returns a copy of the front entry and leaves it in place; the drainer names it later by seq.
std::optional<PacketFallback::Entry> PacketFallback::head(std::chrono::milliseconds wait,
                                                           const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    added_.wait_for(lock, wait, [&] { return !entries_.empty() || stop.load(); });
    if (entries_.empty() || stop.load()) return std::nullopt;
    return entries_.front();
}

PacketFallback::Handed PacketFallback::handTo(RawPacketQueue& queue, std::uint64_t seq, dax::bytearray& bytes) {
    std::lock_guard lock(mutex_);
    if (entries_.empty() || entries_.front().seq != seq) return Handed::Gone;
    // Pushing under the fallback mutex means keepBehind cannot slip a newer packet ahead, and the
    // entry is popped only once it is queued.
    if (!queue.tryPush(bytes)) return Handed::QueueFull;
    (entries_.front().captured() ? offsetCount_ : packetCount_) -= 1;
    entries_.pop_front();
    return Handed::Moved;
}

void PacketFallback::dropHead(std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    if (entries_.empty() || entries_.front().seq != seq) return;
    (entries_.front().captured() ? offsetCount_ : packetCount_) -= 1;
    entries_.pop_front();
    ++dropped_;
}

void PacketFallback::wakeWaiters() {
    { std::lock_guard lock(mutex_); }
    added_.notify_all();
}

// Snapshot under the lock, read without it, and merge under it again, so slow file reads never
// block producers.
std::size_t PacketFallback::loadCaptured(const ReadBack& read) {
    std::vector<std::pair<std::uint64_t, std::int64_t>> waiting;
    {
        std::lock_guard lock(mutex_);
        for (const Entry& e : entries_)
            if (e.waitsInFile()) waiting.emplace_back(e.seq, e.offset);
    }
    std::vector<std::optional<dax::bytearray>> loaded;
    loaded.reserve(waiting.size());
    for (const auto& [seq, offset] : waiting) loaded.push_back(read(offset));

    std::size_t dropped = 0;
    std::lock_guard lock(mutex_);
    // Both lines are in seq order; entries may only have been added since.
    std::size_t i = 0;
    // Walks both sequences together, skipping non-matching entries. Example: waiting seqs 4 and 7
    // with entries 3, 4, 5, 7, 9 match at 4 and 7, and the loop stops once i reaches 2.
    for (auto it = entries_.begin(); it != entries_.end() && i < waiting.size();) {
        if (it->seq != waiting[i].first) {
            ++it;
            continue;
        }
        if (loaded[i]) {
            // The offset is kept, so the entry still counts among the offsets and keeps its place.
            it->bytes = std::move(*loaded[i]);
            it->loaded = true;
            ++it;
        } else {
            it = entries_.erase(it);
            --offsetCount_;
            ++dropped_;
            ++dropped;
        }
        ++i;
    }
    return dropped;
}

void PacketFallback::clear() {
    std::lock_guard lock(mutex_);
    // dropped_ and nextSeq_ survive, so totals and seq uniqueness persist across sessions.
    entries_.clear();
    packetCount_ = 0;
    offsetCount_ = 0;
}

std::size_t PacketFallback::packets() const {
    std::lock_guard lock(mutex_);
    return packetCount_;
}

std::size_t PacketFallback::offsets() const {
    std::lock_guard lock(mutex_);
    return offsetCount_;
}

bool PacketFallback::empty() const {
    std::lock_guard lock(mutex_);
    return entries_.empty();
}

std::uint64_t PacketFallback::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace sensor
