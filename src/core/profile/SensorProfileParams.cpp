// setParam and getParam of the profile: the parameter keys, their value
// checks and answers, the stream and filter switch tables, the list of
// applied parameters, and the sensor's log and capture file requests. The
// commands that carry a modality change and the pause of streaming around it
// are in ModalityConfig.cpp.
//
// Threads: setParam checks and updates the switch maps on the caller's
// thread (under infoMutex); answers come from the caller's thread, the
// command channel's replies or the profile loop. setParamBusy admits one
// request at a time; every admitted request answers exactly once through the
// result wrapper, which clears it ("Error: Connect failed" when the loop
// will not run a step, or the profile is gone by then).
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "BinRecorder.h"
#include "InitTables.h"
#include "MessageTexts.h"
#include "ParamParsing.h"
#include "ProfileControllerLink.h"
#include "SensorCmds.h"
#include "SensorProfileImpl.h"

namespace sensor {

namespace {

bool contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool isOneOf(const std::string& key, std::initializer_list<std::string> keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool isOnOff(const std::string& value) { return value == textOn() || value == textOff(); }

// "key|value|key|value..." in map order.
std::string joinSwitches(const std::map<std::string, std::string>& switches) {
    std::string out;
    for (const auto& [key, value] : switches) {
        if (!out.empty()) out += '|';
        out += key + '|' + value;
    }
    return out;
}

std::vector<std::string> imuMemberKeys() {
    return {textNtfTalvexAcc(), textNtfTalvexGyro(), textNtfTalvexQuat(), textNtfTalvexEuler()};
}

// NaN fails both comparisons and lands here as well. For example, 250.7 gives 250, while 3e9 or a
// negative rate gives 0.
int truncatedRate(float rate) {
    // Rates come from initialisation; a figure outside int says "none".
    if (!(rate >= 0.0f && rate < 2.0e9f)) return 0;
    return static_cast<int>(rate);
}

}  // namespace

// One admitted request; `answer` is the wrapped completion.
struct SensorProfileImpl::ParamRequest {
    // The raw key as the caller sent it. applyStreamSwitch maps the raw PPG key onto the PPG key,
    // but this field keeps the original.
    std::string key;
    std::string value;
    int timeoutMs = 0;
    // The recording completion built in setParam. Every branch answers through it, so an OK from
    // the sensor is remembered and setParamBusy is cleared.
    ParamCompletion answer;
};

// Current values and value lists of the modality keys.
struct SensorProfileImpl::ParamValues {
    int eegRate = 0, emgRate = 0, emgResolution = 0, imuRate = 0, ppgRate = 0;
    std::vector<int> eegRates, emgRates, emgResolutions, imuRates, ppgRates;
};

// Takes one snapshot of the feature bits, capabilities, EMG settings and stream-table rates, then
// derives each modality's current value and its allowed list from it. setParam and getParam both
// read from this same picture.
SensorProfileImpl::ParamValues SensorProfileImpl::paramValues() {
    namespace feature = init::feature;
    namespace slot = init::slot;
    const std::uint32_t features = featureMap.load();
    const bool newFamily = isNewDeviceFamily();
    const Capabilities caps = capabilities();
    const EmgApplied emg = emgApplied();
    int eeg = 0, ecg = 0, acc = 0, emgStream = 0, ppg = 0;
    {
        // All five rates are read under one stream-table lock, so they come from the same moment.
        std::lock_guard lock(streamTable.mutex());
        eeg = truncatedRate(streamTable.slot(slot::kEeg).info.sampleRate);
        ecg = truncatedRate(streamTable.slot(slot::kEcg).info.sampleRate);
        acc = truncatedRate(streamTable.slot(slot::kAcc).info.sampleRate);
        emgStream = truncatedRate(streamTable.slot(slot::kEmg).info.sampleRate);
        ppg = truncatedRate(streamTable.slot(slot::kPpg).info.sampleRate);
    }
    const bool hasEeg = features & feature::kEeg, hasEcg = features & feature::kEcg;
    const bool hasEmg = features & feature::kEmg, hasPpg = features & feature::kPpg;
    const bool hasMotion = features & (feature::kImu | feature::kAcc | feature::kGyro);

    ParamValues v;
    // Without an EEG feature, the EEG key reports the ECG rate instead. With neither feature it
    // reports 0.
    v.eegRate = hasEeg ? eeg : hasEcg ? ecg : 0;
    // When both features are present, only rates both support are offered. For example, EEG
    // {250,500,1000} and ECG {250,500} give {250,500}.
    if (hasEeg && hasEcg) {
        for (int rate : caps.eegRates)
            if (contains(caps.ecgRates, rate)) v.eegRates.push_back(rate);
    } else if (hasEeg) {
        v.eegRates = caps.eegRates;
    } else if (hasEcg) {
        v.eegRates = caps.ecgRates;
    }

    v.emgRate = hasEmg ? emgStream : 0;
    if (hasEmg) {
        // The new family lists the capability rates. The old family offers only the rate it runs
        // at now, or nothing when that rate is 0.
        if (newFamily)
            v.emgRates = caps.emgRates;
        else if (v.emgRate != 0)
            v.emgRates = {v.emgRate};
    }
    v.emgResolution = hasEmg && emg.valid ? emg.resolution : 0;
    // Resolutions are offered only on the old family with emgVariant 1. Elsewhere the list stays
    // empty and setResolutionParam refuses.
    if (hasEmg && !newFamily && emgVariant.load() == 1) v.emgResolutions = {8, 12};

    if (hasMotion) {
        // With no IMU capability list, or no accelerometer rate yet, both the current rate and the
        // list fall back to 50.
        v.imuRate = caps.imuRates.empty() ? 50 : (acc > 0 ? acc : 50);
        v.imuRates = caps.imuRates.empty() ? std::vector<int>{50} : caps.imuRates;
    }

    v.ppgRate = hasPpg ? ppg : 0;
    if (hasPpg) {
        // As with EMG, a missing capability list falls back to the running PPG rate alone, or to
        // nothing when that rate is 0.
        if (!caps.ppgRates.empty())
            v.ppgRates = caps.ppgRates;
        else if (v.ppgRate != 0)
            v.ppgRates = {v.ppgRate};
    }
    return v;
}

// The list is returned as a copy, so callers can iterate it without holding appliedParamsMutex
// while setParam updates it.
std::vector<std::pair<std::string, std::string>> SensorProfileImpl::appliedParamsCopy() const {
    std::lock_guard lock(appliedParamsMutex);
    return appliedParams;
}

std::pair<bool, std::string> SensorProfileImpl::captureRequest() const {
    std::lock_guard lock(infoMutex);
    // The flag and the path are read under the same lock, so they are never from two different
    // requests.
    return {capturePathSet.load(), capturePath};
}

std::string SensorProfileImpl::sensorName() {
    {
        std::lock_guard lock(infoMutex);
        // The name field is bounded with strnlen, so a name filling the whole array without a
        // terminator still reads correctly. An empty device-info name falls back to the name in
        // `device`.
        const std::size_t n = strnlen(deviceInfo.deviceName, sizeof(deviceInfo.deviceName));
        if (n > 0) return std::string(deviceInfo.deviceName, n);
    }
    return std::string(device.name, strnlen(device.name, sizeof(device.name)));
}

// ---- setParam -----------------------------------------------------------------

void SensorProfileImpl::setParam(int timeoutMs, const std::string& key, const std::string& value,
                                 ParamCompletion completion) {
    logLine(LogLevel::INFO, textSetparamCalled() + key + "=" + value);
    // An empty completion is replaced with a no-op, so every later path can call it without
    // checking.
    if (!completion) completion = [](const std::string&, const std::string&) {};

    // A replay profile has neither a link nor a command channel. A live
    // profile without a channel has not connected yet, and is told so below.
    if (!commandChannelOf() && !currentPeripheral().initialized()) {
        // This refusal comes before setParamBusy is taken, so it needs no clearing. It goes
        // through deliverCompletion rather than being called directly.
        deliverCompletion([completion](bool, const std::string& message) { completion(textError(), message); }, false,
                          textErrorNotSupported());
        return;
    }
    // exchange sets the flag and reads the old value in one step, so two concurrent callers cannot
    // both get past it. The loser is answered directly, not through `result`, so the winner's flag
    // stays set.
    if (setParamBusy.exchange(true)) {
        completion(textError(), textHiddenForSetParam());
        return;
    }
    // Zero or a negative timeout means the controller's default command timeout.
    if (timeoutMs < 1) timeoutMs = controller_link::cmdTimeoutMs();

    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    // Every admitted request ends here. It clears setParamBusy and logs the outcome only while the
    // profile is alive, but calls the caller's completion either way.
    ParamCompletion result = [weak, key, value, completion](const std::string& text, const std::string& message) {
        if (auto self = weak.lock()) {
            self->setParamBusy.store(false);
            std::string line = textSetparamResult() + key + "=" + value + " -> " + text;
            if (!message.empty()) line += " (" + message + ")";
            self->logLine(LogLevel::INFO, line);
        }
        completion(text, message);
    };

    // These early refusals go through `result`, so the busy flag is cleared before the caller
    // hears back.
    if (state.load() != kStateReady) return result(textError(), textErrorPleaseConnectFirst());
    if (!hasInit()) return result(textError(), textErrorNotInitialized());

    // Only what the sensor accepted is remembered, and so replayed after a
    // reconnection; an "ERROR: ..." answer is a failure too.
    ParamCompletion recording = [weak, key, value, result](const std::string& text, const std::string& message) {
        // Only a reply exactly equal to textOk is recorded. Any earlier entry for the key is
        // erased first, so each key appears once, positioned by its latest success.
        if (auto self = weak.lock(); self && text == textOk()) {
            std::lock_guard lock(self->appliedParamsMutex);
            auto& list = self->appliedParams;
            list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& pair) { return pair.first == key; }),
                       list.end());
            list.emplace_back(key, value);
        }
        result(text, message);
    };
    // The request lives in a shared_ptr, so its key, value and answer outlive the asynchronous
    // branches that hold it.
    auto request = std::make_shared<ParamRequest>(ParamRequest{key, value, timeoutMs, std::move(recording)});
    dispatchParam(request);
}

