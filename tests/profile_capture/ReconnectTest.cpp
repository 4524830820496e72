// Automatic reconnection over an in-memory sensor: attempts after a drop,
// giving up, stale timers, the forced reconnect of a half-dead link and the
// delegate's onAutoReconnect handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "Bounded.h"
#include "CaptureFiles.h"
#include "CaptureRecovery.h"
#include "LibraryThreads.h"
#include "ProfileFixture.h"

namespace profiletest {
namespace {

using Timing = sensor::SensorProfileImpl::SupervisionTiming;

// A delegate that answers onAutoReconnect as told and hears messages.
class HandshakeDelegate : public RecordingDelegate {
public:
    // Hold: stays inside the callback until release(), then says yes.
    enum class Answer { Yes, No, Throw, Never, Hold };
    std::atomic<Answer> answer{Answer::No};
    std::atomic<int> asked{0};
    std::function<void(bool)> kept;  // Never: held, not called

    void onAutoReconnect(std::shared_ptr<sensor::SensorProfile>, bool, std::function<void(bool)> done) override {
        ++asked;
        switch (answer.load()) {
        case Answer::Yes: done(true); break;
        case Answer::No: done(false); break;
        case Answer::Throw: throw std::runtime_error("delegate failed");
        case Answer::Never: {
            std::lock_guard lock(mutex);
            kept = std::move(done);
            break;
        }
        case Answer::Hold: {
            std::unique_lock lock(mutex);
            releasedChanged.wait(lock, [&] { return released; });
            lock.unlock();
            done(true);
            break;
        }
        }
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        releasedChanged.notify_all();
    }
    void onMessage(std::shared_ptr<sensor::SensorProfile>, const std::string& message) override {
        std::lock_guard lock(mutex);
        messages.push_back(message);
    }
    std::vector<std::string> heardMessages() {
        std::lock_guard lock(mutex);
        return messages;
    }

private:
    std::mutex mutex;
    std::condition_variable releasedChanged;
    bool released = false;
    std::vector<std::string> messages;
};

class Reconnect : public ProfileTest {
protected:
    void SetUp() override {
        ProfileTest::SetUp();
        root = std::filesystem::path(::testing::TempDir()) / ("reconnect-root-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        sensor::capture_files::setTempRootForTesting(root.string());
        Timing fast;
        fast.tickMs = 20;
        fast.probeSilenceMs = 200;
        fast.probeRetryMs = 50;
        fast.probeOkMs = 300;
        fast.probeTimeoutMs = 50;
        fast.recoveryWatchMs = 60000;  // the watch test shortens it
        fast.workerPollMs = 5;
        fast.handshakePolls = 40;
        sensor::SensorProfileImpl::setSupervisionTimingForTesting(fast);
        sensor::ControllerParams::set("CONNECT_TIMEOUT_MS", 200);
        delegate = handshake;
    }
    void TearDown() override {
        ProfileTest::TearDown();
        sensor::SensorProfileImpl::setSupervisionTimingForTesting(Timing{});
        sensor::capture_files::setTempRootForTesting({});
        std::filesystem::remove_all(root);
    }
    std::shared_ptr<sensor::SensorProfileImpl> ready(const std::shared_ptr<TestPeripheralImpl>& dev) {
        auto profile = profileFor(dev);
        profile->connect(answers.make(1));
        EXPECT_TRUE(pollUntil([&] { return profile->getState() == sensor::kStateReady; }));
        return profile;
    }

    std::shared_ptr<HandshakeDelegate> handshake = std::make_shared<HandshakeDelegate>();
    Answers answers;
    std::filesystem::path root;
};

TEST_F(Reconnect, ADroppedLinkComesBackAndTheCountersReset) {
    auto dev = makeSensor("D0:00:00:00:00:01", "Band", Layout::SubscriptionFamily);
    auto profile = ready(dev);
    dev->drop_link();
    ASSERT_TRUE(pollUntil([&] { return dev->count("connect") == 2 && profile->getState() == sensor::kStateReady; }));
    ASSERT_TRUE(pollUntil([&] { return !profile->isReconnectScheduled(); }));
    EXPECT_EQ(profile->reconnectAttemptCount(), 0);
    EXPECT_EQ(linesWith(dev->address(), "device disconnected unexpectedly"), 1u);
    EXPECT_EQ(linesWith(dev->address(), "scheduling auto reconnect attempt 1/5"), 1u);
    EXPECT_EQ(linesWith(dev->address(), "auto reconnect: connecting"), 1u);
    // Nothing was streaming: there is no session to recover.
    EXPECT_EQ(handshake->asked.load(), 0);
}

// A request still waiting on the dropped link's channel is answered when
// the new link replaces that channel. Its completion calls back into the
// profile; the reconnection must still finish and shutdown must return.
TEST_F(Reconnect, ACompletionOfTheOldLinkThatCallsBackDoesNotStallTheNewLink) {
    auto dev = makeSensor("D0:00:00:00:00:0B", "Band", Layout::SubscriptionFamily);
    auto profile = ready(dev);
    std::mutex mutex;
    std::vector<std::string> heard;
    auto note = [&](const std::string& what) {
        std::lock_guard lock(mutex);
        heard.push_back(what);
    };
    // On the reconnection's connect (state 1), a battery request goes to
    // the old channel; the sensor never answers it.
    dev->on("connect", [&](const SensorBLE::Testing::Call&) {
        profile->getBatteryLevel(10000, [&](int, const std::string&) {
            note("outer");
            profile->getBatteryLevel(100, [&](int, const std::string&) { note("inner"); });
            profile->getDeviceInfo();
        });
    });
    dev->drop_link();
    EXPECT_TRUE(pollUntil([&] { return dev->count("connect") == 2 && profile->getState() == sensor::kStateReady; }))
        << "state " << profile->getState();
    EXPECT_TRUE(pollUntil([&] {
        std::lock_guard lock(mutex);
        return heard.size() == 2;
    }));
    testsupport::finishesWithin(5s, "shutdown", [&] { profile->shutdown(); });
    dev->on("connect", {});
}

TEST_F(Reconnect, TheSixthSchedulingGivesUpUntilTheApplicationConnects) {
    auto dev = makeSensor("D0:00:00:00:00:02", "Band", Layout::SubscriptionFamily);
    auto profile = ready(dev);
    // From now on every connect start fails at once.
    dev->on("connect", [](const SensorBLE::Testing::Call&) { throw std::runtime_error("radio refused"); });
    dev->drop_link();
    const std::string gaveUp = "Auto reconnect failed after 5 attempts";
    ASSERT_TRUE(pollUntil([&] { return linesWith(dev->address(), gaveUp) == 1; }, 10s));
    // The message reaches the delegate on its own thread, after the log line.
    EXPECT_TRUE(pollUntil([&] { return !handshake->heardMessages().empty(); }));
    EXPECT_EQ(handshake->heardMessages(), (std::vector<std::string>{gaveUp}));
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(linesWith(dev->address(), "scheduling auto reconnect attempt " + std::to_string(n) + "/5"), 1u);
    const std::size_t connects = dev->count("connect");
    EXPECT_EQ(connects, 6u);  // the first connect and five attempts
    EXPECT_TRUE(profile->isReconnectScheduled());
    EXPECT_FALSE(pollUntil([&] { return dev->count("connect") > connects; }, 200ms));

    // The application connects: counters start afresh.
    dev->on("connect", {});
    profile->connect(answers.make(2));
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == sensor::kStateReady; }));
    EXPECT_EQ(profile->reconnectAttemptCount(), 0);
    EXPECT_FALSE(profile->isReconnectScheduled());
}

