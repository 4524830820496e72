// The CSV conversion's delegate: parsed rows and the conversion's own rows
// share one stream without tearing each other, and nothing reaches the
// stream once the conversion has detached it.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/replay/CsvDelegate.h"
#include "core/replay/CsvRows.h"

namespace {

using namespace sensor;

// Fixture for one channel and one sample; `data` holds the addresses of `d` and `sample`, so it is
// only meaningful while this object lives and is not copied.
struct OneBatch {
    OneBatch() {
        std::strcpy(d.address, "AA:BB:CC:DD:EE:FF");
        d.type = 8;
        d.sampleRate = 250.0f;
        d.channelCount = 1;
        d.channelMask = 1;
        d.batchSamples = 1;
        sample.sampleIndex = 3;
        data = SensorData{3, 0, &d, &sample};
    }
    StreamDescriptor d;
    SensorSample sample;
    SensorData data;
};

// Splits on '\n' and drops the final empty piece, so "a\nb\n" yields two lines; a torn write would
// show up as a line matching no expected row.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// 500 calls with 4 batches each give 2000 parsed rows, and the main thread adds 500 of its own,
// for 2500 lines. Interleaved writes from the two threads would leave lines equal to neither row.
TEST(CsvDelegate, RowsFromBothSidesStayWholeLines) {
    std::ostringstream out;
    CsvDelegate delegate(&out);
    OneBatch batch;
    const std::vector<SensorData> batches(4, batch.data);
    const std::string ownRow = formatRawRow(0, "dev", std::vector<std::uint8_t>(64, 0xab));
    // Expected with time 0 because currentRecordTs is left at its initial value here.
    const std::string parsedRow = formatParsedRow(0, batch.data);

    std::thread parser([&] {
        for (int i = 0; i < 500; ++i) delegate.onSensorData(nullptr, batches);
    });
    for (int i = 0; i < 500; ++i) EXPECT_TRUE(delegate.writeRow(ownRow));
    parser.join();

    const auto lines = linesOf(out.str());
    ASSERT_EQ(lines.size(), 2500u);
    for (const auto& line : lines) ASSERT_TRUE(line == ownRow || line == parsedRow) << line;
    // rowCount counts parsed rows only: 2000, not 2500, since writeRow does not add to it.
    EXPECT_EQ(delegate.rowCount.load(), 2000u);
}

TEST(CsvDelegate, NothingReachesTheStreamAfterDetach) {
    std::ostringstream out;
    CsvDelegate delegate(&out);
    OneBatch batch;
    // Parsed rows take their time from currentRecordTs, so this row is expected as
    // formatParsedRow(1000, ...).
    delegate.currentRecordTs = 1000;
    delegate.onSensorData(nullptr, {batch.data});
    EXPECT_EQ(out.str(), formatParsedRow(1000, batch.data) + "\n");
    // After detach, onSensorData writes nothing, writeRow returns false, and rowCount stays at 1.
    delegate.detach();
    // A late call from the profile's loop.
    delegate.onSensorData(nullptr, {batch.data});
    EXPECT_FALSE(delegate.writeRow("late"));
    EXPECT_EQ(out.str(), formatParsedRow(1000, batch.data) + "\n");
    EXPECT_EQ(delegate.rowCount.load(), 1u);
}

}  // namespace
