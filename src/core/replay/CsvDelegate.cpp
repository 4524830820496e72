#include "CsvDelegate.h"

#include "CsvRows.h"

namespace sensor {

void CsvDelegate::onSensorData(std::shared_ptr<SensorProfile>, const std::vector<SensorData>& data) {
    if (stream_ == nullptr || mutex_ == nullptr) return;
    std::lock_guard<std::mutex> lock(*mutex_);
    for (const SensorData& element : data) {
        *stream_ << formatParsedRow(currentRecordTs.load(), element) << '\n';
        rowCount.fetch_add(1);
    }
}

}  // namespace sensor
