#pragma once
// Decoding of the engine's result payloads (CMD_RESULT, CONNECT_RESULT,
// READ_RESULT) into return codes, the caller's buffer and the last error, and
// the WRITE_STAMP event payload the bridge builds itself. The leading request
// id is skipped, never compared: the embedding module already matched it.
//
// Threads: pure functions over the given bytes; failures set the calling
// thread's last error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brenix {

inline constexpr std::int32_t kFrameWriteStamp = 124;
inline constexpr std::int32_t kFrameLogEvent = 125;

// Stores n in *inout_len first, then copies the bytes when the caller's
// capacity holds them: 1; otherwise "buffer too small" and -1.
int copy_out_payload(std::uint8_t* out_buf, int* inout_len, const std::uint8_t* bytes, std::size_t n);

// 1 with the write time in *out_stamp (0 when the frame carries none), or 0
// with the engine's error text as the last error.
int parse_cmd_result(std::span<const std::uint8_t> payload, std::uint64_t* out_stamp);

// 1 / -1 with the MTU and the service table through the caller-buffer rule,
// or 0 with the engine's error text; outputs untouched on failure.
int parse_connect_result(std::span<const std::uint8_t> payload, std::uint16_t* out_mtu, std::uint8_t* out_buf,
                         int* inout_len);

// 1 / -1 with the value through the caller-buffer rule, or 0.
int parse_read_result(std::span<const std::uint8_t> payload, std::uint8_t* out_buf, int* inout_len);

// u8 n, the first n (at most 255) bytes of the address, u64 stamp.
std::vector<std::uint8_t> make_write_stamp(std::string_view address, std::uint64_t stamp);

}  // namespace brenix
