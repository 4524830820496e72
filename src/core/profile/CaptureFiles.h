#pragma once
// sensor::capture_files: where a profile's capture files live and how a
// finished temporary capture reaches the path the application asked for.
//
// A generated capture goes into a directory of the current user under the
// system temporary directory (mode 0700, checked to be the user's own real
// directory before use) and is created exclusively with mode 0600: a name
// that already exists, file or symbolic link, gets a new name instead, so no
// other local user can make us write through a planted link or read what
// the sensor sent. When another user holds that directory's name first, the
// capture goes into a new private directory beside it (mkdtemp) instead.
// Either directory is removed again once its last capture has gone.
//
// Threads: every function may be called from any thread. The test seams are
// process-wide and meant to be set while no profile records.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "BinFileUpdate.h"

namespace sensor {

class BinRecordWriter;

namespace capture_files {

// The system temporary directory ($TMPDIR, else /tmp), or the test root.
std::string systemTempDirectory();
// The user's own capture directory under it, created 0700 when missing;
// a new 0700 directory <that name>-XXXXXX when the name is not a directory
// of this user that only this user may enter. Empty, with `error` set, when
// no directory can be made.
std::string userCaptureDirectory(std::string& error);

// Free bytes of the volume holding `directory`; nullopt when unknown.
std::optional<std::uint64_t> freeBytes(const std::string& directory);

// Bytes other than A-Z, a-z, 0-9, '-' and '_' become '_'.
std::string sanitize(const std::string& text);
// <name or "unknown">_<address>_<%Y%m%d_%H%M%S>, both parts sanitised.
std::string captureBaseName(const std::string& scannedName, const std::string& address, std::time_t when);

// Opens `writer` on a new file <directory>/<baseName>.bin; a name that is
// taken gets "_1", "_2", ... before ".bin". Returns the path, empty when no
// file could be created (the last error in `error` when not null: ENOENT
// when the directory went meanwhile); the directory is then removed if
// empty.
std::string openNewCapture(BinRecordWriter& writer, const std::string& directory, const std::string& baseName,
                           int* error = nullptr);
// The directory holding a finished capture goes once it is empty:
// process_captures::removeCaptureDirectoryIfEmpty, which the exit uses too.

// The requested path's parent, "." when it has none; its missing levels
// are created. False when they cannot be.
bool ensureParentDirectory(const std::string& target, std::string& parent);

// A new file beside `target` for a session whose target another writer
// holds: <stem>_1<extension>, <stem>_2<extension>, ... in its directory,
// the first name that does not exist yet, created and locked for the
// session. Its name goes to `path`; not open when none could be made.
BinUpdate openBeside(const std::string& target, std::string& path);

enum class ExportResult { Appended, Copied, Failed };
// Adds the finished capture at `from` to `to` (named `toPath`), a file opened for the
// session (openBinForWriting): appended after what it holds, the first
// header widened to the session's times, or copied when it held nothing.
// `to` stays open and locked, positioned after the copy with its times in
// `earlier`, so that a session may go on in it. `from` is left in place.
ExportResult exportCapture(const std::string& from, BinUpdate& to, const std::string& toPath);

// ---- test seams ----------------------------------------------------------
// The directory that stands for the system temporary directory; empty
// restores the real one.
void setTempRootForTesting(const std::string& root);
// Replaces the free-space query; an empty function restores statvfs.
void setFreeSpaceQueryForTesting(std::function<std::optional<std::uint64_t>(const std::string&)> query);

}  // namespace capture_files
}  // namespace sensor
