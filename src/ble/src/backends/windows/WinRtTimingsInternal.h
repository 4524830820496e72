#pragma once
// Bookkeeping of the delayed parameter report threads (backend only).
namespace SensorBLE::WinRtTimings {
void report_thread_started();
void report_thread_ended();
}  // namespace SensorBLE::WinRtTimings
