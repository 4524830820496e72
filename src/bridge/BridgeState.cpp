#include "BridgeState.h"

#include "LastError.h"
#include "ResultDecoding.h"

#include <cstdio>
#include <set>
#include <string>
#include <utility>

namespace brenix {

namespace {

std::atomic<bx_event_fn> g_callback{nullptr};
std::atomic<void*> g_user{nullptr};

struct KeptEvent {
    std::int32_t type;
    std::vector<std::uint8_t> payload;
};

// The calling thread is inside a LifecycleLock: its events wait in t_kept.
thread_local bool t_keeping = false;
thread_local std::vector<KeptEvent> t_kept;

}  // namespace

BridgeState& state() {
    static BridgeState* const record = new BridgeState();  // never destroyed: threads may outlive exit
    return *record;
}

const char* intern(std::string_view text) {
    static CountedMutex mutex{"brenix.intern_mutex"};
    static auto* const texts = new std::set<std::string, std::less<>>();
    std::lock_guard lock(mutex);
    auto found = texts->find(text);
    if (found == texts->end()) found = texts->emplace(text).first;
    return found->c_str();
}

void set_event_callback(bx_event_fn fn, void* user) {
    g_user.store(user, std::memory_order_release);
    g_callback.store(fn, std::memory_order_release);
}

EventCallback event_callback() {
    bx_event_fn fn = g_callback.load(std::memory_order_acquire);
    void* user = g_user.load(std::memory_order_acquire);
    return {fn, user};
}

void deliver_event(const EventCallback& callback, std::int32_t frameType, const std::uint8_t* payload,
                   std::uint32_t length) {
    if (callback.fn == nullptr) return;
    if (t_keeping) {
        try {
            t_kept.push_back({frameType, std::vector<std::uint8_t>(payload, payload + length)});
        } catch (...) {
            // Out of memory: the frame is lost, as an engine frame would be.
        }
        return;
    }
    lock_rule::expectNoneHeld("the event callback");
    try {
        callback.fn(frameType, payload, length, callback.user);
    } catch (...) {
        // A C callback must not throw; if one does, it stops at the boundary.
    }
}

LifecycleLock::~LifecycleLock() {
    if (!held_) return;
    mutex_.unlock();
    hand_over_kept_events();
}

void LifecycleLock::keep_events() noexcept { t_keeping = true; }

void LifecycleLock::hand_over_kept_events() noexcept {
    t_keeping = false;
    // Taken out first: a callback that calls bx_startup or bx_shutdown keeps
    // and hands over its own events meanwhile.
    std::vector<KeptEvent> kept = std::exchange(t_kept, {});
    if (kept.empty()) return;
    try {
        const std::string error = last_error();
        static const std::uint8_t kNoBytes = 0;  // an empty payload is still no null pointer
        for (const KeptEvent& event : kept) {
            deliver_event(event_callback(), event.type, event.payload.empty() ? &kNoBytes : event.payload.data(),
                          static_cast<std::uint32_t>(event.payload.size()));
        }
        last_error() = error;
    } catch (...) {
        // Only the copy of the last error can throw (out of memory).
    }
}

void log_line(std::string_view level, std::string_view text) {
    std::string line;
    line.append(level).append(" ").append(text);
    const EventCallback callback = event_callback();
    if (callback.fn != nullptr) {
        deliver_event(callback, kFrameLogEvent, reinterpret_cast<const std::uint8_t*>(line.data()),
                      static_cast<std::uint32_t>(line.size()));
    } else {
        std::fprintf(stderr, "[brenix] %s\n", line.c_str());
    }
}

}  // namespace brenix
