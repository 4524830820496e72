#pragma once
// SensorBLE::ChildProcess: the helper program as a POSIX child process.
//
// The child is started with posix_spawn from an argument vector (no shell, no
// PATH search: argv[0] is the absolute path run), in a process group of its
// own, with its standard input and output on two fresh socket pairs (our ends
// close-on-exec) and our standard error. Every other descriptor is closed in
// the child. Writes use MSG_NOSIGNAL, so a child that is gone makes a write
// fail instead of raising SIGPIPE in the application. When our end of the
// input closes (shutdown, or this process ending), the child sees end of input
// and exits: that stands in for a kill-on-close job.
//
//     auto child = ChildProcess::spawn({"/usr/bin/python3", "/opt/x/quasset.py", "--x=..."});
//     child->write_all(bytes, size, 2000ms);   // a request frame, bounded
//     child->read_some(buffer, 8192);          // on the reader thread
//     child->close_io();                       // wakes the reader with end of input
//     if (!child->wait_exit(3000ms)) child->kill_group();
//     child->reap();
//
// Threads: write_all from one writer at a time (the caller serialises), read_some
// from one reader; close_io, wait_exit, kill_group and reap from the owner. The
// descriptors stay open until the object is destroyed, so a reader that still
// holds it never reads a reused descriptor.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace SensorBLE {

class ChildProcess {
public:
    // Null when the sockets or the process could not be made.
    static std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& argv);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return _pid; }

    // All bytes within `limit`, or false; never raises SIGPIPE. A child that
    // stops reading fails the write at the limit instead of holding the
    // caller (and whatever lock it holds) for good; close_io ends it at once.
    bool write_all(const std::uint8_t* data, std::size_t size, std::chrono::milliseconds limit);
    // Bytes read, 0 at end of the child's output, -1 on error.
    long read_some(std::uint8_t* buffer, std::size_t size);

    // Ends both directions: the child reads end of input, our reader end of output.
    void close_io();
    // True when the child has ended (not reaped yet) within `limit`.
    bool wait_exit(std::chrono::milliseconds limit);
    // SIGKILL to the child's whole process group.
    void kill_group();
    // Collects the ended child; kills the group first so no grandchild lingers.
    void reap();

private:
    ChildProcess(pid_t pid, int input, int output) : _pid(pid), _input(input), _output(output) {}

    pid_t _pid;
    int _input;   // our end of the child's standard input
    int _output;  // our end of the child's standard output
    bool _reaped = false;
};

}  // namespace SensorBLE
