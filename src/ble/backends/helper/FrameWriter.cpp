/*
 * Appends little-endian integers, length-prefixed strings and raw byte blocks to one growing byte
 * vector; each put_ call returns the writer, so calls chain in field order, and the caller then
 * reads bytes() or take().
 */
#include "FrameWriter.h"

#include <algorithm>

namespace SensorBLE {

FrameWriter& FrameWriter::put_u8(std::uint8_t value) {
    _bytes.push_back(value);
    return *this;
}

FrameWriter& FrameWriter::put_u16(std::uint16_t value) {
    _bytes.push_back(static_cast<std::uint8_t>(value));
    // Low byte first: 0x1234 appends 0x34, then 0x12.
    _bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    return *this;
}

FrameWriter& FrameWriter::put_u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) _bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

FrameWriter& FrameWriter::put_str(const std::string& text) {
    // A 300-byte text writes the length byte 255, then only its first 255 bytes.
    const std::size_t n = std::min<std::size_t>(text.size(), 255);
    _bytes.push_back(static_cast<std::uint8_t>(n));
    _bytes.insert(_bytes.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    return *this;
}

FrameWriter& FrameWriter::put_bytes(const std::uint8_t* data, std::size_t size) {
    if (size) _bytes.insert(_bytes.end(), data, data + size);
    return *this;
}

bool FrameWriter::put_packed_bytes(const std::vector<std::uint8_t>& data) {
    if (data.size() > 0xFFFF) return false;
    put_u16(static_cast<std::uint16_t>(data.size()));
    put_bytes(data.data(), data.size());
    return true;
}

}  // namespace SensorBLE
