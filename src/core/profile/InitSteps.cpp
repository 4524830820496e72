// The steps of sensor::SensorProfileImpl's initialisation, one per modality
// (SensorProfileInit.cpp runs them in order). Each step sends its commands on
// the command channel, builds its stream records and fills its fields of the
// device information; it answers (value, text) once, from a reply handler on
// the channel's thread or at once. Reply handlers hold the weak self
// reference and do nothing when the profile is gone.
#include <algorithm>
#include <cmath>
#include <utility>

#include "InitTables.h"
#include "MessageTexts.h"
#include "SensorCmds.h"
#include "SensorProfileImpl.h"

namespace sensor {

namespace {

// Milliseconds between the function-switch reply and the EMG configuration on new-family sensors.
// It is atomic because the test seam stores it while reply handlers read it on the channel's
// thread.
std::atomic<int> gFunctionSwitchSettleMs{500};

// Turns a rate into a 16-bit DeviceInfo field. Zero, negative and NaN give 0, since the negated
// comparison also catches NaN. Other rates are truncated and capped: 499.9 gives 499 and 100000
// gives 65535.
std::uint16_t rateField(double rate) {
    if (!(rate > 0.0)) return 0;
    return static_cast<std::uint16_t>(std::min(rate, 65535.0));
}

// Clamps a channel count into a byte field, so 300 gives 255 and -1 gives 0.
std::uint8_t countField(int count) { return static_cast<std::uint8_t>(std::clamp(count, 0, 255)); }

}  // namespace

// Takes effect for the next settle wait that reads the value.
void SensorProfileImpl::setFunctionSwitchSettleMsForTesting(int ms) { gFunctionSwitchSettleMs.store(ms); }

// Starts from the stream table's template and stamps this sensor's address and name on it.
// DeviceInfo is copied out under infoMutex, so the lock is not held while the record is filled.
StreamRecord SensorProfileImpl::freshRecord() {
    StreamRecord record = streamTable.makeRecord();
    record.setAddress(addressKey.c_str());
    DeviceInfo info;
    {
        std::lock_guard lock(infoMutex);
        info = deviceInfo;
    }
    record.setName(info.deviceName);
    return record;
}

// Channel count and rate of a placed slot, read under the table's mutex. Steps use the first value
// as their answer, and both values when deriving info or other records.
std::pair<int, float> SensorProfileImpl::slotShape(int slot) {
    std::lock_guard lock(streamTable.mutex());
    const StreamDescriptor& d = streamTable.slot(slot).info;
    return {d.channelCount, d.sampleRate};
}

// strnlen stops at the 32-byte field's end, so a model number that fills the field without a
// terminator is still read within it.
std::string SensorProfileImpl::modelNumberText() {
    std::lock_guard lock(infoMutex);
    return std::string(deviceInfo.modelNumber, strnlen(deviceInfo.modelNumber, sizeof(deviceInfo.modelNumber)));
}

// ---- EMG ------------------------------------------------------------------------

void SensorProfileImpl::initEMG(int psc, int timeoutMs, StepCompletion done) {
    {
        // Capabilities and the applied configuration are reset first. A step that ends early
        // therefore leaves no values from an earlier initialisation.
        std::lock_guard lock(infoMutex);
        caps.emgRates.clear();
        caps.emgResolutions.clear();
        caps.emgMaxRate = 0;
        emgConfig.valid = false;
    }
    // Stays 0 unless the classic branch stores a looked-up model variant. The info update at the
    // end reads it to choose between the EMG fields and the magnetic-angle fields.
    emgVariant.store(0);
    auto channel = commandChannelOf();
    // With no command channel the step answers 0 channels and an empty text, as every other early
    // return in this step does.
    if (!channel) return done(0, std::string());
    const bool newFamily = isNewDeviceFamily();
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();

    // Then the configuration, with the capability read (or not) before.
    auto withCapability = [weak, psc, timeoutMs, newFamily, done](const EmgDataCap& cap, bool capOk) {
        auto self = weak.lock();
        if (!self) return;
        auto channel = self->commandChannelOf();
        if (!channel) return done(0, std::string());
        channel->getEmgRawDataConfig(
            [weak, psc, timeoutMs, newFamily, done, cap, capOk](QV_RET_CODE code, int rate, std::uint64_t mask,
                                                                int byte4, int, int extra) {
                auto self = weak.lock();
                if (!self) return;
                const bool ok = code == QV_RET_CODE::SUCCESS;
                // Carries the sensor's extra value into the wanted configuration and, on
                // new-family sensors, into the samples per packet. It is -1 when the configuration
                // read failed; mask and samples per packet then also keep their defaults of 255
                // and 8.
                const int x = ok ? extra : -1;
                StreamRecord record = self->freshRecord();
                StreamDescriptor& d = record.info;
                d.type = ntf::kEmg;
                d.sampleRate = 500.0f;
                d.channelCount = 8;
                d.channelMask = ok ? mask : 255;
                d.packageSampleCount = psc;
                d.samplesPerPacket = ok && byte4 > 0 ? byte4 : 8;
                // The wish starts from fixed defaults plus the sensor's extra value. The
                // new-family branch adjusts it from the capability, and the classic branch from
                // the model.
                EmgApplied want{true, 500, 255, 128, 8, x};
                if (newFamily) {
                    if (capOk) {
                        const auto rates = init::emgRates(static_cast<std::uint32_t>(cap.sampleRateMask));
                        const auto bits = init::emgResolutions(static_cast<std::uint32_t>(cap.resolutionMask));
                        // 500 Hz stays when it is listed or when the list is empty. Otherwise the
                        // list's last rate is used, so rates {250, 1000} give 1000.
                        if (!rates.empty() && std::find(rates.begin(), rates.end(), 500) == rates.end()) {
                            want.sampleRate = rates.back();
                            d.sampleRate = static_cast<float>(want.sampleRate);
                        }
                        if (!bits.empty())
                            want.resolution = std::find(bits.begin(), bits.end(), 16) != bits.end() ? 16 : bits.back();
                        if (cap.channelMask != 0) want.channelMask = cap.channelMask & 0xFF;
                        // Packet limit is the capability's data length capped at 128, rounded down
                        // to a multiple of 16, and at least 16. So 100 gives 96, 10 gives 16 and
                        // 300 gives 128.
                        if (cap.dataLength > 0) want.packetLimit = std::max(16, (std::min(cap.dataLength, 128) / 16) * 16);
                    }
                    d.indexWidth = 2;
                    d.sampleFormat = 0;
                    d.signedSamples = 1;
                    d.scale = init::kNewFamilyEmgScale;
                    // The extra value when positive; otherwise 15 on sensors with the new-family
                    // feature bit and 8 on others.
                    d.samplesPerPacket = x > 0 ? x : ((self->featureMap.load() & init::feature::kNewFamily) ? 15 : 8);
                    // 0 with EMG off, 2 with EMG on and 3 with EMG and gestures both on. Gestures
                    // on without EMG still gives 0.
                    int functionSwitch = 0;
                    if (self->switchIs(textNtfEmg(), textOn())) {
                        functionSwitch = 2;
                        if (self->switchIs(textNtfGest(), textOn())) functionSwitch += 1;
                    }
                    auto channel = self->commandChannelOf();
                    if (!channel) return done(0, std::string());
                    channel->setFunctionSwitch(
                        functionSwitch,
                        [weak, want, timeoutMs, done](QV_RET_CODE) {
                            // The sensor needs a moment after the switch before
                            // it takes a configuration.
                            auto self = weak.lock();
                            if (!self) return;
                            // The configuration is sent only after the settle wait. The second
                            // callback instead ends the step with 0 and the connect-failed text.
                            self->runAfterSettle(
                                std::chrono::milliseconds(gFunctionSwitchSettleMs.load()),
                                [weak, want, timeoutMs, done] {
                                    if (auto me = weak.lock()) me->sendEmgConfig(want, true, timeoutMs, done);
                                },
                                [done] { done(0, textErrorConnectFailed()); });
                        },
                        timeoutMs);
                } else {
                    init::ClassicEmgModel model;
                    // The lookup's result is not checked, so a model number not in the table keeps
                    // ClassicEmgModel's default values.
                    init::lookupClassicEmgModel(self->modelNumberText(), model);
                    self->emgVariant.store(model.variant);
                    d.indexWidth = 1;
                    d.channelCount = model.channels;
                    d.channelMask = model.mask;
                    // 128 shared among the channels, so 8 channels give 16 samples per packet and
                    // 4 give 32.
                    d.samplesPerPacket = 128 / model.channels;
                    d.sampleFormat = 8;
                    d.signedSamples = 0;
                    if (!model.keepDefaultRate) {
                        // The rate the sensor reported when it is positive, else 500.
                        want.sampleRate = rate > 0 ? rate : 500;
                        d.sampleRate = static_cast<float>(want.sampleRate);
                    }
                    d.scale = init::classicEmgScale(model);
                    // Variant 3 turns the record into a magnetic-angle stream. Variant 2 gets no
                    // raw offset, and every other variant gets the classic raw offset.
                    if (model.variant == 3)
                        d.type = ntf::kMagAngle;
                    else if (model.variant != 2)
                        d.rawOffset = init::kClassicEmgRawOffset;
                    want.channelMask = static_cast<int>(model.mask);
                    want.packetLimit = 128;
                    want.resolution = 8;
                    // Classic sensors skip the function switch and the settle wait, so the
                    // configuration goes out at once.
                    self->sendEmgConfig(want, false, timeoutMs, done);
                }
                // The record goes in while the configuration is on its way.
                record.prepareStorage();
                // Copied before the move, because the record cannot be read once it is in the
                // table.
                const int channels = d.channelCount;
                const double recordRate = d.sampleRate;
                const double scale = d.scale;
                self->placeStreamRecord(init::slot::kEmg, std::move(record));
                // Classic sensors have stored their model variant by now, while new-family sensors
                // keep the 0 set at the start. Only variant 3 writes the magnetic-angle fields
                // instead of the EMG ones.
                const int variant = self->emgVariant.load();
                std::lock_guard lock(self->infoMutex);
                if (variant == 3) {
                    self->deviceInfo.magAngleChannels = countField(channels);
                    self->deviceInfo.magAngleSampleRate = rateField(recordRate);
                } else {
                    self->deviceInfo.emgChannels = countField(channels);
                    self->deviceInfo.emgSampleRate = rateField(recordRate);
                    self->deviceInfo.emgGain = init::gainOf(scale);
                    self->deviceInfo.emgMaxSampleRate = rateField(self->caps.emgMaxRate);
                }
            },
            timeoutMs);
    };

    // Classic sensors send no capability query; an empty capability marked as unread goes straight
    // to the configuration.
    if (!newFamily) return withCapability(EmgDataCap{}, false);
    channel->getEmgRawDataCap(
        [weak, withCapability](QV_RET_CODE code, const EmgDataCap& cap) {
            auto self = weak.lock();
            if (!self) return;
            // A failed capability read is logged at DEBUG only. The configuration then runs with
            // its defaults, and the cached capability lists stay empty.
            const bool ok = code == QV_RET_CODE::SUCCESS;
            if (!ok) {
                self->logLine(LogLevel::DEBUG, textGetEmgRawDataCapNot());
            } else {
                std::lock_guard lock(self->infoMutex);
                self->caps.emgRates = init::emgRates(static_cast<std::uint32_t>(cap.sampleRateMask));
                self->caps.emgResolutions = init::emgResolutions(static_cast<std::uint32_t>(cap.resolutionMask));
                self->caps.emgMaxRate = init::highestOf(self->caps.emgRates);
            }
            withCapability(cap, ok);
        },
        timeoutMs);
}

// Only a SUCCESS reply stores the configuration as applied. Either reply moves on to
// afterEmgConfig, so a refused configuration does not end the step.
void SensorProfileImpl::sendEmgConfig(const EmgApplied& config, bool newFamily, int timeoutMs, StepCompletion done) {
    auto channel = commandChannelOf();
    if (!channel) return done(0, std::string());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    channel->setEmgRawDataConfig(
        config.sampleRate, config.channelMask, config.packetLimit, config.resolution, config.extra,
        [weak, config, newFamily, timeoutMs, done](QV_RET_CODE code) {
            auto self = weak.lock();
            if (!self) return;
            if (code == QV_RET_CODE::SUCCESS) {
                std::lock_guard lock(self->infoMutex);
                self->emgConfig = config;
                self->emgConfig.valid = true;
            }
            self->afterEmgConfig(newFamily, timeoutMs, done);
        },
        timeoutMs);
}

// Sends package id control 1 and answers with the EMG slot's channel count whatever the reply code
// is.
void SensorProfileImpl::afterEmgConfig(bool newFamily, int timeoutMs, StepCompletion done) {
    auto channel = commandChannelOf();
    if (!channel) return done(0, std::string());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    channel->setPackageIdControl(
        1,
        [weak, newFamily, done](QV_RET_CODE) {
            auto self = weak.lock();
            if (!self) return;
            // Until the first mask is applied, a subscription-family sensor
            // does not stream gestures beside its EMG.
            if (newFamily && !self->initSwitchApplied.load() && self->isSubscriptionFamily())
                self->setNotifySwitch(textNtfGest(), textOff());
            // 8 on new-family sensors, the model's channel count on classic ones.
            done(self->slotShape(init::slot::kEmg).first, std::string());
        },
        timeoutMs);
}

// ---- EEG, ECG, breathing -----------------------------------------------------------

void SensorProfileImpl::initEEG(int psc, int timeoutMs, StepCompletion done) {
    // Unlike EMG, EEG needs a ready connection, and its failures answer with an error text rather
    // than an empty one.
    if (state.load() != kStateReady) return done(0, textIniteegDeviceNotConnected());
    auto channel = commandChannelOf();
    if (!channel) return done(0, textIniteegError());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    channel->getEegConfig(
        [weak, psc, timeoutMs, done](QV_RET_CODE code, int rate, std::uint64_t mask, int byte10, int byte11,
                                     double scale) {
            auto self = weak.lock();
            if (!self) return;
            if (code != QV_RET_CODE::SUCCESS) return done(0, textIniteegError());
            StreamRecord record = self->freshRecord();
            StreamDescriptor& d = record.info;
            d.type = ntf::kEeg;
            d.sampleRate = static_cast<float>(rate);
            d.channelMask = mask;
            d.samplesPerPacket = byte10;
            d.sampleFormat = byte11;
            d.signedSamples = 1;
            d.packageSampleCount = psc;
            d.indexWidth = 2;
            d.scale = scale;
            // Placed without a channel count or prepared storage. The capability reply fills both
            // in place inside the table.
            self->placeStreamRecord(init::slot::kEeg, std::move(record));
            auto channel = self->commandChannelOf();
            if (!channel) return done(0, textIniteegError());
            channel->getEegCap(
                [weak, done](QV_RET_CODE code, int rateBits, int channels, int, int) {
                    auto self = weak.lock();
                    if (!self) return;
                    // A failed capability read ends the step with 0, although the EEG record is
                    // already in its slot.
                    if (code != QV_RET_CODE::SUCCESS) return done(0, textIniteegError());
                    const auto rates = init::exgRates(static_cast<std::uint32_t>(rateBits));
                    float rate = 0;
                    double scale = 1.0;
                    {
                        // The record is already shared through the table, so it is changed under
                        // the table's mutex. Rate and scale are copied out and then written to the
                        // info under infoMutex; the two locks are taken one after the other, never
                        // nested.
                        std::lock_guard lock(self->streamTable.mutex());
                        StreamRecord& eeg = self->streamTable.slot(init::slot::kEeg);
                        eeg.info.channelCount = channels;
                        eeg.prepareStorage();
                        rate = eeg.info.sampleRate;
                        scale = eeg.info.scale;
                    }
                    {
                        std::lock_guard lock(self->infoMutex);
                        self->caps.eegRates = rates;
                        self->caps.eegMaxRate = init::highestOf(rates);
                        self->deviceInfo.eegChannels = countField(channels);
                        self->deviceInfo.eegSampleRate = rateField(rate);
                        self->deviceInfo.eegGain = init::gainOf(scale);
                        self->deviceInfo.eegMaxSampleRate = rateField(self->caps.eegMaxRate);
                    }
                    done(channels, std::string());
                },
                timeoutMs);
        },
        timeoutMs);
}

void SensorProfileImpl::initECG(int psc, int timeoutMs, StepCompletion done) {
    if (state.load() != kStateReady) return done(0, textInitecgDeviceNotConnected());
    auto channel = commandChannelOf();
    if (!channel) return done(0, textInitecgError());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    channel->getEcgConfig(
        [weak, psc, timeoutMs, done](QV_RET_CODE code, int rate, std::uint64_t mask, int byte4, int byte5,
                                     double scale) {
            auto self = weak.lock();
            if (!self) return;
            if (code != QV_RET_CODE::SUCCESS) return done(0, textInitecgError());
            auto channel = self->commandChannelOf();
            if (!channel) return done(0, textInitecgError());
            // Both replies are needed before the record is built, so it is made and placed in one
            // go.
            channel->getEcgCap(
                [weak, psc, done, rate, mask, byte4, byte5, scale](QV_RET_CODE code, int rateBits, int, int, int) {
                    auto self = weak.lock();
                    if (!self) return;
                    std::vector<int> rates;
                    // Unlike EEG, a failed capability read only logs at DEBUG, and the rate list
                    // stays empty.
                    if (code != QV_RET_CODE::SUCCESS)
                        self->logLine(LogLevel::DEBUG, textGetEcgRawDataCapNot());
                    else
                        rates = init::exgRates(static_cast<std::uint32_t>(rateBits));
                    StreamRecord record = self->freshRecord();
                    StreamDescriptor& d = record.info;
                    d.type = ntf::kEcg;
                    d.sampleRate = static_cast<float>(rate);
                    d.channelCount = 1;
                    d.channelMask = mask;
                    d.samplesPerPacket = byte4;
                    d.sampleFormat = byte5;
                    d.signedSamples = 1;
                    d.packageSampleCount = psc;
                    d.indexWidth = 2;
                    d.scale = scale;
                    record.prepareStorage();
                    self->placeStreamRecord(init::slot::kEcg, std::move(record));
                    {
                        std::lock_guard lock(self->infoMutex);
                        self->caps.ecgRates = rates;
                        self->caps.ecgMaxRate = init::highestOf(rates);
                        self->deviceInfo.ecgChannels = 1;
                        self->deviceInfo.ecgSampleRate = rateField(rate);
                        self->deviceInfo.ecgGain = init::gainOf(scale);
                        self->deviceInfo.ecgMaxSampleRate = rateField(self->caps.ecgMaxRate);
                    }
                    // ECG always answers one channel.
                    done(1, std::string());
                },
                timeoutMs);
        },
        timeoutMs);
}

// Breathing ignores the package sample count and uses 1. It reads no capability and keeps no rate
// list.
void SensorProfileImpl::initBRTH(int, int timeoutMs, StepCompletion done) {
    if (state.load() != kStateReady) return done(0, textInitbrthDeviceNotConnected());
    auto channel = commandChannelOf();
    if (!channel) return done(0, textInitbrthError());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    channel->getBrtConfig(
        [weak, done](QV_RET_CODE code, int rate, std::uint64_t mask, int byte4, int byte5, double scale) {
            auto self = weak.lock();
            if (!self) return;
            if (code != QV_RET_CODE::SUCCESS) return done(0, textInitbrthError());
            StreamRecord record = self->freshRecord();
            StreamDescriptor& d = record.info;
            d.type = ntf::kBreath;
            d.sampleRate = static_cast<float>(rate);
            d.channelCount = 1;
            d.channelMask = mask;
            d.samplesPerPacket = byte4;
            d.sampleFormat = byte5;
            d.signedSamples = 1;
            d.packageSampleCount = 1;
            d.indexWidth = 2;
            d.scale = scale;
            record.prepareStorage();
            self->placeStreamRecord(init::slot::kBreath, std::move(record));
            self->updateInfo([&](DeviceInfo& info) {
                info.brthChannels = 1;
                info.brthSampleRate = rateField(rate);
            });
            done(1, std::string());
        },
        timeoutMs);
}

// ---- IMU ------------------------------------------------------------------------

void SensorProfileImpl::initIMU(int psc, int timeoutMs, StepCompletion done) {
    if (state.load() != kStateReady) return done(0, textInitimuDeviceNotConnected());
    // Both flags are cleared first, so the table shows no extended IMU and no aux stream until the
    // configuration reply sets them again.
    streamTable.imuExtended.store(false);
    streamTable.auxStreamReady.store(false);
    auto channel = commandChannelOf();
    if (!channel) return done(0, textInitimuError());
    // 2 on subscription-family sensors, otherwise 1. It is sent with setImuConfig and stored as
    // applied when accepted.
    const int mode = isSubscriptionFamily() ? 2 : 1;
    const bool newFamily = isNewDeviceFamily();
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();

    // Last: the configuration, which makes the records.
    auto readConfig = [weak, psc, timeoutMs, newFamily, done] {
        auto self = weak.lock();
        if (!self) return;
        auto channel = self->commandChannelOf();
        if (!channel) return done(0, textInitimuError());
        channel->getImuConfig(
            [weak, psc, newFamily, done](QV_RET_CODE code, int rate, int, int byte6, double accScale,
                                         double gyroScale) {
                auto self = weak.lock();
                if (!self) return;
                if (code != QV_RET_CODE::SUCCESS) return done(0, textInitimuError());
                // New-family sensors use the reported rate, while classic sensors always record at
                // 50 Hz.
                const float x = newFamily ? static_cast<float>(rate) : 50.0f;
                // Set from the capability reply; it stays false when that read failed or was not
                // sent.
                const bool extended = self->streamTable.imuExtended.load();
                auto make = [&](int type, int format, int channels, std::uint64_t mask, double scale, int indexWidth) {
                    StreamRecord record = self->freshRecord();
                    StreamDescriptor& d = record.info;
                    d.type = type;
                    d.sampleRate = x;
                    d.sampleFormat = format;
                    d.signedSamples = 1;
                    d.channelCount = channels;
                    d.channelMask = mask;
                    d.packageSampleCount = psc;
                    d.samplesPerPacket = byte6;
                    d.scale = scale;
                    d.indexWidth = indexWidth;
                    record.prepareStorage();
                    return record;
                };
                // Accelerometer and gyroscope always get records of 3 channels of 16-bit samples,
                // each scaled by its own reported scale.
                self->placeStreamRecord(init::slot::kAcc, make(ntf::kAcc, 16, 3, 255, accScale, 2));
                self->placeStreamRecord(init::slot::kGyro, make(ntf::kGyro, 16, 3, 255, gyroScale, 2));
                if (extended) {
                    self->placeStreamRecord(init::slot::kQuaternion,
                                            make(ntf::kQuaternion, 31, 4, 14, 9.313225746154785e-10, 2));
                    self->placeStreamRecord(init::slot::kEuler, make(ntf::kEuler, 0, 3, 7, 1.0, 0));
                }
                const int combined = extended ? 13 : 6;
                // The combined stream goes in the aux slot on new-family sensors only, with one
                // mask bit per channel: 13 channels give 0x1FFF and 6 give 0x3F.
                if (newFamily) self->placeStreamRecord(StreamTable::kAuxSlot,
                                                       make(ntf::kImu, 0, combined, (1ull << combined) - 1, 1.0, 2));
                self->updateInfo([&](DeviceInfo& info) {
                    if (extended) {
                        info.quaternionChannels = 4;
                        info.eulerChannels = 3;
                        info.quaternionSampleRate = rateField(x);
                        info.eulerSampleRate = rateField(x);
                    }
                    info.accChannels = 3;
                    info.gyroChannels = 3;
                    info.accSampleRate = rateField(x);
                    info.gyroSampleRate = rateField(x);
                    if (newFamily) {
                        info.imuChannels = countField(combined);
                        info.imuSampleRate = rateField(x);
                    }
                });
                // Set only once the aux record and its info are in place.
                if (newFamily) self->streamTable.auxStreamReady.store(true);
                // Answers 3 whether or not the extended records were added.
                done(3, std::string());
            },
            timeoutMs);
    };
    // Then the rates it accepts.
    auto readRates = [weak, timeoutMs, readConfig] {
        auto self = weak.lock();
        if (!self) return;
        auto channel = self->commandChannelOf();
        // Without a channel the rate query is skipped, and readConfig then answers with the error
        // text.
        if (!channel) return readConfig();
        channel->queryB8(
            [weak, readConfig](QV_RET_CODE code, int, int rateBits, int) {
                auto self = weak.lock();
                if (!self) return;
                // A failed rate query logs a WARNING and leaves the earlier caps.imuRates
                // untouched, because this step never clears them.
                if (code != QV_RET_CODE::SUCCESS) {
                    self->logLine(LogLevel::WARNING, textGetImuCapExFailed());
                } else {
                    std::lock_guard lock(self->infoMutex);
                    self->caps.imuRates = init::imuRates(static_cast<std::uint32_t>(rateBits));
                }
                readConfig();
            },
            timeoutMs);
    };
    // First the capability, which the sensor is configured with as it is.
    channel->getImuCap(
        [weak, mode, timeoutMs, readRates](QV_RET_CODE code, int flags, int word, int) {
            auto self = weak.lock();
            if (!self) return;
            if (code != QV_RET_CODE::SUCCESS) return readRates();
            // Bit 0x4 marks an extended IMU. It adds the quaternion and Euler records and makes
            // the combined stream 13 channels instead of 6.
            self->streamTable.imuExtended.store((flags & 0x4) != 0);
            auto channel = self->commandChannelOf();
            if (!channel) return readRates();
            channel->setImuConfig(
                flags, word, mode,
                [weak, flags, mode, readRates](QV_RET_CODE code) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (code == QV_RET_CODE::SUCCESS) {
                        std::lock_guard lock(self->infoMutex);
                        self->imuConfig = ImuApplied{true, flags, mode};
                    }
                    readRates();
                },
                timeoutMs);
        },
        timeoutMs);
}