TEST_F(Reconnect, AStaleTimerAfterAUserConnectDoesNothing) {
    sensor::ControllerParams::set("RECONNECT_DELAY_MS", 300);
    auto dev = makeSensor("D0:00:00:00:00:03", "Band", Layout::SubscriptionFamily);
    auto profile = ready(dev);
    dev->drop_link();
    ASSERT_TRUE(pollUntil([&] { return profile->isReconnectScheduled(); }));
    // The application connects before the attempt's timer fires.
    profile->connect(answers.make(2));
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == sensor::kStateReady; }));
    EXPECT_FALSE(profile->isReconnectScheduled());
    EXPECT_FALSE(pollUntil([&] { return linesWith(dev->address(), "auto reconnect: connecting") > 0; }, 600ms));
    EXPECT_EQ(dev->count("connect"), 2u);
    EXPECT_EQ(profile->reconnectAttemptCount(), 0);
}

TEST_F(Reconnect, AUserDisconnectSuppressesReconnection) {
    auto dev = makeSensor("D0:00:00:00:00:04", "Band", Layout::SubscriptionFamily);
    auto profile = ready(dev);
    profile->disconnect(answers.make(2));
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == sensor::kStateDisconnected; }));
    EXPECT_FALSE(pollUntil([&] { return dev->count("connect") > 1; }, 300ms));
    EXPECT_EQ(linesWith(dev->address(), "scheduling auto reconnect"), 0u);
}

