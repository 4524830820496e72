#include "BufferPool.h"

#include "StreamRecord.h"

#include <algorithm>

namespace sensor {

BufferPool::~BufferPool() = default;

SampleBuffer BufferPool::acquire(std::size_t samples) {
    {
        std::lock_guard lock(mutex_);
        // A retired buffer may still be read through a loan: not reused then.
        auto it = loans_.load(std::memory_order_acquire) > 0
                      ? retired_.end()
                      : std::find_if(retired_.begin(), retired_.end(),
                                     [samples](const SampleBuffer& b) { return b.size == samples; });
        if (it != retired_.end()) {
            SampleBuffer reused = std::move(*it);
            retired_.erase(it);
            retiredSamples_ -= reused.size;
            std::fill_n(reused.samples.get(), reused.size, SensorSample{});
            return reused;
        }
        ++allocations_;
    }
    SampleBuffer fresh;
    fresh.samples.reset(new SensorSample[samples]());
    fresh.size = samples;
    return fresh;
}

void BufferPool::retire(SampleBuffer buffer) {
    if (!buffer) return;
    std::vector<SampleBuffer> freed;  // let go outside the lock
    std::lock_guard lock(mutex_);
    retiredSamples_ += buffer.size;
    retired_.push_back(std::move(buffer));
    if (loans_.load(std::memory_order_acquire) > 0)
        trimMissed_.store(true, std::memory_order_release);
    else
        trim(freed);
}

void BufferPool::endLoan() {
    loans_.fetch_sub(1, std::memory_order_acq_rel);
    // A retirement during a loan left the trim to us (or to a later loan's end).
    if (!trimMissed_.load(std::memory_order_acquire)) return;
    std::vector<SampleBuffer> freed;
    std::lock_guard lock(mutex_);
    if (loans_.load(std::memory_order_acquire) > 0) return;
    trimMissed_.store(false, std::memory_order_relaxed);
    try {
        trim(freed);
    } catch (...) {
        // The loan has ended all the same; a later end or retirement trims.
        trimMissed_.store(true, std::memory_order_relaxed);
    }
}

void BufferPool::trim(std::vector<SampleBuffer>& freed) {
    std::size_t count = 0;
    for (std::size_t left = retiredSamples_; left > kMaxRetiredSamples && count < retired_.size(); ++count)
        left -= retired_[count].size;
    if (count == 0) return;
    freed.reserve(count);  // the only step that may throw, before anything moved
    const auto keep = retired_.begin() + static_cast<std::ptrdiff_t>(count);
    for (auto it = retired_.begin(); it != keep; ++it) {
        retiredSamples_ -= it->size;
        freed.push_back(std::move(*it));
    }
    retired_.erase(retired_.begin(), keep);
}

std::size_t BufferPool::retiredBuffers() const {
    std::lock_guard lock(mutex_);
    return retired_.size();
}

std::size_t BufferPool::retiredSamples() const {
    std::lock_guard lock(mutex_);
    return retiredSamples_;
}

std::size_t BufferPool::allocations() const {
    std::lock_guard lock(mutex_);
    return allocations_;
}

}  // namespace sensor