// ---- PPG and SpO2 -------------------------------------------------------------------

void SensorProfileImpl::initPPG(int psc, int timeoutMs, StepCompletion done) {
    if (state.load() != kStateReady) return done(0, textInitppgDeviceNotConnected());
    auto channel = commandChannelOf();
    if (!channel) return done(0, textInitppgError());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    channel->getPpgConfig(
        [weak, psc, timeoutMs, done](QV_RET_CODE code, int, int, int, int byte5) {
            auto self = weak.lock();
            if (!self) return;
            if (code != QV_RET_CODE::SUCCESS) return done(0, textInitppgError());
            {
                std::lock_guard lock(self->infoMutex);
                // Cleared before the capability read so that a failed read leaves no rates from
                // before.
                self->caps.ppgRates.clear();
            }
            auto channel = self->commandChannelOf();
            if (!channel) return done(0, textInitppgError());
            channel->getPpgCap(
                [weak, psc, timeoutMs, done, byte5](QV_RET_CODE code, int rateBits, int, int, int) {
                    auto self = weak.lock();
                    if (!self) return;
                    std::vector<int> rates;
                    if (code != QV_RET_CODE::SUCCESS) {
                        self->logLine(LogLevel::WARNING, textGetPpgRawDataCapFailed());
                    } else {
                        rates = init::ppgRates(static_cast<std::uint32_t>(rateBits));
                        std::lock_guard lock(self->infoMutex);
                        self->caps.ppgRates = rates;
                    }
                    // 50 Hz when it is offered or when no rates are known; otherwise the first
                    // rate offered, so {25, 100} gives 25.
                    const int rate =
                        rates.empty() || std::find(rates.begin(), rates.end(), 50) != rates.end() ? 50 : rates.front();
                    const int mode = self->ppgMode.load();
                    auto channel = self->commandChannelOf();
                    if (!channel) return done(0, textInitppgError());
                    // Sent with the current ppgMode, 1, the chosen rate and byte5 from the
                    // configuration read. A refused set ends the step with the error text and
                    // places no records.
                    channel->setPpgConfig(
                        mode, 1, rate, byte5,
                        [weak, psc, done, rate, mode, byte5](QV_RET_CODE code) {
                            auto self = weak.lock();
                            if (!self) return;
                            if (code != QV_RET_CODE::SUCCESS) return done(0, textInitppgError());
                            {
                                std::lock_guard lock(self->infoMutex);
                                self->ppgConfig = PpgApplied{true, mode, 1, byte5};
                            }
                            // Both records are placed only after the configuration is accepted.
                            // SpO2 has a fixed shape: 1 Hz, 2 channels, one sample per packet.
                            StreamRecord ppg = self->freshRecord();
                            ppg.info.type = ntf::kPpg;
                            ppg.info.sampleRate = static_cast<float>(rate);
                            ppg.info.channelMask = 255;
                            ppg.info.channelCount = 2;
                            ppg.info.packageSampleCount = psc;
                            ppg.info.samplesPerPacket = byte5;
                            ppg.info.sampleFormat = 24;
                            ppg.info.scale = 1.0;
                            ppg.info.indexWidth = 2;
                            ppg.prepareStorage();
                            self->placeStreamRecord(init::slot::kPpg, std::move(ppg));
                            StreamRecord spo2 = self->freshRecord();
                            spo2.info.type = ntf::kSpo2;
                            spo2.info.sampleRate = 1.0f;
                            spo2.info.channelMask = 255;
                            spo2.info.channelCount = 2;
                            spo2.info.packageSampleCount = 1;
                            spo2.info.samplesPerPacket = 1;
                            spo2.info.sampleFormat = 17;
                            spo2.info.signedSamples = 1;
                            spo2.info.scale = 1.0;
                            spo2.info.indexWidth = 2;
                            spo2.prepareStorage();
                            self->placeStreamRecord(init::slot::kSpo2, std::move(spo2));
                            // Answers 2, the PPG channel count.
                            done(2, std::string());
                        },
                        timeoutMs);
                },
                timeoutMs);
        },
        timeoutMs);
}

