#pragma once
// The helper backend against a stand-in helper program that the test scripts
// (fake/FakeHelper.cpp). The fixture listens on a socket of its own, points
// TRIVOX_QUASSET_EXE at the stand-in and FAKE_HELPER_SOCKET at the socket;
// each started stand-in connects and becomes a ScriptedHelper: what the core
// sends arrives as frames, what the test sends reaches the core byte for byte.
// Every wait is bounded; TearDown shuts the helper down, so no stand-in
// outlives its test.
#include "PollUntil.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FrameTypes.h"
#include "HelperPeripheralImpl.h"
#include "HelperProcess.h"
#include "PipeFrame.h"

namespace helpertest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using SensorBLE::FrameType;

constexpr auto kStep = 5000ms;  // bound of every single wait

inline std::uint8_t code(FrameType type) { return static_cast<std::uint8_t>(type); }

// Little-endian payload builder of the test's own, apart from the core's writer.
class Payload {
public:
    Payload& u8(std::uint8_t v) { return raw({v}); }
    Payload& u16(std::uint16_t v) { return raw({std::uint8_t(v), std::uint8_t(v >> 8)}); }
    Payload& u32(std::uint32_t v) {
        return raw({std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
    }
    Payload& u64(std::uint64_t v) { return u32(std::uint32_t(v)).u32(std::uint32_t(v >> 32)); }
    Payload& str(const std::string& s) {
        u8(std::uint8_t(s.size()));
        return raw(Bytes(s.begin(), s.end()));
    }
    Payload& block(const Bytes& b) {
        u16(std::uint16_t(b.size()));
        return raw(b);
    }
    Payload& raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    Bytes bytes;
};

// Field reader of the test's own for what the core sent.
class Fields {
public:
    explicit Fields(const Bytes& b) : bytes_(b) {}
    std::uint64_t number(int width) {
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i) v |= std::uint64_t(byte()) << (8 * i);
        return v;
    }
    std::string str() {
        const std::size_t n = byte();
        std::string s;
        for (std::size_t i = 0; i < n && at_ < bytes_.size(); ++i) s.push_back(char(bytes_[at_++]));
        return s;
    }
    Bytes block() {
        const std::size_t n = number(2);
        Bytes out;
        for (std::size_t i = 0; i < n && at_ < bytes_.size(); ++i) out.push_back(bytes_[at_++]);
        return out;
    }
    std::size_t left() const { return bytes_.size() - at_; }

private:
    std::uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    const Bytes& bytes_;
    std::size_t at_ = 0;
};

struct Frame {
    std::uint8_t type = 0;
    Bytes payload;
};

// One started stand-in, as seen from the test.
class ScriptedHelper {
public:
    explicit ScriptedHelper(int fd) : fd_(fd) {}
    ~ScriptedHelper() { close(); }
    ScriptedHelper(const ScriptedHelper&) = delete;
    ScriptedHelper& operator=(const ScriptedHelper&) = delete;

    // Reads the hello; false when it did not come.
    bool hello() {
        pid = static_cast<pid_t>(readU32());
        grandchild = static_cast<pid_t>(readU32());
        const std::uint32_t count = readU32();
        for (std::uint32_t i = 0; i < count && i < 16; ++i) {
            const std::uint32_t n = readU32();
            Bytes text;
            if (!readExact(text, n)) return false;
            argv.emplace_back(text.begin(), text.end());
        }
        return !argv.empty();
    }

    void sendRaw(const Bytes& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    void send(FrameType type, const Bytes& payload = {}) { sendRaw(SensorBLE::encode_pipe_frame(code(type), payload)); }
    void announce(const std::string& text = R"({"backend": "bumble"})") {
        send(FrameType::BACKEND_INFO, Payload().block(Bytes(text.begin(), text.end())).bytes);
    }

    // The next frame the core sent, or nothing within `limit`.
    std::optional<Frame> next(std::chrono::milliseconds limit = kStep) {
        Bytes head;
        if (!readExact(head, 4, limit)) return std::nullopt;
        const std::uint32_t length = head[0] | head[1] << 8 | head[2] << 16 | std::uint32_t(head[3]) << 24;
        Bytes body;
        if (length == 0 || !readExact(body, length, limit)) return std::nullopt;
        return Frame{body[0], Bytes(body.begin() + 1, body.end())};
    }
    // The next frame of `type`, skipping others.
    std::optional<Frame> next(FrameType type, std::chrono::milliseconds limit = kStep) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto frame = next(left);
            if (!frame) return std::nullopt;
            if (frame->type == code(type)) return frame;
        }
    }
    // True when nothing arrives within `limit` (the core sent no frame).
    bool silent(std::chrono::milliseconds limit = 200ms) { return !next(limit); }
    // Bytes from the helper wait to be read (without reading them).
    bool hasUnread(std::chrono::milliseconds limit = kStep) {
        pollfd p{fd_, POLLIN, 0};
        return fd_ >= 0 && ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    }

