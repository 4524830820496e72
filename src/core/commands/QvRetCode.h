#pragma once
// Result codes of device commands, as delivered to every command completion.
#include <cstdint>

namespace sensor {

enum class QV_RET_CODE : std::int32_t {
    SUCCESS = 0,
    NOT_SUPPORT = 1,
    BAD_PARAM = 2,
    FAILED = 3,
    TIMEOUT = 4,          // the sensor's own timeout
    NO_REPLY = 7,         // made by the command channel: no reply, link down, send failed, closed
    NOT_MATCHED = 9,      // internal to the command channel; never delivered
    PARTIAL_PACKET = 255, // status byte of one part of a multi-part reply; never delivered
};

// Any other status byte a sensor sends is passed through unchanged.
inline QV_RET_CODE retCodeFromByte(std::uint8_t status) { return static_cast<QV_RET_CODE>(status); }

inline int toInt(QV_RET_CODE code) { return static_cast<int>(code); }

}  // namespace sensor
