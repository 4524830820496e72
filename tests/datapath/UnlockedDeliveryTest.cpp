// What the processing loops hand to the application (batches, loss reports,
// replies) leaves after they have let go of the stream mutex: the receiver
// finds the mutex free, the order of the packets holds across the pauses of
// the framed channels, a reset from another thread between pause and resume
// is safe, the buffer a receiver reads is not handed to a re-configured
// stream meanwhile, the overload rules are those of direct delivery, and a
// delivery that throws midway leaves nothing behind.
#include "PacketProcessor.h"
#include "ParserFixture.h"
#include "PollUntil.h"

#include "../sim/Harness.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace sensor::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::pollUntil;

enum class Channel { Plain, Crc8, Crc16 };
void PrintTo(Channel c, std::ostream* os) {
    *os << (c == Channel::Plain ? "Plain" : c == Channel::Crc8 ? "Crc8" : "Crc16");
}

// Everything that leaves the processor, in the order it leaves.
struct Outbox {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
};

// As the profile's parser host: loss reports go through the delivery.
struct ReportingParserHost : ScriptedHost {
    BatchDelivery* delivery = nullptr;
    void onLossMessage(const std::string& text) override { delivery->report(text); }
};

struct OutboxReceiver : SampleReceiver {
    // Memory running out on the receiver's side, once, when it is asked while
    // something is collected: hasListener as a packet's batches are queued
    // after its loss report was, deliveryOpen as collected batches are handed out.
    enum class Failure { None, Queueing, Flushing };

    Outbox* out = nullptr;
    const BatchDelivery* delivery = nullptr;
    bool listener = true;
    bool throws = false;
    mutable Failure failure = Failure::None;
    int foreign = 0;  // batches whose samples are not the ones parsed for them
    // Runs inside every call, data or loss report.
    std::function<void()> during;

    bool deliveryOpen() const override { return survives(Failure::Flushing); }
    bool hasListener() const override { return survives(Failure::Queueing) && listener; }
    bool survives(Failure at) const {
        if (failure != at || !delivery->hasPending()) return true;
        failure = Failure::None;
        throw std::bad_alloc();
    }
    void receive(const std::vector<SensorData>& batches) override {
        out->add("data " + std::to_string(batches[0].firstSampleIndex) + "+" + std::to_string(batches.size()));
        for (const auto& b : batches) foreign += b.samples[0].sampleIndex != b.firstSampleIndex ? 1 : 0;
        if (during) during();
        if (throws) throw std::runtime_error("delegate failed");
    }
    void receiveMessage(const std::string&) override {
        out->add("loss");
        if (during) during();
    }
};

struct ChannelHost : ProcessorHost {
    std::atomic<bool> closing{false};
    Channel channel = Channel::Plain;
    Outbox* out = nullptr;
    const std::atomic<bool>& closingFlag() const override { return closing; }
    bool dataTransferOn() const override { return true; }
    bool framedDataChannel() const override { return channel == Channel::Crc8; }
    void checkStreamStall() override {}
    bool forwardReply(dax::bytearray reply) override {
        out->add("reply " + std::to_string(reply[1]));
        return true;
    }
};

// A packet of the ECG stream (2 samples) or a command reply.
struct Item {
    bool reply;
    Bytes payload;
};
Item ecg(std::uint16_t index) {
    return {false, {17, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8), 0x80, 0, 1, 0x80, 0, 2}};
}
Item reply(std::uint8_t tag) { return {true, {0, tag}}; }

StreamRecord ecgRecord(StreamTable& table) {
    StreamRecord r = table.makeRecord();
    r.info.type = 17;
    r.info.channelCount = 1;
    r.info.channelMask = 1;
    r.info.sampleFormat = 24;
    r.info.signedSamples = 1;
    r.info.samplesPerPacket = 2;
    r.info.packageSampleCount = 1;
    r.info.indexWidth = 2;
    r.info.sampleRate = 250.0f;
    EXPECT_TRUE(r.prepareStorage());
    return r;
}

class DeliveryPath : public ::testing::TestWithParam<Channel> {
protected:
    static constexpr int kSlot = 1;

