// Stream records, the sample ring, the buffer pool, the stream clocks and
// batch delivery.
#include "BatchDelivery.h"
#include "StreamTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace sensor {
namespace {

// Records what delivery hands out and what it logs.
struct Receiver : SampleReceiver {
    // Flags the tests flip to model a closed delivery, a missing listener and a delegate that
    // throws.
    bool open = true;
    bool listener = true;
    bool throws = false;
    // Each receive call's batch vector is stored as one element, so a test can see what a single
    // call handed out.
    std::vector<std::vector<SensorData>> calls;

    bool deliveryOpen() const override { return open; }
    bool hasListener() const override { return listener; }
    void receive(const std::vector<SensorData>& batches) override {
        calls.push_back(batches);
        // The throw comes after recording, so tests still see the batches that were handed over
        // before the failure.
        if (throws) throw std::runtime_error("delegate failed");
    }
};

struct Clock {
    // Tests advance ms to step past the rate limits on overflow warnings.
    std::int64_t ms = 100000;
};

DataPathHooks testHooks(Clock& clock, std::vector<std::string>& lines) {
    DataPathHooks h;
    h.profileKey = "AA:BB:CC:DD:EE:FF";
    // The hooks capture clock and lines by reference, so they must not outlive either of them.
    h.steadyMs = [&clock] { return clock.ms; };
    h.log = [&lines](LogLevel level, const std::string& text) {
        lines.push_back(levelName(level) + " " + text);
    };
    return h;
}

// Sets channels, samples per packet, package sample count and rate without allocating anything;
// callers run prepareStorage to get a ring.
StreamRecord configured(BufferPool* pool, int channels, int spp, int psc, float rate) {
    StreamRecord r(pool);
    r.info.type = ntf::kEeg;
    r.info.channelCount = channels;
    r.info.samplesPerPacket = spp;
    r.info.packageSampleCount = psc;
    r.info.sampleRate = rate;
    return r;
}

// Writes one sample step with value = step number on every channel.
void writeStep(StreamRecord& r, int step) {
    for (int c = 0; c < r.info.channelCount; ++c) {
        SensorSample s;
        s.channel = c;
        s.sampleIndex = step;
        // The value encodes both step and channel as step * 10 + c, so step 2 on channel 1 gives
        // 21, the value later checks look for.
        s.value = static_cast<float>(step * 10 + c);
        r.ring.write(c, s);
    }
    // Every channel of the step must be written before advance, which moves the ring on to the
    // next step.
    r.ring.advance();
}

TEST(SensorTypes, LayoutIsTheOneApplicationsRead) {
    // These pin the binary layout, so any change in size or field order breaks the test.
    EXPECT_EQ(sizeof(SensorSample), 40u);
    EXPECT_EQ(offsetof(StreamDescriptor, rawOffset), 144u);
    StreamRecord r;
    // A default record starts with packetCounter -1, scale 1 and no ring buffer until
    // prepareStorage runs.
    EXPECT_EQ(r.info.packetCounter, -1);
    EXPECT_EQ(r.info.scale, 1.0);
    EXPECT_FALSE(r.ring.hasBuffer());
}

TEST(SensorTypes, TextsAreCutAndTerminated) {
    StreamRecord r;
    // The address is cut to 17 characters, which drops the trailing ":99".
    r.setAddress("AA:BB:CC:DD:EE:FF:99");
    // A 40-character name keeps 31 characters, leaving room for the terminator.
    r.setName(std::string(40, 'n').c_str());
    EXPECT_STREQ(r.info.address, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(std::strlen(r.info.name), 31u);
}

// One row per configuration: the expected ring capacity in batches and the expected batch size in
// steps.
struct CapacityCase {
    int spp, psc;
    float rate;
    std::int64_t capacity;
    int batchSamples;
};

TEST(SampleRing, CapacityHoldsAHundredPacketsOrFiveSeconds) {
    // The rows fit (spp + max(100 * spp, 5 * rate) + psc) / batch + 2 in integer division; with
    // psc 0 the batch is one step and the psc term adds nothing, hence 2512 rather than 2513.
    const CapacityCase cases[] = {
        {10, 1, 500.0f, 2513, 1},   // (10 + 2500 + 1) / 1 + 2
        {10, 0, 500.0f, 2512, 1},   // batches of one step
        {10, 10, 100.0f, 104, 10},  // (10 + 1000 + 10) / 10 + 2: 100 packets beat 500 samples
        {1, 101, 0.0f, 4, 101},     // (1 + 100 + 101) / 101 + 2
    };
    for (const auto& c : cases) {
        BufferPool pool;
        StreamRecord r = configured(&pool, 2, c.spp, c.psc, c.rate);
        ASSERT_TRUE(r.prepareStorage());
        EXPECT_EQ(r.ring.capacity(), c.capacity) << c.spp << "/" << c.psc << "/" << c.rate;
        EXPECT_EQ(r.info.batchSamples, c.batchSamples);
        EXPECT_EQ(r.ring.channels(), 2);
    }
}

struct CeilingCase {
    const char* name;
    int channels, spp, psc;
    float rate;
    bool granted;
};

TEST(SampleRing, NoClaimGetsARingAboveTheCeiling) {
    const CeilingCase cases[] = {
        {"a rate no sensor has", 64, 1, 1, 3.0e9f, true},
        {"the widest a sensor reports", 64, 255, 1, 65535.0f, true},
        {"large batches of a wide stream", 64, 255, 600, 65535.0f, true},
        {"batches no ring of the ceiling holds", 64, 255, 1000, 250.0f, false},
        {"a billion channels", 1 << 30, 1, 1, 250.0f, false},
        {"a billion samples per packet", 1, 1 << 30, 1, 250.0f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferPool pool;
        StreamRecord r = configured(&pool, c.channels, c.spp, c.psc, c.rate);
        EXPECT_EQ(r.prepareStorage(), c.granted);
        EXPECT_EQ(r.ring.hasBuffer(), c.granted);
        if (!c.granted) continue;
        // Capacity times channels times batch size is the number of samples the ring allocates,
        // and it has to stay within kMaxSamples.
        const std::int64_t samples = std::int64_t{r.ring.capacity()} * r.ring.channels() * r.ring.batchSize();
        EXPECT_LE(samples, SampleRing::kMaxSamples);
        // Still room for one packet's steps beside the batch being written.
        EXPECT_GE(std::int64_t{r.ring.capacity() - 1} * c.psc, c.spp + c.psc - 1);
    }
}

TEST(SampleRing, ACappedRingKeepsEveryStepOfAPacket) {
    BufferPool pool;
    StreamRecord r = configured(&pool, 64, 255, 1, 65535.0f);
    ASSERT_TRUE(r.prepareStorage());
    // capacityFor gives the capacity without the ceiling, and the test needs the ceiling to have
    // cut it.
    ASSERT_LT(r.ring.capacity(), SampleRing::capacityFor(255, 1, 65535.0f, 1)) << "the ring is capped";
    for (int packet = 0; packet < 3; ++packet) {
        // 255 steps per packet with one-step batches: each packet fills 255 batches, and the
        // ceiling check above leaves room for all of them, so none is dropped before consume frees
        // them.
        for (int step = 0; step < 255; ++step) writeStep(r, packet * 255 + step);
        EXPECT_EQ(r.ring.droppedBatches(), 0);
        EXPECT_EQ(r.ring.readyBatches(), 255);
        r.ring.consume(r.ring.readyBatches());
    }
}

TEST(SampleRing, WithoutDeliveryTheOldestBatchIsDropped) {
    BufferPool pool;
    StreamRecord r = configured(&pool, 1, 1, 1, 0.0f);
    r.info.packageSampleCount = 101;  // capacity 4 batches of 101 steps
    ASSERT_TRUE(r.prepareStorage());
    ASSERT_EQ(r.ring.capacity(), 4);
    int step = 0;
    auto fillBatch = [&] {
        for (int i = 0; i < 101; ++i) writeStep(r, step++);
    };
    for (int b = 0; b < 3; ++b) fillBatch();
    // Capacity 4 gives at most three ready batches, because the fourth place is the batch being
    // written.
    EXPECT_EQ(r.ring.readyBatches(), 3);
    EXPECT_EQ(r.ring.droppedBatches(), 0);
    for (int extra = 1; extra <= 3; ++extra) {
        fillBatch();
        EXPECT_EQ(r.ring.readyBatches(), 3);
        // droppedBatches keeps counting across fills, reaching 1, 2 and 3, while the ready count
        // stays at three.
        EXPECT_EQ(r.ring.droppedBatches(), extra);
    }
    // The oldest batch kept is the fourth written.
    EXPECT_EQ(r.ring.batchFirstIndex(r.ring.readBatch()), 3 * 101);
}

TEST(SampleRing, DiscardForgetsUndeliveredSteps) {
    BufferPool pool;
    StreamRecord r = configured(&pool, 1, 1, 2, 10.0f);
    ASSERT_TRUE(r.prepareStorage());
    for (int i = 0; i < 5; ++i) writeStep(r, i);
    // With two steps per batch, five steps make two ready batches and a half-written third.
    EXPECT_EQ(r.ring.readyBatches(), 2);
    // Drops the ready batches and the half-written one, and resets samplesWritten to 0.
    r.ring.discardPending();
    EXPECT_EQ(r.ring.samplesWritten(), 0);
    EXPECT_EQ(r.ring.readyBatches(), 0);
    writeStep(r, 7);
    // After the discard, the next step is written to the start of a fresh batch.
    EXPECT_EQ(r.ring.at(0, 0)->sampleIndex, 7);
    EXPECT_EQ(r.ring.at(1, 0)->sampleIndex, 0) << "a new batch starts zeroed";
}

TEST(SampleRing, WritesOutsideTheRingAreIgnored) {
    BufferPool pool;
    StreamRecord r = configured(&pool, 2, 1, 1, 10.0f);
    ASSERT_TRUE(r.prepareStorage());
    SensorSample s;
    s.value = 5;
    // Channels 2 and -1 lie outside a two-channel ring, so write ignores them and the zeroed step
    // stays untouched.
    r.ring.write(2, s);
    r.ring.write(-1, s);
    EXPECT_EQ(r.ring.at(0, 2), nullptr);
    EXPECT_EQ(r.ring.at(0, 0)->value, 0.0f);
}

TEST(StreamRecordMove, RetiresTheTargetBufferAndKeepsItsPool) {
    BufferPool pool;
    StreamRecord slot(&pool);
    slot.info.channelCount = 1;
    ASSERT_TRUE(slot.prepareStorage());
    const SensorSample* old = slot.ring.batch(0);

    // Built without a pool, so the move below shows that the target keeps its own pool instead of
    // taking this one.
    StreamRecord fresh = configured(nullptr, 3, 1, 1, 10.0f);
    ASSERT_TRUE(fresh.prepareStorage());
    // The move retires the target's old one-channel buffer into its pool and takes over the
    // three-channel ring.
    slot = std::move(fresh);
    EXPECT_EQ(slot.ring.pool(), &pool);
    EXPECT_EQ(slot.ring.channels(), 3);
    // One retired buffer: the one-channel buffer old points into.
    EXPECT_EQ(pool.retiredBuffers(), 1u);
    EXPECT_FALSE(fresh.ring.hasBuffer());  // NOLINT(bugprone-use-after-move): a moved-from ring is empty by design
    EXPECT_EQ(old->value, 0.0f);           // still valid memory
}

TEST(BufferPool, ReinitialisingAnyNumberOfTimesKeepsMemoryFlat) {
    StreamTable table;
    auto initOnce = [&] {
        // Each pass builds a record for every slot, with channel counts cycling 1 to 4, and
        // placing it retires that slot's previous buffer.
        for (int slot = 0; slot < StreamTable::kSlots; ++slot) {
            StreamRecord r = table.makeRecord();
            r.info.channelCount = 1 + slot % 4;
            r.info.samplesPerPacket = 8;
            r.info.packageSampleCount = 1;
            r.info.sampleRate = 250.0f;
            ASSERT_TRUE(r.prepareStorage());
            table.place(slot, std::move(r));
        }
    };
    initOnce();
    // Two warm-up passes leave retired buffers of every size in the pool, so the 200 later passes
    // reuse them without allocating.
    initOnce();
    const std::size_t allocations = table.pool().allocations();
    const std::size_t retired = table.pool().retiredSamples();
    for (int cycle = 0; cycle < 200; ++cycle) initOnce();
    EXPECT_EQ(table.pool().allocations(), allocations);
    EXPECT_EQ(table.pool().retiredSamples(), retired);
    // At most one retired buffer per slot stays pooled.
    EXPECT_LE(table.pool().retiredBuffers(), static_cast<std::size_t>(StreamTable::kSlots));
}

TEST(BufferPool, KeepsABoundedAmountOldestGoingFirst) {
    BufferPool pool;
    // Fifty retired buffers of differing sizes, 2 MiB and more each.
    const std::size_t base = 50000;
    // Every request has a different size, so each acquire allocates; retiring all fifty would pass
    // kMaxRetiredSamples, so the pool trims its oldest.
    for (std::size_t k = 0; k < 50; ++k) pool.retire(pool.acquire(base + k));
    EXPECT_LE(pool.retiredSamples(), BufferPool::kMaxRetiredSamples);
    EXPECT_GT(pool.retiredBuffers(), 0u);
    // The newest is kept and handed back; the oldest went.
    const std::size_t made = pool.allocations();
    // base + 49 matches the newest retired buffer, which is reused without an allocation.
    pool.retire(pool.acquire(base + 49));
    EXPECT_EQ(pool.allocations(), made);
    // The base-sized buffer was the oldest and was trimmed, so this acquire allocates.
    pool.acquire(base);
    EXPECT_EQ(pool.allocations(), made + 1);
}

// A flush reads a ring's buffer outside the stream mutex; a re-configuration
// may retire that buffer meanwhile.
TEST(BufferPool, ALoanKeepsRetiredBuffersUnreusedAndUnfreedUntilItEnds) {
    BufferPool pool;
    const std::size_t size = 50000;
    SampleBuffer lent = pool.acquire(size);
    lent.samples[size - 1].value = 7.0f;
    const SensorSample* reading = lent.samples.get();
    // While the loan is out, a retired buffer is neither handed out again nor freed.
    pool.lend();
    pool.retire(std::move(lent));
    const std::size_t made = pool.allocations();
    // The same size would otherwise match the lent buffer; during the loan a new one is allocated
    // instead.
    SampleBuffer other = pool.acquire(size);
    EXPECT_NE(other.samples.get(), reading) << "handed out again during the loan";
    EXPECT_EQ(pool.allocations(), made + 1);
    // Far past the ceiling: nothing is freed while the loan is out.
    for (std::size_t k = 1; k < 20; ++k) pool.retire(pool.acquire(size + k));
    EXPECT_GT(pool.retiredSamples(), BufferPool::kMaxRetiredSamples);
    EXPECT_EQ(reading[size - 1].value, 7.0f) << "zero-filled or freed under the reader";

    // Ending the loan runs the trim that was put off.
    pool.endLoan();
    EXPECT_LE(pool.retiredSamples(), BufferPool::kMaxRetiredSamples) << "the trim missed meanwhile runs now";
    const std::size_t after = pool.allocations();
    // size + 19 is the newest retired buffer, which survived the trim and is reused.
    pool.acquire(size + 19);
    EXPECT_EQ(pool.allocations(), after) << "retired buffers are reused again";
}

TEST(StreamClocks, TimestampsFollowTheBaseAndTheRate) {
    StreamDescriptor d;
    d.sampleRate = 250.0f;
    EXPECT_EQ(sampleTime(d, 10), 0.0) << "no base time";
    d.baseSeconds = 1000.0;
    d.elapsedMs = 20;
    // The time is baseSeconds + elapsedMs / 1000 + index / rate: 1000 + 20 / 1000 + 10 / 250.
    EXPECT_DOUBLE_EQ(sampleTime(d, 10), 1000.0 + 0.02 + 0.04);
    d.sampleRate = 0.0f;
    EXPECT_EQ(sampleTime(d, 10), 0.0) << "rate 0";
}

TEST(StreamClocks, ElapsedTimeIsTakenAtTheFirstNotificationAfterTheBase) {
    StreamTable table;
    EXPECT_EQ(table.maxElapsedMs(), 0u);
    table.setBaseTime(0x1'0000'1000LL, 1.7e9);
    // baseMs keeps only the low 32 bits of the millisecond value, which is why 0x1'0000'1000
    // becomes 0x1000.
    EXPECT_EQ(table.slot(0).info.baseMs, 0x1000);
    EXPECT_EQ(table.maxElapsedMs(), 0u) << "nothing arrived yet";
    // The first notification after setBaseTime sets elapsedMs to now minus base, here 35, on every
    // record including aux; later calls leave it alone until the next base.
    table.rebaseIfArmed(0x1'0000'1000LL + 35);
    EXPECT_EQ(table.maxElapsedMs(), 35u);
    EXPECT_EQ(table.aux().info.elapsedMs, 35);
    table.rebaseIfArmed(0x1'0000'1000LL + 90);  // only the first one counts
    EXPECT_EQ(table.maxElapsedMs(), 35u);

    // A packet in the base's own millisecond has arrived all the same.
    table.setBaseTime(5000, 5.0);
    table.rebaseIfArmed(5000);
    // The same millisecond reports 1, not 0, so 0 still means that nothing has arrived.
    EXPECT_EQ(table.maxElapsedMs(), 1u);
}

TEST(StreamTable, ResetKeepsConfigurationAndBuffers) {
    StreamTable table;
    StreamRecord r = table.makeRecord();
    r.info.channelCount = 2;
    r.info.samplesPerPacket = 1;
    r.info.packageSampleCount = 1;
    r.info.sampleRate = 50.0f;
    ASSERT_TRUE(r.prepareStorage());
    table.place(0, std::move(r));
    // eeg refers into the table, so after resetStreams it shows the record as it was reset.
    StreamRecord& eeg = table.slot(0);
    writeStep(eeg, 0);
    eeg.info.packetCounter = 12;
    eeg.info.lostPackets = 3;
    // Counters and ring contents are cleared, while the configuration and the allocated buffer
    // stay.
    table.resetStreams();
    EXPECT_EQ(eeg.info.packetCounter, -1);
    EXPECT_EQ(eeg.info.lostPackets, 0);
    EXPECT_EQ(eeg.ring.readyBatches(), 0);
    EXPECT_TRUE(eeg.ring.hasBuffer());
    EXPECT_EQ(eeg.info.channelCount, 2);
}

TEST(StreamTable, SlotsOfTheDataTypes) {
    // Each pair is a data type and its expected slot; -1 means the type has no slot.
    const std::pair<int, int> table[] = {{16, 0}, {17, 1}, {1, 2},  {2, 3},  {21, 4},  {8, 5},  {13, 6},  {18, 7},
                                         {22, 7}, {5, 8},  {4, 9},  {7, 10}, {24, 11}, {23, 12}, {19, 13}, {20, -1},
                                         {0, -1}, {3, -1}, {127, -1}};
    for (auto [type, slot] : table) EXPECT_EQ(StreamTable::slotOfType(type), slot) << type;
}

TEST(CombinedImu, ComponentsLandOnTheirChannels) {
    StreamTable table;
    table.auxStreamReady = true;
    StreamRecord aux = table.makeRecord();
    aux.info.type = ntf::kImu;
    aux.info.channelCount = 13;
    aux.info.samplesPerPacket = 2;
    aux.info.packageSampleCount = 2;
    aux.info.sampleRate = 50.0f;
    table.place(StreamTable::kAuxSlot, std::move(aux));
    StreamRecord gyro = configured(&table.pool(), 3, 2, 2, 50.0f);
    ASSERT_TRUE(gyro.prepareStorage());

    // The sample index the gyro's next write gets, which is where copyToCombinedImu starts
    // copying.
    const std::int64_t first = gyro.ring.samplesWritten();
    writeStep(gyro, 40);
    writeStep(gyro, 41);
    // kGyroOffset puts the three gyro channels on channels 3 to 5 of the combined record, as the
    // checks below show.
    table.copyToCombinedImu(gyro, first, StreamTable::kGyroOffset);
    EXPECT_EQ(table.pendingCombinedSteps(), 2);
    // The two copied steps stay pending until advanceCombined commits them; with two steps per
    // batch they make one ready batch starting at 40.
    table.advanceCombined();

    SampleRing& out = table.aux().ring;
    EXPECT_EQ(out.readyBatches(), 1);
    EXPECT_EQ(out.batchFirstIndex(0), 40);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(out.at(1, 3 + j)->channel, 3 + j);
        // Step 41 on channel j was written as 41 * 10 + j.
        EXPECT_EQ(out.at(1, 3 + j)->value, 410.0f + j);
    }
    EXPECT_EQ(out.at(0, 0)->value, 0.0f) << "accelerometer channels untouched";
}

// ---- delivery ----

class Delivery : public ::testing::Test {
protected:
    // receiver, clock and lines are declared before delivery, so they exist when it is built; pool
    // and rec come later because delivery does not use them.
    Delivery() : delivery(receiver, testHooks(clock, lines)) {}

    StreamRecord& record(int channels, int psc, float rate = 100.0f) {
        // Assigning to rec retires its previous buffer into pool and keeps one samples-per-packet.
        rec = configured(&pool, channels, 1, psc, rate);
        EXPECT_TRUE(rec.prepareStorage());
        return rec;
    }

    Clock clock;
    std::vector<std::string> lines;
    Receiver receiver;
    BatchDelivery delivery;
    BufferPool pool;
    StreamRecord rec{&pool};
};

TEST_F(Delivery, ReadyBatchesGoOutOldestFirstWithTheirLayout) {
    StreamRecord& r = record(2, 2);
    for (int s = 0; s < 5; ++s) writeStep(r, s);
    // Two steps per batch: steps 0-1 and 2-3 are ready and go out, and step 4 stays half-written.
    delivery.deliver(r);
    ASSERT_EQ(receiver.calls.size(), 1u);
    const auto& batches = receiver.calls[0];
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].firstSampleIndex, 0);
    EXPECT_EQ(batches[1].firstSampleIndex, 2);
    EXPECT_EQ(batches[0].stream, &r.info);
    // Channel 1 of batch 1 starts batchSize samples into the batch.
    EXPECT_EQ(batches[1].samples[2].channel, 1);
    // The batch size is 2, so index 2 is channel 1's first step, step 2, with value 2 * 10 + 1.
    EXPECT_EQ(batches[1].samples[2].value, 21.0f);
    EXPECT_EQ(r.ring.readyBatches(), 0);
    delivery.deliver(r);
    EXPECT_EQ(receiver.calls.size(), 1u) << "nothing new is ready";
}

