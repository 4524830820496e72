// A consumer that stalls long enough for the raw queue to overflow into the
// fallback, with the capture recovery giving the refused packets back while
// new notifications keep arriving: the parser must still see every packet in
// the order it came, so each delivered sample keeps its true index and time,
// and the only losses counted are the packets the fallback had to drop. A
// capture file that changes while the fallback holds packets keeps them too.
#include "BinRecorder.h"
#include "CaptureRecovery.h"
#include "PacketProcessor.h"
#include "ParserFixture.h"
#include "PollUntil.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace sensor::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::pollUntil;

// onSensorData that blocks while the test holds it, then keeps every sample.
struct StallingReceiver : SampleReceiver {
    bool deliveryOpen() const override { return true; }
    bool hasListener() const override { return true; }
    void receive(const std::vector<SensorData>& batches) override {
        std::unique_lock lock(mutex);
        entered = true;
        released.wait(lock, [&] { return !stalled; });
        for (const auto& b : batches) {
            last = *b.stream;
            for (int s = 0; s < b.stream->batchSamples; ++s) samples.push_back(b.samples[s]);
        }
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            stalled = false;
        }
        released.notify_all();
    }
    bool hasEntered() {
        std::lock_guard lock(mutex);
        return entered;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
    std::int64_t lastRaw() {
        std::lock_guard lock(mutex);
        return samples.empty() ? -1 : samples.back().raw;
    }

    std::mutex mutex;
    std::condition_variable released;
    bool stalled = true;
    bool entered = false;
    std::vector<SensorSample> samples;
    StreamDescriptor last;
};

struct OpenHost : ProcessorHost {
    std::atomic<bool> closing{false};
    const std::atomic<bool>& closingFlag() const override { return closing; }
    bool dataTransferOn() const override { return !closing; }
    bool framedDataChannel() const override { return false; }
    void checkStreamStall() override {}
    bool forwardReply(dax::bytearray) override { return true; }
};