    DeliveryPath()
        : delivery(receiver, hooks()),
          parser(table, delivery, parserHost, {}),
          fallback(DataPathHooks{}),
          processor(table, queue, fallback, parser, host, {}, {std::chrono::hours(1)}) {
        parserHost.delivery = &delivery;
        receiver.delivery = &delivery;
        receiver.out = &out;
        host.out = &out;
        table.place(kSlot, ecgRecord(table));
    }
    ~DeliveryPath() override {
        if (other.joinable()) other.join();
    }

    DataPathHooks hooks() {
        DataPathHooks h;
        h.steadyMs = [] { return 1000; };
        h.log = [this](LogLevel level, const std::string& text) { lines.push_back(levelName(level) + " " + text); };
        return h;
    }

    // All items as the channel carries them, then one processing pass on this thread.
    void pass(Channel channel, const std::vector<Item>& items) {
        send(channel, items);
        if (channel == Channel::Crc16)
            processor.sharedPass();
        else
            processor.dataPass();
        if (other.joinable()) other.join();
    }

    // A notification per packet on the plain channel, one notification of
    // frames on the framed ones (so one scan meets them all).
    void send(Channel channel, const std::vector<Item>& items) {
        host.channel = channel;
        Bytes wire;
        for (const Item& item : items) {
            if (channel == Channel::Plain) {
                processor.queueLive(dax::bytearray(item.payload), -1);
                continue;
            }
            Bytes f{static_cast<std::uint8_t>(item.reply ? 0xAA : 0x55), static_cast<std::uint8_t>(item.payload.size())};
            for (auto b : item.payload) f.push_back(b);
            if (channel == Channel::Crc16) {
                const std::uint16_t c = simtest::refCrc16(item.payload.data(), item.payload.size());
                f.push_back(static_cast<std::uint8_t>(c >> 8));
                f.push_back(static_cast<std::uint8_t>(c));
            } else {
                f.push_back(simtest::refCrc8(item.payload.data(), item.payload.size()));
            }
            for (auto b : f) wire.push_back(b);
        }
        if (channel != Channel::Plain) processor.queueLive(dax::bytearray(wire), -1);
    }

    // Another thread takes the stream mutex to run `work`, as the profile
    // loop or a terminating thread does; true when it got there within 2 s.
    bool fromAnotherThread(std::function<void()> work) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        if (other.joinable()) other.join();
        other = std::thread([this, work, done] {
            std::lock_guard lock(table.mutex());
            work();
            *done = true;
        });
        return pollUntil([&] { return done->load(); }, 2s);
    }

    Outbox out;
    std::vector<std::string> lines;
    StreamTable table;
    ReportingParserHost parserHost;
    OutboxReceiver receiver;
    BatchDelivery delivery;
    PacketParser parser;
    RawPacketQueue queue;
    PacketFallback fallback;
    ChannelHost host;
    PacketProcessor processor;
    std::thread other;
};

TEST_P(DeliveryPath, TheReceiverRunsWithoutTheStreamMutex) {
    int calls = 0, unlocked = 0, marked = 0, busy = 0;
    receiver.during = [&] {
        ++calls;
        std::thread probe([&] {
            if (!table.mutex().try_lock()) return;
            table.mutex().unlock();
            ++unlocked;
        });
        probe.join();
        marked += delivery.deliveringOnThisThread() ? 1 : 0;
        busy += processor.parserIdle.load() ? 0 : 1;
    };
    pass(GetParam(), {ecg(1), ecg(2), ecg(9), ecg(10)});  // a gap: a loss report among the batches
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(unlocked, calls);
    EXPECT_EQ(marked, calls) << "a data switch asked from inside is still recognised";
    EXPECT_EQ(busy, calls) << "the parser counts as busy until its packets are delivered";
}

