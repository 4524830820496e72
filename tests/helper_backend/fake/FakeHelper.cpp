// A stand-in helper program that the test itself scripts: it connects to the
// test's socket (FAKE_HELPER_SOCKET), reports its arguments, then relays bytes
// both ways - its standard input to the test, the test's bytes to its standard
// output - so the test answers, stays silent, writes garbage or splits frames
// as it likes. It ends when its standard input or the test's socket closes.
// With FAKE_HELPER_GRANDCHILD set it first starts a sleeping child of its own
// and reports that child's pid, to show that the whole process group goes.
// With FAKE_HELPER_EXIT_AT_ONCE set it exits before doing anything.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("FAKE_HELPER_EXIT_AT_ONCE")) return 3;
    const char* path = std::getenv("FAKE_HELPER_SOCKET");
    if (!path) return 2;
    pid_t grandchild = 0;
    if (std::getenv("FAKE_HELPER_GRANDCHILD")) {
        grandchild = ::fork();
        if (grandchild == 0) {
            for (;;) ::pause();
        }
    }
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;

    // Hello: u32 own pid, u32 grandchild pid, u32 argc, then per argument u32 length and bytes.
    std::string hello;
    put_u32(hello, static_cast<std::uint32_t>(::getpid()));
    put_u32(hello, static_cast<std::uint32_t>(grandchild));
    put_u32(hello, static_cast<std::uint32_t>(argc));
    for (int i = 0; i < argc; ++i) {
        put_u32(hello, static_cast<std::uint32_t>(std::strlen(argv[i])));
        hello += argv[i];
    }
    if (!write_all(sock, hello.data(), hello.size())) return 2;

    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sock, POLLIN, 0}};
    char buffer[8192];
    for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) return 0;
            if (!write_all(i == 0 ? sock : STDOUT_FILENO, buffer, static_cast<std::size_t>(n))) return 0;
        }
    }
}
