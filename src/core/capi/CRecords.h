#pragma once
// Conversions between the core's records and the C records of
// include/sensor/sensor.h, and the copy rules for records and tables whose
// first u32 says how many bytes the other side provides.
//
// Threads: pure functions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sensor/sensor.h"

namespace sensor {
struct BLEDevice;
struct DeviceInfo;
struct SensorData;
struct BinFileInfo;
}  // namespace sensor

namespace sensor::capi {

// All 52 bytes, with the NUL of both texts forced.
sen_device deviceToC(const BLEDevice& device);
std::vector<sen_device> devicesToC(const std::vector<BLEDevice>& devices);
// The 232-byte record, built in zeroed memory.
sen_device_info deviceInfoToC(const DeviceInfo& info);
// One record per batch, in list order. `samples` only when the batch has
// samples and both of its counts are above 0.
std::vector<sen_sensor_data> sensorDataToC(const std::vector<SensorData>& data);
// The 920-byte record, built in zeroed memory; at most 14 channel entries.
sen_bin_file_info binFileInfoToC(const BinFileInfo& info);

// Copies a callback table: zeros, then min(table's size, full) bytes of it.
template <typename Table> Table copyTable(const Table* table) {
    Table copy{};
    if (!table) return copy;
    std::size_t size = table->size;
    if (size > sizeof(Table)) size = sizeof(Table);
    std::memcpy(&copy, table, size);
    return copy;
}

// Writes `full` into a caller's record whose first u32 holds its size: zero
// all of those bytes (a newer caller's record may be larger than ours), then
// copy min(size, sizeof full). Nothing for size 0.
template <typename Record> void copyOut(Record* out, const Record& full) {
    const std::uint32_t size = out->size;
    if (size == 0) return;
    const std::size_t n = size < sizeof(Record) ? size : sizeof(Record);
    std::memset(out, 0, size);
    std::memcpy(out, &full, n);
}

// Text into a caller's buffer: at most length - 1 bytes and a NUL; nothing
// without a buffer or length.
void copyText(const std::string& text, char* buffer, std::size_t length);

}  // namespace sensor::capi
