#pragma once
// sensor::PacketFramer: cuts a framed notification stream into packets.
//
// Frames are a start byte, a length L (at least 2), L payload bytes and the
// check: one CRC-8 byte (poly 0x07, init 0; data-only channels, start byte
// 0x55) or two CRC-16/MODBUS bytes, high byte first (the command family's
// shared channel: 0x55 data packet, 0xAA command reply). Bytes are appended
// as notifications arrive and scanned in place:
// - a byte that is not a start byte, a length below 2, a frame whose check
//   fails and a frame not yet complete are stepped over by their start byte;
// - a good data frame goes to the sink's parser while data is enabled and is
//   consumed when the parser takes it; a good reply frame is always handed
//   on and consumed;
// - after a scan the bytes up to the last consumed frame are dropped, so a
//   frame cut across notifications waits for its rest; a buffer that yields
//   nothing within 65536 bytes is noise and is emptied.
// A good data frame that is not consumed (rejected, or data disabled) stays
// in the buffer until a later frame is consumed, and the scan resumes after
// it rather than inside its payload.
//
// A sink may pause the scan after a consumed frame that more bytes follow
// (pauseHere): scan() returns there, paused() holds, and the next scan goes
// on after that frame. The profile uses it to hand a packet's batches to the
// application between frames without the stream mutex. clear() also forgets
// where a paused scan was. An exception from the sink leaves scan() as a
// pause after the frame it came from: that frame counts as consumed, and
// the frames before it are not handed out again.
//
// Threads: none of its own; the profile guards it with the stream mutex.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sensor {

std::uint8_t crc8Smbus(const std::uint8_t* data, std::size_t size);
std::uint16_t crc16Modbus(const std::uint8_t* data, std::size_t size);

class PacketFramer {
public:
    enum class Check { Crc8, Crc16 };
    static constexpr std::uint8_t kDataStart = 0x55;
    static constexpr std::uint8_t kReplyStart = 0xAA;
    static constexpr std::size_t kMaxUnframedBytes = 65536;

    class Sink {
    public:
        virtual ~Sink() = default;
        // False stops the scan (the profile is closing, or data went off on a data-only channel).
        virtual bool keepScanning() = 0;
        // Data frames are offered to the parser only while this holds.
        virtual bool dataEnabled() = 0;
        // The parser; true when it took the packet.
        virtual bool onDataPacket(const std::uint8_t* packet, std::size_t size) = 0;
        // A command reply (CRC-16 channel only); false ends the scan at once.
        virtual bool onReply(const std::uint8_t* reply, std::size_t size) = 0;
        // Asked after a consumed frame that more bytes follow: true pauses the scan there.
        virtual bool pauseHere() { return false; }
    };

    explicit PacketFramer(Check check) : check_(check) {}

    void append(const std::uint8_t* bytes, std::size_t size);
    // Scans the buffer once, or up to the sink's pause; returns false when the sink ended it.
    bool scan(Sink& sink);
    // The last scan stopped at the sink's pause: scan again to go on.
    bool paused() const { return head_ > 0; }
    void clear() {
        buffer_.clear();
        head_ = 0;
    }
    void releaseSpare() { buffer_.shrink_to_fit(); }
    // Bytes not yet consumed.
    std::size_t buffered() const { return buffer_.size() - head_; }
    Check check() const { return check_; }

private:
    bool checkOk(std::size_t payload, std::size_t length) const;

    Check check_;
    std::vector<std::uint8_t> buffer_;
    std::size_t head_ = 0;  // where a paused scan goes on; the bytes before it are consumed
};

}  // namespace sensor
