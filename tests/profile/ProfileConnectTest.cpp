// Connecting, GATT binding and disconnecting over an in-memory sensor.
#include <future>
#include <thread>

#include "ProfileFixture.h"
#include "SensorCmds.h"

namespace profiletest {
namespace {

// Connecting must answer ok with empty text, and the delegate hears states 1, 2 and 3 in that
// order. The MTU of 244 must reach the device information. Preferred connection parameters are
// requested exactly once, with 2. The binding log line names the service and both characteristics,
// joined by a comma.
TEST_F(ProfileTest, ConnectBindsTheCommandFamilyAndReachesReady) {
    auto dev = makeSensor("C0:00:00:00:01:01", "Band", Layout::CommandFamily);
    auto profile = profileFor(dev);
    Answers answers;
    profile->connect(answers.make(1));
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_TRUE(answers.all()[0].ok);
    EXPECT_EQ(answers.all()[0].text, "");
    EXPECT_EQ(profile->getState(), 3);
    EXPECT_EQ(delegate->heard(), (std::vector<int>{1, 2, 3}));
    // The command family streams replies on its data characteristic, so only data is subscribed
    // and the command characteristic is left alone.
    EXPECT_TRUE(dev->subscribed(kCmdSvc, kCmdData)) << "the command family streams replies on its data characteristic";
    EXPECT_FALSE(dev->subscribed(kCmdSvc, kCmdCmd));
    EXPECT_EQ(profile->getDeviceInfo().mtu, 244);
    ASSERT_EQ(dev->calls("set_preferred_connection_parameters").size(), 1u);
    EXPECT_EQ(dev->calls("set_preferred_connection_parameters")[0].number, 2);
    EXPECT_NE(profile->commandChannelOf(), nullptr);
    EXPECT_EQ(linesWith(dev->address(), "GATT service: " + kCmdSvc + " characteristics: " + kCmdCmd + "," + kCmdData), 1u);

    // Connected already: answered at once, no radio traffic.
    dev->clear_calls();
    // The recorded calls were cleared just before, so a zero connect count proves this answer came
    // without touching the backend.
    profile->connect(answers.make(2));
    ASSERT_TRUE(answers.waitFor(2));
    EXPECT_TRUE(answers.all()[1].ok);
    EXPECT_EQ(dev->count("connect"), 0u);
}

// This is the mirror of the command family: the command characteristic is subscribed and the data
// one is not.
TEST_F(ProfileTest, SubscriptionFamilySubscribesItsCommandCharacteristic) {
    auto dev = makeSensor("C0:00:00:00:01:02", "Band", Layout::SubscriptionFamily);
    auto profile = profileFor(dev);
    Answers answers;
    profile->connect(answers.make(1));
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_TRUE(answers.all()[0].ok);
    EXPECT_TRUE(dev->subscribed(kSubSvc, kSubCmd));
    EXPECT_FALSE(dev->subscribed(kSubSvc, kSubData)) << "data flows only once streaming is switched on";
}

// A notification pushed on the command characteristic must be routed to the command channel. There
// the third byte becomes the level handed to getBatteryLevel's callback, along with code 0.
TEST_F(ProfileTest, ReplyOnTheCommandCharacteristicAnswersTheChannel) {
    auto dev = makeSensor("C0:00:00:00:01:03", "Band", Layout::SubscriptionFamily);
    auto profile = profileFor(dev);
    Answers answers;
    profile->connect(answers.make(1));
    ASSERT_TRUE(answers.waitFor(1));
    // The sensor answers GET_BATTERY_LEVEL (0x08): status 0, the code, 77.
    dev->on("write_command", [&](const SensorBLE::Testing::Call& call) {
        // Only writes whose first byte is 0x08 are answered; any other command written here gets
        // no reply.
        if (!call.data.empty() && call.data[0] == 0x08) dev->push_value(kSubSvc, kSubCmd, dax::bytearray{0x00, 0x08, 77});
    });
    std::promise<std::pair<int, int>> got;
    profile->commandChannelOf()->getBatteryLevel(
        [&](sensor::QV_RET_CODE code, int level) { got.set_value({static_cast<int>(code), level}); }, 1000);
    auto answer = got.get_future();
    // The bounded wait turns a reply that is never routed into a failure instead of a hang.
    ASSERT_EQ(answer.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(answer.get(), (std::pair<int, int>{0, 77}));
}

// The gate blocks the backend's connect call, so the first attempt stays in state 1 while two more
// callers arrive. Those callers must queue behind it rather than start links of their own, and
// only one backend connect happens.
TEST_F(ProfileTest, QueuedConnectsAreAnsweredOnceEachInOrder) {
    auto dev = makeSensor("C0:00:00:00:01:04", "Band", Layout::CommandFamily);
    auto profile = profileFor(dev);
    // Hold the link back until all three callers are in.
    std::promise<void> release;
    auto gate = release.get_future().share();
    dev->on("connect", [gate](const SensorBLE::Testing::Call&) { gate.wait(); });
    Answers answers;
    profile->connect(answers.make(1));
    // The two later callers are not sent until state 1 is seen, so they meet an attempt already in
    // progress.
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == 1; }));
    profile->connect(answers.make(2));
    profile->connect(answers.make(3));
    release.set_value();
    ASSERT_TRUE(answers.waitFor(3));
    // The extra pause lets a duplicate answer arrive before the size is checked as exactly three.
    std::this_thread::sleep_for(100ms);  // room for a wrong second answer
    const auto all = answers.all();
    ASSERT_EQ(all.size(), 3u);
    // The queued callers hear at binding time, the first at its next poll.
    EXPECT_EQ(all[0].tag, 2);
    EXPECT_EQ(all[1].tag, 3);
    EXPECT_EQ(all[2].tag, 1);
    for (const auto& a : all) EXPECT_TRUE(a.ok) << a.tag;
    EXPECT_EQ(dev->count("connect"), 1u);
}

