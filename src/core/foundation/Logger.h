#pragma once
// sensor::Logger: the core's one process-wide file logger.
//
// Callers format one line and append a record to an in-memory queue; one
// writer thread appends the lines to the controller log file and to one log
// file per sensor. A caller never waits for the disk.
//
// Linux adaptations:
//  - the default log folder is $USERPROFILE/Documents/trivoxlog, else
//    $HOME/Documents/trivoxlog, else ".";
//  - control characters (bytes below 0x20) in tag, profile key and text are
//    written escaped ("\r", "\n", "\t", "\x1b"), so no input can forge a line;
//  - local time through localtime_r; LF line ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "threads/OwnedThread.h"

namespace sensor {

// 0 DEBUG, 1 DATA, 2 INFO, 3 WARNING, 4 ERROR.
enum class LogLevel : int {
    DEBUG = 0,
    DATA = 1,
    INFO = 2,
    WARNING = 3,
    ERROR = 4,
};

// The word written into a line: "DEBUG", "DATA", "INFO", "WARNING", "ERROR";
// any other value gives "INFO".
std::string levelName(LogLevel level);

// One queued record. An empty `path` means the controller log file (resolved
// by the writer at write time); an empty `line` is a close marker.
struct LogRecord {
    std::string path;
    std::string line;
};

// One entry per profile key.
struct ProfileLogEntry {
    bool open = false;                 // the profile's own file is in use
    std::string path;                  // the profile's file path; empty when not open
    std::deque<std::string> pending;   // lines waiting for the profile's file (at most 2000)
};

// Fixed texts of the logger; each call returns a new string.
std::string textTxtSuffix();            // ".txt"
std::string textLogTimeFormat();        // "%Y-%m-%d %H:%M:%S"
std::string textRecordsDropped();       // " record(s) dropped"
std::string textSensorController();     // "SensorController"
std::string textControllerLogPrefix();  // "sensor_controller_log_"
std::string textControllerTag();        // "] [trivox_controller] ["
std::string textProfileTagPrefix();     // "] [trivox.profile."
// The overflow report's 9-character tag and 22-character lead text (kept as
// plain text).
std::string textOverflowTag();          // "LogWriter"
std::string textOverflowLead();         // "Log queue overflowed: "

// Time functions. formatLocalTime formats the current local wall-clock time
// (to the second) with strftime into a 32-byte buffer; empty when the result
// does not fit.
std::string formatLocalTime(const std::string& format);
std::string logTimestamp();   // "%Y-%m-%d %H:%M:%S"
std::string fileTimestamp();  // "%Y%m%d_%H%M%S"

// Test seam: replaces the wall clock read by the time functions above (and so
// by every log line and file name). nullptr restores the system clock.
using WallClockFn = std::time_t (*)();
void setWallClockForTesting(WallClockFn clock);

// Creates `directory` with all missing parents when non-empty;
// errors are ignored.
void createLogDir(const std::string& directory);

// File-name sanitising: every byte that is not A-Z, a-z, 0-9, '-' or '_' becomes '_'.
std::string sanitizeLogName(const std::string& name);

// Escapes the bytes below 0x20 ("\r", "\n", "\t", otherwise "\xNN") and
// appends the result to `out`; every other byte is copied as it is.
void appendEscaped(std::string& out, std::string_view text);

// Test seams of a fresh logger (the process-wide one uses the defaults).
struct LoggerTestOptions {
    // Initial log directory; empty means defaultLogDir().
    std::string logDirectory;
    // Bound of flush(); the process-wide logger uses 2 s.
    std::chrono::milliseconds flushTimeout{std::chrono::milliseconds(2000)};
    // Runs on the writer thread after it has taken a record from the queue and
    // before it handles it. A test may block here to stall the writer.
    std::function<void(const LogRecord&)> writerHook;
};

class Logger {
public:
    static constexpr std::size_t kMaxQueuedRecords = 10000;
    static constexpr std::size_t kMaxPendingLines = 2000;
    static constexpr std::chrono::milliseconds kFlushTimeout{2000};

