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
// Threads: every member may be called from any thread (own mutex).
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
    // newer retirements push it past kMaxRetiredSamples.
    void retire(SampleBuffer buffer);

    std::size_t retiredBuffers() const;
    std::size_t retiredSamples() const;
    // Buffers this pool has handed out new (not reused) since it was made.
    std::size_t allocations() const;

private:
    mutable std::mutex mutex_;
    std::vector<SampleBuffer> retired_;  // oldest first
    std::size_t retiredSamples_ = 0;
    std::size_t allocations_ = 0;
};

}  // namespace sensor
