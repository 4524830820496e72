// The command channel over the WinRT backend, the simulated radio and the
// virtual sensor firmware, in both GATT families.
#include "Bench.h"
#include "BinReader.h"
#include "BinRecorder.h"
#include "SyncWriteGate.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>
#include <future>

using namespace cmdint;
using sensor::QV_RET_CODE;
using sensor::SensorCmds;

namespace {

// This is the reply budget for commands meant to succeed. Fault cases that expect a missed reply
// use 300 ms instead.
constexpr int kTimeoutMs = 3000;

// Each test runs once per GATT family, and the Bench fixture links the virtual sensor.
class PerFamily : public Bench, public ::testing::WithParamInterface<Family> {};

TEST_P(PerFamily, ReadsIdentityFeatureMapAndBattery) {
    auto& l = link(GetParam());
    const auto& model = l.sensor->model();
    auto text = [&](void (SensorCmds::*op)(sensor::TextCallback, int)) {
        auto a = l.session->ask<std::string>([op](SensorCmds& c, auto done, int ms) { (c.*op)(std::move(done), ms); },
                                             kTimeoutMs);
        EXPECT_TRUE(a.has_value());
        EXPECT_EQ(a ? std::get<0>(*a) : QV_RET_CODE::NO_REPLY, QV_RET_CODE::SUCCESS);
        return a ? std::get<1>(*a) : std::string("<none>");
    };
    EXPECT_EQ(text(&SensorCmds::getDeviceName), model.name);
    EXPECT_EQ(text(&SensorCmds::getModelNumber), model.modelNumber);
    EXPECT_EQ(text(&SensorCmds::getFwRevision), model.firmwareRevision);
    // The hardware revision comes back as text in the form major.minor; for example, hwMajor 1 and
    // hwMinor 2 give "1.2".
    EXPECT_EQ(text(&SensorCmds::getHwRevision), fmt::format("{}.{}", model.hwMajor, model.hwMinor));

    auto features = l.session->ask<int>([](SensorCmds& c, auto done, int ms) { c.getFeatureMap(std::move(done), ms); },
                                        kTimeoutMs);
    ASSERT_TRUE(features);
    EXPECT_EQ(*features, std::make_tuple(QV_RET_CODE::SUCCESS, static_cast<int>(model.featureMap)));
    auto battery = l.session->ask<int>(
        [](SensorCmds& c, auto done, int ms) { c.getBatteryLevel(std::move(done), ms); }, kTimeoutMs);
    ASSERT_TRUE(battery);
    EXPECT_EQ(*battery, std::make_tuple(QV_RET_CODE::SUCCESS, model.battery));
}

TEST_P(PerFamily, BackToBackCommandsReachTheSensorOnceEachInOrder) {
    auto& l = link(GetParam());
    // Clearing the trace drops whatever link sent, so commandsReceived holds only the five
    // commands below.
    l.firmware().clearTrace();
    std::mutex m;
    std::vector<std::string> results;
    // keep returns a callback that records a label and the numeric result under the mutex. The
    // label is captured by value because keep's parameter no longer exists when the reply arrives.
    auto keep = [&](std::string what) {
        return [&, what](QV_RET_CODE r, auto...) {
            std::lock_guard lock(m);
            results.push_back(what + ":" + std::to_string(static_cast<int>(r)));
        };
    };
    // The five commands are issued without waiting for one another. The expected order of results
    // and of received bytes shows they are sent one at a time, in call order, each exactly once.
    l.cmds().getDeviceName(keep("name"), kTimeoutMs);
    l.cmds().getBatteryLevel(keep("battery"), kTimeoutMs);
    l.cmds().getFeatureMap(keep("features"), kTimeoutMs);
    l.cmds().getModelNumber(keep("model"), kTimeoutMs);
    l.cmds().getBatteryLevel(keep("battery"), kTimeoutMs);
    ASSERT_TRUE(cmdtest::waitUntil([&] {
        std::lock_guard lock(m);
        return results.size() == 5;
    }, 10s));
    EXPECT_EQ(results, (std::vector<std::string>{"name:0", "battery:0", "features:0", "model:0", "battery:0"}));
    std::vector<std::string> received;
    for (const auto& bytes : l.firmware().commandsReceived()) received.push_back(cmdtest::hex(bytes));
    // Tracing the calls, each getter sends a one-byte code: 02 for name, 08 for battery (twice),
    // 01 for features and 03 for model.
    EXPECT_EQ(received, (std::vector<std::string>{"02", "08", "01", "03", "08"}));
}

// The sensor misbehaves for one command; the channel reports it and the
// following command goes through as usual.
struct Misbehaviour {
    const char* name;
    std::uint8_t code;
    sim::CommandBehaviour behaviour;
    int timeoutMs;
    QV_RET_CODE expected;
};

// Applies to the next command of the code only.
sim::CommandBehaviour once(void (*set)(sim::CommandBehaviour&)) {
    // The callback sets one fault. remaining = 1 then limits it to the next command of that code,
    // so the following one behaves normally.
    sim::CommandBehaviour b;
    set(b);
    b.remaining = 1;
    return b;
}

// Every entry affects the battery code 0x08. The three with a 300 ms timeout expect NO_REPLY: no
// answer, an answer 900 ms late, or an answer echoing code 0x07. The rest get a timely answer
// whose length or status the channel maps to BAD_PARAM, NOT_SUPPORT or TIMEOUT.
const Misbehaviour kMisbehaviours[] = {
    {"NoReply", 0x08, once([](auto& b) { b.noReply = true; }), 300, QV_RET_CODE::NO_REPLY},
    {"LateReply", 0x08, once([](auto& b) { b.delayMs = 900; }), 300, QV_RET_CODE::NO_REPLY},
    {"OtherCodeEchoed", 0x08, once([](auto& b) { b.echoCode = 0x07; }), 300, QV_RET_CODE::NO_REPLY},
    {"WrongLength", 0x08, once([](auto& b) { b.lengthDelta = 1; }), kTimeoutMs, QV_RET_CODE::BAD_PARAM},
    {"Refused", 0x08, once([](auto& b) { b.status = 1; }), kTimeoutMs, QV_RET_CODE::NOT_SUPPORT},
    {"SensorTimeout", 0x08, once([](auto& b) { b.status = 4; }), kTimeoutMs, QV_RET_CODE::TIMEOUT},
};

struct MisbehaviourCase {
    Family family;
    Misbehaviour m;
};

class Faults : public Bench, public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(Faults, ReportedAndTheNextCommandStillWorks) {
    const auto& c = GetParam();
    auto& l = link(c.family);
    l.firmware().setCommandBehaviour(c.m.code, c.m.behaviour);
    auto battery = l.session->ask<int>(
        [](SensorCmds& cmds, auto done, int ms) { cmds.getBatteryLevel(std::move(done), ms); }, c.m.timeoutMs);
    ASSERT_TRUE(battery);
    EXPECT_EQ(std::get<0>(*battery), c.m.expected);
    // A failed command still delivers a value of zero alongside its code.
    EXPECT_EQ(std::get<1>(*battery), 0);

