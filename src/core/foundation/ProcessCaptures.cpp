#include "ProcessCaptures.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "threads/ExitActions.h"

namespace sensor::process_captures {
namespace {

// How long the exit waits for a thread of the library that is listing or
// closing a capture at that moment: a close on a stalled disk must not hold
// the process up.
constexpr std::chrono::milliseconds kExitLockWait{100};
// How often an open starts over when the name it opened named another file
// by the time it was made again.
constexpr int kOpenTries = 4;

enum class Held {
    Own,          // opened by `holder` itself
    Placeholder,  // a parent's, pointed at the placeholder by `holder`, a forked child
    Gone,         // a parent's, closed by `holder` (it had no placeholder)
};

struct Descriptor {
    int fd;
    std::uint64_t openId;  // which open: a later one may get the same number
    pid_t holder;        // the process in which the library put it there
    Held held;
};

struct Temporary {
    std::string path;
    pid_t owner;
};

// A file of the library's alone: an empty pipe's read end. Its inode is
// this pipe's, so no descriptor the application opens is ever taken for it.
struct Placeholder {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

// Shared with the children a process forks: each adds one once it has let
// go of its copies.
struct LetGo {
    std::atomic<std::uint64_t> children{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "counted in a fork handler");

struct Registry {
    // Taken by the fork's prepare handler and given back after it in both
    // processes: the child finds the lists whole, never half changed. Every
    // field but `forks` is under it.
    std::mutex mutex;
    std::vector<Descriptor> descriptors;
    std::vector<Temporary> temporaries;
    // Counts each fork twice, as it begins and once it is done, so an open
    // that saw the same count before and at its listing met no fork.
    std::atomic<std::uint64_t> forks{0};
    std::uint64_t opens = 0;
    pid_t forking = 0;  // the process whose fork is under way (prepare handler)
    Placeholder placeholder;
    // This process's page for its children (owned by `letGoOwner`), and
    // how many it forked since making it, the last when.
    LetGo* letGo = nullptr;
    pid_t letGoOwner = 0;
    std::uint64_t forked = 0;
    std::int64_t lastForkNs = 0;
    bool exitActionArmed = false;
};

// Never destroyed: the exit and a forked child use it to the end.
Registry& registry() {
    static Registry* listed = new Registry;
    return *listed;
}

std::atomic<void (*)()> g_betweenOpenAndListing{nullptr};

std::int64_t monotonicNs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Async-signal-safe: used in a forked child's handler.
bool isPlaceholder(const Placeholder& p, int fd) {
    struct stat st {};
    return p.fd >= 0 && fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_dev == p.device &&
           st.st_ino == p.inode;
}

// Lock held. What a fork in this process needs, made by this process: the
// placeholder unless the one it has is still the library's own (a child
// may have closed the one it inherited and used the number), and a page of
// its own for its children to report to.
void prepareForThisProcess(Registry& r) {
    if (!isPlaceholder(r.placeholder, r.placeholder.fd)) {
        // The number, if any, is not ours any more: left alone.
        r.placeholder = {};
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            ::close(ends[1]);
            struct stat st {};
            if (::fstat(ends[0], &st) == 0) {
                r.placeholder = {ends[0], st.st_dev, st.st_ino};
            } else {
                ::close(ends[0]);
            }
        }
    }
    const pid_t self = ::getpid();
    if (r.letGoOwner != self) {
        if (r.letGo) ::munmap(r.letGo, sizeof(LetGo));  // the parent's
        void* page = ::mmap(nullptr, sizeof(LetGo), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        r.letGo = page == MAP_FAILED ? nullptr : new (page) LetGo;
        r.letGoOwner = self;
        r.forked = 0;
    }
}

void beforeFork() {
    Registry& r = registry();
    r.mutex.lock();
    r.forks.fetch_add(1);
    r.forking = ::getpid();
    if (r.letGo && r.letGoOwner == r.forking) {
        ++r.forked;
        r.lastForkNs = monotonicNs();
    }
}

void afterForkInParent() {
    Registry& r = registry();
    r.forks.fetch_add(1);
    r.mutex.unlock();
}

// Only async-signal-safe calls: the parent may have had other threads.
// Only what the forking process opened itself is given up.
void afterForkInChild() {
    Registry& r = registry();
    const pid_t self = ::getpid();
    const bool placeholder = isPlaceholder(r.placeholder, r.placeholder.fd);
    for (Descriptor& d : r.descriptors) {
        if (d.held != Held::Own || d.holder != r.forking) continue;
        if (placeholder && ::dup3(r.placeholder.fd, d.fd, O_CLOEXEC) >= 0) {
            d.held = Held::Placeholder;
        } else {
            ::close(d.fd);
            d.held = Held::Gone;
        }
        d.holder = self;
    }
    if (r.letGo && r.letGoOwner == r.forking) r.letGo->children.fetch_add(1);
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
        removeCaptureDirectoryIfEmpty(t.path);
    }
    r.temporaries.clear();
}

__attribute__((constructor)) void listCapturesFromLoad() {
    Registry& r = registry();  // made now: the fork handlers must not be the first to make it
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    r.exitActionArmed = runAtExit(removeTemporariesAtExit);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// ::open, telling whether this call created the file: a file that was
// there before is never removed on a failure of ours.
int openTelling(const std::string& path, int flags, mode_t mode, bool& created) {
    created = false;
    if (!(flags & O_CREAT)) return ::open(path.c_str(), flags | O_CLOEXEC);
    if (flags & O_EXCL) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        created = fd >= 0;
        return fd;
    }
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        int fd = ::open(path.c_str(), (flags & ~O_CREAT) | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = ::open(path.c_str(), flags | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    // Made and removed by someone else the whole time, or a dangling link
    // (which an exclusive create never follows): as asked, not known.
    return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

// Removes `path` if it still names the file open as `fd`.
void removeIfStill(const std::string& path, int fd) {
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && sameFile(opened, named))
        ::unlink(path.c_str());
}

}  // namespace

int openCaptureFile(const std::string& path, int flags, mode_t mode, std::uint64_t& openId) {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        prepareForThisProcess(r);
    }
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        std::uint64_t forks = r.forks.load();
        bool created = false;
        int fd = openTelling(path, flags, mode, created);
        if (fd < 0) return -1;
        for (;;) {
            if (const auto hook = g_betweenOpenAndListing.load()) hook();
            {
                std::lock_guard lock(r.mutex);
                if (r.forks.load() == forks) {
                    // A number listed before is free again (the open had
                    // it): what was listed under it went without us.
                    std::erase_if(r.descriptors, [fd](const Descriptor& d) { return d.fd == fd; });
                    openId = ++r.opens;
                    r.descriptors.push_back({fd, openId, ::getpid(), Held::Own});
                    return fd;
                }
            }
            // A fork met this open: the child may share it. The same file,
            // opened again by name, shares nothing with anyone; the copy is
            // never kept.
            forks = r.forks.load();
            const int again = ::open(path.c_str(), (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC);
            const int error = errno;
            struct stat first {}, second {};
            if (again >= 0 && ::fstat(fd, &first) == 0 && ::fstat(again, &second) == 0 && sameFile(first, second)) {
                ::close(fd);
                fd = again;
                continue;
            }
            if (again < 0) {
                // A file this open made is not left behind empty.
                if (created) removeIfStill(path, fd);
                ::close(fd);
                errno = error;
                return -1;
            }
            // The name names another file by now: start over (an exclusive
            // create then finds the name taken).
            ::close(again);
            ::close(fd);
            break;
        }
    }
    errno = EBUSY;
    return -1;
}

void closeCaptureFile(int fd, std::uint64_t openId) {
    if (fd < 0) return;
    Registry& r = registry();
    // Closed under the lock: a fork never sees the number listed once it
    // may be another file's.
    std::lock_guard lock(r.mutex);
    const auto it = std::find_if(r.descriptors.begin(), r.descriptors.end(),
                                 [&](const Descriptor& d) { return d.fd == fd && d.openId == openId; });
    // Not listed: the number was given up and has since been opened again.
    if (it == r.descriptors.end()) return;
    const Descriptor d = *it;
    r.descriptors.erase(it);
    // Put there in another process: the number is this one's business.
    if (d.holder != ::getpid()) return;
    if (d.held == Held::Own || (d.held == Held::Placeholder && isPlaceholder(r.placeholder, fd))) ::close(fd);
}

bool forkedChildMayHold() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.letGo || r.letGoOwner != ::getpid()) return false;
    if (r.letGo->children.load() >= r.forked) return false;
    // A fork that failed has no child to report: it counts only as long as
    // a child would take at most.
    return monotonicNs() - r.lastForkNs <
           std::chrono::duration_cast<std::chrono::nanoseconds>(kForkedChildLetGo).count();
}

bool removeAtExit(const std::string& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.exitActionArmed) return false;
    r.temporaries.push_back({path, ::getpid()});
    return true;
}

void keepAtExit(const std::string& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.temporaries, [&](const Temporary& t) { return t.path == path; });
}

void removeCaptureDirectoryIfEmpty(const std::string& capture) {
    // Plain string work: this runs at exit too.
    const std::size_t slash = capture.rfind('/');
    if (slash != std::string::npos && slash > 0) ::rmdir(capture.substr(0, slash).c_str());
}

void setBetweenOpenAndListingForTesting(void (*hook)()) { g_betweenOpenAndListing = hook; }

}  // namespace sensor::process_captures
