/*
 * Builds and parses the length-prefixed frames that travel over the helper's pipes.
 * encode_pipe_frame writes the little-endian length word, then the type, then the payload.
 * extract_pipe_frame skips past implausible length words and then cuts one whole frame off the
 * front of the receive buffer.
 */
#include "PipeFrame.h"

namespace SensorBLE {

namespace {

// Reads the little-endian u32 starting at `at`; the caller must make sure four bytes exist there,
// e.g. 03 00 00 00 gives 3.
std::uint32_t length_at(const std::vector<std::uint8_t>& buffer, std::size_t at) {
    return static_cast<std::uint32_t>(buffer[at]) | static_cast<std::uint32_t>(buffer[at + 1]) << 8 |
           static_cast<std::uint32_t>(buffer[at + 2]) << 16 | static_cast<std::uint32_t>(buffer[at + 3]) << 24;
}

bool plausible(std::uint32_t length) { return length >= 1 && length <= kMaxPipeFrameLength; }

}  // namespace

std::vector<std::uint8_t> encode_pipe_frame(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
    // The length word counts the type byte as well, so the payload must stay below the limit; a
    // 2-byte payload gives 03 00 00 00, then the type, then the two bytes.
    if (payload.size() >= kMaxPipeFrameLength) return {};
    const auto length = static_cast<std::uint32_t>(payload.size() + 1);
    std::vector<std::uint8_t> frame;
    frame.reserve(payload.size() + 5);
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    frame.push_back(type);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

bool extract_pipe_frame(std::vector<std::uint8_t>& buffer, std::uint8_t& type, std::vector<std::uint8_t>& payload) {
    std::size_t skip = 0;
    while (buffer.size() - skip >= 4 && !plausible(length_at(buffer, skip))) ++skip;
    if (skip) buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(skip));
    if (buffer.size() < 4) return false;
    const std::uint32_t length = length_at(buffer, 0);
    if (buffer.size() - 4 < length) return false;
    type = buffer[4];
    payload.assign(buffer.begin() + 5, buffer.begin() + 4 + length);
    buffer.erase(buffer.begin(), buffer.begin() + 4 + length);
    return true;
}

}  // namespace SensorBLE
