#pragma once
// kev: a small event-loop kit. One loop = one thread running posted tasks in
// FIFO order, plus timers bound to the loop.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "threads/OwnedThread.h"

namespace kev {

using Task = std::function<void()>;
using Clock = std::chrono::steady_clock;

class TimerState;

class EventLoop : public std::enable_shared_from_this<EventLoop> {
public:
    // Starts the loop thread at once. `name` shows up in thread listings.
    static std::shared_ptr<EventLoop> create(std::string name = "kev");
    // Stops, then joins the thread. The last reference may be dropped anywhere,
    // also inside one of the loop's own tasks: the thread cannot join itself
    // then, so it runs what is already posted and ends on its own, on state
    // that it keeps alive for as long as it runs. It is handed to the thread
    // keeper when one is set, and detached otherwise.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Queues a task; tasks run one at a time in posting order. Returns false
    // (and drops the task) once the loop is stopping.
    bool post(Task task);

    // Runs the task and waits for it. Inline when called on the loop thread;
    // otherwise blocks until the loop has run it. Exceptions of the task are
    // rethrown to the caller. Throws std::runtime_error when the loop is stopped.
    void runSync(const Task& task);

    bool isInLoopThread() const;

    // Runs every task already posted, then ends the thread. Pending timers
    // never fire after stop. Safe to call more than once and from the loop
    // thread (then it returns at once and the thread ends after the current task
    // and those already posted).
    void stop();
    bool isStopped() const;
    // For an owner that stopped the loop from the loop's own thread, which
    // cannot join itself: hands the thread over to be joined elsewhere
    // (the destructor then leaves it alone) and has it run `lastAct` as its
    // very last step, once its tasks are done. A thread already past that
    // point runs nothing; `lastAct` then runs at once, on the caller.
    sensor::OwnedThread releaseThread(Task lastAct);

    const std::string& name() const { return name_; }

    // True on the thread of any loop (one not yet past its last step).
    static bool onAnyLoopThread();

    // Who takes a loop's thread when the loop is destroyed on that very
    // thread, so that the thread is still joined somewhere: the keeper calls
    // releaseThread on the loop it is given. Set once, before loops are made
    // (a library that must join every thread it started before it unloads).
    using ThreadKeeper = void (*)(EventLoop& loop);
    static void setThreadKeeper(ThreadKeeper keeper);

private:
    friend class Timer;
    // Queue, deadlines and stop flag. Shared by the loop object and its thread,
    // so the thread never reads freed state when the loop object is destroyed
    // by one of its own tasks.
    struct Core;
    explicit EventLoop(std::string name);
    bool armTimer(Clock::time_point due, const std::shared_ptr<TimerState>& timer, std::uint64_t generation);

    std::string name_;
    std::shared_ptr<Core> core_;
    sensor::OwnedThread thread_;
};

// A timer bound to one loop. Its task runs on the loop thread. cancel() may be
// called from any thread: a cancelled timer never starts its task afterwards,
// even when its deadline had already passed. Destroying the timer cancels it.
class Timer {
public:
    explicit Timer(std::shared_ptr<EventLoop> loop);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Replaces any earlier schedule. False when the loop is stopping: the
    // task will never run.
    bool scheduleOnce(std::chrono::milliseconds delay, Task task);
    // Runs every `period`, keeping the phase of the first deadline; periods
    // missed while the loop was busy are skipped, not caught up.
    void scheduleRepeating(std::chrono::milliseconds period, Task task);
    void cancel();
    bool isScheduled() const;

private:
    std::shared_ptr<EventLoop> loop_;
    std::shared_ptr<TimerState> state_;
};

} // namespace kev
