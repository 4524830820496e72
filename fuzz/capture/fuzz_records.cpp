// Feeds arbitrary bytes to the capture record reader, through a seekable and
// a non-seekable stream, and checks what it returns against the input.
#include <cstdint>
#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "BinReader.h"

namespace {

// A stream buffer over memory that cannot seek, like a pipe.
class OneWayBuf : public std::streambuf {
public:
    OneWayBuf(const std::uint8_t* data, std::size_t size) {
        char* p = const_cast<char*>(reinterpret_cast<const char*>(data));
        setg(p, p, p + size);
    }
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::istringstream seekable(bytes);
    const std::vector<sensor::BinRecord> records = sensor::readBinRecords(seekable);

    OneWayBuf buf(data, size);
    std::istream oneWay(&buf);
    const std::vector<sensor::BinRecord> again = sensor::readBinRecords(oneWay);
    check(again.size() == records.size());

    // Every record returned lies inside the input, at the offset the walk
    // implies, and reads back the same at that offset.
    std::istringstream at(bytes);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const sensor::BinRecord& r = records[i];
        check(offset + sensor::kBinRecordHeaderSize + r.payload.size() <= size);
        check(again[i].type == r.type && again[i].value == r.value && again[i].payload == r.payload);
        if (!r.payload.empty())
            check(std::memcmp(data + offset + sensor::kBinRecordHeaderSize, r.payload.data(), r.payload.size()) == 0);
        sensor::BinRecord one;
        check(sensor::readBinRecordAt(at, static_cast<std::int64_t>(offset), one));
        check(one.type == r.type && one.value == r.value && one.payload == r.payload);
        offset += sensor::kBinRecordHeaderSize + r.payload.size();
    }
    // Arbitrary positions, including past the end, then a good one again.
    if (size >= 2) {
        sensor::BinRecord one;
        sensor::readBinRecordAt(at, static_cast<std::int64_t>(data[0]) * 7, one);
        sensor::readBinRecordAt(at, static_cast<std::int64_t>(size) + data[1], one);
        if (!records.empty()) check(sensor::readBinRecordAt(at, 0, one) && one.payload == records[0].payload);
    }

    const sensor::BinFileInfo info = sensor::binFileInfoOf(records);
    check(info.durationSeconds >= 0.0);
    return 0;
}
