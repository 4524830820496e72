#pragma once
// Reading capture files back: the whole file, one record at a known offset,
// and a summary (first configuration block and duration). Nothing read from
// the file is trusted: a length never causes an allocation beyond the bytes
// the file still holds, and a damaged tail ends the read quietly.
#include <cstdint>
#include <fstream>
#include <istream>
#include <string>
#include <vector>

#include "BinConfig.h"
#include "BinRecord.h"
#include "core/profile/DeviceInfo.h"

namespace sensor {

struct BinFileInfo {
    std::string address;
    std::string name;
    double durationSeconds = 0.0;
    bool hasConfig = false;
    std::uint32_t version = 0;
    std::int32_t serviceKind = -1;
    bool standardServiceUuid = false;
    bool genericSensor = false;
    bool imu13Channels = false;
    std::uint8_t ppgMode = 0;
    std::int64_t featureMap = 0;
    std::int64_t notifySwitchMask = 0;
    std::vector<BinChannelEntry> channels;
    std::uint64_t firstDataMs = 0;
    std::uint64_t lastDataMs = 0;
    DeviceInfo deviceInfo;
};

// Every complete record in file order; empty when the file cannot be opened.
std::vector<BinRecord> readBinRecords(const std::string& path);
// The same from any binary stream, read from its current position.
std::vector<BinRecord> readBinRecords(std::istream& stream);

// One record at `position` of a caller-owned stream. False for any problem;
// the stream stays usable for the next call.
bool readBinRecordAt(std::ifstream& stream, std::int64_t position, BinRecord& record);
bool readBinRecordAt(std::istream& stream, std::int64_t position, BinRecord& record);

BinFileInfo readBinFileInfo(const std::string& path);
// The summary of records already read.
BinFileInfo binFileInfoOf(const std::vector<BinRecord>& records);

// How far the whole records at the start of a file reach, found by the walk
// of readBinRecords (a 13-byte head, a length of at most 64 MiB and that
// many payload bytes present) without keeping any record.
struct BinWholeRecords {
    std::int64_t end = 0;      // just past the last whole record
    // Just past the last whole record that is not 13 zero bytes (an empty
    // record of no type at time 0, which no writer makes).
    std::int64_t beforeZeroRecords = 0;
    BinSpan data;              // earliest and latest non-zero time of their DATA records
    bool readFailed = false;   // a read failed: `end` is where the walk stopped
};
// Walks the first `size` bytes of the open file `fd` once, from its start,
// in 1 MiB pieces read with pread (the descriptor's offset is left alone).
BinWholeRecords scanWholeRecords(int fd, std::int64_t size);

// Fills `n` bytes from `offset` of `fd`; false on an error or an early end.
bool preadAll(int fd, std::int64_t offset, std::uint8_t* data, std::size_t n);

}  // namespace sensor
