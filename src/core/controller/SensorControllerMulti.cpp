// Synchronised start and stop of data on several sensors: serialisation,
// the automatic choice of a start's numbers and the check of each sensor.
// The switching itself is SensorMultiSync's.
#include <cstring>
#include <set>

#include "ControllerLog.h"
#include "ControllerParams.h"
#include "ControllerTexts.h"
#include "Logger.h"
#include "MessageTexts.h"
#include "SensorControllerImpl.h"
#include "SensorProfileImpl.h"
#include "Swallow.h"

namespace sensor {

namespace {

// Builds log text such as "[a, b]" from the profiles' addresses, in list order. Null profiles are
// skipped, duplicates are kept, and an empty list gives "[]".
std::string addressesOf(const std::vector<std::shared_ptr<SensorProfile>>& profiles) {
    std::string out = "[";
    bool first = true;
    for (const auto& profile : profiles) {
        if (!profile) continue;
        if (!first) out += ", ";
        first = false;
        out += profile->getDevice().addressText();
    }
    return out + "]";
}

std::string modelNumberOf(const std::shared_ptr<SensorProfile>& profile) {
    const DeviceInfo info = profile->getDeviceInfo();
    // The model number is a fixed-size char array that may fill every byte with no terminator, so
    // strnlen bounds the read to the array size. The profile is dereferenced without a check, so
    // callers must pass non-null profiles.
    return std::string(info.modelNumber, strnlen(info.modelNumber, sizeof(info.modelNumber)));
}

}  // namespace

void SensorControllerImpl::multiStartDataNotification(const std::vector<std::shared_ptr<SensorProfile>>& profiles,
                                                      int timeoutMs, int dispersionThresholdMs, int maxAttempts,
                                                      MultiCompletion completion) {
    // The queued task holds only a weak pointer and its own copy of the profile list. If the
    // controller is destroyed before the task runs, nothing runs and the completion is never
    // called.
    std::weak_ptr<SensorControllerImpl> weak = weak_from_this();
    submitMultiOperation([weak, profiles, timeoutMs, dispersionThresholdMs, maxAttempts, completion] {
        if (auto self = weak.lock()) self->runMultiStart(profiles, timeoutMs, dispersionThresholdMs, maxAttempts, completion);
    });
}

void SensorControllerImpl::multiStopDataNotification(const std::vector<std::shared_ptr<SensorProfile>>& profiles,
                                                     int timeoutMs, MultiCompletion completion) {
    std::weak_ptr<SensorControllerImpl> weak = weak_from_this();
    submitMultiOperation([weak, profiles, timeoutMs, completion] {
        if (auto self = weak.lock()) self->runMultiStop(profiles, timeoutMs, completion);
    });
}

// Wraps the caller's completion so that reporting a result also advances the operation queue. The
// queue advances only while the controller still exists, but the caller is answered either way.
MultiCompletion SensorControllerImpl::finishingCompletion(MultiCompletion completion) {
    std::weak_ptr<SensorControllerImpl> weak = weak_from_this();
    return [weak, completion = std::move(completion)](const MultiResult& result) {
        // The next queued operation starts before this one's answer is heard.
        if (auto self = weak.lock()) self->runNextMultiOperation();
        completion(result);
    };
}

void SensorControllerImpl::runMultiStart(const std::vector<std::shared_ptr<SensorProfile>>& profiles, int timeoutMs,
                                         int thresholdMs, int maxAttempts, const MultiCompletion& completion) {
    MultiOperation op;
    // Set once responsibility for advancing the queue has passed elsewhere. After that the catch
    // must not advance it a second time or answer the caller.
    bool handedOver = false;
    try {
        controllerInfoLine(textMultiCalled(true) + addressesOf(profiles));
        // A timeout of zero or less asks for automatic settings. These are chosen from the model
        // numbers of the non-null profiles and replace all three values, so the caller's threshold
        // and attempt count are ignored.
        if (timeoutMs <= 0) {
            std::vector<std::string> models;
            for (const auto& profile : profiles)
                if (profile) models.push_back(modelNumberOf(profile));
            const auto chosen = SensorMultiSync::automaticSettings(models);
            timeoutMs = chosen.timeoutMs;
            thresholdMs = chosen.thresholdMs;
            maxAttempts = chosen.maxAttempts;
        }
        // Accepted sensors go into op.targets and refusals go into op.result by address. A profile
        // that appears in neither was null or a duplicate.
        validateMultiTargets(profiles, true, op.targets, op.result);
        // With no completion nobody can hear a result, so validation still runs and logs its
        // warnings, but nothing is switched and the queue moves on at once.
        if (!completion) {
            handedOver = true;
            runNextMultiOperation();
            return;
        }
        // A value below 1 falls back to the controller default. For example, if the automatic
        // settings return a timeout of 0, the command timeout is used.
        op.timeoutMs = timeoutMs < 1 ? ControllerParams::cmdTimeoutMs() : timeoutMs;
        op.thresholdMs = thresholdMs;
        op.maxAttempts = maxAttempts;
        op.completion = finishingCompletion(completion);
        op.controller = weak_from_this();
        op.callbackLoop = callbackLoop_;
        // From here SensorMultiSync::start owns the moved operation, including the wrapped
        // completion that advances the queue. A throw from start therefore ends in a bare return.
        handedOver = true;
        SensorMultiSync::start(std::move(op));
    } catch (...) {
        // Whatever failed, the queue moves on and the caller hears back.
        if (handedOver) return;
        runNextMultiOperation();
        // Before hand-over, the caller gets whatever refusals were gathered, which may be none if
        // the failure came before validation. A throw from the completion is contained.
        if (completion) swallow([&] { completion(op.result); });
    }
}

// Works like runMultiStart, without automatic settings. The threshold and attempt count keep
// MultiOperation's own defaults.
void SensorControllerImpl::runMultiStop(const std::vector<std::shared_ptr<SensorProfile>>& profiles, int timeoutMs,
                                        const MultiCompletion& completion) {
    MultiOperation op;
    bool handedOver = false;
    try {
        controllerInfoLine(textMultiCalled(false) + addressesOf(profiles));
        validateMultiTargets(profiles, false, op.targets, op.result);
        if (!completion) {
            handedOver = true;
            runNextMultiOperation();
            return;
        }
        op.timeoutMs = timeoutMs < 1 ? ControllerParams::cmdTimeoutMs() : timeoutMs;
        op.completion = finishingCompletion(completion);
        op.controller = weak_from_this();
        op.callbackLoop = callbackLoop_;
        handedOver = true;
        SensorMultiSync::stop(std::move(op));
    } catch (...) {
        if (handedOver) return;
        runNextMultiOperation();
        if (completion) swallow([&] { completion(op.result); });
    }
}

void SensorControllerImpl::validateMultiTargets(const std::vector<std::shared_ptr<SensorProfile>>& profiles,
                                                bool starting, std::vector<MultiTarget>& valid, MultiResult& refused) {
    // Addresses already handled, so a sensor listed twice is validated and switched only once.
    std::set<std::string> seen;
    // A failure to log must not abort validation of the remaining profiles.
    auto warn = [](const std::string& text) {
        swallow([&] { Logger::instance().logController(LogLevel::WARNING, "SensorController", text); });
    };
    for (const auto& profile : profiles) {
        if (!profile) continue;
        const std::string address = profile->getDevice().addressText();
        if (!seen.insert(address).second) continue;
        // The checks run in order, and the first failing one decides the refusal reason. They are:
        // registration, not connected, not initialised, and switch already in flight.
        bool registered = false;
        {
            // The lock covers only the registry lookup. It is released before the profile is
            // queried.
            std::lock_guard lock(registryMutex);
            auto found = sensors.find(address);
            // The registered entry must be this very object, not just the same address. A stale
            // profile object whose address was registered anew is refused.
            registered = found != sensors.end() && found->second == profile;
        }
        auto impl = std::dynamic_pointer_cast<SensorProfileImpl>(profile);
        if (!registered || !impl) {
            warn(textMultiUnregistered(starting) + address);
            refused[address] = {false, textNotRegistered()};
            continue;
        }
        if (impl->getState() != kStateReady) {
            warn(textMultiNotReady(starting) + address);
            refused[address] = {false, textDeviceNotConnected()};
            continue;
        }
        if (!impl->hasInit()) {
            warn(textMultiNotReady(starting) + address);
            refused[address] = {false, textNotInitialized()};
            continue;
        }
        if (impl->isSwitchInFlight()) {
            warn(textMultiAlreadySwitching(starting) + address);
            refused[address] = {false, textSwitchDataTransferTooFast()};
            continue;
        }
        valid.push_back({address, impl});
    }
}

}  // namespace sensor
