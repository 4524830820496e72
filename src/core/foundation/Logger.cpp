// sensor::Logger: levels, line formats, entry points, the record
// queue with its overflow report, the writer thread and the controller file.
#include "Logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace sensor {

namespace {

// Indexed by the LogLevel value, so this order must follow the enum: value 3 gives "WARNING".
constexpr std::string_view kLevelWords[] = {"DEBUG", "DATA", "INFO", "WARNING", "ERROR"};

std::string_view levelWord(LogLevel level) {
    const int v = static_cast<int>(level);
    // Any value outside 0..4 is written as INFO.
    if (v >= 0 && v < 5) return kLevelWords[v];
    return kLevelWords[2];
}

// Null means the system clock; setWallClockForTesting installs another one.
std::atomic<WallClockFn> gWallClock{nullptr};

std::time_t wallNow() {
    WallClockFn fn = gWallClock.load(std::memory_order_acquire);
    return fn ? fn() : std::time(nullptr);
}

// strftime of `t` in local time into a 32-byte buffer; 0 when it fails.
std::size_t formatTime(std::time_t t, const char* format, char (&buf)[32]) {
    std::tm tm{};
    // strftime answers 0 when the text plus its terminator does not fit in 32 bytes, so callers
    // use only the returned length.
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return std::strftime(buf, sizeof buf, format, &tm);
}

// The log timestamp, cached per thread for the current second: formatting
// local time on every line would dominate the caller's cost.
void appendLogTimestamp(std::string& out) {
    struct Cache {
        std::time_t second = static_cast<std::time_t>(-1);
        bool valid = false;
        char text[32] = {};
        std::size_t length = 0;
    };
    thread_local Cache cache;
    const std::time_t now = wallNow();
    // A new second reformats. A failed format caches length 0, so lines of that second carry no
    // time text.
    if (!cache.valid || cache.second != now) {
        cache.length = formatTime(now, "%Y-%m-%d %H:%M:%S", cache.text);
        cache.second = now;
        cache.valid = true;
    }
    out.append(cache.text, cache.length);
}

// An output file of the writer's table: a file descriptor opened for
// appending, or -1 when the open failed (the entry then swallows its lines).
class AppendFile {
public:
    explicit AppendFile(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)) {}
    ~AppendFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    // Writes all of `data`; errors are not reported.
    void write(const char* data, std::size_t size) {
        // Short writes resume after the `n` bytes already written, and EINTR retries; any other
        // error drops the rest of `data`.
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
};

}  // namespace

// ---- free functions ------------------------------------------------------

std::string levelName(LogLevel level) { return std::string(levelWord(level)); }

std::string textTxtSuffix() { return ".txt"; }
std::string textLogTimeFormat() { return "%Y-%m-%d %H:%M:%S"; }
std::string textRecordsDropped() { return " record(s) dropped"; }
std::string textSensorController() { return "SensorController"; }
std::string textControllerLogPrefix() { return "sensor_controller_log_"; }
// buildLine and the overflow report in enqueue spell these tags as literals, so changing a text
// here does not change those lines.
std::string textControllerTag() { return "] [trivox_controller] ["; }
std::string textProfileTagPrefix() { return "] [trivox.profile."; }
std::string textOverflowTag() { return "LogWriter"; }
std::string textOverflowLead() { return "Log queue overflowed: "; }

std::string formatLocalTime(const std::string& format) {
    char buf[32];
    // A result longer than the 32-byte buffer gives an empty string.
    const std::size_t n = formatTime(wallNow(), format.c_str(), buf);
    return std::string(buf, n);
}

std::string logTimestamp() { return formatLocalTime(textLogTimeFormat()); }
std::string fileTimestamp() { return formatLocalTime("%Y%m%d_%H%M%S"); }

void setWallClockForTesting(WallClockFn clock) {
    gWallClock.store(clock, std::memory_order_release);
}

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Only bytes below 0x20 are escaped; 0x7F and UTF-8 bytes pass as they are. A tab becomes
        // "\t", and byte 0x07 becomes "\x07" (high nibble 0, low nibble 7). Plain runs are copied
        // in one append from `start`.
        if (c >= 0x20) continue;
        out.append(text.data() + start, i - start);
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0x0F];
                break;
        }
        start = i + 1;
    }
    out.append(text.data() + start, text.size() - start);
}

// ---- construction ----------------------------------------------------------

Logger& Logger::instance() {
    // Created once, never destroyed: usable during process shutdown.
    static Logger* const logger = new Logger();
    return *logger;
}

Logger::Logger() : logDirectory(defaultLogDir()) {}

// An empty test directory falls back to the default, as the plain constructor does.
Logger::Logger(LoggerTestOptions options)
    : logDirectory(options.logDirectory.empty() ? defaultLogDir() : std::move(options.logDirectory)),
      flushTimeout(options.flushTimeout),
      writerHook(std::move(options.writerHook)) {}

Logger::~Logger() {
    stop();
    if (writer.joinable()) writer.detach();  // only when stop ran on the writer itself
}

