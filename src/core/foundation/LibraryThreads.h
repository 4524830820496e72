#pragma once
// sensor::LibraryThreads: the threads the library starts for work that ends
// on its own or at its owner's stop (an init, a session recovery, a capture
// recovery, a replay, a worker request, a synchronised start), so that
// termination can join them before an unload maps their code away. A
// detached thread would return into unmapped code.
//
// Every such thread starts here with a short name (the thread's name too, as
// `ps` and the tests show it). A thread counts as ended once its body and
// everything the body captured are gone; an ended thread is joined by the next
// start or by joinAll, so the list stays short. At process exit the list is
// left alone: its threads run on until the process ends, and those that end
// are joined or let go by OwnedThread's exit rule.
//
// joinAll waits for the threads with a deadline: it joins the ended ones and
// names those still running in a WARNING of the controller log. Those stay
// listed, so a later joinAll (the unload's, after termination gave up on
// them) still waits for them. The waits these threads sit in are woken by
// their owners' shutdown (closing flags and their notifies), not by this list.
//
// Threads: any thread may call any function. joinAll called on a listed
// thread skips that thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kev {
class EventLoop;
}

namespace sensor::LibraryThreads {

// Starts `body` on a new listed thread named `name` (at most 15 characters
// are kept) and answers its ticket for join(). Throws std::system_error when
// the thread cannot start; then `body` never runs.
std::uint64_t start(const std::string& name, std::function<void()> body);

// For an owner that knows its thread is ending (it saw the thread's last
// signal): waits at most `limit` for the thread of `ticket` to end and joins
// it, so none is left unjoined at exit. False when it still runs; it then
// stays listed. True too when the list joined it already.
bool join(std::uint64_t ticket, std::chrono::milliseconds limit);

// Waits at most `limit` for every listed thread whose name starts with
// `prefix` (every one when empty) and joins those that ended. Returns the
// names of those still running, which are logged and stay listed.
std::vector<std::string> joinAll(std::chrono::milliseconds limit, const std::string& prefix = {});

// Stops `loop`. Called on the loop's own thread (a callback that ends the
// SDK), the thread cannot join itself: it is listed instead, under the
// loop's name, and joined like the others once its current task returned
// (by the next start or joinAll).
void stopLoop(const std::shared_ptr<kev::EventLoop>& loop);

// Lists the thread of `loop`, stopped or being destroyed on that thread, as
// stopLoop does. Every loop of the library that is dropped by one of its own
// tasks comes here too (the list is kev's thread keeper).
void keepLoopThread(kev::EventLoop& loop);

// True on a thread the library started (a listed thread, an event loop's)
// and on any thread while it runs the application's code inside a callback:
// a thread that must not wait for work the library's threads do, as it may
// be one of them, or hold one of them up.
bool onLibraryThread();

// Marks the calling thread as running the application's code for the scope
// (the C interface's one place that calls the application). Nests.
class ApplicationCode {
public:
    ApplicationCode() noexcept;
    ~ApplicationCode();
    ApplicationCode(const ApplicationCode&) = delete;
    ApplicationCode& operator=(const ApplicationCode&) = delete;
};

// Listed threads not yet joined (ended or not).
std::size_t count();

}  // namespace sensor::LibraryThreads
