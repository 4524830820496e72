#pragma once
// Helpers of the logger tests: a temporary folder, a fixed wall clock, a gate
// that stalls the writer thread, and file reading.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Logger.h"

namespace logtest {

// The stamp and sensor key of the tests' log lines.
inline const std::string kStamp = "2024-05-01 09:30:05";
inline const std::string kKey = "C4:64:E3:D8:E1:5A";

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under the system temp directory, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "sensor-log-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string join(const std::string& name) const { return (fs::path(path_) / name).string(); }

private:
    std::string path_;
};

// The names of the regular files directly inside `dir`, sorted.
inline std::vector<std::string> fileNames(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The lines of a file (without their LF); empty when the file is missing.
inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The given local date and time as a time_t.
inline std::time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// A fixed wall clock for the logger's time functions; restores the system
// clock when destroyed.
class FixedClock {
public:
    explicit FixedClock(std::time_t start) {
        now().store(start);
        sensor::setWallClockForTesting(&FixedClock::read);
    }
    ~FixedClock() { sensor::setWallClockForTesting(nullptr); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

    void advance(std::time_t seconds) { now().fetch_add(seconds); }

private:
    static std::atomic<std::time_t>& now() {
        static std::atomic<std::time_t> value{0};
        return value;
    }
    static std::time_t read() { return now().load(); }
};

// Stalls the logger's writer: the writer hook waits for a permit before it
// handles each record it has taken from the queue.
class WriterGate {
public:
    // The hook to put into LoggerTestOptions::writerHook.
    std::function<void(const sensor::LogRecord&)> hook() {
        return [this](const sensor::LogRecord& record) {
            std::unique_lock<std::mutex> lock(mutex_);
            seen_.push_back(record);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_ || permits_ > 0; });
            if (!open_) --permits_;
        };
    }
    // Lets `n` more records through.
    void allow(std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        permits_ += n;
        changed_.notify_all();
    }
    // Lets every record through from now on.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits (bounded) until the writer has taken `n` records in all.
    bool waitEntered(std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return entered_ >= n; });
    }
    std::size_t entered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    // Every record the writer has taken so far, in order.
    std::vector<sensor::LogRecord> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t permits_ = 0;
    std::size_t entered_ = 0;
    bool open_ = false;
    std::vector<sensor::LogRecord> seen_;
};

// Opens the gate when leaving scope, so a failing test never leaves the
// writer blocked while the logger is destroyed. Declare it after the logger.
class GateOpener {
public:
    explicit GateOpener(WriterGate& gate) : gate_(gate) {}
    ~GateOpener() { gate_.open(); }

private:
    WriterGate& gate_;
};

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = std::string(old);
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh logger writing into `dir`.
inline std::unique_ptr<sensor::Logger> makeLogger(const std::string& dir,
                                                  std::function<void(const sensor::LogRecord&)> hook = {},
                                                  std::chrono::milliseconds flushTimeout = 30s) {
    sensor::LoggerTestOptions options;
    options.logDirectory = dir;
    options.flushTimeout = flushTimeout;
    options.writerHook = std::move(hook);
    return std::make_unique<sensor::Logger>(std::move(options));
}

// Waits until the logger's writer has handled every queued record.
inline void settle(sensor::Logger& logger) { ASSERT_TRUE(logger.waitIdleForTesting(30s)); }

// The one controller log file in `dir` (asserts there is exactly one).
inline std::string onlyControllerFile(const std::string& dir) {
    std::vector<std::string> found;
    for (const auto& name : fileNames(dir)) {
        if (name.rfind("sensor_controller_log_", 0) == 0) found.push_back(name);
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? std::string() : (fs::path(dir) / found.front()).string();
}

}  // namespace logtest
