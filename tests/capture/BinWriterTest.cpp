// The capture writer: record layout, offsets, header times, append merge,
// caps, failures and the flusher's lifetime.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "BinReader.h"
#include "BinRecorder.h"
#include "CaptureTestSupport.h"
#include "LibraryThreads.h"
#include "PollUntil.h"
#include "StalledFifo.h"

using namespace capture_test;
using sensor::BinRecord;
using sensor::BinRecordType;
using sensor::BinRecordWriter;

namespace {

// Warnings go nowhere unless a test captures them: no log files in the
// user's documents folder.
class QuietLogs : public ::testing::Environment {
public:
    void SetUp() override { sensor::Logger::instance().setFileOutput(false, {}); }
};
const auto* const kQuietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

class BinWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ScriptedClock::next = 1000;
        BinRecordWriter::setClockForTesting(&ScriptedClock::read);
    }
    void TearDown() override {
        BinRecordWriter::setClockForTesting(nullptr);
        BinRecordWriter::setWaitLimitsForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    }
    static void at(std::uint64_t ms) { ScriptedClock::next = ms; }

    TempDir dir;
};

TEST_F(BinWriterTest, EmptyCaptureIsOneZeroedHeaderRecord) {
    const std::string path = dir.file("empty.bin");
    {
        BinRecordWriter w;
        at(777);
        ASSERT_TRUE(w.open(path, false));
        EXPECT_TRUE(w.isOpen());
        EXPECT_EQ(w.path(), path);
        w.close();
        EXPECT_FALSE(w.isOpen());
        w.close();  // second close returns at once
        w.flush();  // after close: nothing
    }
    EXPECT_EQ(readFile(path), record(kHeader, 777, Bytes(16, 0)));
    EXPECT_EQ(readFile(path).size(), 29u);
}

TEST_F(BinWriterTest, OffsetsAreFilePositionsAndStampPrecedesItsRecord) {
    const std::string path = dir.file("offsets.bin");
    BinRecordWriter w;
    ASSERT_TRUE(w.open(path, false));
    at(2000);
    const Bytes packet{1, 2, 3, 4, 5};
    const std::int64_t plain = w.writeData(packet, 0);
    at(2001);
    const std::int64_t stamped = w.writeData(packet, 42);
    at(2002);
    const std::int64_t empty = w.writeRecord(kCmdSend, {}, 0);
    at(2003);
    const std::int64_t text = w.writeText("stream_start", 7);

    EXPECT_EQ(plain, 29);
    EXPECT_EQ(stamped, plain + 13 + 5 + 21);  // STAMP record sits in between
    EXPECT_EQ(empty, stamped + 13 + 5);
    EXPECT_EQ(text, empty + 13 + 21);

    // After flush every record can be read at its offset while the file is open.
    w.flush();
    std::ifstream in(path, std::ios::binary);
    BinRecord rec;
    ASSERT_TRUE(sensor::readBinRecordAt(in, stamped - 21, rec));
    EXPECT_EQ(rec.type, kStamp);
    EXPECT_EQ(rec.value, 2001u);
    EXPECT_EQ(rec.payload, (Bytes{42, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(sensor::readBinRecordAt(in, stamped, rec));
    EXPECT_EQ(rec.type, kData);
    EXPECT_EQ(rec.value, 2001u);
    EXPECT_EQ(rec.payload, packet);
    ASSERT_TRUE(sensor::readBinRecordAt(in, empty, rec));
    EXPECT_EQ(rec.type, kCmdSend);
    EXPECT_TRUE(rec.payload.empty());
    ASSERT_TRUE(sensor::readBinRecordAt(in, text, rec));
    EXPECT_EQ(rec.type, kEvent);
    EXPECT_EQ(std::string(rec.payload.begin(), rec.payload.end()), "stream_start");
    w.close();

    const auto records = sensor::readBinRecords(path);
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[6].type, kEvent);
    EXPECT_EQ(records[5].type, kStamp);
    EXPECT_EQ(records[5].value, records[6].value);
}

TEST_F(BinWriterTest, HeaderSpansDataRecordsOnly) {
    const std::string path = dir.file("times.bin");
    BinRecordWriter w;
    at(500);
    ASSERT_TRUE(w.open(path, false));
    at(700);
    w.writeText("connect", 0);
    at(1000);
    w.writeData(Bytes{1}, 0);
    at(3000);
    w.writeData(Bytes{2}, 99);
    at(5000);
    w.writeData(Bytes{3}, 0);
    at(9000);
    w.writeText("disconnect", 0);
    w.writeRecord(kCmdSend, Bytes{0x4F}, 0);
    w.close();

    const auto records = sensor::readBinRecords(path);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].type, kHeader);
    EXPECT_EQ(records[0].value, 500u);
    EXPECT_EQ(records[0].payload, headerPayload(1000, 5000));
}

