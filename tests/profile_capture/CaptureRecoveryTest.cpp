// One pass of the capture recovery: refused packets in the order they came,
// captured ones read back from the file, invalid offsets warned about and
// skipped, and no wait that outlives a stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "BinRecorder.h"
#include "CaptureRecovery.h"
#include "PollUntil.h"
#include "StalledFifo.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CaptureRecoveryPass : public ::testing::Test {
protected:
    void SetUp() override {
        hooks.log = [this](sensor::LogLevel level, const std::string& text) {
            std::lock_guard lock(logMutex);
            lines.push_back({level, text});
        };
        path = (fs::path(::testing::TempDir()) / ("recovery-" + std::to_string(::getpid()) + ".bin")).string();
        fs::remove(path);
    }
    void TearDown() override {
        if (writer) writer->close();
        sensor::BinRecordWriter::setWaitLimitsForTesting(0ms, 0ms);
        fs::remove(path);
    }
    sensor::CaptureRecovery pass() {
        return sensor::CaptureRecovery{fallback, queue, hooks, closing, stop, [this] { return current; }, 20ms};
    }
    std::size_t logged(const std::string& text) {
        std::lock_guard lock(logMutex);
        std::size_t n = 0;
        for (const auto& [level, line] : lines)
            if (line == text) ++n;
        return n;
    }
    std::vector<dax::bytearray> queued() {
        std::vector<dax::bytearray> out;
        queue.takeAll(out);
        return out;
    }

    sensor::DataPathHooks hooks;
    sensor::PacketFallback fallback{sensor::DataPathHooks{}};
    sensor::RawPacketQueue queue{sensor::RawPacketQueue::Limits{2, 1000ms, 10ms}};
    std::atomic<bool> closing{false}, stop{false};
    std::shared_ptr<sensor::BinRecordWriter> writer = std::make_shared<sensor::BinRecordWriter>();
    std::shared_ptr<sensor::BinRecordWriter> current;
    std::string path;
    std::mutex logMutex;
    std::vector<std::pair<sensor::LogLevel, std::string>> lines;
};

TEST_F(CaptureRecoveryPass, PacketsComeBackInTheOrderTheyWereRefused) {
    ASSERT_TRUE(writer->open(path, false));
    current = writer;
    const dax::bytearray captured{0x08, 1, 2, 3};
    const std::int64_t offset = writer->writeData(captured, 77);
    ASSERT_GT(offset, 0);
    fallback.keepOffset(static_cast<std::uint64_t>(offset));
    fallback.keepPacket(dax::bytearray{0x10, 9});

    std::ifstream input;
    auto recovery = pass();
    recovery.runOnce(input);
    EXPECT_EQ(queued(), (std::vector<dax::bytearray>{captured}));
    EXPECT_EQ(fallback.packets(), 1u);
    recovery.runOnce(input);
    EXPECT_EQ(queued(), (std::vector<dax::bytearray>{{0x10, 9}}));
    EXPECT_EQ(logged("recovered one packet into raw queue"), 2u);
}

TEST_F(CaptureRecoveryPass, AnOffsetWithoutADataRecordInjectsNothing) {
    ASSERT_TRUE(writer->open(path, false));
    current = writer;
    const std::int64_t text = writer->writeText("stream_start");
    struct Case {
        std::uint64_t offset;
    };
    for (const Case c : {Case{static_cast<std::uint64_t>(text)}, Case{1u << 20}}) {
        fallback.keepOffset(c.offset);
        std::ifstream input;
        pass().runOnce(input);
        EXPECT_EQ(logged("bin recovery got invalid record at offset " + std::to_string(c.offset)), 1u);
        EXPECT_TRUE(fallback.empty()) << "skipped, not retried";
    }
    EXPECT_TRUE(queued().empty());
}

TEST_F(CaptureRecoveryPass, NoWriterOrADeadOneReadsNothing) {
    fallback.keepOffset(13);
    std::ifstream input;
    pass().runOnce(input);  // no writer: the offset is spent, nothing read
    EXPECT_EQ(fallback.offsets(), 0u);
    EXPECT_EQ(fallback.dropped(), 1u);
    EXPECT_FALSE(input.is_open());
    EXPECT_TRUE(queued().empty());
}

