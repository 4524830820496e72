// Frames read from the bridge library and the helper program: the pipe
// framing over a byte stream cut into arbitrary reads, the bridge's decoding
// of every event frame and of the engine's result frames, the CONNECT_RESULT
// service table both roads turn into a GATT tree, and the frame reader's
// field reads in any order.
//
// Input: the first byte picks the road (mod 5), the rest is its bytes.
//   0  pipe stream: items of (u8 n, then n bytes) appended to the receive
//      buffer; every complete frame taken off is decoded as the helper's
//      answer would be (CONNECT_RESULT: request id, ok, ATT MTU, error text,
//      service table), else as an event.
//   1  one bridge event: u8 type, then its payload.
//   2  a CONNECT_RESULT service table: u16 ATT MTU, then the table.
//   3  reader: ops (u8 each) over the payload that follows the u8 op count.
//   4  a result frame of the engine as the bridge library decodes it: u8
//      caller buffer size (x 16), then the payload, read as CMD_RESULT,
//      READ_RESULT and CONNECT_RESULT; a connect's table goes on to the tree.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "BumbleBridge.h"
#include "Logging.h"
#include "ResultDecoding.h"
#include "FrameReader.h"
#include "FrameRoadPeripheral.h"
#include "FrameTypes.h"
#include "PipeFrame.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

using namespace SensorBLE;

// A peripheral of either road whose connect answers the given table.
class TablePeripheral : public FrameRoadPeripheral {
public:
    TablePeripheral() : FrameRoadPeripheral(AdvertisementRecord{}) {}

    void connect_with(FrameReader table, std::uint16_t att_mtu) {
        connect_link([&] { return LinkAnswer{std::move(table), att_mtu}; });
    }

    void connect() override {}
    dax::bytearray read(const std::string& service, const std::string& characteristic) override {
        require_property(service, characteristic, kPropRead);
        return {};
    }
    void write_request(const std::string& service, const std::string& characteristic,
                       const dax::bytearray& data) override {
        require_property(service, characteristic, kPropWrite);
        refuse_oversized(data);
    }
    void write_command(const std::string& service, const std::string& characteristic,
                       const dax::bytearray& data) override {
        require_property(service, characteristic, kPropWriteCommand);
        refuse_oversized(data);
    }
    void notify(const std::string& service, const std::string& characteristic,
                std::function<void(dax::bytearray)> callback) override {
        begin_subscription(service, characteristic, callback, false);
    }
    void indicate(const std::string& service, const std::string& characteristic,
                  std::function<void(dax::bytearray)> callback) override {
        begin_subscription(service, characteristic, callback, true);
    }
    void unsubscribe(const std::string&, const std::string&) override {}
    void set_connection_params_callback(std::function<void(double, int, int)>) override {}
    std::uint64_t last_notify_perf_ns() override { return 0; }
    std::uint64_t last_write_perf_ns() override { return 0; }

protected:
    void send_disconnect() override {}
    std::int64_t disconnect_wait_ms() override { return 0; }
};

// Connects on the table, then walks the tree it made and asks every
// characteristic for each operation, as the profile does on the way up.
void decodeTable(FrameReader table, std::uint16_t att_mtu) {
    auto peripheral = std::make_shared<TablePeripheral>();
    try {
        peripheral->connect_with(std::move(table), att_mtu);
    } catch (const std::exception&) {
        return;
    }
    (void)peripheral->mtu();
    for (const auto& service : peripheral->services()) {
        for (const auto& characteristic : service.characteristics()) {
            const std::string s = service.uuid(), c = characteristic.uuid();
            try { peripheral->read(s, c); } catch (const std::exception&) {}
            try { peripheral->write_command(s, c, dax::bytearray{1}); } catch (const std::exception&) {}
            try { peripheral->notify(s, c, [](dax::bytearray) {}); } catch (const std::exception&) {}
        }
    }
    peripheral->close();
}

