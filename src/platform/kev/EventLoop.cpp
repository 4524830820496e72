#include "EventLoop.h"

#include <atomic>
#include <future>
#include <pthread.h>
#include <stdexcept>

namespace kev {

namespace {
thread_local bool tOnLoopThread = false;
std::atomic<EventLoop::ThreadKeeper> gThreadKeeper{nullptr};
}  // namespace

// Shared between a Timer and the loop's deadline table. The generation number
// is what makes cancel() race-free: a deadline only fires when the generation
// it was armed with is still current when the loop thread checks it.
class TimerState {
public:
    std::mutex mutex;
    std::uint64_t generation = 0;
    bool scheduled = false;
    Task task;
    std::chrono::milliseconds period{0};
    Clock::time_point due{};
};

// Lock rule: `mutex` guards everything below it; it is never held while a
// task runs. A TimerState's mutex may be held while taking `mutex`, never the
// other way round.
struct EventLoop::Core {
    struct TimerEntry {
        std::weak_ptr<TimerState> timer;
        std::uint64_t generation;
    };

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> tasks;
    std::multimap<Clock::time_point, TimerEntry> timers;
    bool stopping = false;
    // Written by the thread before the loop's constructor returns; read-only after.
    std::thread::id threadId;
    // The thread's last step (releaseThread) and whether it is past it.
    Task lastAct;
    bool threadDone = false;

