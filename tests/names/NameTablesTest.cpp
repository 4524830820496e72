// Names of command codes, notification data types and return codes.
#include <gtest/gtest.h>

#include "NameTables.h"

#include <cstdio>
#include <map>
#include <string>

namespace {

// Every named command code; every other code is answered by its hex text.
const std::map<int, std::string>& commandNameTable() {
    // A function-local static, so the 71 entries are built once, on first use, and shared by every
    // later lookup.
    static const std::map<int, std::string> table = {
        {0x00, "GET_PROTOCOL_VERSION"}, {0x01, "GET_FEATURE_MAP"}, {0x02, "GET_DEVICE_NAME"},
        {0x03, "GET_MODEL_NUMBER"}, {0x04, "GET_SERIAL_NUMBER"}, {0x05, "GET_HW_REVISION"}, {0x06, "GET_FW_REVISION"},
        {0x07, "GET_MANUFACTURER_NAME"}, {0x08, "GET_BATTERY_LEVEL"}, {0x09, "GET_TEMPERATURE"},
        {0x0A, "GET_BOOTLOADER_VERSION"}, {0x1D, "POWEROFF"}, {0x1E, "SWITCH_TO_OAD"}, {0x1F, "SYSTEM_RESET"},
        {0x20, "SWITCH_SERVICE"}, {0x21, "SET_LOG_LEVEL"}, {0x22, "SET_LOG_MODULE"}, {0x23, "PRINT_KERNEL_MSG"},
        {0x24, "MOTOR_CONTROL"}, {0x25, "LED_CONTROL_TEST"}, {0x26, "PACKAGE_ID_CONTROL"},
        {0x27, "SEND_TRAINING_PACKAGE"}, {0x30, "GET_ACCELERATE_CAP"}, {0x31, "SET_ACCELERATE_CONFIG"},
        {0x32, "GET_GYROSCOPE_CAP"}, {0x33, "SET_GYROSCOPE_CONFIG"}, {0x34, "GET_MAGNETOMETER_CAP"},
        {0x35, "SET_MAGNETOMETER_CONFIG"}, {0x36, "GET_EULER_ANGLE_CAP"}, {0x37, "SET_EULER_ANGLE_CONFIG"},
        {0x38, "QUATERNION_CAP"}, {0x39, "QUATERNION_CONFIG"}, {0x3A, "GET_ROTATION_MATRIX_CAP"},
        {0x3B, "SET_ROTATION_MATRIX_CONFIG"}, {0x3C, "GET_GESTURE_CAP"}, {0x3D, "SET_GESTURE_CONFIG"},
        {0x3E, "GET_EMG_RAWDATA_CAP"}, {0x3F, "SET_EMG_RAWDATA_CONFIG"}, {0x40, "GET_MOUSE_DATA_CAP"},
        {0x41, "SET_MOUSE_DATA_CONFIG"}, {0x42, "GET_JOYSTICK_DATA_CAP"}, {0x43, "SET_JOYSTICK_DATA_CONFIG"},
        {0x44, "GET_DEVICE_STATUS_CAP"}, {0x45, "SET_DEVICE_STATUS_CONFIG"}, {0x46, "GET_EMG_RAWDATA_CONFIG"},
        {0x47, "GET_GESTURE_THRESHOLD"}, {0x48, "SET_GESTURE_THRESHOLD"}, {0x4F, "SET_DATA_NOTIF_SWITCH"},
        {0x85, "SET_FUNCTION_SWITCH"}, {0x87, "CMD_SET_DORVAN_STATUS"}, {0x89, "CMD_SET_APP_REMOTE_CMD"},
        {0xA0, "CMD_GET_EEG_CONFIG"}, {0xA1, "CMD_SET_EEG_CONFIG"}, {0xA2, "CMD_GET_ECG_CONFIG"},
        {0xA3, "CMD_SET_ECG_CONFIG"}, {0xA4, "CMD_GET_IMPEDANCE_CONFIG"}, {0xA5, "CMD_SET_IMPEDANCE_CONFIG"},
        {0xA6, "CMD_GET_EEG_CAP"}, {0xA7, "CMD_GET_ECG_CAP"}, {0xA8, "CMD_GET_IMPEDANCE_CAP"},
        {0xA9, "CMD_GET_FRIMWARE_FILTER_SWITCH"}, {0xAA, "CMD_SET_FRIMWARE_FILTER_SWITCH"}, {0xAB, "CMD_GET_IMU_CAP"},
        {0xAC, "CMD_GET_IMU_CONFIG"}, {0xAD, "CMD_SET_IMU_CONFIG"}, {0xAE, "CMD_GET_BLE_MTU_INFO"},
        {0xB3, "CMD_GET_BRT_CONFIG"}, {0xB5, "CMD_GET_PPG_CAP"}, {0xB6, "CMD_GET_PPG_CONFIG"},
        {0xB7, "CMD_SET_PPG_CONFIG"}, {0xFF, "MD_PARTIAL_DATA"},
    };
    return table;
}

TEST(NameTablesTest, EveryCommandCodeHasItsNameOrItsHexText) {
    // Pins the count. A dropped entry changes it, and so does a duplicated key, since a map built
    // from an initializer list keeps only the first value for each key.
    ASSERT_EQ(commandNameTable().size(), 71u);
    for (int code = 0; code < 256; ++code) {
        char hex[8];
        // Lower-case, two digits: 28 gives "0x1c". Eight bytes hold the six characters and the
        // terminator.
        std::snprintf(hex, sizeof hex, "0x%02x", code);
        const auto it = commandNameTable().find(code);
        const std::string expected = it != commandNameTable().end() ? it->second : std::string(hex);
        EXPECT_EQ(sensor::commandName(code), expected) << hex;
        // Only the low byte counts.
        EXPECT_EQ(sensor::commandName(code + 0x100), expected) << hex;
        EXPECT_EQ(sensor::commandName(code - 0x100), expected) << hex;
    }
}

TEST(NameTablesTest, ReturnCodes) {
    // Codes 0 to 4 and 255 have names, and the rest get two-digit hex text. 0x100 giving "SUCCESS"
    // shows that only the low byte is used here too.
    const std::pair<int, const char*> cases[] = {
        {0, "SUCCESS"}, {1, "NOT_SUPPORT"}, {2, "BAD_PARAM"}, {3, "FAILED"},      {4, "TIMEOUT"},
        {255, "PARTIAL_PACKET"}, {7, "0x07"}, {9, "0x09"},  {0x100, "SUCCESS"}, {5, "0x05"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(sensor::retCodeName(code), name) << code;
}

// Unlike the other two tables, no masking happens here: 0x101 gives "257" rather than a low-byte
// lookup, and unnamed or negative types print in signed decimal.
TEST(NameTablesTest, NotifyTypesFallBackToDecimal) {
    const std::pair<int, const char*> cases[] = {
        {1, "NTF_ACC"},          {2, "NTF_GYRO"},          {4, "NTF_EULER_DATA"}, {5, "NTF_QUATERNION"},
        {7, "NTF_GEST"},         {8, "NTF_EMG"},           {13, "NTF_MAG_ANGLE_DATA"}, {16, "NTF_EEG"},
        {17, "NTF_ECG"},         {18, "NTF_IMPEDANCE"},    {19, "NTF_IMU"},       {20, "NTF_ADS"},
        {21, "NTF_BRTH"},        {22, "NTF_IMPEDANCE_EXT"}, {23, "NTF_SPO2"},     {24, "NTF_PPG"},
        {0, "0"},                {3, "3"},                 {6, "6"},              {9, "9"},
        {14, "14"},              {25, "25"},               {-1, "-1"},            {0x101, "257"},
        {-2147483647 - 1, "-2147483648"},
    };
    for (const auto& [type, name] : cases) EXPECT_EQ(sensor::notifyTypeName(type), name) << type;
}

TEST(NameTablesTest, HexTextIsAlwaysFourCharacters) {
    // The text always has "0x", two lower-case digits and the low byte only: 0x1234 gives "0x34",
    // and -1, whose low byte is all ones, gives "0xff".
    EXPECT_EQ(sensor::codeHexText(0), "0x00");
    EXPECT_EQ(sensor::codeHexText(0xAB), "0xab");
    EXPECT_EQ(sensor::codeHexText(0x1234), "0x34");
    EXPECT_EQ(sensor::codeHexText(-1), "0xff");
}

}  // namespace