void SensorProfileImpl::dispatchParam(const std::shared_ptr<ParamRequest>& request) {
    const std::string& key = request->key;
    const std::string& value = request->value;
    // One refusal used by several branches below.
    const auto notSupported = [&] { request->answer(textError(), textErrorNotSupported()); };

    // Stream switches accept only the on and off texts. Anything else is refused before any switch
    // map is touched.
    if (isOneOf(key, {textNtfEmg(), textNtfEeg(), textNtfEcg(), textNtfImu(), textNtfBrth(), textNtfImpedance(),
                      textNtfGest(), textNtfMagAngle(), textNtfPpg(), textNtfPpgRaw(), textNtfSpo2(),
                      textNtfTalvexAcc(), textNtfTalvexGyro(), textNtfTalvexQuat(), textNtfTalvexEuler()})) {
        if (!isOnOff(value)) return notSupported();
        return applyStreamSwitch(request);
    }
    if (isOneOf(key, {textFilter50hz(), textFilter60hz(), textFilterHpf(), textFilterLpf()})) {
        if (!isOnOff(value)) return notSupported();
        return applyFilterSwitch(request);
    }
    if (key == textChannelMaskEeg()) {
        const auto mask = params::parseChannelMask(value);
        if (!mask) return request->answer(textError(), textErrorInvalidChannelMask());
        // The channel mask goes straight to setChannelMask with the request's timeout and wrapped
        // answer.
        return setChannelMask(*mask, request->timeoutMs, request->answer);
    }
    if (isOneOf(key, {textEegSampleRate(), textEmgSampleRate(), textImuSampleRate(), textPpgSampleRate()}))
        return setSampleRateParam(request);
    if (key == textEmgResolution()) return setResolutionParam(request);
    if (key == textDorvanAppControl()) {
        // Each accepted value maps to a fixed code and byte pair, passed to sendModeCommand
        // exactly as written here.
        if (value == textOpen()) return sendModeCommand(request, 0x89, 6);
        if (value == textClose()) return sendModeCommand(request, 0x89, 5);
        if (value == textStop()) return sendModeCommand(request, 0x89, 4);
        return notSupported();
    }
    if (key == textDorvanSetMode()) {
        // Only this one value is accepted for the set-mode key.
        if (value == textAppRemote()) return sendModeCommand(request, 0x87, 0x90);
        return notSupported();
    }
    if (key == textDebugLogPath()) return setDebugLogPath(request);
    if (key == textDebugBleDataPath()) return setCapturePath(request);
    if (key == textFlushBleData()) return flushCapture(request);
    // Any key not matched above is refused as not supported.
    notSupported();
}

