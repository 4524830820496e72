#pragma once
// Rows of the CSV export, as pure functions over capture records and
// delivered batches. Each formatter returns one row without its line end;
// every row has the ten columns of csvHeader().
//
// Threads: every function here is pure and may be called from any thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/datapath/StreamRecord.h"

namespace sensor {

// The header line's text, without its line end.
std::string_view csvHeader();

// Unchanged unless it holds a comma, a double quote, CR or LF; then wrapped
// in double quotes with every double quote doubled.
std::string csvQuote(std::string_view text);
// Two lowercase digits per byte, high nibble first, no separators.
std::string hexLower(std::span<const std::uint8_t> bytes);
// Local calendar time of a wall-clock millisecond stamp: whole seconds have
// no fraction, others end in six digits (milliseconds x 1000). A stamp the
// local-time conversion rejects gives its decimal milliseconds.
std::string formatCsvTime(std::uint64_t ms);
// Shortest text that reads back to the float widened to double; every
// finite value carries a point or an exponent ("5.0", "1.0e+16" style).
std::string formatSampleNumber(float value);
// Text written for a not-a-number sample value.
std::string_view csvNanText();

// True when sample k of channel c in the batch belongs to this batch: the
// batch has samples and a descriptor, both indexes are in range, the batch
// is not from before a stream restart and the sample carries the index the
// batch promises.
bool isSampleSlotValid(const SensorData& data, std::int32_t channel, std::int32_t index);

std::string formatRawRow(std::uint64_t timestamp, std::string_view device,
                         std::span<const std::uint8_t> payload);
std::string formatEventRow(std::uint64_t timestamp, std::string_view device,
                           std::span<const std::uint8_t> payload);
// `recordType` 4 gives a "cmd_send" row, anything else "cmd_recv".
std::string formatCommandRow(std::uint8_t recordType, std::uint64_t timestamp,
                             std::string_view device, std::span<const std::uint8_t> payload);
std::string formatParsedRow(std::uint64_t timestamp, const SensorData& data);

}  // namespace sensor
