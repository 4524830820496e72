#include "BinRecorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "BinFileUpdate.h"
#include "LibraryThreads.h"
#include "Logger.h"
#include "ProcessCaptures.h"
#include "locks/CheckedMutex.h"

namespace sensor {
namespace {

constexpr std::string_view kTag = "BinRecorder";
constexpr std::chrono::milliseconds kFlushWait{5000};
constexpr std::chrono::milliseconds kCloseWait{2000};
constexpr int kRecordsPerSignal = 64;
// A drained buffer up to this capacity is kept for reuse by the next round.
constexpr std::size_t kSpareKeep = std::size_t{4} << 20;

std::atomic<std::int64_t> gFlushWaitMs{0};
std::atomic<std::int64_t> gCloseWaitMs{0};

std::chrono::milliseconds flushWait() {
    const auto ms = gFlushWaitMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : kFlushWait;
}
std::chrono::milliseconds closeWait() {
    const auto ms = gCloseWaitMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : kCloseWait;
}

std::atomic<BinRecordWriter::ClockFn> gClock{nullptr};

std::uint64_t nowMs() {
    if (const auto clock = gClock.load()) return clock();
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(since).count());
}

void warn(const std::string& text) {
    Logger::instance().logController(LogLevel::WARNING, kTag, text);
}

// The capture file: a descriptor with a small write buffer, so that the
// header written by open reaches the disk together with the first records,
// as a buffered file stream would.
class CaptureFile {
public:
    CaptureFile() = default;
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;
    ~CaptureFile() { close(); }

    bool isOpen() const { return fd_ >= 0; }
    bool good() const { return !bad_; }
    std::int64_t position() const { return pos_; }
    // The error number of the write that failed, 0 before one.
    int error() const { return error_; }
    // Where the bytes the system accepted end.
    std::int64_t durable() const { return durable_; }
    // Cuts the file back to `length` bytes.
    void truncate(std::int64_t length) {
        if (fd_ < 0) return;
        while (::ftruncate(fd_, static_cast<off_t>(length)) != 0 && errno == EINTR) {
        }
    }

    // Takes an open descriptor whose writes continue at `pos` (a file
    // opened for update, positioned there).
    void adopt(int fd, std::uint64_t openId, std::int64_t pos) {
        fd_ = fd;
        openId_ = openId;
        pos_ = pos;
        durable_ = pos;
        error_ = 0;
        bad_ = false;
        buf_.clear();
        buf_.reserve(kBufSize);
    }
    int descriptor() const { return fd_; }

    void write(const std::uint8_t* data, std::size_t n) {
        if (bad_ || fd_ < 0) return;
        if (buf_.size() + n > kBufSize) {
            if (!drain()) return;
            if (n >= kBufSize) {
                if (writeAll(data, n)) pos_ += static_cast<std::int64_t>(n);
                return;
            }
        }
        buf_.insert(buf_.end(), data, data + n);
        pos_ += static_cast<std::int64_t>(n);
    }

    // Hands the buffered bytes to the operating system; false after any error.
    bool flush() { return drain(); }

    bool writeAt(std::int64_t offset, const std::uint8_t* data, std::size_t n) {
        if (!drain()) return false;
        while (n > 0) {
            const ssize_t w = ::pwrite(fd_, data, n, offset);
            if (w < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                bad_ = true;
                return false;
            }
            data += w;
            n -= static_cast<std::size_t>(w);
            offset += w;
        }
        return true;
    }

    void close() {
        process_captures::closeCaptureFile(std::exchange(fd_, -1), openId_);
        buf_.clear();
        buf_.shrink_to_fit();
    }

private:
    static constexpr std::size_t kBufSize = 64 * 1024;


    bool drain() {
        if (bad_ || fd_ < 0) return false;
        if (buf_.empty()) return true;
        const bool ok = writeAll(buf_.data(), buf_.size());
        buf_.clear();
        return ok;
    }

