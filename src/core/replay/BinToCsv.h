#pragma once
// bin_to_csv: one capture file into one CSV file (header, then one row per
// readable record: raw data packets, text events, commands sent and replies
// received, and one parsed row per sample batch that a virtual profile
// delivers from the recorded packets).
//
// Returns the CSV path written, or a text beginning "Error: ". An empty CSV
// path is derived from the capture path (its extension replaced by ".csv").
// The capture file is never written: a CSV path naming the capture file
// itself is refused. `abortQuery`, when set, is asked once per record and
// once per drain step; true ends the conversion with "Error: aborted",
// keeping the whole rows written so far.
//
// The virtual profile is made at the first configuration record that parses
// (data packets before it give raw rows only), takes every later one after
// its parser caught up (at most 10 s), and is drained (at most 30 s) and
// ended before the file closes: no row is written after the return.
//
// Threads: runs on the caller's thread (parsed rows come from the virtual
// profile's data loop meanwhile) and keeps no state between calls.
#include <functional>
#include <string>

namespace sensor {

using CsvAbortQuery = std::function<bool()>;

std::string bin_to_csv(const std::string& binPath, const std::string& csvPath, CsvAbortQuery abortQuery);

// The CSV path an empty CSV argument stands for.
std::string defaultCsvPath(const std::string& binPath);

}  // namespace sensor
