#pragma once
// Helpers shared by the command channel tests: bounded waits, a logger whose
// lines the test can read, and a collector of command completions.
#include "ByteArray.h"
#include "Logger.h"
#include "QvRetCode.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <unistd.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cmdtest {

// A command timeout never reached in a passing test.
inline constexpr int kLong = 60000;

using namespace std::chrono_literals;

// Polls `condition` until it holds or `limit` passes.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline std::string hex(const dax::bytearray& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A private logger in a temporary folder whose lines are kept in memory.
class CapturedLog {
public:
    CapturedLog() {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("cmds-log-" + std::to_string(::getpid()) + "-" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir_);
        sensor::LoggerTestOptions options;
        options.logDirectory = dir_.string();
        options.writerHook = [this](const sensor::LogRecord& record) {
            std::lock_guard lock(mutex_);
            lines_.push_back(record.line);
        };
        logger_ = std::make_unique<sensor::Logger>(std::move(options));
    }
    ~CapturedLog() {
        logger_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    sensor::Logger* logger() { return logger_.get(); }

    // Every line logged before this call, once the writer has seen them all.
    std::vector<std::string> linesSoFar() {
        const std::string marker = "marker-" + std::to_string(++markers_);
        logger_->logController(sensor::LogLevel::INFO, "Test", marker);
        std::vector<std::string> out;
        waitUntil([&] {
            std::lock_guard lock(mutex_);
            for (const auto& line : lines_)
                if (line.find(marker) != std::string::npos) return true;
            return false;
        });
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (line.find("] marker-") == std::string::npos) out.push_back(line);
        return out;
    }
    std::vector<std::string> linesWith(const std::string& part) {
        std::vector<std::string> out;
        for (auto& line : linesSoFar())
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }

private:
    std::filesystem::path dir_;
    std::unique_ptr<sensor::Logger> logger_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    int markers_ = 0;
};

// Completions of raw channel commands, in the order they came.
struct Done {
    int tag;
    sensor::QV_RET_CODE result;
    dax::bytearray payload;
};

class Completions {
public:
    std::function<void(sensor::QV_RET_CODE, const dax::bytearray&)> make(int tag) {
        return [this, tag](sensor::QV_RET_CODE r, const dax::bytearray& p) {
            std::lock_guard lock(mutex_);
            done_.push_back({tag, r, p});
        };
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
        return waitUntil([&] { return size() >= n; }, limit);
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return done_.size();
    }
    std::vector<Done> all() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    Done at(std::size_t i) {
        std::lock_guard lock(mutex_);
        return done_.at(i);
    }

private:
    std::mutex mutex_;
    std::vector<Done> done_;
};

}  // namespace cmdtest
