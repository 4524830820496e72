// The fixed rules of initialisation, each on its own: capability bit sets,
// the classic EMG model table, the gesture rate, the notification mask and
// the battery reporting rule.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "InitTables.h"
#include "MessageTexts.h"

namespace {

using namespace sensor::init;

TEST(InitTables, CapabilityBitsGiveAscendingValues) {
    // Each set bit picks the value at its position. Bits 0 to 4 give the five EMG rates, and the
    // extra 0x20 adds nothing. 0x12 sets bits 1 and 4 for resolutions 12 and 32, and 0x0A sets
    // bits 1 and 3 for 500 and 2000.
    EXPECT_EQ(emgRates(0x1F | 0x20), (std::vector<int>{250, 500, 1000, 2000, 4000}));
    EXPECT_EQ(emgResolutions(0x12), (std::vector<int>{12, 32}));
    EXPECT_EQ(exgRates(0x0A), (std::vector<int>{500, 2000}));
    EXPECT_EQ(imuRates(0x81), (std::vector<int>{50, 2000}));
    // The PPG table is not in value order; the list is sorted.
    EXPECT_EQ(ppgRates(0x4 | 0x100 | 0x4000), (std::vector<int>{50, 1000, 3200}));
    // An empty list has highest value 0. Bits 0 and 1 of the ExG table give 250 and 500, so 500.
    EXPECT_EQ(highestOf({}), 0);
    EXPECT_EQ(highestOf(exgRates(0x3)), 500);
}

TEST(InitTables, ClassicEmgModelsMatchBySubstringOfTheFoldedModelNumber) {
    struct Case {
        const char* modelNumber;
        bool found;
        int channels, variant;
        bool keepsRate;
        double scale;
    } cases[] = {
        {"Talvex Oct v2", true, 8, 1, true, 9.022310256958008},
        {"TALVEXREH", true, 8, 2, false, 8.69140625},
        {"talvexdual", true, 2, 2, false, 2.5 * 16 / 4096 / 1200 * 1000000},
        {"x-quorin-1", true, 2, 1, false, 9.022310256958008},
        {"Elvaro Leg", true, 1, 3, false, 1.40625},
        {"something else", false, 8, 1, true, 9.022310256958008},
        {"", false, 8, 1, true, 9.022310256958008},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modelNumber);
        // A fresh model for each case, so a failed lookup shows the defaults it leaves: 8
        // channels, variant 1, default rate kept and scale 9.022310256958008.
        ClassicEmgModel model;
        EXPECT_EQ(lookupClassicEmgModel(c.modelNumber, model), c.found);
        EXPECT_EQ(model.channels, c.channels);
        EXPECT_EQ(model.variant, c.variant);
        EXPECT_EQ(model.keepDefaultRate, c.keepsRate);
        EXPECT_DOUBLE_EQ(classicEmgScale(model), c.scale);
    }
}

TEST(InitTables, GestureRate) {
    // With the first flag set, 1000 gives 15.625, which is 1000 / 64. Without it, "Talvex Pro" at
    // 500 gives 500 / 16 and "talvexoct" at 1000 gives 1000 / 16. "quorin" gets 40 at the same
    // 500, so the model number changes the result.
    EXPECT_DOUBLE_EQ(gestureRate(true, 1000, "talvexoct"), 15.625);
    EXPECT_DOUBLE_EQ(gestureRate(false, 500, "Talvex Pro"), 31.25);
    EXPECT_DOUBLE_EQ(gestureRate(false, 1000, "talvexoct"), 62.5);
    EXPECT_DOUBLE_EQ(gestureRate(false, 500, "quorin"), 40.0);
}

TEST(InitTables, NotifyMaskTakesPresentFeaturesWhoseSwitchIsExactlyOn) {
    const std::string on = sensor::textOn(), off = sensor::textOff();
    std::map<std::string, std::string> all = {
        {"NTF_EMG", on},          {"NTF_GEST", on},         {"NTF_EEG", on},         {"NTF_ECG", on},
        {"NTF_IMPEDANCE", on},    {"NTF_BRTH", on},         {"NTF_IMU", on},         {"NTF_MAG_ANGLE", on},
        {"NTF_PPG", on},          {"NTF_SPO2", on},         {"NTF_TALVEX_ACC", on},  {"NTF_TALVEX_GYRO", on},
        {"NTF_TALVEX_QUAT", on},  {"NTF_TALVEX_EULER", on},
    };
    // Every feature bit present and every switch on. Bit 31 of the feature word is passed through
    // as well.
    EXPECT_EQ(notifySwitchMask(0xFFFFFFFFu, all, 0),
              0x80000000u | 0x80 | 0x1000 | 0x10000 | 0x20000 | 0x40000 | 0x200000 | 0x80000 | 0x8 | 0x10 | 0x1 |
                  0x2 | 0x400000 | 0x2000);
    EXPECT_EQ(notifySwitchMask(0, all, 0), 0u);
    // Bit 31 is copied even with nothing else on.
    EXPECT_EQ(notifySwitchMask(0x80000000u, {}, 0), 0x80000000u);
    auto some = all;
    some["NTF_EMG"] = "on";  // not exactly "ON"
    // A switch whose text differs from `textOn()`, even by case only, counts as off, so feature
    // 0x2000 yields nothing.
    EXPECT_EQ(notifySwitchMask(0x2000, some, 0), 0u);
    // The angle variant's EMG stream follows the magnetic-angle switch.
    some["NTF_MAG_ANGLE"] = on;
    // In variant 3, feature 0x2000 produces EMG bit 0x80 once the magnetic-angle switch is on.
    EXPECT_EQ(notifySwitchMask(0x2000, some, 3), 0x80u);
    // PPG and SpO2 share a bit.
    some["NTF_PPG"] = off;
    // Bit 0x400000 stays set while either PPG or SpO2 is on, and clears only when both are off.
    EXPECT_EQ(notifySwitchMask(0x10000000, some, 0), 0x400000u);
    some["NTF_SPO2"] = off;
    EXPECT_EQ(notifySwitchMask(0x10000000, some, 0), 0u);
}

TEST(InitTables, BatteryMovesOnlyBeyondThreePointsUnlessNothingWasReported) {
    struct Case {
        int last, reading, reported;
    } cases[] = {{80, 78, 80}, {80, 77, 80}, {80, 76, 76}, {80, 84, 84}, {80, 83, 80}, {-1, 2, 2}, {0, 3, 0}, {0, 4, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(batteryToReport(c.last, c.reading), c.reported) << c.last << " -> " << c.reading;
}

TEST(InitTables, GainIsRoundedAndFitsItsByte) {
    EXPECT_EQ(gainOf(0.02235174), 21);
    EXPECT_EQ(gainOf(0.0794728691744251), 6);
    EXPECT_EQ(gainOf(0.0), 0);
    // A tiny input would give a gain far past 255; the expected result is 0 rather than a
    // truncated byte.
    EXPECT_EQ(gainOf(1e-9), 0) << "beyond one byte";
}

}  // namespace