TEST_F(CaptureRecoveryPass, AFullQueueWaitsForRoomUntilStopped) {
    dax::bytearray filler{1};
    ASSERT_TRUE(queue.pushLive(filler, closing));
    dax::bytearray filler2{2};
    ASSERT_TRUE(queue.pushLive(filler2, closing));
    fallback.keepPacket(dax::bytearray{3});
    std::atomic<bool> done{false};
    std::thread worker([&] {
        std::ifstream input;
        pass().runOnce(input);
        done = true;
    });
    // It keeps trying while the queue stays full ...
    EXPECT_FALSE(testsupport::pollUntil([&] { return done.load(); }, 100ms));
    // ... and gives room to the packet once the consumer takes the rest.
    std::vector<dax::bytearray> first;
    queue.takeAll(first);
    ASSERT_TRUE(testsupport::pollUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(queued(), (std::vector<dax::bytearray>{{3}}));

    // Full again: a stop ends the wait and the packet is given up.
    dax::bytearray a{4}, b{5};
    ASSERT_TRUE(queue.pushLive(a, closing));
    ASSERT_TRUE(queue.pushLive(b, closing));
    fallback.keepPacket(dax::bytearray{6});
    done = false;
    std::thread stopped([&] {
        std::ifstream input;
        pass().runOnce(input);
        done = true;
    });
    stop = true;
    queue.wakeAll();
    ASSERT_TRUE(testsupport::pollUntil([&] { return done.load(); }));
    stopped.join();
    EXPECT_EQ(queued().size(), 2u);
}

TEST_F(CaptureRecoveryPass, AStopEndsTheWaitForOffsets) {
    std::atomic<bool> done{false};
    auto recovery = pass();
    recovery.wait = 60s;
    std::thread worker([&] {
        std::ifstream input;
        recovery.runOnce(input);
        done = true;
    });
    stop = true;
    fallback.wakeWaiters();
    EXPECT_TRUE(testsupport::pollUntil([&] { return done.load(); }, 5s));
    worker.join();
}

// A stop while the flush before a read-back waits on a stalled disk ends
// that flush once the stopper wakes the writer (the flush bound is far
// longer than the test waits): nothing is read back or warned about, and the
// head keeps its place for the next thread.
TEST_F(CaptureRecoveryPass, AStopEndsTheFlushOfAStalledDiskAndKeepsTheHead) {
    sensor::BinRecordWriter::setWaitLimitsForTesting(60s, 50ms);
    testsupport::StalledFifo fifo(path + ".fifo");
    ASSERT_TRUE(fifo.ready());
    ASSERT_TRUE(writer->open(fifo.path(), false));
    current = writer;
    const dax::bytearray chunk(60 * 1024, 0x5A);
    const std::int64_t offset = writer->writeData(chunk, 0);
    ASSERT_GT(offset, 0);
    for (int i = 0; i < 3; ++i) ASSERT_GT(writer->writeData(chunk, 0), 0);  // beyond the pipe's buffer
    fallback.keepOffset(static_cast<std::uint64_t>(offset));

    std::atomic<bool> done{false};
    std::thread worker([&] {
        std::ifstream input;
        pass().runOnce(input);
        done = true;
    });
    // The flusher writes only once the pass's flush has woken it and waits.
    const bool flushing = testsupport::pollUntil([&] { return fifo.pending() > 0; });
    stop = true;
    writer->wakeFlushes();
    EXPECT_TRUE(flushing);
    EXPECT_TRUE(testsupport::pollUntil([&] { return done.load(); }));
    writer->close();  // ends a flush the wake missed, so the join cannot hang
    worker.join();
    EXPECT_EQ(fallback.offsets(), 1u);
    EXPECT_EQ(fallback.dropped(), 0u);
    EXPECT_TRUE(queued().empty());
    {
        std::lock_guard lock(logMutex);
        EXPECT_TRUE(lines.empty()) << lines.front().second;
    }
    current.reset();
    writer.reset();
    EXPECT_TRUE(fifo.drainUntilClosed());
}

}  // namespace
