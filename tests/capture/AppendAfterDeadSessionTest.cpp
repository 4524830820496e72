// A session appended to a capture whose last session died unclosed (killed
// while streaming), its tail whole or torn mid-record: the reader finds
// every whole record of both, the file's summary spans both and the CSV
// holds a row per readable record. A file that is no capture keeps every byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "BinFileUpdate.h"
#include "BinReader.h"
#include "BinRecorder.h"
#include "CaptureFiles.h"
#include "CaptureTestSupport.h"
#include "core/replay/BinToCsv.h"

using namespace capture_test;
using sensor::BinRecord;
using sensor::BinRecordWriter;

namespace {

constexpr std::uint8_t kCmdRecv = 5;

// One record as it is expected back.
struct Expected {
    std::uint8_t type;
    std::uint64_t value;
    Bytes payload;
};

// Writes records through the writer, each at its own scripted time.
class SessionScript {
public:
    explicit SessionScript(BinRecordWriter& writer) : writer_(writer) {}
    void event(std::uint64_t at, const std::string& text) {
        ScriptedClock::next = at;
        writer_.writeText(text, 0);
    }
    void command(std::uint64_t at, std::uint8_t type, const Bytes& bytes) {
        ScriptedClock::next = at;
        writer_.writeRecord(type, bytes, 0);
    }
    void data(std::uint64_t at, const Bytes& packet, std::uint64_t stamp = 0) {
        ScriptedClock::next = at;
        offsets.push_back(writer_.writeData(packet, stamp));
    }

    // Where the writer said each data packet went, for reading it back.
    std::vector<std::int64_t> offsets;

private:
    BinRecordWriter& writer_;
};

Bytes cutShort(const Bytes& bytes, std::size_t n) {
    return Bytes(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(n));
}

Bytes packet(std::size_t size, int n) {
    Bytes p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(n * 31 + i);
    return p;
}

// What a dead session leaves on disk: what reached the file before the
// kill, with its header record still zeroed (only a close fills it in). Its
// last record is a data packet behind a STAMP record. `large`: some records
// straddle the 1 MiB pieces of the update's walk and one is longer than a piece.
constexpr std::uint64_t kDeadOpen = 1000, kDeadFirstData = 1100;

Bytes deadSession(const std::string& path, bool large) {
    BinRecordWriter w;
    ScriptedClock::next = kDeadOpen;
    EXPECT_TRUE(w.open(path, false));
    SessionScript s(w);
    s.event(kDeadOpen, "connect");
    s.command(1001, kCmdSend, Bytes{0x4F, 0x0F});
    s.command(1002, kCmdRecv, Bytes{0x00, 0x4F});
    const int packets = large ? 300 : 20;
    for (int i = 0; i < packets; ++i)
        s.data(kDeadFirstData + 10 * i, packet(large ? 2000 : 12, i), i % 3 == 0 ? 5'000'000 + i : 0);
    if (large) s.data(kDeadFirstData + 10 * packets, packet((std::size_t{1} << 20) + 1000, 7));
    s.data(kDeadFirstData + 10 * packets + 10, packet(12, 99), 6'000'000);
    w.flush();
    const Bytes onDisk = readFile(path);
    w.close();
    return onDisk;
}

// The session a later run appends, and the records it must read back as.
constexpr std::uint64_t kNextOpen = 7900, kNextLastData = 8240;

std::vector<std::int64_t> nextSession(BinRecordWriter& w) {
    SessionScript s(w);
    s.event(kNextOpen, "connect");
    for (int i = 0; i < 15; ++i) s.data(8100 + 10 * i, packet(20, 50 + i), i % 2 == 0 ? 9'000'000 + i : 0);
    s.data(kNextLastData, packet(20, 80));
    s.event(8300, "disconnect");
    return s.offsets;
}

std::vector<Expected> nextSessionRecords() {
    std::vector<Expected> out{{kHeader, kNextOpen, headerPayload(8100, kNextLastData)},
                              {kEvent, kNextOpen, Bytes{'c', 'o', 'n', 'n', 'e', 'c', 't'}}};
    for (int i = 0; i < 15; ++i) {
        if (i % 2 == 0) {
            Bytes stamp(8);
            sensor::putLe64(stamp.data(), 9'000'000 + i);
            out.push_back({kStamp, 8100u + 10 * i, stamp});
        }
        out.push_back({kData, 8100u + 10 * i, packet(20, 50 + i)});
    }
    out.push_back({kData, kNextLastData, packet(20, 80)});
    out.push_back({kEvent, 8300, Bytes{'d', 'i', 's', 'c', 'o', 'n', 'n', 'e', 'c', 't'}});
    return out;
}

// The whole records among the first `keep` bytes of a file holding
// `records`, and where they end.
std::vector<Expected> wholeRecordsWithin(const std::vector<BinRecord>& records, std::size_t keep, std::size_t& end) {
    std::vector<Expected> out;
    end = 0;
    for (const BinRecord& r : records) {
        const std::size_t next = end + sensor::kBinRecordHeaderSize + r.payload.size();
        if (next > keep) break;
        out.push_back({r.type, r.value, r.payload});
        end = next;
    }
    return out;
}

std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out(2 * bytes.size(), '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

// The kind and payload columns of a CSV's rows, header line left out.
std::vector<std::string> csvKindsAndPayloads(const std::string& path) {
    const Bytes bytes = readFile(path);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::vector<std::string> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        rows.push_back(fields.size() > 3 ? fields[2] + "," + fields[3] : line);
    }
    return rows;
}

std::vector<std::string> expectedCsvRows(const std::vector<Expected>& records) {
    std::vector<std::string> rows;
    for (const Expected& r : records) {
        const char* kind = r.type == kData      ? "raw"
                           : r.type == kEvent   ? "event"
                           : r.type == kCmdSend ? "cmd_send"
                           : r.type == kCmdRecv ? "cmd_recv"
                                                : nullptr;
        if (kind) rows.push_back(std::string(kind) + "," + hex(r.payload));
    }
    return rows;
}

class AppendAfterDeadSession : public ::testing::Test {
protected:
    void SetUp() override { BinRecordWriter::setClockForTesting(&ScriptedClock::read); }
    void TearDown() override { BinRecordWriter::setClockForTesting(nullptr); }

