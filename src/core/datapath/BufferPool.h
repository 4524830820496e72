#pragma once
// sensor::BufferPool: where sample buffers go when a ring stops using them.
//
// Delegates receive pointers into sample buffers, so a buffer that a ring
// gives up (re-sized, moved over, destroyed) is not freed at once: it is
// retired here, and stays valid memory while the pool keeps it. A later
// request for a buffer of the same size takes a retired one back
// (zero-filled) instead of allocating, so re-initialising a sensor any
// number of times keeps memory flat. The pool keeps at most
// kMaxRetiredSamples: beyond that the oldest retired buffers are freed, so
// configurations of ever new sizes (a crafted capture file) cannot pile up
// memory. The pool frees everything when it is destroyed, after the rings
// that used it.
//
// Loans: a delivery that hands sample pointers to its receiver after the
// stream mutex is released holds a loan meanwhile. While any loan is out,
// acquire() allocates instead of reusing and retire() frees nothing, so a
// buffer that another thread retires during the hand-over is neither
// zero-filled for a new ring nor freed under the reader; the trim missed
// meanwhile runs when the last loan ends. A loan must begin while the stream
// mutex is held: a ring's buffer is retired only under it, so an acquire
// that could reuse the buffer sees the loan.
//
// Threads: every member may be called from any thread (own mutex; the loan
// count is an atomic so that lending costs no lock per packet).
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace sensor {

struct SensorSample;

struct SampleBuffer {
    std::unique_ptr<SensorSample[]> samples;
    std::size_t size = 0;  // in samples
    explicit operator bool() const { return samples != nullptr; }
};

class BufferPool {
public:
    // Most samples kept retired (20 MiB).
    static constexpr std::size_t kMaxRetiredSamples = std::size_t{1} << 19;

    BufferPool() = default;
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A zero-filled buffer of `samples` samples, retired or new. Throws
    // std::bad_alloc when memory runs out.
    SampleBuffer acquire(std::size_t samples);
    // Keeps the buffer until a same-size acquire, the pool's end, or until
    // newer retirements push it past kMaxRetiredSamples (no earlier than
    // the end of the loans out at that moment).
    void retire(SampleBuffer buffer);

    // See "Loans" above.
    void lend() { loans_.fetch_add(1, std::memory_order_acq_rel); }
    // Ends the loan even when the trim it owes cannot run for want of memory.
    void endLoan();

    std::size_t retiredBuffers() const;
    std::size_t retiredSamples() const;
    // Buffers this pool has handed out new (not reused) since it was made.
    std::size_t allocations() const;

private:
    // Frees the oldest retired buffers beyond kMaxRetiredSamples into `freed` (caller holds the mutex);
    // when it throws, nothing has changed.
    void trim(std::vector<SampleBuffer>& freed);

    mutable std::mutex mutex_;
    std::vector<SampleBuffer> retired_;  // oldest first
    std::size_t retiredSamples_ = 0;
    std::size_t allocations_ = 0;
    std::atomic<int> loans_{0};
    std::atomic<bool> trimMissed_{false};
};

}  // namespace sensor