TEST_F(Reconnect, ForceReconnectActsOnlyOnALinkThatIsUp) {
    auto dev = makeSensor("D0:00:00:00:00:05", "Band", Layout::SubscriptionFamily);
    auto profile = profileFor(dev);
    profile->forceReconnect("test");  // state 0: nothing
    EXPECT_EQ(dev->count("disconnect"), 0u);
    profile->connect(answers.make(1));
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == sensor::kStateReady; }));
    profile->forceReconnect("test");
    EXPECT_EQ(linesWith(dev->address(), "half-dead link detected (test), forcing disconnect"), 1u);
    ASSERT_TRUE(pollUntil([&] { return dev->count("connect") == 2 && profile->getState() == sensor::kStateReady; }));
}

TEST_F(Reconnect, ThreeFailedChannelChecksForceAReconnectOnlyWhileStreaming) {
    auto dev = makeSensor("D0:00:00:00:00:06", "Band", Layout::SubscriptionFamily);
    auto profile = ready(dev);
    for (int i = 0; i < 4; ++i) profile->onCommandChannelCheck(false);
    EXPECT_EQ(profile->channelFailureCount(), 4);
    EXPECT_EQ(linesWith(dev->address(), "command channel failure (4/3): data flowing but ATT not responding"), 1u);
    EXPECT_EQ(dev->count("disconnect"), 0u);
    profile->onCommandChannelCheck(true);
    EXPECT_EQ(profile->channelFailureCount(), 0);

    profile->setDataTransferOnForTesting(true);
    for (int i = 0; i < 3; ++i) profile->onCommandChannelCheck(false);
    EXPECT_EQ(linesWith(dev->address(), "half-dead link detected (command channel not responding)"), 1u);
    EXPECT_EQ(profile->channelFailureCount(), 0);
    ASSERT_TRUE(pollUntil([&] { return dev->count("connect") == 2 && profile->getState() == sensor::kStateReady; }));
}

TEST_F(Reconnect, ASilentStreamIsProbedAndTheSecondFailureForcesAReconnect) {
    auto dev = makeSensor("D0:00:00:00:00:07", "Band", Layout::SubscriptionFamily);
    auto profile = ready(dev);
    profile->setDataTransferOnForTesting(true);
    profile->startSupervisionTick();
    // The sensor never answers a command: every probe times out.
    ASSERT_TRUE(pollUntil([&] { return linesWith(dev->address(), "liveness probe failed (1)") == 1; }));
    ASSERT_TRUE(pollUntil([&] { return linesWith(dev->address(), "liveness probe failed (2)") == 1; }));
    ASSERT_TRUE(pollUntil(
        [&] { return linesWith(dev->address(), "half-dead link detected (data silence + probe failures)") == 1; }));
    // Two probes before the verdict; a tick between the verdict and the link
    // going down may probe again, which is not what this counts.
    std::size_t probesBefore = 0;
    for (const auto& line : logLines(dev->address())) {
        if (line.find("half-dead link detected") != std::string::npos) break;
        if (line.find("liveness probe: GET_BATTERY_LEVEL") != std::string::npos) ++probesBefore;
    }
    EXPECT_EQ(probesBefore, 2u);
    ASSERT_TRUE(pollUntil([&] { return dev->count("connect") == 2; }));
}

