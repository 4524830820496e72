/*
 * Keeps the WinRT backend's waits as process-wide millisecond counts in atomics, so getters and
 * setters may run on any thread without a lock, and restore_defaults puts back the built-in
 * values. It also counts delayed parameter report threads, each of which must call
 * report_thread_started and then report_thread_ended, so delayed_reports_running reads zero once
 * all have ended.
 */
#include "WinRtTimings.h"

#include <atomic>

#include "WinRtTimingsInternal.h"

namespace SensorBLE::WinRtTimings {

namespace {
constexpr long long kDisconnectWait = 5000;
constexpr long long kCloseWait = 5000;
constexpr long long kReportDelay = 2000;
constexpr long long kScanStopWait = 1000;

// Each setter stores wait.count() and each getter rebuilds Millis from the stored count.
std::atomic<long long> g_disconnect_wait{kDisconnectWait};
std::atomic<long long> g_close_wait{kCloseWait};
std::atomic<long long> g_report_delay{kReportDelay};
std::atomic<long long> g_scan_stop_wait{kScanStopWait};
std::atomic<int> g_reports_running{0};
}  // namespace

Millis disconnect_wait() { return Millis(g_disconnect_wait.load()); }
void set_disconnect_wait(Millis wait) { g_disconnect_wait = wait.count(); }
Millis close_wait() { return Millis(g_close_wait.load()); }
void set_close_wait(Millis wait) { g_close_wait = wait.count(); }
Millis parameter_report_delay() { return Millis(g_report_delay.load()); }
void set_parameter_report_delay(Millis delay) { g_report_delay = delay.count(); }
Millis scan_stop_wait() { return Millis(g_scan_stop_wait.load()); }
void set_scan_stop_wait(Millis wait) { g_scan_stop_wait = wait.count(); }

// Leaves the running report count untouched.
void restore_defaults() {
    g_disconnect_wait = kDisconnectWait;
    g_close_wait = kCloseWait;
    g_report_delay = kReportDelay;
    g_scan_stop_wait = kScanStopWait;
}

int delayed_reports_running() { return g_reports_running.load(); }

void report_thread_started() { ++g_reports_running; }
void report_thread_ended() { --g_reports_running; }

}  // namespace SensorBLE::WinRtTimings