void SensorProfileImpl::applyStreamSwitch(const std::shared_ptr<ParamRequest>& request) {
    // The raw PPG key shares its switch with the PPG key, so both are stored and sent as the PPG
    // entry.
    const std::string key = request->key == textNtfPpgRaw() ? textNtfPpg() : request->key;
    const std::string& value = request->value;
    const bool newFamily = isNewDeviceFamily();
    const bool on = value == textOn();
    bool emgOn = false, gestOn = false;
    {
        std::lock_guard lock(infoMutex);
        auto& sw = notifySwitches;
        const auto isOn = [&](const std::string& k) { return sw[k] == textOn(); };
        // Switching the aggregate IMU key copies its value to all four member switches.
        if (key == textNtfImu())
            for (const auto& member : imuMemberKeys()) sw[member] = value;
        // EMG and gestures share one function on the sensor.
        if (newFamily) {
            // On the new family, gestures need EMG: EMG off also turns gestures off, and gestures
            // on also turns EMG on.
            if (key == textNtfEmg() && !on)
                sw[textNtfGest()] = textOff();
            else if (key == textNtfGest() && on && !isOn(textNtfEmg()))
                sw[textNtfEmg()] = textOn();
        } else {
            // On the old family, EMG and gestures exclude each other: turning either on turns the
            // other off.
            if (key == textNtfGest() && on && isOn(textNtfEmg()))
                sw[textNtfEmg()] = textOff();
            else if (key == textNtfEmg() && on && isOn(textNtfGest()))
                sw[textNtfGest()] = textOff();
        }
        // The key's own value is written after the coupling rules, so it always wins over them.
        sw[key] = value;
        const auto members = imuMemberKeys();
        // Changing one member recomputes the aggregate, which is on only when all four members are
        // on. For example, accelerometer off with the rest on makes the IMU key off.
        if (std::find(members.begin(), members.end(), key) != members.end()) {
            const bool all = std::all_of(members.begin(), members.end(), isOn);
            sw[textNtfImu()] = all ? textOn() : textOff();
        }
        emgOn = isOn(textNtfEmg());
        gestOn = isOn(textNtfGest());
    }

    const bool streaming = dataTransferOn.load();
    if (newFamily && (key == textNtfEmg() || key == textNtfGest())) {
        // Bit 0x2 means EMG on, and 0x1 is added only when gestures are also on. For example, both
        // on gives 0x3 and EMG off gives 0.
        const int byte = (emgOn ? 0x2 : 0) | (emgOn && gestOn ? 0x1 : 0);
        return sendFunctionSwitch(byte, request->timeoutMs, streaming, request->answer);
    }
    // While streaming, the data switches are resent at once. The family flag tells the resync how
    // to send them.
    if (streaming) return resyncDataSwitch(true, isSubscriptionFamily(), std::string(), request->timeoutMs, request->answer);
    // The subscription family streams by subscribing, so the switches go out
    // now; the command family's start carries them.
    if (isSubscriptionFamily()) return resyncDataSwitch(false, true, std::string(), request->timeoutMs, request->answer);
    // The command family is not streaming, so the switches wait for its start command and the
    // answer is OK now.
    request->answer(textOk(), std::string());
}

