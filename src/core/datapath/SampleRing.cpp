/*
 * Keeps a stream's decoded samples in a ring of fixed-size batches whose buffer comes from a
 * BufferPool when the ring has one, or from the heap otherwise. prepare sizes the ring from the
 * stream's configuration under the kMaxSamples ceiling and reuses the current buffer when it is
 * large enough. The writer fills a step with write and advance, which open and close batches
 * through startBatch and completeBatch. The reader takes ready batches with consume. save and
 * restore set the write positions back without touching the delivery side.
 */
#include "SampleRing.h"

#include "StreamRecord.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace sensor {

SampleRing::~SampleRing() { release(); }

// pool_ is taken from other first, so the move assignment below sees a pool and keeps it rather
// than overwriting it.
SampleRing::SampleRing(SampleRing&& other) noexcept : pool_(other.pool_) { *this = std::move(other); }

SampleRing& SampleRing::operator=(SampleRing&& other) noexcept {
    if (this == &other) return *this;
    release();
    // A ring that already has a pool keeps it, so its later buffers still retire into the same
    // pool.
    if (!pool_) pool_ = other.pool_;
    buffer_ = std::move(other.buffer_);
    // Empties other's buffer explicitly so its destructor has nothing to release or retire.
    other.buffer_ = {};
    index_ = std::move(other.index_);
    capacity_ = other.capacity_;
    channels_ = other.channels_;
    batchSize_ = other.batchSize_;
    writeBatch_ = other.writeBatch_;
    position_ = other.position_;
    samplesWritten_ = other.samplesWritten_;
    readyBatches_ = other.readyBatches_;
    readBatch_ = other.readBatch_;
    clearBeforeWrite_ = other.clearBeforeWrite_;
    droppedBatches_ = other.droppedBatches_;
    // Zeroing other's dimensions makes it report no batches, so nothing indexes into the buffer it
    // gave up.
    other.capacity_ = other.channels_ = other.batchSize_ = 0;
    return *this;
}

void SampleRing::release() {
    if (!buffer_) return;
    // With a pool the buffer is retired rather than freed, so batch pointers handed out earlier
    // still point into valid memory.
    if (pool_)
        pool_->retire(std::move(buffer_));
    // Leaves the ring with no buffer whichever branch ran; write, advance and at then return
    // early.
    buffer_ = {};
    index_.reset();
}

// Holds the larger of 100 packets and five seconds of steps, plus one packet on each side, split
// into batches with two to spare. Example: 10 samples per packet, a package of 25, 250 Hz and
// batch 25 give span max(1000, 1250) = 1250 and (10 + 1250 + 25) / 25 + 2 = 53 batches.
std::int64_t SampleRing::capacityFor(std::int32_t samplesPerPacket, std::int32_t packageSampleCount, float sampleRate,
                                     std::int32_t batchSize) {
    const std::int64_t spp = std::max<std::int32_t>(0, samplesPerPacket);
    const std::int64_t psc = std::max<std::int32_t>(0, packageSampleCount);
    const std::int64_t bs = std::max<std::int32_t>(1, batchSize);
    // Five seconds of samples, computed in double so that a wild rate cannot overflow.
    double fiveSeconds = std::isfinite(sampleRate) && sampleRate > 0 ? std::trunc(5.0 * sampleRate) : 0.0;
    // Capping at four times kMaxSamples keeps the later conversion to int64 in range; prepare
    // lowers the result to the real ceiling anyway.
    fiveSeconds = std::min(fiveSeconds, static_cast<double>(kMaxSamples) * 4);
    const std::int64_t span = std::max<std::int64_t>(100 * spp, static_cast<std::int64_t>(fiveSeconds));
    return (spp + span + psc) / bs + 2;
}

