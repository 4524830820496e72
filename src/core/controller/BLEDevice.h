#pragma once
// sensor::BLEDevice: the scanned-device record. The C interface hands it to
// applications byte for byte, so the layout is fixed at 52 bytes. Both texts
// come from the radio and are always cut to fit with their terminating zero;
// a record of 52 zero bytes stands for "no such device".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace sensor {

struct BLEDevice {
    char name[32] = {};     // advertised name, NUL-terminated, at most 31 characters
    char address[18] = {};  // address text as the backend reports it, NUL-terminated
    std::int16_t rssi = 0;  // dBm

    std::string nameText() const { return std::string(name, strnlen(name, sizeof(name))); }
    std::string addressText() const { return std::string(address, strnlen(address, sizeof(address))); }
};

static_assert(sizeof(BLEDevice) == 52, "BLEDevice is a fixed 52-byte record");
static_assert(offsetof(BLEDevice, address) == 32 && offsetof(BLEDevice, rssi) == 50);

// Copies `text` into a fixed field, cut to N - 1 bytes, zero-filled.
template <std::size_t N> void copyTextField(char (&field)[N], std::string_view text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N ? text.size() : N - 1);
}

// A record from the radio's texts: name cut to 31 bytes, address to 17, the
// backend's signal strength cut to 16 bits.
inline BLEDevice makeBLEDevice(std::string_view name, std::string_view address, int rssi) {
    BLEDevice device;
    copyTextField(device.name, name);
    copyTextField(device.address, address);
    device.rssi = static_cast<std::int16_t>(rssi);
    return device;
}

}  // namespace sensor
