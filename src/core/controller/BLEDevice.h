#pragma once
// sensor::BLEDevice: the scanned-device record. The C interface hands it to
// applications byte for byte, so the layout is fixed at 52 bytes.
#include <cstddef>
#include <cstdint>

namespace sensor {

struct BLEDevice {
    char name[32];     // advertised name, NUL-terminated, at most 31 characters
    char address[18];  // address text as the backend reports it, NUL-terminated
    std::int16_t rssi; // dBm
};

static_assert(sizeof(BLEDevice) == 52, "BLEDevice is a fixed 52-byte record");
static_assert(offsetof(BLEDevice, address) == 32 && offsetof(BLEDevice, rssi) == 50);

}  // namespace sensor