    // A late reply may still be on its way; it must not complete this one
    // (another code), which gets its own reply.
    auto features = l.session->ask<int>(
        [](SensorCmds& cmds, auto done, int ms) { cmds.getFeatureMap(std::move(done), ms); }, kTimeoutMs);
    // Feature map uses code 0x01, so a late or misdirected battery reply must not complete it.
    ASSERT_TRUE(features);
    EXPECT_EQ(*features,
              std::make_tuple(QV_RET_CODE::SUCCESS, static_cast<int>(l.sensor->model().featureMap)));
}

// Every misbehaviour is crossed with both families, giving 2 × 6 = 12 cases.
std::vector<MisbehaviourCase> faultCases() {
    std::vector<MisbehaviourCase> out;
    for (const auto& f : {kCommandFamily, kSubscriptionFamily})
        for (const auto& m : kMisbehaviours) out.push_back({f, m});
    return out;
}

// Names such as CommandFamily_NoReply show which pairing failed.
INSTANTIATE_TEST_SUITE_P(CommandsOverRadio, Faults, ::testing::ValuesIn(faultCases()), [](const auto& info) {
    return std::string(info.param.family.name) + "_" + info.param.m.name;
});

TEST_P(PerFamily, MultiPartReplyIsAssembled) {
    auto& l = link(GetParam());
    // The name reply is split into three parts sent 5 ms apart. The channel must join them back
    // into the full model name before completing.
    sim::CommandBehaviour parts;
    parts.parts = 3;
    parts.partGapMs = 5;
    l.firmware().setCommandBehaviour(0x02, parts);
    auto name = l.session->ask<std::string>(
        [](SensorCmds& c, auto done, int ms) { c.getDeviceName(std::move(done), ms); }, kTimeoutMs);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, std::make_tuple(QV_RET_CODE::SUCCESS, l.sensor->model().name));
}

