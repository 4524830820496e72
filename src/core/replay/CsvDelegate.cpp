/*
 * Serialises the delegate's three stream accesses under one mutex, so parsed rows from the data
 * loop, the conversion's own rows and the detach never interleave; a null stream marks detachment
 * and turns each later write into a no-op.
 */
#include "CsvDelegate.h"

#include "CsvRows.h"

namespace sensor {

void CsvDelegate::onSensorData(std::shared_ptr<SensorProfile>, const std::vector<SensorData>& data) {
    std::lock_guard<sensor::Mutex> lock(mutex_);
    if (stream_ == nullptr) return;
    for (const SensorData& element : data) {
        *stream_ << formatParsedRow(currentRecordTs.load(), element) << '\n';
        rowCount.fetch_add(1);
    }
}

bool CsvDelegate::writeRow(std::string_view row) {
    std::lock_guard<sensor::Mutex> lock(mutex_);
    if (stream_ == nullptr) return false;
    *stream_ << row << '\n';
    return true;
}

void CsvDelegate::detach() {
    std::lock_guard<sensor::Mutex> lock(mutex_);
    stream_ = nullptr;
}

}  // namespace sensor
