// The controller object: its loops, the small synchronous operations, the
// order of answers, worker accounting and the bounded shutdown.
#include "ControllerFixture.h"

#include <future>
#include <stdexcept>
#include <system_error>

#include "Bounded.h"
#include "ControllerTexts.h"
#include "SensorProfileImpl.h"
#include "locks/CheckedMutex.h"

namespace ctltest {
namespace {

// Exercises the controller object through the ControllerTest fixture, each test building one
// controller with make(). Many tests pass SensorControllerOptions that replace how loops and
// worker threads start, how profiles shut down and how replays are stopped, then drive the
// controller directly or poke its fields through SensorControllerTestAccess. Creation must start
// the ble, callback and parameter loops and pick up the simulated adapter, and a loop that fails
// to start must leave no loop running. uninit must shut registered sensors down in address order
// with no controller lock held, write its step lines in order, stop every loop, and stay within a
// bound even when workers or replays never finish. Replies and requests that come after shutdown
// are answered on the calling thread.
TEST_F(ControllerTest, CreationStartsThreeLoopsAndTheSimulatedAdapter) {
    make();
    ASSERT_TRUE(controller->bleLoop());
    ASSERT_TRUE(controller->callbackLoop());
    ASSERT_TRUE(controller->paramLoop());
    EXPECT_FALSE(controller->bleLoop()->isStopped());
    EXPECT_EQ(controller->adapterList().size(), 1u);
    EXPECT_TRUE(controller->isEnable());
    EXPECT_EQ(controller->getVersion(), "1.3.0");
    const std::string log = controllerLog();
    // Creation must already have written the adapter line to the controller log.
    EXPECT_NE(log.find(sensor::textBleAdapter()), std::string::npos) << log;
}


TEST_F(ControllerTest, NoAdapterMeansNotEnabledAndNotScanning) {
    // Removing the default adapter before make() leaves the controller with no adapter at all.
    sim::Radio::instance().removeAdapter(sim::Radio::defaultAdapter().id);
    make();
    EXPECT_TRUE(controller->adapterList().empty());
    EXPECT_FALSE(controller->isEnable());
    SensorControllerTestAccess::continuousScan(*controller) = true;
    // With no adapter, isScanning stays false even with the continuous-scan flag forced on.
    EXPECT_FALSE(controller->isScanning());
}

TEST_F(ControllerTest, RadioOffMeansNotEnabled) {
    make();
    // isEnable follows the radio state at each call, so turning the radio back on enables again
    // without rebuilding the controller.
    sim::Radio::instance().setRadioOn(false);
    EXPECT_FALSE(controller->isEnable());
    sim::Radio::instance().setRadioOn(true);
    EXPECT_TRUE(controller->isEnable());
}

TEST_F(ControllerTest, IsScanningFollowsEitherScanFlag) {
    make();
    EXPECT_FALSE(controller->isScanning());
    // Either flag alone makes isScanning true, as the two halves of this test show.
    SensorControllerTestAccess::scanOnceActive(*controller) = true;
    EXPECT_TRUE(controller->isScanning());
    SensorControllerTestAccess::scanOnceActive(*controller) = false;
    SensorControllerTestAccess::continuousScan(*controller) = true;
    EXPECT_TRUE(controller->isScanning());
    SensorControllerTestAccess::continuousScan(*controller) = false;
}

TEST_F(ControllerTest, ApplicationLogLineLevelFromTheFirstLetter) {
    make();
    const struct {
        const char* level;
        const char* word;
    } cases[] = {{"warning", "WARNING"}, {"debug", "DEBUG"}, {"Error", "ERROR"}, {"", "INFO"},
                 {"x", "INFO"},          {"info", "INFO"}};
    // Only the first letter of the level picks the word: 'w' gives WARNING, 'd' DEBUG, 'E' ERROR,
    // and empty, unknown letters or 'i' give INFO.
    for (const auto& c : cases) controller->log(std::string("line for level '") + c.level + "'", c.level);
    const std::string log = controllerLog();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // The level text is repeated in the message body, so each case's line can be found on its
        // own.
        EXPECT_NE(log.find(std::string("[") + c.word + "] [trivox_controller] [App] line for level '" + c.level + "'"),
                  std::string::npos)
            << log;
    }
}

TEST_F(ControllerTest, DelegateIsHeldWeakly) {
    make();
    auto delegate = std::make_shared<sensor::SensorControllerDelegate>();
    controller->setDelegate(delegate);
    EXPECT_EQ(controller->currentDelegate(), delegate);
    // Once the only strong reference is dropped, currentDelegate returns null, so the controller
    // holds a weak reference.
    delegate.reset();
    EXPECT_EQ(controller->currentDelegate(), nullptr);
}

TEST_F(ControllerTest, ReplyWithoutCallbackLoopOrAfterItStoppedComesAtOnce) {
    make();
    // After uninit the callback loop is stopped, so replyOnCallbackLoop calls the completion on
    // this thread before it returns, as the size check right after proves.
    controller->uninit();
    Replies replies;
    controller->replyOnCallbackLoop(replies.completion(), "late");
    ASSERT_EQ(replies.all().size(), 1u);
    EXPECT_EQ(replies.all()[0].answer, "late");
    EXPECT_EQ(replies.all()[0].thread, std::this_thread::get_id());
    // A null completion is skipped without an exception.
    controller->replyOnCallbackLoop(nullptr, "nobody asked");  // nothing to call, nothing raised
}

TEST_F(ControllerTest, MultiOperationsRunOneAfterAnother) {
    make();
    std::vector<int> order;
    std::function<void()> finishFirst;
    // The first operation does not call runNextMultiOperation itself; it only stores a closure, so
    // the queue stays blocked until finishFirst runs.
    controller->submitMultiOperation([&] {
        order.push_back(1);
        finishFirst = [&] { controller->runNextMultiOperation(); };
    });
    controller->submitMultiOperation([&] {
        order.push_back(2);
        controller->runNextMultiOperation();
    });
    controller->submitMultiOperation([&] {
        order.push_back(3);
        controller->runNextMultiOperation();
    });
    EXPECT_EQ(order, std::vector<int>{1});  // the others wait for the first
    // The first operation's runNextMultiOperation starts operation 2, whose own call starts
    // operation 3, so both have run by the time this call returns.
    finishFirst();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // With the queue empty and nothing in flight, a submitted operation runs at once.
    controller->submitMultiOperation([&] { order.push_back(4); });  // idle again: runs at once
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

// --- creation failures -----------------------------------------------------------

TEST_F(ControllerTest, LoopThatCannotStartFailsCreationAndLeavesNothingRunning) {
    // Each pass makes one of the three loops fail to start by its name, and records the loops that
    // were created before it.
    for (const std::string failing : {"sensor-ble", "sensor-callback", "sensor-param"}) {
        SCOPED_TRACE(failing);
        std::vector<std::shared_ptr<kev::EventLoop>> made;
        SensorControllerOptions options;
        options.makeLoop = [&](const std::string& name) {
            if (name == failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            made.push_back(kev::EventLoop::create(name));
            return made.back();
        };
        // The system_error must leave createForTesting, and every loop created before the failure
        // must be stopped again.
        EXPECT_THROW(SensorControllerImpl::createForTesting(options), std::system_error);
        for (auto& loop : made) EXPECT_TRUE(loop->isStopped()) << loop->name();
    }
}

TEST_F(ControllerTest, WorkerThatCannotStartCountsNothing) {
    SensorControllerOptions options;
    options.startThread = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    options.workerWaitLimit = 5000ms;
    make(options);
    bool ran = false;
    // startWorker reports false and the body never runs.
    EXPECT_FALSE(controller->startWorker([&] { ran = true; }));
    EXPECT_FALSE(ran);
    // No worker is counted, so shutdown does not wait for one.
    const auto start = std::chrono::steady_clock::now();
    controller->uninit();
    // Had a worker been counted, shutdown would wait up to the 5000ms limit; finishing in under
    // 4000ms shows nothing was counted.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
}

TEST_F(ControllerTest, WorkersAreCountedUntilTheyEndAndRefusedAfterShutdown) {
    make();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    // The worker blocks on the shared future until the test releases it.
    ASSERT_TRUE(controller->startWorker([released, &finished] {
        released.wait();
        finished = true;
    }));
    std::thread shutdown([&] { controller->uninit(); });
    // isTerminated turns true while uninit is still blocked waiting for the counted worker.
    EXPECT_TRUE(pollUntil([&] { return controller->isTerminated(); }));  // shutdown is waiting for the worker
    release.set_value();
    shutdown.join();
    EXPECT_TRUE(finished);  // shutdown waited for it
    // After termination no new worker is accepted.
    EXPECT_FALSE(controller->startWorker([] {}));
}

// --- shutdown ----------------------------------------------------------------------

TEST_F(ControllerTest, ShutdownWritesItsStepsInOrderAndStopsTheLoops) {
    std::vector<std::string> shutDown;
    SensorControllerOptions options;
    options.shutdownProfile = [&](const std::string& address, const std::shared_ptr<sensor::SensorProfile>&) {
        shutDown.push_back(address);
    };
    make(options);
    SensorControllerTestAccess::registerAddress(*controller, "BB:00:00:00:00:02");
    SensorControllerTestAccess::registerAddress(*controller, "AA:00:00:00:00:01");
    auto delegate = std::make_shared<sensor::SensorControllerDelegate>();
    controller->setDelegate(delegate);

    controller->uninit();

    // BB was registered first, yet AA is shut down first, so profiles go down in address order,
    // not in registration order.
    EXPECT_EQ(shutDown, (std::vector<std::string>{"AA:00:00:00:00:01", "BB:00:00:00:00:02"}));
    EXPECT_TRUE(controller->isTerminated());
    EXPECT_FALSE(controller->isEnable());
    EXPECT_EQ(controller->currentDelegate(), nullptr);
    EXPECT_TRUE(controller->adapterList().empty());
    EXPECT_TRUE(controller->bleLoop()->isStopped());
    EXPECT_TRUE(controller->callbackLoop()->isStopped());
    EXPECT_TRUE(controller->paramLoop()->isStopped());
    EXPECT_EQ(controller->getVersion(), "1.3.0");

    const std::string log = controllerLog();
    std::size_t at = 0;
    // Each step line must come after the one before it, because each search starts where the
    // previous line was found.
    for (const auto& line : {sensor::textUninitStopScanDone(), sensor::textUninitSensorsDown(),
                             sensor::textUninitAdaptersClosed(), sensor::textUninitFinalRunloopSync(),
                             sensor::textUninitDone()}) {
        at = log.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
    }
    // A second uninit on a terminated controller must return without doing anything.
    controller->uninit();  // a second shutdown does nothing
}

// A profile's shutdown answers the requests that wait, and the answers may
// call the controller back on the terminating thread: the sensors go down
// with no lock of the controller held, so the calls return.
TEST_F(ControllerTest, AProfileShutdownThatCallsTheControllerBackFindsNoLockHeld) {
    std::vector<std::size_t> listed;
    std::vector<int> locksHeld;
    SensorControllerOptions options;
    options.shutdownProfile = [&](const std::string& address, const std::shared_ptr<sensor::SensorProfile>&) {
        // heldCount gives the number of checked locks this thread holds; it must be zero while
        // each profile shuts down.
        locksHeld.push_back(sensor::LockRule::heldCount());
        // Both entries are still listed during each profile's shutdown, so the registry keeps its
        // sensors for the whole step.
        listed.push_back(controller->getSensors().size());
        controller->getSensor(address);
    };
    make(options);
    SensorControllerTestAccess::registerAddress(*controller, "AA:00:00:00:00:01");
    SensorControllerTestAccess::registerAddress(*controller, "BB:00:00:00:00:02");
    // Were a callback to block on a lock held by uninit, uninit would not return within 10s.
    testsupport::finishesWithin(10s, "a shutdown whose profiles call the controller", [&] { controller->uninit(); });
    EXPECT_EQ(listed, (std::vector<std::size_t>{2, 2}));
    // The held count is only compared when lock checking is built in.
    if (sensor::LockRule::kChecked) {
        EXPECT_EQ(locksHeld, (std::vector<int>{0, 0}));
    }
}

TEST_F(ControllerTest, ProfileThatThrowsEndsTheRegistryStepOnly) {
    std::vector<std::string> shutDown;
    SensorControllerOptions options;
    options.shutdownProfile = [&](const std::string& address, const std::shared_ptr<sensor::SensorProfile>&) {
        shutDown.push_back(address);
        throw std::runtime_error("profile refused");
    };
    make(options);
    SensorControllerTestAccess::registerAddress(*controller, "AA:00:00:00:00:01");
    SensorControllerTestAccess::registerAddress(*controller, "BB:00:00:00:00:02");
    controller->uninit();
    // The first profile's throw ends the loop over the registry, so BB is never shut down.
    EXPECT_EQ(shutDown, std::vector<std::string>{"AA:00:00:00:00:01"});
    const std::string log = controllerLog();
    // The sensors-down line is left out, but shutdown goes on to its final line and stops the
    // callback loop.
    EXPECT_EQ(log.find(sensor::textUninitSensorsDown()), std::string::npos);
    EXPECT_NE(log.find(sensor::textUninitDone()), std::string::npos);
    EXPECT_TRUE(controller->callbackLoop()->isStopped());
}

// What a second sen_terminate and the unload wait for is termination's own
// bound: every registered sensor's shutdown runs one after another, so each
// adds its whole bound (a fixed figure fell short with three slow links).
TEST_F(ControllerTest, TerminationsBoundCoversEveryRegisteredSensorsShutdown) {
    SensorControllerOptions options;
    options.workerWaitLimit = 300ms;
    options.replayWaitLimit = 200ms;
    make(options);
    // Even with no sensor, the bound covers three worker waits plus one replay wait: with 300ms
    // and 200ms that is at least 1100ms.
    const auto alone = controller->terminationBound();
    EXPECT_GE(alone, 3 * options.workerWaitLimit + options.replayWaitLimit);
    for (const char* address : {"AA:00:00:00:00:01", "BB:00:00:00:00:02", "CC:00:00:00:00:03"})
        SensorControllerTestAccess::registerAddress(*controller, address);
    // Each registered sensor adds exactly one shutdownBound, so three sensors add three of them.
    EXPECT_EQ(controller->terminationBound() - alone, 3 * sensor::SensorProfileImpl::shutdownBound());
    // A sensor's shutdown bound is never shorter than the time allowed for closing its link.
    EXPECT_GE(sensor::SensorProfileImpl::shutdownBound(), sensor::SensorProfileImpl::kLinkCloseBound);
}

TEST_F(ControllerTest, ShutdownIsBoundedWithAStuckWorkerAndAStuckReplay) {
    SensorControllerOptions options;
    options.workerWaitLimit = 150ms;
    options.replayWaitLimit = 150ms;
    options.replayPollInterval = 10ms;
    std::atomic<int> stopAllCalls{0};
    options.stopAllReplays = [&] { ++stopAllCalls; };
    // The replay count never drops to zero, so the replay wait runs until its 150ms limit.
    options.activeReplayCount = [] { return 1; };  // never finishes
    make(options);
    // beginWorker counts a worker that is never ended, so the worker wait also runs until its
    // 150ms limit.
    ASSERT_TRUE(controller->beginWorker());        // never ends

    const auto start = std::chrono::steady_clock::now();
    controller->uninit();
    const auto took = std::chrono::steady_clock::now() - start;
    // The two timed-out waits add up to at least 300ms, and the upper limit shows that neither
    // wait goes on without end.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3000ms);
    // stopAllReplays is called once, not once per 10ms poll.
    EXPECT_EQ(stopAllCalls, 1);
    EXPECT_NE(controllerLog().find(sensor::textUninitDone()), std::string::npos);
    EXPECT_TRUE(controller->bleLoop()->isStopped());
}

TEST_F(ControllerTest, ARequestQueuedWhenTheControllerGoesIsAnsweredTerminated) {
    make();
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    auto paramLoop = controller->paramLoop();
    // Blocks the parameter loop so the next request stays queued behind this task.
    paramLoop->post([opened] { opened.wait(); });  // holds the parameter loop
    Replies replies;
    controller->getParam("CMD_TIMEOUT_MS", replies.completion());
    std::weak_ptr<SensorControllerImpl> weak = controller;
    // The destructor drains the parameter loop, so it runs on a thread of its own.
    std::thread dropper([last = std::move(controller)]() mutable { last.reset(); });
    // The weak_ptr expires as soon as the last strong reference is released, while the destructor
    // is still draining the blocked loop.
    EXPECT_TRUE(pollUntil([&] { return weak.expired(); }));
    gate.set_value();  // the queued request runs now, with its controller gone
    dropper.join();
    // With its controller gone, the queued getParam is still answered, with the terminated error.
    EXPECT_EQ(replies.answers(), std::vector<std::string>{"Error: SDK terminated"});
}

}  // namespace
}  // namespace ctltest
