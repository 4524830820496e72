#include "EventLoop.h"

#include <future>
#include <pthread.h>
#include <stdexcept>

namespace kev {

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

std::shared_ptr<EventLoop> EventLoop::create(std::string name) {
    std::shared_ptr<EventLoop> loop(new EventLoop(std::move(name)));
    return loop;
}

EventLoop::EventLoop(std::string name) : name_(std::move(name)) {
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
        threadId_ = std::this_thread::get_id();
        pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
        started.set_value();
        run();
    });
    ready.wait();
}

EventLoop::~EventLoop() {
    stop();
    if (thread_.joinable()) {
        if (isInLoopThread())
            thread_.detach();
        else
            thread_.join();
    }
}

bool EventLoop::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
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

bool EventLoop::isInLoopThread() const { return std::this_thread::get_id() == threadId_; }

void EventLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        timers_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable() && !isInLoopThread()) thread_.join();
}

bool EventLoop::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void EventLoop::armTimer(Clock::time_point due, const std::shared_ptr<TimerState>& timer, std::uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        timers_.emplace(due, TimerEntry{timer, generation});
    }
    cv_.notify_one();
}

void EventLoop::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Move every due deadline into the task queue, behind what is queued.
        auto now = Clock::now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
            TimerEntry entry = timers_.begin()->second;
            timers_.erase(timers_.begin());
            tasks_.push_back([this, entry] {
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
                        armTimer(next, state, entry.generation);
                    } else {
                        state->scheduled = false;
                    }
                }
                task();
            });
        }
        if (!tasks_.empty()) {
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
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
        if (stopping_) return;
        if (timers_.empty()) {
            cv_.wait(lock);
        } else {
            // A copy: the node may be erased while we wait.
            const Clock::time_point next = timers_.begin()->first;
            cv_.wait_until(lock, next);
        }
    }
}

Timer::Timer(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)), state_(std::make_shared<TimerState>()) {}

Timer::~Timer() { cancel(); }

void Timer::scheduleOnce(std::chrono::milliseconds delay, Task task) {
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
    loop_->armTimer(due, state_, generation);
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