// Fills the PPG and SpO2 info from the placed slots. With ppgMode 0 the PPG rate field takes the
// SpO2 slot's rate, and the SpO2 rate field keeps its old value.
void SensorProfileImpl::ppgInfoStep(int, int, StepCompletion done) {
    // No structured binding: clang 14 (the fuzzing build) cannot capture one.
    const auto ppgShape = slotShape(init::slot::kPpg);
    const int ppgChannels = ppgShape.first;
    const float ppgRate = ppgShape.second;
    const float spo2Rate = slotShape(init::slot::kSpo2).second;
    const int mode = ppgMode.load();
    updateInfo([&](DeviceInfo& info) {
        info.ppgChannels = countField(ppgChannels);
        info.spo2Channels = 2;
        if (mode != 0) {
            info.ppgSampleRate = rateField(ppgRate);
            info.spo2SampleRate = rateField(spo2Rate);
        } else {
            info.ppgSampleRate = rateField(spo2Rate);
        }
    });
    done(1, std::string());
}

// ---- magnetic angle, gesture, impedance, motion ------------------------------------

void SensorProfileImpl::initMagAngle(int, int timeoutMs, StepCompletion done) {
    // Record and info are placed before any command is sent, so they stand even when no channel
    // exists and the step answers 0.
    StreamRecord record = freshRecord();
    StreamDescriptor& d = record.info;
    d.type = ntf::kMagAngle;
    d.sampleRate = 40.0f;
    d.channelCount = 1;
    d.channelMask = 1;
    d.packageSampleCount = 1;
    d.samplesPerPacket = 1;
    d.sampleFormat = 8;
    d.scale = 1.0;
    d.indexWidth = 2;
    record.prepareStorage();
    placeStreamRecord(init::slot::kMagAngle, std::move(record));
    updateInfo([](DeviceInfo& info) {
        info.magAngleChannels = 1;
        info.magAngleSampleRate = 40;
    });
    auto channel = commandChannelOf();
    if (!channel) return done(0, std::string());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    channel->setPackageIdControl(
        1,
        [weak, done](QV_RET_CODE) {
            // Answers the slot's channel count, 1, whatever the reply code is.
            if (auto self = weak.lock()) done(self->slotShape(init::slot::kMagAngle).first, std::string());
        },
        timeoutMs);
}

