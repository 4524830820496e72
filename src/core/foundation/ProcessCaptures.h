#pragma once
// sensor::process_captures: the capture files this process holds, so that
// they end with it and with no other process.
//
// Descriptors. Every capture file a session writes is opened and closed
// here (openBinForWriting). Its lock belongs to the open file, which a child
// made by fork shares: such a child would keep the parent's capture locked
// for as long as it lives, and the parent's next session would find its own
// file held. So a forked child gives up, as it starts, the descriptors its
// parent opened here itself, and nothing else:
// - each is pointed at the library's placeholder, an empty pipe's read end
//   (reads find its end, writes fail), never left free;
// - a number inherited from further up (its parent's own placeholders, a
//   grandparent's captures) is the child's business: maybe the
//   application's own file by now, never touched again;
// - a descriptor is closed here only when it is provably the one put there:
//   one this process opened itself (and the same open: every open has an id,
//   so a stale copy of an object never closes a later open on its number),
//   or a placeholder this process put there that is still that very pipe
//   (its inode is the library's alone), never merely a file of that kind;
// - the placeholder is checked to be still the library's own before every
//   use, in every process.
// The parent's lock and session go on untouched. An open that a fork met
// between the open and its listing is made again by name (no /proc needed),
// the same file or none, so the child's copy is never the one that gets
// locked; when that fails, a file the first open created is removed again.
//
// Sessions just after a fork. A child lets go of its copies in its own fork
// handler, a moment after the parent went on. A lock refused meanwhile may
// be held by nobody but that child: forkedChildMayHold() tells, from a page
// each child reports to once it has let go, and the lock is tried again for
// a short bounded time (kForkedChildLetGo) before the path counts as held by
// another writer. A fork costs two counter increments more than it did.
//
// Which calls that covers: fork() and everything built on it (Python's
// os.fork and multiprocessing's "fork" start, a pre-forking server), since
// they run the pthread_atfork handlers. posix_spawn, vfork and the exec
// that follows them drop the descriptors anyway (O_CLOEXEC). _Fork() and a
// raw clone run no handlers, and are not covered; their child never closes
// or replaces what it inherited (it is not its own).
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

#include <chrono>
#include <cstdint>
#include <string>

namespace sensor::process_captures {

// How long a refused lock waits at most for children forked just before
// it to let go of their copies.
inline constexpr std::chrono::milliseconds kForkedChildLetGo{1000};

// Opens `path` as ::open(2) does (O_CLOEXEC added) and lists the descriptor
// as a capture of this process; `openId` names this open, for its close. -1
// with errno set when it cannot be opened.
int openCaptureFile(const std::string& path, int flags, mode_t mode, std::uint64_t& openId);
// Closes the descriptor of the open `openId` that openCaptureFile gave, and
// unlists it; in a forked child, only what is provably the library's own.
void closeCaptureFile(int fd, std::uint64_t openId);

// True while a child this process forked lately may still hold copies of
// its captures, that is, may hold a lock this process took.
bool forkedChildMayHold();

// `path` is a temporary capture nobody asked to keep: removed at exit.
// False when this library could not arrange any work at exit: the capture
// then stays after an exit without shutdown.
bool removeAtExit(const std::string& path);
// `path` is kept at exit after all (or has gone already).
void keepAtExit(const std::string& path);
// Removes the directory holding `capture` when nothing is left in it: the
// user's capture directory lives as long as a capture does.
void removeCaptureDirectoryIfEmpty(const std::string& capture);

// Test seam: called between an open and its listing, where a fork in
// another thread may meet it. nullptr removes it.
void setBetweenOpenAndListingForTesting(void (*hook)());

}  // namespace sensor::process_captures
