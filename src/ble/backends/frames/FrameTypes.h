#pragma once
// Frame type codes and shared records of the dongle chain's frame protocol,
// as the core's dongle backends read them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace SensorBLE {

enum class FrameType : std::uint8_t {
    PING = 1,
    PONG = 2,
    BACKEND_INFO = 3,
    SCAN_START = 16,
    SCAN_STOP = 17,
    SCAN_RESULT = 18,
    CONNECT = 32,
    DISCONNECT = 33,
    CONNECT_RESULT = 34,
    STATE = 35,
    READ = 48,
    WRITE_REQ = 49,
    WRITE_CMD = 50,
    SUBSCRIBE = 51,
    UNSUBSCRIBE = 52,
    READ_RESULT = 53,
    CMD_RESULT = 54,
    NOTIFY = 55,
    PARAMS_UPDATED = 56,
    WRITE_STAMP = 124,
    LOG_EVENT = 125,
    ERROR_MSG = 126,
    SHUTDOWN = 127,
};

// The largest value a PackedBytes field carries (its length is a u16).
constexpr std::size_t kMaxPackedBytes = 0xFFFF;

// One device of a SCAN_RESULT frame.
struct ScanDevice {
    std::string address;
    std::int16_t rssi = 0;  // the received two's-complement value, bit for bit
    std::string name;
    std::vector<std::string> service_uuids;
};

class FrameReader;

// Reads the device records of a ScanResultPayload (u16 count, then per device
// address, i16 RSSI, name, u8 n and n service uuids).
std::vector<ScanDevice> read_scan_devices(FrameReader& reader);

}  // namespace SensorBLE