    bool writeAll(const std::uint8_t* data, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, data, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                bad_ = true;
                buf_.clear();
                return false;
            }
            durable_ += w;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    int fd_ = -1;
    std::uint64_t openId_ = 0;  // which open of the process's captures fd_ is
    bool bad_ = false;
    int error_ = 0;
    std::int64_t pos_ = 0;
    std::int64_t durable_ = 0;
    std::vector<std::uint8_t> buf_;
};

}  // namespace

// Everything the flusher touches. The writer and its flusher share it, so a
// flusher abandoned by close never outlives what it uses.
struct BinRecordWriter::State {
    sensor::Mutex mutex{"BinRecorder.mutex"};
    std::condition_variable_any cv;
    CaptureFile stream;
    std::string path;
    std::int64_t headerPayloadOffset = -1;
    std::uint64_t firstDataMs = 0;
    std::uint64_t lastDataMs = 0;
    std::int32_t recordsSinceSignal = 0;
    bool failed = false;
    int failure = 0;            // the first failure's error number, 0 for the cap
    bool failureReported = false;
    BinRecordWriter::FailureHandler onFailure;
    std::int64_t sessionStart = 0;  // where this capture's header begins
    std::int64_t dataInBuffer = 0;  // data records waiting in `buffer`
    std::int64_t dataOnDisk = 0;
    std::int64_t bytesOnDisk = 0;
    // This session continues a capture: its close widens the file's first
    // header to its times and those of the data records found at open.
    bool appending = false;
    BinSpan earlier;
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> spare;  // drained buffer kept for reuse
    std::int64_t flushedBytes = 0;
    std::int64_t requestedSeq = 0;
    std::int64_t doneSeq = 0;
    bool stopRequested = false;
    bool flusherExited = false;

    // Lock held. Marks the capture dead; the handler to call once the lock
    // is released when this is the first failure to report.
    BinRecordWriter::FailureHandler fail(int error) {
        if (!failed) {
            failed = true;
            failure = error;
        }
        if (failureReported || !onFailure) return {};
        failureReported = true;
        return onFailure;
    }

    // Lock held.
    std::int64_t appendRecord(std::uint8_t type, std::uint64_t value, const std::uint8_t* payload,
                              std::size_t length) {
        const std::size_t pending = buffer.size();
        if (pending > kBinMaxPayload) {
            report = fail(0);  // the disk does not keep up: abandon the capture
            return -1;
        }
        const std::int64_t offset = flushedBytes + static_cast<std::int64_t>(pending);
        std::uint8_t head[kBinRecordHeaderSize];
        head[0] = type;
        putLe64(head + 1, value);
        putLe32(head + 9, static_cast<std::uint32_t>(length));
        const std::size_t needed = pending + kBinRecordHeaderSize + length;
        try {
            if (needed > buffer.capacity()) buffer.reserve(std::max(needed, buffer.capacity() * 2));
        } catch (const std::bad_alloc&) {
            report = fail(ENOMEM);
            return -1;
        }
        buffer.insert(buffer.end(), head, head + kBinRecordHeaderSize);
        if (length > 0) buffer.insert(buffer.end(), payload, payload + length);
        if (type == static_cast<std::uint8_t>(BinRecordType::DATA)) {
            ++dataInBuffer;
            if (firstDataMs == 0) firstDataMs = value;
            lastDataMs = value;
        }
        if (++recordsSinceSignal >= kRecordsPerSignal) {
            recordsSinceSignal = 0;
            ++requestedSeq;
            cv.notify_all();
        }
        return offset;
    }
    // Set by appendRecord's first failure, for the caller to call unlocked.
    BinRecordWriter::FailureHandler report;
};

