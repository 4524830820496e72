#include "LibraryThreads.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "EventLoop.h"
#include "Logger.h"
#include "MessageTexts.h"
#include "Swallow.h"
#include "locks/CheckedMutex.h"
#include "threads/OwnedThread.h"

namespace sensor::LibraryThreads {

namespace {

struct Entry {
    std::string name;
    OwnedThread thread;
    std::shared_ptr<bool> ended;  // under List::mutex
    std::uint64_t ticket = 0;
};

struct List {
    sensor::Mutex mutex{"LibraryThreads.mutex"};
    std::condition_variable_any changed;
    std::vector<Entry> entries;
    std::uint64_t lastTicket = 0;
};

// Never destroyed: a thread let go at termination may still mark itself
// ended after the library's destructors ran.
List& list() {
    static List* threads = new List;
    return *threads;
}

// What this thread is to the library: one it started (listed here, or an
// event loop's), or one that runs the application's code inside a callback.
thread_local bool tListedThread = false;
thread_local int tApplicationDepth = 0;

bool matches(const Entry& entry, const std::string& prefix) { return entry.name.compare(0, prefix.size(), prefix) == 0; }

std::vector<Entry> takeEnded(List& threads) {
    std::vector<Entry> ended;
    std::lock_guard lock(threads.mutex);
    auto split = std::partition(threads.entries.begin(), threads.entries.end(),
                                [](const Entry& e) { return !*e.ended; });
    std::move(split, threads.entries.end(), std::back_inserter(ended));
    threads.entries.erase(split, threads.entries.end());
    return ended;
}

// A listed thread's last step: it counts as ended from now on.
void markEnded(List& threads, const std::shared_ptr<bool>& flag) {
    {
        std::lock_guard lock(threads.mutex);
        *flag = true;
    }
    threads.changed.notify_all();
}

void joinEach(std::vector<Entry>& entries) {
    for (auto& entry : entries)
        if (entry.thread.joinable()) entry.thread.join();
}

// A loop dropped by one of its own tasks cannot join its thread: the list
// takes it, like the loops termination stops from their own thread. Set for
// the library's whole life: at exit the threads run on, and a loop dropped
// then is still listed (OwnedThread lets its thread go once it ends).
struct KeepLoopThreads {
    KeepLoopThreads() { kev::EventLoop::setThreadKeeper([](kev::EventLoop& loop) { keepLoopThread(loop); }); }
} gKeepLoopThreads;

}  // namespace

std::uint64_t start(const std::string& name, std::function<void()> body) {
    auto ended = takeEnded(list());
    joinEach(ended);
    auto flag = std::make_shared<bool>(false);
    List& threads = list();
    std::lock_guard lock(threads.mutex);
    OwnedThread thread([&threads, flag, threadName = name.substr(0, 15), body = std::move(body)]() mutable {
        pthread_setname_np(pthread_self(), threadName.c_str());
        tListedThread = true;
        swallow(body);
        body = nullptr;  // what it captured goes before the thread counts as ended
        markEnded(threads, flag);
    });
    // Listed under the lock the thread takes to mark itself ended.
    const std::uint64_t ticket = ++threads.lastTicket;
    threads.entries.push_back({name, std::move(thread), std::move(flag), ticket});
    return ticket;
}

bool join(std::uint64_t ticket, std::chrono::milliseconds limit) {
    List& threads = list();
    Entry taken;
    {
        std::unique_lock lock(threads.mutex);
        auto find = [&] {
            return std::find_if(threads.entries.begin(), threads.entries.end(),
                                [&](const Entry& e) { return e.ticket == ticket; });
        };
        threads.changed.wait_for(lock, limit, [&] {
            auto it = find();
            return it == threads.entries.end() || *it->ended;
        });
        auto it = find();
        if (it == threads.entries.end()) return true;
        if (!*it->ended || it->thread.get_id() == std::this_thread::get_id()) return false;
        taken = std::move(*it);
        threads.entries.erase(it);
    }
    taken.thread.join();
    return true;
}

std::vector<std::string> joinAll(std::chrono::milliseconds limit, const std::string& prefix) {
    List& threads = list();
    const auto self = std::this_thread::get_id();
    const auto asked = [&](const Entry& e) { return matches(e, prefix) && e.thread.get_id() != self; };
    std::vector<Entry> taken;
    std::vector<std::string> running;
    {
        std::unique_lock lock(threads.mutex);
        threads.changed.wait_for(lock, limit, [&] {
            return std::all_of(threads.entries.begin(), threads.entries.end(),
                               [&](const Entry& e) { return *e.ended || !asked(e); });
        });
        // The ended ones are joined; one still running stays listed, so a
        // later join (the unload's) still waits for it.
        auto split = std::partition(threads.entries.begin(), threads.entries.end(),
                                    [&](const Entry& e) { return !(*e.ended && asked(e)); });
        std::move(split, threads.entries.end(), std::back_inserter(taken));
        threads.entries.erase(split, threads.entries.end());
        for (const auto& entry : threads.entries)
            if (asked(entry)) running.push_back(entry.name);
    }
    joinEach(taken);
    for (const auto& name : running)
        swallow([&] {
            Logger::instance().logController(LogLevel::WARNING, "SensorController", textThreadLeftRunning() + name);
        });
    return running;
}

void stopLoop(const std::shared_ptr<kev::EventLoop>& loop) {
    if (!loop) return;
    loop->stop();
    if (loop->isInLoopThread()) keepLoopThread(*loop);
}

void keepLoopThread(kev::EventLoop& loop) {
    auto flag = std::make_shared<bool>(false);
    List& threads = list();
    // The mark may run at once (the thread is past its tasks already): the
    // list's lock is not held across the hand-over.
    OwnedThread thread = loop.releaseThread([&threads, flag] { markEnded(threads, flag); });
    if (!thread.joinable()) return;
    std::lock_guard lock(threads.mutex);
    threads.entries.push_back({loop.name(), std::move(thread), std::move(flag), ++threads.lastTicket});
}

bool onLibraryThread() { return tListedThread || tApplicationDepth > 0 || kev::EventLoop::onAnyLoopThread(); }

ApplicationCode::ApplicationCode() noexcept { ++tApplicationDepth; }
ApplicationCode::~ApplicationCode() { --tApplicationDepth; }

std::size_t count() {
    std::lock_guard lock(list().mutex);
    return list().entries.size();
}

}  // namespace sensor::LibraryThreads
