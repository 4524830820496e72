#pragma once
// bin_to_csv: one capture file into one CSV file (header, then one row per
// readable record: raw data packets, text events, commands sent and replies
// received).
//
// Returns the CSV path written, or a text beginning "Error: ". An empty CSV
// path is derived from the capture path (its extension replaced by ".csv").
// The capture file is never written: a CSV path naming the capture file
// itself is refused. `abortQuery`, when set, is asked once per record; true
// ends the conversion with "Error: aborted", keeping the rows written so far.
//
// Threads: runs on the caller's thread and keeps no state between calls.
#include <functional>
#include <string>

namespace sensor {

using CsvAbortQuery = std::function<bool()>;

std::string bin_to_csv(const std::string& binPath, const std::string& csvPath, CsvAbortQuery abortQuery);

// The CSV path an empty CSV argument stands for.
std::string defaultCsvPath(const std::string& binPath);

}  // namespace sensor