TEST_F(BinWriterTest, WrittenSessionSummarisesWithItsConfiguration) {
    const std::string path = dir.file("session.bin");
    sensor::BinConfig config;
    config.address = "C4:64:E3:D8:9A:01";
    config.name = "ZUVA-2";
    config.serviceKind = 0;
    config.channels.push_back({500.0, 0.1, 0xF, 16, 0, 4, 1, 24, 1, 5, 5, 0});
    BinRecordWriter w;
    ASSERT_TRUE(w.open(path, false));
    at(10'000);
    const std::int64_t at0 = w.writeConfig(config);
    EXPECT_EQ(at0, 29);
    at(10'500);
    w.writeData(Bytes(20, 1), 0);
    at(70'500);
    w.writeData(Bytes(20, 2), 0);
    w.close();

    const sensor::BinFileInfo info = sensor::readBinFileInfo(path);
    ASSERT_TRUE(info.hasConfig);
    EXPECT_EQ(info.address, config.address);
    EXPECT_EQ(info.name, config.name);
    EXPECT_EQ(info.serviceKind, 0);
    EXPECT_EQ(info.channels, config.channels);
    EXPECT_DOUBLE_EQ(info.durationSeconds, 60.0);
    const auto records = sensor::readBinRecords(path);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].type, 1);
    EXPECT_EQ(records[1].payload.size(), sensor::kBinConfigSize);
}

TEST_F(BinWriterTest, PayloadOfExactly64MiBIsAcceptedOneByteMoreIsRefused) {
    const std::string path = dir.file("big.bin");
    BinRecordWriter w;
    ASSERT_TRUE(w.open(path, false));
    Bytes payload(sensor::kBinMaxPayload + 1, 0xAB);
    EXPECT_EQ(w.writeData(payload, 0), -1);
    EXPECT_FALSE(w.overflowed());
    payload.pop_back();
    EXPECT_EQ(w.writeData(payload, 0), 29);
    w.flush();
    EXPECT_FALSE(w.overflowed());
    EXPECT_EQ(w.writeText("after", 0), 29 + 13 + static_cast<std::int64_t>(sensor::kBinMaxPayload));
    w.close();

    const auto records = sensor::readBinRecords(path);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].payload.size(), sensor::kBinMaxPayload);
    EXPECT_EQ(records[1].payload.back(), 0xAB);
    EXPECT_EQ(records[2].type, kEvent);
}

TEST_F(BinWriterTest, RecordsRefusedUnlessOpen) {
    BinRecordWriter w;
    EXPECT_EQ(w.writeData(Bytes{1}, 0), -1);
    w.flush();
    w.close();
    EXPECT_FALSE(w.isOpen());
    EXPECT_FALSE(w.overflowed());

    const std::string path = dir.file("closed.bin");
    ASSERT_TRUE(w.open(path, false));
    w.close();
    EXPECT_EQ(w.writeData(Bytes{1}, 0), -1);
    EXPECT_EQ(readFile(path).size(), 29u);
}

