// Reading capture files back: damaged tails, offsets, the file summary and
// the walk that finds where the whole records end.
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "BinConfig.h"
#include "BinReader.h"
#include "CaptureTestSupport.h"

using namespace capture_test;
using sensor::BinRecord;

namespace {

// put writes the bytes into the test's own temporary folder and returns the path. Reusing a name
// overwrites the earlier file.
class BinReaderTest : public ::testing::Test {
protected:
    std::string put(const std::string& name, const Bytes& bytes) {
        const std::string path = dir.file(name);
        writeFile(path, bytes);
        return path;
    }
    TempDir dir;
};

// A record is a 13-byte head plus its payload, giving sizes 29, 16 and 19. The data record starts
// at 29, the event at 45, and the file is 64 bytes.
Bytes threeRecords() {
    return concat({record(kHeader, 1, headerPayload(0, 0)), record(kData, 2, Bytes{1, 2, 3}),
                   record(kEvent, 3, Bytes{'a', 'b', 'c', 'd', 'e', 'f'})});
}

TEST_F(BinReaderTest, ReadsEveryRecordInOrder) {
    const auto records = sensor::readBinRecords(put("three.bin", threeRecords()));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].type, kData);
    EXPECT_EQ(records[1].value, 2u);
    EXPECT_EQ(records[1].payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(records[2].payload.size(), 6u);
}

// A missing file and an empty one give the same default summary, in which -1 marks serviceKind and
// connectionLatency as unknown.
TEST_F(BinReaderTest, MissingOrEmptyFileGivesNothing) {
    EXPECT_TRUE(sensor::readBinRecords(dir.file("absent.bin")).empty());
    const std::string empty = put("empty.bin", {});
    EXPECT_TRUE(sensor::readBinRecords(empty).empty());
    for (const std::string& path : {empty, dir.file("absent.bin")}) {
        const sensor::BinFileInfo info = sensor::readBinFileInfo(path);
        EXPECT_EQ(info.durationSeconds, 0.0);
        EXPECT_FALSE(info.hasConfig);
        EXPECT_EQ(info.serviceKind, -1);
        EXPECT_EQ(info.deviceInfo.connectionLatency, -1);
    }
}

TEST_F(BinReaderTest, DamagedTailKeepsEveryCompleteRecordBeforeIt) {
    const Bytes whole = threeRecords();
    // The event is the last record: 64 - 13 - 6 = 45.
    const std::size_t lastStart = whole.size() - 13 - 6;
    Bytes hugeLength = whole;
    // The 32-bit payload length sits at byte 9 of a head. One past kBinMaxPayload must be refused
    // before any read.
    sensor::putLe32(hugeLength.data() + lastStart + 9, sensor::kBinMaxPayload + 1);
    Bytes forgedLength = whole;  // claims 64 MiB that the file does not hold
    sensor::putLe32(forgedLength.data() + lastStart + 9, sensor::kBinMaxPayload);
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"5 bytes into the last header", Bytes(whole.begin(), whole.begin() + lastStart + 5)},
        {"3 bytes short of the last payload", Bytes(whole.begin(), whole.end() - 3)},
        {"length above 64 MiB", hugeLength},
        {"length beyond the end of the file", forgedLength},
    };
    // In every case the first two records are whole and the third is unusable, so both reader
    // forms must stop after two.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto records = sensor::readBinRecords(put("damaged.bin", c.bytes));
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[1].payload, (Bytes{1, 2, 3}));
        // The stream overload must agree with the path overload.
        std::istringstream stream(std::string(c.bytes.begin(), c.bytes.end()));
        EXPECT_EQ(sensor::readBinRecords(stream).size(), 2u);
    }
}

TEST_F(BinReaderTest, RecordAtOffsetRecoversFromBadPositions) {
    const Bytes whole = threeRecords();
    std::ifstream in(put("at.bin", whole), std::ios::binary);
    BinRecord rec;
    // An offset past the end, 4 bytes before the end (less than a 13-byte head) and a negative
    // offset are all refused.
    EXPECT_FALSE(sensor::readBinRecordAt(in, static_cast<std::int64_t>(whole.size()) + 100, rec));
    EXPECT_FALSE(sensor::readBinRecordAt(in, static_cast<std::int64_t>(whole.size()) - 4, rec));
    EXPECT_FALSE(sensor::readBinRecordAt(in, -1, rec));
    // The three refused reads must not leave the stream unable to serve this one.
    ASSERT_TRUE(sensor::readBinRecordAt(in, 29, rec));  // same stream, good offset
    EXPECT_EQ(rec.type, kData);
    EXPECT_EQ(rec.payload, (Bytes{1, 2, 3}));
    // A position off a record boundary reads whatever is there; the caller
    // checks the type.
    ASSERT_TRUE(sensor::readBinRecordAt(in, 13, rec));
    // Offset 13 lands in the header's 16 zero payload bytes, which read as a head of type 0 with a
    // zero-length payload.
    EXPECT_EQ(rec.type, 0);
    ASSERT_TRUE(sensor::readBinRecordAt(in, 0, rec));
    EXPECT_EQ(rec.type, kHeader);

    // A stream that was never opened is refused.
    std::ifstream closed;
    EXPECT_FALSE(sensor::readBinRecordAt(closed, 0, rec));
}

