#pragma once
// Bookkeeping of the delayed parameter report threads (backend only).
#include <chrono>
#include <functional>

namespace SensorBLE::WinRtTimings {
// Runs `report` on a thread of its own at `due`, unless end_report_threads
// comes first. Raises std::system_error when the thread cannot start.
void start_report_thread(std::chrono::steady_clock::time_point due, std::function<void()> report);
}  // namespace SensorBLE::WinRtTimings