TEST_F(BinWriterTest, SixtyFourthRecordWakesTheFlusher) {
    const std::string path = dir.file("wake.bin");
    BinRecordWriter w;
    ASSERT_TRUE(w.open(path, false));
    for (int i = 0; i < 64; ++i) w.writeData(Bytes{static_cast<std::uint8_t>(i)}, 0);
    // No flush: the 64th record alone must have woken the flusher.
    const std::uintmax_t expected = 29 + 64 * 14;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (fs::file_size(path, ec) < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(fs::file_size(path, ec), expected);
    w.close();
}

// Old header (P, Q) of an existing file, this session's data times, and the
// merged first header after close.
struct MergeCase {
    std::uint64_t oldFirst, oldLast;
    std::vector<std::uint64_t> sessionData;
    std::uint64_t wantFirst, wantLast;
};

TEST_F(BinWriterTest, AppendKeepsContentAndMergesFirstHeader) {
    const MergeCase cases[] = {
        {100, 900, {50, 800}, 50, 900},
        {0, 0, {50, 800}, 50, 800},
        {100, 900, {}, 100, 900},
        {100, 900, {200, 1000}, 100, 1000},
        {100, 900, {150, 600}, 100, 900},
    };
    int n = 0;
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(n);
        const std::string path = dir.file("append" + std::to_string(n++) + ".bin");
        const Bytes old = concat({record(kHeader, 10, headerPayload(c.oldFirst, c.oldLast)),
                                  record(kData, c.oldFirst, Bytes{9, 9})});
        writeFile(path, old);

        BinRecordWriter w;
        at(20);
        ASSERT_TRUE(w.open(path, true));
        std::vector<std::int64_t> offsets;
        for (std::uint64_t t : c.sessionData) {
            at(t);
            offsets.push_back(w.writeData(Bytes{1, 2, 3}, 0));
        }
        w.close();

        const Bytes file = readFile(path);
        ASSERT_GE(file.size(), old.size() + 29);
        // Old records untouched except the first header's times.
        EXPECT_TRUE(std::equal(old.begin() + 29, old.end(), file.begin() + 29));
        const auto records = sensor::readBinRecords(path);
        ASSERT_EQ(records.size(), 3 + c.sessionData.size());
        EXPECT_EQ(records[0].payload, headerPayload(c.wantFirst, c.wantLast));
        // The session's own header: its own times, counted from the file start.
        EXPECT_EQ(records[2].type, kHeader);
        EXPECT_EQ(records[2].value, 20u);
        const std::uint64_t first = c.sessionData.empty() ? 0 : c.sessionData.front();
        const std::uint64_t last = c.sessionData.empty() ? 0 : c.sessionData.back();
        EXPECT_EQ(records[2].payload, headerPayload(first, last));
        for (std::size_t i = 0; i < offsets.size(); ++i)
            EXPECT_EQ(offsets[i], static_cast<std::int64_t>(old.size() + 29 + i * 16));
    }
}

TEST_F(BinWriterTest, AppendOnMissingOrEmptyFileStartsFresh) {
    for (const bool existsEmpty : {false, true}) {
        const std::string path = dir.file(existsEmpty ? "empty_existing.bin" : "missing.bin");
        if (existsEmpty) writeFile(path, {});
        BinRecordWriter w;
        at(30);
        ASSERT_TRUE(w.open(path, true));
        at(40);
        EXPECT_EQ(w.writeData(Bytes{1}, 0), 29);
        w.close();
        EXPECT_EQ(readFile(path),
                  concat({record(kHeader, 30, headerPayload(40, 40)), record(kData, 40, Bytes{1})}));
    }
}

TEST_F(BinWriterTest, AppendWithoutLeadingHeaderLeavesOldBytesAlone) {
    const std::string path = dir.file("foreign.bin");
    const Bytes old = record(kEvent, 5, Bytes(20, 'x'));
    writeFile(path, old);
    BinRecordWriter w;
    ASSERT_TRUE(w.open(path, true));
    at(1234);
    w.writeData(Bytes{1}, 0);
    w.close();
    const Bytes file = readFile(path);
    EXPECT_TRUE(std::equal(old.begin(), old.end(), file.begin()));
}

TEST_F(BinWriterTest, BufferCapAbandonsCaptureAndCloseLeavesHeadersAlone) {
    const std::string path = dir.file("cap.bin");
    const Bytes old = record(kHeader, 10, headerPayload(100, 900));
    writeFile(path, old);

    BinRecordWriter w;
    ASSERT_TRUE(w.open(path, true));
    std::vector<int> reported;
    w.setFailureHandler([&](int error) { reported.push_back(error); });
    at(2000);
    // Fewer than 64 records: the flusher is not woken, the buffer keeps growing.
    ASSERT_GE(w.writeData(Bytes(sensor::kBinMaxPayload, 1), 0), 0);
    EXPECT_EQ(w.writeData(Bytes{1}, 0), -1);
    EXPECT_TRUE(w.overflowed());
    EXPECT_EQ(reported, std::vector<int>{0}) << "the cap, reported once";
    EXPECT_EQ(w.writeText("later", 0), -1);
    w.flush();  // a failed writer does nothing
    w.close();

    // Neither this session's header nor the merge was written; the buffered
    // records were dropped.
    EXPECT_EQ(readFile(path), concat({old, record(kHeader, 1000, Bytes(16, 0))}));
}

