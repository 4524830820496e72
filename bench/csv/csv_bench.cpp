// CSV export benchmark: converts a capture of a few minutes of a full-rate
// multi-modality session (EEG, ECG, breathing, impedance, IMU, PPG/SpO2,
// motion; one sample per batch) into CSV, parsed rows included, and prints
// MB/s and rows/s beside a baseline that only turns the same numbers into
// text: the record times and payload bytes of the raw rows, and the values
// of every parsed row read back from the export.
//
// The capture's configuration and commands come from a short live session
// of a virtual sensor over the simulated radio; its minutes of data from a
// second copy of that sensor's firmware, given the same commands and
// stepped through its own clock, so making the file takes no real time.
//
//   csv_bench [--seconds N]
// Prints figures only; nothing is asserted.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BinRecord.h"
#include "BinReader.h"
#include "ControllerParams.h"
#include "Logger.h"
#include "SensorController.h"
#include "SensorControllerImpl.h"
#include "SensorProfileImpl.h"
#include "SimRadio.h"
#include "VirtualSensor.h"
#include "core/replay/BinReplay.h"
#include "core/replay/BinToCsv.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr const char* kModel = "new-patch";
constexpr const char* kAddress = "C0:11:22:33:7B:01";

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs a profile request and waits for its answer.
bool request(const std::function<void(sensor::ProfileCompletion)>& call) {
    std::atomic<int> state{0};  // 0 waiting, 1 ok, 2 failed
    call([&state](bool ok, const std::string&) { state = ok ? 1 : 2; });
    waitUntil([&] { return state.load() != 0; }, std::chrono::seconds(20));
    return state.load() == 1;
}

// A short live session recorded into `path`: connect, init with one sample
// per batch, a moment of streaming, stop, disconnect.
bool recordLiveSession(const std::string& path) {
    sim::VirtualSensorOptions options;
    options.advertisingInterval = std::chrono::milliseconds(20);
    auto virtualSensor = sim::addVirtualSensor(sim::Radio::instance(), sim::models::byKey(kModel), "", kAddress, options);
    auto controller = sensor::SensorControllerImpl::getInstance();
    controller->startScan(2000);
    const bool seen = waitUntil([&] { return controller->getScannedDevice(kAddress).addressText() == kAddress; },
                                std::chrono::seconds(5));
    controller->stopScan();
    if (!seen) return false;
    auto profile = std::dynamic_pointer_cast<sensor::SensorProfileImpl>(
        controller->requireSensor(controller->getScannedDevice(kAddress)));
    if (!profile) return false;
    profile->requestCapturePath(path);
    const bool ok =
        request([&](auto done) { profile->connect(done); }) &&
        request([&](auto done) { profile->init(1, 0, done, 0); }) &&
        request([&](auto done) { profile->startDataNotification(0, done); });
    if (ok) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool stopped = ok && request([&](auto done) { profile->stopDataNotification(0, done); });
    request([&](auto done) { profile->disconnect(done); });
    return stopped;
}

void appendRecord(Bytes& out, std::uint8_t type, std::uint64_t ms, const Bytes& payload) {
    std::uint8_t head[sensor::kBinRecordHeaderSize];
    head[0] = type;
    sensor::putLe64(head + 1, ms);
    sensor::putLe32(head + 9, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), head, head + sizeof head);
    out.insert(out.end(), payload.begin(), payload.end());
}

struct Capture {
    Bytes file;
    std::vector<sensor::BinRecord> data;  // the data records, for the baseline
};

