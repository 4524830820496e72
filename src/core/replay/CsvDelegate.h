#pragma once
// CsvDelegate: the profile delegate of a CSV conversion. Every delivered
// batch becomes one parsed row, stamped with the time of the capture record
// the conversion took up last.
//
// Threads: onSensorData runs on a profile's data loop while the conversion
// writes its own rows on the caller's thread; `mutex` makes each row with its
// line end one uninterrupted write. The stream and mutex belong to the
// conversion, which ends the profile's processing before they go away.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>

#include "core/profile/SensorProfile.h"

namespace sensor {

class CsvDelegate : public SensorProfileDelegate {
public:
    CsvDelegate(std::ostream* stream, std::mutex* mutex) : stream_(stream), mutex_(mutex) {}

    void onSensorData(std::shared_ptr<SensorProfile> profile, const std::vector<SensorData>& data) override;

    std::atomic<std::uint64_t> currentRecordTs{0};
    std::atomic<std::uint64_t> rowCount{0};

private:
    std::ostream* stream_;
    std::mutex* mutex_;
};

}  // namespace sensor
