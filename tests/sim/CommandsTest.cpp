// Commands written to the command characteristic, answered in each family's
// format with the payload layouts the host parses.
#include "Harness.h"

#include "Crc.h"

using namespace simtest;

// Both implementations run on the check input "123456789" and must give the same values, 0xF4 for
// CRC-8 and 0x4B37 for the Modbus CRC-16.
TEST(CheckValues, ReferenceAndFirmwareChecksAgreeOnTheStandardInput)
{
    const std::string in = "123456789";
    auto p = reinterpret_cast<const std::uint8_t*>(in.data());
    EXPECT_EQ(refCrc8(p, in.size()), 0xF4);
    EXPECT_EQ(refCrc16(p, in.size()), 0x4B37);
    EXPECT_EQ(sim::crc8(p, in.size()), 0xF4);
    EXPECT_EQ(sim::crc16Modbus(p, in.size()), 0x4B37);
}

// The command family frames its reply: 0xAA, then a length of 3 covering status, code and level,
// then a CRC-16 over exactly those three bytes from f[2].
TEST(ReplyFormat, CommandFamilyAnswersInACrc16FrameOnTheDataCharacteristic)
{
    Host host(sim::models::newPatch());
    host.connect();
    host.fw.write(sim::Characteristic::Command, {0x08});
    auto out = host.fw.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].characteristic, sim::Characteristic::Data);
    const Bytes& f = out[0].bytes;
    // 0xAA, length 3, status 0, code 0x08, level, CRC-16 high byte first.
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[0], 0xAA);
    EXPECT_EQ(f[1], 3);
    EXPECT_EQ(f[2], 0x00);
    EXPECT_EQ(f[3], 0x08);
    EXPECT_EQ(f[4], 87);
    std::uint16_t crc = refCrc16(&f[2], 3);
    EXPECT_EQ(f[5], crc >> 8);
    EXPECT_EQ(f[6], crc & 0xFF);
}

// The subscription family replies without a frame: status 0, code 0x01, then the model's feature
// map as four bytes, lowest byte first.
TEST(ReplyFormat, SubscriptionFamilyAnswersRawOnTheCommandCharacteristic)
{
    for (auto model : {sim::models::newHeadband(), sim::models::classicArmband()}) {
        Host host(model);
        host.connect();
        host.fw.write(sim::Characteristic::Command, {0x01});
        auto out = host.fw.drain();
        ASSERT_EQ(out.size(), 1u) << model.key;
        EXPECT_EQ(out[0].characteristic, sim::Characteristic::Command);
        Bytes expected{0x00, 0x01};
        for (int i = 0; i < 4; ++i)
            expected.push_back(std::uint8_t(model.featureMap >> (8 * i)));
        EXPECT_EQ(out[0].bytes, expected) << model.key;
    }
}

// The firmware is used directly with no Host, so nothing subscribes. The command is still
// received, but no notification goes out.
TEST(ReplyFormat, NothingIsNotifiedWithoutTheClientsSubscription)
{
    sim::SensorFirmware fw(sim::models::newHeadband());
    fw.connect();
    fw.write(sim::Characteristic::Command, {0x08});
    EXPECT_TRUE(fw.drain().empty());
    EXPECT_EQ(fw.commandsReceived().size(), 1u);
}

// With atLeast set, the payload may be longer than length, but never shorter.
struct LengthCase {
    const char* model;
    std::uint8_t code;
    std::size_t length;
    bool atLeast;
};

class ReplyLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ReplyLengths, PayloadHasTheLengthTheHostParserDemands)
{
    const auto& c = GetParam();
    Host host(sim::models::byKey(c.model));
    host.connect();
    Reply r = host.ask({c.code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.code, c.code);
    if (c.atLeast)
        EXPECT_GE(r.payload.size(), c.length);
    else
        EXPECT_EQ(r.payload.size(), c.length);
}

// Rows with true accept longer payloads; all others must match the length exactly.
INSTANTIATE_TEST_SUITE_P(Getters, ReplyLengths,
    ::testing::Values(LengthCase{"new-patch", 0x01, 4, false}, LengthCase{"classic-armband", 0x01, 4, false},
                      LengthCase{"new-patch", 0x05, 2, false}, LengthCase{"new-patch", 0x08, 1, false},
                      LengthCase{"new-armband", 0x3E, 6, false}, LengthCase{"classic-duo", 0x3E, 6, false},
                      LengthCase{"classic-duo", 0x46, 6, false}, LengthCase{"new-armband", 0x46, 7, false},
                      LengthCase{"new-headband", 0xA0, 20, false}, LengthCase{"new-headband", 0xA2, 14, false},
                      LengthCase{"new-headband", 0xA6, 4, false}, LengthCase{"new-headband", 0xA7, 4, false},
                      LengthCase{"new-patch", 0xAB, 7, true}, LengthCase{"new-patch", 0xAC, 23, false},
                      LengthCase{"new-patch", 0xB3, 14, false}, LengthCase{"new-armband", 0xB5, 12, true},
                      LengthCase{"new-armband", 0xB6, 12, true}, LengthCase{"new-headband", 0xB8, 7, true}));

// The texts are compared as raw payload bytes, with no terminator.
TEST(Commands, IdentityTextsAndVersionBytes)
{
    Host host(sim::models::newArmband());
    host.connect();
    auto text = [&](std::uint8_t code) {
        Reply r = host.ask({code});
        return std::string(r.payload.begin(), r.payload.end());
    };
    EXPECT_EQ(text(0x02), "Flex Band(7A10)");
    EXPECT_EQ(text(0x03), "FLEX-2");
    EXPECT_EQ(text(0x06), "4.0.2");
    EXPECT_EQ(host.ask({0x05}).payload, (Bytes{3, 1}));
}

// Each refusal carries status 1, echoes the request's code and has an empty payload.
TEST(Commands, FeaturesTheModelLacksAndUnknownCodesAreNotSupported)
{
    Host host(sim::models::classicDuo());
    host.connect();
    for (std::uint8_t code : {0xA0, 0xAB, 0xB6, 0x30, 0xC5}) {
        Reply r = host.ask({code});
        EXPECT_EQ(r.status, 1) << std::hex << int(code);
        EXPECT_EQ(r.code, code);
        EXPECT_TRUE(r.payload.empty());
    }
}

// A new sensor's bytes 4 and 5 must each lie in 1..31. A classic sensor's must not both lie there,
// and its first two bytes must read 2000.
TEST(Commands, EmgCapabilityCarriesMasksOnNewAndMaximaOnClassicSensors)
{
    Host fresh(sim::models::newArmband());
    fresh.connect();
    Bytes p = fresh.ask({0x3E}).payload;
    ASSERT_EQ(p.size(), 6u);
    EXPECT_GE(p[4], 1);
    EXPECT_LE(p[4], 31);
    EXPECT_GE(p[5], 1);
    EXPECT_LE(p[5], 31);

    Host classic(sim::models::classicDuo());
    classic.connect();
    p = classic.ask({0x3E}).payload;
    ASSERT_EQ(p.size(), 6u);
    EXPECT_FALSE(p[4] >= 1 && p[4] <= 31 && p[5] >= 1 && p[5] <= 31) << "classic firmware reports maxima";
    EXPECT_EQ(le(p, 0, 2), 2000u);
}

// A setter request and its expected status. If readBack is not empty, a getter is sent afterwards
// and the field at offset and width must equal expected.
struct SetCase {
    const char* name;
    const char* model;
    Bytes request;
    std::uint8_t status;
    Bytes readBack;       // getter to check afterwards (empty: none)
    std::size_t offset;   // field in its payload
    int width;
    std::uint64_t expected;
};

class Setters : public ::testing::TestWithParam<SetCase> {};

// Setters reply with no payload. For refused requests, the read-back shows the old value kept.
TEST_P(Setters, AcceptOrRefuseAndStoreWhatTheyAccept)
{
    const auto& c = GetParam();
    Host host(sim::models::byKey(c.model));
    host.connect();
    Reply r = host.ask(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.code, c.request[0]);
    EXPECT_TRUE(r.payload.empty());
    if (!c.readBack.empty()) {
        Reply g = host.ask(c.readBack);
        EXPECT_EQ(le(g.payload, c.offset, c.width), c.expected);
    }
}

// For example, EegRate sends F4 01, which is 500, and 500 is read back. EegShortRequest omits the
// last byte, gets status 2 and keeps 250. EegRateNotOffered asks for 2C 01, which is 300, is
// refused and keeps 250. ImuRateNotOffered asks for 75 and keeps 50.
INSTANTIATE_TEST_SUITE_P(Catalogue, Setters, ::testing::Values(
    SetCase{"EegRate", "new-headband", {0xA1, 0xF4, 0x01, 0x0F, 0, 0, 0, 0, 0, 0, 0, 8, 24}, 0, {0xA0}, 0, 2, 500},
    SetCase{"EegMask", "new-headband", {0xA1, 0xF4, 0x01, 0x0F, 0, 0, 0, 0, 0, 0, 0, 8, 24}, 0, {0xA0}, 2, 8, 0x0F},
    SetCase{"EegShortRequest", "new-headband", {0xA1, 0xF4, 0x01, 0x0F, 0, 0, 0, 0, 0, 0, 0, 8}, 2, {0xA0}, 0, 2, 250},
    SetCase{"EegRateNotOffered", "new-headband", {0xA1, 0x2C, 0x01, 0xFF, 0, 0, 0, 0, 0, 0, 0, 8, 24}, 2, {0xA0}, 0, 2, 250},
    SetCase{"EcgRate", "new-headband", {0xA3, 0xE8, 0x03, 0x01, 0x00, 10, 24}, 0, {0xA2}, 0, 2, 1000},
    SetCase{"ImuRate", "new-patch", {0xAD, 0x04, 0, 0, 0, 100, 0, 1}, 0, {0xAC}, 4, 2, 100},
    SetCase{"ImuRateNotOffered", "new-patch", {0xAD, 0x04, 0, 0, 0, 75, 0, 1}, 2, {0xAC}, 4, 2, 50},
    SetCase{"PpgRate", "new-armband", {0xB7, 2, 1, 0, 100, 0, 10, 0, 0, 0, 0, 0, 0}, 0, {0xB6}, 3, 2, 100},
    SetCase{"PpgShortRequest", "new-armband", {0xB7, 2, 1, 0, 100, 0, 10}, 2, {0xB6}, 3, 2, 50},
    SetCase{"NewEmgWithExtraByte", "new-armband", {0x3F, 0xE8, 0x03, 0xFF, 0, 128, 16, 6}, 0, {0x46}, 6, 1, 6},
    SetCase{"NewEmgRateNotOffered", "new-armband", {0x3F, 0x2C, 0x01, 0xFF, 0, 128, 16, 8}, 2, {0x46}, 0, 2, 500},
    SetCase{"ClassicEmgSevenBytes", "classic-duo", {0x3F, 0xF4, 0x01, 0x03, 0, 128, 8}, 0, {0x46}, 0, 2, 500},
    SetCase{"ClassicEmgSixteenBits", "classic-duo", {0x3F, 0xF4, 0x01, 0x03, 0, 128, 16}, 2, {0x46}, 5, 1, 8},
    SetCase{"SwitchWrongLength", "new-patch", {0x4F, 0x01, 0x00, 0x00}, 2, {}, 0, 0, 0},
    SetCase{"FunctionSwitch", "new-armband", {0x85, 0x02}, 0, {}, 0, 0, 0},
    SetCase{"FilterSwitch", "new-patch", {0xAA, 0x01}, 0, {0xA9}, 0, 1, 1},
    SetCase{"PackageIdWrongLength", "classic-armband", {0x26}, 2, {}, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The level byte is read as signed, so the script's -1 comes back as -1. The fourth ask, past the
// script's end, repeats the last level.
TEST(Commands, BatteryFollowsItsScriptAndKeepsTheLastLevel)
{
    Host host(sim::models::newHeadband());
    host.connect();
    host.fw.scriptBattery({80, 78, -1});
    std::vector<int> got;
    for (int i = 0; i < 4; ++i)
        got.push_back(static_cast<std::int8_t>(host.ask({0x08}).payload.at(0)));
    EXPECT_EQ(got, (std::vector<int>{80, 78, -1, -1}));
}

// The reply comes while the link is still up. The drop follows only after 100 ms of simulated
// time.
TEST(Commands, PowerOffAnswersThenDropsTheLink)
{
    Host host(sim::models::newPatch());
    host.connect();
    EXPECT_EQ(host.ask({0x1D}).status, 0);
    EXPECT_TRUE(host.fw.connected());
    host.step(100);
    EXPECT_EQ(host.linkDrops, 1u);
    EXPECT_FALSE(host.fw.connected());
}

// The EEG rate is raised to 500 and the notify mask changed. After the reset and a reconnect, the
// rate is back to 250 and the mask matches a freshly built firmware of the same model.
TEST(Commands, SystemResetRebootsToThePowerOnConfiguration)
{
    Host host(sim::models::newHeadband());
    host.connect();
    ASSERT_EQ(host.ask({0xA1, 0xF4, 0x01, 0x0F, 0, 0, 0, 0, 0, 0, 0, 8, 24}).status, 0);
    ASSERT_EQ(host.ask(Host::maskCommand(0x10000)).status, 0);
    EXPECT_EQ(host.ask({0x1F}).status, 0);
    host.step(100);
    EXPECT_EQ(host.linkDrops, 1u);
    host.connect();
    EXPECT_EQ(le(host.ask({0xA0}).payload, 0, 2), 250u);
    EXPECT_EQ(host.fw.notifyMask(), sim::SensorFirmware(host.fw.model()).notifyMask());
}

// ---- per-command behaviour knobs -------------------------------------------

class Behaviours : public ::testing::TestWithParam<const char*> {
protected:
    // Built from the test's model key. SetUp connects before each test.
    Host host{sim::models::byKey(GetParam())};
    void SetUp() override { host.connect(); }
};

// With status 3 forced on 0x4F, the mask command is refused with an empty payload and the mask
// stays as a fresh firmware's.
TEST_P(Behaviours, RefusedStatusHasNoPayloadAndNoEffect)
{
    sim::CommandBehaviour b;
    b.status = 3;
    host.fw.setCommandBehaviour(0x4F, b);
    Reply r = host.ask(Host::maskCommand(0x80000000u | 0x10000));
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(r.payload.empty());
    EXPECT_EQ(host.fw.notifyMask(), sim::SensorFirmware(host.fw.model()).notifyMask());
}

// Time is stepped in milliseconds but stamped in microseconds. After 499 ms nothing has arrived.
// The 500th ms delivers the reply stamped 500'000.
TEST_P(Behaviours, DelayedReplyArrivesOnlyAfterItsDelay)
{
    sim::CommandBehaviour b;
    b.delayMs = 500;
    host.fw.setCommandBehaviour(0x08, b);
    host.send({0x08});
    EXPECT_TRUE(host.replies.empty());
    host.step(499);
    EXPECT_TRUE(host.replies.empty());
    host.step(1);
    ASSERT_EQ(host.replies.size(), 1u);
    EXPECT_EQ(host.replies[0].timeUs, 500'000u);
    EXPECT_EQ(host.replies[0].code, 0x08);
}

// The filter switch 0xAA 0x01 gets no reply but still takes effect: once the behaviours are
// cleared, 0xA9 reads back 1.
TEST_P(Behaviours, NoReplyStillAppliesTheCommand)
{
    sim::CommandBehaviour b;
    b.noReply = true;
    host.fw.setCommandBehaviour(0xAA, b);
    host.send({0xAA, 0x01});
    host.step(1000);
    EXPECT_TRUE(host.replies.empty());
    host.fw.clearCommandBehaviours();
    EXPECT_EQ(host.ask({0xA9}).payload, Bytes{1});
}

// echoCode replaces the code in the reply. lengthDelta adds to or cuts the payload: the battery
// reply goes from 1 to 2 bytes, and the 0x01 reply from 4 to 3.
TEST_P(Behaviours, WrongCodeAndWrongLength)
{
    sim::CommandBehaviour wrongCode;
    wrongCode.echoCode = 0x02;
    host.fw.setCommandBehaviour(0x08, wrongCode);
    EXPECT_EQ(host.ask({0x08}).code, 0x02);

    sim::CommandBehaviour longer;
    longer.lengthDelta = 1;
    host.fw.setCommandBehaviour(0x08, longer);
    EXPECT_EQ(host.ask({0x08}).payload.size(), 2u);

    sim::CommandBehaviour shorter;
    shorter.lengthDelta = -1;
    host.fw.setCommandBehaviour(0x01, shorter);
    EXPECT_EQ(host.ask({0x01}).payload.size(), 3u);
}

// Three parts 10 ms apart arrive at 0, 10 and 20 ms, a span of 20'000 µs. Each part has status
// 0xFF and a code counting 2, 1, 0. Their payloads joined give the model name.
TEST_P(Behaviours, MultiPartReplyCountsDownAndCarriesThePayloadInOrder)
{
    std::string name = host.fw.model().name;
    sim::CommandBehaviour b;
    b.parts = 3;
    b.partGapMs = 10;
    host.fw.setCommandBehaviour(0x02, b);
    host.send({0x02});
    host.step(20);
    ASSERT_EQ(host.replies.size(), 3u);
    std::string joined;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(host.replies[i].status, 0xFF);
        EXPECT_EQ(host.replies[i].code, 2 - i) << "parts still to come";
        joined.append(host.replies[i].payload.begin(), host.replies[i].payload.end());
    }
    EXPECT_EQ(joined, name);
    EXPECT_EQ(host.replies[2].timeUs - host.replies[0].timeUs, 20'000u);
}

// With remaining 1, the forced status applies to one reply only, then normal replies resume.
TEST_P(Behaviours, LimitedBehaviourLapsesAfterItsCount)
{
    sim::CommandBehaviour b;
    b.status = 4;
    b.remaining = 1;
    host.fw.setCommandBehaviour(0x01, b);
    EXPECT_EQ(host.ask({0x01}).status, 4);
    EXPECT_EQ(host.ask({0x01}).status, 0);
}

// The knob delays every command. Both replies arrive together at 30 ms, in the order they were
// sent.
TEST_P(Behaviours, ReplyDelayAppliesToEveryCommand)
{
    ASSERT_TRUE(host.fw.setKnob("reply_delay_ms", 30));
    host.send({0x01});
    host.send({0x08});
    EXPECT_TRUE(host.replies.empty());
    host.step(30);
    ASSERT_EQ(host.replies.size(), 2u);
    EXPECT_EQ(host.replies[0].code, 0x01);
    EXPECT_EQ(host.replies[1].code, 0x08);
}

// Dashes become underscores because gtest names allow only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothFamilies, Behaviours, ::testing::Values("new-patch", "new-headband", "classic-armband"),
                         [](const auto& info) {
                             std::string s = info.param;
                             std::replace(s.begin(), s.end(), '-', '_');
                             return s;
                         });
