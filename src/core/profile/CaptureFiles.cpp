#include "CaptureFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "BinFileUpdate.h"
#include "BinReader.h"
#include "BinRecorder.h"
#include "locks/CheckedMutex.h"
#include "threads/NeverDestroyed.h"

namespace sensor::capture_files {

namespace {

constexpr int kMaxNameTries = 100;
// Rounds of the fixed capture directory that another session may remove
// between its creation and its check.
constexpr int kDirectoryTries = 3;

sensor::Mutex& seamMutex() {
    static sensor::Mutex m{"CaptureFiles.m"};
    return m;
}
std::string& tempRoot() {
    static NeverDestroyed<std::string> root;
    return *root;
}
std::function<std::optional<std::uint64_t>(const std::string&)>& freeSpaceQuery() {
    static NeverDestroyed<std::function<std::optional<std::uint64_t>(const std::string&)>> query;
    return *query;
}

// Closes a descriptor on every path out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool copyBytes(int from, int to) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t r = ::read(from, buffer.data(), buffer.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return true;
        if (!writeAll(to, buffer.data(), static_cast<std::size_t>(r))) return false;
    }
}

}  // namespace

std::string systemTempDirectory() {
    {
        std::lock_guard lock(seamMutex());
        if (!tempRoot().empty()) return tempRoot();
    }
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec || dir.empty()) return "/tmp";
    return dir.string();
}

std::string userCaptureDirectory(std::string& error) {
    const uid_t uid = ::getuid();
    const std::string dir = systemTempDirectory() + "/sensor-capture-" + std::to_string(uid);
    for (int attempt = 0; attempt < kDirectoryTries; ++attempt) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + dir + ": " + std::generic_category().message(errno);
            return {};
        }
        // Whatever was there before us must be our own directory, not a
        // link, and closed to everyone else: a shared temporary directory
        // lets any user create this name first.
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) {
            // Another session removed it, empty, in between: made again.
            if (errno == ENOENT) continue;
            error = "cannot inspect " + dir + ": " + std::generic_category().message(errno);
            return {};
        }
        if (S_ISDIR(st.st_mode) && st.st_uid == uid && ((st.st_mode & 077) == 0 || ::chmod(dir.c_str(), 0700) == 0))
            return dir;
        break;
    }
    // The name is someone else's: a directory of a name nobody can take
    // first instead, one per capture, so that no other session of ours
    // removes it between its check and the capture made in it.
    std::string own = dir + "-XXXXXX";
    if (::mkdtemp(own.data()) == nullptr) {
        error = "cannot create " + own + ": " + std::generic_category().message(errno);
        return {};
    }
    return own;
}

std::optional<std::uint64_t> freeBytes(const std::string& directory) {
    std::function<std::optional<std::uint64_t>(const std::string&)> query;
    {
        std::lock_guard lock(seamMutex());
        query = freeSpaceQuery();
    }
    if (query) return query(directory);
    struct statvfs vfs {};
    if (::statvfs(directory.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::string sanitize(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (!keep) c = '_';
    }
    return out;
}

std::string captureBaseName(const std::string& scannedName, const std::string& address, std::time_t when) {
    char stamp[32] = {};
    std::tm tm {};
    if (localtime_r(&when, &tm) == nullptr || std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm) == 0)
        stamp[0] = '\0';
    return sanitize(scannedName.empty() ? std::string("unknown") : scannedName) + "_" + sanitize(address) + "_" +
           stamp;
}

std::string openNewCapture(BinRecordWriter& writer, const std::string& directory, const std::string& baseName,
                           int* error) {
    int failure = EEXIST;
    for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
        const std::string path =
            directory + "/" + baseName + (attempt == 0 ? std::string() : "_" + std::to_string(attempt)) + ".bin";
        if (writer.openNew(path, &failure)) return path;
        // A taken name, a file or a link, is someone else's: try the next.
        if (!binNameTaken(failure)) break;
    }
    // A directory made for this capture is not left behind empty.
    ::rmdir(directory.c_str());
    if (error) *error = failure;
    return {};
}

bool ensureParentDirectory(const std::string& target, std::string& parent) {
    const std::filesystem::path path(target);
    parent = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return false;
    return std::filesystem::is_directory(parent, ec);
}

BinUpdate openBeside(const std::string& target, std::string& path) {
    const std::filesystem::path requested(target);
    const std::string stem = (requested.parent_path() / requested.stem()).string();
    const std::string extension = requested.extension().string();
    BinUpdate opened;
    for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
        path = stem + "_" + std::to_string(attempt) + extension;
        opened = openBinForWriting(path, BinOpenMode::CreateNew);
        if (opened.isOpen()) return opened;
        if (!binNameTaken(opened.error)) break;
    }
    path.clear();
    return opened;
}

ExportResult exportCapture(const std::string& from, BinUpdate& to, const std::string& toPath) {
    if (!to.isOpen()) return ExportResult::Failed;
    Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) return ExportResult::Failed;
    const bool append = to.end > 0;
    if (!copyBytes(in.fd, to.fd)) return ExportResult::Failed;
    struct stat fromStat {};
    if (::fstat(in.fd, &fromStat) != 0) return ExportResult::Failed;
    // Appended as the writer appends: after the last whole record of a
    // capture, with the first header widened to the session's times. The
    // times are kept for a session that goes on in the file.
    const BinSpan copied = scanWholeRecords(in.fd, fromStat.st_size).data;
    if (to.capture && to.end > 0) {
        BinSpan span = to.earlier;
        span.cover(copied);
        widenFirstHeader(to.fd, span, toPath);
    }
    off_t end = ::lseek(to.fd, 0, SEEK_CUR);
    // A pipe or a device has no position: the copy went whole all the same.
    if (end < 0 && errno == ESPIPE) end = static_cast<off_t>(to.end) + fromStat.st_size;
    if (end < 0) return ExportResult::Failed;
    to.earlier.cover(copied);
    to.capture = to.capture || to.end == 0;
    to.end = end;
    return append ? ExportResult::Appended : ExportResult::Copied;
}

void setTempRootForTesting(const std::string& root) {
    std::lock_guard lock(seamMutex());
    tempRoot() = root;
}

void setFreeSpaceQueryForTesting(std::function<std::optional<std::uint64_t>(const std::string&)> query) {
    std::lock_guard lock(seamMutex());
    freeSpaceQuery() = std::move(query);
}

}  // namespace sensor::capture_files