void SensorProfileImpl::applyFilterSwitch(const std::shared_ptr<ParamRequest>& request) {
    // An empty table: the sensor has no firmware filters.
    bool supported = false;
    int byte = 0;
    {
        std::lock_guard lock(infoMutex);
        if (!filterSwitches.empty()) {
            supported = true;
            filterSwitches[request->key] = request->value;
            const auto isOn = [&](const std::string& k) { return filterSwitches[k] == textOn(); };
            // Each filter is one bit. For example, 50 Hz and high-pass on give 0x1 | 0x4 = 0x5.
            byte = (isOn(textFilter50hz()) ? 0x1 : 0) | (isOn(textFilter60hz()) ? 0x2 : 0) |
                   (isOn(textFilterHpf()) ? 0x4 : 0) | (isOn(textFilterLpf()) ? 0x8 : 0);
        }
    }
    if (!supported) return request->answer(textErrorFilterNotSupportedOnThis(), std::string());
    auto channel = commandChannelOf();
    // The filter table is already updated by this point, even when there is no channel to send it.
    if (!channel) return request->answer(textErrorNotSuccess(), std::string());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    auto answer = request->answer;
    channel->setFirmwareFilterSwitch(
        byte,
        [weak, answer](QV_RET_CODE code) {
            // A reply arriving after the profile is released is dropped here.
            if (!weak.lock()) return;
            if (code == QV_RET_CODE::SUCCESS)
                answer(textOk(), std::string());
            else
                answer(textErrorNotSuccess(), std::string());
        },
        request->timeoutMs);
}