// The live session's records up to its stream start (configurations,
// commands, events), then `seconds` of data from a second firmware that
// received the same commands.
Capture makeCapture(const std::vector<sensor::BinRecord>& live, int seconds) {
    Capture capture;
    std::size_t end = 0;  // one past the last stream-start marker
    for (std::size_t i = 0; i < live.size(); ++i)
        if (sensor::BinReplay::isStreamStartMarker(live[i])) end = i + 1;
    // Keep the marker's reply, so the file reads like a live one.
    if (end < live.size() && live[end].type == static_cast<std::uint8_t>(sensor::BinRecordType::CMD_RECV)) ++end;
    std::uint64_t startMs = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (live[i].type == static_cast<std::uint8_t>(sensor::BinRecordType::DATA)) continue;
        appendRecord(capture.file, live[i].type, live[i].value, live[i].payload);
        startMs = live[i].value;
    }

    sim::SensorFirmware firmware(sim::models::byKey(kModel));
    firmware.connect();
    firmware.setSubscribed(sim::Characteristic::Data, true);
    for (std::size_t i = 0; i < end; ++i)
        if (live[i].type == static_cast<std::uint8_t>(sensor::BinRecordType::CMD_SEND))
            firmware.write(sim::Characteristic::Command, live[i].payload);
    firmware.drain();  // the replies
    const std::uint64_t originUs = firmware.nowUs();
    for (int step = 0; step < seconds * 50; ++step) {
        firmware.advanceMs(20);
        for (auto& e : firmware.drain()) {
            if (e.kind != sim::Emission::Kind::Notify || e.characteristic != sim::Characteristic::Data) continue;
            sensor::BinRecord r;
            r.type = static_cast<std::uint8_t>(sensor::BinRecordType::DATA);
            r.value = startMs + 1 + (e.timeUs - originUs) / 1000;
            r.payload = std::move(e.bytes);
            appendRecord(capture.file, r.type, r.value, r.payload);
            capture.data.push_back(std::move(r));
        }
    }
    return capture;
}

// The numbers of one parsed row, read back from the export.
struct ParsedNumbers {
    double rate = 0;
    long channels = 0, lost = 0;
    std::vector<long> channelList;
    double value = 0, impedance = 0, saturation = 0;
    long raw = 0, index = 0, ts = 0, channel = 0;
    bool sampleLost = false;
    std::string address, typeName;
};

std::vector<std::string> splitCsv(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

long numberAfter(const std::string& text, const char* key) {
    const auto at = text.find(key);
    return at == std::string::npos ? 0 : std::strtol(text.c_str() + at + std::strlen(key), nullptr, 10);
}
double realAfter(const std::string& text, const char* key) {
    const auto at = text.find(key);
    return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + std::strlen(key), nullptr);
}

std::vector<ParsedNumbers> readParsedRows(const std::string& csv) {
    std::vector<ParsedNumbers> out;
    std::ifstream in(csv);
    for (std::string line; std::getline(in, line);) {
        if (line.find(",parsed,") == std::string::npos) continue;
        const auto f = splitCsv(line);
        if (f.size() != 10) continue;
        ParsedNumbers p;
        p.address = f[1];
        p.typeName = f[4];
        p.rate = std::strtod(f[5].c_str(), nullptr);
        p.channels = std::strtol(f[6].c_str(), nullptr, 10);
        p.lost = std::strtol(f[7].c_str(), nullptr, 10);
        for (const char* s = f[8].c_str(); *s;) {
            char* next = nullptr;
            const long v = std::strtol(s + 1, &next, 10);  // past "[" or ","
            if (next == s + 1) break;
            p.channelList.push_back(v);
            s = next;
        }
        p.value = realAfter(f[9], "data=");
        p.raw = numberAfter(f[9], "raw=");
        p.impedance = realAfter(f[9], "imp=");
        p.saturation = realAfter(f[9], "sat=");
        p.index = numberAfter(f[9], "idx=");
        p.ts = numberAfter(f[9], "ts=");
        p.channel = numberAfter(f[9], "ch=");
        p.sampleLost = f[9].find("lost=True") != std::string::npos;
        out.push_back(std::move(p));
    }
    return out;
}

