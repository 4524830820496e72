#include "BatchDelivery.h"

#include "MessageTexts.h"

#include <string>

namespace sensor {

namespace {
thread_local const BatchDelivery* tCurrentDelivery = nullptr;
}  // namespace

BatchDelivery::Scope::Scope(const BatchDelivery* delivery) : previous(tCurrentDelivery) {
    tCurrentDelivery = delivery;
}

BatchDelivery::Scope::~Scope() { tCurrentDelivery = previous; }

BatchDelivery::BatchDelivery(SampleReceiver& receiver, DataPathHooks hooks)
    : receiver_(receiver), hooks_(std::move(hooks)) {}

bool BatchDelivery::deliveringOnThisThread() const { return tCurrentDelivery == this; }

void BatchDelivery::deliver(StreamRecord& record) {
    SampleRing& ring = record.ring;
    if (!receiver_.deliveryOpen() || !ring.hasBuffer()) return;

    if (const std::int64_t dropped = ring.takeDropped(); dropped > 0) {
        const std::int64_t now = hooks_.now();
        if (!warnedOnce_ || now - lastOverflowWarningMs_ > kOverflowWarningIntervalMs) {
            warnedOnce_ = true;
            lastOverflowWarningMs_ = now;
            ++overflowWarnings_;
            hooks_.write(LogLevel::WARNING, textRingOverflowOnStream() + std::to_string(record.info.type) +
                                                ", dropped " + std::to_string(dropped) + " oldest batches");
        }
    }

    if (!receiver_.hasListener() || ring.batchSize() < 1 || record.info.channelCount < 1) return;
    const std::int32_t ready = ring.readyBatches();
    if (ready < 1) return;
    // Receivers size a batch from the descriptor; one that claims more than
    // the ring holds would have them read past the batch. Such batches go unread.
    if (record.info.channelCount > ring.channels() || record.info.batchSamples > ring.batchSize()) {
        ring.consume(ready);
        return;
    }

    batches_.clear();
    for (std::int32_t i = 0; i < ready; ++i) {
        const std::int32_t b = (ring.readBatch() + i) % ring.capacity();
        batches_.push_back({ring.batchFirstIndex(b), record.info.baseMs, &record.info, ring.batch(b)});
    }
    if (receiver_.deliveryOpen()) {
        Scope scope(this);
        try {
            receiver_.receive(batches_);
        } catch (...) {
            // A failing delegate does not stop the stream.
        }
    }
    ring.consume(ready);
}

}  // namespace sensor