TEST_F(BinWriterTest, WriteErrorFailsCaptureAndCloseWritesNothing) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    BinRecordWriter w;
    ASSERT_TRUE(w.open("/dev/full", false));
    std::atomic<int> reports{0}, error{0};
    w.setFailureHandler([&](int e) {
        ++reports;
        error = e;
    });
    EXPECT_GE(w.writeData(Bytes{1, 2, 3}, 0), 0);
    w.flush();
    EXPECT_TRUE(w.overflowed());
    EXPECT_EQ(w.writeData(Bytes{1}, 0), -1);
    w.flush();
    w.close();
    EXPECT_FALSE(w.isOpen());
    EXPECT_EQ(reports.load(), 1);
    EXPECT_EQ(error.load(), ENOSPC);
}

// A write past the file size limit fails part-way into a record, as a full
// disk would: reported once with the system's error, and the file is cut
// back to whole records, which is what the writer says it holds. In a child
// process, whose limit stays its own.
int refusedWriteScenario(const std::string& path) {
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (ok) return;
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    };
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{10007, 10007};  // inside the 77th 113-byte data record
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 90;
    BinRecordWriter w;
    if (!w.open(path, false)) return 91;
    std::atomic<int> reports{0}, error{0};
    w.setFailureHandler([&](int e) {
        ++reports;
        error = e;
    });
    for (int n = 0; n < 400 && !w.overflowed(); ++n) {
        w.writeData(Bytes(100, static_cast<std::uint8_t>(n)), 0);
        if (n % 10 == 9) w.flush();
    }
    check(w.overflowed(), "the capture failed");
    w.close();
    check(reports == 1, "one report");
    check(error == EFBIG, "the system's reason");

    const auto held = w.held();
    const Bytes file = readFile(path);
    std::size_t whole = 0, data = 0;
    for (const BinRecord& r : sensor::readBinRecords(path)) {
        whole += sensor::kBinRecordHeaderSize + r.payload.size();
        if (r.type == static_cast<std::uint8_t>(BinRecordType::DATA)) ++data;
    }
    check(whole == file.size(), "nothing but whole records");
    check(file.size() <= 10007 && file.size() > 9000, "cut at the last whole record");
    check(held.bytes == static_cast<std::int64_t>(file.size()), "held bytes");
    check(held.dataRecords == static_cast<std::int64_t>(data) && data > 0, "held data records");
    return failures;
}

