// CSV export of captures recorded from a live session of a virtual sensor:
// the parsed rows are the batches the live profile delivered, a data packet
// before the first configuration gives its raw row only, and an abort in
// the middle of parsing leaves whole rows behind.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "../capture/CaptureTestSupport.h"
#include "BinReader.h"
#include "DataFixture.h"
#include "NameTables.h"
#include "core/replay/BinToCsv.h"

namespace datatest {
namespace {

using Row = std::vector<std::string>;

// The rows of a CSV text, fields unquoted; `whole` turns false when a line
// lacks its end or a quote stays open.
std::vector<Row> parseCsv(const std::string& text, bool& whole) {
    std::vector<Row> rows;
    Row row;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
        } else if (c == '\n') {
            row.push_back(field);
            field.clear();
            rows.push_back(row);
            row.clear();
        } else {
            field += c;
        }
    }
    whole = !quoted && field.empty() && row.empty();
    return rows;
}

std::vector<Row> readCsv(const std::string& path) {
    const auto bytes = capture_test::readFile(path);
    bool whole = false;
    auto rows = parseCsv(std::string(bytes.begin(), bytes.end()), whole);
    EXPECT_TRUE(whole) << path << " ends inside a row";
    for (const auto& row : rows) EXPECT_EQ(row.size(), 10u) << "a row of " << row.size() << " fields";
    return rows;
}

// Rows of one kind ("raw", "parsed", ...), by the text of column 5.
std::map<std::string, int> countByDetail(const std::vector<Row>& rows, const std::string& kind) {
    std::map<std::string, int> counts;
    for (const auto& row : rows)
        if (row.size() == 10 && row[2] == kind) ++counts[row[4]];
    return counts;
}

int countKind(const std::vector<Row>& rows, const std::string& kind) {
    int n = 0;
    for (const auto& row : rows) n += row.size() == 10 && row[2] == kind;
    return n;
}