    // The stand-in exits (its socket closes).
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::vector<std::string> argv;
    pid_t pid = 0;
    pid_t grandchild = 0;

private:
    std::uint32_t readU32() {
        Bytes b;
        if (!readExact(b, 4)) return 0;
        return b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
    }
    bool readExact(Bytes& out, std::size_t n, std::chrono::milliseconds limit = kStep) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        out.clear();
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0 || fd_ < 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            std::uint8_t chunk[4096];
            const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
            if (got <= 0) return false;
            out.insert(out.end(), chunk, chunk + got);
        }
        return true;
    }
    int fd_;
};

class HelperFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/helper_test_XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        socketPath_ = dir_ + "/s";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener_, 8), 0);
        ::setenv("FAKE_HELPER_SOCKET", socketPath_.c_str(), 1);
        ::setenv("TRIVOX_QUASSET_EXE", FAKE_HELPER_PATH, 1);
        SensorBLE::HelperProcess::Timings fast;
        fast.announce_executable_ms = 3000;
        fast.announce_script_ms = 3000;
        fast.exit_wait_ms = 300;
        fast.kill_wait_ms = 2000;
        SensorBLE::HelperProcess::set_timings_for_testing(fast);
        SensorBLE::HelperPeripheralImpl::Timings quick;
        quick.connect_ms = 3000;
        quick.gatt_ms = 3000;
        quick.disconnect_ms = 1000;
        SensorBLE::HelperPeripheralImpl::set_timings_for_testing(quick);
    }

    void TearDown() override {
        // Stand-ins end with their sockets, so the shutdown need not kill them.
        helpers_.clear();
        process().shutdown();
        if (listener_ >= 0) ::close(listener_);
        ::unlink(socketPath_.c_str());
        ::rmdir(dir_.c_str());
        ::unsetenv("FAKE_HELPER_SOCKET");
        ::unsetenv("FAKE_HELPER_GRANDCHILD");
        ::unsetenv("FAKE_HELPER_EXIT_AT_ONCE");
        ::unsetenv("TRIVOX_QUASSET_EXE");
    }

    static SensorBLE::HelperProcess& process() { return SensorBLE::HelperProcess::instance(); }

    // The next stand-in that connects, hello read; null when none came.
    ScriptedHelper* accept(std::chrono::milliseconds limit = kStep) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return nullptr;
        helpers_.push_back(std::make_unique<ScriptedHelper>(fd));
        if (!helpers_.back()->hello()) return nullptr;
        return helpers_.back().get();
    }

    // Starts the helper and lets it announce itself; the started stand-in.
    ScriptedHelper* startRunning() {
        auto started = std::async(std::launch::async, [] { return process().start(); });
        ScriptedHelper* helper = accept();
        if (!helper) return nullptr;
        helper->announce();
        if (started.wait_for(kStep) != std::future_status::ready || !started.get()) return nullptr;
        return helper;
    }

    static void shortenAnnouncement(int ms) {
        auto timings = SensorBLE::HelperProcess::timings();
        timings.announce_executable_ms = ms;
        timings.announce_script_ms = ms;
        SensorBLE::HelperProcess::set_timings_for_testing(timings);
    }

    // True when `pid` has ended (gone, or a zombie nobody reaped yet).
    static bool ended(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    }

    std::string dir_;
    std::string socketPath_;
    int listener_ = -1;
    std::vector<std::unique_ptr<ScriptedHelper>> helpers_;
};

}  // namespace helpertest
