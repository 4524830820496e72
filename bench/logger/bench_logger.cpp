// Logger benchmark: the caller's cost per `log` call while the writer is busy,
// and the writer's sustained lines per second. Writes into a temporary folder
// and prints figures only.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Logger.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sensor::Logger;
using sensor::LogLevel;

namespace {

const std::string kKey = "C4:64:E3:D8:E1:5A";
const std::string kText = "notification parsed: type=8 seq=12345 samples=16 channels=8 rate=1000";

// Holds the writer while `held` is set, so a full queue can be prepared.
struct WriterHold {
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false;

    void hook() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return !held; });
    }
    void set(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        held = on;
        cv.notify_all();
    }
};

std::size_t countLines(const std::string& dir) {
    std::size_t lines = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        lines += static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in),
                                                     std::istreambuf_iterator<char>(), '\n'));
    }
    return lines;
}

double percentile(std::vector<double>& v, double p) {
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    return v[i];
}

double timerOverheadNs() {
    std::vector<double> d;
    for (int i = 0; i < 100000; ++i) {
        const auto a = Clock::now();
        const auto b = Clock::now();
        d.push_back(std::chrono::duration<double, std::nano>(b - a).count());
    }
    return percentile(d, 0.5);
}

// Caller cost: rounds of individually timed calls; the writer drains the
// queue beside them (busy for the whole round), and a flush between rounds
// keeps the queue below its bound so that no call takes the drop path.
void callerCost(const std::string& dir, bool profileLines) {
    sensor::LoggerTestOptions options;
    options.logDirectory = dir;
    options.flushTimeout = std::chrono::seconds(60);
    Logger logger(std::move(options));
    if (profileLines) logger.openProfileLog("EMG-01", kKey);
    const std::string key = profileLines ? kKey : std::string();

    constexpr int kRounds = 40;
    constexpr int kPerRound = 5000;
    std::vector<double> ns;
    ns.reserve(kRounds * kPerRound);
    logger.log(LogLevel::INFO, "Bench", "warm-up", key);
    logger.flush();
    for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kPerRound; ++i) {
            const auto a = Clock::now();
            logger.log(LogLevel::INFO, "SensorProfile", kText, key);
            const auto b = Clock::now();
            ns.push_back(std::chrono::duration<double, std::nano>(b - a).count());
        }
        logger.flush();
    }
    const std::uint64_t dropped = logger.droppedCountForTesting();
    std::printf("caller cost per log call, %s lines (%zu calls, writer busy):\n", profileLines ? "profile" : "controller",
                ns.size());
    std::printf("  median %.0f ns   p90 %.0f ns   p99 %.0f ns   (dropped %llu)\n", percentile(ns, 0.5),
                percentile(ns, 0.9), percentile(ns, 0.99), static_cast<unsigned long long>(dropped));
}

// Writer throughput: fill the queue while the writer is held, release it and
// time until the queue is drained; repeated.
void writerThroughput(const std::string& dir) {
    WriterHold hold;
    sensor::LoggerTestOptions options;
    options.logDirectory = dir;
    options.flushTimeout = std::chrono::seconds(60);
    options.writerHook = [&hold](const sensor::LogRecord&) { hold.hook(); };
    Logger logger(std::move(options));
    logger.log(LogLevel::INFO, "Bench", "warm-up");
    logger.flush();

    constexpr int kRounds = 30;
    const std::size_t perRound = Logger::kMaxQueuedRecords - 1;  // the writer holds one more
    Clock::duration busy{};
    for (int r = 0; r < kRounds; ++r) {
        hold.set(true);
        for (std::size_t i = 0; i < perRound + 1; ++i) logger.log(LogLevel::INFO, "SensorProfile", kText);
        const auto start = Clock::now();
        hold.set(false);
        logger.flush();
        busy += Clock::now() - start;
    }
    logger.stop();
    const double seconds = std::chrono::duration<double>(busy).count();
    const std::size_t lines = static_cast<std::size_t>(kRounds) * (perRound + 1);
    std::printf("writer, queue drained from full (%zu lines, %zu on disk):\n", lines, countLines(dir) - 1);
    std::printf("  %.0f lines/s\n", static_cast<double>(lines) / seconds);
}

// Sustained: one producer keeps the queue between half and full while the
// writer writes; lines/s over the whole run, every line checked on disk.
void sustained(const std::string& dir) {
    sensor::LoggerTestOptions options;
    options.logDirectory = dir;
    options.flushTimeout = std::chrono::seconds(60);
    Logger logger(std::move(options));
    constexpr std::size_t kLines = 500000;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kLines; ++i) {
        if (i % 1000 == 0) {
            while (logger.queuedCountForTesting() > Logger::kMaxQueuedRecords / 2) std::this_thread::yield();
        }
        logger.log(LogLevel::INFO, "SensorProfile", kText);
    }
    logger.flush();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    logger.stop();
    std::printf("sustained producer + writer (%zu lines, %zu on disk):\n", kLines, countLines(dir));
    std::printf("  %.0f lines/s\n", static_cast<double>(kLines) / seconds);
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "bench-logger-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    std::printf("log files in %s (removed at the end)\n", root.c_str());
    std::printf("timer overhead (median, included below): %.0f ns\n", timerOverheadNs());
    const char* parts[] = {"caller-controller", "caller-profile", "writer", "sustained"};
    for (const char* p : parts) fs::create_directories(root / p);
    callerCost((root / parts[0]).string(), false);
    callerCost((root / parts[1]).string(), true);
    writerThroughput((root / parts[2]).string());
    sustained((root / parts[3]).string());
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
