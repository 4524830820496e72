#pragma once
// Parsing of the profile parameter values an application sends, and the
// arithmetic that turns an accepted value into a device command's field.
// Values are outside input: every number is checked before it is used, and
// nothing here indexes a table with one.
//
// Threads: pure functions, callable from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sensor::params {

// The value without leading and trailing blanks, tabs, CRs and LFs.
std::string trimBlanks(const std::string& text);

// A signed 32-bit decimal number: optional white space and sign, then
// digits, and nothing after them. Empty when the text is not exactly that
// or the number does not fit.
std::optional<int> parseWholeInt(const std::string& text);

// A sample rate value: trimmed, then parseWholeInt.
std::optional<int> parseSampleRate(const std::string& value);

// An EMG resolution "R" or "R:N" (N a packet cap; -1 without one), trimmed,
// each part a whole number.
struct Resolution {
    int bits = 0;
    int packetCap = -1;
};
std::optional<Resolution> parseResolution(const std::string& value);

// An unsigned 64-bit channel mask: leading white space and a sign allowed,
// digits up to the first other character (the rest is ignored). Empty when
// there are no digits or the number exceeds 64 bits.
std::optional<std::uint64_t> parseChannelMask(const std::string& value);

// Bytes of samples per EMG packet for a resolution of `bits` (8 or 12):
// 128 at 8 bits; at 12 bits the largest multiple of one sample row
// (2 bytes per channel) that fits the usable payload (`payload` bytes, of
// which the packet header takes 5; a payload below 6 counts as 128 whole),
// bounded by 255 (the field is one byte) and by `packetCap` when that is 0
// or more, never below one row.
int emgPacketLimit(int bits, int channelCount, int payload, int packetCap);

// The values in decimal joined with "|".
std::string joinValues(const std::vector<int>& values);

}  // namespace sensor::params