TEST_F(Reconnect, DataArrivingKeepsTheProbeAway) {
    // Data every 10 ms for over twice the silence that earns a probe. What
    // counts is the longest gap this thread really left between two
    // arrivals: on a machine that held it longer than the silence, a probe
    // is right and the run proves nothing.
    Timing timing = sensor::SensorProfileImpl::supervisionTiming();
    timing.probeSilenceMs = 500;
    sensor::SensorProfileImpl::setSupervisionTimingForTesting(timing);
    auto dev = makeSensor("D0:00:00:00:00:08", "Band", Layout::SubscriptionFamily);
    auto profile = ready(dev);
    profile->setDataTransferOnForTesting(true);
    profile->noteDataArrived();
    profile->startSupervisionTick();
    auto last = std::chrono::steady_clock::now();
    const auto until = last + 1200ms;
    std::chrono::steady_clock::duration longestGap{};
    while (last < until) {
        std::this_thread::sleep_for(10ms);
        profile->noteDataArrived();
        const auto now = std::chrono::steady_clock::now();
        longestGap = std::max(longestGap, now - last);
        last = now;
    }
    if (longestGap >= std::chrono::milliseconds(timing.probeSilenceMs - 2 * timing.tickMs))
        GTEST_SKIP() << "this thread was held "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()
                     << " ms between two arrivals";
    EXPECT_EQ(linesWith(dev->address(), "liveness probe"), 0u);
}