    // Appends the next session to `path` the way `how` says: the writer
    // opening it for update, or a finished capture exported onto it.
    enum class Appender { Writer, Export };
    void appendNextSession(const std::string& path, Appender how) {
        BinRecordWriter w;
        ScriptedClock::next = kNextOpen;
        if (how == Appender::Writer) {
            ASSERT_TRUE(w.open(path, true));
            const std::vector<std::int64_t> offsets = nextSession(w);
            w.close();
            // The capture recovery reads packets back at these offsets.
            std::ifstream in(path, std::ios::binary);
            const auto packets = nextSessionRecords();
            std::size_t k = 0;
            for (const Expected& r : packets) {
                if (r.type != kData) continue;
                BinRecord back;
                ASSERT_LT(k, offsets.size());
                ASSERT_TRUE(sensor::readBinRecordAt(in, offsets[k++], back));
                EXPECT_EQ(back.type, kData);
                EXPECT_EQ(back.payload, r.payload);
            }
            return;
        }
        const std::string finished = dir.file("finished.bin");
        ASSERT_TRUE(w.open(finished, false));
        nextSession(w);
        w.close();
        sensor::BinUpdate target = sensor::openBinForUpdate(path);
        ASSERT_EQ(sensor::capture_files::exportCapture(finished, target, path),
                  sensor::capture_files::ExportResult::Appended);
        target.close();
        fs::remove(finished);
    }

