#pragma once
// Check values of the two framings the sensors use on their notification
// streams: CRC-8 (poly 0x07, init 0, no reflection, no final XOR) for the
// data-only channel of new-family sensors, CRC-16/MODBUS for the shared
// command-family channel.
#include <cstddef>
#include <cstdint>

namespace sim {

std::uint8_t crc8(const std::uint8_t* data, std::size_t size);
std::uint16_t crc16Modbus(const std::uint8_t* data, std::size_t size);

} // namespace sim
