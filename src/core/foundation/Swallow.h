#pragma once

namespace sensor {

// Runs `f` and drops whatever it throws. For calls into application
// delegates, completions and logging made from a loop or worker thread that
// must keep running whatever the callee does.
template <class F> void swallow(F&& f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

}  // namespace sensor
