/*
 * Decodes frame payloads from a private copy with a forward-only cursor, reading integers
 * little-endian and never failing. Every typed read goes through read_u32_partial or the
 * length-checked byte reads, so running out of payload yields zero, empty text or a shortened
 * block. read_scan_devices builds on these reads: a u16 count, then for each device an address
 * string, a u16 RSSI read as signed, a name string, a u8 UUID count and that many UUID strings.
 */
#include "FrameReader.h"

#include <cstring>

#include "FrameTypes.h"

namespace SensorBLE {

FrameReader::FrameReader(const std::uint8_t* data, std::size_t size)
    : _payload(data && size ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>()) {}

FrameReader::FrameReader(std::vector<std::uint8_t> payload) : _payload(std::move(payload)) {}

std::uint8_t FrameReader::read_u8() {
    if (_position >= _payload.size()) return 0;
    return _payload[_position++];
}

// For example, bytes 34 12 give 0x1234. If only 34 is left, the result is 0x0034.
std::uint16_t FrameReader::read_u16() { return static_cast<std::uint16_t>(read_u32_partial(2)); }

std::uint32_t FrameReader::read_u32() { return static_cast<std::uint32_t>(read_u32_partial(4)); }

std::uint64_t FrameReader::read_u64() {
    // The low 32 bits come first on the wire, then the high 32 bits.
    const std::uint64_t low = read_u32();
    const std::uint64_t high = read_u32();
    return low | (high << 32);
}

float FrameReader::read_f32() {
    const std::uint32_t bits = read_u32();
    float value;
    // memcpy copies the raw IEEE bits into the float without a numeric conversion.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string FrameReader::read_str() {
    if (_position >= _payload.size()) return {};
    const std::size_t n = _payload[_position++];
    // A string length past the end consumes the rest of the payload, so later reads see nothing.
    if (n > remaining()) {
        _position = _payload.size();
        return {};
    }
    std::string text(reinterpret_cast<const char*>(_payload.data() + _position), n);
    _position += n;
    return text;
}

std::vector<std::uint8_t> FrameReader::read_bytes(std::size_t n) {
    // The count is clamped to what is left: asking for 10 with 4 remaining returns 4 bytes.
    const std::size_t take = n < remaining() ? n : remaining();
    std::vector<std::uint8_t> bytes(_payload.begin() + static_cast<std::ptrdiff_t>(_position),
                                    _payload.begin() + static_cast<std::ptrdiff_t>(_position + take));
    _position += take;
    return bytes;
}

dax::bytearray FrameReader::read_packed_bytes() {
    const std::uint16_t n = read_u16();
    return dax::bytearray(read_bytes(n));
}

std::uint64_t FrameReader::read_u32_partial(std::size_t width) {
    // Assembles the bytes that are left, least significant first.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width && _position < _payload.size(); ++i)
        value |= static_cast<std::uint64_t>(_payload[_position++]) << (8 * i);
    return value;
}

}  // namespace SensorBLE

namespace SensorBLE {

std::vector<ScanDevice> read_scan_devices(FrameReader& reader) {
    std::vector<ScanDevice> devices;
    const std::uint16_t count = reader.read_u16();
    // A count beyond the payload makes no devices out of nothing.
    for (std::uint16_t i = 0; i < count && reader.remaining() > 0; ++i) {
        ScanDevice device;
        device.address = reader.read_str();
        // The u16 is reinterpreted as signed: 0xFFC4 becomes -60.
        device.rssi = static_cast<std::int16_t>(reader.read_u16());
        device.name = reader.read_str();
        const std::uint8_t uuids = reader.read_u8();
        for (std::uint8_t u = 0; u < uuids; ++u) device.service_uuids.push_back(reader.read_str());
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace SensorBLE
