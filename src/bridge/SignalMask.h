#pragma once
// SIGPIPE kept blocked on the calling thread for a scope.
//
// The embedded runtime installs no signal handlers, so a write to a closed
// peer (a socket transport, a host's stderr that is a closed pipe) would end
// the host with SIGPIPE. The bridge never changes the host's dispositions:
// it blocks the signal on the threads that run its calls into the runtime,
// and every thread the runtime starts meanwhile (the engine's loop threads)
// inherits that mask. Such a write then fails with EPIPE. A SIGPIPE raised on
// this thread during the scope is taken off before the signal is unblocked.
#include <pthread.h>
#include <signal.h>

namespace brenix {

class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t before;
        pthread_sigmask(SIG_BLOCK, &pipe_, &before);
        wasBlocked_ = sigismember(&before, SIGPIPE) == 1;
    }
    ~SigpipeBlocked() {
        if (wasBlocked_) return;  // the host's own mask: left as it was
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_UNBLOCK, &pipe_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t pipe_;
    bool wasBlocked_ = false;
};

}  // namespace brenix
