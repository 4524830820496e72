#include "BridgeState.h"

#include "ResultDecoding.h"

#include <cstdio>
#include <set>
#include <string>

namespace brenix {

namespace {

std::atomic<bx_event_fn> g_callback{nullptr};
std::atomic<void*> g_user{nullptr};

}  // namespace

BridgeState& state() {
    static BridgeState* const record = new BridgeState();  // never destroyed: threads may outlive exit
    return *record;
}

const char* intern(std::string_view text) {
    static std::mutex mutex;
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
    try {
        callback.fn(frameType, payload, length, callback.user);
    } catch (...) {
        // A C callback must not throw; if one does, it stops at the boundary.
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