    bool post(Task task);
    bool arm(Clock::time_point due, const std::shared_ptr<TimerState>& timer, std::uint64_t generation);
    // Returns false when the loop was already stopping.
    bool stop();
    void run();
};

std::shared_ptr<EventLoop> EventLoop::create(std::string name) {
    std::shared_ptr<EventLoop> loop(new EventLoop(std::move(name)));
    return loop;
}

EventLoop::EventLoop(std::string name) : name_(std::move(name)), core_(std::make_shared<Core>()) {
    std::promise<void> started;
    auto ready = started.get_future();
    // The thread holds its own reference to the core: it may outlive this
    // object when the object is destroyed by one of its own tasks.
    thread_ = sensor::OwnedThread([core = core_, threadName = name_.substr(0, 15), &started] {
        core->threadId = std::this_thread::get_id();
        tOnLoopThread = true;
        pthread_setname_np(pthread_self(), threadName.c_str());
        started.set_value();
        core->run();
        Task last;
        {
            std::lock_guard lock(core->mutex);
            core->threadDone = true;
            last = std::move(core->lastAct);
        }
        tOnLoopThread = false;
        if (last) last();
    });
    ready.wait();
}

EventLoop::~EventLoop() {
    stop();
    if (!thread_.joinable()) return;
    // On the loop thread (a task dropped the last reference) the thread cannot
    // join itself; it finishes the posted tasks on the core it holds, then ends.
    if (!isInLoopThread()) {
        thread_.join();
        return;
    }
    if (auto keeper = gThreadKeeper.load()) keeper(*this);
    if (thread_.joinable()) thread_.detach();
}

bool EventLoop::onAnyLoopThread() { return tOnLoopThread; }

void EventLoop::setThreadKeeper(ThreadKeeper keeper) { gThreadKeeper.store(keeper); }

bool EventLoop::post(Task task) { return core_->post(std::move(task)); }

bool EventLoop::Core::post(Task task) {
    {
        std::lock_guard lock(mutex);
        if (stopping) return false;
        tasks.push_back(std::move(task));
    }
    cv.notify_one();
    return true;
}

void EventLoop::runSync(const Task& task) {
    if (isInLoopThread()) {
        task();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    bool queued = post([task, done] {
        try {
            task();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (!queued) throw std::runtime_error("kev: event loop '" + name_ + "' is stopped");
    result.get();
}

sensor::OwnedThread EventLoop::releaseThread(Task lastAct) {
    bool done = false;
    {
        std::lock_guard lock(core_->mutex);
        done = core_->threadDone;
        if (!done) core_->lastAct = std::move(lastAct);
    }
    if (done && lastAct) lastAct();
    return std::move(thread_);
}

bool EventLoop::isInLoopThread() const { return std::this_thread::get_id() == core_->threadId; }

void EventLoop::stop() {
    // Only the call that stopped the loop joins, so concurrent calls never join twice.
    if (!core_->stop()) return;
    if (thread_.joinable() && !isInLoopThread()) thread_.join();
}

bool EventLoop::Core::stop() {
    {
        std::lock_guard lock(mutex);
        if (stopping) return false;
        stopping = true;
        timers.clear();
    }
    cv.notify_all();
    return true;
}

bool EventLoop::isStopped() const {
    std::lock_guard lock(core_->mutex);
    return core_->stopping;
}

bool EventLoop::armTimer(Clock::time_point due, const std::shared_ptr<TimerState>& timer, std::uint64_t generation) {
    return core_->arm(due, timer, generation);
}

bool EventLoop::Core::arm(Clock::time_point due, const std::shared_ptr<TimerState>& timer, std::uint64_t generation) {
    {
        std::lock_guard lock(mutex);
        if (stopping) return false;
        timers.emplace(due, TimerEntry{timer, generation});
    }
    cv.notify_one();
    return true;
}

void EventLoop::Core::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        // Move every due deadline into the task queue, behind what is queued.
        auto now = Clock::now();
        while (!timers.empty() && timers.begin()->first <= now) {
            TimerEntry entry = timers.begin()->second;
            timers.erase(timers.begin());
            // `this` stays valid: the task runs on this thread, which holds the core.
            tasks.push_back([this, entry] {
                auto state = entry.timer.lock();
                if (!state) return;
                Task task;
                {
                    std::lock_guard stateLock(state->mutex);
                    if (!state->scheduled || state->generation != entry.generation) return;
                    task = state->task;
                    if (state->period.count() > 0) {
                        // Keep the phase; skip the periods already missed.
                        auto next = state->due + state->period;
                        auto current = Clock::now();
                        if (next <= current) {
                            auto missed = (current - state->due) / state->period;
                            next = state->due + state->period * (missed + 1);
                        }
                        state->due = next;
                        arm(next, state, entry.generation);
                    } else {
                        state->scheduled = false;
                    }
                }
                task();
            });
        }
        if (!tasks.empty()) {
            Task task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                // A task's failure is its own; the loop goes on.
            }
            task = nullptr;
            lock.lock();
            continue;
        }
        if (stopping) return;
        if (timers.empty()) {
            cv.wait(lock);
        } else {
            // A copy: the node may be erased while we wait.
            const Clock::time_point next = timers.begin()->first;
            cv.wait_until(lock, next);
        }
    }
}

Timer::Timer(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)), state_(std::make_shared<TimerState>()) {}

Timer::~Timer() { cancel(); }

bool Timer::scheduleOnce(std::chrono::milliseconds delay, Task task) {
    std::uint64_t generation;
    Clock::time_point due = Clock::now() + delay;
    {
        std::lock_guard lock(state_->mutex);
        generation = ++state_->generation;
        state_->scheduled = true;
        state_->task = std::move(task);
        state_->period = std::chrono::milliseconds{0};
        state_->due = due;
    }
    return loop_->armTimer(due, state_, generation);
}

void Timer::scheduleRepeating(std::chrono::milliseconds period, Task task) {
    if (period.count() <= 0) throw std::invalid_argument("kev: a repeating timer needs a positive period");
    std::uint64_t generation;
    Clock::time_point due = Clock::now() + period;
    {
        std::lock_guard lock(state_->mutex);
        generation = ++state_->generation;
        state_->scheduled = true;
        state_->task = std::move(task);
        state_->period = period;
        state_->due = due;
    }
    loop_->armTimer(due, state_, generation);
}

void Timer::cancel() {
    Task released;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->generation;
        state_->scheduled = false;
        released = std::move(state_->task);
    }
    // `released` is destroyed here, outside the lock: what the task captured may take locks of its own.
}

bool Timer::isScheduled() const {
    std::lock_guard lock(state_->mutex);
    return state_->scheduled;
}

} // namespace kev
