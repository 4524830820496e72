// getParam and setParam of the controller: dispatch onto the parameter loop
// and the replies of the ten keys.
#include "SensorControllerImpl.h"

#include "ControllerParams.h"
#include "ControllerTexts.h"
#include "Logger.h"
#include "Logging.h"
#include "MessageTexts.h"

namespace sensor {

namespace {

std::string flagText(bool on) { return on ? textTrue() : textFalse(); }

// "True"/"False" into `apply`; anything else is refused unchanged.
template <class Apply>
std::string setSwitch(const std::string& value, Apply apply) {
    // Only an exact match with the true or false text applies. Any other spelling returns the
    // invalid-value error with the value appended, and apply is not called.
    if (value == textTrue())
        apply(true);
    else if (value == textFalse())
        apply(false);
    else
        return textErrorInvalidValue() + value;
    return textOk();
}

}  // namespace

void SensorControllerImpl::getParam(const std::string& key, TextCompletion reply) {
    // The key is copied into the task because the computation may run later on the parameter loop.
    dispatchParam([key](SensorControllerImpl& self) { return self.computeGetParam(key); }, std::move(reply));
}

void SensorControllerImpl::setParam(const std::string& key, const std::string& value, TextCompletion reply) {
    try {
        // A logging failure is ignored so that the setting is still dispatched.
        Logger::instance().controllerInfo(textSetparamCalled() + key + "=" + value);
    } catch (...) {
    }
    dispatchParam([key, value](SensorControllerImpl& self) { return self.computeSetParam(key, value); },
                  std::move(reply));
}

void SensorControllerImpl::dispatchParam(std::function<std::string(SensorControllerImpl&)> compute,
                                         TextCompletion reply) {
    // Any exception from the computation becomes the unknown-error text, so the reply always gets
    // a string.
    auto run = [compute](SensorControllerImpl& self) {
        try {
            return compute(self);
        } catch (...) {
            return textErrorUnknownError();
        }
    };
    if (!terminated.load()) {
        // Without a parameter loop, the value is computed at once on the calling thread, and only
        // the reply goes through the callback loop.
        if (!paramLoop_) {
            replyOnCallbackLoop(std::move(reply), run(*this));
            return;
        }
        std::weak_ptr<SensorControllerImpl> weak = weak_from_this();
        // If the controller is gone when the posted task runs, the reply is sent the terminated
        // error directly.
        if (paramLoop_->post([weak, run, reply] {
                if (auto self = weak.lock())
                    self->replyOnCallbackLoop(reply, run(*self));
                else if (reply)
                    reply(textErrorSdkTerminated(), std::string());
            }))
            return;
        // The loop stopped between the check and the post: shutdown is under way.
    }
    // Reached after termination or a refused post. The reply is called on the calling thread, and
    // an empty reply is skipped.
    if (reply) reply(textErrorSdkTerminated(), std::string());
}

std::string SensorControllerImpl::computeGetParam(const std::string& key) {
    Logger& logger = Logger::instance();
    // Fixed keys are checked first, then numeric keys from ControllerParams, then the log path.
    // Any other key is not supported.
    if (key == textKeyBackEnd()) return SensorBLE::Adapter::backend_name();
    if (key == textKeyDebugEnabled()) return flagText(logger.isEnabled());
    if (key == textKeyDataLogEnabled()) return flagText(logger.isDataLogEnabled());
    if (key == textKeyBleTraceEnabled()) return flagText(SensorBLE::ble_trace_enabled());
    if (auto number = ControllerParams::get(key)) return std::to_string(*number);
    // Returns the log directory while file output is on, otherwise the false text.
    if (key == textKeyLogPath()) return logger.fileOutputEnabled() ? logger.logDir() : textFalse();
    return textErrorNotSupported();
}

std::string SensorControllerImpl::computeSetParam(const std::string& key, const std::string& value) {
    Logger& logger = Logger::instance();
    if (key == textKeyDebugEnabled()) return setSwitch(value, [&](bool on) { logger.setEnabled(on); });
    if (key == textKeyDataLogEnabled()) return setSwitch(value, [&](bool on) { logger.setDataLogEnabled(on); });
    if (key == textKeyBleTraceEnabled()) return setSwitch(value, [](bool on) { SensorBLE::set_ble_trace_enabled(on); });
    if (ControllerParams::isNumericKey(key)) {
        // A value that fails parsePositive leaves the stored number unchanged, and the value is
        // echoed in the error.
        auto number = ControllerParams::parsePositive(value);
        if (!number) return textErrorInvalidValue() + value;
        ControllerParams::set(key, *number);
        return textOk();
    }
    if (key == textKeyLogPath()) {
        // True uses the default directory, false or an empty value turns file output off, and any
        // other text is taken as the directory.
        if (value == textTrue())
            logger.setFileOutput(true, Logger::defaultLogDir());
        else if (value == textFalse() || value.empty())
            logger.setFileOutput(false, std::string());
        else
            logger.setFileOutput(true, value);
        return textOk();
    }
    if (key == textKeyBackEnd()) return setBackEnd(value);
    return textErrorNotSupported();
}

std::string SensorControllerImpl::setBackEnd(const std::string& value) {
    // The backend may change only when no continuous scan, single scan or multi operation is
    // running and no sensor is registered. The registry is checked only if everything else is
    // idle.
    bool busy = continuousScan.load() || scanOnceActive.load() || multiInFlight.load() > 0;
    if (!busy) {
        std::lock_guard lock(registryMutex);
        busy = !sensors.empty();
    }
    if (busy) return textErrorBleIsBusy();
    std::string answer = SensorBLE::set_ble_backend(value);
    // A non-OK answer is returned unchanged, and the adapters are left as they were.
    if (answer != textOk()) return answer;
    rebuildAdapters();
    std::vector<std::shared_ptr<SensorProfile>> profiles;
    {
        std::lock_guard lock(registryMutex);
        for (auto& entry : sensors) profiles.push_back(entry.second);
    }
    for (auto& profile : profiles) refreshProfileBackend(profile);
    return textOk();
}

}  // namespace sensor
