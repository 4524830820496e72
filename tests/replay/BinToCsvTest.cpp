// bin_to_csv over hand-made capture files: the rows of each record kind, the
// derived CSV path, abort, refusals and the input left untouched.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../capture/CaptureTestSupport.h"
#include "ReplayTestSupport.h"
#include "BinConfig.h"
#include "core/replay/BinToCsv.h"
#include "core/replay/CsvRows.h"

namespace {

using namespace capture_test;
using sensor::bin_to_csv;

// Only address and name are set; every other field keeps its default.
Bytes configPayload(const std::string& address, const std::string& name) {
    sensor::BinConfig config;
    config.address = address;
    config.name = name;
    return sensor::serializeBinConfig(config);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Splits on '\n' alone, so a '\r' stays in the row for the check at 737. A last line without a
// line end is marked so that it fails any exact comparison.
std::vector<std::string> lines(const std::string& path) {
    const Bytes bytes = readFile(path);
    std::vector<std::string> out;
    std::string current;
    for (std::uint8_t b : bytes) {
        if (b == '\n') {
            out.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(b);
        }
    }
    if (!current.empty()) out.push_back(current + "<no line end>");
    return out;
}

// With TZ set to UTC, record times print as UTC from the epoch: 1500 ms becomes
// 1970-01-01T00:00:01.500000, and a whole second prints without a fraction.
class BinToCsv : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    TempDir dir;
    LogCapture log;
};

// Nine records give five rows. The config, the type 7 record and the unknown type 99 write none.
// The raw row before the config has an empty device, and the rows after it carry its address.
TEST_F(BinToCsv, EveryRecordKindGivesItsRow) {
    const std::string bin = dir.file("rec.bin");
    writeFile(bin, concat({
                       record(3, 0, headerPayload(1000, 3000)),
                       record(2, 1500, Bytes{0x08, 0x01}),  // before any configuration
                       record(1, 2000, configPayload("AA:BB:CC:DD:EE:01", "Band")),
                       record(6, 2000, text("stream_start")),
                       record(4, 2001, Bytes{0x01}),
                       record(5, 2002, Bytes{0x00}),
                       record(7, 2003, Bytes(8, 0)),
                       record(2, 3000, Bytes{0x08, 0x02, 0xff}),
                       record(99, 3001, Bytes{0x01}),
                   }));
    // An empty output path derives the CSV path next to the capture, and the result is that path.
    const std::string csv = bin_to_csv(bin, "", {});
    ASSERT_EQ(csv, dir.file("rec.csv"));
    const auto rows = lines(csv);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], sensor::csvHeader());
    EXPECT_EQ(rows[1], "1970-01-01T00:00:01.500000,,raw,0801,,,,,,");
    EXPECT_EQ(rows[2], "1970-01-01T00:00:02,AA:BB:CC:DD:EE:01,event,73747265616d5f7374617274,stream_start,,,,,");
    EXPECT_EQ(rows[3], "1970-01-01T00:00:02.001000,AA:BB:CC:DD:EE:01,cmd_send,01,GET_FEATURE_MAP,,,,,");
    EXPECT_EQ(rows[4], "1970-01-01T00:00:02.002000,AA:BB:CC:DD:EE:01,cmd_recv,00,,,,,,");
    EXPECT_EQ(rows[5], "1970-01-01T00:00:03,AA:BB:CC:DD:EE:01,raw,0802ff,,,,,,");
    for (const auto& row : rows) EXPECT_EQ(row.find('\r'), std::string::npos);
    EXPECT_NE(log.text().find("bin_to_csv: " + bin + " -> " + csv + " (5 rows)"), std::string::npos);
}

// The address holds a comma, quotes and a line break. It is written as one quoted field with
// doubled quotes, so the row gains no columns; only the split in `lines` makes it two.
TEST_F(BinToCsv, CraftedDeviceTextCannotAddColumnsOrRows) {
    const std::string bin = dir.file("evil.bin");
    writeFile(bin, concat({record(1, 0, configPayload("x,\"y\"\nz", "n")), record(2, 0, Bytes{0x01})}));
    const std::string csv = bin_to_csv(bin, dir.file("out.csv"), {});
    const auto rows = lines(csv);
    ASSERT_EQ(rows.size(), 3u);  // the quoted line break splits the raw row in the file
    EXPECT_EQ(rows[1] + "\n" + rows[2], "1970-01-01T00:00:00,\"x,\"\"y\"\"\nz\",raw,01,,,,,,");
}

TEST_F(BinToCsv, WithoutConfigurationTheDeviceColumnStaysEmpty) {
    const std::string bin = dir.file("bare");
    // Neither the file name, which has no extension, nor the 40-byte zero payload gives an
    // address; ".csv" is simply appended.
    writeFile(bin, concat({record(1, 0, Bytes(40, 0)), record(2, 0, Bytes{0x01})}));
    const std::string csv = bin_to_csv(bin, "", {});
    ASSERT_EQ(csv, dir.file("bare.csv"));
    const auto rows = lines(csv);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], "1970-01-01T00:00:00,,raw,01,,,,,,");
}

