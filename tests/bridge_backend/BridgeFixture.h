#pragma once
// Shared pieces of the bridge backend tests: the control block of a loaded
// stand-in bridge, a payload builder for event frames, and a BLE log capture.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "BumbleBridge.h"
#include "BumblePeripheralImpl.h"
#include "FakeBridge.h"
#include "Logging.h"

namespace bridgetest {

// The control block of the stand-in at `path`, which must be loaded already.
inline FakeBridgeControl* control_of(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    auto get = reinterpret_cast<FakeBridgeControl* (*)()>(dlsym(handle, "fake_bridge_control"));
    FakeBridgeControl* control = get ? get() : nullptr;
    dlclose(handle);  // drops the reference NOLOAD took
    return control;
}

inline std::string fake_path(const std::string& variant) { return std::string(FAKES_DIR) + "/" + variant; }

// Little-endian frame payloads, as the engine writes them.
class Payload {
public:
    Payload& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Payload& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    Payload& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Payload& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32)); }
    Payload& f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return u32(bits);
    }
    Payload& str(const std::string& s) {
        u8(static_cast<std::uint8_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Payload& raw(const std::vector<std::uint8_t>& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    Payload& packed(const std::vector<std::uint8_t>& b) { return u16(static_cast<std::uint16_t>(b.size())).raw(b); }
    std::vector<std::uint8_t> bytes;
};

constexpr std::uint8_t kScanResult = 18, kState = 35, kNotify = 55, kParamsUpdated = 56, kWriteStamp = 124,
                       kLogEvent = 125, kConnectResult = 34;

inline std::vector<std::uint8_t> scan_result(const std::string& address, const std::string& name,
                                             std::int16_t rssi = -60, std::vector<std::string> uuids = {}) {
    Payload p;
    p.u16(1).str(address).u16(static_cast<std::uint16_t>(rssi)).str(name).u8(static_cast<std::uint8_t>(uuids.size()));
    for (const auto& uuid : uuids) p.str(uuid);
    return p.bytes;
}

inline std::vector<std::uint8_t> state_zero(const std::string& address) { return Payload().str(address).u8(0).bytes; }

// Captures BLE log records as "<level> <function>: <message>".
class LogCapture {
public:
    LogCapture() {
        using namespace SensorBLE::Logging;
        _saved = Logger::get().level();
        Logger::get().set_level(Level::VERBOSE);
        Logger::get().set_callback([this](Level level, const std::string&, const std::string&, std::uint32_t,
                                          const std::string& function, const std::string& message) {
            std::lock_guard lock(_mutex);
            _lines.push_back(std::to_string(static_cast<int>(level)) + " " + function + ": " + message);
        });
    }
    ~LogCapture() {
        using namespace SensorBLE::Logging;
        Logger::get().set_level(_saved);
        Logger::get().set_callback(default_callback);
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(_mutex);
        return _lines;
    }
    std::vector<std::string> lines_of(const std::string& function) {
        std::vector<std::string> found;
        for (auto& line : lines())
            if (line.find(" " + function + ": ") != std::string::npos) found.push_back(line);
        return found;
    }

private:
    SensorBLE::Logging::Level _saved;
    std::mutex _mutex;
    std::vector<std::string> _lines;
};

// The process bridge over the stand-in beside the test program, started
// for each test (with no call recorded) and stopped after it.
class ProcessBridgeTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SensorBLE::BumbleBridge::instance().ensure_loaded()) << SensorBLE::BumbleBridge::instance().last_error();
        fake = control_of(FAKE_BESIDE);
        ASSERT_NE(fake, nullptr);
        fake->reset();
        ASSERT_TRUE(bridge().startup());
        fake->reset();  // forgets the start-up call; the callback stays
        SensorBLE::BumblePeripheralImpl::set_disconnect_wait_for_testing(200);
    }
    void TearDown() override {
        if (fake) fake->drain();
        SensorBLE::BumbleBridge::instance().shutdown();
        SensorBLE::BumblePeripheralImpl::set_disconnect_wait_for_testing(0);
        SensorBLE::set_ble_trace_enabled(false);
    }
    SensorBLE::BumbleBridge& bridge() { return SensorBLE::BumbleBridge::instance(); }

    FakeBridgeControl* fake = nullptr;
};

}  // namespace bridgetest
