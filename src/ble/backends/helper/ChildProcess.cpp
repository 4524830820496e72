/*
 * Starts a helper program from an absolute path as a child process, with its standard input and
 * output on two local socket pairs. The child gets its own process group, default handling for
 * SIGPIPE, SIGTERM and SIGINT, and an empty signal mask. Writes are non-blocking sends bounded by
 * a deadline; reads block until data, end of output or an error. Shutdown runs in order: close_io
 * ends both directions, wait_exit polls without collecting the child, kill_group and reap signal
 * the whole group, and reap collects the child.
 */
#include "ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace SensorBLE {

namespace {

// Entries still at -1 were never opened and are skipped.
void close_pair(int fds[2]) {
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) ::close(fds[i]);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv) {
    // An empty argument vector or a relative program path is refused, since posix_spawn here does
    // no PATH search.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return nullptr;
    int input[2] = {-1, -1};   // [0] ours (write), [1] the child's standard input
    int output[2] = {-1, -1};  // [0] ours (read), [1] the child's standard output
    // Close-on-exec keeps these ends out of any program this process execs; the dup2 copies in the
    // child are not affected.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return nullptr;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output) != 0) {
        close_pair(input);
        return nullptr;
    }
    // Each direction is one-way.
    ::shutdown(input[0], SHUT_RD);
    ::shutdown(output[0], SHUT_WR);

    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // dup2 clears close-on-exec on the copies; everything else above stderr goes.
    posix_spawn_file_actions_adddup2(&actions, input[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // Group 0 makes the child lead a new group whose id is its pid, which lets kill(-pid) reach
    // its descendants.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    // These signals are reset to default in the child even when this process ignores or handles
    // them.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    // posix_spawn reports failure through its return value, not errno.
    const int failed = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child's ends are the child's alone now.
    ::close(input[1]);
    ::close(output[1]);
    if (failed != 0) {
        ::close(input[0]);
        ::close(output[0]);
        return nullptr;
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, input[0], output[0]));
}

ChildProcess::~ChildProcess() {
    if (_input >= 0) ::close(_input);
    if (_output >= 0) ::close(_output);
}

bool ChildProcess::write_all(const std::uint8_t* data, std::size_t size, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (size > 0) {
        // MSG_DONTWAIT keeps each send from blocking, so only the poll below waits, and it stays
        // bounded by the deadline.
        const ssize_t n = ::send(_input, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Any error other than a full buffer, such as a child that has gone, fails the write.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        // The child's input is full: wait for room, at most until the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{_input, POLLOUT, 0};
        // The extra millisecond covers truncation: 2.7 ms left polls for 3 rather than 2. A ready
        // or timed-out poll just retries the send.
        if (::poll(&ready, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) return false;
    }
    return true;
}

long ChildProcess::read_some(std::uint8_t* buffer, std::size_t size) {
    for (;;) {
        // Blocks until data arrives; after close_io it returns 0.
        const ssize_t n = ::recv(_output, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

// shutdown rather than close, so the descriptors stay valid for a reader still blocked on them.
void ChildProcess::close_io() {
    ::shutdown(_input, SHUT_RDWR);
    ::shutdown(_output, SHUT_RDWR);
}

bool ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    if (_reaped) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        // WNOWAIT keeps the child a zombie, so its process group id stays ours
        // until reap() has killed what is left of the group.
        const int r = ::waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOHANG | WNOWAIT);
        // With WNOHANG a running child leaves si_pid at 0, which is why info is zeroed first.
        if (r == 0 && info.si_pid == _pid) return true;
        if (r != 0 && errno != EINTR) return true;  // not our child any more (reaped elsewhere)
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Polls every 5 ms until the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::kill_group() {
    // A negative pid signals the whole process group; skipped once reaped, when the id may belong
    // to another process.
    if (!_reaped) ::kill(-_pid, SIGKILL);
}

void ChildProcess::reap() {
    if (_reaped) return;
    ::kill(-_pid, SIGKILL);
    // Blocks until the child is collected, retrying only when interrupted.
    while (::waitpid(_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // From here on, kill_group and reap do nothing.
    _reaped = true;
}

}  // namespace SensorBLE