// Code 0x89 goes to setAppRemoteCmd and any other code to setDorvanStatus, with `byte` passed
// through unchanged.
void SensorProfileImpl::sendModeCommand(const std::shared_ptr<ParamRequest>& request, int code, int byte) {
    auto channel = commandChannelOf();
    if (!channel) return request->answer(textError(), textErrorUnknownError());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    auto answer = request->answer;
    auto reply = [weak, answer](QV_RET_CODE result) {
        if (!weak.lock()) return;
        if (result == QV_RET_CODE::SUCCESS)
            answer(textOk(), std::string());
        else
            answer(textError(), textErrorUnknownError());
    };
    if (code == 0x89)
        channel->setAppRemoteCmd(byte, reply, request->timeoutMs);
    else
        channel->setDorvanStatus(byte, reply, request->timeoutMs);
}

// The four rate keys share one path: parse, check against the allowed list from paramValues, skip
// unchanged rates, then send through applyWithStreamPause with that key's setter.
void SensorProfileImpl::setSampleRateParam(const std::shared_ptr<ParamRequest>& request) {
    const std::string& key = request->key;
    const auto rate = params::parseSampleRate(request->value);
    if (!rate) return request->answer(textErrorInvalidSampleRate() + request->value, std::string());
    const ParamValues values = paramValues();
    const bool eeg = key == textEegSampleRate();
    const std::vector<int>& list = eeg                          ? values.eegRates
                                   : key == textEmgSampleRate() ? values.emgRates
                                   : key == textImuSampleRate() ? values.imuRates
                                                                : values.ppgRates;
    const int current = eeg                          ? values.eegRate
                        : key == textEmgSampleRate() ? values.emgRate
                        : key == textImuSampleRate() ? values.imuRate
                                                     : values.ppgRate;
    // An empty list means the capabilities give no rates for this modality. That is a different
    // error from a rate missing from the list.
    if (list.empty()) return request->answer(textErrorSampleRateCapabilityUnknown(), std::string());
    // The refusal names the rejected rate and lists the valid ones, joined by params::joinValues.
    if (!contains(list, *rate))
        return request->answer(
            textErrorUnsupportedSampleRate() + std::to_string(*rate) + textValid() + params::joinValues(list),
            std::string());
    // The EEG rate also sets the ECG rate, which may differ: always sent.
    if (!eeg && *rate == current) return request->answer(textOk(), std::string());

    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    using SetterFn = void (SensorProfileImpl::*)(int, int, SetterDone);
    // A member-function pointer picks the setter once, so the lambda below stays the same for all
    // four keys.
    const SetterFn fn = eeg                          ? &SensorProfileImpl::setEegSampleRate
                        : key == textEmgSampleRate() ? &SensorProfileImpl::setEmgSampleRate
                        : key == textImuSampleRate() ? &SensorProfileImpl::setImuSampleRate
                                                     : &SensorProfileImpl::setPpgSampleRate;
    const int chosen = *rate;
    applyWithStreamPause(
        [weak, fn, chosen](int timeoutMs, SetterDone done) {
            // The lambda holds only a weak reference. If the profile is released before
            // applyWithStreamPause runs it, the setter is not called.
            if (auto self = weak.lock()) ((*self).*fn)(chosen, timeoutMs, std::move(done));
        },
        request->timeoutMs, request->answer);
}

