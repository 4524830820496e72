#include "OwnedThread.h"

#include "ExitActions.h"
#include "ProcessExit.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <pthread.h>
#include <system_error>
#include <vector>

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso);
extern "C" void* __dso_handle;

namespace sensor {

// Shared by the handle, the thread itself and the list of unjoined threads.
// Every field is under List::mutex.
struct OwnedThread::Record {
    std::thread thread;
    std::thread::id id;
    bool ended = false;    // the thread is past its body, at its last step
    bool claimed = false;  // someone is joining it (its owner, or the exit)
    bool gone = false;     // joined or let go
};

namespace {

struct List {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<OwnedThread::Record>> unjoined;
    std::atomic<bool> exiting{false};
    // In a forked child: the list it inherited, kept reachable (onForkChild).
    List* inherited = nullptr;
};

// Never destroyed: threads still running at exit end their work on it.
List*& currentList() {
    static List* threads = new List;
    return threads;
}

List& list() { return *currentList(); }

void forget(List& threads, const std::shared_ptr<OwnedThread::Record>& record) {
    record->gone = true;
    auto it = std::find(threads.unjoined.begin(), threads.unjoined.end(), record);
    if (it != threads.unjoined.end()) threads.unjoined.erase(it);
    threads.changed.notify_all();
}

// At exit (and at unload): the threads that ended and that nobody joins are
// joined now, and those that end from now on let themselves go. Never waits
// for a running thread: the thread that exits may be one the others wait for.
// Then the library's exit actions run.
void onExit(void*) {
    List& threads = list();
    std::vector<std::shared_ptr<OwnedThread::Record>> ended;
    {
        std::lock_guard lock(threads.mutex);
        threads.exiting = true;
        for (auto& record : threads.unjoined)
            if (record->ended && !record->claimed) {
                record->claimed = true;
                ended.push_back(record);
            }
    }
    for (auto& record : ended) {
        // An ended thread is past its last lock: the join is immediate.
        record->thread.join();
        std::lock_guard lock(threads.mutex);
        forget(threads, record);
    }
    runExitActions();
}

// Registered as an exit handler of this library (not of the process), so an
// unload runs it too, after the library's own destructor functions, and
// removes it with the code it points to. Kept out of line: the check that no
// static of the libraries is destroyed at exit allows exactly this
// registration.
__attribute__((noinline)) void registerExitHook() { __cxa_atexit(onExit, nullptr, &__dso_handle); }

// The hook should run before the destructor functions at exit. Exit
// handlers run last-registered first, and the C runtime registers the one
// that runs every library's destructor functions as the program starts,
// before the program's own constructors and main:
// - a library loaded later (dlopen) registers its hook at load, after the
//   runtime's;
// - a library loaded with the program loads before the runtime registers,
//   so its load-time hook runs after its destructor functions (those begin
//   the exit themselves: ProcessExit.h). Its first thread usually starts
//   from a call of the program's, after the runtime registered: the hook is
//   registered once more then, so ended threads are joined first at exit,
//   as in a library loaded later, and one loaded before main but started
//   from main keeps the order too.
// An unload runs neither hook first: both go with the library, after its
// destructor functions. Registering twice is harmless: the second run finds
// nothing left to join.
std::atomic<bool> g_hookRegisteredByAThread{false};

void registerExitHookBeforeTheFirstThread() {
    if (!g_hookRegisteredByAThread.exchange(true)) registerExitHook();
}

// In the child of a fork only the forking thread exists: the parent's
// listed threads are not the child's to join, and the list's lock may have
// been held by one of them. The child starts a list of its own, so its exit
// joins its own threads as in any process. The inherited list is never
// destroyed (its lock may be held, its threads are joinable), and stays
// reachable from the new one: a leak checker at the child's exit finds it.
// Fork has reset the allocator's locks before this runs.
void onForkChild() {
    List*& threads = currentList();
    List* inherited = threads;
    List* own = new (std::nothrow) List;
    if (!own) {
        // No memory for a new one: the list starts anew in place, its
        // entries dropped undestroyed.
        const bool exiting = inherited->exiting.load();
        ::new (static_cast<void*>(inherited)) List;
        inherited->exiting = exiting;
        return;
    }
    own->exiting = inherited->exiting.load();
    own->inherited = inherited;
    threads = own;
}

__attribute__((constructor)) void registerExitHookAtLoad() {
    list();  // made now: the fork handler must not be the first to make it
    registerExitHook();
    pthread_atfork(nullptr, nullptr, onForkChild);
}

// The thread's last step, after its body and what the body captured are gone.
void finish(const std::shared_ptr<OwnedThread::Record>& record) {
    List& threads = list();
    std::lock_guard lock(threads.mutex);
    record->ended = true;
    // Let go already (by its owner, or by itself): nothing is left to do.
    if (record->gone) return;
    if (!record->claimed && threads.exiting.load()) {
        record->thread.detach();
        forget(threads, record);
        return;
    }
    threads.changed.notify_all();
}

}  // namespace

OwnedThread::OwnedThread(std::function<void()> body) {
    registerExitHookBeforeTheFirstThread();
    auto record = std::make_shared<Record>();
    List& threads = list();
    std::lock_guard lock(threads.mutex);
    // Made under the lock its last step takes: it is listed before it can end.
    record->thread = std::thread([record, body = std::move(body)]() mutable {
        body();
        body = nullptr;
        finish(record);
    });
    record->id = record->thread.get_id();
    threads.unjoined.push_back(record);
    record_ = std::move(record);
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this == &other) return *this;
    if (record_) std::terminate();
    record_ = std::move(other.record_);
    return *this;
}

OwnedThread::~OwnedThread() {
    if (record_) std::terminate();
}

void OwnedThread::join() {
    if (!record_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    if (record_->id == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    List& threads = list();
    {
        std::unique_lock lock(threads.mutex);
        // The exit may be joining it right now: its join is as good as ours.
        threads.changed.wait(lock, [&] { return record_->gone || !record_->claimed; });
        if (record_->gone) {
            record_.reset();
            return;
        }
        record_->claimed = true;
    }
    record_->thread.join();
    std::lock_guard lock(threads.mutex);
    forget(threads, record_);
    record_.reset();
}

void OwnedThread::detach() {
    if (!record_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    List& threads = list();
    std::lock_guard lock(threads.mutex);
    // Claimed by the exit's join: it goes there.
    if (!record_->gone && !record_->claimed) {
        record_->thread.detach();
        forget(threads, record_);
    }
    record_.reset();
}

std::thread::id OwnedThread::get_id() const noexcept { return record_ ? record_->id : std::thread::id(); }

std::size_t OwnedThread::unjoinedCount() {
    List& threads = list();
    std::lock_guard lock(threads.mutex);
    return threads.unjoined.size();
}

bool processExiting() noexcept { return list().exiting.load(); }

void exitBegins() noexcept { onExit(nullptr); }

}  // namespace sensor
