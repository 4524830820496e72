#pragma once
// Opening an existing file to add a session after what it holds: the
// capture writer's append and the export of a finished capture onto a
// requested path both go through here.
//
// A file that begins with a capture's header record (type HEADER, a 16-byte
// payload) is continued after its last whole record, found by the reader's
// walk. The bytes of a record that a session left torn (killed, power cut,
// disk full mid-write) could never be read, and every record written after
// them would be read out of step: they are cut off before anything is
// added, with a WARNING naming the path and the bytes dropped. Any other
// file is continued at its end, and nothing of it is cut.
//
// Threads: any thread; the file is the caller's to serialise.
#include <cstdint>
#include <string>

#include "BinRecord.h"

namespace sensor {

struct BinUpdate {
    int fd = -1;           // read and write, positioned at `end`; the caller closes it
    int error = 0;         // errno value when fd < 0
    std::int64_t end = 0;  // where the added session begins
    bool capture = false;  // begins with a capture's header record
    // The times of the DATA records a capture holds: a session that never
    // closed left its header unfilled, and only its records tell when it ran.
    BinSpan earlier;
};

// Opens the existing regular file `path` for update, never through a
// symbolic link, and reads it once (captures only, sequentially). A file
// that cannot be read or cut to its whole records is not opened: nothing
// would be added where no reader finds it.
BinUpdate openBinForUpdate(const std::string& path);

// Widens the times in the header record that begins the capture open as
// `fd` (readable and writable) to cover `span` too, so that the first header
// spans every session added after it. False when it cannot be read or written.
bool widenFirstHeader(int fd, const BinSpan& span);

// WARNING, followed by the path and textBinBytesDropped: a capture opened
// for update ended in a torn record, cut off before the new session.
inline std::string textBinTornRecordCut() { return "bin capture ends in a torn record, cut off before appending: "; }
inline std::string textBinBytesDropped(std::int64_t bytes) { return " (" + std::to_string(bytes) + " bytes dropped)"; }

}  // namespace sensor
