#pragma once
// PipeFrame: how frames travel over the helper's pipes, in both directions.
//
//   u32 L (little-endian, 1 + payload length, 1 .. kMaxPipeFrameLength)
//   u8  frame type
//   L - 1 payload bytes
//
// Threads: pure functions; a receive buffer belongs to its one reader.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace SensorBLE {

constexpr std::uint32_t kMaxPipeFrameLength = 0x1000000;

// The frame bytes; empty when the payload is too long for a frame.
std::vector<std::uint8_t> encode_pipe_frame(std::uint8_t type, const std::vector<std::uint8_t>& payload);

// Takes the first complete frame off the front of `buffer`; false when none is
// complete yet. A length word out of range is garbage: the bytes in front of
// the next plausible length word are dropped in the same call, so a frame
// behind garbage is found without waiting for more reads.
bool extract_pipe_frame(std::vector<std::uint8_t>& buffer, std::uint8_t& type, std::vector<std::uint8_t>& payload);

}  // namespace SensorBLE
