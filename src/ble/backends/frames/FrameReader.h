#pragma once
// SensorBLE::FrameReader: reads the little-endian payload of one frame of the
// dongle chain (scan results, link state, notifications, connect results).
//
// It holds its own copy of the payload and never fails: a read past the end
// yields what is left (zero or an empty text) and the reader keeps going, so a
// short or malformed payload decodes to zero and empty fields. A PackedStr
// longer than what is left yields the empty text and consumes the rest; a
// PackedBytes block longer than what is left yields the rest.
//
// Threads: one reader belongs to one decoding call; nothing is shared.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ByteArray.h"

namespace SensorBLE {

class FrameReader {
public:
    FrameReader(const std::uint8_t* data, std::size_t size);
    explicit FrameReader(std::vector<std::uint8_t> payload);

    std::uint8_t read_u8();
    std::uint16_t read_u16();
    std::uint32_t read_u32();
    std::uint64_t read_u64();
    float read_f32();
    // PackedStr: u8 n, then n bytes.
    std::string read_str();
    // Up to n bytes: fewer when the payload ends first.
    std::vector<std::uint8_t> read_bytes(std::size_t n);
    // PackedBytes: u16 n, then read_bytes(n).
    dax::bytearray read_packed_bytes();

    std::size_t remaining() const { return _payload.size() - _position; }

private:
    std::uint64_t read_u32_partial(std::size_t width);

    std::vector<std::uint8_t> _payload;
    std::size_t _position = 0;
};

}  // namespace SensorBLE
