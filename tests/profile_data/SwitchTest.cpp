// Switching a live profile's data stream on and off over the simulated
// radio, for both service families: admission and queued answers, the
// synchronised variants, failures of the switch command, the
// onDataTransferChanged rule, intake without a delegate, the restart of a
// stalled stream, a start that a disconnect overtakes and a stop that
// termination overtakes.
#include "Bounded.h"
#include "CommandTexts.h"
#include "DataFixture.h"
#include "MessageTexts.h"
#include "SyncWriteGate.h"

namespace datatest {
namespace {

struct SwitchFamily {
    const char* name;
    sim::SensorModel (*model)();
};

class BothFamilies : public DataTest, public ::testing::WithParamInterface<SwitchFamily> {};

TEST_P(BothFamilies, RepeatedStartsAndStopsAnswerWithoutTrafficAndReportOnlyChanges) {
    auto profile = readySensor(GetParam().model(), "C0:11:22:33:72:01");
    ASSERT_TRUE(profile);
    const auto tracedBefore = sensor->firmware()->trace().size();
    ASSERT_TRUE(start(profile).ok);
    EXPECT_TRUE(profile->hasStartDataNotification());
    ASSERT_TRUE(pollUntil([&] { return data->totalBatches() > 0; }, 10s)) << "data flows once started";

    const auto traced = sensor->firmware()->trace().size();
    const auto again = start(profile);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.text, "");
    EXPECT_EQ(sensor->firmware()->trace().size(), traced) << "a start while streaming sends nothing";
    EXPECT_GT(traced, tracedBefore);

    ASSERT_TRUE(stop(profile).ok);
    EXPECT_FALSE(profile->hasStartDataNotification());
    EXPECT_FALSE(sensor->firmware()->streaming());
    const auto second = stop(profile);
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.text, "");
    EXPECT_EQ(data->transfers(), (std::vector<bool>{true, false})) << "one event per change";
    EXPECT_TRUE(profile->isParserIdle());
    EXPECT_EQ(profile->rawQueueSize(), 0u);
}

TEST_P(BothFamilies, WithoutADelegateTheQueueDrainsAndALaterDelegateGetsData) {
    auto profile = readySensor(GetParam().model(), "C0:11:22:33:72:02");
    ASSERT_TRUE(profile);
    profile->setDelegate({});
    const auto before = profile->lastDecodeProgress();
    ASSERT_TRUE(start(profile).ok);
    ASSERT_TRUE(pollUntil([&] { return profile->lastDecodeProgress() > before && tap->count() > 20; }, 10s))
        << "packets are parsed with nobody listening";
    EXPECT_LT(profile->rawQueueSize(), 200u);
    EXPECT_EQ(data->totalBatches(), 0);
    profile->setDelegate(data);
    EXPECT_TRUE(pollUntil([&] { return data->totalBatches() > 0; }, 10s));
    EXPECT_EQ(profile->fallbackPacketCount(), 0u);
    EXPECT_TRUE(stop(profile).ok);
}

TEST_P(BothFamilies, SwitchTokensPassOverZeroWhenTheCounterWraps) {
    auto profile = readySensor(GetParam().model(), "C0:11:22:33:72:03");
    ASSERT_TRUE(profile);
    profile->setSwitchCounterForTesting(0xFFFFFFFFu);
    ASSERT_TRUE(start(profile).ok);
    EXPECT_EQ(profile->switchToken(), 1u);
    ASSERT_TRUE(stop(profile).ok);
    EXPECT_EQ(profile->switchToken(), 2u);
    EXPECT_TRUE(start(profile).ok) << "the switch was released, so the next one runs";
}

TEST_P(BothFamilies, ASynchronisedStartWritesThroughItsGate) {
    auto profile = readySensor(GetParam().model(), "C0:11:22:33:72:04");
    ASSERT_TRUE(profile);
    auto gate = std::make_shared<sensor::SyncWriteGate>(1, 1000);
    Answers answers;
    profile->startDataNotificationSynced(gate, 0, answers.make());
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_TRUE(answers.first().ok) << answers.first().text;
    EXPECT_TRUE(profile->hasStartDataNotification());
    Answers stopped;
    profile->stopDataNotificationSynced(std::make_shared<sensor::SyncWriteGate>(1, 1000), 0, stopped.make());
    ASSERT_TRUE(stopped.waitFor(1));
    EXPECT_TRUE(stopped.first().ok);
    EXPECT_FALSE(profile->hasStartDataNotification());
}

