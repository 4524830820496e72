// Names of command codes, notification data types and return codes.
#include <gtest/gtest.h>

#include "NameTables.h"

namespace {

TEST(NameTablesTest, CommandNamesUseTheLowByteAndFallBackToHex) {
    const std::pair<int, const char*> cases[] = {
        {0x00, "GET_PROTOCOL_VERSION"}, {0x0A, "GET_BOOTLOADER_VERSION"}, {0x1D, "POWEROFF"},
        {0x38, "QUATERNION_CAP"},       {0x4F, "SET_DATA_NOTIF_SWITCH"},  {0x14F, "SET_DATA_NOTIF_SWITCH"},
        {0x87, "CMD_SET_DORVAN_STATUS"}, {0xA9, "CMD_GET_FRIMWARE_FILTER_SWITCH"},
        {0xAE, "CMD_GET_BLE_MTU_INFO"}, {0xB7, "CMD_SET_PPG_CONFIG"},     {0xFF, "MD_PARTIAL_DATA"},
        {0xB8, "0xb8"},                 {0x11, "0x11"},                   {0x0B, "0x0b"},
        {0x4E, "0x4e"},                 {-1, "MD_PARTIAL_DATA"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(sensor::commandName(code), name) << code;
}

TEST(NameTablesTest, EveryCommandCodeHasAPrintableName) {
    int named = 0;
    for (int code = 0; code < 256; ++code) {
        const std::string name = sensor::commandName(code);
        ASSERT_FALSE(name.empty());
        if (name != sensor::codeHexText(code)) ++named;
    }
    EXPECT_EQ(named, 71);
}

TEST(NameTablesTest, ReturnCodes) {
    const std::pair<int, const char*> cases[] = {
        {0, "SUCCESS"}, {1, "NOT_SUPPORT"}, {2, "BAD_PARAM"}, {3, "FAILED"},      {4, "TIMEOUT"},
        {255, "PARTIAL_PACKET"}, {7, "0x07"}, {9, "0x09"},  {0x100, "SUCCESS"}, {5, "0x05"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(sensor::retCodeName(code), name) << code;
}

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
    EXPECT_EQ(sensor::codeHexText(0), "0x00");
    EXPECT_EQ(sensor::codeHexText(0xAB), "0xab");
    EXPECT_EQ(sensor::codeHexText(0x1234), "0x34");
    EXPECT_EQ(sensor::codeHexText(-1), "0xff");
}

}  // namespace