TEST_F(Delivery, ClosedOrUnheardDeliveryLeavesBatchesInTheRing) {
    StreamRecord& r = record(1, 1);
    writeStep(r, 0);
    receiver.open = false;
    // A closed delivery hands nothing out and leaves the batches in the ring.
    delivery.deliver(r);
    receiver.open = true;
    receiver.listener = false;
    delivery.deliver(r);
    EXPECT_TRUE(receiver.calls.empty());
    EXPECT_EQ(r.ring.readyBatches(), 1);
    receiver.listener = true;  // a delegate set later gets what is still there
    delivery.deliver(r);
    ASSERT_EQ(receiver.calls.size(), 1u);
    EXPECT_EQ(receiver.calls[0].size(), 1u);
}

TEST_F(Delivery, AThrowingReceiverStillConsumesItsBatches) {
    StreamRecord& r = record(1, 1);
    writeStep(r, 0);
    receiver.throws = true;
    // deliver does not let the exception out, and the batches count as consumed anyway.
    delivery.deliver(r);
    EXPECT_EQ(r.ring.readyBatches(), 0);
}

TEST_F(Delivery, OverflowsAreReportedAtMostEveryFiveSeconds) {
    StreamRecord& r = record(1, 101, 0.0f);  // capacity 4
    receiver.listener = false;
    auto overflowOnce = [&] {
        // 404 steps make four full batches in a ring that holds three ready, so the oldest is
        // dropped; no listener means nothing is consumed.
        for (int i = 0; i < 4 * 101; ++i) writeStep(r, i);
        delivery.deliver(r);
    };
    overflowOnce();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARNING ring overflow on stream 16, dropped 1 oldest batches");
    EXPECT_EQ(r.ring.droppedBatches(), 0) << "the count restarts after each attempt";
    clock.ms += 4000;
    // 4000 ms after the first warning is still inside the five-second window: four more drops
    // happen but are not logged, and their count is cleared.
    overflowOnce();
    EXPECT_EQ(lines.size(), 1u);
    // 4000 + 1001 ms puts this attempt 5001 ms after the first warning, past the window.
    clock.ms += 1001;
    overflowOnce();
    ASSERT_EQ(lines.size(), 2u);
    // 4, not 8: the unlogged drops were cleared with their attempt, and each new full batch
    // written into the full ring dropped one.
    EXPECT_EQ(lines[1], "WARNING ring overflow on stream 16, dropped 4 oldest batches");
}

