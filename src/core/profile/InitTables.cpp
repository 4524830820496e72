/*
 * Builds the lookup tables and small conversions used when a sensor is set up. Bit masks are
 * mapped to lists of rates or resolutions, model numbers are normalised and matched against a
 * fixed table of classic EMG models, and feature flags plus on/off switches are combined into a
 * notify mask. The functions share no state, and callers can feed one result into another, for
 * example a rate list into highestOf.
 */
#include "InitTables.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "MessageTexts.h"

namespace sensor::init {

namespace {

using BitTable = std::initializer_list<std::pair<std::uint32_t, int>>;

// Values come out in table order, not sorted, and a bit missing from the table adds nothing.
std::vector<int> valuesOf(const BitTable& table, std::uint32_t bits) {
    std::vector<int> out;
    for (const auto& [bit, value] : table)
        if (bits & bit) out.push_back(value);
    return out;
}

// A missing key counts as off, the same as any value other than textOn().
bool isOn(const std::map<std::string, std::string>& switches, const std::string& key) {
    auto it = switches.find(key);
    return it != switches.end() && it->second == textOn();
}

const ClassicEmgModel kClassicEmgModels[] = {
    {"talvexdual", 2, 3, 2, 2.5, false}, {"talvexduo", 2, 3, 2, 2.5, false},   {"talvexreh", 8, 255, 2, 2.67, false},
    {"talvexoct", 8, 255, 1, 2.5, true}, {"quorin", 2, 3, 1, 2.5, false},      {"elvaroarm", 1, 1, 3, 2.67, false},
    {"elvaroleg", 1, 1, 3, 2.67, false},
};

}  // namespace

std::uint8_t gainOf(double scale) {
    // Zero and non-finite scales give 0 instead of dividing; a negative scale rounds to a negative
    // gain and is caught below.
    if (!(scale != 0.0) || !std::isfinite(scale)) return 0;
    const double gain = std::round(kGainReference / scale);
    // The field is one byte; figures outside it say nothing useful.
    if (!(gain >= 0.0 && gain <= 255.0)) return 0;
    return static_cast<std::uint8_t>(gain);
}

std::vector<int> emgRates(std::uint32_t bits) {
    return valuesOf({{0x1, 250}, {0x2, 500}, {0x4, 1000}, {0x8, 2000}, {0x10, 4000}}, bits);
}

std::vector<int> emgResolutions(std::uint32_t bits) {
    return valuesOf({{0x1, 8}, {0x2, 12}, {0x4, 16}, {0x8, 24}, {0x10, 32}}, bits);
}

std::vector<int> exgRates(std::uint32_t bits) { return valuesOf({{0x1, 250}, {0x2, 500}, {0x4, 1000}, {0x8, 2000}}, bits); }

std::vector<int> imuRates(std::uint32_t bits) {
    return valuesOf({{0x1, 50}, {0x2, 100}, {0x4, 200}, {0x8, 250}, {0x10, 400}, {0x20, 500}, {0x40, 1000}, {0x80, 2000}},
                    bits);
}

std::vector<int> ppgRates(std::uint32_t bits) {
    // Table order is not ascending, so the result is sorted afterwards: bits 0x4|0x100 give {1000,
    // 50}, which is sorted to {50, 1000}.
    auto out = valuesOf(
        {{0x4, 1000}, {0x100, 50}, {0x200, 100}, {0x400, 200}, {0x800, 400}, {0x1000, 800}, {0x2000, 1600}, {0x4000, 3200}},
        bits);
    std::sort(out.begin(), out.end());
    return out;
}

// Relies on the list being ascending, as the rate helpers above return it, so the last entry is
// the largest; an empty list gives 0.
int highestOf(const std::vector<int>& list) { return list.empty() ? 0 : list.back(); }

// Removes spaces and lower-cases only ASCII capitals, so "Talvex Oct" becomes "talvexoct".
std::string foldModelNumber(const std::string& modelNumber) {
    std::string out;
    for (char c : modelNumber) {
        if (c == ' ') continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

bool lookupClassicEmgModel(const std::string& modelNumber, ClassicEmgModel& out) {
    // The output is reset first, so a failed lookup leaves a default-constructed model.
    out = ClassicEmgModel{};
    if (modelNumber.empty()) return false;
    const std::string folded = foldModelNumber(modelNumber);
    for (const auto& row : kClassicEmgModels) {
        // A substring match where the first matching row wins, so row order decides overlaps.
        if (folded.find(row.word) != std::string::npos) {
            out = row;
            return true;
        }
    }
    return false;
}

double classicEmgScale(const ClassicEmgModel& model) {
    switch (model.variant) {
    case 2: return model.reference * 16.0 / 4096.0 / 1200.0 * 1000000.0;
    case 3: return kClassicVariant3Scale;
    default: return kClassicVariant1Scale;
    }
}

double gestureRate(bool newFamily, double emgRate, const std::string& modelNumber) {
    if (newFamily) return 15.625;
    const std::string folded = foldModelNumber(modelNumber);
    // A folded name containing either word gets one sixteenth of the EMG rate, so 1000 gives 62.5.
    if (folded.find("talvexpro") != std::string::npos || folded.find("talvexoct") != std::string::npos)
        return emgRate * 0.0625;
    return 40.0;
}

std::uint32_t notifySwitchMask(std::uint32_t featureMap, const std::map<std::string, std::string>& switches,
                               int emgVariant) {
    struct Row {
        std::uint32_t feature;
        std::string key;
        std::uint32_t bit;
    };
    const Row rows[] = {
        {feature::kEmg, emgVariant == 3 ? textNtfMagAngle() : textNtfEmg(), 1u << 7},
        {feature::kGesture, textNtfGest(), 1u << 12},
        {feature::kEeg, textNtfEeg(), 1u << 16},
        {feature::kEcg, textNtfEcg(), 1u << 17},
        {feature::kImpedance, textNtfImpedance(), 1u << 18},
        {feature::kBreath, textNtfBrth(), 1u << 21},
        {feature::kImu, textNtfImu(), 1u << 19},
        {feature::kEuler, textNtfTalvexEuler(), 1u << 3},
        {feature::kQuaternion, textNtfTalvexQuat(), 1u << 4},
        {feature::kAcc, textNtfTalvexAcc(), 1u << 0},
        {feature::kGyro, textNtfTalvexGyro(), 1u << 1},
        {feature::kMagAngle, textNtfMagAngle(), 1u << 13},
    };
    // Any new-family bits in featureMap pass straight through, whatever the switches say.
    std::uint32_t mask = featureMap & feature::kNewFamily;
    for (const auto& row : rows)
        if ((featureMap & row.feature) && isOn(switches, row.key)) mask |= row.bit;
    // PPG and SpO2 share one bit: either switch turns it on.
    if ((featureMap & feature::kPpg) && (isOn(switches, textNtfPpg()) || isOn(switches, textNtfSpo2())))
        mask |= 1u << 22;
    return mask;
}

int batteryToReport(int lastReported, int reading) {
    // A negative last value counts as nothing reported yet; otherwise a new reading is only
    // reported once it differs by more than kBatteryHysteresis.
    if (lastReported < 0 || std::abs(reading - lastReported) > kBatteryHysteresis) return reading;
    return lastReported;
}

}  // namespace sensor::init
