// Synchronised start and stop of several virtual sensors.
#include <atomic>
#include <future>

#include "ControllerTexts.h"
#include "MessageTexts.h"
#include "MultiFixture.h"
#include "SyncWriteGate.h"

namespace multitest {
namespace {

// ---- first packets together ----------------------------------------------------------

// The steady-clock time of each sensor's first data notification on the air.
class FirstAir : public std::enable_shared_from_this<FirstAir> {
public:
    void attach(sim::SensorFirmware& firmware, int index) {
        // The tap keeps the recorder alive through shared_from_this, so a FirstAir must be owned
        // by a shared_ptr, as at its make_shared below. Only data notifications count, and
        // try_emplace keeps the first time seen for each index, ignoring later packets.
        firmware.setTap([self = shared_from_this(), index](const sim::Emission& e) {
            if (e.kind != sim::Emission::Kind::Notify || e.characteristic != sim::Characteristic::Data) return;
            std::lock_guard lock(self->mutex);
            self->first.try_emplace(index, std::chrono::steady_clock::now());
        });
    }
    // Returns a copy taken under the lock, so the caller can read it while taps still fire.
    std::map<int, std::chrono::steady_clock::time_point> times() {
        std::lock_guard lock(mutex);
        return first;
    }

private:
    std::mutex mutex;
    std::map<int, std::chrono::steady_clock::time_point> first;
};

// The test parameter is the number of sensors to start together.
class TogetherTest : public MultiTest, public ::testing::WithParamInterface<int> {};

TEST_P(TogetherTest, FirstPacketsArriveWithinTheSpreadBound) {
    const int n = GetParam();
    // The subscription family: its first notification after the start is data.
    auto profiles = readySensors(n, &sim::models::newHeadband, "8" + std::to_string(n));
    ASSERT_EQ(profiles.size(), static_cast<std::size_t>(n));
    auto air = std::make_shared<FirstAir>();
    for (int k = 0; k < n; ++k) air->attach(*sensors[k]->firmware(), k);

    // One attempt: the first session is the one measured.
    constexpr int kBoundMs = 50;
    // Times out after 5000 ms, allows a 50 ms spread, and makes one attempt.
    const MultiResult result = multiStart(profiles, 5000, kBoundMs, 1);
    ASSERT_EQ(result.size(), static_cast<std::size_t>(n));
    for (const auto& [address, entry] : result) EXPECT_EQ(entry, Entry(true, "")) << address;
    for (auto& profile : profiles) EXPECT_TRUE(profile->hasStartDataNotification());

    // What went on the air agrees with what the profiles measured.
    const auto times = air->times();
    ASSERT_EQ(times.size(), static_cast<std::size_t>(n));
    // Compares only the time points, so low and high are the earliest and latest first packets;
    // their difference is the measured spread.
    auto [low, high] = std::minmax_element(times.begin(), times.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
    // For example, first packets at t and t + 30 ms give a spread of 30, which is within 50.
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(high->second - low->second).count(), kBoundMs);

    const MultiResult stopped = multiStop(profiles);
    for (const auto& [address, entry] : stopped) EXPECT_EQ(entry, Entry(true, "")) << address;
    for (auto& profile : profiles) EXPECT_FALSE(profile->hasStartDataNotification());
    // Counted out once the completion has returned.
    EXPECT_TRUE(pollUntil([&] { return inFlight() == 0; }));
}

// Runs the test once with two sensors and once with four.
INSTANTIATE_TEST_SUITE_P(Sensors, TogetherTest, ::testing::Values(2, 4));

TEST_F(MultiTest, ASensorWithALateFirstPacketFailsTheSpreadCheck) {
    auto profiles = readySensors(2, &sim::models::newHeadband, "81");
    ASSERT_EQ(profiles.size(), 2u);
    // Only the second sensor is delayed, by 400 ms, so every attempt's spread is far above the
    // threshold.
    auto faults = sensors[1]->firmware()->streamFaults();
    faults.firstPacketDelayMs = 400;
    sensors[1]->firmware()->setStreamFaults(faults);

    // The threshold starts at 5 ms and doubles for the second attempt, so the final failure text
    // reads "> 10ms"; both sensors get that failure, not just the late one.
    const MultiResult result = multiStart(profiles, 5000, 5, 2);
    ASSERT_EQ(result.size(), 2u);
    for (const auto& [address, entry] : result) {
        EXPECT_FALSE(entry.first);
        // rfind with position 0 can match only at the start, so this checks that the text begins
        // with the dispersion message.
        EXPECT_EQ(entry.second.rfind(sensor::textDispersionTooWide(), 0), 0u) << entry.second;
        EXPECT_NE(entry.second.find("ms > 10ms"), std::string::npos) << entry.second;
    }
    // Started, stopped for the retry, started, stopped for good.
    for (int k = 0; k < 2; ++k) EXPECT_EQ(subscriptions(*sensors[k]->firmware()), "+-+-");
    for (auto& profile : profiles) EXPECT_FALSE(profile->hasStartDataNotification());
}

// ---- attempts and the spread threshold ----------------------------------------------------

struct AttemptCase {
    const char* name;
    // A negative threshold turns the spread check off, as the "no spread check" case shows.
    int threshold;
    // Zero or negative attempts act as a single attempt.
    int attempts;
    std::vector<int> spreads;  // measured spread of attempt 1, 2, ...
    bool ok;
    std::string failure;       // every sensor's text when not ok
    std::vector<bool> writes;  // switch writes each sensor gets
};

TEST_F(MultiTest, SpreadsAboveTheDoublingThresholdRetryUntilTheAttemptsRunOut) {
    auto profiles = readySensors(2, &sim::models::newPatch, "82");
    ASSERT_EQ(profiles.size(), 2u);
    // The threshold doubles each attempt: 5, 10, 20. In the first case, 9 > 5 fails attempt 1 and
    // 8 <= 10 passes attempt 2, so each sensor sees a start, a stop for the retry, then a start.
    // In the second case 25 > 20 fails the third and last attempt, and every attempt ends with a
    // stop.
    const std::vector<AttemptCase> cases = {
        {"second attempt passes", 5, 3, {9, 8}, true, "", {true, false, true}},
        {"three attempts fail", 5, 3, {9, 12, 25}, false, "first packet delay dispersion 25ms > 20ms",
         {true, false, true, false, true, false}},
        {"no attempts means one", 5, 0, {9}, false, "first packet delay dispersion 9ms > 5ms", {true, false}},
        {"negative attempts mean one", 5, -4, {9}, false, "first packet delay dispersion 9ms > 5ms", {true, false}},
        {"no spread check", -1, 3, {900}, true, "", {true}},
        {"equal to the threshold passes", 5, 1, {5}, true, "", {true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the traces makes switchWrites count only the writes of the current case.
        for (auto& s : sensors) s->firmware()->clearTrace();
        std::atomic<int> attempt{0};
        // The probe replaces the real measurement: attempt i (counted from 1) reports delays of
        // 100 and 100 plus that attempt's spread, so the computed dispersion equals the spread
        // given. at() throws if the library asks for more attempts than the case lists.
        SensorMultiSync::setFirstPacketProbeForTesting([&](const std::vector<sensor::MultiTarget>& targets, int i) {
            attempt = i;
            std::map<std::string, std::uint32_t> delays;
            const int spread = c.spreads.at(static_cast<std::size_t>(i - 1));
            delays[targets.at(0).address] = 100;
            delays[targets.at(1).address] = 100 + static_cast<std::uint32_t>(spread);
            return delays;
        });
        const MultiResult result = multiStart(profiles, 5000, c.threshold, c.attempts);
        ASSERT_EQ(result.size(), 2u);
        for (const auto& [address, entry] : result) EXPECT_EQ(entry, Entry(c.ok, c.failure)) << address;
        // The last attempt number seen equals the number of listed spreads, so no attempt was
        // skipped or added.
        EXPECT_EQ(attempt.load(), static_cast<int>(c.spreads.size()));
        for (auto& s : sensors) EXPECT_EQ(switchWrites(*s->firmware()), c.writes);
        // Only a successful start leaves sensors streaming; a failed one already ended with a
        // stop, as its writes show.
        if (c.ok) multiStop(profiles);
        for (auto& profile : profiles) EXPECT_FALSE(profile->hasStartDataNotification());
    }
    const std::string log = allLogs();
    EXPECT_NE(log.find("multi_start attempt 1 failed, restarting: first packet delay dispersion 9ms > 5ms"),
              std::string::npos);
    EXPECT_NE(log.find("multi_start attempt 2 failed, restarting: first packet delay dispersion 12ms > 10ms"),
              std::string::npos);
    EXPECT_NE(log.find("multi_start failed after 3 attempts: first packet delay dispersion 25ms > 20ms"),
              std::string::npos);
    // With attempts at 0, the failure is logged as "after 1 attempts", never "after 0".
    EXPECT_EQ(log.find("multi_start failed after 0 attempts"), std::string::npos) << "0 attempts act as 1";
    EXPECT_NE(log.find("multi_start failed after 1 attempts: first packet delay dispersion 9ms > 5ms"),
              std::string::npos);
}

TEST_F(MultiTest, AMissingFirstPacketFailsTheAttempt) {
    auto profiles = readySensors(2, &sim::models::newPatch, "83");
    ASSERT_EQ(profiles.size(), 2u);
    // Reports a delay only for the first target, so the second sensor counts as having sent no
    // first packet.
    SensorMultiSync::setFirstPacketProbeForTesting([](const std::vector<sensor::MultiTarget>& targets, int) {
        return std::map<std::string, std::uint32_t>{{targets.at(0).address, 40}};
    });
    const MultiResult result = multiStart(profiles, 5000, 5, 1);
    // The failure names only the sensor missing from the probe's map; both sensors still get that
    // same text.
    const std::string expected = "no first packet within 2.0s: [" + addressOf(profiles[1]) + "]";
    for (const auto& [address, entry] : result) EXPECT_EQ(entry, Entry(false, expected)) << address;
}

// ---- the automatic choice --------------------------------------------------------------

TEST(AutomaticSettings, OneModelGetsTheTightSettingsAnythingElseTheLooseOnes) {
    struct Case {
        std::vector<std::string> models;
        int timeout, threshold, attempts;
    };
    // Only a list whose entries are all the same non-empty model gets the tight settings of 30000
    // ms, a 5 ms threshold and 3 attempts. Mixed models, empty model strings, and an empty list
    // all get 60000 ms, no spread check and 5 attempts.
    const std::vector<Case> cases = {
        {{"M1", "M1"}, 30000, 5, 3},   {{"M1"}, 30000, 5, 3},         {{"M1", "M2"}, 60000, -1, 5},
        {{"", ""}, 60000, -1, 5},      {{"M1", ""}, 60000, -1, 5},    {{}, 60000, -1, 5},
    };
    for (const auto& c : cases) {
        const auto s = SensorMultiSync::automaticSettings(c.models);
        EXPECT_EQ(std::tie(s.timeoutMs, s.thresholdMs, s.maxAttempts), std::tie(c.timeout, c.threshold, c.attempts))
            << ::testing::PrintToString(c.models);
    }
}

// A timeout of 0 makes the multi start use the automatic settings instead of the threshold and
// attempts it is given.
TEST_F(MultiTest, ATimeoutOfZeroOverridesTheGivenThresholdAndAttempts) {
    auto same = readySensors(2, &sim::models::newPatch, "84");
    ASSERT_EQ(same.size(), 2u);
    auto other = readySensor(sim::models::newHeadband(), "C0:11:22:33:84:09");
    ASSERT_TRUE(other);
    SensorMultiSync::setFirstPacketProbeForTesting([](const std::vector<sensor::MultiTarget>& targets, int) {
        std::map<std::string, std::uint32_t> delays;
        std::uint32_t d = 10;
        // d grows by 100 before each use, so the two patches get 110 and 210 ms: a spread of 100
        // fails 5, 10 and 20 on all three automatic attempts. Three starts and three stops make 6
        // switch writes.
        for (const auto& t : targets) delays[t.address] = d += 100;
        return delays;
    });
    // One model: threshold 5 and 3 attempts, whatever was asked for.
    MultiResult result = multiStart(same, 0, 1000, 9);
    for (const auto& [address, entry] : result)
        EXPECT_EQ(entry, Entry(false, "first packet delay dispersion 100ms > 20ms")) << address;
    EXPECT_EQ(switchWrites(*sensors[0]->firmware()).size(), 6u);

    // Two models: no spread check.
    result = multiStart({same[0], other}, 0, 5, 1);
    for (const auto& [address, entry] : result) EXPECT_EQ(entry, Entry(true, "")) << address;
    EXPECT_TRUE(other->hasStartDataNotification());
    multiStop({same[0], other});
}

// ---- validation -------------------------------------------------------------------------

TEST_F(MultiTest, RefusedSensorsGetTheirEntryAndTheOthersGoOn) {
    auto ready = readySensor(sim::models::newPatch(), "C0:11:22:33:85:01");
    ASSERT_TRUE(ready);
    auto unconnected = scannedSensor("C0:11:22:33:85:02");
    ASSERT_TRUE(unconnected);
    auto uninitialised = scannedSensor("C0:11:22:33:85:03");
    ASSERT_TRUE(uninitialised && connect(uninitialised));
    // Not the registry's object, though one with its address is registered.
    auto impostor = std::make_shared<sensor::SensorProfileImpl>(
        SensorBLE::Peripheral(), sensor::makeBLEDevice("x", "C0:11:22:33:85:01", 0), nullptr);
    auto stranger = std::make_shared<sensor::SensorProfileImpl>(
        SensorBLE::Peripheral(), sensor::makeBLEDevice("y", "C0:11:22:33:85:09", 0), nullptr);

    Results results;
    // The ready sensor twice (one entry, one switch), then the refused ones.
    controller()->multiStartDataNotification({ready, nullptr, ready, unconnected, uninitialised, stranger}, 5000, -1,
                                             1, results.make());
    ASSERT_TRUE(results.waitFor(1));
    const MultiResult expected = {
        {"C0:11:22:33:85:01", {true, ""}},
        {"C0:11:22:33:85:02", {false, "Device not connected"}},
        {"C0:11:22:33:85:03", {false, "Not initialized"}},
        {"C0:11:22:33:85:09", {false, "Not registered"}},
    };
    EXPECT_EQ(results.first(), expected);
    EXPECT_EQ(switchWrites(*sensors[0]->firmware()), std::vector<bool>{true});

    const MultiResult stopped = multiStop({impostor, unconnected, ready});
    EXPECT_EQ(stopped, (MultiResult{{"C0:11:22:33:85:01", {false, "Not registered"}},
                                    {"C0:11:22:33:85:02", {false, "Device not connected"}}}))
        << "the impostor comes first and takes the address";
    const std::string log = allLogs();
    EXPECT_NE(log.find("multiStartDataNotification: unregistered sensor C0:11:22:33:85:09"), std::string::npos);
    // A stop logs the unconnected sensor as "not ready or not inited", while the start's result
    // for it read "Device not connected".
    EXPECT_NE(log.find("multiStopDataNotification: not ready or not inited C0:11:22:33:85:02"), std::string::npos);
    EXPECT_NE(log.find("multiStartDataNotification called: [C0:11:22:33:85:01, C0:11:22:33:85:01, "),
              std::string::npos);
}

TEST_F(MultiTest, ASensorWhoseOwnSwitchIsUnderWayIsRefused) {
    auto profiles = readySensors(2, &sim::models::newPatch, "86");
    ASSERT_EQ(profiles.size(), 2u);
    sim::CommandBehaviour slow;
    // A 1500 ms delay on the switch command keeps the sensor's own start in progress while the
    // multi start runs.
    slow.delayMs = 1500;
    sensors[0]->firmware()->setCommandBehaviour(0x4F, slow);
    Answers own;
    profiles[0]->startDataNotification(5000, own.make());
    // Waiting until the firmware has received the write makes sure the sensor's own start is under
    // way before the multi start checks it.
    ASSERT_TRUE(pollUntil([&] { return switchWrites(*sensors[0]->firmware()).size() == 1; }));

    const MultiResult result = multiStart(profiles, 5000, -1, 1);
    EXPECT_EQ(result.at(addressOf(profiles[0])), Entry(false, "Switch data transfer too fast"));
    EXPECT_EQ(result.at(addressOf(profiles[1])), Entry(true, ""));
    ASSERT_TRUE(own.waitFor(1));
    EXPECT_TRUE(own.first().ok) << "the sensor's own start goes on";
    EXPECT_NE(allLogs().find("multiStartDataNotification: already starting " + addressOf(profiles[0])),
              std::string::npos);
}

TEST_F(MultiTest, NothingToSwitchIsAnsweredWithoutAWorker) {
    auto unconnected = scannedSensor("C0:11:22:33:87:01");
    ASSERT_TRUE(unconnected);
    Results results;
    // Each completion is tagged 1 to 3 so the deliveries can be told apart.
    controller()->multiStartDataNotification({}, 5000, 5, 1, results.make(1));
    controller()->multiStartDataNotification({unconnected}, 5000, 5, 1, results.make(2));
    controller()->multiStopDataNotification({nullptr}, 5000, results.make(3));
    // Read right after the calls: none of the three was counted in flight, so none queued a
    // worker.
    EXPECT_EQ(inFlight(), 0);
    ASSERT_TRUE(results.waitFor(3));
    const auto all = results.all();
    EXPECT_EQ(all[0].result, MultiResult{});
    EXPECT_EQ(all[1].result, (MultiResult{{"C0:11:22:33:87:01", {false, "Device not connected"}}}));
    EXPECT_EQ(all[2].result, MultiResult{});
    std::thread::id callbackThread;
    controller()->callbackLoop()->runSync([&] { callbackThread = std::this_thread::get_id(); });
    // Even these immediate answers are delivered on the callback loop, not on the calling thread.
    for (const auto& d : all) EXPECT_EQ(d.thread, callbackThread) << "answered on the callback loop";
    EXPECT_EQ(inFlight(), 0);
}

// ---- one at a time ----------------------------------------------------------------------

TEST_F(MultiTest, ASecondOperationWaitsUntilTheFirstDeliversItsResult) {
    auto profiles = readySensors(2, &sim::models::newPatch, "88");
    ASSERT_EQ(profiles.size(), 2u);
    std::promise<void> release;
    auto released = release.get_future().share();
    // The probe waits on the shared future, holding the start's worker inside its first attempt
    // until release is set.
    SensorMultiSync::setFirstPacketProbeForTesting([released](const std::vector<sensor::MultiTarget>& targets, int) {
        released.wait();
        std::map<std::string, std::uint32_t> delays;
        for (const auto& t : targets) delays[t.address] = 50;
        return delays;
    });
    std::mutex orderMutex;
    std::vector<std::string> order;
    Results results;
    // The start's completion records whether the stop had already logged its call when the start
    // answered.
    controller()->multiStartDataNotification(profiles, 5000, 5, 1, [&](const MultiResult& r) {
        {
            std::lock_guard lock(orderMutex);
            // The queued stop's body ran on this thread, before this answer.
            order.push_back(allLogs().find("multiStopDataNotification called") != std::string::npos
                                ? "start answered after the stop began"
                                : "start answered before the stop began");
        }
        results.make(1)(r);
    });
    controller()->multiStopDataNotification(profiles, 5000, results.make(2));
    // The stop waits in the queue: nothing switched off, nothing answered.
    ASSERT_TRUE(pollUntil([&] { return inFlight() == 1; }));
    EXPECT_EQ(allLogs().find("multiStopDataNotification called"), std::string::npos);
    EXPECT_EQ(results.all().size(), 0u);

    release.set_value();
    ASSERT_TRUE(results.waitFor(2));
    const auto all = results.all();
    // Tag 1 before tag 2: the start's result is delivered before the stop's.
    EXPECT_EQ(all[0].tag, 1);
    EXPECT_EQ(all[1].tag, 2);
    for (const auto& [address, entry] : all[0].result) EXPECT_EQ(entry, Entry(true, "")) << address;
    for (const auto& [address, entry] : all[1].result) EXPECT_EQ(entry, Entry(true, "")) << address;
    EXPECT_EQ(order, std::vector<std::string>{"start answered after the stop began"});
    // Each sensor got exactly one start and one stop, so the queued stop ran once, after the
    // start.
    for (int k = 0; k < 2; ++k) EXPECT_EQ(switchWrites(*sensors[k]->firmware()), (std::vector<bool>{true, false}));
    ASSERT_TRUE(pollUntil([&] { return inFlight() == 0; }));
}

TEST_F(MultiTest, AnEmptyCompletionStartsNothingAndLetsTheNextOperationRun) {
    auto profiles = readySensors(1, &sim::models::newPatch, "89");
    ASSERT_EQ(profiles.size(), 1u);
    // An empty completion means the request is dropped; the stop that follows must neither wait
    // behind it nor find a sensor streaming.
    controller()->multiStartDataNotification(profiles, 5000, 5, 1, {});
    const MultiResult result = multiStop(profiles);
    EXPECT_EQ(result, (MultiResult{{addressOf(profiles[0]), {true, ""}}})) << "not streaming: ok without a command";
    EXPECT_TRUE(switchWrites(*sensors[0]->firmware()).empty());
}

TEST_F(MultiTest, AWorkerThatCannotStartAnswersAndFreesTheQueue) {
    auto profiles = readySensors(2, &sim::models::newPatch, "8A");
    ASSERT_EQ(profiles.size(), 2u);
    // Only the next worker start fails, so every sensor in this request gets the error and the
    // retry below runs normally.
    SensorMultiSync::failNextWorkerStartForTesting();
    MultiResult result = multiStart(profiles, 5000, -1, 1);
    for (const auto& [address, entry] : result)
        EXPECT_EQ(entry, Entry(false, "Error: multi-sensor worker could not start")) << address;
    EXPECT_EQ(result.size(), 2u);
    EXPECT_TRUE(pollUntil([&] { return inFlight() == 0; }));
    // The next request is not stuck behind the failed one.
    result = multiStart(profiles, 5000, -1, 1);
    for (const auto& [address, entry] : result) EXPECT_EQ(entry, Entry(true, "")) << address;
    multiStop(profiles);
}

// ---- restart of a streaming sensor ------------------------------------------------------

TEST_F(MultiTest, AStreamingSensorIsSwitchedOffFirstAndStartedWithTheOthers) {
    auto profiles = readySensors(2, &sim::models::newPatch, "8B");
    ASSERT_EQ(profiles.size(), 2u);
    Answers own;
    // The second sensor is already streaming from its own start before the multi start begins.
    profiles[1]->startDataNotification(5000, own.make());
    ASSERT_TRUE(own.waitFor(1) && own.first().ok);
    const MultiResult result = multiStart(profiles, 5000, -1, 1);
    for (const auto& [address, entry] : result) EXPECT_EQ(entry, Entry(true, "")) << address;
    EXPECT_EQ(switchWrites(*sensors[0]->firmware()), std::vector<bool>{true});
    // The streaming sensor is switched off and then started with the others, giving start, stop,
    // start; the idle sensor gets a single start.
    EXPECT_EQ(switchWrites(*sensors[1]->firmware()), (std::vector<bool>{true, false, true}));
    EXPECT_NE(allLogs().find("multi_start_notification restart (stop first): [" + addressOf(profiles[1]) + "]"),
              std::string::npos);
    multiStop(profiles);
}

// ---- the gate holds the switching thread, not the sensor's loop ----------------------------

TEST_F(MultiTest, WaitingAtTheGateNeitherBlocksTheLoopNorEatsTheCommandTimeout) {
    auto profile = readySensor(sim::models::newPatch(), "C0:11:22:33:8C:01");
    ASSERT_TRUE(profile);
    sim::CommandBehaviour slow;
    slow.delayMs = 300;
    sensors[0]->firmware()->setCommandBehaviour(0x4F, slow);
    // Two arrivals expected, one comes: the gate lets go after 1500 ms, longer
    // than the command's own 1000 ms time-out.
    auto gate = std::make_shared<sensor::SyncWriteGate>(2, 1500);
    Answers answers;
    // The synced start blocks at the gate, so it runs on a thread of its own to leave the test
    // free to check the loop.
    std::thread switching([&] { profile->startDataNotificationSynced(gate, 1000, answers.make()); });
    ASSERT_TRUE(pollUntil([&] { return gate->arrivedCount() == 1; }));
    // Meanwhile the sensor's loop answers other requests.
    Answers battery;
    // Adapts the battery callback to Answers: a level of zero or more counts as success.
    profile->getBatteryLevel(1000, [&](int level, const std::string& text) { battery.make()(level >= 0, text); });
    ASSERT_TRUE(battery.waitFor(1, 1000ms)) << "the profile loop is not held at the gate";
    // The battery request was answered while the gate was still closed.
    EXPECT_FALSE(gate->isReleased());
    ASSERT_TRUE(answers.waitFor(1));
    switching.join();
    // The start succeeds even though its time at the gate was longer than the 1000 ms command
    // time-out.
    EXPECT_TRUE(answers.first().ok) << answers.first().text;
    EXPECT_TRUE(profile->hasStartDataNotification());
}

}  // namespace
}  // namespace multitest
