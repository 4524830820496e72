#pragma once
// The bridge keeps the library's lock rule with the library's counted locks
// (locks/CheckedMutex.h, whose area sensor_locks brenix links as well): no
// thread holds a lock of the bridge, nor the runtime's lock that the bridge
// took for it, while it calls the host's event callback. A host may call any
// bx_* from its callback; under one of our locks it would meet that lock
// again on its own thread, or take our locks in an order we never take them.
// deliver_event checks it right before the callback runs.
//
//   CountedMutex data_mutex{"brenix.data_mutex"};
//   std::lock_guard lock(data_mutex);
#include "locks/CheckedMutex.h"

namespace brenix {

namespace lock_rule = sensor::LockRule;

// std::mutex with a name, counted while held in checked builds.
using CountedMutex = sensor::Mutex;

// The runtime's lock, as the bridge's guards take it and emit_event gives it up.
inline constexpr const char* kRuntimeLock = "brenix.runtime_lock";

}  // namespace brenix
