#pragma once
// SensorBLE::FrameWriter: builds the little-endian payload of one request frame.
//
// A PackedStr keeps at most 255 bytes of its text (cut at a byte boundary). A
// PackedBytes value longer than its u16 length field can say is refused
// (put_packed_bytes returns false and writes nothing), never cut.
//
// Threads: one writer belongs to one caller.
#include <cstdint>
#include <string>
#include <vector>

namespace SensorBLE {

class FrameWriter {
public:
    FrameWriter& put_u8(std::uint8_t value);
    FrameWriter& put_u16(std::uint16_t value);
    FrameWriter& put_u32(std::uint32_t value);
    FrameWriter& put_str(const std::string& text);
    FrameWriter& put_bytes(const std::uint8_t* data, std::size_t size);
    // u16 length, then the bytes; false (nothing written) above 65535 bytes.
    bool put_packed_bytes(const std::vector<std::uint8_t>& data);

    const std::vector<std::uint8_t>& bytes() const { return _bytes; }
    std::vector<std::uint8_t> take() { return std::move(_bytes); }

private:
    std::vector<std::uint8_t> _bytes;
};

}  // namespace SensorBLE
