// sensor::Logger: per-sensor log files, capture file names and the
// switches that the controller offers as parameters.
#include <filesystem>
#include <system_error>

#include "Logger.h"

namespace sensor {

namespace fs = std::filesystem;

namespace {

// An empty directory leaves the bare name, so the result is then a path relative to the working
// directory.
std::string joinPath(const std::string& directory, const std::string& name) {
    return (fs::path(directory) / name).string();
}

}  // namespace

void createLogDir(const std::string& directory) {
    // Failures of create_directories land in `ec` and are ignored; a missing directory shows up
    // only later, as a failed open in the writer, which then drops that file's lines.
    if (directory.empty()) return;
    std::error_code ec;
    fs::create_directories(fs::path(directory), ec);
}

std::string sanitizeLogName(const std::string& name) {
    std::string out = name;
    // Replaces byte by byte and keeps only ASCII letters, digits, '-' and '_': "cam 1/a.b" becomes
    // "cam_1_a_b", and a two-byte UTF-8 letter becomes two underscores. The length never changes.
    for (char& ch : out) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
        if (!keep) ch = '_';
    }
    return out;
}

// Caller holds configMutex: the lines reach the queue before any newer line of the key.
void Logger::handOverPending(ProfileLogEntry& entry) {
    // Oldest first, so the file receives the held lines in the order they were logged.
    while (!entry.pending.empty()) {
        std::string line = std::move(entry.pending.front());
        entry.pending.pop_front();
        enqueue(entry.path, std::move(line));
    }
}

// Caller holds configMutex.
void Logger::closeAllProfiles() {
    for (auto& [key, entry] : profiles) {
        // An empty line on the queue is the writer's close mark for that path. Every entry ends
        // closed with no path; its held lines stay where they are.
        if (entry.open && !entry.path.empty()) enqueue(entry.path, std::string());
        entry.open = false;
        entry.path.clear();
    }
}

void Logger::openProfileLog(const std::string& name, const std::string& key) {
    if (key.empty()) return;
    std::lock_guard<std::mutex> config(configMutex);
    ProfileLogEntry& entry = profiles[key];
    // An open entry keeps its file: a second open for the same key does not start a new one.
    if (entry.open && !entry.path.empty()) return;
    entry.open = false;
    entry.path.clear();
    // With file output or logging off, the entry stays closed and its held lines stay held.
    if (fileOutput.load() && enabled.load()) {
        const std::string stamp = fileTimestamp();
        const std::string fileName =
            name.empty() ? "log_" + stamp + ".txt" : sanitizeLogName(name) + "_log_" + stamp + ".txt";
        createLogDir(logDirectory);
        entry.path = joinPath(logDirectory, fileName);
        entry.open = true;
        handOverPending(entry);
    }
}

void Logger::closeProfileLog(const std::string& key) {
    std::lock_guard<std::mutex> config(configMutex);
    auto it = profiles.find(key);
    if (it == profiles.end()) return;
    ProfileLogEntry& entry = it->second;
    // The entry stays in the map closed, so later lines of the key are held in `pending` again
    // until a new open.
    if (entry.open && !entry.path.empty()) enqueue(entry.path, std::string());
    entry.open = false;
    entry.path.clear();
}

std::string Logger::setProfileLogPath(const std::string& path, const std::string& key) {
    if (key.empty() || path.empty()) return std::string();
    std::lock_guard<std::mutex> config(configMutex);
    ProfileLogEntry& entry = profiles[key];
    if (entry.open) {
        // The same path while open answers the path and changes nothing; a different path first
        // closes the old file.
        if (entry.path == path) return path;
        if (!entry.path.empty()) enqueue(entry.path, std::string());
    }
    entry.open = false;
    entry.path.clear();

    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        // When the parent cannot be made, the answer is empty and the entry stays closed, with its
        // old file already closed.
        if (ec) return std::string();
    }
    entry.path = path;
    entry.open = true;
    // Held lines go out only once the new path is in place.
    handOverPending(entry);
    return path;
}

std::string Logger::profileLogPath(const std::string& key) {
    std::lock_guard<std::mutex> config(configMutex);
    auto it = profiles.find(key);
    // Unknown keys and closed entries both answer empty.
    if (it == profiles.end() || !it->second.open) return std::string();
    return it->second.path;
}

std::string Logger::binCapturePath(const std::string& name) {
    std::lock_guard<std::mutex> config(configMutex);
    // "cam 1" gives "cam_1_data_<stamp>.bin", and an empty name drops the prefix; the directory is
    // not created here.
    const std::string prefix = name.empty() ? std::string() : sanitizeLogName(name) + "_";
    return joinPath(logDirectory, prefix + "data_" + fileTimestamp() + ".bin");
}

std::string Logger::logDir() {
    std::lock_guard<std::mutex> config(configMutex);
    return logDirectory;
}

bool Logger::fileOutputEnabled() const { return fileOutput.load(); }
bool Logger::isEnabled() const { return enabled.load(); }
bool Logger::isDataLogEnabled() const { return dataLogEnabled.load(); }

void Logger::setEnabled(bool on) {
    // exchange answers the old value, so a call that changes nothing returns without taking the
    // lock.
    if (enabled.exchange(on) == on) return;
    std::lock_guard<std::mutex> config(configMutex);
    // Turning on opens nothing here: the controller path is picked when the writer resolves its
    // next controller line. Clearing `controllerFile` when turning off means that pick uses a new
    // stamp.
    if (!on) {
        if (!controllerFile.empty()) {
            enqueue(controllerFile, std::string());
            controllerFile.clear();
        }
        closeAllProfiles();
    }
}

void Logger::setDataLogEnabled(bool on) { dataLogEnabled.exchange(on); }

void Logger::setFileOutput(bool on, const std::string& directory) {
    // Stored before the lock, so controllerLogPath below already sees output on.
    fileOutput.exchange(on);
    std::lock_guard<std::mutex> config(configMutex);
    // Both switches close the current controller file, so turning on again with another directory
    // starts a new file there.
    if (!controllerFile.empty()) {
        enqueue(controllerFile, std::string());
        controllerFile.clear();
    }
    if (on) {
        logDirectory = directory.empty() ? defaultLogDir() : directory;
        createLogDir(logDirectory);
        // Called for its side effect: the controller file name is fixed now, in the new directory.
        controllerLogPath();
    } else {
        // With output off the controller path stays empty, so the writer skips controller lines
        // still queued.
        closeAllProfiles();
    }
}

}  // namespace sensor