std::size_t timeText(char* out, std::size_t size, std::uint64_t ms) {
    const auto seconds = static_cast<time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    const int n = std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%06u", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                static_cast<unsigned>(ms % 1000) * 1000);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The floor: the same numbers into text with nothing else around them.
std::size_t baseline(const std::vector<sensor::BinRecord>& data, const std::vector<ParsedNumbers>& parsed) {
    static const char kHex[] = "0123456789abcdef";
    std::string row;
    char text[512];
    std::size_t bytes = 0;
    for (const auto& r : data) {
        row.assign(text, timeText(text, sizeof text, r.value));
        for (std::uint8_t b : r.payload) {
            row += kHex[b >> 4];
            row += kHex[b & 15];
        }
        bytes += row.size();
    }
    const std::uint64_t ms = data.empty() ? 0 : data.front().value;
    for (const auto& p : parsed) {
        row.assign(text, timeText(text, sizeof text, ms));
        row += p.address;
        row += p.typeName;
        int n = std::snprintf(text, sizeof text, "%.17g,%ld,%ld,", p.rate, p.channels, p.lost);
        row.append(text, static_cast<std::size_t>(n));
        for (long c : p.channelList) {
            n = std::snprintf(text, sizeof text, "%ld,", c);
            row.append(text, static_cast<std::size_t>(n));
        }
        n = std::snprintf(text, sizeof text, "%.17g|%ld|%.17g|%.17g|%ld|%ld|%ld|%s", p.value, p.raw, p.impedance,
                          p.saturation, p.index, p.ts, p.channel, p.sampleLost ? "True" : "False");
        row.append(text, static_cast<std::size_t>(n));
        bytes += row.size();
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 180;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const fs::path dir = fs::temp_directory_path() / ("csv_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir / "logs");
    sensor::Logger::instance().setFileOutput(true, (dir / "logs").string());
    const std::string live = (dir / "live.bin").string();
    const std::string bin = (dir / "session.bin").string();
    const std::string csv = (dir / "session.csv").string();

    const bool recorded = recordLiveSession(live);
    sensor::terminate();
    const auto liveRecords = sensor::readBinRecords(live);
    if (!recorded || liveRecords.empty()) {
        std::fprintf(stderr, "the live session could not be recorded\n");
        fs::remove_all(dir);
        return 1;
    }
    const Capture capture = makeCapture(liveRecords, seconds);
    std::ofstream(bin, std::ios::binary)
        .write(reinterpret_cast<const char*>(capture.file.data()), static_cast<std::streamsize>(capture.file.size()));

    auto t0 = Clock::now();
    const std::string result = sensor::bin_to_csv(bin, csv, {});
    const double exportSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (result != csv) {
        std::fprintf(stderr, "export failed: %s\n", result.c_str());
        fs::remove_all(dir);
        return 1;
    }
    const std::vector<ParsedNumbers> parsed = readParsedRows(csv);

    t0 = Clock::now();
    const std::size_t baseBytes = baseline(capture.data, parsed);
    const double baseSeconds = std::chrono::duration<double>(Clock::now() - t0).count();

    const double inMb = capture.file.size() / 1e6;
    const double rows = static_cast<double>(capture.data.size() + parsed.size());
    std::printf("capture: %s, %d s, %zu data records, %.1f MB in; csv %.1f MB with %zu parsed rows\n", kModel, seconds,
                capture.data.size(), inMb, fs::file_size(csv) / 1e6, parsed.size());
    // The export ends with a fixed pause for the parser's last batches;
    // the figures without it show the work itself.
    const double pause = sensor::BinReplay::kEndSettleMs / 1000.0;
    const double workSeconds = exportSeconds - pause;
    const double csvMb = fs::file_size(csv) / 1e6;
    std::printf("bin_to_csv: %.3f s, %.1f MB/s of capture (%.1f MB/s of csv), %.0f rows/s\n", exportSeconds,
                inMb / exportSeconds, csvMb / exportSeconds, rows / exportSeconds);
    std::printf("  without its fixed %.1f s end pause: %.3f s, %.1f MB/s, %.0f rows/s\n", pause, workSeconds,
                inMb / workSeconds, rows / workSeconds);
    std::printf("baseline (numbers to text only): %.3f s, %.1f MB/s, %.0f rows/s (%zu bytes)\n", baseSeconds,
                inMb / baseSeconds, rows / baseSeconds, baseBytes);
    std::printf("export / baseline: %.2fx (%.2fx without the end pause)\n", exportSeconds / baseSeconds,
                workSeconds / baseSeconds);
    fs::remove_all(dir);
    return 0;
}