TEST_F(BinReaderTest, RecordAtOffsetRefusesTruncatedPayload) {
    Bytes bytes = threeRecords();
    bytes.pop_back();
    std::ifstream in(put("short.bin", bytes), std::ios::binary);
    BinRecord rec;
    // With the last byte gone, the event at 45 has only 5 of its 6 payload bytes and is refused.
    // The data record at 29 is still read.
    EXPECT_FALSE(sensor::readBinRecordAt(in, 29 + 16, rec));
    EXPECT_TRUE(sensor::readBinRecordAt(in, 29, rec));
}

// The expected duration in seconds and the first and last data times in ms.
struct DurationCase {
    const char* what;
    Bytes file;
    double seconds;
    std::uint64_t first, last;
};

TEST_F(BinReaderTest, DurationComesFromFirstAcceptableHeaderElseFromData) {
    // The data times span 2000 to 2500, 0.5 s. The event at 9000 between them is not data and must
    // not widen the span.
    const Bytes data = concat({record(kData, 2000, {1}), record(kEvent, 9000, {}), record(kData, 2500, {2})});
    const DurationCase cases[] = {
        {"header wins over data", concat({record(kHeader, 1, headerPayload(1000, 61000)), data}), 60.0, 1000,
         61000},
        {"zero header falls back to data", concat({record(kHeader, 1, headerPayload(0, 0)), data}), 0.5, 2000,
         2500},
        {"reversed header is ignored", concat({record(kHeader, 1, headerPayload(5000, 4000)), data}), 0.5,
         2000, 2500},
        {"short header is ignored", concat({record(kHeader, 1, Bytes(15, 1)), data}), 0.5, 2000, 2500},
        {"first acceptable header of two",
         concat({record(kHeader, 1, headerPayload(0, 0)), data, record(kHeader, 2, headerPayload(100, 1100)),
                 record(kHeader, 3, headerPayload(100, 9100))}),
         1.0, 100, 1100},
        {"no header, no data", record(kEvent, 1, {}), 0.0, 0, 0},
        {"data going back in time", concat({record(kData, 3000, {1}), record(kData, 2000, {2})}), 0.0, 0, 0},
        {"a single data record", record(kData, 3000, {1}), 0.0, 3000, 3000},
    };
    // Only the first header with a full 16-byte, non-zero, non-reversed payload is used, and it
    // gives duration, first and last. Otherwise the data gives them: times going backwards give 0
    // throughout, and one record gives its time at both ends with 0 s.
    for (const DurationCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto info = sensor::readBinFileInfo(put("duration.bin", c.file));
        EXPECT_DOUBLE_EQ(info.durationSeconds, c.seconds);
        EXPECT_EQ(info.firstDataMs, c.first);
        EXPECT_EQ(info.lastDataMs, c.last);
        EXPECT_FALSE(info.hasConfig);
    }
}