void SensorProfileImpl::gestureStep(int, int timeoutMs, StepCompletion done) {
    const bool newFamily = isNewDeviceFamily();
    double emgRate = 0;
    {
        std::lock_guard lock(infoMutex);
        // Read from the info the EMG step filled, so the gesture rate follows whatever EMG rate
        // that step recorded.
        emgRate = deviceInfo.emgSampleRate;
    }
    if (emgRate == 0) {
        // Without an EMG rate a new-family sensor has no gesture stream.
        if (newFamily) return done(1, std::string());
        // Classic sensors without an EMG rate assume 500 Hz.
        emgRate = 500;
    }
    StreamRecord record = freshRecord();
    StreamDescriptor& d = record.info;
    d.type = ntf::kGesture;
    d.sampleRate = static_cast<float>(init::gestureRate(newFamily, emgRate, modelNumberText()));
    d.sampleFormat = 0;
    d.channelCount = 1;
    d.channelMask = 1;
    d.samplesPerPacket = 1;
    d.packageSampleCount = 1;
    // Index width is 2 on new-family sensors and 1 on classic ones, matching the EMG steps.
    d.indexWidth = newFamily ? 2 : 1;
    d.scale = 1.0;
    const float rate = d.sampleRate;
    record.prepareStorage();
    placeStreamRecord(init::slot::kGesture, std::move(record));
    updateInfo([&](DeviceInfo& info) {
        info.gestureChannels = 1;
        info.gestureSampleRate = rateField(rate);
    });
    // New-family sensors answer at once, without the package id command.
    if (newFamily) return done(1, std::string());
    auto channel = commandChannelOf();
    if (!channel) return done(0, std::string());
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    channel->setPackageIdControl(
        1,
        [weak, done](QV_RET_CODE) {
            auto self = weak.lock();
            if (!self) return;
            // Classic sensors send gestures or EMG, not both: EMG wins.
            if ((self->featureMap.load() & init::feature::kEmg) && self->switchIs(textNtfEmg(), textOn()))
                self->setNotifySwitch(textNtfGest(), textOff());
            // Answers 1 whatever the reply code is.
            done(1, std::string());
        },
        timeoutMs);
}

