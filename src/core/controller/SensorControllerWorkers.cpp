// Controller requests that do slow or file-bound work: the dongle set-up
// check and the CSV conversion on worker threads of their own, the capture
// file summary and the suspend notice on the caller's thread.
#include "BinReader.h"
#include "BinToCsv.h"
#include "ControllerLog.h"
#include "ControllerTexts.h"
#include "Logger.h"
#include "Logging.h"
#include "MessageTexts.h"
#include "SensorControllerImpl.h"
#include "SensorProfileImpl.h"

namespace sensor {

namespace {

void answerNow(const TextCompletion& completion, const std::string& text) {
    if (!completion) return;
    try {
        completion(text, std::string());
    } catch (...) {
    }
}

}  // namespace

// ---- dongle set-up check -----------------------------------------------------------

void SensorControllerImpl::checkSetupDongle(TextCompletion completion) {
    controllerInfoLine(textCheckSetupDongleCalled());
    {
        std::unique_lock lock(workerMutex);
        if (terminated.load()) {
            lock.unlock();
            answerNow(completion, textErrorSdkTerminated());
            return;
        }
        if (dongleCheckRunning) {
            // The caller shares the answer of the check in flight.
            dongleCheckWaiters.push_back(std::move(completion));
            return;
        }
        dongleCheckRunning = true;
    }
    std::weak_ptr<SensorControllerImpl> weak = weak_from_this();
    if (startWorker([weak, completion] { runDongleCheck(weak, completion); })) return;
    // No worker: the check is not running after all, and nobody waits for it.
    std::vector<TextCompletion> waiters;
    {
        std::lock_guard lock(workerMutex);
        waiters.swap(dongleCheckWaiters);
        dongleCheckRunning = false;
    }
    const std::string text = terminated.load() ? textErrorSdkTerminated() : textErrorWorkerNotStarted();
    replyOnCallbackLoop(completion, text);
    for (auto& waiter : waiters) replyOnCallbackLoop(std::move(waiter), text);
}

void SensorControllerImpl::runDongleCheck(const std::weak_ptr<SensorControllerImpl>& weak, TextCompletion completion) {
    std::string text;
    {
        auto self = weak.lock();
        if (!self) return;
        text = self->dongleStatusText();
    }
    auto self = weak.lock();
    if (!self) return;
    // The check ends before its first answer goes out: a caller who asks
    // after hearing an answer starts a new check instead of sharing the old one.
    std::vector<TextCompletion> waiters;
    {
        std::lock_guard lock(self->workerMutex);
        waiters.swap(self->dongleCheckWaiters);
        self->dongleCheckRunning = false;
    }
    try {
        self->replyOnCallbackLoop(std::move(completion), text);
    } catch (...) {
    }
    for (auto& waiter : waiters) {
        try {
            self->replyOnCallbackLoop(std::move(waiter), text);
        } catch (...) {
        }
    }
}

std::string SensorControllerImpl::dongleStatusText() {
    try {
        if (getConnectedSensors().empty()) return SensorBLE::dongle_setup_status();
        // Sensors are connected: the set-up check could disturb them, so
        // only the adapters the dongle backend already holds are counted.
        const std::uint64_t count = SensorBLE::dongle_adapter_count();
        return count != 0 ? textOkColon() + std::to_string(count) : textOk();
    } catch (...) {
        return textErrorUnknownError();
    }
}

// ---- CSV conversion --------------------------------------------------------------------

void SensorControllerImpl::parseBinToCsv(const std::string& binPath, const std::string& csvPath,
                                         TextCompletion completion) {
    controllerInfoLine(textParseBinToCsvCalled() + binPath);
    if (terminated.load()) {
        answerNow(completion, textErrorSdkTerminated());
        return;
    }
    std::weak_ptr<SensorControllerImpl> weak = weak_from_this();
    if (startWorker([weak, binPath, csvPath, completion] { runCsvConversion(weak, binPath, csvPath, completion); }))
        return;
    // Terminated meanwhile, or no thread: answered all the same.
    replyOnCallbackLoop(std::move(completion),
                        terminated.load() ? textErrorSdkTerminated() : textErrorWorkerNotStarted());
}

void SensorControllerImpl::runCsvConversion(const std::weak_ptr<SensorControllerImpl>& weak, const std::string& binPath,
                                            const std::string& csvPath, TextCompletion completion) {
    const std::string text = bin_to_csv(binPath, csvPath, [weak] {
        auto self = weak.lock();
        return !self || self->terminated.load();
    });
    auto self = weak.lock();
    if (!self) return;
    self->replyOnCallbackLoop(std::move(completion), text);
}

// ---- capture file summary and suspend -------------------------------------------------

BinFileInfo SensorControllerImpl::getBinFileInfo(const std::string& path) { return readBinFileInfo(path); }

void SensorControllerImpl::onSuspend() {
    controllerInfoLine(textOnSuspendCalled());
    try {
        std::vector<std::shared_ptr<SensorProfile>> profiles;
        {
            std::lock_guard lock(registryMutex);
            for (const auto& [address, profile] : sensors)
                if (profile) profiles.push_back(profile);
        }
        for (const auto& profile : profiles)
            if (auto impl = std::dynamic_pointer_cast<SensorProfileImpl>(profile)) impl->recordSuspendEvent();
        Logger::instance().flush();
    } catch (...) {
    }
}

}  // namespace sensor
