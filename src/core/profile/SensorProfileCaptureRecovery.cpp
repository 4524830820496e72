// The capture-recovery thread of sensor::SensorProfileImpl: while a recorder
// is open it gives the parser back, one packet at a time, the packets that
// the full raw queue refused (sensor::CaptureRecovery is one pass).
//
// The thread is detached and holds the profile only for one pass at a time;
// its last act is to set the done flag of its exit signal, after which it
// touches nothing of the profile. finishRecorder stops it first thing.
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
    auto signal = std::make_shared<RecoveryExitSignal>();
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    try {
        if (gFailNextCaptureRecoveryStart.exchange(false))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread thread(recoveryThreadMain, weak, signal);
        recoveryThread = thread.get_id();
        recoveryExitSignal = signal;
        thread.detach();
    } catch (const std::system_error&) {
        // The capture goes on; refused packets wait for the next recorder's thread.
        logLine(LogLevel::ERROR, textCaptureRecoveryThreadCouldNotStart());
        return false;
    }
    return true;
}

void SensorProfileImpl::stopRecoveryThread() {
    std::shared_ptr<RecoveryExitSignal> signal;
    std::thread::id id;
    {
        std::lock_guard lock(recoveryThreadMutex);
        if (!recoveryExitSignal) return;
        signal = std::move(recoveryExitSignal);
        recoveryExitSignal.reset();
        id = std::exchange(recoveryThread, std::thread::id());
    }
    signal->stop.store(true);
    fallback.wakeOffsetWaiters();
    rawQueue.wakeAll();
    // The thread itself may end up here (it held the last reference).
    if (id == std::this_thread::get_id()) return;
    std::unique_lock lock(signal->mutex);
    signal->exited.wait_for(lock, kRecoveryExitWait, [&] { return signal->done; });
}

void SensorProfileImpl::recoveryThreadMain(std::weak_ptr<SensorProfileImpl> weak,
                                           std::shared_ptr<RecoveryExitSignal> signal) {
    std::ifstream input;
    for (;;) {
        auto self = weak.lock();
        if (!self || signal->stop.load()) break;
        const DataPathHooks hooks = DataPathHooks::forProfile(self->addressKey);
        CaptureRecovery pass{self->fallback, self->rawQueue, hooks, self->closing, signal->stop,
                             [raw = self.get()] {
                                 std::lock_guard lock(raw->recorderMutex);
                                 return raw->captureWriter;
                             }};
        pass.runOnce(input);
        // A pass that finds nothing waits on the offsets; one that finds
        // only a memory packet goes on at once.
    }
    try {
        if (input.is_open()) input.close();
    } catch (...) {
    }
    {
        std::lock_guard lock(signal->mutex);
        signal->done = true;
    }
    signal->exited.notify_all();
}

}  // namespace sensor