TEST_F(Delivery, ReferencesStayValidAfterTheRingIsResized) {
    StreamRecord& r = record(2, 1);
    writeStep(r, 3);
    delivery.deliver(r);
    ASSERT_EQ(receiver.calls.size(), 1u);
    const SensorSample* kept = receiver.calls[0][0].samples;
    r.info.channelCount = 5;
    // Five channels need a new ring, so the old buffer is retired while the receiver still holds
    // its pointer.
    ASSERT_TRUE(r.prepareStorage());
    EXPECT_NE(r.ring.batch(0), kept);
    // Index 1 of the kept batch is step 3 on channel 1, 3 * 10 + 1.
    EXPECT_EQ(kept[1].value, 31.0f) << "the old buffer is retired, not freed";
}

TEST_F(Delivery, KnowsWhenItIsCallingTheReceiver) {
    struct Probe : Receiver {
        const BatchDelivery* d = nullptr;
        bool inside = false;
        void receive(const std::vector<SensorData>& b) override {
            inside = d->deliveringOnThisThread();
            Receiver::receive(b);
        }
    } probe;
    BatchDelivery d(probe, testHooks(clock, lines));
    probe.d = &d;
    StreamRecord& r = record(1, 1);
    writeStep(r, 0);
    d.deliver(r);
    EXPECT_TRUE(probe.inside);
    // Outside a receive call the flag reads false.
    EXPECT_FALSE(d.deliveringOnThisThread());
}

