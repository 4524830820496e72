#pragma once
// sensor::SampleRing: a stream's decoded samples, grouped into batches.
//
// The buffer holds `capacity` batches; batch b starts at sample
// b x channels x batchSize and within it channel c occupies batchSize
// consecutive samples from c x batchSize. A sample step (one sample of every
// channel) is written with write() per channel and completed with advance();
// when a batch fills it becomes ready for delivery. At most capacity - 1
// batches wait: a further completed batch drops the oldest (counted in
// droppedBatches). Step s of the stream (counted by samplesWritten) lives in
// batch (s / batchSize) mod capacity at position s mod batchSize.
//
// A ring without a pool frees its buffer; with one, every buffer it stops
// using is retired into the pool, so pointers handed out stay valid memory.
//
// Threads: none of its own; the owner's lock guards it.
#include "BufferPool.h"
#include "SensorSample.h"

#include <cstdint>
#include <memory>

namespace sensor {

class SampleRing {
public:
    // Write positions, saved and restored around decoding that must not
    // count as delivered output (the combined IMU components).
    struct Positions {
        std::int32_t writeBatch = 0;
        std::int32_t position = 0;
        std::int32_t readyBatches = 0;
        std::int64_t samplesWritten = 0;
        std::uint8_t clearBeforeWrite = 1;
    };

    // Largest buffer a ring asks for, in samples (5 MiB; its batch index
    // array adds at most 512 KiB). Whatever a sensor or a capture file claims,
    // one stream costs no more: a ring that would be larger holds fewer
    // batches instead (delivery follows every packet, so a few suffice),
    // and a stream whose batches do not fit even then is refused.
    static constexpr std::int64_t kMaxSamples = std::int64_t{1} << 17;

    explicit SampleRing(BufferPool* pool = nullptr) : pool_(pool) {}
    ~SampleRing();
    SampleRing(SampleRing&& other) noexcept;
    // Retires this ring's buffer, takes over the other's buffer, index array
    // and positions, and keeps this ring's pool when it has one.
    SampleRing& operator=(SampleRing&& other) noexcept;
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    // Ring capacity in batches for a stream's configuration, before the
    // kMaxSamples ceiling.
    static std::int64_t capacityFor(std::int32_t samplesPerPacket, std::int32_t packageSampleCount,
                                    float sampleRate, std::int32_t batchSize);

    // Sizes the ring (keeping the current buffer when it fits) and rewinds
    // every position. False when even the smallest ring of this
    // configuration exceeds kMaxSamples or memory runs out; the ring then
    // has no buffer.
    bool prepare(std::int32_t samplesPerPacket, std::int32_t packageSampleCount, float sampleRate,
                 std::int32_t channelCount);

    // Writes one channel's sample of the current step; a channel outside the
    // ring is ignored. A writer that fills every channel of every step may
    // say so (everyChannel): a batch is delivered only once full, so it then
    // needs no clearing first.
    void write(std::int32_t channel, const SensorSample& sample, bool everyChannel = false) {
        if (!buffer_) return;
        if (position_ == 0) startBatch(sample.sampleIndex, everyChannel);
        if (channel < 0 || channel >= channels_) return;
        batch(writeBatch_)[static_cast<std::size_t>(channel) * batchSize_ + position_] = sample;
    }
    // Completes the current sample step.
    void advance() {
        if (!buffer_) return;
        ++samplesWritten_;
        if (++position_ == batchSize_) completeBatch();
    }
    // Forgets every step not yet delivered.
    void discardPending();
    // Rewinds positions and counters; the buffer and droppedBatches stay.
    void rewind();

    // Delivery: the ready batches are readBatch, readBatch + 1, ... (mod capacity).
    void consume(std::int32_t batches);
    std::int64_t takeDropped();

    bool hasBuffer() const { return buffer_.samples != nullptr; }
    std::int32_t capacity() const { return capacity_; }
    std::int32_t channels() const { return channels_; }
    std::int32_t batchSize() const { return batchSize_; }
    std::int32_t readyBatches() const { return readyBatches_; }
    std::int32_t readBatch() const { return readBatch_; }
    std::int32_t writeBatch() const { return writeBatch_; }
    std::int32_t position() const { return position_; }
    std::int64_t samplesWritten() const { return samplesWritten_; }
    std::int64_t droppedBatches() const { return droppedBatches_; }
    BufferPool* pool() const { return pool_; }

    SensorSample* batch(std::int32_t b) {
        return buffer_.samples.get() + static_cast<std::size_t>(b) * channels_ * batchSize_;
    }
    std::int32_t batchFirstIndex(std::int32_t b) const { return index_[b]; }
    void setBatchFirstIndex(std::int32_t b, std::int32_t sampleIndex) { index_[b] = sampleIndex; }
    // The sample of channel `channel` at absolute step `step`; null outside the ring.
    SensorSample* at(std::int64_t step, std::int32_t channel) {
        if (!buffer_ || step < 0 || channel < 0 || channel >= channels_) return nullptr;
        return batch(batchOfStep(step)) + static_cast<std::size_t>(channel) * batchSize_ +
               static_cast<std::size_t>(step % batchSize_);
    }
    std::int32_t batchOfStep(std::int64_t step) const {
        return static_cast<std::int32_t>((step / batchSize_) % capacity_);
    }
    void zeroBatch(std::int32_t b);

    Positions save() const;
    void restore(const Positions& p);

private:
    void release();
    void startBatch(std::int32_t firstSampleIndex, bool everyChannel);
    void completeBatch();

    BufferPool* pool_ = nullptr;
    SampleBuffer buffer_;
    std::unique_ptr<std::int32_t[]> index_;
    std::int32_t capacity_ = 0;
    std::int32_t channels_ = 0;
    std::int32_t batchSize_ = 0;
    std::int32_t writeBatch_ = 0;
    std::int32_t position_ = 0;
    std::int64_t samplesWritten_ = 0;
    std::int32_t readyBatches_ = 0;
    std::int32_t readBatch_ = 0;
    std::uint8_t clearBeforeWrite_ = 1;
    std::int64_t droppedBatches_ = 0;
};

}  // namespace sensor
