#include "BinToCsv.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>

#include "CsvDelegate.h"
#include "CsvRows.h"
#include "core/foundation/BinConfig.h"
#include "core/foundation/BinReader.h"
#include "core/foundation/Logger.h"

namespace sensor {

namespace {

constexpr const char* kTag = "BinReplay";

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

}  // namespace

std::string defaultCsvPath(const std::string& binPath) {
    const auto point = binPath.find_last_of('.');
    const auto separator = binPath.find_last_of("/\\");
    std::string stem = binPath;
    if (point != std::string::npos && (separator == std::string::npos || point > separator))
        stem.resize(point);
    return stem + ".csv";
}

std::string bin_to_csv(const std::string& binPath, const std::string& csvPathIn, CsvAbortQuery abortQuery) {
    if (binPath.empty()) return "Error: bin file not found: " + binPath;
    const std::string csvPath = csvPathIn.empty() ? defaultCsvPath(binPath) : csvPathIn;

    const std::vector<BinRecord> records = readBinRecords(binPath);
    if (records.empty()) return "Error: bin file not found or empty: " + binPath;
    // Opening for writing truncates: never let that be the capture itself.
    if (sameFile(binPath, csvPath)) return "Error: csv path is the bin file itself: " + csvPath;

    std::ofstream out(csvPath, std::ios::out | std::ios::trunc);
    if (!out.is_open()) return "Error: cannot open csv file: " + csvPath;
    out << csvHeader() << '\n';

    const auto delegate = std::make_shared<CsvDelegate>(&out);
    std::string device;
    bool haveConfig = false;
    std::uint64_t rows = 0;

    const auto writeRow = [&](const std::string& row) {
        if (delegate->writeRow(row)) ++rows;
    };

    for (const BinRecord& record : records) {
        if (abortQuery && abortQuery()) {
            delegate->detach();
            out.close();
            return "Error: aborted";
        }
        delegate->currentRecordTs.exchange(record.value);
        const std::span<const std::uint8_t> payload(record.payload);
        switch (static_cast<BinRecordType>(record.type)) {
            case BinRecordType::CONFIG: {
                BinConfig config;
                if (parseBinConfig(payload, config) && !haveConfig) {
                    haveConfig = true;
                    device = config.address;
                }
                break;
            }
            case BinRecordType::CMD_SEND:
            case BinRecordType::CMD_RECV:
                writeRow(formatCommandRow(record.type, record.value, device, payload));
                break;
            case BinRecordType::EVENT:
                writeRow(formatEventRow(record.value, device, payload));
                break;
            case BinRecordType::DATA:
                writeRow(formatRawRow(record.value, device, payload));
                break;
            default:
                break;
        }
    }

    delegate->detach();
    out.close();
    // A full disk must not pass for a finished export.
    if (out.fail()) return "Error: cannot write csv file: " + csvPath;
    rows += delegate->rowCount.load();
    Logger::instance().logController(LogLevel::INFO, kTag,
                                     "bin_to_csv: " + binPath + " -> " + csvPath + " (" + std::to_string(rows) + " rows)");
    return csvPath;
}

}  // namespace sensor