void SensorProfileImpl::impedanceStep(int, int, StepCompletion done) {
    const auto eeg = slotShape(init::slot::kEeg);
    const auto ecg = slotShape(init::slot::kEcg);
    const auto emg = slotShape(init::slot::kEmg);
    // Sum of the EEG, ECG and EMG channel counts, with negatives counted as 0: 8 EEG, 1 ECG and 0
    // EMG give 9.
    const int n = std::max(0, eeg.first) + std::max(0, ecg.first) + std::max(0, emg.first);
    // The info is written even when the sum is 0, giving 0 channels at rate 1.
    updateInfo([&](DeviceInfo& info) {
        info.impedanceChannels = countField(n);
        info.impedanceSampleRate = 1;
    });
    if (n > 0) {
        // The rate of the first of EEG, ECG and EMG that has a positive rate. When none does, the
        // EMG rate stays.
        float rate = emg.second;
        for (const auto& shape : {eeg, ecg, emg})
            if (shape.second > 0) {
                rate = shape.second;
                break;
            }
        StreamRecord record = freshRecord();
        StreamDescriptor& d = record.info;
        d.type = ntf::kImpedance;
        d.sampleRate = rate;
        d.sampleFormat = 0;
        d.channelCount = n;
        // The last channel's bit alone, as the sensors expect it.
        d.channelMask = n <= 64 ? std::uint64_t{1} << (n - 1) : 0;
        d.samplesPerPacket = 1;
        d.packageSampleCount = 1;
        d.indexWidth = 2;
        d.scale = 1.0;
        record.prepareStorage();
        placeStreamRecord(init::slot::kImpedance, std::move(record));
    }
    // Answers 1 even when no impedance record was placed.
    done(1, std::string());
}