TEST_F(BinToCsv, ALaterConfigurationWaitsForThePacketsBeforeIt) {
    // EEG at 250 Hz, then the same sensor reconfigured to 500 Hz: every
    // packet must be parsed with the layout it was recorded under.
    sensor::BinConfig slow = replay_test::recordedSensor();
    sensor::BinConfig fast = slow;
    replay_test::entryOf(fast, replay_test::slot::kEeg)->sampleRate = 500;
    std::vector<Bytes> parts{record(1, 1000, sensor::serializeBinConfig(slow))};
    for (int i = 1; i <= 200; ++i) parts.push_back(record(2, 1000 + i, replay_test::eegPacket(i)));
    parts.push_back(record(1, 2000, sensor::serializeBinConfig(fast)));
    for (int i = 1; i <= 200; ++i) parts.push_back(record(2, 2000 + i, replay_test::eegPacket(i)));
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    const std::string bin = dir.file("reconfigured.bin");
    writeFile(bin, all);

    const std::string csv = bin_to_csv(bin, "", {});
    ASSERT_EQ(csv, dir.file("reconfigured.csv"));
    std::map<std::string, int> eegRowsByRate;
    // Counts parsed NTF_EEG rows by the five characters after ",NTF_EEG,". 200 packets × two
    // samples gives 400 rows at each rate.
    for (const auto& row : lines(csv))
        if (row.find(",parsed,,NTF_EEG,") != std::string::npos)
            ++eegRowsByRate[row.substr(row.find(",NTF_EEG,") + 9, 5)];
    // Two samples a packet, a batch a sample.
    EXPECT_EQ(eegRowsByRate, (std::map<std::string, int>{{"250.0", 400}, {"500.0", 400}}));
}

TEST(DefaultCsvPath, ReplacesOnlyTheFileExtension) {
    const struct {
        const char* bin;
        const char* csv;
    } cases[] = {
        {"data/rec.bin", "data/rec.csv"},
        {"data.old/rec", "data.old/rec.csv"},
        {"data.old\\rec", "data.old\\rec.csv"},
        {"rec.tar.bin", "rec.tar.csv"},
        {"rec", "rec.csv"},
        {"rec.bin", "rec.csv"},
    };
    // Only the last path component's last extension is replaced. A dot in a directory is ignored,
    // a backslash also ends a directory, and a name without an extension gets ".csv" appended.
    for (const auto& c : cases) EXPECT_EQ(sensor::defaultCsvPath(c.bin), c.csv) << c.bin;
}

TEST_F(BinToCsv, EarlyFailuresWriteNothing) {
    // Each early failure returns an error string: an empty path, a missing file and a two-byte
    // file too short to hold a record.
    EXPECT_EQ(bin_to_csv("", "", {}), "Error: bin file not found: ");
    const std::string missing = dir.file("missing.bin");
    EXPECT_EQ(bin_to_csv(missing, "", {}), "Error: bin file not found or empty: " + missing);
    EXPECT_FALSE(fs::exists(dir.file("missing.csv")));
    const std::string cut = dir.file("cut.bin");
    writeFile(cut, Bytes{0x02, 0x00});
    EXPECT_EQ(bin_to_csv(cut, "", {}), "Error: bin file not found or empty: " + cut);
    const std::string bin = dir.file("ok.bin");
    writeFile(bin, record(2, 0, Bytes{0x01}));
    const std::string noDir = dir.file("no/such/dir.csv");
    // A capture that can be read but a CSV path that cannot be opened is reported as its own
    // error.
    EXPECT_EQ(bin_to_csv(bin, noDir, {}), "Error: cannot open csv file: " + noDir);
}

TEST_F(BinToCsv, ExportOntoTheCaptureItselfIsRefusedAndTouchesNothing) {
    // A capture that happens to carry the ".csv" extension, derived or given.
    const std::string bin = dir.file("x.csv");
    const Bytes content = concat({record(1, 0, configPayload("AA", "n")), record(2, 5, Bytes{0x01, 0x02})});
    writeFile(bin, content);
    // The derived path, the same path and a path through "./" all name the capture itself. Each is
    // refused, and the capture's bytes stay as they were.
    for (const std::string& target : {std::string(), bin, dir.path() + "/./x.csv"}) {
        const std::string result = bin_to_csv(bin, target, {});
        EXPECT_EQ(result.rfind("Error: ", 0), 0u) << result;
        EXPECT_EQ(readFile(bin), content);
    }
    // A hard link is another name for the same file and is refused as well.
    fs::create_hard_link(bin, dir.file("link.csv"));
    EXPECT_EQ(bin_to_csv(bin, dir.file("link.csv"), {}).rfind("Error: ", 0), 0u);
    EXPECT_EQ(readFile(bin), content);
}

TEST_F(BinToCsv, AbortMidFileLeavesTheRowsWrittenSoFar) {
    const std::string bin = dir.file("long.bin");
    std::vector<Bytes> parts;
    for (int i = 0; i < 10; ++i) parts.push_back(record(2, 1000 * i, Bytes{static_cast<std::uint8_t>(i)}));
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    writeFile(bin, all);
    std::atomic<int> asked{0};
    const std::string csv = dir.file("long.csv");
    // The abort callback is asked once before each record, and the count first exceeds 4 on the
    // fifth call. Four rows are written, the last from the record at 3000 ms, and no summary line
    // is logged.
    EXPECT_EQ(bin_to_csv(bin, csv, [&] { return ++asked > 4; }), "Error: aborted");
    EXPECT_EQ(asked.load(), 5);
    const auto rows = lines(csv);
    ASSERT_EQ(rows.size(), 5u);  // header and four rows, each whole
    EXPECT_EQ(rows[4], "1970-01-01T00:00:03,,raw,03,,,,,,");
    EXPECT_EQ(log.text().find("bin_to_csv:"), std::string::npos);
}

TEST_F(BinToCsv, ExistingCsvIsTruncated) {
    const std::string bin = dir.file("r.bin");
    writeFile(bin, record(2, 0, Bytes{0x01}));
    const std::string csv = dir.file("r.csv");
    // The 5000 stale bytes are gone: only the header and one row remain.
    writeFile(csv, Bytes(5000, 'z'));
    ASSERT_EQ(bin_to_csv(bin, csv, {}), csv);
    EXPECT_EQ(lines(csv).size(), 2u);
}

}  // namespace
