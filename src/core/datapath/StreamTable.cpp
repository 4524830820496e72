/*
 * Holds a profile's stream records and what they share. slotOfType maps a data type to a record
 * and the constructor hands every record the table's pool. setBaseTime, rebaseIfArmed and
 * rebaseNow keep each record's clock. The combined IMU record is filled in two stages:
 * copyToCombinedImu copies a component's new steps into steps ahead of the combined ring's write
 * count (auxBase_ plus up to auxPending_), so several components can fill their own channels of
 * the same steps. advanceCombined then completes those steps together.
 */
#include "StreamTable.h"

#include <algorithm>

namespace sensor {

int StreamTable::slotOfType(int type) {
    switch (type) {
    case ntf::kEeg: return 0;
    case ntf::kEcg: return 1;
    case ntf::kAcc: return 2;
    case ntf::kGyro: return 3;
    case ntf::kBreath: return 4;
    case ntf::kEmg: return 5;
    case ntf::kMagAngle: return 6;
    case ntf::kImpedance:
    // Both impedance types share slot 7.
    case ntf::kImpedanceExt: return 7;
    case ntf::kQuaternion: return 8;
    case ntf::kEuler: return 9;
    case ntf::kGesture: return 10;
    case ntf::kPpg: return 11;
    case ntf::kSpo2: return 12;
    case ntf::kImu: return kAuxSlot;
    default: return -1;
    }
}

namespace {
template <std::size_t N, std::size_t... I>
std::array<StreamRecord, N> makeSlots(BufferPool* pool, std::index_sequence<I...>) {
    return {{((void)I, StreamRecord(pool))...}};
}
}  // namespace

// pool_ is declared before slots_ and aux_, so its address is valid when they are built.
StreamTable::StreamTable() : slots_(makeSlots<kSlots>(&pool_, std::make_index_sequence<kSlots>{})), aux_(&pool_) {
    aux_.info.type = ntf::kImu;
}

void StreamTable::resetStreams() {
    // The loop bound includes kAuxSlot, so the combined IMU record is reset along with the
    // thirteen.
    for (int i = 0; i <= kAuxSlot; ++i) {
        StreamRecord& r = slot(i);
        r.setCounts(-1, 0);
        r.info.lastIndex = 0;
        r.ring.rewind();
    }
    // Clearing the pending combined steps keeps a half-finished copy from carrying over into the
    // new session.
    auxPending_ = 0;
    auxBase_ = 0;
}

void StreamTable::setBaseTime(std::int64_t baseMs, double baseSeconds) {
    {
        std::lock_guard lock(mutex_);
        for (int i = 0; i <= kAuxSlot; ++i) {
            StreamDescriptor& d = slot(i).info;
            // Only the low 32 bits of the base are kept; a base of 2^32 + 5 ms is stored as 5.
            d.baseMs = static_cast<std::int32_t>(static_cast<std::uint32_t>(baseMs));
            d.baseSeconds = baseSeconds;
            d.elapsedMs = 0;
        }
    }
    // Armed after the lock is released; rebaseIfArmed takes the flag with one exchange, so only
    // one notification performs the rebase.
    rebaseArmed_.store(true);
}

void StreamTable::rebaseIfArmed(std::int64_t nowMs) {
    if (!rebaseArmed_.exchange(false)) return;
    std::lock_guard lock(mutex_);
    rebaseNow(nowMs);
}

void StreamTable::rebaseNow(std::int64_t nowMs) {
    rebaseArmed_.store(false);
    for (int i = 0; i <= kAuxSlot; ++i) {
        StreamDescriptor& d = slot(i).info;
        // 32-bit arithmetic, as the base itself is kept in 32 bits. 0 means
        // "nothing arrived yet", so a packet within the base's own
        // millisecond counts as 1.
        const auto elapsed = static_cast<std::int32_t>(static_cast<std::uint32_t>(nowMs) - static_cast<std::uint32_t>(d.baseMs));
        d.elapsedMs = elapsed == 0 ? 1 : elapsed;
    }
}

std::uint32_t StreamTable::maxElapsedMs() {
    std::lock_guard lock(mutex_);
    std::uint32_t best = 0;
    // The combined IMU record is not included, and elapsed values are compared as unsigned.
    for (const auto& r : slots_) best = std::max(best, static_cast<std::uint32_t>(r.info.elapsedMs));
    return best;
}

void StreamTable::copyToCombinedImu(StreamRecord& component, std::int64_t firstStep, int channelOffset) {
    if (!auxStreamReady.load()) return;
    // The combined ring is sized on first use, from whatever the aux descriptor holds at that
    // point.
    if (!aux_.ring.hasBuffer() && !aux_.prepareStorage()) return;
    SampleRing& out = aux_.ring;
    const std::int64_t count = component.ring.samplesWritten() - firstStep;
    // A packet never holds more steps than a ring keeps; more means a broken
    // configuration and is not copied.
    const std::int64_t room = static_cast<std::int64_t>(out.capacity()) * out.batchSize();
    if (count > 0 && count < room && component.ring.hasBuffer()) {
        // The first component copied for a packet fixes where the staged steps begin; later
        // components write to the same steps.
        if (auxPending_ == 0) auxBase_ = out.samplesWritten();
        if (auxPending_ < count) {
            const std::int64_t bs = out.batchSize();
            std::int64_t s = auxBase_ + auxPending_;
            // Only batches that start inside the newly pending steps are cleared, never the batch
            // already open at the range start. Example, batch 10, base 95, nothing pending, count
            // 20: s rounds up to 100, so batches 100 and 110 are cleared and the batch holding 95
            // to 99 is left as it is.
            s = ((s + bs - 1) / bs) * bs;  // first batch start at or after the range start
            for (; s < auxBase_ + count; s += bs) out.zeroBatch(out.batchOfStep(s));
            // Pending grows to the longest count copied so far, so a shorter component does not
            // shrink it.
            auxPending_ = static_cast<std::int32_t>(count);
        }
        const std::int32_t channels = std::min(component.info.channelCount, component.ring.channels());
        // Channels of one step lie batchSize apart in both rings.
        const std::int32_t last = std::min(channels, out.channels() - channelOffset);
        const std::size_t fromStride = static_cast<std::size_t>(component.ring.batchSize());
        const std::size_t toStride = static_cast<std::size_t>(out.batchSize());
        for (std::int64_t i = 0; i < count && last > 0 && channelOffset >= 0; ++i) {
            const std::int64_t step = auxBase_ + i;
            const SensorSample* from = component.ring.at(firstStep + i, 0);
            SensorSample* to = out.at(step, channelOffset);
            if (!from || !to) continue;
            for (std::int32_t j = 0; j < last; ++j) {
                SensorSample& t = to[j * toStride];
                t = from[j * fromStride];
                // Each copied sample is renumbered to its channel in the combined record.
                t.channel = channelOffset + j;
            }
            // The combined ring's write path is bypassed, so the first sample index of a batch is
            // set here whenever a step opens a batch.
            if (step % out.batchSize() == 0) out.setBatchFirstIndex(out.batchOfStep(step), from->sampleIndex);
        }
    }
    // The combined record reports the lost count of the component copied last; its packet count is
    // left unchanged.
    aux_.setCounts(aux_.packets(), component.lost());
}

void StreamTable::advanceCombined() {
    // Each advance counts one step and completes a batch when it fills, so drops and ready batches
    // follow the ring's own rules.
    for (std::int32_t i = 0; i < auxPending_; ++i) aux_.ring.advance();
    auxPending_ = 0;
}

}  // namespace sensor