TEST_P(DeliveryPath, PacketsLossReportsAndRepliesLeaveInTheOrderTheyCame) {
    const Channel channel = GetParam();
    std::vector<Item> items{ecg(1), reply(0x11), ecg(2), ecg(10), reply(0x12), ecg(11)};
    if (channel != Channel::Crc16) std::erase_if(items, [](const Item& i) { return i.reply; });
    pass(channel, items);
    // Packets 3 to 9 were lost: 14 placeholders before packet 10's samples.
    std::vector<std::string> expected{"data 0+2", "reply 17", "data 2+2", "loss", "data 4+16", "reply 18", "data 20+2"};
    if (channel != Channel::Crc16) std::erase_if(expected, [](const std::string& e) { return e.starts_with("reply"); });
    EXPECT_EQ(out.taken(), expected);
    EXPECT_EQ(processor.reassemblyBytes(), 0u);
}

// One scan may meet more frames than the ring holds batches: the collected
// batches must reach the receiver before the parser writes over them.
TEST_P(DeliveryPath, EveryBatchHoldsItsOwnSamplesHoweverManyFramesOnePassMeets) {
    const int packets = table.slot(kSlot).ring.capacity();
    std::vector<Item> items;
    for (int i = 1; i <= packets; ++i) items.push_back(ecg(static_cast<std::uint16_t>(i)));
    pass(GetParam(), items);
    EXPECT_EQ(out.taken().size(), static_cast<std::size_t>(packets));
    EXPECT_EQ(receiver.foreign, 0);
}

TEST_P(DeliveryPath, WithoutAListenerBatchesStayAndAThrowingReceiverStillConsumes) {
    const SampleRing& ring = table.slot(kSlot).ring;
    const int capacity = ring.capacity();
    const int packets = capacity / 2 + 50;  // two batches each: the ring overflows
    receiver.listener = false;
    std::vector<Item> items;
    for (int i = 1; i <= packets; ++i) items.push_back(ecg(static_cast<std::uint16_t>(i)));
    pass(GetParam(), items);
    EXPECT_TRUE(out.taken().empty());
    EXPECT_EQ(ring.readyBatches(), capacity - 1) << "unheard batches stay, the oldest overwritten";
    // The first packet past the ring's room drops what it overflows by; later
    // drops within 5 s are counted but not written.
    const int firstOver = (capacity - 1) / 2 + 1;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARNING ring overflow on stream 17, dropped " + std::to_string(2 * firstOver - (capacity - 1)) +
                            " oldest batches");

    receiver.listener = true;
    receiver.throws = true;
    pass(GetParam(), {ecg(static_cast<std::uint16_t>(packets + 1))});
    const int written = 2 * (packets + 1);
    EXPECT_EQ(out.taken(), (std::vector<std::string>{"data " + std::to_string(written - (capacity - 1)) + "+" +
                                                     std::to_string(capacity - 1)}));
    EXPECT_EQ(ring.readyBatches(), 0) << "a throwing receiver's batches count as delivered";
    receiver.throws = false;
    pass(GetParam(), {ecg(static_cast<std::uint16_t>(packets + 2))});
    EXPECT_EQ(out.taken(), (std::vector<std::string>{"data " + std::to_string(written) + "+2"}));
}