// What a deferred flush hands out, seen from inside each call.
struct FlushProbe : Receiver {
    const BatchDelivery* d = nullptr;
    std::vector<std::string> seen;  // "data <first indices> ch <channels>" or the message
    bool alwaysInside = true;
    void receive(const std::vector<SensorData>& batches) override {
        // Stays true only if every call, whether data or message, happens while the delivery
        // reports itself as delivering on this thread.
        alwaysInside = alwaysInside && d->deliveringOnThisThread();
        std::string text = "data";
        for (const auto& b : batches) text += " " + std::to_string(b.firstSampleIndex);
        // Reads the channel count through the batch's stream pointer during the call, which is how
        // the test sees which descriptor the flush handed out.
        seen.push_back(text + " ch " + std::to_string(batches[0].stream->channelCount));
        Receiver::receive(batches);
    }
    void receiveMessage(const std::string& text) override {
        alwaysInside = alwaysInside && d->deliveringOnThisThread();
        seen.push_back(text);
        if (throws) throw std::runtime_error("delegate failed");
    }
};

TEST_F(Delivery, DeferredBatchesAndMessagesWaitForTheFlushInTheirOrder) {
    FlushProbe probe;
    BatchDelivery d(probe, testHooks(clock, lines));
    probe.d = &d;
    StreamRecord& r = record(2, 1);
    // While deferred, deliver and report collect their output in order instead of calling the
    // receiver.
    d.setDeferred(true);
    writeStep(r, 0);
    d.deliver(r);
    d.report("lost 1");
    writeStep(r, 1);
    writeStep(r, 2);
    d.deliver(r);
    // Turning deferral off does not flush anything by itself; the collection waits for flush().
    d.setDeferred(false);
    EXPECT_TRUE(probe.seen.empty());
    EXPECT_TRUE(d.hasPending());
    EXPECT_EQ(r.ring.readyBatches(), 0) << "collected batches count as consumed at once";
    // A later write to the live record (another thread's re-configuration)
    // is not what the receiver reads.
    r.info.channelCount = 5;
    probe.throws = true;  // a failing call stops nothing after it
    d.flush();
    // The first data call threw, yet the message and the second batch list still went out, in the
    // order they were collected.
    EXPECT_EQ(probe.seen, (std::vector<std::string>{"data 0 ch 2", "lost 1", "data 1 2 ch 2"}));
    EXPECT_TRUE(probe.alwaysInside);
    EXPECT_FALSE(d.hasPending());
    // The second call's second batch is step 2, and samples[1] is its channel 1, 2 * 10 + 1.
    EXPECT_EQ(probe.calls[1][1].samples[1].value, 21.0f);
    d.flush();
    EXPECT_EQ(probe.seen.size(), 3u) << "a flush hands everything out once";
}

