#pragma once
// A disk that stalls, for the capture tests: a FIFO whose reader reads
// nothing until drained, so a capture writer's flusher blocks inside its
// write once the pipe's buffer is full. Bytes waiting in the FIFO show that
// the flusher was woken: a flush woke it and has released the writer's lock,
// so that flush is inside its wait.
//
// Drain it before it goes while a writer may still be blocked in it: a write
// into a FIFO with no reader raises SIGPIPE. One not drained to its end (a
// test that failed before) keeps its reader open for that reason.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "PollUntil.h"

namespace testsupport {

class StalledFifo {
public:
    explicit StalledFifo(std::string path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) == 0) reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~StalledFifo() {
        if (reader_ >= 0 && drained_) ::close(reader_);
        ::unlink(path_.c_str());
    }
    StalledFifo(const StalledFifo&) = delete;
    StalledFifo& operator=(const StalledFifo&) = delete;

    // Made and open for reading (a writer's open then does not block).
    bool ready() const { return reader_ >= 0; }
    const std::string& path() const { return path_; }
    // Bytes written and not yet read.
    int pending() const {
        int n = 0;
        return reader_ >= 0 && ::ioctl(reader_, FIONREAD, &n) == 0 ? n : 0;
    }
    // Reads until every writer has closed it; false if one still holds it
    // after `limit`.
    bool drainUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::vector<char> sink(64 * 1024);
        drained_ = pollUntil(
            [&] {
                for (;;) {
                    const ssize_t r = ::read(reader_, sink.data(), sink.size());
                    if (r == 0) return true;
                    if (r < 0) return false;
                }
            },
            limit);
        return drained_;
    }

private:
    std::string path_;
    int reader_ = -1;
    bool drained_ = false;
};

}  // namespace testsupport
