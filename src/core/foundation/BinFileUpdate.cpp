#include "BinFileUpdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "BinReader.h"
#include "BinRecord.h"
#include "Logger.h"
#include "ProcessCaptures.h"

namespace sensor {
namespace {

constexpr std::string_view kTag = "BinRecorder";
constexpr int kMaxSetAsideNames = 100;
constexpr std::int64_t kCopyPiece = std::int64_t{1} << 20;

void warn(const std::string& text) { Logger::instance().logController(LogLevel::WARNING, kTag, text); }

bool writeAt(int fd, std::int64_t offset, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
        offset += w;
    }
    return true;
}

template <typename F>
int untilNotInterrupted(F call) {
    int r = 0;
    while ((r = call()) != 0 && errno == EINTR) {
    }
    return r;
}

// The first 13 bytes are the head of a capture's header record.
bool beginsAsCapture(int fd, std::int64_t size) {
    std::uint8_t head[kBinRecordHeaderSize];
    if (size < static_cast<std::int64_t>(sizeof head) || !preadAll(fd, 0, head, sizeof head)) return false;
    return head[0] == static_cast<std::uint8_t>(BinRecordType::HEADER) &&
           getLe32(head + 9) == kBinHeaderPayloadSize;
}

// The `length` bytes at `at` are what a torn write of one record of this
// SDK leaves: a known record type, and a head (when whole) whose record
// fits the largest one written.
bool couldBeTornRecord(int fd, std::int64_t at, std::int64_t length, bool& readFailed) {
    if (length > static_cast<std::int64_t>(kBinLargestRecord)) return false;
    std::uint8_t head[kBinRecordHeaderSize] = {};
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(length, sizeof head));
    if (!preadAll(fd, at, head, n)) {
        readFailed = true;
        return false;
    }
    if (head[0] < static_cast<std::uint8_t>(BinRecordType::CONFIG) ||
        head[0] > static_cast<std::uint8_t>(BinRecordType::STAMP))
        return false;
    return n < sizeof head || kBinRecordHeaderSize + std::uint64_t{getLe32(head + 9)} <= kBinLargestRecord;
}

// Bytes [from, to) of `fd` are all zero.
bool allZero(int fd, std::int64_t from, std::int64_t to, bool& readFailed) {
    const auto longest = std::min(kCopyPiece, std::max<std::int64_t>(to - from, 1));
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(longest));
    for (std::int64_t at = from; at < to;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kCopyPiece, to - at));
        if (!preadAll(fd, at, piece.data(), n)) {
            readFailed = true;
            return false;
        }
        const auto end = piece.begin() + static_cast<std::ptrdiff_t>(n);
        if (std::any_of(piece.begin(), end, [](std::uint8_t b) { return b != 0; })) return false;
        at += static_cast<std::int64_t>(n);
    }
    return true;
}

// Syncs the directory holding `path`, so that a file just made there
// survives a power cut with its name. Best effort: not every file system can.
void syncDirectoryOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    ::fsync(dir);
    ::close(dir);
}

// Copies bytes [from, size) of `fd` into a new file beside `path`, synced
// to disk. Its name, empty with `error` set when it could not be made whole.
std::string moveAside(int fd, const std::string& path, std::int64_t from, std::int64_t size, mode_t mode,
                      int& error) {
    int out = -1;
    std::string name;
    for (int attempt = 0; attempt < kMaxSetAsideNames && out < 0; ++attempt) {
        name = binSetAsideName(path, from) + (attempt == 0 ? std::string() : "-" + std::to_string(attempt));
        out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (out < 0 && !binNameTaken(errno)) break;
    }
    if (out < 0) {
        error = errno;
        return {};
    }
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min(kCopyPiece, size - from)));
    bool ok = true;
    for (std::int64_t at = from; ok && at < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kCopyPiece, size - at));
        ok = preadAll(fd, at, piece.data(), n) && writeAt(out, at - from, piece.data(), n);
        at += static_cast<std::int64_t>(n);
    }
    if (ok) ok = untilNotInterrupted([&] { return ::fdatasync(out); }) == 0;
    if (!ok) error = errno != 0 ? errno : EIO;
    if (::close(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(name.c_str());  // the capture still holds every byte
        return {};
    }
    syncDirectoryOf(name);
    return name;
}

BinUpdate failed(int fd, std::uint64_t openId, int error) {
    process_captures::closeCaptureFile(fd, openId);
    BinUpdate update;
    update.error = error;
    return update;
}