void SensorProfileImpl::setResolutionParam(const std::shared_ptr<ParamRequest>& request) {
    const auto parsed = params::parseResolution(request->value);
    if (!parsed) return request->answer(textErrorInvalidResolution() + request->value, std::string());
    const ParamValues values = paramValues();
    // An empty resolution list is refused before the value is compared with anything.
    if (values.emgResolutions.empty()) return request->answer(textErrorResolutionNotSupportedOnThis(), std::string());
    if (!contains(values.emgResolutions, parsed->bits))
        return request->answer(textErrorUnsupportedResolution() + std::to_string(parsed->bits) + textValid() +
                                   params::joinValues(values.emgResolutions),
                               std::string());
    // A negative packet cap with the resolution already in use answers OK without a command. Any
    // non-negative cap always goes to the sensor.
    if (parsed->packetCap < 0 && parsed->bits == values.emgResolution)
        return request->answer(textOk(), std::string());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    const params::Resolution chosen = *parsed;
    applyWithStreamPause(
        [weak, chosen](int timeoutMs, SetterDone done) {
            if (auto self = weak.lock()) self->setEmgResolution(chosen.bits, chosen.packetCap, timeoutMs, std::move(done));
        },
        request->timeoutMs, request->answer);
}

void SensorProfileImpl::setDebugLogPath(const std::shared_ptr<ParamRequest>& request) {
    const std::string& value = request->value;
    auto& logger = Logger::instance();
    // The false text or an empty value closes this profile's log, keyed by addressKey, and answers
    // OK.
    if (value == textFalse() || value.empty()) {
        logger.closeProfileLog(addressKey);
        return request->answer(textOk(), std::string());
    }
    std::string path;
    // The true text opens a log named after the sensor at the logger's own path, which requires
    // file output to be enabled. Any other value is taken as the path itself.
    if (value == textTrue()) {
        if (!logger.fileOutputEnabled()) return request->answer(textError(), textErrorSdkFileOutputDisabled());
        logger.openProfileLog(sensorName(), addressKey);
        path = logger.profileLogPath(addressKey);
    } else {
        path = logger.setProfileLogPath(value, addressKey);
    }
    // An empty path from either branch means the log file could not be made.
    if (path.empty()) return request->answer(textError(), textErrorCannotCreateProfileLogFile());
    request->answer(textOk(), std::string());
}

void SensorProfileImpl::setCapturePath(const std::shared_ptr<ParamRequest>& request) {
    const std::string& value = request->value;
    // As with the debug log, the false text or an empty value clears the capture request.
    if (value == textFalse() || value.empty()) {
        clearCapturePath();
        return request->answer(textOk(), std::string());
    }
    std::string path = value;
    if (value == textTrue()) {
        if (!Logger::instance().fileOutputEnabled())
            return request->answer(textError(), textErrorSdkFileOutputDisabled());
        // The true text asks the logger for a capture path derived from the sensor name. Any other
        // value is used as given.
        path = Logger::instance().binCapturePath(sensorName());
    }
    // The answer is OK as soon as the path is requested, with no check of the result.
    requestCapturePath(path);
    request->answer(textOk(), std::string());
}

