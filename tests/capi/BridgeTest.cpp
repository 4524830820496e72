// The handles and bridges of the C interface over profiles of our own: who
// gets which event, what a throwing callback costs, the auto-reconnect
// answer, re-binding without deadlock or lost to a lookup racing a replay,
// and destroy while events run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "../replay/ReplayClock.h"
#include "../replay/ReplayTestSupport.h"
#include "CApiHandles.h"
#include "CApiTexts.h"
#include "FakeProfile.h"
#include "FreshTempDir.h"
#include "PollUntil.h"
#include "SenProfileBridge.h"
#include "core/foundation/Logger.h"
#include "core/datapath/StreamRecord.h"
#include "core/replay/BinReplay.h"
#include "sensor/sensor.h"

using capitest::FakeProfile;
using sensor::capi::ControllerState;

namespace {

struct Seen {
    std::atomic<int> data{0};
    std::atomic<int> states{0};
    std::atomic<int> messages{0};
    std::atomic<int> reconnectAsks{0};
    sen_auto_reconnect_done_fn done = nullptr;
    void* context = nullptr;
};

void onData(void* user, sen_profile*, const sen_sensor_data*, size_t) { ++static_cast<Seen*>(user)->data; }
void onState(void* user, sen_profile*, int) { ++static_cast<Seen*>(user)->states; }
void onMessage(void* user, sen_profile*, const char*) { ++static_cast<Seen*>(user)->messages; }
void onStateThrows(void* user, sen_profile*, int state) {
    ++static_cast<Seen*>(user)->states;
    if (state == 1) throw std::runtime_error("callback broke");
}
void onReconnect(void* user, sen_profile*, bool, sen_auto_reconnect_done_fn done, void* context) {
    auto* seen = static_cast<Seen*>(user);
    seen->done = done;
    seen->context = context;
    ++seen->reconnectAsks;
}

sen_profile_callbacks fullTable() {
    sen_profile_callbacks table{};
    table.size = sizeof table;
    table.on_sensor_data = onData;
    table.on_state_changed = onState;
    table.on_message = onMessage;
    table.on_auto_reconnect = onReconnect;
    return table;
}

// One batch that carries samples.
struct Batch {
    sensor::StreamDescriptor stream;
    sensor::SensorSample samples[4];
    std::vector<sensor::SensorData> list() {
        stream.type = 8;
        stream.channelCount = 2;
        stream.batchSamples = 2;
        sensor::SensorData data;
        data.stream = &stream;
        data.samples = samples;
        return {data};
    }
};

// One log folder per process, so parallel test processes never share files.
std::filesystem::path logDirectory() { return testsupport::freshTempDir("capi_tests_"); }

std::string controllerLog() {
    auto& logger = sensor::Logger::instance();
    logger.waitIdleForTesting(std::chrono::milliseconds(2000));
    std::ifstream in(logger.controllerFileForTesting(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

struct BridgeTest : ::testing::Test {
    void SetUp() override {
        std::filesystem::create_directories(logDirectory());
        sensor::Logger::instance().setEnabled(true);
        sensor::Logger::instance().setFileOutput(true, logDirectory().string());
    }
    void TearDown() override {
        sensor::Logger::instance().waitIdleForTesting(std::chrono::milliseconds(2000));
        std::error_code ignored;
        std::filesystem::remove_all(logDirectory(), ignored);
    }

    std::shared_ptr<ControllerState> state = std::make_shared<ControllerState>();
    std::shared_ptr<FakeProfile> profile = std::make_shared<FakeProfile>("C0:5E:00:00:00:01");
    Seen seen;
};

TEST_F(BridgeTest, AShortTableInstallsOnlyTheMembersItCovers) {
    sen_profile* handle = sensor::capi::makeProfileHandle(state, profile);
    ASSERT_NE(handle, nullptr);
    sen_profile_callbacks table = fullTable();
    table.size = 16;  // size field, padding and on_sensor_data
    sen_profile_set_callbacks(handle, &table, &seen);

    Batch batch;
    profile->raise([&](auto& d, auto p) { d.onSensorData(p, batch.list()); });
    profile->raise([&](auto& d, auto p) { d.onStateChanged(p, 3); });
    profile->raise([&](auto& d, auto p) { d.onMessage(p, "hello"); });
    EXPECT_EQ(seen.data.load(), 1);
    EXPECT_EQ(seen.states.load(), 0);
    EXPECT_EQ(seen.messages.load(), 0);
}

TEST_F(BridgeTest, EmptyBatchesAndAClearedTableReachNoCallback) {
    sen_profile* handle = sensor::capi::makeProfileHandle(state, profile);
    sen_profile_callbacks table = fullTable();
    sen_profile_set_callbacks(handle, &table, &seen);
    profile->raise([&](auto& d, auto p) { d.onSensorData(p, {}); });
    EXPECT_EQ(seen.data.load(), 0);

    sen_profile_set_callbacks(handle, nullptr, &seen);
    EXPECT_FALSE(profile->hasDelegate());
    profile->raise([&](auto& d, auto p) { d.onStateChanged(p, 0); });
    EXPECT_EQ(seen.states.load(), 0);
}

TEST_F(BridgeTest, AThrowingCallbackIsReportedOnceAndTheNextEventArrives) {
    sen_profile* handle = sensor::capi::makeProfileHandle(state, profile);
    sen_profile_callbacks table{};
    table.size = sizeof table;
    table.on_state_changed = onStateThrows;
    sen_profile_set_callbacks(handle, &table, &seen);

    ::testing::internal::CaptureStderr();
    profile->raise([&](auto& d, auto p) { d.onStateChanged(p, 1); });
    profile->raise([&](auto& d, auto p) { d.onStateChanged(p, 3); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "trivox exception (details in sdk log)\n");
    EXPECT_EQ(seen.states.load(), 2);
    const std::string log = controllerLog();
    EXPECT_EQ(occurrences(log, "sdk exception in senGuardCallback: callback broke"), 1u) << log;
    EXPECT_EQ(occurrences(log, "[ERROR]"), 1u) << log;
    EXPECT_NE(log.find("[sen_capi]"), std::string::npos) << log;
}

TEST_F(BridgeTest, AStateQueryThatThrowsGivesFiveQuietly) {
    sen_profile* handle = sensor::capi::makeProfileHandle(state, profile);
    profile->throwOnState = true;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sen_profile_get_state(handle), 5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(BridgeTest, TheAutoReconnectAnswerCountsOnceFromAnyNumberOfCalls) {
    sen_profile* handle = sensor::capi::makeProfileHandle(state, profile);
    sen_profile_callbacks table = fullTable();
    sen_profile_set_callbacks(handle, &table, &seen);

    std::atomic<int> answers{0};
    std::atomic<bool> lastAnswer{false};
    profile->raise([&](auto& d, auto p) {
        d.onAutoReconnect(p, true, [&](bool handled) {
            ++answers;
            lastAnswer = handled;
        });
    });
    ASSERT_EQ(seen.reconnectAsks.load(), 1);
    ASSERT_NE(seen.done, nullptr);

    // Two threads at once, then a late third call: one answer in all.
    std::thread a([&] { seen.done(seen.context, true); });
    std::thread b([&] { seen.done(seen.context, false); });
    a.join();
    b.join();
    seen.done(seen.context, false);
    EXPECT_EQ(answers.load(), 1);
    EXPECT_EQ(sensor::capi::pendingAutoReconnectAnswers(), 0u);
}

TEST_F(BridgeTest, WithoutAnAutoReconnectMemberTheProfileIsAnsweredFalseAtOnce) {
    sen_profile* handle = sensor::capi::makeProfileHandle(state, profile);
    sen_profile_callbacks table = fullTable();
    table.on_auto_reconnect = nullptr;
    sen_profile_set_callbacks(handle, &table, &seen);
    int answers = 0;
    bool handled = true;
    profile->raise([&](auto& d, auto p) {
        d.onAutoReconnect(p, false, [&](bool value) {
            ++answers;
            handled = value;
        });
    });
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(handled);
}

// A profile may raise an event from setDelegate; the event looks the handle
// up in the registry, so re-binding must not hold the registry lock then.
TEST_F(BridgeTest, ReBindingToANewProfileMovesTheBridgeWithoutDeadlock) {
    sen_profile* handle = sensor::capi::makeProfileHandle(state, profile);
    sen_profile_callbacks table = fullTable();
    sen_profile_set_callbacks(handle, &table, &seen);

    auto replay = std::make_shared<FakeProfile>("C0:5E:00:00:00:01");
    replay->onSetDelegate = [&] { replay->raise([&](auto& d, auto p) { d.onStateChanged(p, 3); }); };
    std::promise<sen_profile*> rebound;
    auto result = rebound.get_future();
    std::thread([&, promise = std::move(rebound)]() mutable {
        promise.set_value(sensor::capi::makeProfileHandle(state, replay));
    }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "re-binding deadlocked";
    EXPECT_EQ(result.get(), handle);
    EXPECT_EQ(seen.states.load(), 1);
    EXPECT_FALSE(profile->hasDelegate());
    EXPECT_TRUE(replay->hasDelegate());
    EXPECT_EQ(handle->current(), replay);
}

// Setting the callbacks reads the handle's profile and installs the bridge
// on it in one step: a re-binding that arrives in between waits for it, and
// the bridge ends up on the new profile only.
TEST_F(BridgeTest, SettingCallbacksDuringAReBindingLeavesTheBridgeOnOneProfile) {
    sen_profile* handle = sensor::capi::makeProfileHandle(state, profile);
    auto replay = std::make_shared<FakeProfile>("C0:5E:00:00:00:01");
    std::future<sen_profile*> rebound;
    profile->beforeSetDelegate = [&] {
        rebound = std::async(std::launch::async, [&] { return sensor::capi::makeProfileHandle(state, replay); });
        // Gives a re-binding that is not held back the time to finish first.
        rebound.wait_for(std::chrono::milliseconds(300));
    };
    sen_profile_callbacks table = fullTable();
    sen_profile_set_callbacks(handle, &table, &seen);
    ASSERT_TRUE(rebound.valid());
    ASSERT_EQ(rebound.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "re-binding deadlocked";
    EXPECT_EQ(rebound.get(), handle);
    EXPECT_EQ(handle->current(), replay);
    EXPECT_TRUE(replay->hasDelegate());
    EXPECT_FALSE(profile->hasDelegate()) << "the bridge stayed on the old profile as well";
}

// While a replay runs under a sensor's address, looking the sensor up again
// (which hands the live profile to makeProfileHandle) keeps the handle on
// the replay; once the replay has finished the handle follows the live one.
TEST_F(BridgeTest, AHandleStaysOnItsRunningReplayUntilItFinishes) {
    const std::string address = "C0:5E:00:00:00:01";
    sen_profile* handle = sensor::capi::makeProfileHandle(state, profile);
    sen_profile_callbacks table = fullTable();
    sen_profile_set_callbacks(handle, &table, &seen);

    auto control = std::make_shared<sensor::BinReplay::Control>();
    control->profile = sensor::BinReplay::makeReplayProfile(sensor::BinReplay::replayDevice(address));
    auto& registry = sensor::BinReplay::registry();
    {
        std::lock_guard guard(registry.mutex);
        ASSERT_TRUE(registry.entries.emplace(address, control).second);
    }
    struct Unregister {
        std::string address;
        ~Unregister() {
            auto& r = sensor::BinReplay::registry();
            std::lock_guard guard(r.mutex);
            r.entries.erase(address);
        }
    } unregister{address};

    const std::shared_ptr<sensor::SensorProfile> replay = control->profile;
    EXPECT_EQ(sensor::capi::makeProfileHandle(state, replay), handle);
    EXPECT_EQ(handle->current(), replay);
    EXPECT_EQ(sensor::capi::makeProfileHandle(state, profile), handle);
    EXPECT_EQ(handle->current(), replay) << "a lookup took the handle off its running replay";
    EXPECT_FALSE(profile->hasDelegate());

    control->finished = true;
    EXPECT_EQ(sensor::capi::makeProfileHandle(state, profile), handle);
    EXPECT_EQ(handle->current(), profile);
    EXPECT_TRUE(profile->hasDelegate());
}

// A lookup of the live sensor and a new replay under its address re-point
// one handle at once, from a replay that has ended. The seam holds one of
// them between its decision and its write while the other re-points, in
// both orders: the running replay keeps the handle, its data reaches the
// application, and once it has ended the next lookup takes the handle back.
struct RaceOrder {
    const char* name;
    bool holdReplay;  // true: the lookup writes first; false: the replay does
};

void PrintTo(const RaceOrder& order, std::ostream* out) { *out << order.name; }

class ReplayMeetsLookup : public BridgeTest, public ::testing::WithParamInterface<RaceOrder> {
protected:
    void TearDown() override {
        sensor::capi::setRepointDecidedForTesting(nullptr);
        sensor::BinReplay::stopAll();
        if (clock) clock->runFree();
        EXPECT_TRUE(testsupport::pollUntil([&] { return !registered(); }, std::chrono::seconds(20)));
        sensor::BinReplay::setClockForTesting(nullptr);
        BridgeTest::TearDown();
    }
    std::shared_ptr<sensor::SensorProfileImpl> startReplay(const std::string& name, const capture_test::Bytes& bytes) {
        const std::string path = dir.file(name);
        capture_test::writeFile(path, bytes);
        std::string error;
        auto replay = sensor::BinReplay::start(path, address, false, 0, error);
        EXPECT_TRUE(replay) << error;
        return replay;
    }
    // Registered from start until the replay thread has finished.
    bool registered() {
        auto& registry = sensor::BinReplay::registry();
        std::lock_guard guard(registry.mutex);
        return registry.entries.count(address) > 0;
    }
    static capture_test::Bytes session(int packets) {
        using capture_test::record;
        capture_test::Bytes file = capture_test::concat(
            {record(capture_test::kHeader, 0, capture_test::headerPayload(1000, 1000 + 4 * packets)),
             record(capture_test::kConfig, 990, sensor::serializeBinConfig(replay_test::recordedSensor()))});
        for (int i = 1; i <= packets; ++i) {
            const auto r =
                record(capture_test::kData, 1000 + 4 * static_cast<std::uint64_t>(i), replay_test::eegPacket(i));
            file.insert(file.end(), r.begin(), r.end());
        }
        return file;
    }

    const std::string address = "C0:5E:00:00:00:01";  // the fixture's live profile
    capture_test::TempDir dir;
    std::shared_ptr<replay_test::SteppedClock> clock;  // holds the new replay running until stepped
};

TEST_P(ReplayMeetsLookup, TheRunningReplayKeepsTheHandle) {
    using sensor::BinReplay;
    using sensor::capi::makeProfileHandle;
    const std::shared_ptr<sensor::SensorProfile> live = profile;
    sen_profile* handle = makeProfileHandle(state, live);
    sen_profile_callbacks table = fullTable();
    sen_profile_set_callbacks(handle, &table, &seen);

    // A replay without data, on a clock that never waits: it ends at once.
    auto freeClock = std::make_shared<replay_test::SteppedClock>();
    freeClock->runFree();
    BinReplay::setClockForTesting(freeClock);
    const std::shared_ptr<sensor::SensorProfile> ended = startReplay("ended.bin", session(0));
    ASSERT_TRUE(ended);
    EXPECT_EQ(makeProfileHandle(state, ended), handle);
    ASSERT_TRUE(testsupport::pollUntil([&] { return !registered(); }));
    ASSERT_EQ(handle->current(), ended);

    clock = std::make_shared<replay_test::SteppedClock>();
    BinReplay::setClockForTesting(clock);
    const auto playing = startReplay("playing.bin", session(3));
    ASSERT_TRUE(playing);
    const std::shared_ptr<sensor::SensorProfile> replay = playing;

    const auto& held = GetParam().holdReplay ? replay : live;
    const auto& other = GetParam().holdReplay ? live : replay;
    std::atomic<bool> arrived{false}, release{false};
    sensor::capi::setRepointDecidedForTesting([&](const sensor::SensorProfile& target) {
        if (&target != held.get() || arrived.exchange(true)) return;
        testsupport::pollUntil([&] { return release.load(); }, std::chrono::seconds(10));
    });
    auto heldCall = std::async(std::launch::async, [&] { return makeProfileHandle(state, held); });
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } releaseOnExit{release};  // a failed assertion does not leave the held thread waiting
    ASSERT_TRUE(testsupport::pollUntil([&] { return arrived.load(); })) << "the held re-pointing never decided";
    EXPECT_EQ(makeProfileHandle(state, other), handle);
    release = true;
    EXPECT_EQ(heldCall.get(), handle);
    sensor::capi::setRepointDecidedForTesting(nullptr);

    ASSERT_TRUE(BinReplay::isRunning(address, replay.get()));
    EXPECT_EQ(handle->current(), replay) << "the running replay lost its handle to the lookup";
    EXPECT_FALSE(profile->hasDelegate()) << "the live profile holds the bridge during the replay";

    // Played to its end; each step of the clock waits until what was fed has been parsed.
    ASSERT_TRUE(clock->runUntil([&] { return !registered(); },
                                [&] { return playing->isRawQueueEmpty() && playing->isParserIdle(); }, 60000));
    EXPECT_GT(seen.data.load(), 0) << "the replay's data never reached the application";
    EXPECT_EQ(makeProfileHandle(state, live), handle);
    EXPECT_EQ(handle->current(), live) << "the handle stayed on the ended replay";
    EXPECT_TRUE(profile->hasDelegate());
}

INSTANTIATE_TEST_SUITE_P(BridgeTest, ReplayMeetsLookup,
                         ::testing::Values(RaceOrder{"LookupWritesFirst", true}, RaceOrder{"ReplayWritesFirst", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeTest, OneHandlePerAddressPerControllerHandle) {
    sen_profile* first = sensor::capi::makeProfileHandle(state, profile);
    EXPECT_EQ(sensor::capi::makeProfileHandle(state, profile), first);
    auto otherState = std::make_shared<ControllerState>();
    sen_profile* other = sensor::capi::makeProfileHandle(otherState, profile);
    EXPECT_NE(other, first);
    EXPECT_EQ(sensor::capi::findProfileHandle(*state, "C0:5E:00:00:00:01"), first);
    EXPECT_EQ(sensor::capi::findProfileHandle(*state, "C0:5E:00:00:00:02"), nullptr);
}

// Four profiles stream from their own threads while the controller handle
// goes away: nothing touches freed memory (run under ASan and TSan), and
// the events end.
TEST(BridgeDestroy, DestroyWhileFourProfilesStreamIsClean) {
    for (int round = 0; round < 20; ++round) {
        auto* ctrl = new sen_controller{std::make_shared<ControllerState>()};
        Seen seen;
        std::vector<std::shared_ptr<FakeProfile>> profiles;
        for (int i = 0; i < 4; ++i) {
            auto profile = std::make_shared<FakeProfile>("C0:5E:00:00:00:0" + std::to_string(i + 1));
            sen_profile* handle = sensor::capi::makeProfileHandle(ctrl->state, profile);
            sen_profile_callbacks table = fullTable();
            sen_profile_set_callbacks(handle, &table, &seen);
            profiles.push_back(profile);
        }
        std::atomic<bool> stop{false};
        std::vector<std::thread> streams;
        for (auto& profile : profiles)
            streams.emplace_back([&stop, profile] {
                Batch batch;
                while (!stop.load()) profile->raise([&](auto& d, auto p) { d.onSensorData(p, batch.list()); });
            });
        ASSERT_TRUE(testsupport::pollUntil([&] { return seen.data.load() > 40; }));
        sen_controller_destroy(ctrl);
        const int afterDestroy = seen.data.load();
        for (auto& profile : profiles) EXPECT_TRUE(testsupport::pollUntil([&] { return !profile->hasDelegate(); }));
        stop = true;
        for (auto& thread : streams) thread.join();
        // Destroy waited for the batches under way; none came after it.
        EXPECT_EQ(seen.data.load(), afterDestroy);
    }
}

}  // namespace

// The application frees its user data once destroy returns: a callback still
// running on another thread must have ended by then.
TEST(BridgeDestroy, DestroyWaitsForACallbackRunningOnAnotherThread) {
    auto* ctrl = new sen_controller{std::make_shared<ControllerState>()};
    auto profile = std::make_shared<FakeProfile>("C0:5E:00:00:00:01");
    sen_profile* handle = sensor::capi::makeProfileHandle(ctrl->state, profile);
    struct Slow {
        std::atomic<bool> inside{false}, release{false}, finished{false};
    } slow;
    sen_profile_callbacks table{};
    table.size = sizeof table;
    table.on_state_changed = [](void* user, sen_profile*, int) {
        auto* s = static_cast<Slow*>(user);
        s->inside = true;
        testsupport::pollUntil([&] { return s->release.load(); }, std::chrono::milliseconds(10000));
        s->finished = true;
    };
    sen_profile_set_callbacks(handle, &table, &slow);

    std::thread event([&] { profile->raise([](auto& d, auto p) { d.onStateChanged(p, 1); }); });
    ASSERT_TRUE(testsupport::pollUntil([&] { return slow.inside.load(); }));
    std::atomic<bool> destroyed{false};
    bool finishedFirst = false;
    std::thread destroyer([&] {
        sen_controller_destroy(ctrl);
        finishedFirst = slow.finished.load();
        destroyed = true;
    });
    EXPECT_FALSE(testsupport::pollUntil([&] { return destroyed.load(); }, std::chrono::milliseconds(200)));
    slow.release = true;
    destroyer.join();
    event.join();
    EXPECT_TRUE(finishedFirst);
}

// A request still pending in the core when its controller handle goes: its
// completion comes later and reaches the core, not the application, whose
// user data may be gone by then.
TEST(BridgeDestroy, ACompletionThatComesAfterDestroyIsNotDelivered) {
    auto* ctrl = new sen_controller{std::make_shared<ControllerState>()};
    auto profile = std::make_shared<FakeProfile>("C0:5E:00:00:00:01");
    profile->holdConnects = true;
    sen_profile* handle = sensor::capi::makeProfileHandle(ctrl->state, profile);
    std::atomic<int> answers{0};
    const sen_bool_result_fn count = [](void* user, bool, const char*) { ++*static_cast<std::atomic<int>*>(user); };
    sen_profile_connect(handle, count, &answers);
    sen_profile_connect(handle, count, &answers);
    auto held = profile->takeHeldConnects();
    ASSERT_EQ(held.size(), 2u);

    held[0](true, "");
    EXPECT_EQ(answers.load(), 1) << "an open handle hears its completion";
    sen_controller_destroy(ctrl);
    held[1](true, "");
    EXPECT_EQ(answers.load(), 1) << "a completion reached the application after destroy";
}

// A callback may destroy its own handle: it is not waited for (it would wait
// for itself), and the other events end.
TEST_F(BridgeTest, ACallbackDestroysItsOwnHandle) {
    auto* ctrl = new sen_controller{std::exchange(state, nullptr)};
    sen_profile* handle = sensor::capi::makeProfileHandle(ctrl->state, profile);
    struct Owner {
        sen_controller* ctrl;
        std::atomic<int> calls{0};
    } owner{ctrl};
    sen_profile_callbacks table{};
    table.size = sizeof table;
    table.on_state_changed = [](void* user, sen_profile*, int) {
        auto* o = static_cast<Owner*>(user);
        ++o->calls;
        sen_controller_destroy(std::exchange(o->ctrl, nullptr));
    };
    sen_profile_set_callbacks(handle, &table, &owner);

    auto done = std::async(std::launch::async, [&] {
        profile->raise([](auto& d, auto p) { d.onStateChanged(p, 1); });
        profile->raise([](auto& d, auto p) { d.onStateChanged(p, 2); });
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(owner.calls.load(), 1);
    EXPECT_FALSE(profile->hasDelegate());
    EXPECT_EQ(occurrences(controllerLog(), sensor::capi::textDestroyGaveUpWaiting()), 0u);
}

namespace {
std::vector<std::string> gLockReports;
void recordLockReport(const char* where, const std::string& held) {
    gLockReports.push_back(std::string(where) + " / " + held);
}
}  // namespace

// The lock rule is checked where the C interface calls the application: an
// event raised while the raising thread holds a lock of ours is reported
// with the lock's name; the same event raised freely is not.
TEST_F(BridgeTest, AnEventRaisedUnderALockOfOursIsReportedWithTheLocksName) {
    if (!sensor::LockRule::kChecked) GTEST_SKIP() << "built without lock checks";
    gLockReports.clear();
    const auto previous = sensor::LockRule::setReaction(&recordLockReport);
    sen_profile* handle = sensor::capi::makeProfileHandle(state, profile);
    sen_profile_callbacks table = fullTable();
    sen_profile_set_callbacks(handle, &table, &seen);

    profile->raise([&](auto& d, auto p) { d.onStateChanged(p, 3); });
    EXPECT_TRUE(gLockReports.empty());
    sensor::Mutex streams{"test.streams"};
    {
        std::lock_guard lock(streams);
        profile->raise([&](auto& d, auto p) { d.onStateChanged(p, 3); });
    }
    sensor::LockRule::setReaction(previous);
    EXPECT_EQ(seen.states.load(), 2);
    ASSERT_EQ(gLockReports.size(), 1u);
    EXPECT_EQ(gLockReports[0], "senGuardCallback / test.streams");
}
