// The capture of a session over the simulated radio: the configuration
// block that an init writes describes the sensor and its configured streams.
#include <filesystem>

#include "BinConfig.h"
#include "BinReader.h"
#include "CaptureFiles.h"
#include "InitFixture.h"

namespace inittest {
namespace {

namespace fs = std::filesystem;

// Fixture for capture tests: `root` is the directory that keepCapturesInLogDir returns, and each
// test puts its capture files under it.
class SessionCapture : public InitTest {
protected:
    void SetUp() override {
        InitTest::SetUp();
        root = keepCapturesInLogDir();
    }
    fs::path root;
};

// Connects, asks for a capture file, then runs init. After the disconnect it reads the file back
// and checks that its single CONFIG record matches the values the profile reported while the
// session was up.
TEST_F(SessionCapture, InitWritesAConfigurationBlockOfTheSensorAndItsStreams) {
    addSensor(sim::models::newHeadband(), "C0:11:22:33:77:01");
    auto profile = profileOf("C0:11:22:33:77:01");
    ASSERT_TRUE(profile && connect(profile));
    const fs::path target = root / "session.bin";
    // The capture path is requested before runInit so that the init falls inside the recording;
    // the next line checks the profile took this exact path.
    profile->requestCapturePath(target.string());
    ASSERT_EQ(profile->recordingPath(), target.string());
    ASSERT_TRUE(runInit(profile).ok);
    // What the session had; a disconnect resets it.
    const sensor::DeviceInfo info = profile->getDeviceInfo();
    const auto featureMap = static_cast<std::int32_t>(profile->getFeatureMap());
    const auto switchMask = static_cast<std::int32_t>(profile->getNotifySwitchMask());
    const bool imuExtended = profile->streams().imuExtended.load();
    std::vector<sensor::StreamDescriptor> streams;
    // Copies every slot's descriptor now, one per StreamTable::kSlots, so the per-stream checks
    // below compare against the session's values.
    for (int slot = 0; slot < sensor::StreamTable::kSlots; ++slot) streams.push_back(profile->streamDescriptor(slot));
    ASSERT_TRUE(disconnect(profile));

    std::vector<sensor::BinConfig> blocks;
    // Skips every record that is not CONFIG. A CONFIG record that fails to parse stops the test
    // instead of being ignored.
    for (const auto& r : sensor::readBinRecords(target.string())) {
        if (r.type != static_cast<std::uint8_t>(sensor::BinRecordType::CONFIG)) continue;
        sensor::BinConfig config;
        ASSERT_TRUE(sensor::parseBinConfig(r.payload, config));
        blocks.push_back(config);
    }
    // Exactly one block: a second CONFIG record from the same init would fail here.
    ASSERT_EQ(blocks.size(), 1u);
    const auto& config = blocks[0];
    EXPECT_EQ(config.address, "C0:11:22:33:77:01");
    EXPECT_EQ(config.name, info.deviceName);
    EXPECT_EQ(config.featureMap, featureMap);
    // Guards against the equality above passing only because both sides are zero.
    EXPECT_NE(config.featureMap, 0);
    EXPECT_EQ(config.notifySwitchMask, switchMask);
    EXPECT_EQ(config.ppgMode, profile->getPpgMode());
    EXPECT_EQ(config.imu13Channels, imuExtended);
    EXPECT_EQ(config.serviceKind, 0);  // this model is of the subscription family
    EXPECT_FALSE(config.standardServiceUuid);
    EXPECT_EQ(std::string(config.deviceInfo.modelNumber), info.modelNumber);
    // One entry per configured stream, in the block's slot of its stream.
    std::size_t configured = 0;
    // A slot counts as configured only when both samplesPerPacket and channelCount are positive.
    // Its entry is looked up by toBinChannelSlot(slot), because the block's slot numbering need
    // not equal the stream slot index.
    for (int slot = 0; slot < sensor::StreamTable::kSlots; ++slot) {
        const sensor::StreamDescriptor& d = streams[static_cast<std::size_t>(slot)];
        if (d.samplesPerPacket <= 0 || d.channelCount <= 0) continue;
        ++configured;
        const auto blockSlot = sensor::toBinChannelSlot(static_cast<std::uint32_t>(slot));
        auto it = std::find_if(config.channels.begin(), config.channels.end(),
                               [&](const sensor::BinChannelEntry& e) { return e.slot == blockSlot; });
        ASSERT_NE(it, config.channels.end()) << "slot " << slot;
        EXPECT_EQ(it->dataType, d.type);
        EXPECT_EQ(it->channelCount, d.channelCount);
        EXPECT_EQ(it->sampleRate, d.sampleRate);
        EXPECT_EQ(it->samplesPerPacket, d.samplesPerPacket);
        EXPECT_EQ(it->channelMask, d.channelMask);
    }
    EXPECT_GT(configured, 0u);
    // Together with the check above: each configured stream has an entry and no entry exists
    // beyond them, so unconfigured slots are not written.
    EXPECT_EQ(config.channels.size(), configured);
}

}  // namespace
}  // namespace inittest
