// Capture file throughput: records a synthetic session through
// BinRecordWriter, reads it back with readBinRecords, and puts both beside
// the same bytes moved with plain write(2)/read(2) in the same run. Then
// the cost of opening that capture for update (the walk to its last whole
// record), with its pages cached and evicted, whole and with a torn tail.
// Then what one writer per file costs: the lock on each open, an open that
// finds the file held (a second sensor on one path) and the file beside it
// it goes to, and an update that moves a damaged half of the capture aside.
//
// Session: 8-channel EMG at 1 kHz (24-bit samples, 10 sample sets per
// notification), 6-channel IMU at 100 Hz (16-bit, 5 per notification), a
// configuration block every 10 minutes and a few command and event records;
// data records carry a high-resolution stamp as over the dongle backend.
//
//   capture_bench [--minutes N] [--no-stamps] [--dir DIR]
// Prints only; nothing is asserted. The default hour is about 106 MB.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "BinConfig.h"
#include "BinFileUpdate.h"
#include "BinReader.h"
#include "BinRecorder.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int minutes = 60;
    bool stamps = true;
    std::string dir;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--minutes" && i + 1 < argc)
            o.minutes = std::max(1, std::atoi(argv[++i]));
        else if (a == "--no-stamps")
            o.stamps = false;
        else if (a == "--dir" && i + 1 < argc)
            o.dir = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--minutes N] [--no-stamps] [--dir DIR]\n", argv[0]);
            std::exit(2);
        }
    }
    return o;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void report(const char* what, std::size_t records, std::uint64_t bytes, double secs) {
    std::printf("  %-28s %12.0f records/s %10.1f MB/s  (%.3f s)\n", what, records / secs, bytes / 1e6 / secs, secs);
}

sensor::BinConfig sessionConfig() {
    sensor::BinConfig c;
    c.address = "C4:64:E3:D8:9A:01";
    c.name = "talvex bench";
    c.standardServiceUuid = true;
    c.serviceKind = 1;
    c.deviceInfo.emgChannels = 8;
    c.deviceInfo.emgSampleRate = 1000;
    c.deviceInfo.accChannels = 3;
    c.deviceInfo.gyroChannels = 3;
    c.deviceInfo.accSampleRate = 100;
    c.deviceInfo.gyroSampleRate = 100;
    c.channels.push_back({1000.0, 0.0477, 0xFF, 8, 5, 8, 1, 24, 1, 10, 10, 0});
    c.channels.push_back({100.0, 1.0, 0x3F, 1, 2, 6, 1, 16, 1, 5, 5, 0});
    return c;
}

// Writes `data` with write(2) in 64 KiB pieces; returns false on error.
bool plainWrite(const std::string& path, const std::vector<std::uint8_t>& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t off = 0;
    while (off < data.size()) {
        const std::size_t n = std::min<std::size_t>(64 * 1024, data.size() - off);
        const ssize_t w = ::write(fd, data.data() + off, n);
        if (w <= 0) {
            ::close(fd);
            return false;
        }
        off += static_cast<std::size_t>(w);
    }
    return ::close(fd) == 0;
}

// Reads the whole file with read(2) into memory.
std::vector<std::uint8_t> plainRead(const std::string& path) {
    std::vector<std::uint8_t> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::vector<std::uint8_t> chunk(1 << 20);
    for (;;) {
        const ssize_t r = ::read(fd, chunk.data(), chunk.size());
        if (r <= 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + r);
    }
    ::close(fd);
    return out;
}

// Drops the file's pages from the page cache, so the next read comes from
// the disk; false when the system would not.
bool evict(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return ok;
}

// Seconds to read the whole file with read(2) into one 1 MiB buffer: the
// floor of any walk that reads it all.
double timeScan(const std::string& path, bool cold) {
    if (cold && !evict(path)) std::fprintf(stderr, "warning: pages not evicted\n");
    std::vector<std::uint8_t> piece(1 << 20);
    const auto t0 = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    while (::read(fd, piece.data(), piece.size()) > 0) {
    }
    ::close(fd);
    return seconds(Clock::now() - t0);
}