// Builds a fixed-shape record for one motion slot and writes its channel and rate figures through
// Shape's member pointers. Any slot other than Euler, quaternion or accelerometer gets the
// gyroscope shape.
void SensorProfileImpl::buildMotionRecord(int slot) {
    struct Shape {
        int type, format, channels;
        std::uint64_t mask;
        bool isSigned;
        double scale;
        std::uint8_t DeviceInfo::*channelsField;
        std::uint16_t DeviceInfo::*rateField;
    };
    Shape s{};
    switch (slot) {
    case init::slot::kEuler:
        s = {ntf::kEuler, 32, 3, 7, false, 1.0, &DeviceInfo::eulerChannels, &DeviceInfo::eulerSampleRate};
        break;
    case init::slot::kQuaternion:
        s = {ntf::kQuaternion, 32, 4, 15, false, 1.0, &DeviceInfo::quaternionChannels, &DeviceInfo::quaternionSampleRate};
        break;
    case init::slot::kAcc:
        s = {ntf::kAcc, 31, 3, 7, true, 1.0 / 65536, &DeviceInfo::accChannels, &DeviceInfo::accSampleRate};
        break;
    default:
        s = {ntf::kGyro, 31, 3, 7, true, 1.0 / 65536, &DeviceInfo::gyroChannels, &DeviceInfo::gyroSampleRate};
        break;
    }
    StreamRecord record = freshRecord();
    StreamDescriptor& d = record.info;
    d.type = s.type;
    // 40 Hz on new-family sensors and 50 Hz on classic ones. Unlike initIMU, no sensor reply is
    // read.
    d.sampleRate = isNewDeviceFamily() ? 40.0f : 50.0f;
    d.sampleFormat = s.format;
    d.signedSamples = s.isSigned ? 1 : 0;
    d.channelCount = s.channels;
    d.channelMask = s.mask;
    d.samplesPerPacket = 1;
    d.packageSampleCount = 1;
    d.indexWidth = 1;
    d.scale = s.scale;
    const float rate = d.sampleRate;
    record.prepareStorage();
    placeStreamRecord(slot, std::move(record));
    updateInfo([&](DeviceInfo& info) {
        // The member pointers pick the slot's own DeviceInfo fields, so one update serves all four
        // shapes.
        info.*s.channelsField = countField(s.channels);
        info.*s.rateField = rateField(rate);
    });
}

// This step and the three that follow send no command and always answer 1.
void SensorProfileImpl::eulerStep(int, int, StepCompletion done) {
    buildMotionRecord(init::slot::kEuler);
    done(1, std::string());
}

void SensorProfileImpl::quaternionStep(int, int, StepCompletion done) {
    buildMotionRecord(init::slot::kQuaternion);
    done(1, std::string());
}

void SensorProfileImpl::accelerometerStep(int, int, StepCompletion done) {
    buildMotionRecord(init::slot::kAcc);
    done(1, std::string());
}

void SensorProfileImpl::gyroscopeStep(int, int, StepCompletion done) {
    buildMotionRecord(init::slot::kGyro);
    done(1, std::string());
}

}  // namespace sensor