std::string Logger::defaultLogDir() {
    namespace fs = std::filesystem;
    // USERPROFILE is checked before HOME and the first non-empty one wins: HOME=/home/u gives
    // "/home/u/Documents/trivoxlog". With neither set, "." is used.
    for (const char* name : {"USERPROFILE", "HOME"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return (fs::path(value) / "Documents" / "trivoxlog").string();
        }
    }
    return ".";
}

// ---- entry points ------------------------------------------------------------

std::string Logger::buildLine(LogLevel level, std::string_view tag, std::string_view text,
                              std::string_view profileKey) const {
    static constexpr std::string_view kControllerTag = "] [trivox_controller] [";
    static constexpr std::string_view kProfilePrefix = "] [trivox.profile.";
    std::string line;
    // An estimate: 19 time characters, separators, the longest level word (7), the tags and the
    // texts. Escaping can make the line longer, and the string then grows as usual.
    line.reserve(19 + 2 + 7 + kControllerTag.size() + profileKey.size() + tag.size() + 2 +
                 text.size() + 8);
    appendLogTimestamp(line);
    line += " [";
    line += levelWord(level);
    // Key "cam1", tag "Rx" and text "ok" give "<time> [INFO] [trivox.profile.cam1] [Rx] ok".
    // Without a key, the fixed controller tag stands in that place.
    if (profileKey.empty()) {
        line += kControllerTag;
    } else {
        line += kProfilePrefix;
        appendEscaped(line, profileKey);
        line += "] [";
    }
    appendEscaped(line, tag);
    line += "] ";
    appendEscaped(line, text);
    return line;
}

void Logger::log(LogLevel level, std::string_view tag, std::string_view text,
                 std::string_view profileKey) {
    // These checks run without the lock, so a line logged while a switch flips may go either way.
    if (!enabled.load(std::memory_order_relaxed)) return;
    if (level == LogLevel::DATA && !dataLogEnabled.load(std::memory_order_relaxed)) return;

    // Held across formatting and enqueue, so lines of one key and handOverPending's held lines
    // reach the queue in order.
    std::lock_guard<std::mutex> config(configMutex);
    // File output off: the line would be discarded after formatting; skip the work.
    if (!fileOutput.load(std::memory_order_relaxed)) return;
    std::string line = buildLine(level, tag, text, profileKey);

    if (profileKey.empty()) {
        enqueue(std::string(), std::move(line));
        return;
    }
    auto it = profiles.find(profileKey);
    // A key seen for the first time gets a closed entry, so its lines are held until the key's
    // file opens.
    if (it == profiles.end()) it = profiles.emplace(std::string(profileKey), ProfileLogEntry{}).first;
    ProfileLogEntry& entry = it->second;
    if (entry.open && !entry.path.empty()) {
        enqueue(entry.path, std::move(line));
        return;
    }
    // The cap is kMaxPendingLines, and the oldest held line goes first.
    if (entry.pending.size() >= kMaxPendingLines) entry.pending.pop_front();
    entry.pending.push_back(line);
    // A held line also goes to the controller file now; its copy in `pending` reaches the profile
    // file once that opens.
    enqueue(std::string(), std::move(line));
}

void Logger::logController(LogLevel level, std::string_view tag, std::string_view text) {
    log(level, tag, text, {});
}

void Logger::controllerInfo(std::string_view text) {
    log(LogLevel::INFO, "SensorController", text, {});
}

void Logger::logDebug(std::string_view tag, std::string_view text, std::string_view profileKey) {
    log(LogLevel::DEBUG, tag, text, profileKey);
}

void Logger::logError(std::string_view tag, std::string_view text, std::string_view profileKey) {
    log(LogLevel::ERROR, tag, text, profileKey);
}

void Logger::logByLetter(std::string_view levelWord, std::string_view tag, std::string_view text,
                         std::string_view profileKey) {
    // Only the first letter counts: "warn" and "W" give WARNING, and "DATA" gives DEBUG. An empty
    // word or any other letter gives INFO.
    LogLevel level = LogLevel::INFO;
    if (!levelWord.empty()) {
        switch (levelWord.front()) {
            case 'D': case 'd': level = LogLevel::DEBUG; break;
            case 'E': case 'e': level = LogLevel::ERROR; break;
            case 'W': case 'w': level = LogLevel::WARNING; break;
            default: break;
        }
    }
    log(level, tag, text, profileKey);
}

// ---- queue -------------------------------------------------------------------