void bridgeResults(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const int capacity = data[0] * 16;
    const std::span<const std::uint8_t> payload(data + 1, size - 1);
    std::uint64_t stamp = 0;
    brenix::parse_cmd_result(payload, &stamp);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(capacity));
    int length = capacity;
    const int read = brenix::parse_read_result(payload, buffer.data(), &length);
    if (read == 1) check(length >= 0 && length <= capacity);
    std::uint16_t mtu = 0;
    length = capacity;
    // As the bridge peripheral reads its connect answer.
    if (brenix::parse_connect_result(payload, &mtu, buffer.data(), &length) == 1) {
        check(length >= 0 && length <= capacity);
        decodeTable(FrameReader(buffer.data(), static_cast<std::size_t>(length)), mtu);
    }
}

BumbleBridge& bridge() {
    // A bridge of the harness's own: no library is ever loaded.
    static BumbleBridge* b = new BumbleBridge(std::string("/nonexistent"));
    return *b;
}

void decodeEvent(std::uint8_t type, const std::uint8_t* data, std::size_t size) {
    bridge().dispatch(static_cast<FrameType>(type), data, size);
    if (type == static_cast<std::uint8_t>(FrameType::SCAN_RESULT)) {
        FrameReader reader(data, size);
        for (const ScanDevice& device : read_scan_devices(reader)) check(device.name.size() <= 255);
    }
}

void readerOps(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::size_t ops = std::min<std::size_t>(data[0], size - 1);
    const std::uint8_t* program = data + 1;
    FrameReader reader(program + ops, size - 1 - ops);
    for (std::size_t i = 0; i < ops; ++i) {
        const std::size_t before = reader.remaining();
        switch (program[i] % 8) {
        case 0: reader.read_u8(); break;
        case 1: reader.read_u16(); break;
        case 2: reader.read_u32(); break;
        case 3: reader.read_u64(); break;
        case 4: reader.read_f32(); break;
        case 5: check(reader.read_str().size() <= 255); break;
        case 6: check(reader.read_bytes(program[i]).size() <= before); break;
        default: check(reader.read_packed_bytes().size() <= before); break;
        }
        check(reader.remaining() <= before);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The forwarded log lines are formatted, then dropped: the fuzzer's output stays readable.
    static const bool quiet = [] {
        Logging::Logger::get().set_callback(
            [](Logging::Level, const std::string&, const std::string&, std::uint32_t, const std::string&,
               const std::string& message) { check(message.size() < (1u << 20)); });
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const std::uint8_t road = data[0] % 5;
    const std::uint8_t* p = data + 1;
    const std::size_t n = size - 1;
    switch (road) {
    case 0: {
        std::vector<std::uint8_t> buffer;
        std::size_t at = 0;
        while (at < n) {
            const std::size_t asked = p[at++];
            const std::size_t chunk = std::min(asked, n - at);
            buffer.insert(buffer.end(), p + at, p + at + chunk);
            at += chunk;
            std::uint8_t type = 0;
            std::vector<std::uint8_t> payload;
            while (extract_pipe_frame(buffer, type, payload)) {
                check(payload.size() < kMaxPipeFrameLength);
                if (type == static_cast<std::uint8_t>(FrameType::CONNECT_RESULT)) {
                    FrameReader answer(std::move(payload));
                    answer.read_u32();
                    const bool ok = answer.read_u8() != 0;
                    const std::uint16_t mtu = answer.read_u16();
                    answer.read_str();
                    if (ok) decodeTable(std::move(answer), mtu);
                } else {
                    decodeEvent(type, payload.data(), payload.size());
                }
            }
        }
        break;
    }
    case 1:
        if (n >= 1) decodeEvent(p[0], p + 1, n - 1);
        break;
    case 2:
        if (n >= 2) decodeTable(FrameReader(p + 2, n - 2), static_cast<std::uint16_t>(p[0] | p[1] << 8));
        break;
    case 3: readerOps(p, n); break;
    default: bridgeResults(p, n); break;
    }
    return 0;
}