// Memory runs out midway through a deferred delivery: while a packet's
// batches are queued under the stream mutex, or while collected batches are
// handed out after it. The loop goes on; nothing collected before the
// failure reaches the receiver later (it points into a ring that later
// packets write again), the pool is no longer lent, and the packets after
// it are delivered as usual.
TEST_P(DeliveryPath, AFailureInDeferredDeliveryLeavesNothingCollectedAndNoLoan) {
    using Failure = OutboxReceiver::Failure;
    struct Case {
        const char* moment;
        Failure failure;
        std::vector<Item> failing;       // the pass that fails, the failing packet last
        std::vector<std::string> heard;  // what that pass delivered before the failure
    };
    const Case cases[] = {
        // Packets 4 to 10 lost: the loss report is collected, then packet 11's batches fail.
        {"queueing", Failure::Queueing, {ecg(3), ecg(11)}, {"data 4+2"}},
        {"flushing", Failure::Flushing, {ecg(3)}, {}},
    };
    const Channel channel = GetParam();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        {
            // A new session on the same record, as a new start makes.
            std::lock_guard lock(table.mutex());
            table.resetStreams();
            parser.reset();
            processor.clearReassembly();
        }
        pass(channel, {ecg(1), ecg(2)});
        ASSERT_EQ(out.taken(), (std::vector<std::string>{"data 0+2", "data 2+2"}));

        receiver.failure = c.failure;
        send(channel, c.failing);
        EXPECT_NO_THROW(processor.turn(channel == Channel::Crc16)) << "the loop goes on";
        ASSERT_EQ(receiver.failure, Failure::None) << "the failure came";
        EXPECT_EQ(out.taken(), c.heard);
        EXPECT_FALSE(delivery.hasPending());

        // A lent pool allocates for a record of the same size instead of
        // taking the buffer just retired back.
        table.place(kSlot, ecgRecord(table));
        const std::size_t allocations = table.pool().allocations();
        { StreamRecord sameSize = ecgRecord(table); }
        EXPECT_EQ(table.pool().allocations(), allocations) << "the pool is still lent";

        // More packets than the new record's ring has batches: each is
        // delivered once, with its own samples, and nothing else is.
        const int packets = table.slot(kSlot).ring.capacity();
        std::vector<Item> items;
        std::vector<std::string> expected;
        for (int i = 0; i < packets; ++i) {
            items.push_back(ecg(static_cast<std::uint16_t>(20 + i)));
            expected.push_back("data " + std::to_string(2 * i) + "+2");
        }
        receiver.foreign = 0;
        pass(channel, items);
        EXPECT_EQ(out.taken(), expected);
        EXPECT_EQ(receiver.foreign, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, DeliveryPath, ::testing::Values(Channel::Plain, Channel::Crc8, Channel::Crc16),
                         [](const auto& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

class PausedScan : public DeliveryPath {};

// As sen_terminate or a new start does while the data thread is inside the
// application: the stream state and the reassembly buffer are reset.
TEST_P(PausedScan, AResetBetweenPauseAndResumeLeavesNothingToResume) {
    bool reset = false;
    receiver.during = [&] {
        if (reset) return;
        reset = fromAnotherThread([&] {
            table.resetStreams();
            parser.reset();
            processor.clearReassembly();
        });
    };
    pass(GetParam(), {ecg(1), ecg(2), ecg(3)});
    EXPECT_TRUE(reset) << "the other thread waited for the stream mutex";
    EXPECT_EQ(out.taken(), (std::vector<std::string>{"data 0+2"}));
    EXPECT_EQ(processor.reassemblyBytes(), 0u);
    pass(GetParam(), {ecg(7)});
    EXPECT_EQ(out.taken(), (std::vector<std::string>{"data 0+2"})) << "a new session begins";
}

TEST_P(PausedScan, AReconfigurationDuringAFlushDoesNotHandTheLentBufferOutAgain) {
    const SensorSample* lent = table.slot(kSlot).ring.batch(0);  // where packet 1's first sample goes
    SensorSample before, after;
    bool reconfigured = false, overlaps = true;
    receiver.during = [&] {
        if (reconfigured) return;
        before = lent[0];
        reconfigured = fromAnotherThread([&] {
            table.place(kSlot, ecgRecord(table));  // retires the buffer being read
            // The same size again: without the loan this takes the retired
            // buffer back and zero-fills it under the reader.
            StreamRecord next = ecgRecord(table);
            const SensorSample* begin = next.ring.batch(0);
            const SensorSample* end = begin + static_cast<std::ptrdiff_t>(next.ring.capacity()) * next.ring.channels() *
                                                  next.ring.batchSize();
            overlaps = lent >= begin && lent < end;
        });
        after = lent[0];
    };
    pass(GetParam(), {ecg(1), ecg(2)});
    ASSERT_TRUE(reconfigured);
    EXPECT_FALSE(overlaps);
    EXPECT_NE(before.raw, 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "changed under the reader";
}

INSTANTIATE_TEST_SUITE_P(Framed, PausedScan, ::testing::Values(Channel::Crc8, Channel::Crc16),
                         [](const auto& info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

}  // namespace
}  // namespace sensor::testing
