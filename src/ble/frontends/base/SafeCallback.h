#pragma once
// dax::safe_callback: the holder of every callback a backend stores.
//
// set/clear/invoke are serialised on one recursive mutex and the callable runs
// under it, so registering or clearing waits for a running invocation, and a
// callable may re-register, clear or re-invoke its own holder on its thread.
// The invocation keeps its own reference to the callable, so a callable that
// clears its holder is not destroyed while it is still running.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include "locks/CheckedMutex.h"

namespace dax {

template <class Sig> class safe_callback;

template <class R, class... Args> class safe_callback<R(Args...)> {
public:
    using function_type = std::function<R(Args...)>;

    safe_callback() = default;
    safe_callback(const safe_callback&) = delete;
    safe_callback& operator=(const safe_callback&) = delete;
    virtual ~safe_callback() { clear(); }

    // An empty callable is ignored: whatever was stored stays.
    void set(function_type callable) {
        if (!callable) return;
        auto fresh = std::make_shared<function_type>(std::move(callable));
        std::shared_ptr<function_type> old;
        std::lock_guard lock(_mutex);
        old.swap(_callable);
        _callable = std::move(fresh);
        _is_set.store(true);
    }

    void clear() {
        std::shared_ptr<function_type> old;
        std::lock_guard lock(_mutex);
        old.swap(_callable);
        _is_set.store(false);
    }

    // Does nothing while unset. Exceptions of the callable propagate.
    void operator()(Args... args) {
        std::lock_guard lock(_mutex);
        if (!_is_set.load()) return;
        auto keep = _callable;
        (*keep)(args...);
    }

    bool is_set() const { return _is_set.load(); }

private:
    std::atomic<bool> _is_set{false};
    std::shared_ptr<function_type> _callable;
    sensor::RecursiveMutex _mutex{"SafeCallback._mutex"};
};

}  // namespace dax