    // The one logger; created by the first call, never destroyed.
    static Logger& instance();

    // A fresh, independent logger for tests. Its destructor stops it (writing
    // what is queued) and joins its writer.
    explicit Logger(LoggerTestOptions options);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // ---- entry points ---------------------------------------------------
    // Formats one line and queues it. Raises std::system_error only when the
    // writer thread cannot be started.
    void log(LogLevel level, std::string_view tag, std::string_view text,
             std::string_view profileKey = {});
    void logController(LogLevel level, std::string_view tag, std::string_view text);
    void controllerInfo(std::string_view text);
    void logDebug(std::string_view tag, std::string_view text, std::string_view profileKey = {});
    void logError(std::string_view tag, std::string_view text, std::string_view profileKey = {});
    // Level from the first character of the upper-cased word: 'D' DEBUG,
    // 'E' ERROR, 'W' WARNING, anything else (or empty) INFO.
    void logByLetter(std::string_view levelWord, std::string_view tag, std::string_view text,
                     std::string_view profileKey = {});

    // Waits until every record queued before the call is written (the one
    // the writer is handling too), at most 2 s.
    void flush();
    // Stops the writer for good; what is queued is written first.
    void stop();

    // Appends one record (every write goes through here). Callers may hold
    // the configuration mutex.
    void enqueue(std::string path, std::string line);

    // The default log directory: $USERPROFILE/Documents/trivoxlog, on Linux
    // then $HOME/Documents/trivoxlog, else ".".
    static std::string defaultLogDir();

    // ---- log files and settings ------------------------------------------
    void openProfileLog(const std::string& name, const std::string& key);
    void closeProfileLog(const std::string& key);
    std::string setProfileLogPath(const std::string& path, const std::string& key);
    std::string profileLogPath(const std::string& key);
    std::string binCapturePath(const std::string& name);
    std::string logDir();
    bool fileOutputEnabled() const;
    bool isEnabled() const;
    bool isDataLogEnabled() const;
    void setEnabled(bool on);
    void setDataLogEnabled(bool on);
    void setFileOutput(bool on, const std::string& directory);

    // ---- Test observation ----------------------------------------------
    // Waits until the queue is empty and the writer has handled the last
    // record it took; false on timeout.
    bool waitIdleForTesting(std::chrono::milliseconds limit);
    std::size_t queuedCountForTesting();
    std::uint64_t droppedCountForTesting();
    std::deque<std::string> pendingLinesForTesting(const std::string& key);
    std::string controllerFileForTesting();

private:
    Logger();

    std::string buildLine(LogLevel level, std::string_view tag, std::string_view text,
                          std::string_view profileKey) const;
    void handOverPending(ProfileLogEntry& entry);      // caller holds configMutex
    void closeAllProfiles();                           // caller holds configMutex
    std::string controllerLogPath();                   // caller holds configMutex
    void writerLoop();

    // Logger state.
    std::atomic<bool> enabled{true};
    std::atomic<bool> dataLogEnabled{false};
    std::atomic<bool> fileOutput{true};
    std::mutex configMutex;
    std::string logDirectory;
    std::string controllerFile;
    std::map<std::string, ProfileLogEntry, std::less<>> profiles;
    std::mutex queueMutex;
    std::condition_variable workCv;
    std::condition_variable drainedCv;
    std::deque<LogRecord> queue;
    std::uint64_t droppedCount = 0;
    bool stopping = false;
    sensor::OwnedThread writer;
    std::mutex lifecycleMutex;
    bool writerBusy = false;  // under queueMutex: the writer is handling a record
    // Under queueMutex: records ever queued, and of those the ones the writer
    // has finished. flush waits for the count it saw to be finished.
    std::uint64_t queuedTotal = 0;
    std::uint64_t writtenTotal = 0;

    // Test seams.
    std::chrono::milliseconds flushTimeout{kFlushTimeout};
    std::function<void(const LogRecord&)> writerHook;
};

}  // namespace sensor