    TempDir dir;
};

struct TailCase {
    const char* what;
    // Bytes cut off the dead session's end, given its last record's size.
    std::size_t (*cut)(std::size_t lastRecord);
    bool torn;  // the tail ends inside a record
};

TEST_F(AppendAfterDeadSession, BothSessionsReadBackWhateverTheDeadTailLeft) {
    const TailCase tails[] = {
        {"tail as it was left", [](std::size_t) -> std::size_t { return 0; }, false},
        {"cut short by 1 byte", [](std::size_t) -> std::size_t { return 1; }, true},
        {"cut short by 5 bytes", [](std::size_t) -> std::size_t { return 5; }, true},
        {"all but 1 byte of the last record cut", [](std::size_t last) { return last - 1; }, true},
        {"cut between a STAMP record and its data record", [](std::size_t last) { return last; }, false},
    };
    for (const bool large : {false, true}) {
        const std::string deadPath = dir.file(large ? "dead_large.bin" : "dead.bin");
        const Bytes dead = deadSession(deadPath, large);
        std::istringstream deadStream(std::string(dead.begin(), dead.end()));
        const auto deadRecords = sensor::readBinRecords(deadStream);
        ASSERT_FALSE(deadRecords.empty());
        ASSERT_EQ(deadRecords.back().type, kData);
        ASSERT_EQ(deadRecords[deadRecords.size() - 2].type, kStamp);
        EXPECT_EQ(deadRecords.front().payload, headerPayload(0, 0)) << "a dead session's header stays zeroed";
        const std::size_t lastRecord = sensor::kBinRecordHeaderSize + deadRecords.back().payload.size();

        for (const TailCase& tail : tails) {
            for (const Appender how : {Appender::Writer, Appender::Export}) {
                SCOPED_TRACE(std::string(tail.what) + (large ? ", large session" : "") +
                             (how == Appender::Writer ? ", writer appends" : ", export appends"));
                const std::string path = dir.file("capture.bin");
                const std::size_t keep = dead.size() - tail.cut(lastRecord);
                writeFile(path, cutShort(dead, dead.size() - keep));
                std::size_t wholeEnd = 0;
                std::vector<Expected> want = wholeRecordsWithin(deadRecords, keep, wholeEnd);
                const auto next = nextSessionRecords();
                want.insert(want.end(), next.begin(), next.end());

                LogCapture log;
                appendNextSession(path, how);

                const auto got = sensor::readBinRecords(path);
                ASSERT_EQ(got.size(), want.size());
                for (std::size_t i = 0; i < want.size(); ++i) {
                    SCOPED_TRACE(i);
                    EXPECT_EQ(got[i].type, want[i].type);
                    EXPECT_EQ(got[i].value, want[i].value);
                    if (i > 0) {
                        EXPECT_EQ(got[i].payload, want[i].payload);
                    }
                }
                EXPECT_EQ(got[0].payload, headerPayload(kDeadFirstData, kNextLastData));
                const sensor::BinFileInfo info = sensor::readBinFileInfo(path);
                EXPECT_EQ(info.firstDataMs, kDeadFirstData);
                EXPECT_EQ(info.lastDataMs, kNextLastData);
                EXPECT_DOUBLE_EQ(info.durationSeconds, (kNextLastData - kDeadFirstData) / 1000.0);

                const std::string csv = dir.file("capture.csv");
                ASSERT_EQ(sensor::bin_to_csv(path, csv, {}), csv);
                EXPECT_EQ(csvKindsAndPayloads(csv), expectedCsvRows(want));

                const std::string logged = log.text();
                const auto dropped = static_cast<std::int64_t>(keep - wholeEnd);
                EXPECT_EQ(dropped > 0, tail.torn);
                const std::string warning = sensor::textBinTornRecordCut() + path + sensor::textBinBytesDropped(dropped);
                if (dropped > 0)
                    EXPECT_NE(logged.find(warning), std::string::npos) << logged;
                else
                    EXPECT_EQ(logged.find(sensor::textBinTornRecordCut()), std::string::npos) << logged;
            }
        }
    }
}

// A capture left after a kill is appended to again and again: each close
// keeps the first header spanning all of it.
TEST_F(AppendAfterDeadSession, LaterAppendsKeepTheDeadSessionInTheSpan) {
    const std::string path = dir.file("again.bin");
    const Bytes dead = deadSession(path, false);
    writeFile(path, cutShort(dead, 5));
    for (std::uint64_t run = 0; run < 3; ++run) {
        BinRecordWriter w;
        ScriptedClock::next = 20'000 + 1000 * run;
        ASSERT_TRUE(w.open(path, true));
        SessionScript(w).data(20'500 + 1000 * run, Bytes{1, 2, 3});
        w.close();
        EXPECT_EQ(sensor::readBinRecords(path).front().payload, headerPayload(kDeadFirstData, 20'500 + 1000 * run));
    }
}

// A session of one data record appended to `path`, and its bytes.
bool appendOneDataSession(const std::string& path) {
    BinRecordWriter w;
    ScriptedClock::next = 4000;
    if (!w.open(path, true)) return false;
    SessionScript(w).data(4100, Bytes{7, 7});
    w.close();
    return true;
}
Bytes oneDataSession() {
    return concat({record(kHeader, 4000, headerPayload(4100, 4100)), record(kData, 4100, {7, 7})});
}

struct ForeignCase {
    const char* what;
    Bytes bytes;
};

TEST_F(AppendAfterDeadSession, AFileThatIsNoCaptureKeepsEveryByteAndIsAppendedAtItsEnd) {
    const ForeignCase cases[] = {
        {"text", Bytes{'s', 'o', 'm', 'e', ' ', 'n', 'o', 't', 'e', 's', '\n', 'a', 'n', 'd', ' ', 'm', 'o', 'r',
                       'e', '\n'}},
        {"a header record of another length, torn", cutShort(record(kHeader, 5, Bytes(8, 1)), 3)},
        {"fewer bytes than a record head", Bytes{kHeader, 0, 0, 0, 0}},
        {"an event record first, torn", concat({record(kEvent, 5, Bytes(10, 'x')), Bytes{kData, 1, 2}})},
    };
    for (const ForeignCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("foreign.bin");
        writeFile(path, c.bytes);
        LogCapture log;
        ASSERT_TRUE(appendOneDataSession(path));
        EXPECT_EQ(readFile(path), concat({c.bytes, oneDataSession()}));
        EXPECT_EQ(log.text().find(sensor::textBinTornRecordCut()), std::string::npos);
    }
}

// A capture whose header record itself is torn holds nothing readable: it
// is cut to nothing and the new session becomes the whole file.
TEST_F(AppendAfterDeadSession, ATornHeaderRecordIsCutAndTheSessionStartsTheFile) {
    const std::string path = dir.file("torn_header.bin");
    writeFile(path, cutShort(record(kHeader, 5, headerPayload(0, 0)), 4));
    LogCapture log;
    ASSERT_TRUE(appendOneDataSession(path));
    EXPECT_EQ(readFile(path), oneDataSession());
    EXPECT_NE(log.text().find(sensor::textBinTornRecordCut() + path + sensor::textBinBytesDropped(25)),
              std::string::npos);
}

// A closed capture of `records` data records, its bytes.
Bytes closedCapture(const std::string& path, int records) {
    BinRecordWriter w;
    ScriptedClock::next = kDeadOpen;
    EXPECT_TRUE(w.open(path, false));
    SessionScript s(w);
    for (int i = 0; i < records; ++i) s.data(kDeadFirstData + i, packet(200, i));
    w.close();
    return readFile(path);
}

// `path` holds the bytes `kept` (its first header's times aside, which now
// span the new session too), then the next session, and reads to its end.
void expectKeptThenTheNextSession(const std::string& path, const Bytes& kept) {
    std::istringstream readable(std::string(kept.begin(), kept.end()));
    std::vector<Expected> want;
    for (const BinRecord& r : sensor::readBinRecords(readable)) want.push_back({r.type, r.value, r.payload});
    const auto next = nextSessionRecords();
    want.insert(want.end(), next.begin(), next.end());
    const Bytes now = readFile(path);
    ASSERT_GE(now.size(), kept.size());
    EXPECT_TRUE(std::equal(kept.begin() + 29, kept.end(), now.begin() + 29));
    const auto got = sensor::readBinRecords(path);
    ASSERT_EQ(got.size(), want.size());
    std::size_t wholeBytes = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].type, want[i].type) << i;
        if (i > 0) {
            EXPECT_EQ(got[i].payload, want[i].payload) << i;
        }
        wholeBytes += sensor::kBinRecordHeaderSize + got[i].payload.size();
    }
    EXPECT_EQ(wholeBytes, now.size()) << "the capture reads to its end";
}

// Bytes no torn write of this SDK leaves after the last whole record: they
// are moved byte for byte into a file beside the capture, and the session
// continues the capture after its last whole record.
struct DamageCase {
    const char* what;
    Bytes bytes;
    std::size_t damageAt;  // where the readable records end
};

std::vector<DamageCase> damageCases(const std::string& path) {
    std::vector<DamageCase> out;
    // A length field in the middle that runs past the end of the file.
    Bytes middle = closedCapture(path, 3000);
    const std::size_t record100 = 29 + 100 * (sensor::kBinRecordHeaderSize + 200);
    sensor::putLe32(middle.data() + record100 + 9, static_cast<std::uint32_t>(middle.size()));
    out.push_back({"a length at record 100 runs past the end", middle, record100});
    const Bytes emptyHeader = record(kHeader, 5, headerPayload(0, 0));
    const std::string text = "notes kept by hand after an empty header record\n";
    out.push_back({"a file that only begins like a capture", concat({emptyHeader, Bytes(text.begin(), text.end())}),
                   emptyHeader.size()});
    out.push_back({"a short tail of no record type", concat({emptyHeader, Bytes{0x55, 1, 2, 3, 4, 5}}),
                   emptyHeader.size()});
    out.push_back({"a head whose record is longer than any written",
                   concat({emptyHeader, cutShort(record(kData, 9, Bytes(sensor::kBinLargestRecord, 7)), 1)}),
                   emptyHeader.size()});
    out.push_back({"a torn record longer than any written",
                   concat({emptyHeader, cutShort(record(kData, 9, Bytes(2000, 7)), 500)}), emptyHeader.size()});
    return out;
}

TEST_F(AppendAfterDeadSession, BytesNoTornWriteLeavesAreMovedAsideNeverCut) {
    for (const DamageCase& c : damageCases(dir.file("original.bin"))) {
        for (const Appender how : {Appender::Writer, Appender::Export}) {
            SCOPED_TRACE(std::string(c.what) + (how == Appender::Writer ? ", writer appends" : ", export appends"));
            const std::string path = dir.file("damaged.bin");
            writeFile(path, c.bytes);
            const Bytes before(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(c.damageAt));

            LogCapture log;
            appendNextSession(path, how);

            const std::string aside = sensor::binSetAsideName(path, static_cast<std::int64_t>(c.damageAt));
            EXPECT_EQ(readFile(aside), Bytes(c.bytes.begin() + static_cast<std::ptrdiff_t>(c.damageAt), c.bytes.end()));
            expectKeptThenTheNextSession(path, before);
            const std::string logged = log.text();
            const auto moved = static_cast<std::int64_t>(c.bytes.size() - c.damageAt);
            EXPECT_NE(logged.find(sensor::textBinUnreadableMovedAside() + aside + sensor::textBinBytesMoved(moved)),
                      std::string::npos)
                << logged;
            EXPECT_EQ(logged.find(sensor::textBinTornRecordCut()), std::string::npos) << logged;
            fs::remove(aside);
        }
    }
}

// The bound of a torn record: the largest record written, head included.
TEST_F(AppendAfterDeadSession, ATornRecordUpToTheLargestWrittenIsCutOneBeyondIsKept) {
    const Bytes emptyHeader = record(kHeader, 5, headerPayload(0, 0));
    const Bytes config = record(kConfig, 6, Bytes(sensor::kBinConfigSize, 4));
    ASSERT_EQ(config.size(), sensor::kBinLargestRecord);
    const std::string path = dir.file("bound.bin");
    writeFile(path, concat({emptyHeader, cutShort(config, 1)}));
    {
        LogCapture log;
        ASSERT_TRUE(appendOneDataSession(path));
        EXPECT_EQ(readFile(path), concat({record(kHeader, 5, headerPayload(4100, 4100)), oneDataSession()}));
        EXPECT_NE(log.text().find(sensor::textBinTornRecordCut() + path +
                                  sensor::textBinBytesDropped(static_cast<std::int64_t>(config.size() - 1))),
                  std::string::npos);
        EXPECT_FALSE(fs::exists(sensor::binSetAsideName(path, static_cast<std::int64_t>(emptyHeader.size()))));
    }
    const Bytes longer = record(kData, 6, Bytes(sensor::kBinConfigSize + 1, 4));
    writeFile(path, concat({emptyHeader, cutShort(longer, 1)}));
    LogCapture log;
    ASSERT_TRUE(appendOneDataSession(path));
    EXPECT_EQ(readFile(sensor::binSetAsideName(path, static_cast<std::int64_t>(emptyHeader.size()))),
              cutShort(longer, 1));
}

// Zero bytes after the last record, whatever their length, are blocks the
// file grew by and never got before a crash: cut like a torn record, never
// read as records nor moved aside.
TEST_F(AppendAfterDeadSession, AZeroTailIsCutWhateverItsLength) {
    for (const std::size_t zeros : {std::size_t{1}, sensor::kBinRecordHeaderSize, std::size_t{4096}}) {
        for (const Appender how : {Appender::Writer, Appender::Export}) {
            SCOPED_TRACE(std::to_string(zeros) + " zero bytes" +
                         (how == Appender::Writer ? ", writer appends" : ", export appends"));
            const std::string path = dir.file("zeros.bin");
            const Bytes capture = closedCapture(path, 5);
            writeFile(path, concat({capture, Bytes(zeros, 0)}));

            LogCapture log;
            appendNextSession(path, how);

            expectKeptThenTheNextSession(path, capture);
            EXPECT_EQ(sensor::readBinRecords(path).front().payload, headerPayload(kDeadFirstData, kNextLastData));
            EXPECT_FALSE(fs::exists(sensor::binSetAsideName(path, static_cast<std::int64_t>(capture.size()))));
            const std::string logged = log.text();
            EXPECT_NE(logged.find(sensor::textBinTornRecordCut() + path +
                                  sensor::textBinBytesDropped(static_cast<std::int64_t>(zeros))),
                      std::string::npos)
                << logged;
            EXPECT_EQ(logged.find(sensor::textBinUnreadableMovedAside()), std::string::npos) << logged;
        }
    }
}

// An export onto a pipe (or a device) has no position to report: whole,
// it is a copy, never a failure that would keep the capture twice.
TEST_F(AppendAfterDeadSession, AnExportOntoAPipeIsACopy) {
    const std::string finished = dir.file("finished.bin");
    const Bytes capture = closedCapture(finished, 3);
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    sensor::BinUpdate target = sensor::openBinForUpdate(fifo);
    ASSERT_TRUE(target.isOpen());
    EXPECT_EQ(sensor::capture_files::exportCapture(finished, target, fifo),
              sensor::capture_files::ExportResult::Copied);
    target.close();
    Bytes got(capture.size() + 1);
    EXPECT_EQ(::read(reader, got.data(), got.size()), static_cast<ssize_t>(capture.size()));
    got.resize(capture.size());
    EXPECT_EQ(got, capture);
    ::close(reader);
}

// A first header that cannot be widened leaves the summary short of the
// new session: said, never dropped in silence.
TEST_F(AppendAfterDeadSession, AFirstHeaderThatCannotBeWidenedIsLogged) {
    const std::string path = dir.file("write_only.bin");
    closedCapture(path, 2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    LogCapture log;
    EXPECT_FALSE(sensor::widenFirstHeader(fd, {1, 2}, path));
    ::close(fd);
    EXPECT_NE(log.text().find(sensor::textBinFirstHeaderNotWidened() + path + ": " + std::strerror(EBADF)),
              std::string::npos);
}

// A name beside the capture that is taken is never written over.
TEST_F(AppendAfterDeadSession, ASetAsideNameThatIsTakenGetsTheNextOne) {
    const Bytes emptyHeader = record(kHeader, 5, headerPayload(0, 0));
    const std::string text = "text that is no record, kept whatever it is";
    const Bytes damaged = concat({emptyHeader, Bytes(text.begin(), text.end())});
    const std::string path = dir.file("taken.bin");
    const std::string first = sensor::binSetAsideName(path, static_cast<std::int64_t>(emptyHeader.size()));
    writeFile(first, Bytes{9, 9});
    writeFile(path, damaged);
    ASSERT_TRUE(appendOneDataSession(path));
    EXPECT_EQ(readFile(first), (Bytes{9, 9}));
    EXPECT_EQ(readFile(first + "-1"), Bytes(text.begin(), text.end()));
}

}  // namespace
