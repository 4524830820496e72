// Controller requests on worker threads: the dongle set-up check and the CSV
// conversion, with their termination answers and their worker failures.
#include <atomic>
#include <condition_variable>

#include "BinRecorder.h"
#include "BinToCsv.h"
#include "ControllerFixture.h"
#include "ControllerTexts.h"
#include "FreshTempDir.h"
#include "Logging.h"
#include "MessageTexts.h"

namespace ctltest {
namespace {

// A dongle status hook that counts its runs and holds each until released.
struct HeldStatus {
    // The members are static because the hook is installed as a plain function pointer, so the
    // shared state cannot live in an object; mutex guards runs and held, and changed serves both
    // waiters.
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline int runs = 0;
    static inline bool held = true;

    // Counts the run and wakes waiters before blocking, so a test can see runCount reach 1 while
    // the check is still held. The wait gives up after 10 s even without a release. The run number
    // goes into the answer so each reply shows which run produced it.
    static std::string status() {
        std::unique_lock lock(mutex);
        ++runs;
        changed.notify_all();
        changed.wait_for(lock, 10s, [] { return !held; });
        return "Error: no dongle found (" + std::to_string(runs) + ")";
    }
    static std::uint64_t count() { return 0; }
    static int runCount() {
        std::lock_guard lock(mutex);
        return runs;
    }
    // held only ever goes from true to false here, so once released, later runs no longer block.
    static void release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
};

class WorkerRequestsTest : public ControllerTest {
protected:
    // Releasing first lets a run still held finish, so the base teardown is not kept waiting on
    // its worker; the hooks are cleared only after that teardown, so no later test inherits this
    // hook.
    void TearDown() override {
        HeldStatus::release();
        ControllerTest::TearDown();
        SensorBLE::set_dongle_hooks(nullptr, nullptr);
    }
    // runSync runs the lambda on the callback loop and waits for it, so the id returned is that
    // loop's thread; the tests compare reply threads against it.
    std::thread::id callbackThread() {
        std::thread::id id;
        controller->callbackLoop()->runSync([&] { id = std::this_thread::get_id(); });
        return id;
    }
};

TEST_F(WorkerRequestsTest, TwoChecksAtOnceShareOneRunAndTheNextStartsAnother) {
    make();
    SensorBLE::set_dongle_hooks(&HeldStatus::status, &HeldStatus::count);
    Replies replies;
    auto tagged = [&](const std::string& tag) {
        return [&replies, tag](const std::string& answer, const std::string& message) {
            replies.completion()(tag + "|" + answer, message);
        };
    };
    controller->checkSetupDongle(tagged("first"));
    // Waiting until run 1 has begun makes the second request arrive while that run is held, so it
    // joins the run rather than starting its own; both answers then carry "(1)".
    ASSERT_TRUE(pollUntil([] { return HeldStatus::runCount() == 1; }));
    controller->checkSetupDongle(tagged("second"));
    HeldStatus::release();
    ASSERT_TRUE(replies.waitFor(2));
    EXPECT_EQ(replies.answers(), (std::vector<std::string>{"first|Error: no dongle found (1)",
                                                           "second|Error: no dongle found (1)"}));
    // Both replies come on the callback loop, not on the worker that ran the check.
    for (const auto& e : replies.all()) EXPECT_EQ(e.thread, callbackThread());
    EXPECT_EQ(HeldStatus::runCount(), 1);

    // Run 1 has answered by now, so this request starts run 2 and its text ends in "(2)".
    controller->checkSetupDongle(tagged("third"));
    ASSERT_TRUE(replies.waitFor(3));
    EXPECT_EQ(replies.answers().back(), "third|Error: no dongle found (2)");
    EXPECT_NE(controllerLog().find("checkSetupDongle called"), std::string::npos);
}

TEST_F(WorkerRequestsTest, WithoutADongleBackendTheCheckAnswersTheBuiltInText) {
    make();
    SensorBLE::set_dongle_hooks(nullptr, nullptr);
    Replies replies;
    controller->checkSetupDongle(replies.completion());
    ASSERT_TRUE(replies.waitFor(1));
    EXPECT_EQ(replies.answers().front(), "Dongle support: no dongle backend is present in this build.");
}

TEST_F(WorkerRequestsTest, AfterShutdownBothAnswerTerminatedBeforeReturning) {
    make();
    controller->uninit();
    Replies replies;
    const auto caller = std::this_thread::get_id();
    controller->checkSetupDongle(replies.completion());
    controller->parseBinToCsv("/nowhere/capture.bin", "", replies.completion());
    // The size is read without waiting, so two entries here show that both requests answered
    // inside their own calls, on the caller's thread.
    ASSERT_EQ(replies.all().size(), 2u) << "answered before returning";
    for (const auto& e : replies.all()) {
        EXPECT_EQ(e.answer, "Error: SDK terminated");
        EXPECT_EQ(e.thread, caller);
    }
    EXPECT_NE(controllerLog().find("parseBinToCsv called: /nowhere/capture.bin"), std::string::npos);
}

TEST_F(WorkerRequestsTest, AWorkerThatCannotStartAnswersItsCallersAndLeavesNothingBehind) {
    auto failures = std::make_shared<std::atomic<int>>(2);
    SensorControllerOptions options;
    options.workerWaitLimit = 10s;  // a count left behind would hold shutdown this long
    options.startThread = [failures](std::function<void()> body) {
        // fetch_sub returns the old value: the first two calls see 2 and 1 and throw, the third
        // sees 0 and starts a detached thread. So the check and the conversion both fail to start,
        // and the later check gets a real worker.
        if (failures->fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(std::move(body)).detach();
    };
    make(options);
    SensorBLE::set_dongle_hooks(nullptr, nullptr);
    Replies replies;
    controller->checkSetupDongle(replies.completion());
    controller->parseBinToCsv("/nowhere/capture.bin", "", replies.completion());
    ASSERT_TRUE(replies.waitFor(2));
    EXPECT_EQ(replies.answers(), (std::vector<std::string>{"Error: worker thread could not start",
                                                           "Error: worker thread could not start"}));
    // The check is not left running: the next one runs and answers.
    controller->checkSetupDongle(replies.completion());
    ASSERT_TRUE(replies.waitFor(3));
    // With no backend installed, the third check answers whatever dongle_setup_status() returns.
    EXPECT_EQ(replies.answers().back(), SensorBLE::dongle_setup_status());
    const auto begun = std::chrono::steady_clock::now();
    controller->uninit();
    // Under 5 s shows the failed starts left no worker counted; one left counted would hold uninit
    // for up to the 10 s workerWaitLimit.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s) << "no worker left counted";
}

// ---- CSV conversion ----------------------------------------------------------------------

class CsvWorkerTest : public WorkerRequestsTest {
protected:
    // A capture of `events` text events.
    std::string writeCapture(int events) {
        // The capture goes into this fixture's own temporary directory, so tests do not share
        // files.
        const std::string path = (dir / "capture.bin").string();
        sensor::BinRecordWriter writer;
        EXPECT_TRUE(writer.openNew(path));
        for (int i = 0; i < events; ++i) writer.writeText("event " + std::to_string(i), 0);
        writer.close();
        return path;
    }
    // The base teardown runs first so the controller is shut down before its files are deleted;
    // removal errors are ignored.
    void TearDown() override {
        WorkerRequestsTest::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir = testsupport::freshTempDir("csv_worker");
};

TEST_F(CsvWorkerTest, AConversionAnswersWithTheCsvPathOnTheCallbackLoop) {
    make();
    const std::string bin = writeCapture(3);
    Replies replies;
    controller->parseBinToCsv(bin, "", replies.completion());
    ASSERT_TRUE(replies.waitFor(1));
    // An empty output path makes the answer the default path derived from the input, here the
    // capture's path.
    EXPECT_EQ(replies.all().front().answer, sensor::defaultCsvPath(bin));
    EXPECT_EQ(replies.all().front().thread, callbackThread());
    // Three events are numbered 0 to 2, so "event 2" being present shows the last event reached
    // the CSV.
    EXPECT_NE(readFile(sensor::defaultCsvPath(bin)).find("event 2"), std::string::npos);
}

TEST_F(CsvWorkerTest, ShutdownAbortsAConversionStillRunning) {
    make();
    // 300000 events make the conversion long enough to still be running when uninit is called
    // right after the request.
    const std::string bin = writeCapture(300000);
    Replies replies;
    controller->parseBinToCsv(bin, "", replies.completion());
    controller->uninit();
    ASSERT_TRUE(replies.waitFor(1));
    EXPECT_EQ(replies.answers().front(), "Error: aborted");
}

}  // namespace
}  // namespace ctltest