// 80 is the last MTU refused and 81 the first accepted. The refused connect fails only after a
// pause of at least one second, logs the MTU warning and the teardown line once, and ends in state
// 0.
TEST_F(ProfileTest, UsablePayloadMustExceedEightyBytes) {
    struct Case {
        std::uint16_t mtu;
        bool connects;
    } cases[] = {{80, false}, {81, true}};
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own address (…01:10, …01:11), so the log lines counted for one case
        // never include the other's.
        auto dev = makeSensor("C0:00:00:00:01:1" + std::to_string(n++), "Band", Layout::CommandFamily, c.mtu);
        auto profile = profileFor(dev);
        // The failed connect is what is checked here, not a retry of it: the
        // link it drops schedules no reconnection that could move the state on.
        profile->setAutoReconnect(false);
        // Zero reconnection attempts, together with auto-reconnect off, keeps the state at 0 for
        // the checks below.
        sensor::ControllerParams::set("RECONNECT_MAX_ATTEMPTS", 0);
        Answers answers;
        const auto started = std::chrono::steady_clock::now();
        profile->connect(answers.make(1));
        ASSERT_TRUE(answers.waitFor(1, 5s)) << c.mtu;
        const auto all = answers.all();
        EXPECT_EQ(all[0].ok, c.connects) << c.mtu;
        if (c.connects) {
            EXPECT_EQ(profile->getDeviceInfo().mtu, c.mtu);
            continue;
        }
        EXPECT_EQ(all[0].text, "Error: Connect failed");
        EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms) << "fails after its pause";
        EXPECT_EQ(linesWith(dev->address(), "[WARNING] [trivox.profile." + dev->address() + "] [SensorProfile] mtu not enough: 80"), 1u);
        EXPECT_EQ(linesWith(dev->address(), "connect failed, tearing down link"), 1u);
        // The last state heard is polled because the delegate may hear 0 after the caller's
        // answer.
        EXPECT_TRUE(pollUntil([&] { return delegate->heard().back() == 0; }));
        EXPECT_EQ(profile->getState(), 0);
    }
}