TEST_P(BothFamilies, ALostLinkEndsTheTransfer) {
    auto profile = readySensor(GetParam().model(), "C0:11:22:33:72:05");
    ASSERT_TRUE(profile);
    profile->setAutoReconnect(false);  // a reconnection could bring the link back before the test sees it gone
    ASSERT_TRUE(start(profile).ok);
    sensor->firmware()->dropLink();
    // The backend's own disconnect may wait up to 5 s for the radio to confirm.
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == 0; }, 15s));
    EXPECT_FALSE(profile->hasStartDataNotification());
    EXPECT_EQ(data->transfers(), (std::vector<bool>{true, false}));
    EXPECT_EQ(start(profile).text, sensor::textErrorPleaseConnectFirst());
}

// Packets a session left in the fallback (its queue overflowed and it
// stopped before they were given back) never reach the next session.
TEST_P(BothFamilies, ANewSessionStartsWithNothingOfTheOneBefore) {
    auto profile = readySensor(GetParam().model(), "C0:11:22:33:72:06");
    ASSERT_TRUE(profile);
    ASSERT_TRUE(start(profile).ok);
    ASSERT_TRUE(pollUntil([&] { return tap->count() > 10 && data->totalBatches() > 0; }, 10s));
    ASSERT_TRUE(stop(profile).ok);
    for (const auto& old : tap->all()) profile->parkRefusedPacketForTesting(dax::bytearray(old), -1);

    const auto before = data->totalBatches();
    ASSERT_TRUE(start(profile).ok);
    EXPECT_EQ(profile->fallbackPacketCount(), 0u);
    ASSERT_TRUE(pollUntil([&] { return data->totalBatches() > before + 20; }, 10s));
    ASSERT_TRUE(stop(profile).ok);
    EXPECT_EQ(allLogs().find("recovered one packet into raw queue"), std::string::npos);
    EXPECT_TRUE(data->messagesHeard().empty()) << data->messagesHeard().front();
}

INSTANTIATE_TEST_SUITE_P(Families, BothFamilies,
                         ::testing::Values(SwitchFamily{"command", &sim::models::newPatch},
                                           SwitchFamily{"subscription", &sim::models::newHeadband}),
                         [](const ::testing::TestParamInfo<SwitchFamily>& info) { return std::string(info.param.name); });

// ---- the command family's switch command --------------------------------------------

TEST_F(DataTest, RequestsArrivingDuringASwitchGetTheStateItLeaves) {
    auto profile = readySensor(sim::models::newPatch(), "C0:11:22:33:72:11");
    ASSERT_TRUE(profile);
    sim::CommandBehaviour slow;
    slow.delayMs = 200;
    sensor->firmware()->setCommandBehaviour(0x4F, slow);
    Answers answers;
    profile->startDataNotification(0, answers.make(1));
    profile->startDataNotification(0, answers.make(2));
    profile->stopDataNotification(0, answers.make(3));
    Answers tooFast;
    profile->startDataNotificationSynced(std::make_shared<sensor::SyncWriteGate>(2, 100), 0, tooFast.make());
    ASSERT_TRUE(tooFast.waitFor(1));
    EXPECT_FALSE(tooFast.first().ok);
    EXPECT_EQ(tooFast.first().text, sensor::textSwitchDataTransferTooFast());

    ASSERT_TRUE(answers.waitFor(3));
    std::map<int, std::pair<bool, std::string>> byTag;
    for (const auto& a : answers.all()) byTag[a.tag] = {a.ok, a.text};
    EXPECT_EQ(byTag[1], std::make_pair(true, std::string()));
    EXPECT_EQ(byTag[2], std::make_pair(true, std::string())) << "a queued start shares the success";
    EXPECT_EQ(byTag[3], std::make_pair(false, std::string())) << "a queued stop hears that data is on";
    EXPECT_EQ(switchMasks().size(), 1u) << "queued requests send nothing";
    EXPECT_TRUE(profile->hasStartDataNotification());
}

