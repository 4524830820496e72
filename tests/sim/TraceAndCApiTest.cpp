// The received-trace records, the C interface and the real-time driver.
#include "Harness.h"

#include "SimSensorC.h"

#include <chrono>
#include <memory>
#include <thread>

using namespace simtest;

TEST(Trace, RecordsWritesSubscriptionsAndLinkEventsWithDeviceTimes)
{
    // Drives the firmware directly, without Host, so every trace entry comes from the calls below
    // and times come only from advanceMs.
    sim::SensorFirmware fw(sim::models::newHeadband());
    fw.connect();
    fw.setSubscribed(sim::Characteristic::Command, true);
    fw.advanceMs(15);
    fw.write(sim::Characteristic::Command, {0x01});
    fw.advanceMs(5);
    fw.write(sim::Characteristic::Command, {0x4F, 0x00, 0x00, 0x01, 0x80});
    fw.setSubscribed(sim::Characteristic::Data, true);
    fw.advanceMs(100);
    fw.setSubscribed(sim::Characteristic::Data, false);
    fw.disconnect();

    using K = sim::TraceEntry::Kind;
    auto t = fw.trace();
    // Seven entries: connect, command subscribe, two writes, data subscribe, data unsubscribe,
    // disconnect.
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t[0].kind, K::Connect);
    EXPECT_EQ(t[1].kind, K::Subscribe);
    EXPECT_EQ(t[1].characteristic, sim::Characteristic::Command);
    EXPECT_EQ(t[2].kind, K::Write);
    EXPECT_EQ(t[2].bytes, Bytes{0x01});
    EXPECT_EQ(t[2].timeUs, 15'000u);
    EXPECT_EQ(t[3].timeUs, 20'000u);
    EXPECT_EQ(t[4].kind, K::Subscribe);
    EXPECT_EQ(t[4].characteristic, sim::Characteristic::Data);
    EXPECT_EQ(t[5].kind, K::Unsubscribe);
    // 15 + 5 + 100 ms of advances put the unsubscribe at 120 000 µs.
    EXPECT_EQ(t[5].timeUs, 120'000u);
    EXPECT_EQ(t[6].kind, K::Disconnect);
    // Only writes are kept here, as their bytes and in arrival order.
    EXPECT_EQ(fw.commandsReceived(), (std::vector<Bytes>{{0x01}, {0x4F, 0x00, 0x00, 0x01, 0x80}}));

    fw.clearTrace();
    EXPECT_TRUE(fw.trace().empty());
}

TEST(Trace, WritesByUuidReachTheirCharacteristicAndUnknownUuidsAreRefused)
{
    sim::SensorFirmware fw(sim::models::newPatch());
    fw.connect();
    EXPECT_TRUE(fw.setSubscribed(std::string(sim::uuid::kCommandFamilyData), true));
    EXPECT_TRUE(fw.write(std::string(sim::uuid::kCommandFamilyCommand), {0x08}));
    // A write addressed with the other family's command UUID is refused and is not recorded.
    EXPECT_FALSE(fw.write(std::string(sim::uuid::kSubscriptionFamilyCommand), {0x08}));
    EXPECT_EQ(fw.commandsReceived().size(), 1u);
    // The one emission is the reply to the single accepted write.
    EXPECT_EQ(fw.drain().size(), 1u);
}

TEST(Trace, SinkReceivesEmissionsInOrderAndMayCallBackIn)
{
    auto fw = std::make_shared<sim::SensorFirmware>(sim::models::newHeadband());
    std::vector<Bytes> got;
    // The sink gets each emission as it happens. The write made from inside the sink produces a
    // second emission that reaches the same sink, and the order asserted below shows it arrives
    // after the first.
    fw->setSink([&](const sim::Emission& e) {
        got.push_back(e.bytes);
        // A host that answers the first reply with another command.
        if (got.size() == 1)
            fw->write(sim::Characteristic::Command, {0x08});
    });
    fw->connect();
    fw->setSubscribed(sim::Characteristic::Command, true);
    fw->write(sim::Characteristic::Command, {0x01});
    ASSERT_EQ(got.size(), 2u);
    // Byte 1 of each reply echoes the command code, which shows the order of the two replies.
    EXPECT_EQ(got[0].at(1), 0x01);
    EXPECT_EQ(got[1].at(1), 0x08);
    // Emissions handed to the sink are not queued again for drain.
    EXPECT_TRUE(fw->drain().empty());
}

TEST(CInterface, DrivesTheSameFirmware)
{
    EXPECT_EQ(sim_sensor_create("no-such-model", 1), nullptr);
    sim_sensor* s = sim_sensor_create("new-patch", 1);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(sim_sensor_name(s), "Vita Patch(9C22)");
    EXPECT_STREQ(sim_sensor_uuid(s, SIM_UUID_SERVICE), "0000ffd0-0000-1000-8000-00805f9b34fb");
    // Model keys come as one string with each key followed by a newline.
    EXPECT_NE(std::string(sim_sensor_model_keys()).find("classic-armband\n"), std::string::npos);

    sim_sensor_set_connected(s, 1);
    EXPECT_EQ(sim_sensor_subscribe(s, SIM_CHAR_DATA, 1), 0);
    // A characteristic id outside the known set returns -1.
    EXPECT_EQ(sim_sensor_subscribe(s, 7, 1), -1);
    const std::uint8_t battery[] = {0x08};
    EXPECT_EQ(sim_sensor_write(s, SIM_CHAR_COMMAND, battery, 1), 0);

    int kind = -1, ch = -1;
    std::uint64_t t = 1;
    std::uint8_t small[2];
    std::size_t size = 0;
    // A 2-byte buffer is too small: the call returns -7, reports the needed size of 7, and keeps
    // the emission, since the next call still gets it.
    EXPECT_EQ(sim_sensor_next_emission(s, &kind, &ch, &t, small, sizeof small, &size), -7);
    EXPECT_EQ(size, 7u);
    std::uint8_t buf[300];
    ASSERT_EQ(sim_sensor_next_emission(s, &kind, &ch, &t, buf, sizeof buf, &size), 1);
    EXPECT_EQ(kind, SIM_EMIT_NOTIFY);
    EXPECT_EQ(ch, SIM_CHAR_DATA);
    // Time 0, because the clock has not been stepped since creation.
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(buf[0], 0xAA);
    // The frame starts with 0xAA; byte 3 is the second payload byte and carries the 0x08 command
    // code.
    EXPECT_EQ(buf[3], 0x08);
    // 0 means the queue is empty.
    EXPECT_EQ(sim_sensor_next_emission(s, &kind, &ch, &t, buf, sizeof buf, &size), 0);

    EXPECT_EQ(sim_sensor_set_knob(s, "no_such_knob", 1), -1);
    EXPECT_EQ(sim_sensor_set_knob(s, "drop_link_after_ms", 100), 0);
    const std::uint8_t start[] = {0x4F, 0x00, 0x00, 0x01, 0x80};
    sim_sensor_write(s, SIM_CHAR_COMMAND, start, sizeof start);
    // Stepping 150 ms passes the 100 ms drop point, so notifications come first and then exactly
    // one link-drop emission.
    sim_sensor_step_ms(s, 150);
    EXPECT_EQ(sim_sensor_now_us(s), 150'000u);
    int drops = 0, notifies = 0;
    while (sim_sensor_next_emission(s, &kind, &ch, &t, buf, sizeof buf, &size) == 1)
        (kind == SIM_EMIT_LINK_DROP ? drops : notifies)++;
    EXPECT_EQ(drops, 1);
    EXPECT_GT(notifies, 1);

    // Both writes count, the battery request and the start mask; index 1 copies back the 5-byte
    // start command.
    ASSERT_EQ(sim_sensor_command_count(s), 2u);
    EXPECT_EQ(sim_sensor_command_at(s, 1, buf, sizeof buf, &size), 1);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(buf[0], 0x4F);
    sim_sensor_destroy(s);
}

TEST(CInterface, CommandReplyKnob)
{
    sim_sensor* s = sim_sensor_create("new-headband", 1);
    sim_sensor_set_connected(s, 1);
    sim_sensor_subscribe(s, SIM_CHAR_COMMAND, 1);
    // Replaces the reply to command 0x01; the write below then yields a 2-byte reply starting with
    // 2 on the command characteristic.
    ASSERT_EQ(sim_sensor_set_command_reply(s, 0x01, 2, 0, 0, -1, 0, 1, 0, -1), 0);
    const std::uint8_t get[] = {0x01};
    sim_sensor_write(s, SIM_CHAR_COMMAND, get, 1);
    std::uint8_t buf[16];
    std::size_t size = 0;
    int ch = -1;
    // Null kind and time pointers are accepted when the caller needs only the channel and bytes.
    ASSERT_EQ(sim_sensor_next_emission(s, nullptr, &ch, nullptr, buf, sizeof buf, &size), 1);
    EXPECT_EQ(ch, SIM_CHAR_COMMAND);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(buf[0], 2);
    sim_sensor_destroy(s);
}

TEST(CInterface, IdentityBatteryAndDeviceInitiatedDrop)
{
    sim_sensor* s = sim_sensor_create("new-armband", 1);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(sim_sensor_text(s, SIM_TEXT_MODEL_NUMBER), "FLEX-2");
    EXPECT_STREQ(sim_sensor_text(s, SIM_TEXT_SERIAL_NUMBER), "FB-0007A10");
    EXPECT_STREQ(sim_sensor_text(s, SIM_TEXT_FIRMWARE_REVISION), "4.0.2");
    EXPECT_STREQ(sim_sensor_text(s, SIM_TEXT_MANUFACTURER), "Simulated Sensors");
    // An unknown text id and a null sensor both give nullptr, and a null sensor's battery gives
    // -1.
    EXPECT_EQ(sim_sensor_text(s, 99), nullptr);
    EXPECT_EQ(sim_sensor_text(nullptr, SIM_TEXT_MODEL_NUMBER), nullptr);

    ASSERT_EQ(sim_sensor_set_knob(s, "battery", 42), 0);
    EXPECT_EQ(sim_sensor_battery(s), 42);
    EXPECT_EQ(sim_sensor_battery(nullptr), -1);

    int kind = -1;
    std::uint8_t buf[8];
    std::size_t size = 0;
    // Each drop request below is checked by whether a link-drop emission follows.
    sim_sensor_drop_link(s); // not connected: nothing to drop
    EXPECT_EQ(sim_sensor_next_emission(s, &kind, nullptr, nullptr, buf, sizeof buf, &size), 0);
    sim_sensor_set_connected(s, 1);
    sim_sensor_drop_link(s);
    ASSERT_EQ(sim_sensor_next_emission(s, &kind, nullptr, nullptr, buf, sizeof buf, &size), 1);
    EXPECT_EQ(kind, SIM_EMIT_LINK_DROP);
    sim_sensor_drop_link(s); // the link is already down
    EXPECT_EQ(sim_sensor_next_emission(s, &kind, nullptr, nullptr, buf, sizeof buf, &size), 0);
    sim_sensor_destroy(s);
}

TEST(RealTime, DriverAdvancesTheClockAndStreams)
{
    auto fw = std::make_shared<sim::SensorFirmware>(sim::models::newHeadband());
    fw->connect();
    fw->setSubscribed(sim::Characteristic::Data, true);
    // The driver advances the added firmware's clock on its own, so packets appear without any
    // step calls.
    sim::RealTimeDriver driver;
    driver.add(fw);
    // Bounded wait for the first packets; the pace of the machine does not matter.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t packets = 0;
    while (packets < 3 && std::chrono::steady_clock::now() < deadline) {
        packets += fw->drain().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(packets, 3u);
    driver.stop();
    std::uint64_t t = fw->nowUs();
    EXPECT_GT(t, 0u);
    // 20 ms of wall time, during which a running driver would have moved the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fw->nowUs(), t) << "a stopped driver no longer moves the clock";
}
