#include "BatchDelivery.h"

#include "MessageTexts.h"

#include <algorithm>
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

    std::vector<SensorData>& out = deferred_ ? collected_ : batches_;
    const std::size_t first = deferred_ ? collected_.size() : 0;
    if (!deferred_) batches_.clear();
    for (std::int32_t i = 0; i < ready; ++i) {
        const std::int32_t b = (ring.readBatch() + i) % ring.capacity();
        out.push_back({ring.batchFirstIndex(b), record.info.baseMs, &record.info, ring.batch(b)});
    }
    if (deferred_) {
        lendFrom(ring.pool());
        // The descriptor before the entry that names it.
        descriptors_.push_back(record.info);
        pending_.push_back({false, descriptors_.size() - 1, first, collected_.size()});
    } else if (receiver_.deliveryOpen()) {
        receiveGuarded(batches_);
    }
    ring.consume(ready);
}

void BatchDelivery::report(const std::string& text) {
    if (!receiver_.hasListener()) return;
    if (!deferred_) return receiveMessageGuarded(text);
    if (messageCount_ == messages_.size()) messages_.emplace_back();
    messages_[messageCount_].assign(text);
    pending_.push_back({true, messageCount_++, 0, 0});
}

void BatchDelivery::flushKeepingLoans() {
    if (pending_.empty()) return;
    // A throw midway (from the receiver's side, or the hand-out list that
    // cannot grow) leaves the rest collected, for the caller's run to drop.
    for (const Pending& p : pending_) {
        if (p.message) {
            receiveMessageGuarded(messages_[p.item]);
            continue;
        }
        if (!receiver_.deliveryOpen()) continue;  // closed meanwhile: consumed unread, as when closed before
        const auto first = collected_.begin() + static_cast<std::ptrdiff_t>(p.first);
        const auto end = collected_.begin() + static_cast<std::ptrdiff_t>(p.end);
        for (auto it = first; it != end; ++it) it->stream = &descriptors_[p.item];
        // Most packets leave one record's batches: the collected list is the call's.
        if (p.first == 0 && p.end == collected_.size()) {
            receiveGuarded(collected_);
        } else {
            handOut_.assign(first, end);
            receiveGuarded(handOut_);
        }
    }
    dropPending();
}

void BatchDelivery::dropPending() noexcept {
    pending_.clear();
    collected_.clear();
    descriptors_.clear();
    messageCount_ = 0;
}

void BatchDelivery::endLoans() noexcept {
    for (BufferPool* pool : loans_) pool->endLoan();
    loans_.clear();
}

void BatchDelivery::lendFrom(BufferPool* pool) {
    // Rings without a pool free their buffers at once; the profile's rings all have one.
    if (!pool || std::find(loans_.begin(), loans_.end(), pool) != loans_.end()) return;
    // Listed before it is lent: a list that cannot grow leaves no loan that nobody ends.
    loans_.push_back(pool);
    pool->lend();
}

void BatchDelivery::receiveGuarded(const std::vector<SensorData>& batches) {
    Scope scope(this);
    try {
        receiver_.receive(batches);
    } catch (...) {
        // A failing delegate does not stop the stream.
    }
}

void BatchDelivery::receiveMessageGuarded(const std::string& text) {
    Scope scope(this);
    try {
        receiver_.receiveMessage(text);
    } catch (...) {
        // As for data.
    }
}

}  // namespace sensor