TEST_F(DataTest, RefusedOrUnansweredSwitchCommandsFailTheRequest) {
    auto profile = readySensor(sim::models::newPatch(), "C0:11:22:33:72:12");
    ASSERT_TRUE(profile);
    sim::CommandBehaviour refused;
    refused.status = 3;
    sensor->firmware()->setCommandBehaviour(0x4F, refused);
    auto failed = start(profile);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, sensor::textStartdatanotificationError());
    EXPECT_FALSE(profile->hasStartDataNotification());

    // No reply at all within CMD_TIMEOUT_MS (a time-out below 1 uses it).
    sensor::ControllerParams::set("CMD_TIMEOUT_MS", 200);
    sim::CommandBehaviour silent;
    silent.noReply = true;
    sensor->firmware()->setCommandBehaviour(0x4F, silent);
    failed = start(profile, 0);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, sensor::textStartdatanotificationError());
    EXPECT_TRUE(data->transfers().empty()) << "data transfer never went on";

    sensor->firmware()->clearCommandBehaviours();
    ASSERT_TRUE(start(profile).ok);
    sensor->firmware()->setCommandBehaviour(0x4F, refused);
    const auto stopped = stop(profile);
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.text, sensor::textStopError());
    EXPECT_FALSE(profile->hasStartDataNotification()) << "the stream counts as stopped";
    EXPECT_EQ(data->transfers(), (std::vector<bool>{true, false}));
}

// The application terminates from inside onSensorData while a stop of the
// command family waits for the data path to drain: the drain waits for the
// very thread that terminates, and termination waits for the profile loop
// that drains. Shutdown wakes the drain, so neither waits out its limit.
class TerminatingListener : public DataListener {
public:
    void onSensorData(std::shared_ptr<sensor::SensorProfile> profile,
                      const std::vector<sensor::SensorData>& batches) override {
        DataListener::onSensorData(profile, batches);
        if (!armed.exchange(false)) return;
        inside = true;
        // Held until the stop drains, as a slow application would be.
        pollUntil([&] { return released.load(); }, 60s);
        if (auto target = terminates.lock()) target->shutdown();
        terminated = true;
    }
    std::weak_ptr<sensor::SensorProfileImpl> terminates;
    std::atomic<bool> armed{false}, inside{false}, released{false}, terminated{false};
};

TEST_F(DataTest, TerminationFromOnSensorDataEndsADrainingStopAtOnce) {
    auto terminating = std::make_shared<TerminatingListener>();
    data = terminating;
    listener = terminating;
    auto profile = readySensor(sim::models::newPatch(), "C0:11:22:33:72:13");
    ASSERT_TRUE(profile);
    // A drain limit no prompt end can be mistaken for, looked at again only
    // as rarely: the stop ends early only when shutdown wakes it.
    struct DrainLimit {
        DrainLimit() { sensor::SensorProfileImpl::setDrainWaitForTesting(60000, 60000); }
        ~DrainLimit() { sensor::SensorProfileImpl::setDrainWaitForTesting(kDrainLimitMs, kDrainPollMs); }
    } drainLimit;
    terminating->terminates = profile;
    ASSERT_TRUE(start(profile).ok);
    ASSERT_TRUE(pollUntil([&] { return data->totalBatches() > 0; }, 10s));
    terminating->armed = true;
    ASSERT_TRUE(pollUntil([&] { return terminating->inside.load(); }, 10s));

    // Its answer waits in the channel behind the held data thread: the
    // command times out and the stop goes on to drain.
    auto stopped = std::make_shared<Answers>();
    profile->stopDataNotification(300, [stopped, answer = stopped->make()](bool ok, const std::string& text) {
        answer(ok, text);
    });
    std::string timedOut = sensor::textCmdTimeoutFormat();
    timedOut.resize(timedOut.find('{'));
    EXPECT_TRUE(pollUntil([&] { return allLogs().find(timedOut) != std::string::npos; }, 10s));
    terminating->released = true;

    EXPECT_TRUE(stopped->waitFor(1, 20s)) << "the stop waited out its drain";
    EXPECT_TRUE(pollUntil([&] { return terminating->terminated.load(); }, 20s)) << "termination waited for the stop";
    EXPECT_FALSE(profile->hasStartDataNotification());
    EXPECT_EQ(allLogs().find(sensor::textStopdatanotificationDrainTimedOut()), std::string::npos);
}

