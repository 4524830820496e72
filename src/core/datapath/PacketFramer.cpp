/*
 * Cuts the byte stream into checked frames and hands them to the sink. Two byte-wise CRC tables
 * are built at compile time. scan() walks from start byte to start byte and tracks two positions:
 * keepFrom, up to which bytes are erased at the end, and resumeAt, where the next scan goes on. A
 * guard copies resumeAt into head_ only when the sink throws.
 */
#include "PacketFramer.h"

#include <array>
#include <exception>

namespace sensor {

namespace {

// Byte-at-a-time tables: the framer checks every byte of the data stream.
constexpr std::array<std::uint8_t, 256> makeCrc8Table() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        // Each step shifts left and XORs in the polynomial when the top bit was set, masked to one
        // byte.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
        t[i] = static_cast<std::uint8_t>(crc);
    }
    return t;
}

constexpr std::array<std::uint16_t, 256> makeCrc16Table() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i;
        // This table uses the reflected form: it shifts right and XORs in when the low bit was
        // set, which matches the low-byte lookup in crc16Modbus.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
        t[i] = static_cast<std::uint16_t>(crc);
    }
    return t;
}

constexpr auto kCrc8 = makeCrc8Table();
constexpr auto kCrc16 = makeCrc16Table();

}  // namespace

std::uint8_t crc8Smbus(const std::uint8_t* data, std::size_t size) {
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) crc = kCrc8[crc ^ data[i]];
    return crc;
}

std::uint16_t crc16Modbus(const std::uint8_t* data, std::size_t size) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrc16[(crc ^ data[i]) & 0xFF]);
    return crc;
}

void PacketFramer::append(const std::uint8_t* bytes, std::size_t size) {
    if (size) buffer_.insert(buffer_.end(), bytes, bytes + size);
}

bool PacketFramer::checkOk(std::size_t payload, std::size_t length) const {
    const std::uint8_t* p = buffer_.data() + payload;
    if (check_ == Check::Crc8) return p[length] == crc8Smbus(p, length);
    const std::uint16_t crc = crc16Modbus(p, length);
    // The check bytes are stored high byte first, so a CRC of 0x1234 must read 0x12 then 0x34.
    return p[length] == (crc >> 8) && p[length + 1] == (crc & 0xFF);
}

bool PacketFramer::scan(Sink& sink) {
    const std::size_t n = buffer_.size();
    const std::size_t checkBytes = check_ == Check::Crc8 ? 1 : 2;
    // A paused scan goes on where it stopped; what lies before is consumed.
    std::size_t keepFrom = head_;  // one past the last consumed byte
    // A resumed scan starts as consumed, so the bytes before the pause point are erased.
    bool consumed = head_ > 0;
    bool live = true;
    std::size_t p = head_;
    // Cleared here so that a scan ending without a pause leaves paused() false.
    head_ = 0;
    // A sink that throws has the frame it threw on consumed: the next scan
    // goes on after it instead of handing the frames before it out again.
    std::size_t resumeAt = p;
    struct ResumeOnThrow {
        std::size_t& head;
        const std::size_t& at;
        // Counts the exceptions already in flight, so the guard reacts only to one thrown during
        // this scan.
        const int exceptions = std::uncaught_exceptions();
        ~ResumeOnThrow() {
            if (std::uncaught_exceptions() > exceptions) head = at;
        }
    } resumeOnThrow{head_, resumeAt};
    while (p < n) {
        const std::uint8_t start = buffer_[p];
        const bool reply = check_ == Check::Crc16 && start == kReplyStart;
        if (start != kDataStart && !reply) {
            ++p;
            continue;
        }
        if (p + 1 >= n) break;  // the length byte has not arrived
        // Set before keepScanning, so a throw from it makes the next scan resume at this start
        // byte.
        resumeAt = p;
        if (!sink.keepScanning()) {
            live = false;
            break;
        }
        const std::size_t length = buffer_[p + 1];
        const std::size_t end = p + 2 + length + checkBytes;  // one past the frame
        // For example, L = 3 on the CRC-16 channel gives end = p + 7. A bad or incomplete frame
        // advances only one byte, so a real start byte inside it is still found.
        if (length < 2 || end > n || !checkOk(p + 2, length)) {
            ++p;
            continue;
        }
        const std::uint8_t* payload = buffer_.data() + p + 2;
        // Set before the sink is called, so a throw from onReply or onDataPacket counts this frame
        // as consumed.
        resumeAt = end;
        if (reply) {
            consumed = true;
            keepFrom = end;
            if (!sink.onReply(payload, length)) {
                live = false;
                break;
            }
        } else if (sink.dataEnabled() && sink.onDataPacket(payload, length)) {
            consumed = true;
            keepFrom = end;
        } else {
            // A rejected data frame is skipped whole. keepFrom stays put, so its bytes remain
            // buffered.
            p = end;
            continue;
        }
        p = end;
        // A pause is offered only when bytes remain after the frame.
        if (p < n && sink.pauseHere()) {
            head_ = p;
            return true;
        }
    }
    if (consumed)
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(keepFrom));
    else if (buffer_.size() > kMaxUnframedBytes)
        buffer_.clear();
    return live;
}

}  // namespace sensor
