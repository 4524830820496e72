// The capture-recovery thread of sensor::SensorProfileImpl: while a recorder
// is open it gives the parser back, one packet at a time, the packets that
// the full raw queue refused (sensor::CaptureRecovery is one pass).
//
// The thread never holds the profile: it shares the raw
// queue and the fallback stores with it and reads back from the writer the
// recorder hands it. Its last act is to set the done flag of its exit
// signal. finishRecorder stops it first thing.
#include <chrono>
#include <fstream>
#include <system_error>

#include "CaptureRecovery.h"
#include "CaptureTexts.h"
#include "MessageTexts.h"
#include "SensorProfileImpl.h"

namespace sensor {

namespace {

constexpr auto kRecoveryExitWait = std::chrono::milliseconds(2000);
std::atomic<bool> gFailNextCaptureRecoveryStart{false};

}  // namespace

void SensorProfileImpl::failNextCaptureRecoveryStartForTesting() { gFailNextCaptureRecoveryStart.store(true); }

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
        std::thread thread(recoveryThreadMain, weak_from_this(), std::move(share));
        recoveryThread = thread.get_id();
        recoveryExitSignal = signal;
        signal->thread = std::move(thread);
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
    std::thread::id id;
    {
        std::lock_guard lock(recoveryThreadMutex);
        if (!recoveryExitSignal) return;
        signal = std::move(recoveryExitSignal);
        recoveryExitSignal.reset();
        id = std::exchange(recoveryThread, std::thread::id());
    }
    if (!lineWaits) fallback.setDrainer(false);
    if (closing.load()) signal->closing.store(true);
    signal->stop.store(true);
    fallback.wakeWaiters();
    rawQueue.wakeAll();
    if (id == std::this_thread::get_id()) {
        signal->thread.detach();
        return;
    }
    bool done = false;
    {
        std::unique_lock lock(signal->mutex);
        done = signal->exited.wait_for(lock, kRecoveryExitWait, [&] { return signal->done; });
    }
    if (done)
        signal->thread.join();
    else
        signal->thread.detach();
}

void SensorProfileImpl::recoveryThreadMain(std::weak_ptr<SensorProfileImpl> weak, RecoveryThreadShare share) {
    RecoveryExitSignal& signal = *share.signal;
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
