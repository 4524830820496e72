/*
 * Converts the core's scanned-device, device-info, data-batch and bin-file records into the
 * fixed-size C records, and copies text into caller buffers. Each converter zeroes its output
 * first, so padding and any field it does not set read as zero. Fixed char arrays of the same
 * length go through copyField, which forces a NUL, and std::string text goes through copyString,
 * which truncates. binFileInfoToC builds its nested device record with deviceInfoToC.
 */
#include "CRecords.h"

#include <algorithm>
#include <cstring>

#include "core/controller/BLEDevice.h"
#include "core/foundation/BinReader.h"
#include "core/profile/DeviceInfo.h"
#include "core/datapath/StreamRecord.h"

namespace sensor::capi {

namespace {

// The static_assert keeps core and C arrays the same length, so copying N bytes never reads past
// `from`. The last byte is then forced to NUL: with N = 16 and 16 non-NUL source bytes, 15
// characters remain.
template <std::size_t N, std::size_t M> void copyField(char (&to)[N], const char (&from)[M]) {
    static_assert(N == M);
    std::memcpy(to, from, N);
    to[N - 1] = '\0';
}

// Truncates to N - 1 bytes and then writes the NUL: with N = 8, "ABCDEFGHIJ" becomes "ABCDEFG".
template <std::size_t N> void copyString(char (&to)[N], const std::string& text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

}  // namespace

// The memset also clears padding, so no leftover bytes reach the caller.
sen_device deviceToC(const BLEDevice& device) {
    sen_device out;
    std::memset(&out, 0, sizeof out);
    copyField(out.name, device.name);
    copyField(out.address, device.address);
    out.rssi = device.rssi;
    return out;
}

// One record per device, in the input's order; reserve avoids regrowing the vector.
std::vector<sen_device> devicesToC(const std::vector<BLEDevice>& devices) {
    std::vector<sen_device> out;
    out.reserve(devices.size());
    for (const auto& device : devices) out.push_back(deviceToC(device));
    return out;
}

// size is set to this build's record length, as the C records whose first u32 gives their byte
// count require.
sen_device_info deviceInfoToC(const DeviceInfo& in) {
    sen_device_info out;
    std::memset(&out, 0, sizeof out);
    out.size = sizeof(sen_device_info);
    copyField(out.device_name, in.deviceName);
    copyField(out.model_number, in.modelNumber);
    copyField(out.hardware_revision, in.hardwareRevision);
    copyField(out.firmware_revision, in.firmwareRevision);
    out.mtu = in.mtu;
    out.reserved = in.reserved;
    out.emg_gain = in.emgGain;
    out.eeg_gain = in.eegGain;
    out.ecg_gain = in.ecgGain;
    out.emg_channels = in.emgChannels;
    out.eeg_channels = in.eegChannels;
    out.ecg_channels = in.ecgChannels;
    out.brth_channels = in.brthChannels;
    out.acc_channels = in.accChannels;
    out.gyro_channels = in.gyroChannels;
    out.mag_angle_channels = in.magAngleChannels;
    // Sample rates are narrowed to int16 with static_cast; a rate above 32767 does not fit and
    // comes out changed, for example 40000 as -25536.
    out.emg_sample_rate = static_cast<std::int16_t>(in.emgSampleRate);
    out.eeg_sample_rate = static_cast<std::int16_t>(in.eegSampleRate);
    out.ecg_sample_rate = static_cast<std::int16_t>(in.ecgSampleRate);
    out.brth_sample_rate = static_cast<std::int16_t>(in.brthSampleRate);
    out.acc_sample_rate = static_cast<std::int16_t>(in.accSampleRate);
    out.gyro_sample_rate = static_cast<std::int16_t>(in.gyroSampleRate);
    out.mag_angle_sample_rate = static_cast<std::int16_t>(in.magAngleSampleRate);
    out.imu_channels = in.imuChannels;
    out.imu_sample_rate = static_cast<std::int16_t>(in.imuSampleRate);
    out.euler_channels = in.eulerChannels;
    out.euler_sample_rate = static_cast<std::int16_t>(in.eulerSampleRate);
    out.quaternion_channels = in.quaternionChannels;
    out.quaternion_sample_rate = static_cast<std::int16_t>(in.quaternionSampleRate);
    out.ppg_channels = in.ppgChannels;
    out.ppg_sample_rate = static_cast<std::int16_t>(in.ppgSampleRate);
    out.spo2_channels = in.spo2Channels;
    out.spo2_sample_rate = static_cast<std::int16_t>(in.spo2SampleRate);
    out.impedance_channels = in.impedanceChannels;
    out.impedance_sample_rate = static_cast<std::int16_t>(in.impedanceSampleRate);
    // The maximum rates and connection timing fields are assigned without a cast.
    out.emg_max_sample_rate = in.emgMaxSampleRate;
    out.eeg_max_sample_rate = in.eegMaxSampleRate;
    out.ecg_max_sample_rate = in.ecgMaxSampleRate;
    out.connection_interval_ms = in.connectionInterval;
    out.connection_latency = in.connectionLatency;
    out.supervision_timeout = in.supervisionTimeout;
    copyField(out.backend_name, in.backendName);
    out.gesture_channels = in.gestureChannels;
    out.gesture_sample_rate = static_cast<std::int16_t>(in.gestureSampleRate);
    return out;
}

// The vector is sized up front and each record zeroed before it is filled, so a record whose batch
// fails the check below keeps samples NULL and samples_bytes 0.
std::vector<sen_sensor_data> sensorDataToC(const std::vector<SensorData>& data) {
    std::vector<sen_sensor_data> out(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        const SensorData& in = data[i];
        sen_sensor_data& record = out[i];
        std::memset(&record, 0, sizeof record);
        // The stream's own type code: what an application sorts batches by.
        record.data_type = in.stream ? in.stream->type : in.firstSampleIndex;
        record.base_ms = in.baseMs;
        record.batch = in.stream;
        // samples is set only when the batch has samples, a stream, and channel and batch counts
        // above 0. The byte count is computed in 64 bits with the fixed factor 40: 8 channels and
        // 50 samples give 8 * 50 * 40 = 16000.
        if (in.samples && in.stream && in.stream->channelCount > 0 && in.stream->batchSamples > 0) {
            record.samples = in.samples;
            record.samples_bytes = static_cast<std::int64_t>(in.stream->channelCount) *
                                   static_cast<std::int64_t>(in.stream->batchSamples) * 40;
        }
    }
    return out;
}

// Address and name are truncated to their C arrays; the nested device record is built by
// deviceInfoToC.
sen_bin_file_info binFileInfoToC(const BinFileInfo& in) {
    sen_bin_file_info out;
    std::memset(&out, 0, sizeof out);
    out.size = sizeof(sen_bin_file_info);
    copyString(out.address, in.address);
    copyString(out.device_name, in.name);
    out.duration_s = in.durationSeconds;
    out.config_found = in.hasConfig;
    out.device_info = deviceInfoToC(in.deviceInfo);
    out.config_version = static_cast<std::int32_t>(in.version);
    out.service_kind = in.serviceKind;
    out.standard_service_uuid = in.standardServiceUuid;
    out.generic_sensor = in.genericSensor;
    out.imu13_channels = in.imu13Channels;
    out.ppg_mode = in.ppgMode;
    out.feature_map = static_cast<std::uint64_t>(in.featureMap);
    out.notify_switch_mask = static_cast<std::uint64_t>(in.notifySwitchMask);
    // Only the first 14 channel entries are copied, and channel_count reports that capped number:
    // a file with 20 entries yields 14.
    const std::size_t count = std::min<std::size_t>(in.channels.size(), 14);
    out.channel_count = static_cast<std::uint32_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
        const BinChannelEntry& e = in.channels[i];
        sen_bin_channel_info& c = out.channels[i];
        c.sample_rate = e.sampleRate;
        c.scale = e.scale;
        c.channel_mask = static_cast<std::int64_t>(e.channelMask);
        c.data_type = e.dataType;
        c.slot = e.slot;
        c.channel_count = e.channelCount;
        c.counter_width = e.counterWidth;
        c.sample_encoding = e.sampleEncoding;
        c.signed_samples = e.signedSamples;
        c.sample_offset = e.sampleOffset;
        c.samples_per_packet = e.samplesPerPacket;
        c.samples_per_row = e.samplesPerRow;
    }
    out.first_timestamp_ms = in.firstDataMs;
    out.last_timestamp_ms = in.lastDataMs;
    return out;
}

// Does nothing without a buffer or with length 0. Otherwise it writes at most length - 1 bytes
// plus a NUL: "abcdef" with length 4 gives "abc", and length 1 gives only the NUL.
void copyText(const std::string& text, char* buffer, std::size_t length) {
    if (!buffer || length == 0) return;
    const std::size_t n = std::min(text.size(), length - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace sensor::capi
