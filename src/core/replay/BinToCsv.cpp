/*
 * Converts one capture file to CSV by reading every record up front, writing the header, then
 * walking the records in order. Raw, event and command records become rows at once through the
 * delegate, while the first configuration that parses creates a replay profile whose data loop
 * sends parsed rows back through the same delegate. Each later configuration waits for the parser
 * to drain before it is applied. After the loop the profile is drained under a deadline, then
 * finish ends the session, detaches the delegate and closes the stream; a scope guard runs finish
 * on any early exit, and finish acts only once.
 */
#include "BinToCsv.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "BinReplay.h"
#include "CsvDelegate.h"
#include "CsvRows.h"
#include "core/foundation/BinConfig.h"
#include "core/foundation/BinReader.h"
#include "core/foundation/Logger.h"
#include "core/profile/SensorProfileImpl.h"

namespace sensor {

namespace {

constexpr const char* kTag = "BinReplay";

// Steady clock, used only for drain deadlines, so a change of wall-clock time neither shortens nor
// stretches the waits.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleepMs(std::int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// No packet queued and none in the parser's hands.
bool drained(SensorProfileImpl& profile) { return profile.isRawQueueEmpty() && profile.isParserIdle(); }

// Any error, such as a CSV path that does not exist yet, counts as not the same file, so a fresh
// CSV path is accepted.
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

// The virtual profile's device record: the capture's address, and its name
// (the address when the name is empty).
BLEDevice exportDevice(const BinConfig& config) {
    BLEDevice device;
    copyTextField(device.address, config.address);
    copyTextField(device.name, config.name.empty() ? config.address : config.name);
    return device;
}

}  // namespace

// Only a dot after the last separator counts: "a/b.c/x.bin" gives "a/b.c/x.csv", while "a/b.c/x"
// keeps its stem and gives "a/b.c/x.csv" too.
std::string defaultCsvPath(const std::string& binPath) {
    const auto point = binPath.find_last_of('.');
    const auto separator = binPath.find_last_of("/\\");
    std::string stem = binPath;
    if (point != std::string::npos && (separator == std::string::npos || point > separator))
        stem.resize(point);
    return stem + ".csv";
}

std::string bin_to_csv(const std::string& binPath, const std::string& csvPathIn, CsvAbortQuery abortQuery) {
    // With an empty path, nothing follows the message prefix.
    if (binPath.empty()) return "Error: bin file not found: " + binPath;
    const std::string csvPath = csvPathIn.empty() ? defaultCsvPath(binPath) : csvPathIn;

    // All records are read before the CSV is opened, so an unreadable or empty capture never
    // truncates an existing CSV.
    const std::vector<BinRecord> records = readBinRecords(binPath);
    if (records.empty()) return "Error: bin file not found or empty: " + binPath;
    // Opening for writing truncates: never let that be the capture itself.
    if (sameFile(binPath, csvPath)) return "Error: csv path is the bin file itself: " + csvPath;

    std::ofstream out(csvPath, std::ios::out | std::ios::trunc);
    if (!out.is_open()) return "Error: cannot open csv file: " + csvPath;
    out << csvHeader() << '\n';

    const auto delegate = std::make_shared<CsvDelegate>(&out);
    std::shared_ptr<SensorProfileImpl> profile;
    std::string device;
    // Counts only the rows written here; parsed rows are added from the delegate's counter at the
    // end.
    std::uint64_t rows = 0;

    // An empty abortQuery never aborts.
    const auto aborted = [&] { return abortQuery && abortQuery(); };
    const auto writeRow = [&](const std::string& row) {
        // writeRow answers false once the delegate is detached, so such rows are not counted.
        if (delegate->writeRow(row)) ++rows;
    };
    // Ends the parsing before the file goes: no parsed row after this. Runs
    // once, also when an exception leaves early.
    bool finished = false;
    const auto finish = [&] {
        // std::exchange marks it finished and returns the old flag, so the second call (explicit
        // call, then the guard's destructor) does nothing.
        if (std::exchange(finished, true)) return;
        // Order matters: the session ends, then detach waits for any row in progress under the
        // delegate's mutex, and only then is the stream closed.
        if (profile) profile->endReplaySession();
        delegate->detach();
        out.close();
    };
    // Declared after out, delegate and profile, so it is destroyed first and runs finish while
    // they still exist.
    struct FinishOnExit {
        const std::function<void()> run;
        ~FinishOnExit() { run(); }
    } finishOnExit{finish};

    for (const BinRecord& record : records) {
        if (aborted()) {
            finish();
            return "Error: aborted";
        }
        // Set before the record is handled, so parsed rows delivered meanwhile carry the time of
        // the record taken up last.
        delegate->currentRecordTs.exchange(record.value);
        const std::span<const std::uint8_t> payload(record.payload);
        switch (static_cast<BinRecordType>(record.type)) {
            case BinRecordType::CONFIG: {
                BinConfig config;
                // A configuration that does not parse is skipped without a row.
                if (!parseBinConfig(payload, config)) break;
                // The device text comes from the first parsed configuration and labels all later
                // raw, event and command rows.
                if (!profile) {
                    device = config.address;
                    profile = BinReplay::makeReplayProfile(exportDevice(config));
                    profile->startReplayEventLoops();
                    profile->setDelegate(delegate);
                    profile->applyReplaySession(config, record.value);
                    profile->schedulePacketProcessing();
                } else {
                    // Let the parser finish the packets of the previous
                    // configuration before the streams are rebuilt.
                    const std::int64_t deadline = nowMs() + BinReplay::kConfigDrainLimitMs;
                    // On timeout or abort the new configuration is applied anyway; an abort is
                    // then caught at the next record.
                    while (!drained(*profile) && nowMs() < deadline && !aborted())
                        sleepMs(BinReplay::kDrainPollMs);
                    // The settle pause runs even when the parser was already drained.
                    sleepMs(BinReplay::kConfigSettleMs);
                    profile->applyReplaySession(config, record.value);
                }
                break;
            }
            case BinRecordType::CMD_SEND:
            case BinRecordType::CMD_RECV:
                // A stream start marker resets the profile's base time before its row is written;
                // with no profile yet it only gives a row.
                if (profile && BinReplay::isStreamStartMarker(record))
                    profile->setStreamBaseTime(static_cast<std::int64_t>(record.value));
                writeRow(formatCommandRow(record.type, record.value, device, payload));
                break;
            case BinRecordType::EVENT:
                if (profile && BinReplay::isStreamStartMarker(record))
                    profile->setStreamBaseTime(static_cast<std::int64_t>(record.value));
                writeRow(formatEventRow(record.value, device, payload));
                break;
            case BinRecordType::DATA:
                // The raw row is written first, so packets before the first configuration still
                // appear, as raw rows only.
                writeRow(formatRawRow(record.value, device, payload));
                if (profile) {
                    // Stream clocks are rebased to this record's time before its packet is queued.
                    profile->rebaseStreamClocks(static_cast<std::int64_t>(record.value));
                    profile->enqueueRawPacket(dax::bytearray(record.payload.begin(), record.payload.end()));
                }
                break;
            // Unknown record types give no row.
            default:
                break;
        }
    }

    if (profile) {
        const std::int64_t deadline = nowMs() + BinReplay::kEndDrainLimitMs;
        while (!drained(*profile) && nowMs() < deadline) {
            if (aborted()) {
                // Even on abort, the settle pause comes before finish.
                sleepMs(BinReplay::kEndSettleMs);
                finish();
                return "Error: aborted";
            }
            sleepMs(BinReplay::kDrainPollMs);
        }
        sleepMs(BinReplay::kEndSettleMs);
    }
    finish();
    // A full disk must not pass for a finished export.
    if (out.fail()) return "Error: cannot write csv file: " + csvPath;
    // Read after detach, when no more parsed rows can be added.
    rows += delegate->rowCount.load();
    Logger::instance().logController(LogLevel::INFO, kTag,
                                     "bin_to_csv: " + binPath + " -> " + csvPath + " (" + std::to_string(rows) + " rows)");
    return csvPath;
}

}  // namespace sensor