TEST_F(BinWriterTest, AWriteRefusedMidRecordIsReportedOnceAndLeavesWholeRecords) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = dir.file("limited.bin");
    // The child sets the fixture up again, folder included, and _Exit skips
    // its destructor: the child removes its own folder.
    EXPECT_EXIT(
        {
            const int failures = refusedWriteScenario(path);
            std::error_code ignored;
            fs::remove_all(dir.path(), ignored);
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(BinWriterTest, FailedOpenLeavesWriterClosed) {
    BinRecordWriter w;
    EXPECT_FALSE(w.open(dir.file("no/such/dir/x.bin"), false));
    EXPECT_FALSE(w.open(dir.path(), true));  // a directory
    EXPECT_FALSE(w.isOpen());
    EXPECT_EQ(w.writeData(Bytes{1}, 0), -1);
    EXPECT_TRUE(w.open(dir.file("ok.bin"), false));
    w.close();
}

TEST_F(BinWriterTest, SecondOpenIsRefusedWhileOpenAndWorksAfterClose) {
    BinRecordWriter w;
    const std::string a = dir.file("a.bin"), b = dir.file("b.bin");
    ASSERT_TRUE(w.open(a, false));
    EXPECT_FALSE(w.open(b, false));
    EXPECT_FALSE(fs::exists(b));
    at(100);
    w.writeData(Bytes{1}, 0);
    w.close();
    // A finished writer may be opened again, with a new flusher.
    at(200);
    ASSERT_TRUE(w.open(b, false));
    EXPECT_FALSE(w.overflowed());
    at(300);
    EXPECT_EQ(w.writeData(Bytes{2}, 0), 29);
    w.close();
    EXPECT_EQ(sensor::readBinRecords(a)[0].payload, headerPayload(100, 100));
    EXPECT_EQ(sensor::readBinRecords(b)[0].payload, headerPayload(300, 300));
}

TEST_F(BinWriterTest, AppendThroughSymbolicLinkIsRefused) {
    LogCapture log;
    const std::string target = dir.file("target.bin");
    const Bytes content = record(kHeader, 1, headerPayload(1, 2));
    writeFile(target, content);
    const std::string emptyTarget = dir.file("empty_target.bin");
    writeFile(emptyTarget, {});
    struct Link {
        std::string link, target;
    } links[] = {
        {dir.file("link.bin"), target},              // non-empty target
        {dir.file("link_empty.bin"), emptyTarget},   // would be truncated
        {dir.file("dangling.bin"), dir.file("nowhere.bin")},  // would be created
    };
    for (const Link& l : links) {
        SCOPED_TRACE(l.link);
        ASSERT_EQ(::symlink(l.target.c_str(), l.link.c_str()), 0);
        BinRecordWriter w;
        EXPECT_FALSE(w.open(l.link, true));
        EXPECT_FALSE(w.isOpen());
    }
    EXPECT_EQ(readFile(target), content);
    EXPECT_TRUE(readFile(emptyTarget).empty());
    EXPECT_FALSE(fs::exists(dir.file("nowhere.bin")));
    EXPECT_NE(log.text().find("symbolic link"), std::string::npos);
}

TEST_F(BinWriterTest, ConcurrentWritersNeverInterleaveRecords) {
    BinRecordWriter::setClockForTesting(nullptr);
    const std::string path = dir.file("threads.bin");
    BinRecordWriter w;
    ASSERT_TRUE(w.open(path, false));
    constexpr int kThreads = 4, kPerThread = 2000;
    std::vector<std::vector<std::int64_t>> offsets(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                Bytes payload(1 + (i % 40), static_cast<std::uint8_t>(t));
                payload[0] = static_cast<std::uint8_t>(i);
                offsets[t].push_back(w.writeData(payload, (i % 3 == 0) ? 1000 + i : 0));
                if (i % 500 == 0) w.flush();
            }
        });
    }
    for (auto& th : threads) th.join();
    w.close();

    const auto records = sensor::readBinRecords(path);
    std::size_t data = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].type == kStamp) {
            ASSERT_LT(i + 1, records.size());
            EXPECT_EQ(records[i + 1].type, kData);
            EXPECT_EQ(records[i + 1].value, records[i].value);
        }
        if (records[i].type == kData) ++data;
    }
    EXPECT_EQ(data, static_cast<std::size_t>(kThreads * kPerThread));
    std::ifstream in(path, std::ios::binary);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; i += 97) {
            BinRecord rec;
            ASSERT_TRUE(sensor::readBinRecordAt(in, offsets[t][i], rec));
            EXPECT_EQ(rec.type, kData);
            ASSERT_EQ(rec.payload.size(), static_cast<std::size_t>(1 + (i % 40)));
            EXPECT_EQ(rec.payload[0], static_cast<std::uint8_t>(i));
            EXPECT_EQ(rec.payload.back(), i % 40 == 0 ? static_cast<std::uint8_t>(i) : t);
        }
    }
}

