#pragma once
// The WinRT backend's waiting times, adjustable so tests need not wait them
// out. Defaults: disconnect and close waits 5 s, delayed parameter report 2 s,
// scan stop confirmation 1 s.
#include <chrono>

namespace SensorBLE::WinRtTimings {

using Millis = std::chrono::milliseconds;

Millis disconnect_wait();
void set_disconnect_wait(Millis wait);
Millis close_wait();
void set_close_wait(Millis wait);
Millis parameter_report_delay();
void set_parameter_report_delay(Millis delay);
Millis scan_stop_wait();
void set_scan_stop_wait(Millis wait);
void restore_defaults();

// Delayed parameter reports whose thread has not ended yet (those that
// have are joined first).
int delayed_reports_running();
// Wakes every delayed report still waiting (it ends without reporting) and
// joins the report threads within `limit`; one still busy then is let go.
// The adapter's close calls it, so nothing of the backend runs afterwards.
bool end_report_threads(Millis limit);

}  // namespace SensorBLE::WinRtTimings
