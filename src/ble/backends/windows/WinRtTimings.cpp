/*
 * Keeps the backend's adjustable waiting times in atomics and runs each delayed report on its own
 * thread, tracked in one shared registry. start_report_thread registers a thread that sleeps until
 * its due time unless end_report_threads raises the generation first. As its last act, each thread
 * marks itself done under the registry mutex. The next start or count query joins ended threads.
 * end_report_threads joins, or lets go, whatever is left within its limit.
 */
#include "WinRtTimings.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "WinRtTimingsInternal.h"
#include "locks/CheckedMutex.h"
#include "threads/OwnedThread.h"

namespace SensorBLE::WinRtTimings {

namespace {
constexpr long long kDisconnectWait = 5000;
constexpr long long kCloseWait = 5000;
constexpr long long kReportDelay = 2000;
constexpr long long kScanStopWait = 1000;

std::atomic<long long> g_disconnect_wait{kDisconnectWait};
std::atomic<long long> g_close_wait{kCloseWait};
std::atomic<long long> g_report_delay{kReportDelay};
std::atomic<long long> g_scan_stop_wait{kScanStopWait};
// Raised before a report thread exists and lowered just before that thread marks itself done.
std::atomic<int> g_reports_running{0};

// The report threads: each waits for its time or for an end request (a new
// generation), then marks itself done as its last act.
struct ReportThreads {
    sensor::Mutex mutex{"WinRtTimings.mutex"};
    std::condition_variable_any changed;
    std::uint64_t generation = 0;
    struct Entry {
        sensor::OwnedThread thread;
        std::shared_ptr<bool> done;  // under mutex
    };
    std::vector<Entry> entries;
};
ReportThreads& report_threads() {
    // Allocated once and never freed, so a detached thread that outlives static destruction still
    // finds its mutex and condition.
    static auto* threads = new ReportThreads;  // a thread let go may still use it
    return *threads;
}
}  // namespace

Millis disconnect_wait() { return Millis(g_disconnect_wait.load()); }
void set_disconnect_wait(Millis wait) { g_disconnect_wait = wait.count(); }
Millis close_wait() { return Millis(g_close_wait.load()); }
void set_close_wait(Millis wait) { g_close_wait = wait.count(); }
Millis parameter_report_delay() { return Millis(g_report_delay.load()); }
void set_parameter_report_delay(Millis delay) { g_report_delay = delay.count(); }
Millis scan_stop_wait() { return Millis(g_scan_stop_wait.load()); }
void set_scan_stop_wait(Millis wait) { g_scan_stop_wait = wait.count(); }

void restore_defaults() {
    g_disconnect_wait = kDisconnectWait;
    g_close_wait = kCloseWait;
    g_report_delay = kReportDelay;
    g_scan_stop_wait = kScanStopWait;
}


namespace {
// Joins the report threads that have ended; outside the lock, as a join
// waits for a thread's last instructions.
void join_ended_reports(ReportThreads& all) {
    std::vector<sensor::OwnedThread> finished;
    {
        std::lock_guard lock(all.mutex);
        for (auto it = all.entries.begin(); it != all.entries.end();) {
            if (!*it->done) {
                ++it;
                continue;
            }
            finished.push_back(std::move(it->thread));
            it = all.entries.erase(it);
        }
    }
    for (auto& thread : finished) thread.join();
}

}  // namespace

int delayed_reports_running() {
    join_ended_reports(report_threads());
    return g_reports_running.load();
}

void start_report_thread(std::chrono::steady_clock::time_point due, std::function<void()> report) {
    ReportThreads& all = report_threads();
    join_ended_reports(all);
    // Held until this returns, so the new thread, which first takes the same mutex, starts waiting
    // only after its entry is registered.
    std::lock_guard lock(all.mutex);
    auto done = std::make_shared<bool>(false);
    // Only an end_report_threads call made after this point ends the wait; a thread started after
    // such a call waits out its time.
    const std::uint64_t generation = all.generation;
    ++g_reports_running;
    try {
        sensor::OwnedThread thread([&all, due, generation, done, report = std::move(report)]() mutable {
            bool ended = false;
            {
                std::unique_lock wait(all.mutex);
                // wait_until returns the predicate: true when woken by a new generation, false at
                // the due time, and only the latter reports.
                ended = all.changed.wait_until(wait, due, [&] { return all.generation != generation; });
            }
            if (!ended) report();
            // Releases the report's captures before the thread counts as done.
            report = nullptr;
            --g_reports_running;
            std::lock_guard last(all.mutex);
            *done = true;
            all.changed.notify_all();
        });
        all.entries.push_back({std::move(thread), done});
    } catch (...) {
        // No thread was made, so the count raised above is taken back.
        --g_reports_running;
        throw;
    }
}

bool end_report_threads(Millis limit) {
    ReportThreads& all = report_threads();
    std::vector<ReportThreads::Entry> entries;
    bool ended = false;
    {
        std::unique_lock lock(all.mutex);
        ++all.generation;
        all.changed.notify_all();
        // True when every thread marked itself done within the limit.
        ended = all.changed.wait_for(lock, limit, [&] {
            return std::all_of(all.entries.begin(), all.entries.end(), [](const auto& e) { return *e.done; });
        });
        entries.swap(all.entries);
    }
    for (auto& entry : entries) {
        if (!entry.thread.joinable()) continue;
        bool done = false;
        {
            std::lock_guard lock(all.mutex);
            done = *entry.done;
        }
        // A thread cannot join itself, and one not yet done may still be busy; both are detached
        // instead of joined.
        if (done && entry.thread.get_id() != std::this_thread::get_id())
            entry.thread.join();
        else
            entry.thread.detach();
    }
    return ended;
}

}  // namespace SensorBLE::WinRtTimings