TEST_F(DataTest, AProfileThatIsNotReadyRefusesToStart) {
    sensor = addSensor(sim::models::newPatch(), "C0:11:22:33:72:13");
    auto profile = profileOf("C0:11:22:33:72:13");
    ASSERT_TRUE(profile);
    const auto refused = start(profile);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, sensor::textErrorPleaseConnectFirst());
    EXPECT_TRUE(stop(profile).ok) << "nothing streams, so a stop has nothing to do";
}

// A start subscribes on the caller's thread while a disconnect tears the
// link down on the profile's loop. The start is held inside its CCCD write
// until the teardown is over, round after round on one sensor: it must end
// in the answer for a link that is gone, and never use the torn-down link's
// GATT tree.
TEST_F(DataTest, AStartThatADisconnectOvertakesAsksForAConnection) {
    const std::string address = "C0:11:22:33:72:19";
    auto profile = readySensor(sim::models::newHeadband(), address);
    ASSERT_TRUE(profile);
    const sim::FaultScope dataCharacteristic{sim::parseAddress(address),
                                             sim::Uuid(sensor::textF000ffe204514000B000000000000000())};
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            ASSERT_TRUE(connect(profile));
            const auto init = runInit(profile, 1);
            ASSERT_TRUE(init.ok) << init.text;
        }
        auto hold = std::make_shared<sim::OperationHold>();
        radio().injectFault(sim::Op::WriteCccd, sim::Fault::held(hold).times(1), dataCharacteristic);
        Answers answers;
        std::thread starter([&] { profile->startDataNotification(0, answers.make()); });
        testsupport::finishesWithin(20s, "a start overtaken by a disconnect", [&] {
            EXPECT_TRUE(hold->waitHeld());
            EXPECT_TRUE(disconnect(profile));
            hold->release();
            starter.join();
        });
        ASSERT_TRUE(answers.waitFor(1));
        EXPECT_FALSE(answers.first().ok);
        EXPECT_EQ(answers.first().text, sensor::textErrorPleaseConnectFirst());
        EXPECT_FALSE(profile->hasStartDataNotification());
        EXPECT_EQ(profile->getState(), 0);
    }
}

// The disconnect runs to its end after the start's last look at the link
// and before the stream begins: the start must still see the link gone,
// leave nothing streaming on it and ask for a connection; a start while
// disconnected is refused, and after a reconnection a start streams again.
TEST_F(DataTest, AStartWhoseLinkGoesJustBeforeTheStreamBeginsLeavesNothingStreaming) {
    const std::string address = "C0:11:22:33:72:22";
    auto profile = readySensor(sim::models::newHeadband(), address);
    ASSERT_TRUE(profile);
    struct ClearHook {
        ~ClearHook() { sensor::SensorProfileImpl::setBeforeStreamBeginForTesting({}); }
    } clearHook;
    std::atomic<int> disconnects{0};
    sensor::SensorProfileImpl::setBeforeStreamBeginForTesting([&] {
        if (disconnects.fetch_add(1) == 0) {
            EXPECT_TRUE(disconnect(profile));
        }
    });
    Answers answers;
    testsupport::finishesWithin(20s, "a start whose link goes before the stream begins", [&] {
        std::thread starter([&] { profile->startDataNotification(0, answers.make()); });
        starter.join();
    });
    sensor::SensorProfileImpl::setBeforeStreamBeginForTesting({});
    ASSERT_EQ(disconnects.load(), 1) << "the start reached the begin of its stream once";
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_FALSE(answers.first().ok);
    EXPECT_EQ(answers.first().text, sensor::textErrorPleaseConnectFirst());
    EXPECT_FALSE(profile->hasStartDataNotification());
    EXPECT_EQ(profile->getState(), 0);
    const auto transfers = data->transfers();
    EXPECT_TRUE(transfers.empty() || !transfers.back()) << "the application is not left told data flows";

    const auto whileDown = start(profile);
    EXPECT_FALSE(whileDown.ok);
    EXPECT_EQ(whileDown.text, sensor::textErrorPleaseConnectFirst());
    EXPECT_FALSE(profile->hasStartDataNotification());

    ASSERT_TRUE(connect(profile));
    const auto init = runInit(profile, 1);
    ASSERT_TRUE(init.ok) << init.text;
    const auto batches = data->totalBatches();
    ASSERT_TRUE(start(profile).ok);
    EXPECT_TRUE(pollUntil([&] { return data->totalBatches() > batches; }, 10s)) << "data flows after reconnecting";
    EXPECT_TRUE(stop(profile).ok);
}

