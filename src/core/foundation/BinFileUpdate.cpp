#include "BinFileUpdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "BinReader.h"
#include "BinRecord.h"
#include "Logger.h"

namespace sensor {
namespace {

constexpr std::string_view kTag = "BinRecorder";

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

// The first 13 bytes are the head of a capture's header record.
bool beginsAsCapture(int fd, std::int64_t size) {
    std::uint8_t head[kBinRecordHeaderSize];
    if (size < static_cast<std::int64_t>(sizeof head) || !preadAll(fd, 0, head, sizeof head)) return false;
    return head[0] == static_cast<std::uint8_t>(BinRecordType::HEADER) &&
           getLe32(head + 9) == kBinHeaderPayloadSize;
}

BinUpdate failed(int fd, int error) {
    ::close(fd);
    BinUpdate update;
    update.error = error;
    return update;
}

}  // namespace

BinUpdate openBinForUpdate(const std::string& path) {
    BinUpdate update;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        update.error = errno;
        return update;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return failed(fd, EINVAL);
    const auto size = static_cast<std::int64_t>(st.st_size);
    std::int64_t end = size;
    if (beginsAsCapture(fd, size)) {
        const BinWholeRecords whole = scanWholeRecords(fd, size);
        if (whole.readFailed) return failed(fd, EIO);
        end = whole.end;
        if (end < size) {
            int cut = 0;
            while ((cut = ::ftruncate(fd, static_cast<off_t>(end))) != 0 && errno == EINTR) {
            }
            if (cut != 0) return failed(fd, errno);
            Logger::instance().logController(LogLevel::WARNING, kTag,
                                             textBinTornRecordCut() + path + textBinBytesDropped(size - end));
        }
        update.capture = true;
        update.earlier = whole.data;
    }
    if (::lseek(fd, static_cast<off_t>(end), SEEK_SET) < 0) return failed(fd, errno);
    update.fd = fd;
    update.end = end;
    return update;
}

bool widenFirstHeader(int fd, const BinSpan& span) {
    std::uint8_t times[kBinHeaderPayloadSize];
    const auto at = static_cast<std::int64_t>(kBinRecordHeaderSize);
    if (!preadAll(fd, at, times, sizeof times)) return false;
    BinSpan widened{getLe64(times), getLe64(times + 8)};
    widened.cover(span);
    putLe64(times, widened.firstMs);
    putLe64(times + 8, widened.lastMs);
    return writeAt(fd, at, times, sizeof times);
}

}  // namespace sensor
