#pragma once
// The virtual dongles program (sensor/bumble_backend/tools/virtual_dongles.py)
// as a child process: bumble controllers served over tcp with virtual sensors
// on their link. The child ends when its standard input closes; the
// destructor closes it and reaps the child, killing it if it lingers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bridgetest {

class VirtualDonglesProcess {
public:
    // Starts the program with `dongles` dongles and waits (at most `limit`)
    // for its ready line.
    VirtualDonglesProcess(const std::string& python, const std::string& sourceRoot,
                          const std::vector<std::string>& sensors, std::chrono::milliseconds limit, int dongles = 1) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> args{python, "-m", "sensor.bumble_backend.tools.virtual_dongles", "--dongles",
                                      std::to_string(dongles), "--stdin-eof"};
        for (const auto& sensor : sensors) {
            args.push_back("--sensor");
            args.push_back(sensor);
        }
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, sourceRoot.c_str());
        if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (pid_ > 0) readReadyLine(limit);
    }

    ~VirtualDonglesProcess() {
        if (stdin_ >= 0) close(stdin_);
        if (stdout_ >= 0) close(stdout_);
        if (pid_ <= 0) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    VirtualDonglesProcess(const VirtualDonglesProcess&) = delete;
    VirtualDonglesProcess& operator=(const VirtualDonglesProcess&) = delete;

    // The JSON line the program printed once ready; empty when it never did.
    const std::string& readyLine() const { return ready_; }

    // The first transport spec of the ready line ("tcp-client:HOST:PORT").
    std::string transportSpec() const {
        const auto specs = transportSpecs();
        return specs.empty() ? std::string() : specs.front();
    }

    // Every dongle's transport spec, in the program's order.
    std::vector<std::string> transportSpecs() const {
        std::vector<std::string> specs;
        for (auto at = ready_.find("tcp-client:"); at != std::string::npos; at = ready_.find("tcp-client:", at + 1))
            specs.push_back(ready_.substr(at, ready_.find('"', at) - at));
        return specs;
    }

private:
    void readReadyLine(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string buffer;
        while (buffer.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd fd{stdout_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return;
            char chunk[512];
            const ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        ready_ = buffer.substr(0, buffer.find('\n'));
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string ready_;
};

}  // namespace bridgetest
