#pragma once
// sensor::TestHook: a function a test sets to run at one point of a
// profile's work (empty: nothing runs). It runs on the thread doing that
// work, with no lock of the hook's held, so it may call back into the
// profile. A static of the library: never destroyed at exit.
#include <functional>
#include <mutex>
#include <utility>

#include "locks/CheckedMutex.h"
#include "threads/NeverDestroyed.h"

namespace sensor {

class TestHook {
public:
    explicit TestHook(const char* name) : mutex_(name) {}

    void set(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        *hook_ = std::move(hook);
    }
    void run() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = *hook_;
        }
        if (hook) hook();
    }

private:
    sensor::Mutex mutex_;
    NeverDestroyed<std::function<void()>> hook_;
};

}  // namespace sensor