// With both layouts present, the subscription family's command characteristic is bound and the
// command family's data characteristic stays unsubscribed.
TEST_F(ProfileTest, DeviceWithBothLayoutsBindsTheLaterService) {
    // The in-memory sensor lists its services by UUID: 0000ffd0 first, f000ffd0 later.
    auto dev = makeSensor("C0:00:00:00:01:05", "Band", Layout::Both);
    auto profile = profileFor(dev);
    Answers answers;
    profile->connect(answers.make(1));
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_TRUE(answers.all()[0].ok);
    EXPECT_TRUE(dev->subscribed(kSubSvc, kSubCmd));
    EXPECT_FALSE(dev->subscribed(kCmdSvc, kCmdData));
}

// A command service without its data characteristic fails the connect. The delegate first hears 1,
// 2, 4, 0, showing the failure passes through teardown, and no command channel remains.
TEST_F(ProfileTest, MissingCharacteristicFailsTheConnect) {
    auto dev = makeSensor("C0:00:00:00:01:06", "Band", Layout::CommandWithoutData);
    auto profile = profileFor(dev);
    Answers answers;
    profile->connect(answers.make(1));
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_FALSE(answers.all()[0].ok);
    EXPECT_EQ(answers.all()[0].text, "Error: Connect failed");
    // A failed connect is a lost link, so automatic reconnection may already be
    // trying again (and failing the same way): only the first attempt is checked.
    EXPECT_GE(linesWith(dev->address(), "no matching cmd/data characteristic (foundCmd=1, foundData=0)"), 1u);
    // Reconnection attempts may append more states, so only at least four are awaited and just the
    // first four are compared.
    EXPECT_TRUE(pollUntil([&] { return delegate->heard().size() >= 4; }));
    const auto heard = delegate->heard();
    ASSERT_GE(heard.size(), 4u);
    EXPECT_EQ(std::vector<int>(heard.begin(), heard.begin() + 4), (std::vector<int>{1, 2, 4, 0}));
    EXPECT_EQ(profile->commandChannelOf(), nullptr);
}

// A link lost without being asked reaches state 0 and logs the unexpected-disconnect warning
// exactly once. A later connect then needs a second backend connect.
TEST_F(ProfileTest, UnexpectedLinkDropReachesStateZeroAndTheDelegate) {
    auto dev = makeSensor("C0:00:00:00:01:07", "Band", Layout::CommandFamily);
    auto profile = profileFor(dev);
    Answers answers;
    profile->connect(answers.make(1));
    ASSERT_TRUE(answers.waitFor(1));
    dev->drop_link();
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == 0 && delegate->heard().back() == 0; }));
    // The warning follows the state change on the profile loop: wait for it.
    const std::string warning =
        "[WARNING] [trivox.profile." + dev->address() + "] [SensorProfile] device disconnected unexpectedly";
    // Polling first and counting after keeps the exactly-once check from racing the log write.
    EXPECT_TRUE(pollUntil([&] { return linesWith(dev->address(), warning) >= 1; }));
    EXPECT_EQ(linesWith(dev->address(), warning), 1u);
    // A new connect starts a new link.
    profile->connect(answers.make(2));
    ASSERT_TRUE(answers.waitFor(2));
    EXPECT_TRUE(answers.all()[1].ok);
    EXPECT_EQ(dev->count("connect"), 2u);
}

// Two disconnects are both answered ok. The delegate hears 1, 2, 3, 4, 0, and no
// unexpected-disconnect warning appears because the drop was requested.
TEST_F(ProfileTest, DisconnectTearsDownAndAnswersEveryCaller) {
    auto dev = makeSensor("C0:00:00:00:01:08", "Band", Layout::CommandFamily);
    auto profile = profileFor(dev);
    Answers answers;
    profile->connect(answers.make(1));
    ASSERT_TRUE(answers.waitFor(1));
    profile->disconnect(answers.make(2));
    profile->disconnect(answers.make(3));
    ASSERT_TRUE(answers.waitFor(3));
    for (const auto& a : answers.all()) EXPECT_TRUE(a.ok) << a.tag;
    ASSERT_TRUE(pollUntil([&] { return delegate->heard().size() >= 5; }));
    EXPECT_EQ(delegate->heard(), (std::vector<int>{1, 2, 3, 4, 0}));
    EXPECT_EQ(profile->getState(), 0);
    // A requested disconnect must not be logged as unexpected.
    EXPECT_EQ(linesWith(dev->address(), "device disconnected unexpectedly"), 0u) << "the user asked for it";
    // Disconnected already: answered at once.
    profile->disconnect(answers.make(4));
    ASSERT_TRUE(answers.waitFor(4));
    EXPECT_TRUE(answers.all()[3].ok);
}