void SensorProfileImpl::flushCapture(const std::shared_ptr<ParamRequest>& request) {
    // The capture recorder is flushed before the logger.
    flushRecorder();
    Logger::instance().flush();
    request->answer(textOk(), std::string());
}

// ---- getParam -----------------------------------------------------------------

void SensorProfileImpl::getParam(int, const std::string& key, ParamCompletion completion) {
    // The call is logged before the completion check, so a getParam without a completion still
    // leaves a log line.
    logLine(LogLevel::DEBUG, textGetparamCalled() + key);
    if (!completion) return;
    // The lookup receives the profile as an argument, so it can run either on the profile loop or
    // directly below.
    auto lookup = [key, completion](const std::shared_ptr<SensorProfileImpl>& self) {
        completion(self->lookupParam(key), std::string());
    };
    // If postRequest returns false, the lookup runs here on the caller's thread. The second lambda
    // answers with the connect-failed text.
    if (postRequest(lookup, [completion] { completion(textErrorConnectFailed(), std::string()); })) return;
    lookup(shared_from_this());
}

std::string SensorProfileImpl::lookupParam(const std::string& key) {
    // Checks run in this order: connection first, then the debug log path (which needs no
    // initialisation), then initialisation for every other key.
    if (state.load() != kStateReady) return textErrorPleaseConnectFirst();
    if (key == textDebugLogPath()) return Logger::instance().profileLogPath(addressKey);
    if (!hasInit()) return textErrorNotInitialized();
    // Both group keys answer with the whole table as alternating keys and values.
    if (key == textFilterGroup()) return joinSwitches(filterSwitchesCopy());
    const auto switches = notifySwitchesCopy();
    if (key == textNtfGroup()) return joinSwitches(switches);
    if (key == textNtfImu()) {
        const auto members = imuMemberKeys();
        // A member missing from the map counts as off, so the aggregate is on only when all four
        // members are present and on.
        const bool all = std::all_of(members.begin(), members.end(), [&](const std::string& k) {
            auto it = switches.find(k);
            return it != switches.end() && it->second == textOn();
        });
        return all ? textOn() : textOff();
    }
    if (isOneOf(key, {textEegSampleRate(), textEmgSampleRate(), textEmgResolution(), textImuSampleRate(),
                      textPpgSampleRate(), textEegSampleRateList(), textEmgSampleRateList(), textEmgResolutionList(),
                      textImuSampleRateList(), textPpgSampleRateList()})) {
        const ParamValues v = paramValues();
        if (key == textEegSampleRate()) return std::to_string(v.eegRate);
        if (key == textEmgSampleRate()) return std::to_string(v.emgRate);
        if (key == textEmgResolution()) return std::to_string(v.emgResolution);
        if (key == textImuSampleRate()) return std::to_string(v.imuRate);
        if (key == textPpgSampleRate()) return std::to_string(v.ppgRate);
        const std::vector<int>& list = key == textEegSampleRateList()   ? v.eegRates
                                       : key == textEmgSampleRateList() ? v.emgRates
                                       : key == textEmgResolutionList() ? v.emgResolutions
                                       : key == textImuSampleRateList() ? v.imuRates
                                                                        : v.ppgRates;
        // An empty list answers not supported rather than an empty string.
        return list.empty() ? textErrorNotSupported() : params::joinValues(list);
    }
    // Any other switch key, including single IMU members, answers with its stored value.
    if (auto it = switches.find(key); it != switches.end()) return it->second;
    // The capture key answers with the requested path, checked only after the switch keys.
    if (key == textDebugBleDataPath()) return requestedCapturePath();
    return textErrorNotSupported();
}

}  // namespace sensor
