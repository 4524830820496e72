/*
 * Turns engine result frames into the C interface's return codes. Each parser skips the four-byte
 * request id, reads little-endian fields at fixed offsets and bounds every length by the bytes
 * present. Variable data goes through copy_out_payload's shared buffer rule, and make_write_stamp
 * builds a payload the bridge emits itself.
 */
#include "ResultDecoding.h"

#include "LastError.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace brenix {

namespace {

constexpr std::size_t kIdBytes = 4;

std::uint16_t u16At(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Neither reader checks bounds; callers make sure the bytes at through at+1, or at through at+7,
// exist.
std::uint64_t u64At(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return value;
}

// A PackedStr at `at`: its length byte cut to the bytes that follow it.
std::string_view packedTextAt(std::span<const std::uint8_t> bytes, std::size_t at) {
    // A length byte of 10 with only 4 bytes after it yields a 4-byte view, so offsets built from
    // the view's size stay in range.
    const std::size_t n = std::min<std::size_t>(bytes[at], bytes.size() - at - 1);
    return {reinterpret_cast<const char*>(bytes.data() + at + 1), n};
}

}  // namespace

int copy_out_payload(std::uint8_t* out_buf, int* inout_len, const std::uint8_t* bytes, std::size_t n) {
    const std::int32_t capacity = *inout_len;
    *inout_len = static_cast<int>(n);
    // Zero bytes succeed even with a null buffer.
    if (n == 0) return 1;
    // After -1, *inout_len already holds the needed size, so the caller can retry with a larger
    // buffer.
    if (out_buf != nullptr && capacity >= static_cast<std::int32_t>(n)) {
        std::memcpy(out_buf, bytes, n);
        return 1;
    }
    fail("buffer too small");
    return -1;
}

int parse_cmd_result(std::span<const std::uint8_t> payload, std::uint64_t* out_stamp) {
    *out_stamp = 0;
    if (payload.size() < kIdBytes + 2) return fail("short result frame");
    const bool ok = payload[kIdBytes] != 0;
    const std::string_view error = packedTextAt(payload, kIdBytes + 1);
    if (!ok) return fail(error);
    // After the id, the ok byte and the length byte comes the text, then an optional stamp: an
    // empty text in a 14-byte frame puts the stamp at offset 6.
    const std::size_t stampAt = kIdBytes + 2 + error.size();
    if (payload.size() - stampAt >= 8) *out_stamp = u64At(payload, stampAt);
    return 1;
}

int parse_connect_result(std::span<const std::uint8_t> payload, std::uint16_t* out_mtu, std::uint8_t* out_buf,
                         int* inout_len) {
    if (payload.size() < kIdBytes + 4) return fail("short CONNECT_RESULT frame");
    const bool ok = payload[kIdBytes] != 0;
    const std::string_view error = packedTextAt(payload, kIdBytes + 3);
    if (!ok) return fail(error);
    if (out_mtu != nullptr) *out_mtu = u16At(payload, kIdBytes + 1);
    // An error text that claims more bytes than there are leaves no table.
    const std::size_t tableAt = std::min(payload.size(), kIdBytes + 4 + std::size_t{payload[kIdBytes + 3]});
    // The table follows the id, the ok byte, two MTU bytes, the length byte and the text: a
    // 20-byte frame with an empty text copies its last 12 bytes.
    return copy_out_payload(out_buf, inout_len, payload.data() + tableAt, payload.size() - tableAt);
}

int parse_read_result(std::span<const std::uint8_t> payload, std::uint8_t* out_buf, int* inout_len) {
    if (payload.size() < kIdBytes + 3) return fail("short READ_RESULT frame");
    if (payload[kIdBytes] == 0) return fail("read failed");
    const std::size_t valueAt = kIdBytes + 3;
    // A declared length of 10 in a 12-byte frame copies only the 5 bytes present.
    const std::size_t n = std::min<std::size_t>(u16At(payload, kIdBytes + 1), payload.size() - valueAt);
    return copy_out_payload(out_buf, inout_len, payload.data() + valueAt, n);
}

std::vector<std::uint8_t> make_write_stamp(std::string_view address, std::uint64_t stamp) {
    const std::size_t n = std::min<std::size_t>(address.size(), 255);
    std::vector<std::uint8_t> payload;
    // A 5-byte address makes 14 bytes, with the stamp least significant byte first.
    payload.reserve(n + 9);
    payload.push_back(static_cast<std::uint8_t>(n));
    payload.insert(payload.end(), address.begin(), address.begin() + static_cast<std::ptrdiff_t>(n));
    for (int i = 0; i < 8; ++i) payload.push_back(static_cast<std::uint8_t>(stamp >> (8 * i)));
    return payload;
}

}  // namespace brenix
