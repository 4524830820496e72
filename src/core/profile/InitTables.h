#pragma once
// The fixed tables of sensor initialisation, as pure functions: feature-map
// bits, the capability bit sets turned into value lists, the classic EMG model
// table, the gesture rate rule, the notification mask and the battery rule.
// The profile's init sequence (SensorProfileInit.cpp) applies them; keeping
// them here lets each rule be checked on its own.
//
// Threads: pure functions over their arguments; any thread.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sensor::init {

// Feature-map bits.
namespace feature {
inline constexpr std::uint32_t kAcc = 0x40;
inline constexpr std::uint32_t kGyro = 0x80;
inline constexpr std::uint32_t kEuler = 0x200;
inline constexpr std::uint32_t kQuaternion = 0x400;
inline constexpr std::uint32_t kGesture = 0x1000;
inline constexpr std::uint32_t kEmg = 0x2000;
inline constexpr std::uint32_t kMagAngle = 0x80000;
inline constexpr std::uint32_t kEeg = 0x400000;
inline constexpr std::uint32_t kEcg = 0x800000;
inline constexpr std::uint32_t kImpedance = 0x1000000;
inline constexpr std::uint32_t kImu = 0x2000000;
inline constexpr std::uint32_t kBreath = 0x8000000;
inline constexpr std::uint32_t kPpg = 0x10000000;
inline constexpr std::uint32_t kNewFamily = 0x80000000;
}  // namespace feature

// Stream slots of the profile's stream table.
namespace slot {
inline constexpr int kEeg = 0, kEcg = 1, kAcc = 2, kGyro = 3, kBreath = 4, kEmg = 5, kMagAngle = 6,
                     kImpedance = 7, kQuaternion = 8, kEuler = 9, kGesture = 10, kPpg = 11, kSpo2 = 12;
}

// The most a sensor of either family reports for one stream: samples per
// packet travel in one byte of every configuration reply, rates in 16 bits,
// and a channel mask has 64 bits. A recorded configuration beyond them did
// not come from a sensor.
inline constexpr int kMaxStreamChannels = 64;
inline constexpr int kMaxSamplesPerPacket = 255;
inline constexpr double kMaxStreamRate = 65535.0;
inline constexpr int kMaxIndexWidth = 2;

// Gain figure of the device information: round(kGainReference / scale).
inline constexpr double kGainReference = 0.47683721504655063;
std::uint8_t gainOf(double scale);

// Capability bit sets to ascending value lists (other bits ignored).
std::vector<int> emgRates(std::uint32_t bits);
std::vector<int> emgResolutions(std::uint32_t bits);
std::vector<int> exgRates(std::uint32_t bits);  // EEG and ECG
std::vector<int> imuRates(std::uint32_t bits);
std::vector<int> ppgRates(std::uint32_t bits);  // sorted
// The last entry, or 0 for an empty list.
int highestOf(const std::vector<int>& list);

// Model-number text as the model tests read it: spaces removed, ASCII lower case.
std::string foldModelNumber(const std::string& modelNumber);

struct ClassicEmgModel {
    const char* word = "";  // matched as a substring of the folded model number
    int channels = 8;
    std::uint32_t mask = 255;
    int variant = 1;
    double reference = 2.67;
    bool keepDefaultRate = true;
};
// The row whose word occurs in the folded model number, first match wins;
// false (and the defaults) when none does or the model number is empty.
bool lookupClassicEmgModel(const std::string& modelNumber, ClassicEmgModel& out);
// Scale of a classic EMG stream: by variant, and the raw offset of variant 1.
double classicEmgScale(const ClassicEmgModel& model);
inline constexpr int kClassicEmgRawOffset = -119;
inline constexpr double kClassicVariant1Scale = 9.022310256958008;
inline constexpr double kClassicVariant3Scale = 1.40625;
inline constexpr double kNewFamilyEmgScale = 0.0794728691744251;

// Gesture stream rate: 15.625 on the new family; on the classic family
// emgRate x 0.0625 for the "talvexpro" and "talvexoct" models, else 40.
double gestureRate(bool newFamily, double emgRate, const std::string& modelNumber);

// The data-notification mask of the current switches: bit 31 of the feature
// map, then one bit per present feature whose switch is exactly "ON".
std::uint32_t notifySwitchMask(std::uint32_t featureMap, const std::map<std::string, std::string>& switches,
                               int emgVariant);

// Battery level reported to the delegate: a reading moves it only when it
// differs by more than 3 points, or when nothing was reported yet (last < 0).
int batteryToReport(int lastReported, int reading);
inline constexpr int kBatteryHysteresis = 3;

}  // namespace sensor::init
