#pragma once
// sensor::BinRecordWriter: writes one capture file.
//
// Callers never wait for the disk: a record is encoded into an in-memory
// buffer under the writer's lock, and one flusher thread per open file moves
// the buffer to the file (woken every 64 records, by flush and by close).
// Unflushed data is capped at 64 MiB; beyond that the capture is abandoned.
// The first failure of a capture (a write the system refused, the cap, no
// memory) goes to the failure handler once, and the file is cut back to the
// last whole record on disk, so it stays a valid prefix of records.
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "BinConfig.h"
#include "BinFileUpdate.h"
#include "BinRecord.h"
#include "locks/CheckedMutex.h"

namespace sensor {

// The name of a capture's flusher thread in the library's thread list.
inline constexpr const char* kBinFlusherThreadName = "sen-bin-flusher";

class BinRecordWriter {
public:
    BinRecordWriter();
    ~BinRecordWriter();
    BinRecordWriter(const BinRecordWriter&) = delete;
    BinRecordWriter& operator=(const BinRecordWriter&) = delete;

    // Opens `path` and writes a zeroed header record. The file is this
    // writer's alone until close (openBinForWriting locks it); one that
    // another writer holds is left untouched, and `error` gets
    // kBinHeldByAnotherWriter. With `append` an existing file is continued
    // (a capture after its last whole record) and close folds the times of
    // the data records it held into its first header; a symbolic link is
    // refused. Without it the file is emptied. False when the writer is
    // already open or the file cannot be opened or written.
    bool open(const std::string& path, bool append, int* error = nullptr);
    // Creates `path` as a new file only the owner may read or write; an
    // existing name or a symbolic link is refused (`error` gets EEXIST or
    // ELOOP), never truncated.
    bool openNew(const std::string& path, int* error = nullptr);
    // Begins the capture in a file already opened and locked for it
    // (openBinForWriting), named `path`; continued as open with append does.
    bool openOn(const std::string& path, BinUpdate opened);
    bool isOpen() const;
    // The capture is dead: a write failed, the buffer cap was hit or the
    // flusher was abandoned.
    bool overflowed() const;
    std::string path() const;

    // Called once, at the capture's first failure, on the thread that met it
    // (the flusher, or a writer of records) with no lock of the writer held:
    // the system's error number, or 0 when the 64 MiB cap was reached. Set
    // after open; a failure met before is reported at once.
    using FailureHandler = std::function<void(int error)>;
    void setFailureHandler(FailureHandler handler);
    // What the file holds on disk: this capture's data records and the
    // file's size.
    struct Held {
        std::int64_t dataRecords = 0;
        std::int64_t bytes = 0;
    };
    Held held() const;

    // Appends one record (preceded by a STAMP record when prefix != 0).
    // Returns the file position of the record of `type`, or -1 when refused.
    std::int64_t writeRecord(std::uint8_t type, std::span<const std::uint8_t> payload,
                             std::uint64_t prefix = 0);
    std::int64_t writeConfig(const BinConfig& config);
    std::int64_t writeData(std::span<const std::uint8_t> packet, std::uint64_t prefix = 0);
    std::int64_t writeText(std::string_view text, std::uint64_t prefix = 0);

    // Hands everything appended so far to the file; waits at most 5 s, and
    // no longer once `giveUp` is set and wakeFlushes called (a reader that
    // is told to stop need not sit out a stalled disk).
    void flush(const std::atomic<bool>* giveUp = nullptr);
    // Wakes the flushes waiting now to look at their giveUp flags; set the
    // flag first. The file is left as it is.
    void wakeFlushes();
    // Stops the flusher (waits at most 2 s), fills in the header record and
    // closes the file. Idempotent.
    void close();

    // How long close waits for the flusher (2 s, or the test seam's).
    static std::chrono::milliseconds closeWaitLimit();

    // Test seam: the bounds of flush (5 s) and of close's wait for the
    // flusher (2 s). Zero restores the default.
    static void setWaitLimitsForTesting(std::chrono::milliseconds flushWait,
                                        std::chrono::milliseconds closeWait);

    // Test seam: the wall clock (Unix milliseconds) that stamps records.
    // nullptr restores the system clock.
    using ClockFn = std::uint64_t (*)();
    static void setClockForTesting(ClockFn clock);

    struct State;

private:
    // Lifecycle lock held, writer closed: takes `opened` and starts the flusher.
    bool begin(const std::string& path, BinUpdate opened);
    // Ends a flusher left over from an earlier open; false if it would not stop.
    bool retireFlusher();

    // Shared with the flusher thread, which keeps it alive after an abandoned
    // close even when the writer itself is destroyed.
    std::shared_ptr<State> state_;
    sensor::Mutex lifecycleMutex_{"BinRecorder.lifecycleMutex_"};  // open and close, and the flag below
    // The flusher is a listed library thread (kBinFlusherThreadName), joined
    // by its ticket once it stopped; one still stuck in a write stays listed,
    // and termination names it, so none runs on unseen into an unloaded
    // library. 0: no flusher left to join.
    std::uint64_t flusherTicket_ = 0;
};

}  // namespace sensor
