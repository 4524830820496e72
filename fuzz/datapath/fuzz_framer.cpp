// Feeds arbitrary bytes, cut into arbitrary notifications, to the frame
// scanner of either check, with a parser that takes or refuses packets and
// a sink that pauses the scan after some frames, and checks what comes out
// against the frame rules.
#include <cstdint>
#include <cstring>
#include <vector>

#include "PacketFramer.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Sink : sensor::PacketFramer::Sink {
    bool data = true;
    std::size_t packets = 0;
    std::uint8_t last = 0;  // xor of the last frame's payload
    bool keepScanning() override { return true; }
    bool dataEnabled() override { return data; }
    bool onDataPacket(const std::uint8_t* p, std::size_t n) override {
        check(n >= 2);
        // Touch every byte so that a payload reaching outside the buffer is caught.
        std::uint8_t x = 0;
        for (std::size_t i = 0; i < n; ++i) x ^= p[i];
        ++packets;
        last = x;
        return (x & 1) == 0;  // refuse some, as a parser does
    }
    bool onReply(const std::uint8_t* p, std::size_t n) override {
        check(n >= 2);
        std::uint8_t x = 0;
        for (std::size_t i = 0; i < n; ++i) x ^= p[i];
        last = x;
        return x != 0xFF;  // a reply path that goes away now and then
    }
    bool pauseHere() override { return (last & 2) != 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool crc16 = data[0] & 1;
    const std::size_t chunk = 1 + data[1] % 64;
    sensor::PacketFramer framer(crc16 ? sensor::PacketFramer::Check::Crc16 : sensor::PacketFramer::Check::Crc8);
    Sink sink;
    sink.data = (data[0] & 2) == 0;
    for (std::size_t at = 2; at < size; at += chunk) {
        // Each notification in its own exact-size buffer.
        const std::size_t n = std::min(chunk, size - at);
        std::vector<std::uint8_t> notification(data + at, data + at + n);
        const std::size_t before = framer.buffered();
        framer.append(notification.data(), notification.size());
        // A paused scan goes on where it stopped; every pause follows a consumed frame.
        for (std::size_t left = framer.buffered(); framer.scan(sink) && framer.paused();) {
            check(framer.buffered() < left);
            left = framer.buffered();
        }
        check(framer.buffered() <= before + n);
        check(framer.buffered() <= sensor::PacketFramer::kMaxUnframedBytes + chunk);
    }
    return 0;
}