TEST_P(PerFamily, LinkDownGivesNoReplyAtOnceWithoutWriting) {
    auto& l = link(GetParam());
    l.firmware().clearTrace();
    // Waiting until the peripheral reports disconnected ensures the command below meets a down
    // link, rather than racing the drop.
    radio().dropLink(l.sensor->address());
    ASSERT_TRUE(cmdtest::waitUntil([&] { return !l.session->peripheral().is_connected(); }));
    auto done = std::make_shared<std::promise<QV_RET_CODE>>();
    auto result = done->get_future();
    // With a 600000 ms timeout, a NO_REPLY within 5 s can only come from the link-down check. The
    // empty trace then shows that nothing was written.
    l.cmds().getBatteryLevel([done](QV_RET_CODE r, int) { done->set_value(r); }, 600000);
    // Far below the command's own timeout.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), QV_RET_CODE::NO_REPLY);
    EXPECT_TRUE(l.firmware().commandsReceived().empty());
    EXPECT_NE(l.cmds().lastTimeoutMs(), 0);
}

TEST_P(PerFamily, SentCommandAndReplyReachTheCaptureFile) {
    auto& l = link(GetParam());
    // Unique per process and family: ctest runs the families side by side.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterised test names contain '/', which would act as a directory separator in the file
    // name.
    std::replace(test.begin(), test.end(), '/', '-');
    const auto path = std::filesystem::path(::testing::TempDir()) /
                      fmt::format("cmds-int-capture-{}-{}.bin", ::getpid(), test);
    auto writer = std::make_shared<sensor::BinRecordWriter>();
    ASSERT_TRUE(writer->open(path.string(), false));
    // The recorder is attached for the battery command only. It is detached before close so no
    // later traffic goes to the closed writer.
    l.cmds().setRecorder(writer);
    auto battery = l.session->ask<int>(
        [](SensorCmds& c, auto done, int ms) { c.getBatteryLevel(std::move(done), ms); }, kTimeoutMs);
    ASSERT_TRUE(battery);
    l.cmds().setRecorder({});
    writer->close();

    std::vector<std::string> seen;
    // Only record types 4 and 5 are kept. Type 4 holds the sent byte 08; type 5 holds 00 08 and
    // the level in two hex digits, so a battery of 85 gives "5:00 08 55".
    for (const auto& r : sensor::readBinRecords(path.string()))
        if (r.type == 4 || r.type == 5) seen.push_back(std::to_string(r.type) + ":" + cmdtest::hex(r.payload));
    EXPECT_EQ(seen, (std::vector<std::string>{"4:08", fmt::format("5:00 08 {:02x}", l.sensor->model().battery)}));
    std::filesystem::remove(path);
}

// A reply that comes after its command timed out meets the next command
// while that one is still waiting for its own (slower) reply.
TEST_P(PerFamily, LateReplyCompletesTheNextCommandOnlyWithTheSameCode) {
    auto& l = link(GetParam());
    // slow builds a one-shot behaviour that delays the next reply of a code by ms.
    auto slow = [](std::uint32_t ms) {
        sim::CommandBehaviour b;
        b.delayMs = ms;
        b.remaining = 1;
        return b;
    };
    auto battery = [&](int timeoutMs) {
        return l.session->ask<int>(
            [](SensorCmds& c, auto done, int ms) { c.getBatteryLevel(std::move(done), ms); }, timeoutMs);
    };
    l.firmware().scriptBattery({50, 40});

    // Other code next: the late battery reply is ignored.
    l.firmware().setCommandBehaviour(0x08, slow(600));
    // The battery reply is delayed 600 ms, well past the 200 ms timeout, so it is still in flight
    // when the next command goes out.
    ASSERT_EQ(std::get<0>(*battery(200)), QV_RET_CODE::NO_REPLY);
    // The features reply is held for 1500 ms, so the late battery reply arrives first while
    // features is still waiting. Features must ignore it and still get its own reply within
    // kTimeoutMs.
    l.firmware().setCommandBehaviour(0x01, slow(1500));
    auto features = l.session->ask<int>(
        [](SensorCmds& c, auto done, int ms) { c.getFeatureMap(std::move(done), ms); }, kTimeoutMs);
    ASSERT_TRUE(features);
    EXPECT_EQ(*features, std::make_tuple(QV_RET_CODE::SUCCESS, static_cast<int>(l.sensor->model().featureMap)));

    // Same code next: the first command's late reply (level 30) completes it.
    l.firmware().scriptBattery({30, 20});
    l.firmware().setCommandBehaviour(0x08, slow(600));
    ASSERT_EQ(std::get<0>(*battery(200)), QV_RET_CODE::NO_REPLY);
    // Holding the second battery reply for 1500 ms makes the first command's late reply, scripted
    // as 30, arrive first. Because the code matches, that late reply completes this command with
    // SUCCESS.
    l.firmware().setCommandBehaviour(0x08, slow(1500));
    auto second = battery(kTimeoutMs);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, std::make_tuple(QV_RET_CODE::SUCCESS, 30));
}

