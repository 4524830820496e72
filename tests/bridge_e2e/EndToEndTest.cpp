// The whole dongle road below the core: the shipped libbrenix.so starts its
// embedded runtime from the home beside it, with the real embedding module,
// engine and bumble, against the virtual dongles program with one virtual
// sensor. Scan, connect, subscribe, a command and its reply, streamed data,
// disconnect - every result through the bx_* calls, every event through the
// one callback.
#include "PollUntil.h"
#include "VirtualDonglesProcess.h"

#include <sensor/brenix.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Runs the shipped bridge end to end through its bx_* C calls against a virtual dongles child
// process with one sensor, checking every result and decoding every event frame. Events stores
// each callback frame under a mutex, Fields decodes payloads, and characteristicsOf flattens the
// GATT table that bx_connect returns. The steps depend on each other in order: the sensor must be
// seen in a scan before connecting, the table must be read before subscribing, and the
// subscriptions must exist before commands are written.
constexpr int32_t kScanResult = 18;
constexpr int32_t kState = 35;
constexpr int32_t kNotify = 55;
const char* const kSensorAddress = "C0:11:22:33:44:66";  // command GATT family
constexpr std::uint8_t kGetBatteryLevel = 0x08;
constexpr std::uint8_t kSetDataNotifSwitch = 0x4F;

// Reads the fields of an engine payload in order; short input reads as zero/empty.
class Fields {
public:
    explicit Fields(const Bytes& bytes) : bytes_(bytes) {}
    // Reads little-endian: bytes {0x34, 0x12} with width 2 give 0x1234, and each byte past the end
    // counts as zero.
    std::uint64_t number(int width) {
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(byte()) << (8 * i);
        return value;
    }
    std::string text() {
        // One length byte, then that many characters; if the payload ends first it stops early, so
        // a length of 5 with 3 bytes left gives 3 characters.
        const std::size_t n = byte();
        std::string out;
        for (std::size_t i = 0; i < n && at_ < bytes_.size(); ++i) out.push_back(static_cast<char>(bytes_[at_++]));
        return out;
    }
    Bytes block() {
        // Two-byte little-endian length, then that many raw bytes, cut short at the end of input
        // the same way as text.
        const std::size_t n = number(2);
        Bytes out;
        for (std::size_t i = 0; i < n && at_ < bytes_.size(); ++i) out.push_back(bytes_[at_++]);
        return out;
    }

private:
    // Past the end this returns 0 without advancing, which is what makes short input read as zero
    // or empty.
    std::uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    // Holds a reference, so a Fields must not outlive the vector it reads; each use here is local
    // to one loop step.
    const Bytes& bytes_;
    std::size_t at_ = 0;
};

struct Notify {
    std::string address, service, characteristic;
    Bytes value;
};

struct Events {
    std::mutex mutex;
    std::vector<std::pair<int32_t, Bytes>> frames;

    // Copies the payload into an owned vector under the mutex, so the test thread can read frames
    // while events keep arriving.
    static void record(int32_t type, const uint8_t* payload, uint32_t length, void* user) {
        auto* self = static_cast<Events*>(user);
        std::lock_guard lock(self->mutex);
        self->frames.emplace_back(type, Bytes(payload, payload + length));
    }
    // Returns a filtered copy, so callers iterate without holding the lock.
    std::vector<Bytes> of(int32_t type) {
        std::lock_guard lock(mutex);
        std::vector<Bytes> out;
        for (const auto& [t, p] : frames)
            if (t == type) out.push_back(p);
        return out;
    }
    std::vector<Notify> notifications(const std::string& characteristic) {
        std::vector<Notify> out;
        for (const Bytes& payload : of(kNotify)) {
            Fields f(payload);
            // Braced initialisation evaluates its elements left to right, so the address, service,
            // characteristic and value are read in payload order.
            Notify n{f.text(), f.text(), f.text(), f.block()};
            if (n.characteristic == characteristic) out.push_back(n);
        }
        return out;
    }
};

struct GattCharacteristic {
    std::string service, uuid;
    unsigned bits = 0;
};

// Layout: a 2-byte service count; per service a text UUID and a 2-byte characteristic count; per
// characteristic a text UUID, one property byte and a 2-byte descriptor count followed by
// descriptor texts, which are read only to skip them.
std::vector<GattCharacteristic> characteristicsOf(const Bytes& table) {
    std::vector<GattCharacteristic> out;
    Fields f(table);
    for (auto services = f.number(2); services > 0; --services) {
        const std::string service = f.text();
        for (auto chars = f.number(2); chars > 0; --chars) {
            GattCharacteristic c{service, f.text(), static_cast<unsigned>(f.number(1))};
            for (auto descriptors = f.number(2); descriptors > 0; --descriptors) f.text();
            out.push_back(c);
        }
    }
    return out;
}

