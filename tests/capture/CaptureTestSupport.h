/*
 * Scratch files for the capture tests: TempDir owns a fresh directory, readFile and writeFile move
 * whole files as bytes, and record, headerPayload and concat build record bytes by hand.
 * LogCapture points the shared logger into its own TempDir and reads back what it wrote.
 * ScriptedClock gives one value, settable from any thread, that every reading returns.
 */
#pragma once
// Helpers of the capture tests: a scratch directory, whole-file reads and
// hand-made records, and a view of the controller log.
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BinRecord.h"
#include "BinRecorder.h"
#include "Logger.h"

namespace capture_test {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Record kinds as the file holds them.
inline constexpr std::uint8_t kConfig = 1, kData = 2, kHeader = 3, kCmdSend = 4, kEvent = 6, kStamp = 7;

class TempDir {
public:
    TempDir() {
        // mkdtemp fills in the XXXXXX in place; if it fails, path_ stays empty, file() yields a
        // bare relative name, and the destructor removes nothing.
        std::string tmpl = (fs::temp_directory_path() / "capture_test_XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        // Errors from removal go into ec, so the destructor never throws.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline Bytes readFile(const std::string& path) {
    // Opening at the end makes tellg the file size; a missing file yields empty bytes.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    Bytes bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Trims to what was actually read if the file shrank in the meantime.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Header layout: type at byte 0, value as little-endian 64 bits at 1, payload length as 32 bits at
// 9; e.g. payload {7,7} stores length 2, followed by those two bytes.
inline Bytes record(std::uint8_t type, std::uint64_t value, const Bytes& payload) {
    Bytes out(sensor::kBinRecordHeaderSize);
    out[0] = type;
    sensor::putLe64(out.data() + 1, value);
    sensor::putLe32(out.data() + 9, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline Bytes headerPayload(std::uint64_t first, std::uint64_t last) {
    Bytes p(16);
    sensor::putLe64(p.data(), first);
    sensor::putLe64(p.data() + 8, last);
    return p;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A scripted wall clock for the writer: every reading returns `next`.
struct ScriptedClock {
    // Static and shared by every test, so a test must set it before relying on it.
    static inline std::atomic<std::uint64_t> next{0};
    static std::uint64_t read() { return next.load(); }
};

// Routes the process-wide logger into a scratch directory for one test.
class LogCapture {
public:
    LogCapture() { sensor::Logger::instance().setFileOutput(true, dir_.path()); }
    ~LogCapture() { sensor::Logger::instance().setFileOutput(false, {}); }
    std::string text() {
        auto& logger = sensor::Logger::instance();
        // Waits up to five seconds for queued lines to reach the file before reading it.
        logger.waitIdleForTesting(std::chrono::seconds(5));
        const Bytes bytes = readFile(logger.controllerFileForTesting());
        return std::string(bytes.begin(), bytes.end());
    }

private:
    // Destroyed after the destructor body, so file output is switched off before the directory is
    // removed.
    TempDir dir_;
};

}  // namespace capture_test
