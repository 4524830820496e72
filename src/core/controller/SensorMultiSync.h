#pragma once
// sensor::SensorMultiSync: the work of a synchronised start or stop of data
// on several sensors, once the controller has validated and serialised it.
// Static operations, no state of their own; log tag "SensorMultiSync".
//
// One gated switch (runOnce) makes one SyncWriteGate for all targets and
// issues every sensor's synced start (or stop) from a short-lived thread of
// its own; the thread itself waits at the gate, so no sensor's event loop
// ever waits for another sensor. A start then waits for every first data
// packet and compares the first-packet delays; while the spread is above the
// threshold (doubled after each failed attempt) and attempts remain, all
// sensors are switched off and started again together.
//
// How the waits combine: a sensor's switch thread waits at most gateTimeoutMs
// (5 s) at the gate before it queues its command; the command's own time-out
// starts only then, so the gate never eats it. runOnce waits for each result
// at most futureWaitMs (25 s) after the previous one, whatever the time-out;
// a result later than that counts as "Timeout" and is dropped when it comes.
//
// Threads: start and stop return at once (worker threads do the work); the
// result reaches the completion on the callback loop, or on the worker
// thread without one. The completion is called exactly once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "EventLoop.h"
#include "SensorController.h"

namespace sensor {

class SensorProfileImpl;
class SensorControllerImpl;

struct MultiTarget {
    std::string address;
    std::shared_ptr<SensorProfileImpl> profile;
};

// One validated request that gets a worker thread.
struct MultiOperation {
    std::vector<MultiTarget> targets;
    MultiResult result;  // the validation refusals so far
    int timeoutMs = 0;
    int thresholdMs = -1;
    int maxAttempts = 1;
    MultiCompletion completion;
    // The controller whose multiSyncInFlight counts the worker; weak, so a
    // worker outliving a test controller never touches it.
    std::weak_ptr<SensorControllerImpl> controller;
    std::shared_ptr<kev::EventLoop> callbackLoop;
};

class SensorMultiSync {
public:
    // The numbers of a start whose time-out was given as 0 or less.
    struct Settings {
        int timeoutMs = 0;
        int thresholdMs = 0;
        int maxAttempts = 0;
    };
    // One model for every sensor (and not empty): 30000 ms, 5 ms, 3 attempts;
    // otherwise 60000 ms, no spread check (-1), 5 attempts.
    static Settings automaticSettings(const std::vector<std::string>& modelNumbers);

    // Start or stop the validated targets of `operation`. With no target the
    // result is delivered at once (through the callback loop); otherwise a
    // worker thread runs it. When the worker cannot start, every target is
    // answered (false, "Error: multi-sensor worker could not start").
    static void start(MultiOperation operation);
    static void stop(MultiOperation operation);

    // ---- steps, reachable for tests --------------------------------------
    enum class Direction { Start, Stop };
    // One gated switch of all targets: address to (ok, text).
    static MultiResult runOnce(const std::vector<MultiTarget>& targets, Direction direction, int timeoutMs);
    // Address to first-packet delay (ms) of each target that got one in time.
    static std::map<std::string, std::uint32_t> waitFirstPackets(const std::vector<MultiTarget>& targets);
    static MultiResult startWithAttempts(std::vector<MultiTarget> targets, std::int64_t thresholdMs, int attempts,
                                         int timeoutMs);
    // "{a: true, b: text}" as the log lines show a result.
    static std::string formatResult(const MultiResult& result);

    // Waits at most `limit` for the worker threads and their per-sensor
    // switch threads to end (an unload must not leave them running in code
    // that goes away). False when some still ran.
    static bool waitForThreads(std::chrono::milliseconds limit);

    // ---- test seams ---------------------------------------------------------
    struct Timing {
        int gateTimeoutMs = 5000;
        int futureWaitMs = 25000;
        int firstPacketWaitMs = 2000;
        int firstPacketPollMs = 10;
    };
    static Timing timing();
    static void setTimingForTesting(const Timing& timing);
    // Replaces the first-packet wait: called with the targets and the attempt
    // number (from 1). Empty: the real wait.
    using FirstPacketProbe =
        std::function<std::map<std::string, std::uint32_t>(const std::vector<MultiTarget>& targets, int attempt)>;
    static void setFirstPacketProbeForTesting(FirstPacketProbe probe);
    // The next worker thread fails to start.
    static void failNextWorkerStartForTesting();

private:
    static void startWorker(const std::shared_ptr<MultiOperation>& operation);
    static void stopWorker(const std::shared_ptr<MultiOperation>& operation);
    static void launch(MultiOperation operation, void (*worker)(const std::shared_ptr<MultiOperation>&));
    static void deliver(const std::shared_ptr<MultiOperation>& operation, bool counted);
};

}  // namespace sensor