struct UpdateTimes {
    double open = 0;   // median of the runs
    double close = 0;
    double fastest = 0;
};

// Puts the capture's last 64 KiB back as `bytes` holds them, less `torn`
// bytes at the end: what a run added or cut is gone.
bool restoreTail(const std::string& path, const std::vector<std::uint8_t>& bytes, std::uint64_t torn) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::size_t from = bytes.size() - std::min<std::size_t>(bytes.size(), 64 * 1024);
    const std::size_t n = bytes.size() - from;
    const bool ok = ::pwrite(fd, bytes.data() + from, n, static_cast<off_t>(from)) == static_cast<ssize_t>(n) &&
                    ::ftruncate(fd, static_cast<off_t>(bytes.size() - torn)) == 0;
    ::close(fd);
    return ok;
}

// Opens the capture for update and closes it again, `runs` times; each run
// starts from the same bytes.
UpdateTimes timeUpdates(const std::string& path, const std::vector<std::uint8_t>& bytes, std::uint64_t torn,
                        bool cold, int runs) {
    std::vector<double> opens, closes;
    for (int r = 0; r < runs; ++r) {
        if (!restoreTail(path, bytes, torn)) break;
        if (cold && !evict(path)) std::fprintf(stderr, "warning: pages not evicted\n");
        sensor::BinRecordWriter writer;
        const auto t0 = Clock::now();
        if (!writer.open(path, true)) {
            std::fprintf(stderr, "cannot open %s for update\n", path.c_str());
            break;
        }
        const auto t1 = Clock::now();
        writer.close();
        const auto t2 = Clock::now();
        opens.push_back(seconds(t1 - t0));
        closes.push_back(seconds(t2 - t1));
    }
    if (!restoreTail(path, bytes, 0)) std::fprintf(stderr, "warning: %s not restored\n", path.c_str());
    UpdateTimes t;
    if (opens.empty()) return t;
    std::sort(opens.begin(), opens.end());
    std::sort(closes.begin(), closes.end());
    t.open = opens[opens.size() / 2];
    t.close = closes[closes.size() / 2];
    t.fastest = opens.front();
    return t;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Microseconds per open of a small file for a session, with its lock, beside
// the same open, fstat and close without one: the lock's own cost.
void timeLock(const std::string& dir) {
    constexpr int kOpens = 20000;
    const std::string path = dir + "/small.bin";
    const std::uint8_t bytes[64] = {};
    if (!plainWrite(path, std::vector<std::uint8_t>(bytes, bytes + sizeof bytes))) return;
    std::vector<double> locked, plain;
    for (int round = 0; round < 5; ++round) {
        auto t0 = Clock::now();
        for (int i = 0; i < kOpens; ++i) sensor::openBinForWriting(path, sensor::BinOpenMode::Continue);
        locked.push_back(seconds(Clock::now() - t0) / kOpens);
        t0 = Clock::now();
        for (int i = 0; i < kOpens; ++i) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
            struct stat st {};
            ::fstat(fd, &st);
            ::lseek(fd, st.st_size, SEEK_SET);
            ::close(fd);
        }
        plain.push_back(seconds(Clock::now() - t0) / kOpens);
    }
    std::printf("  %-28s %8.2f us (the same open without the lock %.2f us: the lock %.2f us)\n",
                "open of a small file, locked", median(locked) * 1e6, median(plain) * 1e6,
                (median(locked) - median(plain)) * 1e6);
}