TEST_F(DataTest, AStreamWhoseIndicesStayBrokenIsRestarted) {
    sensor::SensorProfileImpl::setStallRestartMsForTesting(150);
    auto profile = readySensor(sim::models::newPatch(), "C0:11:22:33:72:14");
    ASSERT_TRUE(profile);
    sim::StreamFaults faults;
    faults.indexGapEvery = 1;  // every packet jumps far ahead: nothing ever lines up
    faults.indexGapSize = 150;
    sensor->firmware()->setStreamFaults(faults);
    ASSERT_TRUE(start(profile).ok);
    // The restart stops (mask 0) and starts again.
    ASSERT_TRUE(pollUntil(
        [&] {
            const auto masks = switchMasks();
            return masks.size() >= 3 && masks[1] == 0 && masks[2] != 0;
        },
        10s));
    sensor->firmware()->setStreamFaults({});
    EXPECT_TRUE(pollUntil(
        [&] {
            return !profile->isStreamRestartInProgress() && profile->stallSinceMs() == 0 &&
                   profile->hasStartDataNotification();
        },
        10s));
    EXPECT_TRUE(stop(profile).ok);
}

}  // namespace
}  // namespace datatest

namespace datatest {
namespace {

// The mask the subscription family is sent at initialisation may be 0 (no
// stream switched on); the sensor accepting it is a success, not a failure.
TEST_F(DataTest, AnAcceptedMaskOfZeroIsASuccess) {
    sim::SensorModel model = sim::models::newHeadband();
    model.featureMap = 0x1;  // no stream, bit 31 clear: the mask is 0
    sensor = addSensor(model, "C0:11:22:33:72:21");
    auto profile = profileOf("C0:11:22:33:72:21");
    ASSERT_TRUE(profile && connect(profile));
    const auto init = runInit(profile, 1);
    EXPECT_TRUE(init.ok) << init.text;
    EXPECT_EQ(profile->getNotifySwitchMask(), 0u);
    EXPECT_EQ(switchMasks(), (std::vector<std::uint32_t>{0}));
}

}  // namespace
}  // namespace datatest