namespace {

// A write failed part-way into `batch` (whole records from `batchStart`):
// the file is cut back to the last record that reached the disk whole, so
// it stays a valid prefix. Sets what it keeps: its size and the batch's data
// records in it.
void cutToWholeRecords(BinRecordWriter::State& s, const std::vector<std::uint8_t>& batch, std::int64_t batchStart,
                       std::int64_t& kept, std::int64_t& keptData) {
    const std::int64_t durable = s.stream.durable();
    keptData = 0;
    if (durable < batchStart) {
        kept = s.sessionStart;  // not even this capture's header is whole
    } else {
        std::size_t at = 0;
        while (at + kBinRecordHeaderSize <= batch.size()) {
            const std::size_t end = at + kBinRecordHeaderSize + getLe32(batch.data() + at + 9);
            if (end > batch.size() || batchStart + static_cast<std::int64_t>(end) > durable) break;
            if (batch[at] == static_cast<std::uint8_t>(BinRecordType::DATA)) ++keptData;
            at = end;
        }
        kept = batchStart + static_cast<std::int64_t>(at);
    }
    if (kept < durable) s.stream.truncate(kept);
}

void flusherLoop(std::shared_ptr<BinRecordWriter::State> state) {
    auto& s = *state;
    std::unique_lock lk(s.mutex);
    for (;;) {
        s.cv.wait(lk, [&] { return s.stopRequested || s.requestedSeq > s.doneSeq; });
        std::vector<std::uint8_t> local = std::move(s.buffer);
        s.buffer = std::move(s.spare);
        s.buffer.clear();
        s.spare = {};
        const std::int64_t batchStart = s.flushedBytes;
        s.flushedBytes += static_cast<std::int64_t>(local.size());
        const std::int64_t batchData = std::exchange(s.dataInBuffer, 0);
        const std::int64_t target = s.requestedSeq;
        const bool stopping = s.stopRequested;
        if (!s.failed && s.stream.isOpen()) {
            lk.unlock();
            if (!local.empty()) s.stream.write(local.data(), local.size());
            const bool ok = s.stream.flush();
            std::int64_t kept = batchStart + static_cast<std::int64_t>(local.size()), keptData = batchData;
            if (!ok) cutToWholeRecords(s, local, batchStart, kept, keptData);
            lk.lock();
            s.dataOnDisk += keptData;
            s.bytesOnDisk = kept;
            if (!ok) {
                if (auto report = s.fail(s.stream.error() != 0 ? s.stream.error() : EIO)) {
                    const int error = s.failure;
                    lk.unlock();
                    report(error);
                    lk.lock();
                }
            }
        }
        s.doneSeq = target;
        s.cv.notify_all();
        local.clear();
        if (local.capacity() <= kSpareKeep && s.spare.capacity() == 0) s.spare = std::move(local);
        if (stopping) {
            s.flusherExited = true;
            s.cv.notify_all();
            return;
        }
    }
}

}  // namespace

BinRecordWriter::BinRecordWriter() : state_(std::make_shared<State>()) {}

BinRecordWriter::~BinRecordWriter() {
    try {
        close();
    } catch (...) {
    }
    // A flusher that would not stop keeps its own reference to the state.
}

std::chrono::milliseconds BinRecordWriter::closeWaitLimit() { return closeWait(); }

void BinRecordWriter::setWaitLimitsForTesting(std::chrono::milliseconds flushWaitLimit,
                                              std::chrono::milliseconds closeWaitLimit) {
    gFlushWaitMs = flushWaitLimit.count();
    gCloseWaitMs = closeWaitLimit.count();
}

void BinRecordWriter::setClockForTesting(ClockFn clock) { gClock = clock; }

bool BinRecordWriter::retireFlusher() {
    State& s = *state_;
    std::unique_lock lk(s.mutex);
    s.stopRequested = true;
    s.cv.notify_all();
    const bool exited = s.cv.wait_for(lk, closeWait(), [&] { return s.flusherExited; });
    lk.unlock();
    if (!exited) return false;  // still inside a write: keep it, try again later
    LibraryThreads::join(std::exchange(flusherTicket_, 0), closeWait());
    return true;
}

bool BinRecordWriter::open(const std::string& path, bool append, int* error) {
    if (error) *error = 0;
    std::lock_guard life(lifecycleMutex_);
    if (isOpen()) return false;
    // The walk of a file to continue reads all of it: no lock of the state.
    BinUpdate opened = openBinForWriting(path, append ? BinOpenMode::Continue : BinOpenMode::Truncate);
    if (!opened.isOpen()) {
        if (error) *error = opened.error;
        return false;
    }
    return begin(path, std::move(opened));
}