struct Case {
    const char* name;
    int indexWidth;
    bool captured;
    std::size_t memoryPackets;  // the fallback's limit for uncaptured packets
    int stallPackets;           // notifications that arrive while the consumer stalls
    bool changeFile = false;    // a new capture file follows while the fallback is full
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OverflowOrder : public ::testing::TestWithParam<Case> {
protected:
    static constexpr int kSamplesPerPacket = 2;
    static constexpr std::size_t kQueue = 16;
    static constexpr int kAfter = 150;  // notifications after the stall ends

    OverflowOrder()
        : delivery(receiver, {}),
          parser(table, delivery, parserHost, {}),
          fallback(DataPathHooks{}, {GetParam().memoryPackets, 10000, 2000}),
          queue({kQueue, 20ms, 5ms}),
          processor(table, queue, fallback, parser, host, {}, {10ms}) {
        placeStream(table, 1, 17, 1, 1, 24, kSamplesPerPacket, GetParam().indexWidth, 1.0, 250.0f);
        table.setBaseTime(1000, 1.7e9);
        path = (std::filesystem::path(::testing::TempDir()) /
                ("overflow-" + std::to_string(::getpid()) + "-" + GetParam().name + ".bin"))
                   .string();
        std::filesystem::remove(path);
        EXPECT_TRUE(writer->open(path, false));
        fallback.setDrainer(true);
    }
    ~OverflowOrder() override {
        host.closing = true;
        stop = true;
        receiver.release();
        fallback.wakeWaiters();
        queue.wakeAll();
        if (loop.joinable()) loop.join();
        if (recovery.joinable()) recovery.join();
        writer->close();
        std::filesystem::remove(path);
    }

    // Packet n: index n modulo the index range, samples 2n and 2n+1 as raw values.
    dax::bytearray packet(int n) const {
        dax::bytearray p{17, static_cast<std::uint8_t>(n)};
        // The ECG header is three bytes whatever the index takes of it.
        p.push_back(GetParam().indexWidth == 2 ? static_cast<std::uint8_t>(n >> 8) : 0);
        for (int s = 0; s < kSamplesPerPacket; ++s) {
            const std::uint32_t u = 0x800000u + static_cast<std::uint32_t>(n * kSamplesPerPacket + s);
            p.push_back(static_cast<std::uint8_t>(u >> 16));
            p.push_back(static_cast<std::uint8_t>(u >> 8));
            p.push_back(static_cast<std::uint8_t>(u));
        }
        return p;
    }
    void notify(int n) {
        dax::bytearray p = packet(n);
        const std::int64_t offset = GetParam().captured ? writer->writeData(p) : -1;
        processor.queueLive(std::move(p), offset);
    }
    void startThreads() {
        loop = std::thread([this] { processor.runDataLoop(); });
        startRecovery();
    }
    void startRecovery() {
        stop = false;
        recovery = std::thread([this] {
            CaptureRecovery pass{fallback, queue, hooks, host.closing, stop, [this] { return writer; }, 20ms};
            std::ifstream input;
            while (!stop) pass.runOnce(input);
        });
    }
    // As the profile changes its capture file mid-session: the recovery
    // stops, what waits in the old file is read back, the next file opens.
    void changeFile() {
        stop = true;
        fallback.wakeWaiters();
        queue.wakeAll();
        recovery.join();
        keepCapturedInMemory(fallback, *writer, hooks);
        writer->close();
        std::filesystem::remove(path);
        path += ".next";
        writer = std::make_shared<BinRecordWriter>();
        ASSERT_TRUE(writer->open(path, false));
        startRecovery();
    }

    StreamTable table;
    ScriptedHost parserHost;
    StallingReceiver receiver;
    BatchDelivery delivery;
    PacketParser parser;
    PacketFallback fallback;
    RawPacketQueue queue;
    OpenHost host;
    PacketProcessor processor;
    DataPathHooks hooks;
    std::atomic<bool> stop{false};
    std::shared_ptr<BinRecordWriter> writer = std::make_shared<BinRecordWriter>();
    std::string path;
    std::thread loop, recovery;
};

TEST_P(OverflowOrder, EverySampleKeepsItsIndexAndTimeAndOnlyDroppedPacketsCountAsLost) {
    const Case c = GetParam();
    startThreads();
    notify(0);
    ASSERT_TRUE(pollUntil([&] { return receiver.hasEntered(); }, 5s)) << "the consumer holds the first batch";
    int n = 1;
    for (; n <= c.stallPackets; ++n) notify(n);
    ASSERT_GT(fallback.packets() + fallback.offsets() + fallback.dropped(), 0u) << "the queue overflowed";
    if (c.changeFile) {
        if (c.captured) {
            ASSERT_GT(fallback.offsets(), 100u) << "packets wait in the file that closes";
        }
        changeFile();
    }
    receiver.release();
    // Notifications keep coming while the refused ones are given back.
    const int total = c.stallPackets + 1 + kAfter;
    // Only the stall drops packets: one gap, which the parser can place.
    for (; n < total; ++n) {
        ASSERT_TRUE(pollUntil([&] { return fallback.packets() < c.memoryPackets; }, 10s));
        notify(n);
        if (n % 10 == 0) std::this_thread::sleep_for(1ms);
    }
    const std::int64_t lastRaw = std::int64_t{total} * kSamplesPerPacket - 1;
    ASSERT_TRUE(pollUntil([&] { return receiver.lastRaw() == lastRaw; }, 20s))
        << "last sample delivered: " << receiver.lastRaw();
    EXPECT_TRUE(fallback.empty());

    std::lock_guard lock(receiver.mutex);
    std::size_t real = 0;
    for (const SensorSample& s : receiver.samples) {
        if (s.lost) continue;
        ++real;
        ASSERT_EQ(s.sampleIndex, s.raw) << "sample " << s.raw << " delivered as " << s.sampleIndex;
        ASSERT_DOUBLE_EQ(s.timestamp, sampleTime(receiver.last, s.raw));
    }
    const std::uint64_t dropped = fallback.dropped();
    EXPECT_EQ(real, (total - dropped) * kSamplesPerPacket);
    EXPECT_EQ(static_cast<std::uint64_t>(receiver.last.lostPackets), dropped);
    EXPECT_EQ(receiver.last.packetCounter, total);
    if (dropped == 0) {
        EXPECT_TRUE(parserHost.messages.empty());
    }
    if (!c.captured) {
        EXPECT_GT(dropped, 0u) << "the case meant to drop packets did not";
    }
}

INSTANTIATE_TEST_SUITE_P(Overflow, OverflowOrder,
                         ::testing::Values(Case{"Width1Captured", 1, true, 500, 400},
                                           Case{"Width2Captured", 2, true, 500, 400},
                                           // 30 to 45 packets dropped: inside an 8-bit index's reach.
                                           Case{"Width1Memory", 1, false, 40, 102},
                                           // More than 100 dropped: a 16-bit jump the parser must take.
                                           Case{"Width2Memory", 2, false, 40, 240},
                                           Case{"Width1CapturedFileChange", 1, true, 500, 400, true},
                                           Case{"Width2CapturedFileChange", 2, true, 500, 400, true},
                                           Case{"Width2MemoryFileChange", 2, false, 40, 240, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sensor::testing