INSTANTIATE_TEST_SUITE_P(CommandsOverRadio, PerFamily, ::testing::Values(kCommandFamily, kSubscriptionFamily),
                         [](const auto& info) { return std::string(info.param.name); });

// The data switch of both sensors through one gate.
class Gate : public Bench {
protected:
    // One sensor of each family is linked, each on its own loop, and both data switches are sent
    // through the same gate. Each sensor's last received command must be the bytes 4f 00 00 00 00.
    std::vector<QV_RET_CODE> switchBoth(const std::shared_ptr<sensor::SyncWriteGate>& gate) {
        auto& a = link(kCommandFamily);
        auto& b = link(kSubscriptionFamily);
        auto ra = std::make_shared<std::promise<QV_RET_CODE>>();
        auto rb = std::make_shared<std::promise<QV_RET_CODE>>();
        a.cmds().setDataNotifySwitch(0, [ra](QV_RET_CODE r) { ra->set_value(r); }, kTimeoutMs, gate);
        b.cmds().setDataNotifySwitch(0, [rb](QV_RET_CODE r) { rb->set_value(r); }, kTimeoutMs, gate);
        auto fa = ra->get_future(), fb = rb->get_future();
        // The 15 s wait covers a gate timeout followed by the command's own reply.
        EXPECT_EQ(fa.wait_for(15s), std::future_status::ready);
        EXPECT_EQ(fb.wait_for(15s), std::future_status::ready);
        std::vector<QV_RET_CODE> out{fa.get(), fb.get()};
        for (auto* l : {&a, &b}) {
            auto received = l->firmware().commandsReceived();
            EXPECT_FALSE(received.empty());
            if (!received.empty()) {
                EXPECT_EQ(cmdtest::hex(received.back()), "4f 00 00 00 00");
            }
        }
        return out;
    }
};

// Two expected arrivals with a 10 s timeout: both switches meet the count, so the gate releases
// without a log line.
TEST_F(Gate, ReleasesTheDataSwitchOfBothSensorsTogether) {
    auto gate = sensor::SyncWriteGate::create(2, 10000, log.logger());
    EXPECT_EQ(switchBoth(gate), (std::vector<QV_RET_CODE>{QV_RET_CODE::SUCCESS, QV_RET_CODE::SUCCESS}));
    EXPECT_TRUE(gate->isReleased());
    EXPECT_TRUE(log.linesWith("[SyncWriteGate]").empty());
}

// Three are expected but only two sensors arrive. Each waits out 200 ms and still succeeds, the
// gate stays unreleased, and 1/3 and 2/3 are logged. The lines are concatenated because their
// order is not fixed.
TEST_F(Gate, AnAbsentThirdSensorDelaysBothByTheTimeoutAndIsLogged) {
    auto gate = sensor::SyncWriteGate::create(3, 200, log.logger());
    EXPECT_EQ(switchBoth(gate), (std::vector<QV_RET_CODE>{QV_RET_CODE::SUCCESS, QV_RET_CODE::SUCCESS}));
    EXPECT_FALSE(gate->isReleased());
    auto lines = log.linesWith("released on timeout (");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE((lines[0] + lines[1]).find("(1/3 arrived)"), std::string::npos);
    EXPECT_NE((lines[0] + lines[1]).find("(2/3 arrived)"), std::string::npos);
}

}  // namespace
