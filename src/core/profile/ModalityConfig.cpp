// The commands that carry an accepted parameter to the sensor: the five
// modality setters, the function switch of new-family sensors, the EEG
// channel-mask sequence, and the pause and restart of streaming around a
// change (applyWithStreamPause, resyncDataSwitch).
//
// Threads: a sequence lives in the function objects it hands from step to
// step; each step runs on the thread that delivered the previous answer (the
// command channel's replies, the answers of the data switch, the profile
// loop for the function switch's settle wait) and holds only the weak self
// reference. Stored configuration changes only after the sensor's code 0,
// under infoMutex or the stream mutex; no step calls out under either.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "InitTables.h"
#include "MessageTexts.h"
#include "ParamParsing.h"
#include "QvRetCode.h"
#include "SensorCmds.h"
#include "SensorProfileImpl.h"

namespace sensor {

namespace {

// Milliseconds the function switch waits before its follow-up step; it is read anew on each switch
// and is atomic so that a test can change it while replies run on other threads.
std::atomic<int> gParamSettleMs{500};
// The switch command's own time-out, fixed and independent of the caller's timeoutMs, which
// governs only the stop, start and feature requests around it.
constexpr int kFunctionSwitchTimeoutMs = 2000;

// An empty label stands for success in the pause and resync steps, so this turns it into the OK
// text and passes any failure text on unchanged.
std::string labelOrOk(const std::string& label) { return label.empty() ? textOk() : label; }

// Command fields and device information hold rates in 16 bits; a rate is clamped, not wrapped, so
// 70000 becomes 65535 and -5 becomes 0.
std::uint16_t rateField(int rate) { return static_cast<std::uint16_t>(std::clamp(rate, 0, 65535)); }

bool succeeded(QV_RET_CODE code) { return code == QV_RET_CODE::SUCCESS; }

}  // namespace

void SensorProfileImpl::setParamSettleMsForTesting(int ms) { gParamSettleMs.store(ms); }

// ---- pause and restart ----------------------------------------------------------

void SensorProfileImpl::applyWithStreamPause(Setter setter, int timeoutMs, ParamCompletion completion) {
    // Read once, before anything is sent: this value alone decides whether the change is wrapped
    // in a stop and a restart.
    const bool streaming = dataTransferOn.load();
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    // With streaming, an OK text from the setter becomes an empty label, so a working restart
    // answers through labelOrOk.
    auto runSetter = [weak, setter = std::move(setter), timeoutMs, streaming, completion] {
        if (!weak.lock()) return;
        setter(timeoutMs, [weak, streaming, timeoutMs, completion](const std::string& text) {
            if (!streaming) return completion(text, std::string());
            // A failed setter still restarts streaming; its text is the
            // answer when the restart works.
            if (auto self = weak.lock())
                self->resyncDataSwitch(true, false, text == textOk() ? std::string() : text, timeoutMs, completion);
        });
    };
    // Not streaming: the setter runs at once on the caller's thread, and nothing is stopped or
    // resynced.
    if (!streaming) return runSetter();
    // A failed stop is only logged; the setter still runs, and the resync afterwards stops and
    // restarts the stream again.
    stopDataNotification(timeoutMs, [weak, runSetter](bool ok, const std::string&) {
        if (auto self = weak.lock(); self && !ok) self->logLine(LogLevel::WARNING, textSetparamPreStopStreamFailed());
        runSetter();
    });
}

// Runs stop, then a feature request for the subscription family, then start; with restart false
// the stop and start are skipped but the subscription is still checked. Success answers
// labelOrOk(label); a failed restart or subscription replaces the label with its own text.
void SensorProfileImpl::resyncDataSwitch(bool restart, bool subscriptionFamily, const std::string& label,
                                         int timeoutMs, ParamCompletion completion) {
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    // Last step: without restart it answers at once; with restart the label is reported only if
    // startDataNotification succeeds, and if the profile is gone completion is not called.
    auto finish = [weak, restart, label, timeoutMs, completion] {
        if (!restart) return completion(labelOrOk(label), std::string());
        auto self = weak.lock();
        if (!self) return;
        self->startDataNotification(timeoutMs, [label, completion](bool ok, const std::string&) {
            if (ok)
                completion(labelOrOk(label), std::string());
            else
                completion(textErrorRestartStreamFail(), std::string());
        });
    };
    // Middle step: only the subscription family asks for its features; other sensors go straight
    // to finish.
    auto next = [weak, restart, subscriptionFamily, timeoutMs, completion, finish] {
        auto self = weak.lock();
        if (!self) return;
        if (!subscriptionFamily) return finish();
        // The reply reports the mask on success, 0 on failure; a mask of 0
        // also means the sensor would stream nothing.
        self->requestFeatures(false, timeoutMs, [restart, completion, finish](int mask, const std::string&) {
            if (mask != 0) return finish();
            // A zero mask fails the whole resync; with restart set it is reported as a failed
            // restart, since no start is then attempted.
            completion(restart ? textErrorRestartStreamFail() : textErrorSetSubscriptionFail(), std::string());
        });
    };
    if (!restart) return next();
    // A failed stop is logged but does not abort: the feature request and the restart still run,
    // and a working restart lets the change succeed.
    stopDataNotification(timeoutMs, [weak, next](bool ok, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        if (!ok) self->logLine(LogLevel::WARNING, textSetparamStopStreamFailedResyncing());
        // A pause is not a stop by the application: a reconnection restores it.
        self->restoreStreaming.store(true);
        next();
    });
}

// ---- function switch and channel mask -------------------------------------------

void SensorProfileImpl::sendFunctionSwitch(int byte, int timeoutMs, bool wasStreaming, ParamCompletion completion) {
    auto channel = commandChannelOf();
    // Without a command channel the call fails at once, with no settle wait or resync.
    if (!channel) return completion(textErrorSetFunctionSwitchFail(), std::string());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    channel->setFunctionSwitch(
        byte,
        [weak, timeoutMs, wasStreaming, completion](QV_RET_CODE code) {
            auto self = weak.lock();
            // The channel answers its commands as the profile goes away.
            if (!self) return completion(textError(), textErrorConnectFailed());
            // A failing code does not cut the sequence short: the settle wait and resync still
            // run, and the failure text travels as the label.
            const std::string label = succeeded(code) ? std::string() : textErrorSetFunctionSwitchFail();
            auto gone = [completion] { completion(textError(), textErrorConnectFailed()); };
            auto after = [weak, label, timeoutMs, wasStreaming, completion, gone] {
                auto self = weak.lock();
                if (!self) return gone();
                // Only the subscription family resyncs; other sensors get their answer after the
                // settle wait, with nothing stopped or restarted.
                if (!self->isSubscriptionFamily()) return completion(labelOrOk(label), std::string());
                // wasStreaming, given by the caller, decides whether resync stops and restarts the
                // stream around the feature request.
                self->resyncDataSwitch(wasStreaming, true, label, timeoutMs, completion);
            };
            // The sensor needs a moment after the switch; waiting on the
            // profile loop keeps the reply thread free meanwhile.
            self->runAfterSettle(std::chrono::milliseconds(gParamSettleMs.load()), after, gone);
        },
        kFunctionSwitchTimeoutMs);
}

// Always stops notification first, whether or not data flows, and a failed stop ends the request;
// the mask goes out with the EEG slot's current rate, packet size and format, and is stored only
// after the sensor's code 0.
void SensorProfileImpl::setChannelMask(std::uint64_t mask, int timeoutMs, ParamCompletion completion) {
    const bool wasStreaming = dataTransferOn.load();
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    stopDataNotification(timeoutMs, [weak, mask, timeoutMs, wasStreaming, completion](bool ok, const std::string&) {
        auto self = weak.lock();
        if (!self) return completion(textError(), textErrorSetChannelMaskFail());
        if (!ok) return completion(textError(), textErrorSetChannelMaskFail2());
        // Copied under the stream mutex and sent after it is released, so no command goes out
        // while the lock is held.
        int rate = 0, samplesPerPacket = 0, sampleFormat = 0;
        {
            std::lock_guard lock(self->streamTable.mutex());
            const auto& eeg = self->streamTable.slot(init::slot::kEeg).info;
            // The float rate is truncated here, then rateField clamps it to 16 bits for the
            // command.
            rate = static_cast<int>(eeg.sampleRate);
            samplesPerPacket = eeg.samplesPerPacket;
            sampleFormat = eeg.sampleFormat;
        }
        auto channel = self->commandChannelOf();
        if (!channel) return completion(textError(), textErrorSetChannelMaskFail());
        channel->setEegConfig(
            rateField(rate), mask, samplesPerPacket, sampleFormat,
            [weak, mask, timeoutMs, wasStreaming, completion](QV_RET_CODE code) {
                auto self = weak.lock();
                if (!self || !succeeded(code)) return completion(textError(), textErrorSetChannelMaskFail());
                {
                    std::lock_guard lock(self->streamTable.mutex());
                    self->streamTable.slot(init::slot::kEeg).info.channelMask = mask;
                }
                // A stream that was off before the stop stays off.
                if (!wasStreaming) return completion(textOk(), std::string());
                // The mask is set; a stream that does not come back is still
                // reported, so the caller does not think data flows.
                self->startDataNotification(timeoutMs, [completion](bool started, const std::string&) {
                    if (started)
                        completion(textOk(), std::string());
                    else
                        completion(textErrorRestartStreamFail(), std::string());
                });
            },
            timeoutMs);
    });
}

// ---- setters ------------------------------------------------------------------------

void SensorProfileImpl::setEegSampleRate(int rate, int timeoutMs, SetterDone done) {
    // EEG is set first, then ECG at the same rate; each command resends its slot's mask, packet
    // size and format, so only the rate changes. With neither feature the call notifies and
    // answers OK without sending anything.
    const std::uint32_t features = featureMap.load();
    const bool hasEeg = features & init::feature::kEeg, hasEcg = features & init::feature::kEcg;
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();

    // eegChanged tells whether the EEG command already succeeded, so a failing ECG command still
    // announces the EEG change.
    auto ecgStep = [weak, rate, timeoutMs, hasEcg, done](bool eegChanged) {
        auto self = weak.lock();
        if (!self) return;
        // No ECG: the EEG change, if any, is announced and the call succeeds.
        if (!hasEcg) {
            self->notifyDeviceInfoChanged();
            return done(textOk());
        }
        std::uint64_t mask = 0;
        int samplesPerPacket = 0, sampleFormat = 0;
        {
            std::lock_guard lock(self->streamTable.mutex());
            const auto& ecg = self->streamTable.slot(init::slot::kEcg).info;
            mask = ecg.channelMask;
            samplesPerPacket = ecg.samplesPerPacket;
            sampleFormat = ecg.sampleFormat;
        }
        auto channel = self->commandChannelOf();
        if (!channel) return done(textErrorSetEegSampleRateFail());
        channel->setEcgConfig(
            rate, mask, samplesPerPacket, sampleFormat,
            [weak, rate, eegChanged, done](QV_RET_CODE code) {
                auto self = weak.lock();
                if (!self) return;
                if (!succeeded(code)) {
                    // The EEG part already runs at the new rate.
                    if (eegChanged) self->notifyDeviceInfoChanged();
                    return done(textErrorSetEegSampleRateFail());
                }
                {
                    std::lock_guard lock(self->streamTable.mutex());
                    // Stored only after code 0; the slot keeps the float rate, device information
                    // the clamped 16-bit value.
                    self->streamTable.slot(init::slot::kEcg).info.sampleRate = static_cast<float>(rate);
                }
                self->updateInfo([&](DeviceInfo& info) { info.ecgSampleRate = rateField(rate); });
                self->notifyDeviceInfoChanged();
                done(textOk());
            },
            timeoutMs);
    };

    // Without EEG only the ECG step runs, with eegChanged false.
    if (!hasEeg) return ecgStep(false);
    std::uint64_t mask = 0;
    int samplesPerPacket = 0, sampleFormat = 0;
    {
        std::lock_guard lock(streamTable.mutex());
        const auto& eeg = streamTable.slot(init::slot::kEeg).info;
        mask = eeg.channelMask;
        samplesPerPacket = eeg.samplesPerPacket;
        sampleFormat = eeg.sampleFormat;
    }
    auto channel = commandChannelOf();
    if (!channel) return done(textErrorSetEegSampleRateFail());
    channel->setEegConfig(
        rate, mask, samplesPerPacket, sampleFormat,
        [weak, rate, done, ecgStep](QV_RET_CODE code) {
            auto self = weak.lock();
            if (!self) return;
            // An EEG failure ends the call; no ECG command is sent.
            if (!succeeded(code)) return done(textErrorSetEegSampleRateFail());
            // Kept at once: the sensor runs this rate whatever the ECG
            // command does, and timestamps must follow it.
            {
                std::lock_guard lock(self->streamTable.mutex());
                self->streamTable.slot(init::slot::kEeg).info.sampleRate = static_cast<float>(rate);
            }
            self->updateInfo([&](DeviceInfo& info) { info.eegSampleRate = rateField(rate); });
            // The ECG step sends its command and announces the device-information change for both
            // streams.
            ecgStep(true);
        },
        timeoutMs);
}

// New family only, and only with a valid applied EMG configuration; its mask, packet limit,
// resolution and extra value are resent unchanged, so only the rate differs.
void SensorProfileImpl::setEmgSampleRate(int rate, int timeoutMs, SetterDone done) {
    if (!(featureMap.load() & init::feature::kEmg)) return done(textErrorNoEmgFeature());
    const EmgApplied applied = emgApplied();
    if (!isNewDeviceFamily() || !applied.valid) return done(textErrorNotSupportedOnThisDevice());
    auto channel = commandChannelOf();
    if (!channel) return done(textErrorSetEmgSampleRateFail());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    channel->setEmgRawDataConfig(
        rate, applied.channelMask, applied.packetLimit, applied.resolution, applied.extra,
        [weak, rate, done](QV_RET_CODE code) {
            auto self = weak.lock();
            if (!self) return;
            if (!succeeded(code)) return done(textErrorSetEmgSampleRateFail());
            {
                // The EMG configuration and the device information change together under
                // infoMutex, so readers never see one without the other.
                std::lock_guard lock(self->infoMutex);
                self->emgConfig.sampleRate = rate;
                self->deviceInfo.emgSampleRate = rateField(rate);
            }
            {
                std::lock_guard lock(self->streamTable.mutex());
                self->streamTable.slot(init::slot::kEmg).info.sampleRate = static_cast<float>(rate);
            }
            self->notifyDeviceInfoChanged();
            done(textOk());
        },
        timeoutMs);
}

// Classic family, variant 1, and 8 or 12 bits only; the rejection text lists the valid values. The
// packet limit is recomputed from the slot's channel count and the link payload.
void SensorProfileImpl::setEmgResolution(int resolution, int packetCap, int timeoutMs, SetterDone done) {
    if (!(featureMap.load() & init::feature::kEmg)) return done(textErrorNoEmgFeature());
    const EmgApplied applied = emgApplied();
    if (isNewDeviceFamily() || !applied.valid) return done(textErrorNotSupportedOnThisDevice());
    if (emgVariant.load() != 1) return done(textErrorNotSupportedForEnvelopeAngle());
    if (resolution != 8 && resolution != 12)
        return done(textErrorUnsupportedResolution() + std::to_string(resolution) + textValid() + "8|12");

    int channels = 0;
    {
        std::lock_guard lock(streamTable.mutex());
        channels = streamTable.slot(init::slot::kEmg).info.channelCount;
    }
    int payload = 0;
    try {
        payload = currentPeripheral().mtu();
    } catch (...) {
        payload = 0;  // counts as unknown: the default packet size
    }
    // Example: 12 bits, 8 channels, payload 247, no cap: a row is 16 bytes, 242 usable bytes round
    // to 240 and 255 also rounds to 240, so the limit is 240.
    const int limit = params::emgPacketLimit(resolution, channels, payload, packetCap);

    auto channel = commandChannelOf();
    if (!channel) return done(textErrorSetEmgResolutionFail());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    channel->setEmgRawDataConfig(
        applied.sampleRate, applied.channelMask, limit, resolution, applied.extra,
        [weak, resolution, limit, done](QV_RET_CODE code) {
            auto self = weak.lock();
            if (!self) return;
            if (!succeeded(code)) return done(textErrorSetEmgResolutionFail());
            {
                std::lock_guard lock(self->infoMutex);
                self->emgConfig.resolution = resolution;
                self->emgConfig.packetLimit = limit;
            }
            {
                std::lock_guard lock(self->streamTable.mutex());
                auto& emg = self->streamTable.slot(init::slot::kEmg).info;
                // Samples above 8 bits are counted as two bytes: a limit of 240 with 8 channels
                // gives 240 / (8 x 2) = 15 samples per packet, and at 8 bits 128 / 8 = 16; zero
                // channels count as one and the result is at least 1.
                const int bytesPerSample = resolution == 8 ? 1 : 2;
                emg.sampleFormat = resolution;
                emg.samplesPerPacket = std::max(1, limit / (std::max(emg.channelCount, 1) * bytesPerSample));
                // Each resolution has its own scale and only 8 bits carries the raw offset; unlike
                // the rate setters, this one sends no device-information notice.
                emg.scale = resolution == 8 ? init::kClassicVariant1Scale : 0.5638943910598755;
                emg.rawOffset = resolution == 8 ? init::kClassicEmgRawOffset : 0;
            }
            done(textOk());
        },
        timeoutMs);
}

// Resends the applied IMU flags and mode with the new rate; one rate serves every IMU stream.
void SensorProfileImpl::setImuSampleRate(int rate, int timeoutMs, SetterDone done) {
    if (!(featureMap.load() & init::feature::kImu)) return done(textErrorNoImuFeature());
    const ImuApplied applied = imuApplied();
    if (!applied.valid) return done(textErrorNotSupportedOnThisDevice());
    auto channel = commandChannelOf();
    if (!channel) return done(textErrorSetImuSampleRateFail());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    channel->setImuConfig(
        applied.flags, rate, applied.mode,
        [weak, rate, done](QV_RET_CODE code) {
            auto self = weak.lock();
            if (!self) return;
            if (!succeeded(code)) return done(textErrorSetImuSampleRateFail());
            const bool combined = self->streamTable.auxStreamReady.load();
            const bool extended = self->streamTable.imuExtended.load();
            {
                std::lock_guard lock(self->streamTable.mutex());
                namespace slot = init::slot;
                for (int i : {slot::kAcc, slot::kGyro, slot::kQuaternion, slot::kEuler}) {
                    auto& info = self->streamTable.slot(i).info;
                    // Only slots that already have a rate, the enabled streams, take the new one;
                    // a slot at 0 stays off.
                    if (info.sampleRate > 0) info.sampleRate = static_cast<float>(rate);
                }
                if (combined) self->streamTable.aux().info.sampleRate = static_cast<float>(rate);
            }
            self->updateInfo([&](DeviceInfo& info) {
                info.accSampleRate = info.gyroSampleRate = rateField(rate);
                // Quaternion and Euler rates are reported only when the extended IMU streams
                // exist, and the combined IMU rate only with the aux stream.
                if (extended) info.quaternionSampleRate = info.eulerSampleRate = rateField(rate);
                if (combined) info.imuSampleRate = rateField(rate);
            });
            self->notifyDeviceInfoChanged();
            done(textOk());
        },
        timeoutMs);
}

// Resends the applied PPG mode, value and packet byte with the new rate; the slot and device
// information change only after code 0.
void SensorProfileImpl::setPpgSampleRate(int rate, int timeoutMs, SetterDone done) {
    if (!(featureMap.load() & init::feature::kPpg)) return done(textErrorNoPpgFeature());
    const PpgApplied applied = ppgApplied();
    if (!applied.valid) return done(textErrorNotSupportedOnThisDevice());
    auto channel = commandChannelOf();
    if (!channel) return done(textErrorSetPpgSampleRateFail());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    channel->setPpgConfig(
        applied.mode, applied.value, rate, applied.packetByte,
        [weak, rate, done](QV_RET_CODE code) {
            auto self = weak.lock();
            if (!self) return;
            if (!succeeded(code)) return done(textErrorSetPpgSampleRateFail());
            {
                std::lock_guard lock(self->streamTable.mutex());
                self->streamTable.slot(init::slot::kPpg).info.sampleRate = static_cast<float>(rate);
            }
            self->updateInfo([&](DeviceInfo& info) { info.ppgSampleRate = rateField(rate); });
            self->notifyDeviceInfoChanged();
            done(textOk());
        },
        timeoutMs);
}

}  // namespace sensor
