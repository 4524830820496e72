// CSV export benchmark: converts a synthetic capture of a few minutes of a
// full-rate session (EEG, ECG, accelerometer and gyroscope packets, commands
// and events) and prints MB/s and rows/s beside a baseline that only turns
// the same timestamps and payload bytes into text. Prints figures only.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BinConfig.h"
#include "BinRecord.h"
#include "core/replay/BinToCsv.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Stream {
    std::uint8_t type;
    int packetsPerSecond;
    std::size_t payloadBytes;
};

// Full-rate streams: 250 Hz x 8 EEG channels in 24-bit samples, 250 Hz ECG,
// 100 Hz accelerometer and gyroscope.
const Stream kStreams[] = {{16, 50, 2 + 5 * 8 * 3}, {17, 25, 2 + 10 * 3}, {1, 10, 2 + 10 * 6}, {2, 10, 2 + 10 * 6}};
constexpr int kSeconds = 180;

void appendRecord(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint64_t ms,
                  const std::vector<std::uint8_t>& payload) {
    std::uint8_t head[sensor::kBinRecordHeaderSize];
    head[0] = type;
    sensor::putLe64(head + 1, ms);
    sensor::putLe32(head + 9, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), head, head + sizeof head);
    out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> makeCapture(std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& data) {
    std::vector<std::uint8_t> file;
    sensor::BinConfig config;
    config.address = "AA:BB:CC:DD:EE:01";
    config.name = "Bench";
    const std::uint64_t start = 1700000000000ull;
    appendRecord(file, 1, start, sensor::serializeBinConfig(config));
    appendRecord(file, 4, start, {0x40, 0x01});
    appendRecord(file, 5, start + 5, {0x00, 0x40});
    const std::string event = "stream_start";
    appendRecord(file, 6, start + 6, std::vector<std::uint8_t>(event.begin(), event.end()));
    std::uint32_t seed = 12345;
    for (int ms = 0; ms < kSeconds * 1000; ++ms) {
        for (const Stream& s : kStreams) {
            if (ms % (1000 / s.packetsPerSecond) != 0) continue;
            std::vector<std::uint8_t> payload(s.payloadBytes);
            payload[0] = s.type;
            for (std::size_t i = 1; i < payload.size(); ++i) {
                seed = seed * 1664525u + 1013904223u;
                payload[i] = static_cast<std::uint8_t>(seed >> 24);
            }
            appendRecord(file, 2, start + 10 + ms, payload);
            data.emplace_back(start + 10 + ms, std::move(payload));
        }
    }
    return file;
}

// The floor: the same numbers into text with nothing else around them.
std::size_t baseline(const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& data) {
    static const char kHex[] = "0123456789abcdef";
    std::string row;
    std::size_t bytes = 0;
    for (const auto& [ms, payload] : data) {
        const auto seconds = static_cast<time_t>(ms / 1000);
        std::tm local{};
        localtime_r(&seconds, &local);
        char time[48];
        const int n = std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02d.%06u", local.tm_year + 1900,
                                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                    static_cast<unsigned>(ms % 1000) * 1000);
        row.assign(time, static_cast<std::size_t>(n));
        for (std::uint8_t b : payload) {
            row += kHex[b >> 4];
            row += kHex[b & 15];
        }
        bytes += row.size();
    }
    return bytes;
}

}  // namespace

int main() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const fs::path dir = fs::temp_directory_path() / ("csv_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string bin = (dir / "session.bin").string();
    const std::string csv = (dir / "session.csv").string();

    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> data;
    const std::vector<std::uint8_t> capture = makeCapture(data);
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(capture.data()),
                                               static_cast<std::streamsize>(capture.size()));

    auto t0 = Clock::now();
    const std::size_t baseBytes = baseline(data);
    const double baseSeconds = std::chrono::duration<double>(Clock::now() - t0).count();

    t0 = Clock::now();
    const std::string result = sensor::bin_to_csv(bin, csv, {});
    const double exportSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (result != csv) {
        std::fprintf(stderr, "export failed: %s\n", result.c_str());
        fs::remove_all(dir);
        return 1;
    }
    const double inMb = capture.size() / 1e6;
    const double rows = static_cast<double>(data.size());
    std::printf("capture: %d s, %zu data records, %.1f MB in, %.1f MB csv\n", kSeconds, data.size(), inMb,
                fs::file_size(csv) / 1e6);
    std::printf("bin_to_csv: %.3f s, %.1f MB/s of capture, %.0f rows/s\n", exportSeconds, inMb / exportSeconds,
                rows / exportSeconds);
    std::printf("baseline (numbers to text only): %.3f s, %.1f MB/s, %.0f rows/s (%zu bytes)\n", baseSeconds,
                inMb / baseSeconds, rows / baseSeconds, baseBytes);
    std::printf("export / baseline: %.2fx\n", exportSeconds / baseSeconds);
    fs::remove_all(dir);
    return 0;
}
