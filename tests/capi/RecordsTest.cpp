// The C records built from the core's records, and the size rules of
// records and tables that grow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CRecords.h"
#include "core/controller/BLEDevice.h"
#include "core/foundation/BinReader.h"
#include "core/profile/DeviceInfo.h"
#include "core/datapath/StreamRecord.h"

using namespace sensor;
using namespace sensor::capi;

namespace {

// Both source texts fill their arrays with no terminator. The C record still ends up with 31 name
// and 17 address characters, so the last byte of each is the terminator.
TEST(CRecords, DeviceTextsAreAlwaysTerminated) {
    BLEDevice device;
    std::memset(device.name, 'n', sizeof device.name);
    std::memset(device.address, 'a', sizeof device.address);
    device.rssi = -61;
    const sen_device out = deviceToC(device);
    EXPECT_EQ(std::string(out.name), std::string(31, 'n'));
    EXPECT_EQ(std::string(out.address), std::string(17, 'a'));
    EXPECT_EQ(out.rssi, -61);
}

TEST(CRecords, DeviceInfoFieldsLandWhereTheCRecordSaysAndTextsAreTerminated) {
    DeviceInfo info;
    std::memset(info.deviceName, 'd', sizeof info.deviceName);
    copyTextField(info.modelNumber, "Model-7");
    std::memset(info.backendName, 'b', sizeof info.backendName);
    info.mtu = 244;
    info.magAngleChannels = 3;
    info.emgSampleRate = 1000;
    info.gestureChannels = 1;
    info.gestureSampleRate = 50;
    info.eegSampleRate = 250;
    info.imuChannels = 6;
    info.impedanceSampleRate = 10;
    info.ecgMaxSampleRate = 500;
    info.connectionInterval = 7.5;
    info.connectionLatency = -1;
    const sen_device_info out = deviceInfoToC(info);
    // Raw bytes check fixed offsets that a C caller compiled against the header depends on, not
    // just field values.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&out);
    EXPECT_EQ(out.size, 232u);
    EXPECT_EQ(std::string(out.device_name), std::string(31, 'd'));
    EXPECT_STREQ(out.model_number, "Model-7");
    EXPECT_EQ(std::string(out.backend_name), std::string(15, 'b'));
    EXPECT_EQ(out.mtu, 244);
    // Byte 145 reading zero shows nothing spills past that field.
    EXPECT_EQ(bytes[144], 3);  // mag_angle_channels, the last of the 11 bytes
    EXPECT_EQ(bytes[145], 0);
    EXPECT_EQ(out.emg_sample_rate, 1000);
    EXPECT_EQ(out.eeg_sample_rate, 250);
    EXPECT_EQ(out.imu_channels, 6);
    EXPECT_EQ(out.impedance_sample_rate, 10);
    EXPECT_EQ(out.ecg_max_sample_rate, 500u);
    EXPECT_EQ(out.connection_interval_ms, 7.5);
    EXPECT_EQ(out.connection_latency, -1);
    EXPECT_EQ(out.gesture_channels, 1);
    EXPECT_EQ(out.gesture_sample_rate, 50);
    // The last four of the 232 bytes must read zero, so no leftover stack bytes reach a caller.
    for (int i = 228; i < 232; ++i) EXPECT_EQ(bytes[i], 0);
}

// copyOut follows the size the caller wrote. With 0 it copies nothing and leaves size at 0. With
// 100 it copies only the first 100 bytes, yet size then reports our full 232. With a larger size
// it copies all 232 bytes and zero-fills the rest up to the caller's size.
TEST(CRecords, ACallerRecordGetsOnlyTheBytesItProvides) {
    const sen_device_info full = deviceInfoToC(DeviceInfo{});
    struct {
        sen_device_info info;
        unsigned char after[8];
    } caller;
    // The 0x77 fill marks every byte copyOut did not write.
    std::memset(&caller, 0x77, sizeof caller);

    caller.info.size = 0;
    copyOut(&caller.info, full);
    EXPECT_EQ(caller.info.size, 0u);
    EXPECT_EQ(static_cast<unsigned char>(caller.info.device_name[0]), 0x77);

    caller.info.size = 100;
    copyOut(&caller.info, full);
    EXPECT_EQ(caller.info.size, 232u);
    // Byte 99 comes from the zeroed default record; byte 100 was outside the caller's size and
    // keeps 0x77.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&caller.info)[99], 0);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&caller.info)[100], 0x77);

    // A newer application's larger record: its bytes past ours read zero,
    // not what was in its memory before.
    std::memset(&caller, 0x77, sizeof caller);
    caller.info.size = sizeof caller;
    copyOut(&caller.info, full);
    EXPECT_EQ(caller.info.size, 232u);
    for (unsigned char byte : caller.after) EXPECT_EQ(byte, 0);
}

TEST(CRecords, TablesCopyMinOfTheirSizeAndOurs) {
    sen_profile_callbacks table;
    // The 0xff fill makes every copied pointer non-null, so a null pointer in the copy means it
    // was not copied.
    std::memset(&table, 0xff, sizeof table);
    struct Case {
        std::uint32_t size;
        bool dataSet, stateSet, lastSet;
    } cases[] = {{0, false, false, false}, {16, true, false, false}, {24, true, true, false}, {64, true, true, true},
                 {1000, true, true, true}};
    for (const auto& c : cases) {
        table.size = c.size;
        const sen_profile_callbacks copy = copyTable(&table);
        EXPECT_EQ(copy.on_sensor_data != nullptr, c.dataSet) << c.size;
        EXPECT_EQ(copy.on_state_changed != nullptr, c.stateSet) << c.size;
        EXPECT_EQ(copy.on_data_transfer_changed != nullptr, c.lastSet) << c.size;
    }
    // A null table yields an all-null copy.
    EXPECT_EQ(copyTable<sen_profile_callbacks>(nullptr).on_sensor_data, nullptr);
}

// A record gets samples only when the pointer is set and batchSamples is above zero. samples_bytes
// is channelCount * batchSamples * 40, here 4 * 5 * 40 = 800. The batch pointer is passed through
// even without samples.
TEST(CRecords, SamplesOnlyWithABatchThatHoldsSome) {
    StreamDescriptor stream;
    stream.type = 16;
    stream.channelCount = 4;
    stream.batchSamples = 5;
    SensorSample samples[20];
    SensorData withSamples{0, 1234, &stream, samples};
    SensorData noSamples{0, 1234, &stream, nullptr};
    StreamDescriptor empty = stream;
    empty.batchSamples = 0;
    SensorData emptyBatch{0, 1234, &empty, samples};

    const auto out = sensorDataToC({withSamples, noSamples, emptyBatch});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].data_type, 16);
    EXPECT_EQ(out[0].base_ms, 1234);
    EXPECT_EQ(out[0].samples, samples);
    EXPECT_EQ(out[0].samples_bytes, 4 * 5 * 40);
    EXPECT_EQ(out[1].batch, &stream);
    EXPECT_EQ(out[1].samples, nullptr);
    EXPECT_EQ(out[1].samples_bytes, 0);
    EXPECT_EQ(out[2].samples, nullptr);
    EXPECT_EQ(out[2].samples_bytes, 0);
}

