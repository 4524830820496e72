#include "ProcessCaptures.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "threads/ProcessExit.h"

namespace sensor::process_captures {
namespace {

// How long the exit waits for a thread of the library that is listing or
// closing a capture at that moment: a close on a stalled disk must not hold
// the process up.
constexpr std::chrono::milliseconds kExitLockWait{100};

enum class Held {
    Own,          // opened by this process
    Placeholder,  // a parent's, pointed at /dev/null in this forked child
    Gone,         // a parent's, closed in this forked child (no /dev/null)
};

struct Descriptor {
    int fd;
    Held held;
};

struct Temporary {
    std::string path;
    pid_t owner;
};

struct Registry {
    // Taken by the fork's prepare handler and given back after it in both
    // processes: the child finds the lists whole, never half changed.
    std::mutex mutex;
    std::vector<Descriptor> descriptors;
    std::vector<Temporary> temporaries;
    // Counts each fork twice, as it begins and once it is done, so an open
    // that saw the same count before and at its listing met no fork.
    std::atomic<std::uint64_t> forks{0};
    int placeholder = -1;  // /dev/null, what a forked child's listed numbers point at
    dev_t placeholderDevice = 0;
    bool placeholderTried = false;
};

// Never destroyed: the exit and a forked child use it to the end.
Registry& registry() {
    static Registry* listed = new Registry;
    return *listed;
}

std::atomic<void (*)()> g_betweenOpenAndListing{nullptr};

// Lock held. Opened once, in the parent: the fork's child handler opens nothing.
void preparePlaceholder(Registry& r) {
    if (r.placeholderTried) return;
    r.placeholderTried = true;
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) return;
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        ::close(fd);
        return;
    }
    r.placeholder = fd;
    r.placeholderDevice = st.st_rdev;
}

bool isPlaceholder(const Registry& r, int fd) {
    struct stat st {};
    return r.placeholder >= 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == r.placeholderDevice;
}

void beforeFork() {
    Registry& r = registry();
    r.mutex.lock();
    r.forks.fetch_add(1);
}

void afterForkInParent() {
    Registry& r = registry();
    r.forks.fetch_add(1);
    r.mutex.unlock();
}

// Only async-signal-safe calls: the parent may have had other threads.
void afterForkInChild() {
    Registry& r = registry();
    for (Descriptor& d : r.descriptors) {
        if (d.held == Held::Gone) continue;
        if (r.placeholder >= 0 && ::dup3(r.placeholder, d.fd, O_CLOEXEC) >= 0) {
            d.held = Held::Placeholder;
        } else {
            ::close(d.fd);
            d.held = Held::Gone;
        }
    }
    r.forks.fetch_add(1);
    r.mutex.unlock();
}

void removeTemporariesAtExit() noexcept {
    Registry& r = registry();
    std::unique_lock lock(r.mutex, std::defer_lock);
    const auto giveUpAt = std::chrono::steady_clock::now() + kExitLockWait;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= giveUpAt) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const pid_t self = ::getpid();
    for (const Temporary& t : r.temporaries) {
        if (t.owner != self) continue;
        ::unlink(t.path.c_str());
        // Its directory too, once nothing is left in it.
        const std::size_t slash = t.path.rfind('/');
        if (slash != std::string::npos && slash > 0) ::rmdir(t.path.substr(0, slash).c_str());
    }
    r.temporaries.clear();
}

__attribute__((constructor)) void listCapturesFromLoad() {
    registry();  // made now: the fork handlers must not be the first to make it
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    runAtExit(removeTemporariesAtExit);
}

// A new open of the file `fd` is open on, with no file description shared
// with anyone: the name may have changed since, the file has not.
int reopen(int fd, int flags) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::open(self.c_str(), (flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW)) | O_CLOEXEC);
}

}  // namespace

int openCaptureFile(const std::string& path, int flags, mode_t mode) {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        preparePlaceholder(r);
    }
    int fd = -1;
    for (bool first = true;; first = false) {
        const std::uint64_t forks = r.forks.load();
        const int opened = first ? ::open(path.c_str(), flags | O_CLOEXEC, mode) : reopen(fd, flags);
        const int error = errno;
        // The copy a child may share is never kept.
        if (fd >= 0) ::close(fd);
        if (opened < 0) {
            // A name this call created is not left behind empty.
            if (!first && (flags & O_EXCL)) ::unlink(path.c_str());
            errno = error;
            return -1;
        }
        fd = opened;
        if (const auto hook = g_betweenOpenAndListing.load()) hook();
        std::lock_guard lock(r.mutex);
        if (r.forks.load() == forks) {
            // A number listed before is free again (the open had it): what
            // was listed under it went without us.
            std::erase_if(r.descriptors, [fd](const Descriptor& d) { return d.fd == fd; });
            r.descriptors.push_back({fd, Held::Own});
            return fd;
        }
    }
}

void closeCaptureFile(int fd) {
    if (fd < 0) return;
    Registry& r = registry();
    // Closed under the lock: a fork never sees the number listed once it
    // may be another file's.
    std::lock_guard lock(r.mutex);
    const auto it = std::find_if(r.descriptors.begin(), r.descriptors.end(),
                                 [fd](const Descriptor& d) { return d.fd == fd; });
    if (it == r.descriptors.end()) {
        ::close(fd);
        return;
    }
    const Held held = it->held;
    r.descriptors.erase(it);
    if (held == Held::Own || (held == Held::Placeholder && isPlaceholder(r, fd))) ::close(fd);
}

void removeAtExit(const std::string& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.temporaries.push_back({path, ::getpid()});
}

void keepAtExit(const std::string& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.temporaries, [&](const Temporary& t) { return t.path == path; });
}

void setBetweenOpenAndListingForTesting(void (*hook)()) { g_betweenOpenAndListing = hook; }

}  // namespace sensor::process_captures
