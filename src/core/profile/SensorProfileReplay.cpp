// Replay sessions of sensor::SensorProfileImpl: a virtual profile takes the
// shape of the recorded sensor from each configuration record of a capture
// file, and ends the playback. The packets themselves come in through the
// intake (enqueueRawPacket) and are parsed as for a live sensor.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "CaptureTexts.h"
#include "InitTables.h"
#include "MessageTexts.h"
#include "SensorProfileImpl.h"

namespace sensor {

namespace {

// An entry no sensor could have produced (see init::kMaxStreamChannels):
// it must not size a ring or reach a float or integer conversion that
// cannot hold it.
bool sensorCouldReport(const BinChannelEntry& e) {
    return e.channelCount <= init::kMaxStreamChannels && e.samplesPerPacket <= init::kMaxSamplesPerPacket &&
           e.counterWidth <= init::kMaxIndexWidth && e.sampleRate >= 0.0 && e.sampleRate <= init::kMaxStreamRate;
}

std::string describe(const BinChannelEntry& e) {
    return fmt::format("type={} slot={} channels={} samplesPerPacket={} samplesPerRow={} counterWidth={} rate={}",
                       e.dataType, e.slot, e.channelCount, e.samplesPerPacket, e.samplesPerRow, e.counterWidth,
                       e.sampleRate);
}

template <std::size_t N> void terminate(char (&text)[N]) { text[N - 1] = '\0'; }

// Device-information rates whose change a later configuration reports.
bool streamRatesDiffer(const DeviceInfo& a, const DeviceInfo& b) {
    return a.eegSampleRate != b.eegSampleRate || a.ecgSampleRate != b.ecgSampleRate ||
           a.accSampleRate != b.accSampleRate || a.gyroSampleRate != b.gyroSampleRate ||
           a.quaternionSampleRate != b.quaternionSampleRate || a.eulerSampleRate != b.eulerSampleRate ||
           a.imuSampleRate != b.imuSampleRate || a.imuChannels != b.imuChannels;
}

constexpr int kGestureSlot = 10;
constexpr int kAccSlot = 2;
constexpr int kImpedanceSlot = 7;

}  // namespace

void SensorProfileImpl::applyReplaySession(const BinConfig& config, std::uint64_t timestampMs) {
    const DeviceInfo before = getDeviceInfo();
    const bool appliedBefore = replayConfigApplied;

    featureMap.store(static_cast<std::uint32_t>(config.featureMap));
    notifySwitchMask.store(static_cast<std::uint32_t>(config.notifySwitchMask));
    replayCommandFamily.store(config.standardServiceUuid);
    {
        std::lock_guard lock(linkMutex);
        serviceUuid = config.standardServiceUuid ? text0000ffd000001000800000805f9b34fb()
                                                 : textF000ffd004514000B000000000000000();
    }
    DeviceInfo info = config.deviceInfo;
    terminate(info.deviceName);
    terminate(info.modelNumber);
    terminate(info.hardwareRevision);
    terminate(info.firmwareRevision);
    terminate(info.backendName);
    streamTable.imuExtended.store(config.imu13Channels);
    parser.stallSinceMs.store(0);
    std::vector<std::string> refused;  // logged after the stream mutex

    {
        std::lock_guard lock(streamTable.mutex());
        parser.reset();
        processor.clearReassembly();

        for (const BinChannelEntry& entry : config.channels) {
            const std::int32_t slot = fromBinChannelSlot(entry.slot);
            if (slot < 0 || slot >= StreamTable::kSlots) continue;
            StreamRecord record = streamTable.makeRecord();
            record.setAddress(addressKey.c_str());
            record.setName(info.deviceName);
            if (!sensorCouldReport(entry)) {
                // The slot empties: an earlier configuration must not parse its packets.
                refused.push_back(describe(entry));
                streamTable.place(slot, std::move(record));
                continue;
            }
            StreamDescriptor& d = record.info;
            d.type = entry.dataType;
            d.sampleRate = static_cast<float>(entry.sampleRate);
            d.sampleFormat = entry.sampleEncoding;
            d.signedSamples = entry.signedSamples;
            d.channelMask = entry.channelMask;
            d.channelCount = entry.channelCount;
            d.packageSampleCount = entry.samplesPerRow;
            d.samplesPerPacket = entry.samplesPerPacket;
            d.indexWidth = entry.counterWidth;
            d.scale = entry.scale;
            d.rawOffset = entry.sampleOffset;
            // A batch too large for any ring (SampleRing::kMaxSamples) leaves the
            // record without a ring: its packets are refused.
            if (!record.prepareStorage()) {
                refused.push_back(describe(entry));
                record = streamTable.makeRecord();
                record.setAddress(addressKey.c_str());
                record.setName(info.deviceName);
            }
            streamTable.place(slot, std::move(record));
        }

        const StreamDescriptor& gesture = streamTable.slot(kGestureSlot).info;
        if (gesture.channelCount > 0) {
            info.gestureChannels = static_cast<std::uint8_t>(gesture.channelCount);
            info.gestureSampleRate = static_cast<std::uint16_t>(gesture.sampleRate);  // 0..65535 by sensorCouldReport
        }
        replayImpedanceLimit.store(std::max(0, streamTable.slot(kImpedanceSlot).info.channelCount));

        streamTable.auxStreamReady.store(false);
        const StreamDescriptor& acc = streamTable.slot(kAccSlot).info;
        if (config.genericSensor && acc.channelCount > 0) {
            StreamRecord imu = streamTable.makeRecord();
            imu.setAddress(addressKey.c_str());
            imu.setName(info.deviceName);
            StreamDescriptor& d = imu.info;
            d.type = ntf::kImu;
            d.sampleRate = acc.sampleRate;
            d.packageSampleCount = acc.packageSampleCount;
            d.samplesPerPacket = acc.samplesPerPacket;
            d.sampleFormat = 0;
            d.signedSamples = 1;
            d.channelCount = config.imu13Channels ? StreamTable::kCombinedChannels : 6;
            d.channelMask = (std::uint64_t{1} << d.channelCount) - 1;
            d.scale = 1.0;
            d.indexWidth = 2;
            imu.prepareStorage();  // retried at the first copy when it failed
            streamTable.place(StreamTable::kAuxSlot, std::move(imu));
            streamTable.auxStreamReady.store(true);
        }

        if (timestampMs != 0) {
            for (int i = 0; i <= StreamTable::kAuxSlot; ++i) {
                StreamDescriptor& d = streamTable.slot(i).info;
                d.baseMs = static_cast<std::int32_t>(static_cast<std::uint32_t>(timestampMs));
                d.baseSeconds = static_cast<double>(timestampMs) / 1000.0;
            }
        }
        updateInfo([&](DeviceInfo& current) { current = info; });
        replaySessionActive.store(true);
        changeState(kStateReady, "replay configuration", false);
    }
    for (const std::string& entry : refused) logLine(LogLevel::WARNING, textReplayStreamRefused() + entry);
    // The delegate hears of it outside the stream mutex.
    setDataTransfer(true);

    replayConfigApplied = true;
    if (appliedBefore && streamRatesDiffer(before, info)) notifyDeviceInfoChanged();
}

void SensorProfileImpl::endReplaySession() {
    if (!replaySessionActive.load()) return;
    setDataTransfer(false);
    closing.store(true);
    // The processing loop may be waiting for packets, holding the profile: it ends now.
    rawQueue.wakeAll();
    if (changeState(kStateDisconnected, "replay ended", false) != kStateDisconnected) notifyStateChanged();
}

}  // namespace sensor
