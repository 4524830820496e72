#pragma once
// sensor::OwnedThread: every thread the libraries start, in every layer.
// It has std::thread's shape (start with a callable, join, detach, joinable,
// get_id; a joinable one may not be destroyed) and keeps one rule of process
// exit that std::thread cannot:
//
// On Linux, exit handlers and static destructors run while the process's
// other threads still run. The libraries do not stop their threads at exit
// (that could mean waiting on the very thread that exits, or on one that
// waits for it); they let them run until the process ends, and what those
// threads use is never destroyed (see NeverDestroyed.h). But a thread that
// has ended and was never joined is a leaked thread. So at exit every thread
// that has ended and that no owner is joining is joined here, and a thread
// that ends after that lets itself go as its very last step. Its owner's
// later join() then returns at once.
//
// The same happens when the library is unloaded, after its own shutdown.
//
// Threads: any thread may call any function on a handle it owns; join() on
// the thread itself throws std::system_error, as std::thread's does.
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace sensor {

class OwnedThread {
public:
    OwnedThread() noexcept = default;
    // Starts `body` on a new thread. Throws std::system_error when the thread
    // cannot start; `body` then never runs. An exception leaving `body` ends
    // the process, as with std::thread.
    explicit OwnedThread(std::function<void()> body);
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, OwnedThread> &&
                                                !std::is_same_v<std::decay_t<F>, std::function<void()>>>>
    explicit OwnedThread(F&& body) : OwnedThread(std::function<void()>(std::forward<F>(body))) {}

    OwnedThread(OwnedThread&& other) noexcept : record_(std::move(other.record_)) {}
    // Like std::thread: assigning over a joinable thread ends the process.
    OwnedThread& operator=(OwnedThread&& other) noexcept;
    // Like std::thread: destroying a joinable thread ends the process.
    ~OwnedThread();
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;

    bool joinable() const noexcept { return record_ != nullptr; }
    // Waits for the thread to end; at once when the exit already took it.
    void join();
    // Lets the thread go; it is no longer this handle's.
    void detach();
    std::thread::id get_id() const noexcept;

    // Threads started and not yet joined or let go (ended or not).
    static std::size_t unjoinedCount();

    struct Record;

private:
    std::shared_ptr<Record> record_;
};

}  // namespace sensor