TEST_F(Delivery, DeferredDeliveryKeepsTheOverloadRules) {
    StreamRecord& r = record(1, 101, 0.0f);  // capacity 4
    delivery.setDeferred(true);
    // Unheard: nothing is collected, the batches stay and the oldest are overwritten.
    receiver.listener = false;
    for (int i = 0; i < 4 * 101; ++i) writeStep(r, i);
    delivery.deliver(r);
    // With no listener nothing is collected, and overflow runs as it does in direct delivery:
    // three batches stay ready and one is dropped.
    EXPECT_FALSE(delivery.hasPending());
    EXPECT_EQ(r.ring.readyBatches(), 3);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARNING ring overflow on stream 16, dropped 1 oldest batches");
    delivery.report("lost");
    EXPECT_FALSE(delivery.hasPending()) << "a report nobody hears is not kept";
    // Heard again: what stayed goes out at the flush, once; a throwing receiver still consumes it.
    receiver.listener = true;
    receiver.throws = true;
    // Heard again, the three batches are collected and leave the ring at once.
    delivery.deliver(r);
    EXPECT_EQ(r.ring.readyBatches(), 0);
    delivery.setDeferred(false);
    delivery.flush();
    ASSERT_EQ(receiver.calls.size(), 1u);
    // One call carries all three collected batches; the receiver's throw does not put them back.
    EXPECT_EQ(receiver.calls[0].size(), 3u);
    // Closed before the flush: consumed unread, as a closed delivery does.
    delivery.setDeferred(true);
    writeStep(r, 0);
    for (int i = 1; i < 101; ++i) writeStep(r, i);
    // 101 steps fill exactly one batch, which is collected.
    delivery.deliver(r);
    delivery.setDeferred(false);
    receiver.open = false;
    // The delivery is closed at flush time, so nothing is handed out and the collection is emptied
    // all the same.
    delivery.flush();
    EXPECT_EQ(receiver.calls.size(), 1u);
    EXPECT_FALSE(delivery.hasPending());
}

}  // namespace
}  // namespace sensor