// The 26-character address keeps 17 characters and the 32-character name keeps 31. Of 20 channels
// only 14 are kept, so the last, index 13, has dataType 14. The record is 920 bytes.
TEST(CRecords, CaptureSummaryKeepsFourteenChannelsAndCutsTexts) {
    BinFileInfo info;
    info.address = "C0:5E:00:00:00:01-and-more";
    info.name = std::string(32, 'N');
    info.hasConfig = true;
    info.version = 4;
    info.durationSeconds = 2.5;
    for (int i = 0; i < 20; ++i) {
        BinChannelEntry e;
        e.dataType = i + 1;
        e.channelCount = 2;
        e.samplesPerPacket = 10;
        e.sampleOffset = -3;
        info.channels.push_back(e);
    }
    info.firstDataMs = 1000;
    info.lastDataMs = 3500;
    const sen_bin_file_info out = binFileInfoToC(info);
    EXPECT_EQ(out.size, 920u);
    EXPECT_EQ(std::string(out.address), "C0:5E:00:00:00:01");
    EXPECT_EQ(std::string(out.device_name), std::string(31, 'N'));
    EXPECT_TRUE(out.config_found);
    EXPECT_EQ(out.config_version, 4);
    EXPECT_EQ(out.duration_s, 2.5);
    EXPECT_EQ(out.channel_count, 14u);
    EXPECT_EQ(out.channels[13].data_type, 14);
    EXPECT_EQ(out.channels[13].sample_offset, -3);
    EXPECT_EQ(out.channels[13].samples_per_packet, 10);
    EXPECT_EQ(out.last_timestamp_ms, 3500u);
}

// copyText writes at most size - 1 characters plus a terminator, so 8 gives the 7 characters of
// "Error: ". A size of 1 writes only the terminator and leaves byte 1 untouched, and a null buffer
// must be accepted without a write.
TEST(CRecords, BufferTextsAreCutAndTerminated) {
    char buffer[8];
    std::memset(buffer, 'z', sizeof buffer);
    copyText("Error: Invalid arguments", buffer, 8);
    EXPECT_EQ(std::string(buffer), "Error: ");
    std::memset(buffer, 'z', sizeof buffer);
    copyText("abc", buffer, 1);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'z');
    copyText("abc", nullptr, 8);
}

}  // namespace