// A FIFO whose reader does not read holds the flusher inside a write: flush
// times out, close gives up, and the writer can be destroyed while the
// flusher is still blocked. Once the FIFO drains, the flusher ends and lets go
// of the file (the reader sees end of file).
TEST_F(BinWriterTest, AbandonedFlusherOutlivesTheWriterSafely) {
    LogCapture log;
    BinRecordWriter::setWaitLimitsForTesting(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    const std::string fifo = dir.file("stuck.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    auto w = std::make_unique<BinRecordWriter>();
    ASSERT_TRUE(w->open(fifo, false));
    const Bytes chunk(64 * 1024, 0x5A);
    for (int i = 0; i < 8; ++i) ASSERT_GE(w->writeData(chunk, 0), 0);  // far beyond the pipe's buffer
    w->flush();
    EXPECT_NE(log.text().find("bin flush timed out: " + fifo), std::string::npos);
    w->close();
    EXPECT_TRUE(w->overflowed());
    EXPECT_NE(log.text().find("bin flusher stuck, capture abandoned: " + fifo), std::string::npos);
    EXPECT_FALSE(w->open(dir.file("other.bin"), false));  // the file is still held
    w.reset();

    std::vector<char> sink(64 * 1024);
    std::size_t drained = 0;
    bool eof = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!eof && std::chrono::steady_clock::now() < deadline) {
        const ssize_t r = ::read(reader, sink.data(), sink.size());
        if (r > 0)
            drained += static_cast<std::size_t>(r);
        else if (r == 0)
            eof = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(reader);
    EXPECT_TRUE(eof);
    EXPECT_GE(drained, 29 + 13 + chunk.size());
}

// The flusher is one of the library's listed threads: one stuck in a write
// on a stalled disk stays listed after its writer gave up on it and went,
// so termination can name it, and once the disk moves on it ends and is
// joined, not left running unseen.
TEST_F(BinWriterTest, AStuckFlusherStaysListedUntilItEndsAndIsJoined) {
    using sensor::LibraryThreads::count;
    using sensor::LibraryThreads::joinAll;
    const std::string name = sensor::kBinFlusherThreadName;
    ASSERT_EQ(joinAll(std::chrono::seconds(5), name), std::vector<std::string>{}) << "flushers of earlier tests";
    BinRecordWriter::setWaitLimitsForTesting(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    testsupport::StalledFifo fifo(dir.file("listed.fifo"));
    ASSERT_TRUE(fifo.ready());
    auto w = std::make_unique<BinRecordWriter>();
    ASSERT_TRUE(w->open(fifo.path(), false));
    EXPECT_EQ(count(), 1u);
    const Bytes chunk(60 * 1024, 0x5A);
    for (int i = 0; i < 4; ++i) ASSERT_GE(w->writeData(chunk, 0), 0);  // beyond the pipe's buffer
    w->flush();
    w->close();  // gives up on the flusher
    w.reset();
    EXPECT_EQ(count(), 1u) << "the stuck flusher is not a listed thread";

    ASSERT_TRUE(fifo.drainUntilClosed());
    EXPECT_EQ(joinAll(std::chrono::seconds(5), name), std::vector<std::string>{});
    EXPECT_EQ(count(), 0u);
}

// A flush handed a give-up flag ends once the flag is set and the writer's
// flushes are woken, though the flusher is still stuck in its write: a
// reader told to stop need not sit out a stalled disk. The flush bound is
// far longer than the test waits, so only the wake ends it in time.
TEST_F(BinWriterTest, AFlushGivenUpEndsAtTheWakeWhileTheDiskStalls) {
    BinRecordWriter::setWaitLimitsForTesting(std::chrono::seconds(60), std::chrono::milliseconds(50));
    testsupport::StalledFifo fifo(dir.file("stalled.fifo"));
    ASSERT_TRUE(fifo.ready());
    auto w = std::make_unique<BinRecordWriter>();
    ASSERT_TRUE(w->open(fifo.path(), false));
    const Bytes chunk(60 * 1024, 0x5A);
    for (int i = 0; i < 4; ++i) ASSERT_GE(w->writeData(chunk, 0), 0);  // beyond the pipe's buffer

    std::atomic<bool> giveUp{false}, returned{false};
    std::thread caller([&] {
        w->flush(&giveUp);
        returned = true;
    });
    // The flusher writes only once this flush has woken it and waits.
    const bool flushing = testsupport::pollUntil([&] { return fifo.pending() > 0; });
    giveUp = true;
    w->wakeFlushes();
    EXPECT_TRUE(flushing);
    EXPECT_TRUE(testsupport::pollUntil([&] { return returned.load(); }));
    w->close();  // ends a flush the wake missed, so the join cannot hang
    caller.join();
    w.reset();
    EXPECT_TRUE(fifo.drainUntilClosed());
}

}  // namespace
