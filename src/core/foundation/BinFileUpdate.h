#pragma once
// Opening a capture file for a session of its own: the capture writer and
// the export of a finished capture onto a requested path both go through here.
//
// One writer per file, and one process per writer. The file is locked (an open-file-description write
// lock over all of it, so it holds between threads of one process and
// between processes) before anything of it is read, cut or written, and
// stays locked until the descriptor closes. A file that another writer
// holds is left exactly as it is: the caller gets kBinHeldByAnotherWriter.
// The descriptor is this process's alone: a child made by fork gives it up
// (process_captures), so the lock ends with the session that took it.
//
// A file that begins with a capture's header record (type HEADER, a 16-byte
// payload) is continued after its last whole record, found by the reader's
// walk. What follows it is dealt with by what it can be:
// - a record the last session left torn (killed, power cut mid-write): at
//   most kBinLargestRecord bytes that begin as a record of this SDK does.
//   It could never be read and would put every later record out of step,
//   so it is cut off, with a WARNING naming the path and the bytes dropped;
// - zero bytes to the end, of any length (blocks the file grew by and never
//   got before a crash): cut off the same way, with the same WARNING;
// - anything else (damage in the middle, a file that only begins like a
//   capture) is never destroyed: it is moved byte for byte into a new file
//   beside the capture, <path>.unreadable-<offset>, synced to disk before the
//   capture is cut, with a WARNING naming that file and its size.
// Any other file is continued at its end, and nothing of it is touched.
//
// Threads: any thread.
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "BinConfig.h"
#include "BinRecord.h"

namespace sensor {

// The error of an open whose file another writer holds.
inline constexpr int kBinHeldByAnotherWriter = EAGAIN;

// An open of a new name failed because the name is another file's or
// link's, or another writer holds it: the next name may be tried.
inline bool binNameTaken(int error) { return error == EEXIST || error == ELOOP || error == kBinHeldByAnotherWriter; }

// The largest record this SDK writes, head included: a configuration block.
// Data, command and reply records carry one GATT attribute value (at most
// 512 bytes), event records a short word, stamp and header records a few
// bytes. A torn write leaves a prefix of one record, never more than this.
inline constexpr std::size_t kBinLargestRecord = kBinRecordHeaderSize + kBinConfigSize;

// A file opened for a session; closing the descriptor releases the lock.
class BinUpdate {
public:
    BinUpdate() = default;
    ~BinUpdate() { close(); }
    BinUpdate(BinUpdate&& other) noexcept { *this = std::move(other); }
    BinUpdate& operator=(BinUpdate&& other) noexcept;
    BinUpdate(const BinUpdate&) = delete;
    BinUpdate& operator=(const BinUpdate&) = delete;

    bool isOpen() const { return fd >= 0; }
    bool heldByAnotherWriter() const { return fd < 0 && error == kBinHeldByAnotherWriter; }
    // Hands the descriptor over; this object no longer closes it. Its
    // closer passes `openId` with it (process_captures::closeCaptureFile).
    int release() { return std::exchange(fd, -1); }
    void close();

    int fd = -1;           // read and write, positioned at `end`
    int error = 0;         // errno value when fd < 0
    std::uint64_t openId = 0;  // which open of the process's captures `fd` is
    std::int64_t end = 0;  // where the added session begins
    bool capture = false;  // begins with a capture's header record
    // The times of the DATA records a capture holds: a session that never
    // closed left its header unfilled, and only its records tell when it ran.
    BinSpan earlier;
    // The file an unreadable span was moved into, empty when none was.
    std::string setAside;
};

enum class BinOpenMode {
    Continue,   // created when missing; what it holds is kept as above
    Truncate,   // created when missing, emptied once locked; links followed
    CreateNew,  // a name that does not exist yet, never through a link
};

// Opens `path` for a session and locks it. Continue and CreateNew never
// follow a symbolic link (error ELOOP). A file that cannot be read, moved
// aside where it must be, or cut is not opened: nothing is added where no
// reader finds it. `permissions` apply to a file this call creates, less
// the umask.
BinUpdate openBinForWriting(const std::string& path, BinOpenMode mode, mode_t permissions = 0666);
inline BinUpdate openBinForUpdate(const std::string& path) { return openBinForWriting(path, BinOpenMode::Continue); }

// Widens the times in the header record that begins the capture `path`,
// open as `fd` (readable and writable), to cover `span` too, so that the
// first header spans every session added after it. False, with a WARNING
// (textBinFirstHeaderNotWidened), when it cannot be read or written.
bool widenFirstHeader(int fd, const BinSpan& span, const std::string& path);

// WARNING, followed by the path and textBinBytesDropped: a capture opened
// for update ended in a torn record, cut off before the new session.
inline std::string textBinTornRecordCut() { return "bin capture ends in a torn record, cut off before appending: "; }
inline std::string textBinBytesDropped(std::int64_t bytes) { return " (" + std::to_string(bytes) + " bytes dropped)"; }
// WARNING, followed by the new file and textBinBytesMoved: bytes of a
// capture no reader can reach, kept there before the new session.
inline std::string textBinUnreadableMovedAside() {
    return "bin capture holds bytes no reader can reach, moved aside before appending: ";
}
inline std::string textBinBytesMoved(std::int64_t bytes) { return " (" + std::to_string(bytes) + " bytes)"; }
// WARNING, followed by the path and ": " and the reason: the file system
// refused the lock, so a second writer of the file would go unnoticed.
inline std::string textBinCannotLock() { return "bin capture cannot be locked, writing without the lock: "; }
// WARNING, followed by the path, ": " and the reason: the first header of
// a capture continued by another session still spans only the earlier ones.
inline std::string textBinFirstHeaderNotWidened() {
    return "bin capture's first header not widened to its new session: ";
}
// WARNING, followed by the path: a capture to continue is a symbolic link.
inline std::string textBinPathIsLink() { return "bin capture path is a symbolic link, refusing to write through it: "; }
// The name of the file beside `capture` that keeps its bytes from `offset` on.
inline std::string binSetAsideName(const std::string& capture, std::int64_t offset) {
    return capture + ".unreadable-" + std::to_string(offset);
}

}  // namespace sensor
