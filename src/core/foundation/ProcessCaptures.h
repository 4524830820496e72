#pragma once
// sensor::process_captures: the capture files this process holds, so that
// they end with it and with no other process.
//
// Descriptors. Every capture file a session writes is opened and closed
// here (openBinForWriting). Its lock belongs to the open file, which a child
// made by fork shares: such a child would keep the parent's capture locked
// for as long as it lives, and the parent's next session would find its own
// file held. So a forked child gives up every listed descriptor as it
// starts: the number is pointed at /dev/null, never left free, and closing
// it later (the child's copy of a writer) closes it only while it still is
// that, never a file the child has opened since under the same number. The
// parent's lock and session go on untouched. An open that a fork met
// between the open and its listing is made again, so the child's copy is
// never the one that gets locked.
//
// Which calls that covers: fork() and everything built on it (Python's
// os.fork and multiprocessing's "fork" start, a pre-forking server), since
// they run the pthread_atfork handlers. posix_spawn, vfork and the exec
// that follows them drop the descriptors anyway (O_CLOEXEC). _Fork() and a
// raw clone run no handlers, and are not covered.
//
// Temporary captures. A capture in the temporary directory that nobody
// asked to keep is named here while it is written, and removed by name when
// the process exits without shutting the library down, and so is its
// directory once nothing is left in it. The exit waits for nothing: a
// writer still at the open file writes on to a file without a name. A
// forked child removes none of its parent's.
//
// Threads: any thread. Nothing here calls out of the library.
#include <sys/types.h>

#include <string>

namespace sensor::process_captures {

// Opens `path` as ::open(2) does (O_CLOEXEC added) and lists the descriptor
// as a capture of this process. -1 with errno set when it cannot be opened.
int openCaptureFile(const std::string& path, int flags, mode_t mode);
// Closes a descriptor openCaptureFile gave, and unlists it.
void closeCaptureFile(int fd);

// `path` is a temporary capture nobody asked to keep: removed at exit.
void removeAtExit(const std::string& path);
// `path` is kept at exit after all (or has gone already).
void keepAtExit(const std::string& path);

// Test seam: called between an open and its listing, where a fork in
// another thread may meet it. nullptr removes it.
void setBetweenOpenAndListingForTesting(void (*hook)());

}  // namespace sensor::process_captures