bool BinRecordWriter::openNew(const std::string& path, int* error) {
    if (error) *error = 0;
    std::lock_guard life(lifecycleMutex_);
    if (isOpen()) return false;
    BinUpdate opened = openBinForWriting(path, BinOpenMode::CreateNew, 0600);
    if (!opened.isOpen()) {
        if (error) *error = opened.error;
        return false;
    }
    return begin(path, std::move(opened));
}

bool BinRecordWriter::openOn(const std::string& path, BinUpdate opened) {
    std::lock_guard life(lifecycleMutex_);
    if (isOpen() || !opened.isOpen()) return false;
    return begin(path, std::move(opened));
}

bool BinRecordWriter::begin(const std::string& path, BinUpdate opened) {
    if (flusherTicket_ != 0 && !retireFlusher()) return false;

    State& s = *state_;
    std::unique_lock lk(s.mutex);
    s.failed = false;
    s.failure = 0;
    s.failureReported = false;
    s.onFailure = {};
    s.report = {};
    s.dataInBuffer = 0;
    s.dataOnDisk = 0;
    s.stopRequested = false;
    s.flusherExited = false;
    s.recordsSinceSignal = 0;
    s.firstDataMs = 0;
    s.lastDataMs = 0;
    s.requestedSeq = 0;
    s.doneSeq = 0;
    s.flushedBytes = 0;
    s.headerPayloadOffset = -1;
    s.buffer.clear();
    // A capture cut back to nothing (its header record torn) starts afresh.
    s.appending = opened.capture && opened.end > 0;
    s.earlier = opened.earlier;
    const std::int64_t end = opened.end;
    const std::uint64_t openId = opened.openId;
    s.stream.adopt(opened.release(), openId, end);

    s.path = path;
    s.sessionStart = s.stream.position();
    s.bytesOnDisk = s.sessionStart;
    s.headerPayloadOffset = s.stream.position() + static_cast<std::int64_t>(kBinRecordHeaderSize);
    std::uint8_t header[kBinRecordHeaderSize + kBinHeaderPayloadSize] = {};
    header[0] = static_cast<std::uint8_t>(BinRecordType::HEADER);
    putLe64(header + 1, nowMs());
    putLe32(header + 9, static_cast<std::uint32_t>(kBinHeaderPayloadSize));
    s.stream.write(header, sizeof header);
    if (!s.stream.good()) {
        s.failed = true;
        s.stream.close();
        return false;
    }
    s.flushedBytes = s.stream.position();
    try {
        flusherTicket_ = LibraryThreads::start(kBinFlusherThreadName, [state = state_] { flusherLoop(state); });
    } catch (const std::system_error&) {
        s.failed = true;
        s.stream.close();
        return false;
    }
    return true;
}

bool BinRecordWriter::isOpen() const {
    std::lock_guard lk(state_->mutex);
    return state_->stream.isOpen();
}

bool BinRecordWriter::overflowed() const {
    std::lock_guard lk(state_->mutex);
    return state_->failed;
}

std::string BinRecordWriter::path() const {
    std::lock_guard lk(state_->mutex);
    return state_->path;
}

std::int64_t BinRecordWriter::writeRecord(std::uint8_t type, std::span<const std::uint8_t> payload,
                                          std::uint64_t prefix) {
    State& s = *state_;
    FailureHandler report;
    std::int64_t offset = -1;
    int error = 0;
    {
        std::lock_guard lk(s.mutex);
        if (s.failed || s.stopRequested || !s.stream.isOpen() || payload.size() > kBinMaxPayload) return -1;
        const std::uint64_t t = nowMs();
        std::uint8_t stamp[8];
        putLe64(stamp, prefix);
        if (prefix == 0 ||
            s.appendRecord(static_cast<std::uint8_t>(BinRecordType::STAMP), t, stamp, sizeof stamp) >= 0)
            offset = s.appendRecord(type, t, payload.data(), payload.size());
        report = std::exchange(s.report, {});
        error = s.failure;
    }
    if (report) report(error);
    return offset;
}

