#pragma once
// CsvDelegate: the profile delegate of a CSV conversion, and the one gate to
// the conversion's file. Every delivered batch becomes one parsed row,
// stamped with the time of the capture record the conversion took up last;
// the conversion writes its own rows through writeRow.
//
// Threads: onSensorData runs on a profile's data loop while the conversion
// writes its rows on its own thread; the delegate's mutex makes each row
// with its line end one uninterrupted write. The stream belongs to the
// conversion: detach() (after which nothing reaches the stream) comes before
// the stream goes away. The profile holds its delegate weakly and a late
// call holds it alive, so a call that arrives after detach finds no stream
// rather than a dangling one.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string_view>

#include "core/profile/SensorProfile.h"
#include "locks/CheckedMutex.h"

namespace sensor {

class CsvDelegate : public SensorProfileDelegate {
public:
    explicit CsvDelegate(std::ostream* stream) : stream_(stream) {}

    // One parsed row per element; nothing once detached.
    void onSensorData(std::shared_ptr<SensorProfile> profile, const std::vector<SensorData>& data) override;

    // One row and its line end; false once detached.
    bool writeRow(std::string_view row);
    // Waits for a write in progress, then lets nothing more reach the stream.
    void detach();

    // Time of the capture record the conversion took up last.
    std::atomic<std::uint64_t> currentRecordTs{0};
    // Parsed rows written.
    std::atomic<std::uint64_t> rowCount{0};

private:
    sensor::Mutex mutex_{"CsvDelegate.rows"};
    std::ostream* stream_;  // guarded by mutex_; null once detached
};

}  // namespace sensor
