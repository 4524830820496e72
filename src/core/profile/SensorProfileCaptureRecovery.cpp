// The capture-recovery thread of sensor::SensorProfileImpl: while a recorder
// is open it gives the parser back, one packet at a time, the packets that
// the full raw queue refused (sensor::CaptureRecovery is one pass).
//
// The thread never holds the profile: it shares the raw
// queue and the fallback stores with it and reads back from the writer the
// recorder hands it. Its last act is to set the done flag of its exit
// signal. finishRecorder stops it first thing.
//
// It is a listed library thread: a stop that gives up waiting for it (a
// stalled disk) leaves it to termination, which joins it or names it before
// an unload maps its code away.
#include <chrono>
#include <fstream>
#include <system_error>

#include "BinRecorder.h"
#include "CaptureRecovery.h"
#include "CaptureTexts.h"
#include "LibraryThreads.h"
#include "MessageTexts.h"
#include "SensorProfileImpl.h"

namespace sensor {

namespace {

constexpr std::chrono::milliseconds kRecoveryExitWait{2000};
std::atomic<bool> gFailNextCaptureRecoveryStart{false};
std::atomic<std::int64_t> gRecoveryExitWaitMs{0};

std::chrono::milliseconds recoveryExitWait() {
    const auto ms = gRecoveryExitWaitMs.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : kRecoveryExitWait;
}

}  // namespace

void SensorProfileImpl::failNextCaptureRecoveryStartForTesting() { gFailNextCaptureRecoveryStart.store(true); }

std::chrono::milliseconds SensorProfileImpl::shutdownBound() {
    return kLinkCloseBound + 2 * recoveryExitWait() + BinRecordWriter::closeWaitLimit();
}

void SensorProfileImpl::setCaptureRecoveryExitWaitForTesting(std::chrono::milliseconds wait) {
    gRecoveryExitWaitMs.store(wait.count());
}

bool SensorProfileImpl::isCaptureRecoveryRunning() {
    std::lock_guard lock(recoveryThreadMutex);
    return recoveryExitSignal != nullptr;
}

bool SensorProfileImpl::startRecoveryThread() {
    std::lock_guard lock(recoveryThreadMutex);
    if (recoveryExitSignal) return true;
    RecoveryThreadShare share{std::make_shared<RecoveryExitSignal>(), rawQueueShared, fallbackShared,
                              DataPathHooks::forProfile(addressKey)};
    auto signal = share.signal;
    try {
        if (gFailNextCaptureRecoveryStart.exchange(false))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        signal->ticket = LibraryThreads::start(std::string(kCaptureRecoveryThreadName),
                              [weak = weak_from_this(), share = std::move(share)]() mutable {
                                  recoveryThreadMain(std::move(weak), std::move(share));
                              });
        recoveryExitSignal = signal;
        fallback.setDrainer(true);
    } catch (const std::system_error&) {
        // The capture goes on; refused packets wait for the next recorder's thread.
        fallback.setDrainer(false);
        logLine(LogLevel::ERROR, textCaptureRecoveryThreadCouldNotStart());
        return false;
    }
    return true;
}

void SensorProfileImpl::handWriterToRecovery(const std::shared_ptr<BinRecordWriter>& writer) {
    std::shared_ptr<RecoveryExitSignal> signal;
    {
        std::lock_guard lock(recoveryThreadMutex);
        signal = recoveryExitSignal;
    }
    if (!signal) return;
    std::lock_guard lock(signal->mutex);
    signal->writer = writer;
}

void SensorProfileImpl::stopRecoveryThread(bool lineWaits) {
    std::shared_ptr<RecoveryExitSignal> signal;
    {
        std::lock_guard lock(recoveryThreadMutex);
        if (!recoveryExitSignal) return;
        signal = std::exchange(recoveryExitSignal, nullptr);
    }
    if (!lineWaits) fallback.setDrainer(false);
    if (closing.load()) signal->closing.store(true);
    signal->stop.store(true);
    std::shared_ptr<BinRecordWriter> writer;
    bool onItself = false;
    {
        std::lock_guard lock(signal->mutex);
        writer = signal->writer;
        onItself = signal->thread == std::this_thread::get_id();
    }
    fallback.wakeWaiters();
    rawQueue.wakeAll();
    if (writer) writer->wakeFlushes();
    // On the thread itself it ends once back in its loop, and the list joins
    // it later. One still busy after the wait (a read from a stalled disk)
    // stays listed, for termination to join or name.
    if (onItself) return;
    bool done = false;
    {
        std::unique_lock lock(signal->mutex);
        done = signal->exited.wait_for(lock, recoveryExitWait(), [&] { return signal->done; });
    }
    // Past its last signal: it ends in a moment.
    if (done) LibraryThreads::join(signal->ticket, recoveryExitWait());
}

void SensorProfileImpl::recoveryThreadMain(std::weak_ptr<SensorProfileImpl> weak, RecoveryThreadShare share) {
    RecoveryExitSignal& signal = *share.signal;
    {
        std::lock_guard lock(signal.mutex);
        signal.thread = std::this_thread::get_id();
    }
    CaptureRecovery pass{*share.fallback, *share.rawQueue, share.hooks, signal.closing, signal.stop,
                         [&signal] {
                             std::lock_guard lock(signal.mutex);
                             return signal.writer;
                         }};
    std::ifstream input;
    // The profile is never held here: its stores are shared with this
    // thread, and its release or finishRecorder sets the stop flag.
    while (!signal.stop.load() && !weak.expired()) pass.runOnce(input);
    try {
        if (input.is_open()) input.close();
    } catch (...) {
    }
    {
        std::lock_guard lock(signal.mutex);
        signal.done = true;
        signal.writer.reset();
    }
    signal.exited.notify_all();
}

}  // namespace sensor