// The handshake: what the delegate answers decides whether the profile
// replays the session itself. Without a remembered init there is nothing to
// replay, which the log tells apart from a handled reconnection.
TEST_F(Reconnect, OnAutoReconnectAnswers) {
    using A = HandshakeDelegate::Answer;
    struct Case {
        const char* name;
        A answer;
        const char* logged;
        bool warnedLate;
    };
    const Case cases[] = {
        {"true", A::Yes, "auto reconnect: handled by onAutoReconnect callback", false},
        {"false", A::No, "auto reconnect: no previous session to restore", false},
        {"throws", A::Throw, "auto reconnect: no previous session to restore", false},
        {"never", A::Never, "auto reconnect: no previous session to restore", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handshake->answer = c.answer;
        handshake->asked = 0;
        auto dev = makeSensor("D0:00:00:00:01:0" + std::to_string(n++), "Band", Layout::SubscriptionFamily);
        auto profile = ready(dev);
        profile->setRestoreStreamingForTesting(true);
        dev->drop_link();
        ASSERT_TRUE(pollUntil([&] { return linesWith(dev->address(), c.logged) == 1; }));
        ASSERT_TRUE(pollUntil([&] { return !profile->isRecoveryWorkerRunning(); }));
        EXPECT_EQ(handshake->asked.load(), 1);
        EXPECT_EQ(linesWith(dev->address(), "onAutoReconnect completion not called within"), c.warnedLate ? 1u : 0u);
        EXPECT_EQ(profile->reconnectAttemptCount(), 0);
        EXPECT_FALSE(profile->isReconnectScheduled());
    }
}

TEST_F(Reconnect, ALinkBackWithoutItsStreamIsForcedAgainByTheWatch) {
    Timing timing = sensor::SensorProfileImpl::supervisionTiming();
    timing.recoveryWatchMs = 30;
    sensor::SensorProfileImpl::setSupervisionTimingForTesting(timing);
    handshake->answer = HandshakeDelegate::Answer::Yes;  // "handled", but nothing restarts the stream
    auto dev = makeSensor("D0:00:00:00:00:0A", "Band", Layout::SubscriptionFamily);
    auto profile = ready(dev);
    profile->setRestoreStreamingForTesting(true);
    dev->drop_link();
    ASSERT_TRUE(pollUntil(
        [&] { return linesWith(dev->address(), "half-dead link detected (recovery stuck after reconnect)") == 1; }));
    for (int n = 1; n <= 3; ++n)
        EXPECT_GE(linesWith(dev->address(), "autoReconnect: recovery stuck (" + std::to_string(n) +
                                                "/3): link up but stream not restored"),
                  1u);
    profile->setAutoReconnect(false);  // ends the cycle
}

TEST_F(Reconnect, RecoveryOffBringsTheLinkBackWithoutReplay) {
    auto dev = makeSensor("D0:00:00:00:00:09", "Band", Layout::SubscriptionFamily);
    auto profile = ready(dev);
    profile->setRestoreStreamingForTesting(true);
    profile->setAutoReconnect(false);
    dev->drop_link();
    ASSERT_TRUE(pollUntil([&] { return dev->count("connect") == 2 && profile->getState() == sensor::kStateReady; }));
    ASSERT_TRUE(pollUntil([&] { return !profile->isReconnectScheduled(); }));
    EXPECT_FALSE(profile->isRecoveryPending());
    EXPECT_EQ(handshake->asked.load(), 0);
    EXPECT_EQ(linesWith(dev->address(), "auto reconnect: recovering session"), 0u);
}

TEST_F(Reconnect, AWorkerOrHandshakeThatCannotStartLeavesNoFlagSet) {
    struct Case {
        const char* name;
        bool worker, handshakeThread;
    };
    int n = 0;
    for (const auto& c : {Case{"worker", true, false}, Case{"handshake", false, true}}) {
        SCOPED_TRACE(c.name);
        handshake->answer = HandshakeDelegate::Answer::Yes;
        handshake->asked = 0;
        auto dev = makeSensor("D0:00:00:00:02:0" + std::to_string(n++), "Band", Layout::SubscriptionFamily);
        auto profile = ready(dev);
        profile->setRestoreStreamingForTesting(true);
        sensor::SensorProfileImpl::failNextRecoveryThreadStartsForTesting(c.worker, c.handshakeThread);
        dev->drop_link();
        ASSERT_TRUE(pollUntil([&] { return linesWith(dev->address(), "session recovery thread could not start") == 1; }));
        ASSERT_TRUE(pollUntil([&] { return !profile->isRecoveryWorkerRunning() && !profile->isReconnectScheduled(); }));
        EXPECT_EQ(handshake->asked.load(), 0);
        // The session is still owed: the watch keeps an eye on it.
        EXPECT_TRUE(profile->isRecoveryPending());
        profile->setAutoReconnect(false);
    }
}

// Shutdown wakes the reconnection's threads, so that termination's bounded
// join finds them ended before an unload. The waits run at their real steps
// here; a second is far under the waits a thread would otherwise sit out (an
// answer, a command time-out: 10 s) and well under termination's bound.
class ReconnectShutdown : public Reconnect {
protected:
    void SetUp() override {
        Reconnect::SetUp();
        Timing timing = sensor::SensorProfileImpl::supervisionTiming();
        timing.workerPollMs = Timing{}.workerPollMs;
        timing.handshakePolls = Timing{}.handshakePolls;
        sensor::SensorProfileImpl::setSupervisionTimingForTesting(timing);
    }
    // A streaming session whose link dropped: the recovery has asked the delegate.
    std::shared_ptr<sensor::SensorProfileImpl> recovering(const std::string& address) {
        auto dev = makeSensor(address, "Band", Layout::SubscriptionFamily);
        sensors.push_back(dev);
        auto profile = ready(dev);
        profile->setRestoreStreamingForTesting(true);
        dev->drop_link();
        EXPECT_TRUE(pollUntil([&] { return handshake->asked.load() == 1; }));
        return profile;
    }
    static void shutDown(const std::shared_ptr<sensor::SensorProfileImpl>& profile) {
        EXPECT_TRUE(profile->isRecoveryWorkerRunning()) << "no recovery in flight";
        testsupport::finishesWithin(5s, "shutdown", [&] { profile->shutdown(); });
    }
    static std::vector<std::string> leftRunning(const std::string& prefix = "sen-") {
        return sensor::LibraryThreads::joinAll(1s, prefix);
    }

    std::vector<std::shared_ptr<TestPeripheralImpl>> sensors;
};

using Names = std::vector<std::string>;

TEST_F(ReconnectShutdown, EndsAWorkerWaitingForAnAnswerNotYetGiven) {
    handshake->answer = HandshakeDelegate::Answer::Never;
    auto profile = recovering("D0:00:00:00:04:01");
    shutDown(profile);
    EXPECT_EQ(leftRunning(), Names{});
    EXPECT_EQ(sensor::LibraryThreads::count(), 0u);
}

// The handshake thread sits in the application's callback, which only the
// application ends; the worker waiting for its answer must not sit with it.
TEST_F(ReconnectShutdown, EndsTheWorkerWhileTheApplicationHoldsTheHandshake) {
    handshake->answer = HandshakeDelegate::Answer::Hold;
    struct ReleaseAtEnd {
        HandshakeDelegate& delegate;
        ~ReleaseAtEnd() { delegate.release(); }
    } releaseAtEnd{*handshake};
    auto profile = recovering("D0:00:00:00:04:02");
    shutDown(profile);
    EXPECT_EQ(leftRunning("sen-recovery"), Names{});
    EXPECT_EQ(leftRunning(std::string(sensor::kCaptureRecoveryThreadName)), Names{});
    EXPECT_EQ(leftRunning(sensor::kBinFlusherThreadName), Names{});
    EXPECT_EQ(sensor::LibraryThreads::count(), 1u) << "the held handshake";
    // Its late yes changes nothing of the closed profile.
    handshake->release();
    EXPECT_EQ(leftRunning(), Names{});
    EXPECT_EQ(sensor::LibraryThreads::count(), 0u);
    EXPECT_EQ(linesWith(profile->address(), "handled by onAutoReconnect callback"), 0u);
}

// No delegate to ask: the profile replays the init, which waits for a
// sensor that answers no command (the worker and the init's own thread).
// The worker's pause is made far longer than the bound, so only shutdown's
// wake ends it in time.
TEST_F(ReconnectShutdown, EndsAReplayWaitingOnTheSensor) {
    Timing timing = sensor::SensorProfileImpl::supervisionTiming();
    timing.workerPollMs = 60000;
    sensor::SensorProfileImpl::setSupervisionTimingForTesting(timing);
    delegate = nullptr;
    auto dev = makeSensor("D0:00:00:00:04:03", "Band", Layout::SubscriptionFamily);
    auto profile = ready(dev);
    profile->rememberInitForTesting(1, 10000);
    profile->setRestoreStreamingForTesting(true);
    dev->drop_link();
    ASSERT_TRUE(pollUntil([&] { return linesWith(dev->address(), "init called") == 1; }));
    shutDown(profile);
    EXPECT_EQ(leftRunning(), Names{});
    EXPECT_EQ(sensor::LibraryThreads::count(), 0u);
}

// Packets pending without decode progress: a warning after the stall time,
// and above 1500 of them the raw queue is cleared. No processing loop runs
// here, so whatever is queued stays pending.
TEST_F(Reconnect, AParseStallWarnsAndAboveTheLimitClearsTheQueue) {
    Timing timing = sensor::SensorProfileImpl::supervisionTiming();
    timing.parseStallMs = 60;
    timing.probeSilenceMs = 60000;  // no probe in the way
    sensor::SensorProfileImpl::setSupervisionTimingForTesting(timing);
    struct Case {
        std::size_t pending;
        bool cleared;
    };
    int n = 0;
    for (const Case c : {Case{1500, false}, Case{1501, true}}) {
        SCOPED_TRACE(c.pending);
        auto dev = makeSensor("D0:00:00:00:03:0" + std::to_string(n++), "Band", Layout::SubscriptionFamily);
        auto profile = ready(dev);
        for (std::size_t i = 0; i < c.pending; ++i) profile->enqueueRawPacket(dax::bytearray{0x08, 0});
        profile->setDataTransferOnForTesting(true);
        profile->startSupervisionTick();
        const std::string warned = "parse stall: raw data pending for ";
        const std::string cleared = "parse stall: cleared raw and concat buffers";
        if (c.cleared) {
            ASSERT_TRUE(pollUntil([&] { return linesWith(dev->address(), cleared) == 1; }));
            EXPECT_EQ(profile->rawQueueSize(), 0u);
            EXPECT_GE(linesWith(dev->address(), warned), 1u);
            // The decode clock starts again: no second clear of an empty queue.
            EXPECT_FALSE(pollUntil([&] { return linesWith(dev->address(), cleared) > 1; }, 200ms));
        } else {
            ASSERT_TRUE(pollUntil([&] { return linesWith(dev->address(), warned) >= 2; }));
            EXPECT_EQ(profile->rawQueueSize(), c.pending);
            EXPECT_EQ(linesWith(dev->address(), cleared), 0u);
        }
        profile->setDataTransferOnForTesting(false);
    }
}

}  // namespace
}  // namespace profiletest
