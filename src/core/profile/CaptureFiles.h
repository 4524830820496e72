#pragma once
// sensor::capture_files: where a profile's capture files live and how a
// finished temporary capture reaches the path the application asked for.
//
// A generated capture goes into a directory of the current user under the
// system temporary directory (mode 0700, checked to be the user's own real
// directory before use) and is created exclusively with mode 0600: a name
// that already exists, file or symbolic link, gets a new name instead, so no
// other local user can make us write through a planted link or read what
// the sensor sent.
//
// Threads: every function may be called from any thread. The test seams are
// process-wide and meant to be set while no profile records.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sensor {

class BinRecordWriter;

namespace capture_files {

// The system temporary directory ($TMPDIR, else /tmp), or the test root.
std::string systemTempDirectory();
// The user's own capture directory under it, created 0700 when missing.
// Empty, with `error` set, when it cannot be made or is not a directory of
// this user that only this user may enter.
std::string userCaptureDirectory(std::string& error);

// Free bytes of the volume holding `directory`; nullopt when unknown.
std::optional<std::uint64_t> freeBytes(const std::string& directory);

// Bytes other than A-Z, a-z, 0-9, '-' and '_' become '_'.
std::string sanitize(const std::string& text);
// <name or "unknown">_<address>_<%Y%m%d_%H%M%S>, both parts sanitised.
std::string captureBaseName(const std::string& scannedName, const std::string& address, std::time_t when);

// Opens `writer` on a new file <directory>/<baseName>.bin; a name that is
// taken gets "_1", "_2", ... before ".bin". Returns the path, empty when no
// file could be created.
std::string openNewCapture(BinRecordWriter& writer, const std::string& directory, const std::string& baseName);

// The requested path's parent, "." when it has none; its missing levels
// are created. False when they cannot be.
bool ensureParentDirectory(const std::string& target, std::string& parent);

enum class ExportResult { Appended, Copied, Failed };
// Appends the finished capture at `from` to `target` when the target holds
// data (openBinForUpdate: a capture after its last whole record), else
// copies it over the target. A symbolic link at `target` is refused, as the
// writer refuses one. `from` is left in place either way.
ExportResult exportCapture(const std::string& from, const std::string& target);

// ---- test seams ----------------------------------------------------------
// The directory that stands for the system temporary directory; empty
// restores the real one.
void setTempRootForTesting(const std::string& root);
// Replaces the free-space query; an empty function restores statvfs.
void setFreeSpaceQueryForTesting(std::function<std::optional<std::uint64_t>(const std::string&)> query);

}  // namespace capture_files
}  // namespace sensor