// The summary skips the 287-byte block and the one with a broken magic. It takes the first that
// parses and ignores the later one with another address. The duration still comes from the header:
// 20 - 10 = 10 ms = 0.01 s.
TEST_F(BinReaderTest, SummaryTakesFirstParsableConfigBlock) {
    sensor::BinConfig good;
    good.address = "AA:BB:CC:DD:EE:FF";
    good.name = "Nimbex 7";
    good.standardServiceUuid = true;
    good.imu13Channels = true;
    good.ppgMode = 2;
    good.serviceKind = 1;
    good.featureMap = -5;
    good.notifySwitchMask = 0x1234;
    good.deviceInfo.emgChannels = 8;
    good.deviceInfo.emgSampleRate = 1000;
    good.channels.push_back({1000.0, 0.5, 0xFF, 8, 5, 8, 1, 16, 1, 10, 10, 0});
    sensor::BinConfig later = good;
    later.address = "11:22:33:44:55:66";

    Bytes badMagic = sensor::serializeBinConfig(good);
    badMagic[0] = 'X';
    const Bytes shortBlock(287, 0);
    const Bytes file = concat({record(kHeader, 1, headerPayload(10, 20)), record(kConfig, 2, shortBlock),
                               record(kConfig, 3, badMagic), record(kConfig, 4, sensor::serializeBinConfig(good)),
                               record(kConfig, 5, sensor::serializeBinConfig(later))});
    const auto info = sensor::readBinFileInfo(put("config.bin", file));
    ASSERT_TRUE(info.hasConfig);
    EXPECT_EQ(info.address, good.address);
    EXPECT_EQ(info.name, good.name);
    EXPECT_EQ(info.version, 4u);
    EXPECT_TRUE(info.standardServiceUuid);
    EXPECT_FALSE(info.genericSensor);
    EXPECT_TRUE(info.imu13Channels);
    EXPECT_EQ(info.ppgMode, 2);
    EXPECT_EQ(info.serviceKind, 1);
    EXPECT_EQ(info.featureMap, -5);
    EXPECT_EQ(info.notifySwitchMask, 0x1234);
    EXPECT_EQ(info.channels, good.channels);
    EXPECT_EQ(info.deviceInfo.emgChannels, 8);
    EXPECT_EQ(info.deviceInfo.emgSampleRate, 1000);
    EXPECT_DOUBLE_EQ(info.durationSeconds, 0.01);
}

// A stamp record's 8-byte payload comes back as raw bytes like any other.
TEST_F(BinReaderTest, StampRecordsReadBackLikeAnyOther) {
    Bytes stamp(8);
    sensor::putLe64(stamp.data(), 123456789);
    const auto records = sensor::readBinRecords(
        put("stamp.bin", concat({record(kStamp, 5, stamp), record(kData, 5, {7})})));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(sensor::getLe64(records[0].payload.data()), 123456789u);
}

// The walk an update makes reads the file in 1 MiB pieces: a record head
// cut by a piece's end, a payload longer than a piece and a torn tail must
// end it where the reader's own walk ends, with the span of the data times.
TEST_F(BinReaderTest, WholeRecordWalkEndsWhereTheReaderStops) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    // One payload longer than a whole piece, so a record must span a piece boundary.
    const Bytes longPayload(kPiece + 100, 0x33);
    for (std::size_t into = 0; into <= sensor::kBinRecordHeaderSize; ++into) {
        SCOPED_TRACE(into);
        // A filler places the head of the next record `into` bytes before the
        // first piece ends.
        const Bytes head = record(kHeader, 1, headerPayload(0, 0));
        // The head's 29 bytes plus the filler record's 13-byte head and payload end at kPiece -
        // into. So into = 0 puts the next head right on the boundary, and into = 13 ends it there.
        const std::size_t filler = kPiece - into - head.size() - sensor::kBinRecordHeaderSize;
        const Bytes whole = concat({head, record(kData, 500, Bytes(filler, 1)), record(kData, 300, Bytes{2, 3}),
                                    record(kEvent, 9999, longPayload), record(kData, 700, Bytes{4}),
                                    record(kData, 0, Bytes{5})});
        // torn 0 keeps the whole 33-byte trailing record; 1 and 9 keep only that many bytes of its
        // 13-byte head.
        for (const std::size_t torn : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
            Bytes bytes = concat({whole, record(kData, 100, Bytes(20, 6))});
            bytes.resize(whole.size() + (torn == 0 ? 33 : torn));
            const std::string path = put("walk.bin", bytes);
            // The end the reader reached: the sum of the head and payload sizes of the records it
            // returned.
            std::size_t readerEnd = 0;
            for (const BinRecord& r : sensor::readBinRecords(path))
                readerEnd += sensor::kBinRecordHeaderSize + r.payload.size();

            // scanWholeRecords walks a raw descriptor up to the size it is given.
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const sensor::BinWholeRecords found =
                sensor::scanWholeRecords(fd, static_cast<std::int64_t>(bytes.size()));
            ::close(fd);
            EXPECT_FALSE(found.readFailed);
            EXPECT_EQ(found.end, static_cast<std::int64_t>(readerEnd));
            EXPECT_EQ(found.end, static_cast<std::int64_t>(torn == 0 ? bytes.size() : whole.size()));
            // Zero is no time: the earliest is the second data record's.
            EXPECT_EQ(found.data.firstMs, torn == 0 ? 100u : 300u);
            // lastMs stays 700 even when the whole trailing record at 100 counts, so it is the
            // latest data time, not the last record's. The event at 9999 is not data.
            EXPECT_EQ(found.data.lastMs, 700u);
        }
    }
}

}  // namespace