// A disconnect during state 1 is answered ok at once and does not cancel the attempt. The connect
// answers second and the profile still ends in state 3.
TEST_F(ProfileTest, DisconnectWhileConnectingAnswersAndLeavesTheAttempt) {
    auto dev = makeSensor("C0:00:00:00:01:09", "Band", Layout::CommandFamily);
    auto profile = profileFor(dev);
    std::promise<void> release;
    auto gate = release.get_future().share();
    dev->on("connect", [gate](const SensorBLE::Testing::Call&) { gate.wait(); });
    Answers answers;
    profile->connect(answers.make(1));
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == 1; }));
    profile->disconnect(answers.make(2));
    release.set_value();
    ASSERT_TRUE(answers.waitFor(2));
    const auto all = answers.all();
    EXPECT_EQ(all[0].tag, 2);
    EXPECT_TRUE(all[0].ok);
    EXPECT_EQ(all[1].tag, 1);
    EXPECT_TRUE(all[1].ok) << "the attempt in state 1 is not cancelled";
    EXPECT_EQ(profile->getState(), 3);
}

// With a 200 ms timeout and a closed device, the first caller and the queued one both hear the
// timeout text. The timeout is logged once, the profile and delegate return to 0, and the next
// connect reaches the backend again, so the count is 2.
TEST_F(ProfileTest, ConnectTimeoutWithoutDisconnectReportFreesTheProfile) {
    sensor::ControllerParams::set("CONNECT_TIMEOUT_MS", 200);
    auto dev = makeSensor("C0:00:00:00:01:0A", "Band", Layout::CommandFamily);
    auto profile = profileFor(dev);
    // A closed peripheral: its link never comes up and is never reported lost.
    dev->close();
    Answers answers;
    profile->connect(answers.make(1));
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == 1; }));
    profile->connect(answers.make(2));
    ASSERT_TRUE(answers.waitFor(2));
    for (const auto& a : answers.all()) {
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, "Error: Connect timeout") << a.tag;
    }
    EXPECT_EQ(linesWith(dev->address(), "connect timed out"), 1u);
    EXPECT_EQ(profile->getState(), 0);
    EXPECT_EQ(delegate->heard().back(), 0);
    // The next connect starts a new attempt instead of queueing forever.
    profile->connect(answers.make(3));
    ASSERT_TRUE(answers.waitFor(3));
    EXPECT_EQ(dev->count("connect"), 2u);
}

// The drop leaves the first caller's wait pending while the second caller starts a new attempt.
// Both must be answered ok, and neither twice.
TEST_F(ProfileTest, AConnectWaitJoinedByANewAttemptAnswersBothCallers) {
    sensor::ControllerParams::set("RECONNECT_DELAY_MS", 400);
    auto dev = makeSensor("C0:00:00:00:01:30", "Band", Layout::CommandFamily);
    auto profile = profileFor(dev);
    Answers answers;
    profile->connect(answers.make(1));
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == 3; }));
    // Before the first caller's poll: the link drops and a second caller connects.
    dev->drop_link();
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == 0; }));
    profile->connect(answers.make(2));
    ASSERT_TRUE(answers.waitFor(2));
    // The 500 ms pause outlasts the 400 ms reconnect delay, so an extra answer from a reconnection
    // would show up before the count.
    std::this_thread::sleep_for(500ms);  // room for a wrong extra answer
    const auto all = answers.all();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& a : all) EXPECT_TRUE(a.ok) << a.tag;
}