// Takes the write lock over the whole file without waiting for another
// writer. 0, or kBinHeldByAnotherWriter, or the file system's refusal.
int lockWholeFile(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however far the file grows
    const auto giveUpAt = std::chrono::steady_clock::now() + process_captures::kForkedChildLetGo;
    for (;;) {
        if (untilNotInterrupted([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0) return 0;
        if (errno != EACCES && errno != EAGAIN) return errno;
        // The holder may be this process's own child, forked a moment ago
        // and about to let go of its copy: it is waited for, briefly.
        if (!process_captures::forkedChildMayHold() || std::chrono::steady_clock::now() >= giveUpAt)
            return kBinHeldByAnotherWriter;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

BinUpdate& BinUpdate::operator=(BinUpdate&& other) noexcept {
    if (this != &other) {
        close();
        fd = std::exchange(other.fd, -1);
        openId = other.openId;
        error = other.error;
        end = other.end;
        capture = other.capture;
        earlier = other.earlier;
        setAside = std::move(other.setAside);
    }
    return *this;
}

void BinUpdate::close() {
    process_captures::closeCaptureFile(std::exchange(fd, -1), openId);
}

BinUpdate openBinForWriting(const std::string& path, BinOpenMode mode, mode_t permissions) {
    // Read and write in every mode: a session continued in its file widens
    // the first header, which it reads first.
    int flags = O_CREAT | O_RDWR;
    switch (mode) {
    case BinOpenMode::Continue: flags |= O_NOFOLLOW; break;
    case BinOpenMode::Truncate: break;
    case BinOpenMode::CreateNew: flags |= O_EXCL | O_NOFOLLOW; break;
    }
    std::uint64_t openId = 0;
    int fd = process_captures::openCaptureFile(path, flags, permissions, openId);
    // A file we may write but not read is still emptied and written; with
    // nothing kept, nothing needs reading.
    if (fd < 0 && errno == EACCES && mode == BinOpenMode::Truncate)
        fd = process_captures::openCaptureFile(path, (flags & ~O_RDWR) | O_WRONLY, permissions, openId);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP && mode == BinOpenMode::Continue) warn(textBinPathIsLink() + path);
        return failed(-1, 0, error);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(fd, openId, errno);
    BinUpdate update;
    // A device or a pipe is written as it comes: nothing to keep in step.
    if (!S_ISREG(st.st_mode)) {
        update.fd = fd;
        update.openId = openId;
        return update;
    }
    if (const int locked = lockWholeFile(fd); locked == kBinHeldByAnotherWriter) {
        return failed(fd, openId, locked);
    } else if (locked != 0) {
        warn(textBinCannotLock() + path + ": " + std::strerror(locked));
    }
    // Only now, under the lock, is what the file holds looked at.
    if (::fstat(fd, &st) != 0) return failed(fd, openId, errno);
    const auto size = static_cast<std::int64_t>(st.st_size);
    std::int64_t end = size;
    if (mode == BinOpenMode::Truncate && size > 0) {
        if (untilNotInterrupted([&] { return ::ftruncate(fd, 0); }) != 0) return failed(fd, openId, errno);
        end = 0;
    } else if (mode == BinOpenMode::Continue && beginsAsCapture(fd, size)) {
        const BinWholeRecords whole = scanWholeRecords(fd, size);
        if (whole.readFailed) return failed(fd, openId, EIO);
        end = whole.end;
        bool readFailed = false;
        // Zero bytes after the last record are blocks the file had grown by
        // but never got (a crash, a power cut), whatever their length: the
        // walk reads them as empty records of no type, which no writer makes.
        const bool zeroTail = whole.beforeZeroRecords < size && allZero(fd, whole.end, size, readFailed);
        if (readFailed) return failed(fd, openId, EIO);
        if (zeroTail) end = whole.beforeZeroRecords;
        const std::int64_t unreadable = size - end;
        if (unreadable > 0) {
            const bool torn = zeroTail || couldBeTornRecord(fd, end, unreadable, readFailed);
            if (readFailed) return failed(fd, openId, EIO);
            if (!torn) {
                int error = 0;
                update.setAside = moveAside(fd, path, end, size, st.st_mode & 0666, error);
                if (update.setAside.empty()) return failed(fd, openId, error);
            }
            if (untilNotInterrupted([&] { return ::ftruncate(fd, static_cast<off_t>(end)); }) != 0) {
                const int error = errno;
                if (!update.setAside.empty()) ::unlink(update.setAside.c_str());  // the capture kept it all
                return failed(fd, openId, error);
            }
            if (torn)
                warn(textBinTornRecordCut() + path + textBinBytesDropped(unreadable));
            else
                warn(textBinUnreadableMovedAside() + update.setAside + textBinBytesMoved(unreadable));
        }
        update.capture = true;
        update.earlier = whole.data;
    }
    if (::lseek(fd, static_cast<off_t>(end), SEEK_SET) < 0) return failed(fd, openId, errno);
    update.fd = fd;
    update.openId = openId;
    update.end = end;
    return update;
}

bool widenFirstHeader(int fd, const BinSpan& span, const std::string& path) {
    std::uint8_t times[kBinHeaderPayloadSize];
    const auto at = static_cast<std::int64_t>(kBinRecordHeaderSize);
    errno = 0;
    bool done = preadAll(fd, at, times, sizeof times);
    if (done) {
        BinSpan widened{getLe64(times), getLe64(times + 8)};
        widened.cover(span);
        putLe64(times, widened.firstMs);
        putLe64(times + 8, widened.lastMs);
        done = writeAt(fd, at, times, sizeof times);
    }
    // The records are all there; only the summary would miss sessions.
    if (!done) warn(textBinFirstHeaderNotWidened() + path + ": " + std::strerror(errno != 0 ? errno : EIO));
    return done;
}

}  // namespace sensor