void BinRecordWriter::setFailureHandler(FailureHandler handler) {
    State& s = *state_;
    FailureHandler report;
    int error = 0;
    {
        std::lock_guard lk(s.mutex);
        s.onFailure = std::move(handler);
        if (s.failed && !s.failureReported && s.onFailure) {
            s.failureReported = true;
            report = s.onFailure;
            error = s.failure;
        }
    }
    if (report) report(error);
}

BinRecordWriter::Held BinRecordWriter::held() const {
    std::lock_guard lk(state_->mutex);
    return {state_->dataOnDisk, state_->bytesOnDisk};
}

std::int64_t BinRecordWriter::writeConfig(const BinConfig& config) {
    const std::vector<std::uint8_t> block = serializeBinConfig(config);
    return writeRecord(static_cast<std::uint8_t>(BinRecordType::CONFIG), block, 0);
}

std::int64_t BinRecordWriter::writeData(std::span<const std::uint8_t> packet, std::uint64_t prefix) {
    return writeRecord(static_cast<std::uint8_t>(BinRecordType::DATA), packet, prefix);
}

std::int64_t BinRecordWriter::writeText(std::string_view text, std::uint64_t prefix) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return writeRecord(static_cast<std::uint8_t>(BinRecordType::EVENT), {bytes, text.size()}, prefix);
}

void BinRecordWriter::flush(const std::atomic<bool>* giveUp) {
    State& s = *state_;
    std::unique_lock lk(s.mutex);
    if (s.failed || !s.stream.isOpen() || s.stopRequested) return;
    const std::int64_t target = ++s.requestedSeq;
    s.cv.notify_all();
    const bool done = s.cv.wait_for(lk, flushWait(), [&] {
        return s.doneSeq >= target || s.stopRequested || (giveUp && giveUp->load());
    });
    if (!done) {
        const std::string path = s.path;
        lk.unlock();
        warn("bin flush timed out: " + path);
    }
}

void BinRecordWriter::wakeFlushes() {
    State& s = *state_;
    // Under the lock: a flush between its look at the flag and its wait
    // cannot miss the wake.
    std::lock_guard lk(s.mutex);
    s.cv.notify_all();
}

void BinRecordWriter::close() {
    std::lock_guard life(lifecycleMutex_);
    State& s = *state_;
    {
        std::lock_guard lk(s.mutex);
        if (s.stopRequested) return;
        s.stopRequested = true;
        s.cv.notify_all();
    }
    if (flusherTicket_ != 0) {
        std::unique_lock lk(s.mutex);
        const bool exited = s.cv.wait_for(lk, closeWait(), [&] { return s.flusherExited; });
        if (!exited) {
            // Left in the thread list, which names it at termination.
            s.failed = true;
            const std::string path = s.path;
            lk.unlock();
            warn("bin flusher stuck, capture abandoned: " + path);
            return;
        }
        lk.unlock();
        // Past its last signal: it ends in a moment.
        LibraryThreads::join(std::exchange(flusherTicket_, 0), closeWait());
    }

    std::lock_guard lk(s.mutex);
    if (!s.stream.isOpen()) return;
    if (!s.failed && s.headerPayloadOffset >= 0) {
        std::uint8_t times[kBinHeaderPayloadSize];
        putLe64(times, s.firstDataMs);
        putLe64(times + 8, s.lastDataMs);
        s.stream.writeAt(s.headerPayloadOffset, times, sizeof times);
        // The file's first header spans this session and every one before
        // it, also one that never closed and left its own header at zero.
        if (s.appending && s.stream.good()) {
            BinSpan span = s.earlier;
            span.cover({s.firstDataMs, s.lastDataMs});
            widenFirstHeader(s.stream.descriptor(), span, s.path);
        }
    }
    s.stream.flush();
    s.stream.close();
}

}  // namespace sensor