// The binding fails for want of the data characteristic, and its teardown never completes because
// the backend reports no disconnect. The first caller hears the 1000 ms connect timeout; the
// second, who waited on the teardown, hears that the device is busy.
TEST_F(ProfileTest, ConnectWaitAndTeardownWaitEachAnswerTheirCallers) {
    sensor::ControllerParams::set("CONNECT_TIMEOUT_MS", 1000);
    auto dev = makeSensor("C0:00:00:00:01:31", "Band", Layout::CommandWithoutData);
    dev->set_disconnect_fires_callback(false);  // the failed binding's teardown never ends
    auto profile = profileFor(dev);
    Answers answers;
    profile->connect(answers.make(1));
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == 4; }));
    profile->connect(answers.make(2));
    ASSERT_TRUE(answers.waitFor(2, 6s));
    const auto all = answers.all();
    EXPECT_EQ(all[0].tag, 1);
    EXPECT_EQ(all[0].text, "Error: Connect timeout");
    EXPECT_EQ(all[1].tag, 2);
    EXPECT_EQ(all[1].text, "Error: Device is busy");
}

// Each connect made during teardown waits. The elapsed time must fall between 2900 and 4500 ms,
// and both callers then hear busy, each having logged that it is waiting.
TEST_F(ProfileTest, ConnectDuringTeardownWaitsThenSaysBusy) {
    auto dev = makeSensor("C0:00:00:00:01:0B", "Band", Layout::CommandFamily);
    Answers answers;
    auto profile = stuckInTeardown(dev, answers);
    ASSERT_EQ(profile->getState(), 4);
    const auto started = std::chrono::steady_clock::now();
    profile->connect(answers.make(3));
    profile->connect(answers.make(4));
    ASSERT_TRUE(answers.waitFor(4, 6s));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 2900ms);
    EXPECT_LE(waited, 4500ms);
    const auto all = answers.all();
    EXPECT_EQ(all[2].tag, 3);
    EXPECT_EQ(all[3].tag, 4);
    for (int i : {2, 3}) {
        EXPECT_FALSE(all[i].ok);
        EXPECT_EQ(all[i].text, "Error: Device is busy");
    }
    EXPECT_EQ(linesWith(dev->address(), "connect during teardown, waiting"), 2u);
}

// The profile's loop stopped (termination) while a teardown never ends: a
// connect that passed the closing check just before waits for the teardown
// with no timer left to poll with, and is answered at once, as a closed
// sensor answers.
TEST_F(ProfileTest, ConnectDuringTeardownOnStoppedLoopsIsAnsweredAtOnce) {
    auto dev = makeSensor("C0:00:00:00:01:0D", "Band", Layout::CommandFamily);
    Answers answers;
    auto profile = stuckInTeardown(dev, answers);
    ASSERT_EQ(profile->getState(), 4);
    // With the profile loop stopped, no timer can poll the teardown. The connect must still be
    // answered, within 2 s, with the failure text.
    profile->profileEventLoop()->stop();
    profile->connect(answers.make(3));
    ASSERT_TRUE(answers.waitFor(3, 2s)) << "never answered";
    const auto third = answers.all()[2];
    EXPECT_EQ(third.tag, 3);
    EXPECT_FALSE(third.ok);
    EXPECT_EQ(third.text, "Error: Connect failed");
}

// The drop report arriving 150 ms later ends the teardown. The waiting connect then opens a fresh
// link: state 3 and a second backend connect.
TEST_F(ProfileTest, ConnectDuringATeardownThatEndsConnectsAfterIt) {
    auto dev = makeSensor("C0:00:00:00:01:0C", "Band", Layout::CommandFamily);
    Answers answers;
    auto profile = stuckInTeardown(dev, answers);
    ASSERT_EQ(profile->getState(), 4);
    profile->connect(answers.make(3));
    std::this_thread::sleep_for(150ms);
    dev->drop_link();  // the late report of the drop
    ASSERT_TRUE(answers.waitFor(3));
    EXPECT_TRUE(answers.all()[2].ok);
    EXPECT_EQ(profile->getState(), 3);
    EXPECT_EQ(dev->count("connect"), 2u);
}