void Logger::enqueue(std::string path, std::string line) {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // After stop, every record is dropped without trace, close marks included.
        if (stopping) return;
        // The first record starts the writer under queueMutex, so only one starts. If the start
        // fails, the error is rethrown as resource_unavailable_try_again and the record is lost.
        if (!writer.joinable()) {
            try {
                writer = sensor::OwnedThread([this] { writerLoop(); });
            } catch (const std::system_error&) {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "sensor::Logger: writer thread could not be started");
            }
        }
        // A full queue counts the record as dropped instead of queueing it.
        if (queue.size() >= kMaxQueuedRecords) {
            ++droppedCount;
            return;
        }
        queue.push_back(LogRecord{std::move(path), std::move(line)});
        ++queuedTotal;
        // The report goes in only while a slot is left after the record, and it may take the last
        // one: with 5 dropped, the controller file gets "... Log queue overflowed: 5 record(s)
        // dropped" and the count restarts.
        if (droppedCount != 0 && queue.size() < kMaxQueuedRecords) {
            std::string report;
            appendLogTimestamp(report);
            report += " [WARNING] [trivox_controller] [";
            report += textOverflowTag();
            report += "] ";
            report += textOverflowLead();
            report += std::to_string(droppedCount);
            report += textRecordsDropped();
            queue.push_back(LogRecord{std::string(), std::move(report)});
            ++queuedTotal;
            droppedCount = 0;
        }
    }
    // The notify comes after the lock is released, so the woken writer does not block on
    // queueMutex at once.
    workCv.notify_one();
}

void Logger::flush() {
    std::unique_lock<std::mutex> lock(queueMutex);
    // An empty queue is not enough: the writer may still hold the last record.
    const std::uint64_t target = queuedTotal;
    // Records queued after this call are not waited for. On timeout it returns without any sign.
    drainedCv.wait_for(lock, flushTimeout, [&] { return writtenTotal >= target; });
}

void Logger::stop() {
    // Serialises concurrent stops, so only one of them joins.
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // The writer returns only once the queue is empty, so records queued before stop are still
        // written.
        stopping = true;
        workCv.notify_all();
    }
    // `stopping` is set, so no enqueue touches `writer` any more.
    if (writer.joinable() && writer.get_id() != std::this_thread::get_id()) {
        writer.join();
    }
}

// ---- writer ------------------------------------------------------------------

std::string Logger::controllerLogPath() {
    // Caller holds configMutex. With output off the answer is empty and no name is picked;
    // otherwise one name is kept until `controllerFile` is cleared.
    if (!fileOutput.load(std::memory_order_relaxed)) return std::string();
    if (controllerFile.empty()) {
        createLogDir(logDirectory);
        controllerFile = (std::filesystem::path(logDirectory) /
                          ("sensor_controller_log_" + fileTimestamp() + ".txt"))
                             .string();
    }
    return controllerFile;
}

void Logger::writerLoop() {
    ::pthread_setname_np(::pthread_self(), "sensor-logger");
    std::map<std::string, AppendFile, std::less<>> files;  // only this thread touches it
    for (;;) {
        LogRecord record;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            // The queue is drained before `stopping` is obeyed; clearing the map closes every
            // descriptor.
            while (queue.empty()) {
                if (stopping) {
                    lock.unlock();
                    files.clear();
                    return;
                }
                workCv.wait(lock);
            }
            record = std::move(queue.front());
            queue.pop_front();
            // Set in the same lock as the pop, so waitIdleForTesting never sees an empty queue and
            // an idle writer while a record is in hand.
            writerBusy = true;
        }
        // The hook runs outside any lock, before the path is resolved.
        if (writerHook) writerHook(record);

        bool skip = false;
        if (record.path.empty()) {
            // The path is resolved at write time, so controller lines queued before a directory
            // switch go to the new file.
            std::lock_guard<std::mutex> config(configMutex);
            record.path = controllerLogPath();
            skip = record.path.empty();
        }
        if (!skip) {
            if (!record.line.empty()) {
                auto it = files.find(record.path);
                if (it == files.end()) {
                    // Opened at the first line of each path. A failed open stays in the map, so
                    // that path's lines are dropped without retry until a close mark erases it.
                    it = files.try_emplace(record.path, record.path).first;
                }
                if (it->second.isOpen()) {
                    record.line += '\n';
                    it->second.write(record.line.data(), record.line.size());
                }
            } else {
                // The close mark: erasing destroys the AppendFile and closes its descriptor, and a
                // later line of that path reopens it for appending.
                files.erase(record.path);
            }
        }

        std::lock_guard<std::mutex> lock(queueMutex);
        writerBusy = false;
        // Every record counts, skipped ones and close marks included, so flush never waits for a
        // line that cannot be written.
        ++writtenTotal;
        drainedCv.notify_all();
    }
}

// ---- test observation ----------------------------------------------------------

bool Logger::waitIdleForTesting(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(queueMutex);
    return drainedCv.wait_for(lock, limit, [this] { return queue.empty() && !writerBusy; });
}

std::size_t Logger::queuedCountForTesting() {
    std::lock_guard<std::mutex> lock(queueMutex);
    return queue.size();
}

std::uint64_t Logger::droppedCountForTesting() {
    std::lock_guard<std::mutex> lock(queueMutex);
    return droppedCount;
}

std::deque<std::string> Logger::pendingLinesForTesting(const std::string& key) {
    std::lock_guard<std::mutex> lock(configMutex);
    auto it = profiles.find(key);
    // Answers a copy; unknown keys give an empty deque.
    return it == profiles.end() ? std::deque<std::string>() : it->second.pending;
}

std::string Logger::controllerFileForTesting() {
    std::lock_guard<std::mutex> lock(configMutex);
    return controllerFile;
}

}  // namespace sensor
