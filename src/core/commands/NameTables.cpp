/*
 * Turns protocol numbers into printable names through three fixed lookup tables built at compile
 * time, one each for command codes, return codes and notification data types. The command and
 * return-code tables have 256 slots indexed by the low byte of a code. The notification table
 * covers types 0 to 24 and is indexed directly. An empty slot or out-of-range value is never an
 * error: commands and return codes fall back to hexadecimal text, and notification types fall back
 * to decimal text.
 */
#include "NameTables.h"

#include <array>
#include <cstdio>

namespace sensor {
namespace {

using Table = std::array<const char*, 256>;

constexpr Table makeCommandTable() {
    // `Table t{}` sets all 256 pointers to null, so every code not assigned below counts as
    // unnamed and `lookup` prints its hex text instead.
    Table t{};
    t[0x00] = "GET_PROTOCOL_VERSION";
    t[0x01] = "GET_FEATURE_MAP";
    t[0x02] = "GET_DEVICE_NAME";
    t[0x03] = "GET_MODEL_NUMBER";
    t[0x04] = "GET_SERIAL_NUMBER";
    t[0x05] = "GET_HW_REVISION";
    t[0x06] = "GET_FW_REVISION";
    t[0x07] = "GET_MANUFACTURER_NAME";
    t[0x08] = "GET_BATTERY_LEVEL";
    t[0x09] = "GET_TEMPERATURE";
    t[0x0A] = "GET_BOOTLOADER_VERSION";
    t[0x1D] = "POWEROFF";
    t[0x1E] = "SWITCH_TO_OAD";
    t[0x1F] = "SYSTEM_RESET";
    t[0x20] = "SWITCH_SERVICE";
    t[0x21] = "SET_LOG_LEVEL";
    t[0x22] = "SET_LOG_MODULE";
    t[0x23] = "PRINT_KERNEL_MSG";
    t[0x24] = "MOTOR_CONTROL";
    t[0x25] = "LED_CONTROL_TEST";
    t[0x26] = "PACKAGE_ID_CONTROL";
    t[0x27] = "SEND_TRAINING_PACKAGE";
    t[0x30] = "GET_ACCELERATE_CAP";
    t[0x31] = "SET_ACCELERATE_CONFIG";
    t[0x32] = "GET_GYROSCOPE_CAP";
    t[0x33] = "SET_GYROSCOPE_CONFIG";
    t[0x34] = "GET_MAGNETOMETER_CAP";
    t[0x35] = "SET_MAGNETOMETER_CONFIG";
    t[0x36] = "GET_EULER_ANGLE_CAP";
    t[0x37] = "SET_EULER_ANGLE_CONFIG";
    t[0x38] = "QUATERNION_CAP";
    t[0x39] = "QUATERNION_CONFIG";
    t[0x3A] = "GET_ROTATION_MATRIX_CAP";
    t[0x3B] = "SET_ROTATION_MATRIX_CONFIG";
    t[0x3C] = "GET_GESTURE_CAP";
    t[0x3D] = "SET_GESTURE_CONFIG";
    t[0x3E] = "GET_EMG_RAWDATA_CAP";
    t[0x3F] = "SET_EMG_RAWDATA_CONFIG";
    t[0x40] = "GET_MOUSE_DATA_CAP";
    t[0x41] = "SET_MOUSE_DATA_CONFIG";
    t[0x42] = "GET_JOYSTICK_DATA_CAP";
    t[0x43] = "SET_JOYSTICK_DATA_CONFIG";
    t[0x44] = "GET_DEVICE_STATUS_CAP";
    t[0x45] = "SET_DEVICE_STATUS_CONFIG";
    t[0x46] = "GET_EMG_RAWDATA_CONFIG";
    t[0x47] = "GET_GESTURE_THRESHOLD";
    t[0x48] = "SET_GESTURE_THRESHOLD";
    t[0x4F] = "SET_DATA_NOTIF_SWITCH";
    t[0x85] = "SET_FUNCTION_SWITCH";
    t[0x87] = "CMD_SET_DORVAN_STATUS";
    t[0x89] = "CMD_SET_APP_REMOTE_CMD";
    t[0xA0] = "CMD_GET_EEG_CONFIG";
    t[0xA1] = "CMD_SET_EEG_CONFIG";
    t[0xA2] = "CMD_GET_ECG_CONFIG";
    t[0xA3] = "CMD_SET_ECG_CONFIG";
    t[0xA4] = "CMD_GET_IMPEDANCE_CONFIG";
    t[0xA5] = "CMD_SET_IMPEDANCE_CONFIG";
    t[0xA6] = "CMD_GET_EEG_CAP";
    t[0xA7] = "CMD_GET_ECG_CAP";
    t[0xA8] = "CMD_GET_IMPEDANCE_CAP";
    t[0xA9] = "CMD_GET_FRIMWARE_FILTER_SWITCH";
    t[0xAA] = "CMD_SET_FRIMWARE_FILTER_SWITCH";
    t[0xAB] = "CMD_GET_IMU_CAP";
    t[0xAC] = "CMD_GET_IMU_CONFIG";
    t[0xAD] = "CMD_SET_IMU_CONFIG";
    t[0xAE] = "CMD_GET_BLE_MTU_INFO";
    t[0xB3] = "CMD_GET_BRT_CONFIG";
    t[0xB5] = "CMD_GET_PPG_CAP";
    t[0xB6] = "CMD_GET_PPG_CONFIG";
    t[0xB7] = "CMD_SET_PPG_CONFIG";
    t[0xFF] = "MD_PARTIAL_DATA";
    return t;
}

constexpr Table makeRetCodeTable() {
    Table t{};
    t[0x00] = "SUCCESS";
    t[0x01] = "NOT_SUPPORT";
    t[0x02] = "BAD_PARAM";
    t[0x03] = "FAILED";
    t[0x04] = "TIMEOUT";
    t[0xFF] = "PARTIAL_PACKET";
    return t;
}

// Being constexpr, both tables are constant-initialized, so they are ready before any dynamic
// initializer could call the name functions.
constexpr Table kCommandNames = makeCommandTable();
constexpr Table kRetCodeNames = makeRetCodeTable();

// Notification data types 0..24; higher types have no name.
constexpr std::array<const char*, 25> kNotifyNames = [] {
    std::array<const char*, 25> t{};
    t[1] = "NTF_ACC";
    t[2] = "NTF_GYRO";
    t[4] = "NTF_EULER_DATA";
    t[5] = "NTF_QUATERNION";
    t[7] = "NTF_GEST";
    t[8] = "NTF_EMG";
    t[13] = "NTF_MAG_ANGLE_DATA";
    t[16] = "NTF_EEG";
    t[17] = "NTF_ECG";
    t[18] = "NTF_IMPEDANCE";
    t[19] = "NTF_IMU";
    t[20] = "NTF_ADS";
    t[21] = "NTF_BRTH";
    t[22] = "NTF_IMPEDANCE_EXT";
    t[23] = "NTF_SPO2";
    t[24] = "NTF_PPG";
    return t;
}();

std::string lookup(const Table& table, int code) {
    // Masking through unsigned keeps every index within 0..255: -1 becomes 0xFF and gives
    // "MD_PARTIAL_DATA", 0x13F gives "SET_EMG_RAWDATA_CONFIG", and retCodeName(7) hits a null slot
    // and returns "0x07".
    const char* name = table[static_cast<unsigned>(code) & 0xFFu];
    return name ? std::string(name) : codeHexText(code);
}

}  // namespace

std::string codeHexText(int code) {
    char text[8];
    // The mask limits output to two hex digits, so the longest text "0xff" plus its terminator (5
    // bytes) always fits the 8-byte buffer.
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(code) & 0xFFu);
    return text;
}

std::string commandName(int code) { return lookup(kCommandNames, code); }

std::string retCodeName(int code) { return lookup(kRetCodeNames, code); }

std::string notifyTypeName(std::int32_t type) {
    // The sign test comes first so that a negative type is never cast to a huge size_t index. For
    // example, 3 hits a null slot and gives "3", while -2 gives "-2".
    if (type >= 0 && static_cast<std::size_t>(type) < kNotifyNames.size() && kNotifyNames[type])
        return kNotifyNames[type];
    return std::to_string(type);
}

}  // namespace sensor