bool SampleRing::prepare(std::int32_t samplesPerPacket, std::int32_t packageSampleCount, float sampleRate,
                         std::int32_t channelCount) {
    // The batch size is the package sample count, at least 1, which is also what StreamRecord
    // stores as batchSamples.
    const std::int32_t bs = std::max<std::int32_t>(1, packageSampleCount);
    const std::int32_t channels = std::max<std::int32_t>(1, channelCount);
    std::int64_t capacity = capacityFor(samplesPerPacket, packageSampleCount, sampleRate, bs);
    // Each factor is checked on its own before the product, so one batch alone already has to fit
    // under kMaxSamples.
    bool fits = channels <= kMaxSamples && bs <= kMaxSamples && std::int64_t{channels} * bs <= kMaxSamples;
    if (fits) {
        const std::int64_t batchSamples = std::int64_t{channels} * bs;
        // Delivery follows every packet: one packet's steps, the batch being
        // written and one free batch are all a ring must hold.
        const std::int64_t least =
            (std::int64_t{std::max<std::int32_t>(0, samplesPerPacket)} + std::max<std::int32_t>(0, packageSampleCount)) /
                bs +
            2;
        // Example: 8 channels in batches of 25 give 200 samples per batch, so at most 131072 / 200
        // = 655 batches; least is (10 + 25) / 25 + 2 = 3, and 53 is kept. With 64 channels in
        // batches of 1000, only 2 batches fit, fewer than least, and prepare refuses.
        fits = least <= kMaxSamples / batchSamples;
        capacity = std::max(least, std::min(capacity, kMaxSamples / batchSamples));
    }
    // A buffer with more batches than needed is kept as it is, so capacity_ may stay above the
    // computed capacity.
    const bool reuse = fits && buffer_ && channels == channels_ && bs == batchSize_ && capacity_ >= capacity;
    if (!reuse) {
        release();
        // Dimensions are cleared before allocating, so a failed allocation or a refusal leaves a
        // ring that reports no batches.
        capacity_ = channels_ = batchSize_ = 0;
        if (!fits) return false;
        try {
            // The pool is asked for capacity × channels × batch samples; without a pool the same
            // count is allocated zero-initialised.
            SampleBuffer fresh = pool_ ? pool_->acquire(static_cast<std::size_t>(capacity * channels * bs))
                                       : SampleBuffer{};
            if (!pool_) {
                fresh.size = static_cast<std::size_t>(capacity * channels * bs);
                fresh.samples.reset(new SensorSample[fresh.size]());
            }
            // One first-sample index per batch, zero-initialised.
            index_.reset(new std::int32_t[static_cast<std::size_t>(capacity)]());
            buffer_ = std::move(fresh);
        } catch (const std::bad_alloc&) {
            release();
            return false;
        }
        capacity_ = static_cast<std::int32_t>(capacity);
        channels_ = channels;
        batchSize_ = bs;
    }
    rewind();
    // A fresh configuration starts its drop count again; rewind alone keeps it.
    droppedBatches_ = 0;
    return true;
}

void SampleRing::rewind() {
    writeBatch_ = 0;
    position_ = 0;
    samplesWritten_ = 0;
    readyBatches_ = 0;
    readBatch_ = 0;
    // The first batch written must be cleared unless its writer fills every channel.
    clearBeforeWrite_ = 1;
}

void SampleRing::zeroBatch(std::int32_t b) {
    std::fill_n(batch(b), static_cast<std::size_t>(channels_) * batchSize_, SensorSample{});
}

void SampleRing::startBatch(std::int32_t firstSampleIndex, bool everyChannel) {
    // A batch is cleared once, when its first channel is written, so samples left over from the
    // previous lap never reach delivery.
    if (clearBeforeWrite_) {
        if (!everyChannel) zeroBatch(writeBatch_);
        clearBeforeWrite_ = 0;
    }
    // The first sample index is stored again on every write at position 0, so the last channel
    // written at that position sets it.
    index_[writeBatch_] = firstSampleIndex;
}

void SampleRing::completeBatch() {
    position_ = 0;
    // When the ready count would reach capacity, the batch about to be written is the oldest ready
    // one. Example, capacity 4: the fourth completion moves readBatch on, leaves 3 ready and
    // counts one drop, so at most capacity - 1 batches ever wait.
    if (++readyBatches_ == capacity_) {
        readBatch_ = (readBatch_ + 1) % capacity_;
        readyBatches_ = capacity_ - 1;
        ++droppedBatches_;
    }
    writeBatch_ = (writeBatch_ + 1) % capacity_;
    clearBeforeWrite_ = 1;
}

void SampleRing::discardPending() {
    // Rolls the step count back over every undelivered step. Example: batch 25, 2 ready batches
    // and position 7 remove 57 steps.
    samplesWritten_ -= static_cast<std::int64_t>(batchSize_) * readyBatches_ + position_;
    // Writing restarts at the oldest undelivered batch, which is cleared again before use.
    writeBatch_ = readBatch_;
    position_ = 0;
    readyBatches_ = 0;
    clearBeforeWrite_ = 1;
}

void SampleRing::consume(std::int32_t batches) {
    // Without a buffer the capacity is 0, and the modulo below must not run.
    if (capacity_ <= 0) return;
    // A request beyond the ready batches consumes only those, and a negative one consumes nothing.
    batches = std::clamp(batches, 0, readyBatches_);
    readBatch_ = (readBatch_ + batches) % capacity_;
    readyBatches_ -= batches;
}

std::int64_t SampleRing::takeDropped() { return std::exchange(droppedBatches_, 0); }

SampleRing::Positions SampleRing::save() const {
    // readBatch and droppedBatches are not saved, so batches consumed or dropped in between stay
    // so after restore.
    return {writeBatch_, position_, readyBatches_, samplesWritten_, clearBeforeWrite_};
}

void SampleRing::restore(const Positions& p) {
    writeBatch_ = p.writeBatch;
    position_ = p.position;
    readyBatches_ = p.readyBatches;
    samplesWritten_ = p.samplesWritten;
    clearBeforeWrite_ = p.clearBeforeWrite;
}

}  // namespace sensor
