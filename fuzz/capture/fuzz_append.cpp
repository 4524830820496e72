// Appends a known session to a file that begins with arbitrary bytes, as
// the run after one killed mid-write does. When the bytes begin as a
// capture (the head of a header record with a 16-byte payload), the file
// must hold the whole records the reader finds in them, then the session,
// intact and in order, and its first header must span both; what follows
// the whole records is cut only when it is short enough to be a torn
// record or zeros only (blocks a crash never wrote), and otherwise is found
// byte for byte in the file beside the capture. Any other file keeps every byte, with the session after them.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "BinFileUpdate.h"
#include "BinReader.h"
#include "BinRecorder.h"
#include "Logger.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::atomic<std::uint64_t> gNow{0};
std::uint64_t scriptedClock() { return gNow.load(); }

// The record layout, spelled out here rather than taken from the writer.
void putRecord(Bytes& out, std::uint8_t type, std::uint64_t time, const Bytes& payload) {
    out.push_back(type);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(time >> (8 * i)));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
    out.insert(out.end(), payload.begin(), payload.end());
}

Bytes le64(std::uint64_t v) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

std::uint64_t getLe(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The appended session: each step at its own time, data behind a STAMP
// record where `stamp` is set.
struct Step {
    std::uint8_t type;
    std::uint64_t time;
    Bytes payload;
    std::uint64_t stamp;
};
constexpr std::uint64_t kOpenAt = 500'000, kFirstData = 500'100, kLastData = 500'300;
const std::vector<Step>& session() {
    static const auto* steps = new std::vector<Step>{
        {6, 500'000, {'c', 'o', 'n', 'n', 'e', 'c', 't'}, 0},
        {4, 500'010, {0x4F, 0x0F}, 0},
        {2, kFirstData, {1, 2, 3, 4, 5, 6}, 77},
        {2, 500'200, {7, 8, 9}, 0},
        {2, kLastData, {10, 11, 12, 13}, 78},
        {6, 500'400, {'d', 'i', 's', 'c', 'o', 'n', 'n', 'e', 'c', 't'}, 0},
    };
    return *steps;
}

// Records of the session: its header, each step and each STAMP record.
std::size_t sessionRecords() {
    std::size_t n = 1;
    for (const Step& s : session()) n += s.stamp != 0 ? 2 : 1;
    return n;
}

// The session's bytes as the file must end with them.
Bytes sessionBytes() {
    Bytes out;
    Bytes times = le64(kFirstData);
    const Bytes last = le64(kLastData);
    times.insert(times.end(), last.begin(), last.end());
    putRecord(out, 3, kOpenAt, times);
    for (const Step& s : session()) {
        if (s.stamp != 0) putRecord(out, 7, s.time, le64(s.stamp));
        putRecord(out, s.type, s.time, s.payload);
    }
    return out;
}

// The process's working folder, removed at exit: libFuzzer ends a run with
// exit(). A crash ends in _Exit and leaves it; its input is saved anyway.
std::string gWorkDir;

void removeWorkDir() {
    std::error_code ignored;
    std::filesystem::remove_all(gWorkDir, ignored);
}

struct Harness {
    Harness() {
        sensor::Logger::instance().setFileOutput(false, {});
        sensor::BinRecordWriter::setClockForTesting(&scriptedClock);
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_capture_append_XXXXXX";
        check(::mkdtemp(dir.data()) != nullptr);
        gWorkDir = dir;
        std::atexit(removeWorkDir);
        path = dir + "/capture.bin";
        expected = sessionBytes();
    }

    void run(const std::uint8_t* data, std::size_t size) {
        {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            check(fd >= 0);
            check(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size));
            ::close(fd);
        }
        sensor::BinRecordWriter writer;
        gNow = kOpenAt;
        check(writer.open(path, true));
        for (const Step& s : session()) {
            gNow = s.time;
            check(writer.writeRecord(s.type, s.payload, s.stamp) >= 0);
        }
        writer.close();
        check(!writer.overflowed());
        const std::vector<sensor::BinRecord> records = sensor::readBinRecords(path);
        const Bytes file = readFile(path);

        // What the reader makes of the input on its own.
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        const std::vector<sensor::BinRecord> before = sensor::readBinRecords(in);
        std::size_t whole = 0, beforeZeros = 0, recordsBeforeZeros = 0;
        std::uint64_t first = 0, last = 0;
        for (const sensor::BinRecord& r : before) {
            whole += sensor::kBinRecordHeaderSize + r.payload.size();
            const std::size_t counted = static_cast<std::size_t>(&r - before.data()) + 1;
            if (r.type == 2 && r.value != 0) {
                first = first == 0 ? r.value : std::min(first, r.value);
                last = std::max(last, r.value);
            }
            // 13 zero bytes read as a record: blocks a crash never wrote.
            if (r.type != 0 || r.value != 0 || !r.payload.empty()) {
                beforeZeros = whole;
                recordsBeforeZeros = counted;
            }
        }
        const bool capture = size >= 13 && data[0] == 3 && getLe(data + 9, 4) == 16;
        const bool zeroTail = capture && beforeZeros < size &&
                              std::all_of(data + whole, data + size, [](std::uint8_t b) { return b == 0; });
        const std::size_t kept = !capture ? size : zeroTail ? beforeZeros : whole;
        const std::size_t keptRecords = zeroTail ? recordsBeforeZeros : before.size();

        // No byte beyond what a torn record can hold is lost: what was not
        // kept is beside the capture, whole, or it was short, or zeros only.
        const std::string aside = sensor::binSetAsideName(path, static_cast<std::int64_t>(kept));
        const Bytes setAside = readFile(aside);
        const bool movedAside = std::filesystem::exists(aside);
        check(!movedAside || kept < size);
        if (kept < size && !movedAside) check(zeroTail || size - kept <= sensor::kBinLargestRecord);
        check(!zeroTail || !movedAside);
        if (movedAside) {
            check(setAside.size() == size - kept && std::equal(setAside.begin(), setAside.end(), data + kept));
            std::filesystem::remove(aside);
        }

        // The kept bytes unchanged but for the first header's times, then
        // the session, byte for byte.
        check(file.size() == kept + expected.size());
        check(std::equal(expected.begin(), expected.end(), file.begin() + static_cast<std::ptrdiff_t>(kept)));
        const bool widened = capture && kept > 0;
        for (std::size_t i = 0; i < kept; ++i)
            if (!widened || i < 13 || i >= 29) check(file[i] == data[i]);
        if (!capture) return;

        // Every whole record of the input, then the session's, in order.
        check(records.size() == keptRecords + sessionRecords());
        for (std::size_t i = 0; i < keptRecords; ++i) {
            check(records[i].type == before[i].type && records[i].value == before[i].value);
            if (i > 0) check(records[i].payload == before[i].payload);
        }
        if (!widened) return;
        // The first header spans what it said, the data it held and the session.
        const std::uint64_t p = getLe(data + 13, 8), q = getLe(data + 21, 8);
        if (p != 0) first = first == 0 ? p : std::min(first, p);
        first = first == 0 ? kFirstData : std::min(first, kFirstData);
        last = std::max({last, q, kLastData});
        check(getLe(file.data() + 13, 8) == first && getLe(file.data() + 21, 8) == last);
        const sensor::BinFileInfo info = sensor::binFileInfoOf(records);
        check(info.firstDataMs <= kFirstData && info.lastDataMs >= kLastData);
    }

    static Bytes readFile(const std::string& from) {
        Bytes out;
        const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return out;
        std::uint8_t chunk[4096];
        for (ssize_t r; (r = ::read(fd, chunk, sizeof chunk)) > 0;) out.insert(out.end(), chunk, chunk + r);
        ::close(fd);
        return out;
    }

    std::string path;
    Bytes expected;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness;  // lives for the process
    harness->run(data, size);
    return 0;
}