namespace datatest {
namespace {

// A shared channel cut into small pieces, merged, salted with noise and
// carrying corrupt frames: replies still reach the command channel, data
// still flows, and every corrupt data frame is reported as a loss.
TEST_F(DataTest, ARoughSharedChannelStillCarriesRepliesDataAndLossReports) {
    auto profile = readySensor(sim::models::newPatch(), "C0:11:22:33:72:31");
    ASSERT_TRUE(profile);
    sim::StreamFaults faults;
    faults.splitChunk = 7;
    faults.mergeFrames = 3;
    faults.noise.every = 5;
    faults.badCheck.every = 40;
    sensor->firmware()->setStreamFaults(faults);
    ASSERT_TRUE(start(profile).ok);
    ASSERT_TRUE(pollUntil(
        [&] {
            for (const auto& m : data->messagesHeard())
                if (m.rfind("MSG|LOST SAMPLE|MAC|C0:11:22:33:72:31|TYPE|", 0) == 0) return data->totalBatches() > 50;
            return false;
        },
        10s));
    const auto stopped = stop(profile);
    EXPECT_TRUE(stopped.ok) << "the stop's reply came through the noise: " << stopped.text;
    bool placeholders = false;
    for (int type = 1; type <= 24; ++type)
        for (const auto& s : data->samplesOf(type)) placeholders = placeholders || s.lost == 1;
    EXPECT_TRUE(placeholders) << "lost packets leave placeholder samples";
}

// Loss reports reach onMessage under the stream mutex, as samples reach
// onSensorData: a delegate that stops and starts its own stream from there
// is refused the same way instead of stalling the data loop for good.
class SwitchOnLossListener : public DataListener {
public:
    void onMessage(std::shared_ptr<sensor::SensorProfile> profile, const std::string& text) override {
        DataListener::onMessage(profile, text);
        if (switched.exchange(true)) return;
        profile->stopDataNotification(0, record());
        profile->startDataNotification(0, record());
    }
    sensor::ProfileCompletion record() {
        return [this](bool ok, const std::string& answer) {
            std::lock_guard lock(mutex);
            answers.emplace_back(ok, answer);
        };
    }
    std::vector<std::pair<bool, std::string>> heard() {
        std::lock_guard lock(mutex);
        return answers;
    }
    std::atomic<bool> switched{false};

private:
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> answers;
};

TEST_F(DataTest, AStopAndStartFromALossReportAreRefusedAndTheStreamGoesOn) {
    auto switching = std::make_shared<SwitchOnLossListener>();
    data = switching;
    listener = switching;
    auto profile = readySensor(sim::models::newHeadband(), "C0:11:22:33:72:51");
    ASSERT_TRUE(profile);
    sim::StreamFaults faults;
    faults.loss.every = 10;
    sensor->firmware()->setStreamFaults(faults);
    ASSERT_TRUE(start(profile).ok);
    EXPECT_TRUE(pollUntil([&] { return switching->heard().size() == 2; }, 10s));
    for (const auto& [ok, text] : switching->heard()) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(text, sensor::textHiddenForSwitchInDelivery());
    }
    const int before = data->totalBatches();
    EXPECT_TRUE(pollUntil([&] { return data->totalBatches() > before; }, 10s)) << "the stream still flows";
    // Once the profile closes, its processing loop leaves the data loop free;
    // a loop stuck inside the report never runs another task.
    testsupport::finishesWithin(10s, "the data loop after the loss report", [&] {
        profile->shutdown();
        profile->dataEventLoop()->runSync([] {});
    });
}

}  // namespace
}  // namespace datatest

#include "../replay/ReplayTestSupport.h"
#include "BinReplay.h"

namespace datatest {
namespace {

// A replayed stream plays what was recorded: a gap in its indices that never
// closes is not a sensor to restart, and no restart is tried or logged.
TEST_F(DataTest, AReplayedStreamWithAStallIsNotRestarted) {
    sensor::SensorProfileImpl::setStallRestartMsForTesting(1);
    auto profile = sensor::BinReplay::makeReplayProfile(sensor::BinReplay::replayDevice("C0:11:22:33:72:41"));
    profile->startReplayEventLoops();
    profile->applyReplaySession(replay_test::recordedSensor(), 1000);
    profile->schedulePacketProcessing();
    profile->enqueueRawPacket(replay_test::eegPacket(5));
    profile->enqueueRawPacket(replay_test::eegPacket(150));  // far ahead: parked, the stall begins
    ASSERT_TRUE(pollUntil([&] { return profile->stallSinceMs() != 0; }));
    // The processing loop keeps turning (each turn checks for a stall).
    EXPECT_FALSE(pollUntil(
        [&] { return allLogs().find(sensor::textHiddenForSessionD()) != std::string::npos; }, 300ms));
    EXPECT_FALSE(profile->isStreamRestartInProgress());
    profile->endReplaySession();
}

}  // namespace
}  // namespace datatest