// What a second session on the capture meets while a writer holds it: the
// refusal (nothing of the file read) and the new file beside it.
void timeHeld(const std::string& path) {
    sensor::BinRecordWriter holder;
    if (!holder.open(path, true)) return;
    std::vector<double> refused, beside;
    for (int r = 0; r < 101; ++r) {
        const auto t0 = Clock::now();
        const sensor::BinUpdate second = sensor::openBinForUpdate(path);
        refused.push_back(seconds(Clock::now() - t0));
        if (!second.heldByAnotherWriter()) std::fprintf(stderr, "warning: a held capture was opened again\n");
    }
    const std::string besidePath = path.substr(0, path.size() - 4) + "_1.bin";
    for (int r = 0; r < 101; ++r) {
        const auto t0 = Clock::now();
        sensor::BinUpdate other = sensor::openBinForWriting(besidePath, sensor::BinOpenMode::CreateNew);
        beside.push_back(seconds(Clock::now() - t0));
        other.close();
        ::unlink(besidePath.c_str());
    }
    holder.close();
    std::printf("  %-28s %8.1f us; the new file beside it %.1f us (medians of 101)\n", "open of a held capture",
                median(refused) * 1e6, median(beside) * 1e6);
}

// An update that finds the capture damaged at its middle: the second half
// is copied beside it and synced before the capture is cut.
void timeMoveAside(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0, middle = bytes.size() / 2;
    while (at + sensor::kBinRecordHeaderSize <= bytes.size()) {
        const std::size_t next = at + sensor::kBinRecordHeaderSize + sensor::getLe32(bytes.data() + at + 9);
        if (next > middle) break;
        at = next;
    }
    std::vector<std::uint8_t> damaged = bytes;
    sensor::putLe32(damaged.data() + at + 9, 0xffffffffu);
    if (!plainWrite(path, damaged)) return;
    const auto t0 = Clock::now();
    sensor::BinUpdate update = sensor::openBinForUpdate(path);
    const double secs = seconds(Clock::now() - t0);
    const std::uint64_t moved = bytes.size() - at;
    std::printf("  %-28s %8.1f ms (%.1f MB moved aside and synced, %.1f MB/s)\n", "update of a damaged capture",
                secs * 1e3, moved / 1e6, moved / 1e6 / secs);
    if (update.setAside.empty()) std::fprintf(stderr, "warning: nothing was moved aside\n");
    update.close();
    if (!update.setAside.empty()) ::unlink(update.setAside.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    namespace fs = std::filesystem;
    std::string base = opt.dir.empty() ? fs::temp_directory_path().string() : opt.dir;
    std::string tmpl = (fs::path(base) / "capture_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = tmpl;
    const std::string capturePath = (dir / "session.bin").string();
    const std::string plainPath = (dir / "plain.bin").string();

    const long emgPackets = 100L * 60 * opt.minutes;  // 1000 Hz / 10 sample sets
    const long imuPackets = 20L * 60 * opt.minutes;   // 100 Hz / 5 sample sets
    std::vector<std::uint8_t> emg(2 + 10 * 8 * 3), imu(2 + 5 * 6 * 2);
    for (std::size_t i = 0; i < emg.size(); ++i) emg[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < imu.size(); ++i) imu[i] = static_cast<std::uint8_t>(i * 13);
    const sensor::BinConfig config = sessionConfig();
    const std::uint8_t command[] = {0x4F, 0x0F, 0x00, 0x00, 0x00};
    const std::uint8_t reply[] = {0x00, 0x4F};

    // ---- write through the capture writer ------------------------------
    std::size_t records = 1;  // the header
    std::uint64_t stamp = 1'000'000'000;
    const auto w0 = Clock::now();
    {
        sensor::BinRecordWriter writer;
        if (!writer.open(capturePath, false)) {
            std::fprintf(stderr, "cannot open %s\n", capturePath.c_str());
            return 1;
        }
        writer.writeText("connect", 0);
        writer.writeRecord(4, command, opt.stamps ? stamp : 0);
        writer.writeRecord(5, reply, 0);
        writer.writeConfig(config);
        writer.writeText("stream_start", opt.stamps ? stamp : 0);
        records += 5 + (opt.stamps ? 2 : 0);
        long imuDone = 0;
        for (long p = 0; p < emgPackets; ++p) {
            emg[1] = static_cast<std::uint8_t>(p);
            writer.writeData(emg, opt.stamps ? (stamp += 1'000'000) : 0);
            ++records;
            // IMU notifications interleave at a fifth of the EMG rate.
            if (p % 5 == 4 && imuDone < imuPackets) {
                imu[1] = static_cast<std::uint8_t>(imuDone++);
                writer.writeData(imu, opt.stamps ? (stamp += 1000) : 0);
                ++records;
            }
            if (p % 60000 == 59999) {  // every 10 minutes
                writer.writeConfig(config);
                ++records;
            }
        }
        if (opt.stamps) records += static_cast<std::size_t>(emgPackets + imuDone);
        writer.writeText("stream_stop", 0);
        ++records;
        writer.close();
        if (writer.overflowed()) std::fprintf(stderr, "warning: the capture writer gave up (buffer cap or write error)\n");
    }
    const double writerSecs = seconds(Clock::now() - w0);
    const std::vector<std::uint8_t> bytes = plainRead(capturePath);

    // ---- the same bytes with plain write(2) ------------------------------
    const auto p0 = Clock::now();
    const bool plainOk = plainWrite(plainPath, bytes);
    const double plainWriteSecs = seconds(Clock::now() - p0);

    // ---- read back ------------------------------------------------------
    const auto r0 = Clock::now();
    const std::vector<sensor::BinRecord> back = sensor::readBinRecords(capturePath);
    const double readerSecs = seconds(Clock::now() - r0);
    const auto q0 = Clock::now();
    const std::vector<std::uint8_t> raw = plainRead(plainPath);
    const double plainReadSecs = seconds(Clock::now() - q0);

    std::printf("capture session: %d min of 8-ch EMG @ 1 kHz + 6-ch IMU @ 100 Hz%s\n", opt.minutes,
                opt.stamps ? ", stamped" : "");
    std::printf("  %zu records, %.1f MB on disk (%zu read back)\n", records, bytes.size() / 1e6, back.size());
    std::printf("write\n");
    report("BinRecordWriter", records, bytes.size(), writerSecs);
    if (plainOk) report("plain write(2), 64 KiB", records, bytes.size(), plainWriteSecs);
    std::printf("read\n");
    report("readBinRecords", back.size(), bytes.size(), readerSecs);
    report("plain read(2), 1 MiB", back.size(), raw.size(), plainReadSecs);
    std::printf("ratios (capture / plain): write %.2fx, read %.2fx\n", writerSecs / plainWriteSecs,
                readerSecs / plainReadSecs);

    // ---- open for update ----------------------------------------------
    constexpr int kRuns = 5;
    const std::uint64_t size = bytes.size();
    std::printf("open for update (%.1f MB capture, median of %d; close fills in the headers)\n", size / 1e6, kRuns);
    const struct {
        const char* what;
        std::uint64_t torn;
        bool cold;
    } updates[] = {
        {"whole, pages cached", 0, false},
        {"whole, pages evicted", 0, true},
        {"torn 5 bytes, cached", 5, false},
        {"torn 5 bytes, evicted", 5, true},
    };
    for (const auto& u : updates) {
        const UpdateTimes t = timeUpdates(capturePath, bytes, u.torn, u.cold, kRuns);
        std::printf("  %-28s open %8.1f ms (fastest %.1f ms, %7.1f MB/s)  close %6.2f ms\n", u.what,
                    t.open * 1e3, t.fastest * 1e3, size / 1e6 / t.open, t.close * 1e3);
    }
    for (const bool cold : {false, true}) {
        const double secs = timeScan(capturePath, cold);
        std::printf("  %-28s read %8.1f ms (%7.1f MB/s)\n",
                    cold ? "plain read(2), evicted" : "plain read(2), cached", secs * 1e3, size / 1e6 / secs);
    }

    std::printf("one writer per file\n");
    timeLock(dir.string());
    timeHeld(capturePath);
    timeMoveAside(capturePath, bytes);

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