// Shutdown must answer the connect waiting on the teardown with some error text and close the
// device. A link drop reported afterwards must reach no delegate state.
TEST_F(ProfileTest, ShutdownSilencesTheDelegateAndAnswersWaitingCallers) {
    auto dev = makeSensor("C0:00:00:00:01:0D", "Band", Layout::CommandFamily);
    auto profile = profileFor(dev);
    Answers answers;
    profile->connect(answers.make(1));
    ASSERT_TRUE(answers.waitFor(1));
    dev->set_disconnect_fires_callback(false);
    profile->disconnect(answers.make(2));
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == 4; }));
    profile->connect(answers.make(3));  // waits for the teardown
    // The count of states heard is taken before shutdown, so any state that arrives later shows up
    // as a difference.
    const auto heard = delegate->heard().size();
    profile->shutdown();
    ASSERT_TRUE(answers.waitFor(3));
    EXPECT_FALSE(answers.all()[2].ok);
    // Searching backwards from position 0 only finds a match at the start, so this checks that the
    // text begins with "Error: ".
    EXPECT_EQ(answers.all()[2].text.rfind("Error: ", 0), 0u);
    EXPECT_TRUE(dev->closed());
    dev->drop_link();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(delegate->heard().size(), heard);
}

TEST_F(ProfileTest, WaitingConnectsAreAnsweredWhenTheProfileIsDestroyed) {
    auto dev = makeSensor("C0:00:00:00:01:0E", "Band", Layout::CommandFamily);
    auto profile = profileFor(dev);
    dev->close();  // the attempt hangs in state 1
    Answers answers;
    profile->connect(answers.make(1));
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == 1; }));
    profile->connect(answers.make(2));
    // The fixture's list also holds the profile, so it is cleared first; this reset then drops the
    // last test-side reference.
    profiles.clear();
    profile.reset();
    ASSERT_TRUE(answers.waitFor(2));
    for (const auto& a : answers.all()) {
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, "Error: Connect failed");
    }
}

// The address, name and profile name all contain relative path parts. The resulting log file must
// sit directly in the log folder, with no ".." and no slash in its file name.
TEST_F(ProfileTest, AddressAndNameNeverNameAFileOutsideTheLogFolder) {
    auto dev = makeSensor("../x", "a/../b", Layout::CommandFamily);
    auto profile = profileFor(dev, "../../evil/name");
    Answers answers;
    profile->connect(answers.make(1));
    ASSERT_TRUE(answers.waitFor(1));
    const std::string path = sensor::Logger::instance().profileLogPath("../x");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::path(path).parent_path(), logDir);
    EXPECT_EQ(std::filesystem::path(path).filename().string().find(".."), std::string::npos);
    EXPECT_EQ(std::filesystem::path(path).filename().string().find('/'), std::string::npos);
}

// The slow profile's connect is blocked in the backend while the fast profile connects; the fast
// one must still be answered first.
TEST_F(ProfileTest, OneSensorBlockingItsLoopDoesNotDelayAnother) {
    auto slow = makeSensor("C0:00:00:00:01:20", "Band", Layout::CommandFamily);
    auto fast = makeSensor("C0:00:00:00:01:21", "Band", Layout::CommandFamily);
    auto slowProfile = profileFor(slow);
    auto fastProfile = profileFor(fast);
    std::promise<void> release;
    auto gate = release.get_future().share();
    slow->on("connect", [gate](const SensorBLE::Testing::Call&) { gate.wait(); });
    Answers answers;
    slowProfile->connect(answers.make(1));
    ASSERT_TRUE(pollUntil([&] { return slowProfile->getState() == 1; }));
    fastProfile->connect(answers.make(2));
    const bool fastDone = answers.waitFor(1);
    // The gate is opened before the assertion, so a failed check cannot return with the slow loop
    // still blocked and stall teardown.
    release.set_value();
    ASSERT_TRUE(fastDone);
    EXPECT_EQ(answers.all()[0].tag, 2);
    ASSERT_TRUE(answers.waitFor(2));
}

}  // namespace
}  // namespace profiletest