TEST(DongleRoad, ScanConnectCommandAndDataThroughTheBridge) {
    bridgetest::VirtualDonglesProcess dongles(BRIDGE_VENV_PYTHON, BRIDGE_SOURCE_ROOT,
                                              {std::string("new-patch@") + kSensorAddress}, 30s);
    const std::string spec = dongles.transportSpec();
    ASSERT_FALSE(spec.empty()) << "virtual dongles not ready: " << dongles.readyLine();
    // Both variables are set before bx_startup is called.
    setenv("TRIVOX_BUMBLE_TRANSPORT", spec.c_str(), 1);
    setenv("TRIVOX_BLE_BACKEND", "dongle", 1);

    Events events;
    bx_set_event_callback(&Events::record, &events);
    ASSERT_EQ(bx_startup(nullptr), 1) << bx_last_error();
    EXPECT_EQ(bx_is_host_python(), 0);
    ASSERT_NE(bx_backend_info(), nullptr);
    EXPECT_NE(std::string(bx_backend_info()).find("\"backend\": \"bumble\""), std::string::npos) << bx_backend_info();
    ASSERT_EQ(bx_adapter_count(), 1);
    EXPECT_EQ(std::string(bx_adapter_id(0)), spec);

    ASSERT_EQ(bx_scan_start(nullptr), 1) << bx_last_error();
    ASSERT_TRUE(testsupport::pollUntil(
        [&] {
            for (const Bytes& payload : events.of(kScanResult)) {
                Fields f(payload);
                // A scan result starts with a 2-byte count; only the first address after it is
                // compared.
                if (f.number(2) >= 1 && f.text() == kSensorAddress) return true;
            }
            return false;
        },
        20s));

    uint16_t mtu = 0;
    int len = 0;
    // With no buffer the call answers -1 and leaves in len the table size used to allocate the
    // buffer below.
    ASSERT_EQ(bx_connect(nullptr, kSensorAddress, 0, &mtu, nullptr, &len), -1) << bx_last_error();
    // The first call made the link; asking again with room for the table answers from it.
    Bytes table(static_cast<std::size_t>(len));
    ASSERT_EQ(bx_connect(nullptr, kSensorAddress, 0, &mtu, table.data(), &len), 1) << bx_last_error();
    EXPECT_EQ(mtu, 247);
    std::string service, command, data;
    for (const auto& c : characteristicsOf(table)) {
        // The command characteristic has all of 4, 8 and 16 set (28); the data one has exactly 16.
        // If several match, the last one wins.
        if ((c.bits & (4 | 8 | 16)) == (4 | 8 | 16)) command = c.uuid, service = c.service;
        if (c.bits == 16) data = c.uuid;
    }
    ASSERT_FALSE(command.empty() || data.empty()) << "no command/data characteristics in the GATT table";

    ASSERT_EQ(bx_subscribe(kSensorAddress, service.c_str(), data.c_str(), 0, 0), 1) << bx_last_error();
    ASSERT_EQ(bx_subscribe(kSensorAddress, service.c_str(), command.c_str(), 0, 0), 1) << bx_last_error();
    const std::uint8_t battery[] = {kGetBatteryLevel};
    ASSERT_EQ(bx_write_command(kSensorAddress, service.c_str(), command.c_str(), battery, 1, 0), 1) << bx_last_error();
    // The command family frames its replies among the data: 0xAA, ..., the command code at 3.
    EXPECT_TRUE(testsupport::pollUntil(
        [&] {
            for (const auto& n : events.notifications(data))
                if (n.value.size() > 4 && n.value[0] == 0xAA && n.value[3] == kGetBatteryLevel) return true;
            return false;
        },
        10s));

    const std::uint8_t start[] = {kSetDataNotifSwitch, 0x00, 0x00, 0x01, 0x00};  // EEG only
    const auto stampsBefore = events.of(BX_FRAME_WRITE_STAMP).size();
    ASSERT_EQ(bx_write_request(kSensorAddress, service.c_str(), command.c_str(), start, 5, 0), 1) << bx_last_error();
    const auto stamps = events.of(BX_FRAME_WRITE_STAMP);
    // The count is checked right after the call without polling, so the stamp frame must already
    // be delivered when bx_write_request returns.
    ASSERT_EQ(stamps.size(), stampsBefore + 1);
    EXPECT_EQ(stamps.back().size(), 17u + 9u);
    EXPECT_GT(bx_perf_counter_ns(), 0);
    // Forty data notifications show that streaming started after the switch command.
    EXPECT_TRUE(testsupport::pollUntil([&] { return events.notifications(data).size() >= 40; }, 10s))
        << events.notifications(data).size() << " notifications";

    ASSERT_EQ(bx_disconnect(kSensorAddress, 0), 1) << bx_last_error();
    EXPECT_TRUE(testsupport::pollUntil(
        [&] {
            for (const Bytes& payload : events.of(kState)) {
                Fields f(payload);
                // A state frame is the address text followed by one state byte; 0 is taken as the
                // disconnected state.
                if (f.text() == kSensorAddress && f.number(1) == 0) return true;
            }
            return false;
        },
        10s));
    EXPECT_FALSE(events.of(BX_FRAME_LOG_EVENT).empty());  // the engine's log lines travel too
    bx_scan_stop();
    bx_shutdown();
    bx_set_event_callback(nullptr, nullptr);
    // After shutdown this gives -1, where while running it gave 0.
    EXPECT_EQ(bx_is_host_python(), -1);
}

}  // namespace