void writeRecords(const std::string& path, const std::vector<sensor::BinRecord>& records) {
    capture_test::Bytes out;
    for (const auto& r : records) {
        const auto bytes = capture_test::record(r.type, r.value, r.payload);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    capture_test::writeFile(path, out);
}

// onSensorData that can be held, as a slow application would hold it.
class HeldListener : public DataListener {
public:
    void onSensorData(std::shared_ptr<sensor::SensorProfile> p, const std::vector<sensor::SensorData>& d) override {
        {
            std::unique_lock lock(holdMutex);
            if (hold) {
                held = true;
                released.wait(lock, [&] { return !hold; });
            }
        }
        DataListener::onSensorData(std::move(p), d);
    }
    void setHold(bool on) {
        {
            std::lock_guard lock(holdMutex);
            hold = on;
        }
        released.notify_all();
    }
    bool isHeld() {
        std::lock_guard lock(holdMutex);
        return held;
    }

private:
    std::mutex holdMutex;
    std::condition_variable released;
    bool hold = false;
    bool held = false;
};

class CsvSession : public DataTest {
protected:
    void SetUp() override {
        data = heldListener;
        DataTest::SetUp();
        bin = (logDir / "session.bin").string();
    }

    // A session of `modelKey` recorded into `bin`: connect, init, stream
    // until every stream delivered a few batches, stop, disconnect. With
    // `slowAtStop` the application holds a batch while packets pile up
    // behind it and the stop is asked for meanwhile.
    void recordSession(const std::string& modelKey, bool slowAtStop = false) {
        const std::string address = "C0:11:22:33:72:01";
        sensor = addSensor(sim::models::byKey(modelKey), address);
        auto profile = profileOf(address);
        ASSERT_TRUE(profile);
        profile->requestCapturePath(bin);
        ASSERT_TRUE(connect(profile));
        const auto init = runInit(profile, 1);
        ASSERT_TRUE(init.ok) << init.text;
        ASSERT_TRUE(start(profile).ok);
        const std::uint64_t startedUs = sensor->firmware()->nowUs();
        ASSERT_TRUE(pollUntil(
            [&] { return sensor->firmware()->nowUs() - startedUs > 1'500'000 && data->totalBatches() > 50; }, 20s));
        if (slowAtStop) {
            heldListener->setHold(true);
            ASSERT_TRUE(pollUntil([&] { return heldListener->isHeld() && profile->rawQueueSize() >= 5; }, 10s));
            Answers stopped;
            // The unsubscription waits on its caller's thread for the parser.
            std::thread stopping([&] { profile->stopDataNotification(0, stopped.make()); });
            const bool sensorStopped = pollUntil([&] { return !sensor->firmware()->streaming(); }, 10s);
            heldListener->setHold(false);
            stopping.join();
            ASSERT_TRUE(sensorStopped);
            ASSERT_TRUE(stopped.waitFor(1));
            ASSERT_TRUE(stopped.first().ok) << stopped.first().text;
        } else {
            ASSERT_TRUE(stop(profile).ok);
        }
        ASSERT_TRUE(disconnect(profile));
        for (const auto& [type, n] : liveBatches()) ASSERT_GT(n, 0) << type;
        ASSERT_GE(liveBatches().size(), 2u) << "a session of several streams";
    }

    // Batches the live session delivered, by data-type name.
    std::map<std::string, int> liveBatches() {
        std::map<std::string, int> out;
        for (int type = 0; type < 64; ++type)
            if (const int n = data->batchesOf(type)) out[sensor::notifyTypeName(type)] = n;
        return out;
    }

    std::shared_ptr<HeldListener> heldListener = std::make_shared<HeldListener>();
    std::string bin;
};

TEST_F(CsvSession, ParsedRowsAreTheBatchesTheLiveSessionDelivered) {
    recordSession("new-patch");
    const std::string csv = sensor::bin_to_csv(bin, "", {});
    ASSERT_EQ(csv, (logDir / "session.csv").string());
    const auto rows = readCsv(csv);
    ASSERT_FALSE(rows.empty());

    EXPECT_EQ(countByDetail(rows, "parsed"), liveBatches());
    const auto records = sensor::readBinRecords(bin);
    int dataRecords = 0;
    for (const auto& r : records) dataRecords += r.type == 2;
    EXPECT_EQ(countKind(rows, "raw"), dataRecords);
    for (const auto& row : rows) {
        if (row[2] != "parsed") continue;
        EXPECT_EQ(row[1], "C0:11:22:33:72:01");
        EXPECT_NE(row[9].find("|lost=False"), std::string::npos) << row[9];
    }
    // The log line counts every row but the header.
    EXPECT_NE(allLogs().find("bin_to_csv: " + bin + " -> " + csv + " (" + std::to_string(rows.size() - 1) + " rows)"),
              std::string::npos);
}

TEST_F(CsvSession, DataBeforeTheFirstConfigurationGivesItsRawRowOnly) {
    recordSession("new-headband");
    auto records = sensor::readBinRecords(bin);
    std::size_t firstData = 0;
    while (firstData < records.size() && records[firstData].type != 2) ++firstData;
    ASSERT_LT(firstData, records.size());
    // The same packet once more, ahead of everything.
    sensor::BinRecord early = records[firstData];
    early.value = records.front().value;
    records.insert(records.begin(), early);
    const std::string moved = (logDir / "early.bin").string();
    writeRecords(moved, records);

    const auto rows = readCsv(sensor::bin_to_csv(moved, "", {}));
    ASSERT_GT(rows.size(), 1u);
    EXPECT_EQ(rows[1][2], "raw");
    EXPECT_EQ(rows[1][1], "") << "no device before the configuration";
    EXPECT_EQ(countByDetail(rows, "parsed"), liveBatches());
}

// What the sensor sent before it stopped is delivered even when the
// application was slow and the packets still waited in the queue when the
// stop was asked for: the capture holds no batch the live session missed.
TEST_F(CsvSession, PacketsQueuedBehindASlowApplicationAtTheStopAreDelivered) {
    recordSession("new-patch", true);
    EXPECT_EQ(countByDetail(readCsv(sensor::bin_to_csv(bin, "", {})), "parsed"), liveBatches());
}

TEST_F(CsvSession, PacketsQueuedBehindASlowApplicationAtTheUnsubscriptionAreDelivered) {
    recordSession("new-headband", true);
    EXPECT_EQ(countByDetail(readCsv(sensor::bin_to_csv(bin, "", {})), "parsed"), liveBatches());
}

TEST_F(CsvSession, AbortWhileParsingLeavesWholeRows) {
    recordSession("new-patch");
    const auto records = sensor::readBinRecords(bin);
    std::atomic<std::size_t> asked{0};
    const std::string csv = (logDir / "cut.csv").string();
    EXPECT_EQ(sensor::bin_to_csv(bin, csv, [&] { return ++asked > records.size() / 2; }), "Error: aborted");
    const auto rows = readCsv(csv);
    ASSERT_GT(rows.size(), 1u);
    EXPECT_GT(countKind(rows, "raw"), 0);
    EXPECT_LT(countKind(rows, "raw"), static_cast<int>(records.size() / 2) + 1);
    EXPECT_EQ(allLogs().find("bin_to_csv:"), std::string::npos);
}

}  // namespace
}  // namespace datatest
