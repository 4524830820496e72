// The process-wide controller and sensor::terminate. Each scenario runs in a
// child process of its own (a death test that must exit with 0), because
// creation and termination happen once per process.
#include "ControllerFixture.h"

#include <cstdlib>
#include <iostream>

#include "ControllerTexts.h"

namespace ctltest {
namespace {

// Ends the child: 0 when every check held, else 1 with the failed check on stderr.
#define CHILD_CHECK(condition)                                          \
    do {                                                                \
        if (!(condition)) {                                             \
            std::cerr << "failed: " #condition << std::endl;            \
            std::_Exit(1);                                              \
        }                                                               \
    } while (0)

class ProcessWideTest : public ControllerTest {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ControllerTest::SetUp();
    }
};

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_F(ProcessWideTest, ConcurrentGetInstanceMakesOneController) {
    EXPECT_EXIT(
        {
            std::vector<std::shared_ptr<SensorControllerImpl>> got(8);
            std::vector<std::thread> threads;
            std::atomic<bool> go{false};
            for (std::size_t i = 0; i < got.size(); ++i)
                threads.emplace_back([&, i] {
                    while (!go) std::this_thread::yield();
                    got[i] = SensorControllerImpl::getInstance();
                });
            go = true;
            for (auto& thread : threads) thread.join();
            for (auto& controller : got) CHILD_CHECK(controller && controller == got.front());
            CHILD_CHECK(SensorControllerImpl::existing() == got.front());
            CHILD_CHECK(countOf(controllerLog(), sensor::textBleAdapter()) == 1);  // init ran once
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessWideTest, TerminateShutsDownOnceAndRequestsAnswerTerminated) {
    EXPECT_EXIT(
        {
            auto controller = SensorControllerImpl::getInstance();
            CHILD_CHECK(controller->isEnable());
            sensor::terminate();
            CHILD_CHECK(controller->isTerminated());
            CHILD_CHECK(!controller->isEnable());
            CHILD_CHECK(controller->getVersion() == "1.3.0");
            CHILD_CHECK(controller->callbackLoop()->isStopped());
            CHILD_CHECK(controllerLog().find(sensor::textUninitDone()) != std::string::npos);
            Replies replies;
            controller->getParam("CMD_TIMEOUT_MS", replies.completion());
            controller->setParam("CMD_TIMEOUT_MS", "5", replies.completion());
            auto all = replies.all();
            CHILD_CHECK(all.size() == 2);
            for (auto& entry : all) CHILD_CHECK(entry.answer == "Error: SDK terminated" && entry.message.empty());
            CHILD_CHECK(sensor::ControllerParams::cmdTimeoutMs() == 10000);
            // Never initialised again: the same, terminated controller.
            CHILD_CHECK(SensorControllerImpl::getInstance() == controller);
            sensor::terminate();  // nothing more to do
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessWideTest, TerminateBeforeCreationSpendsItsTurn) {
    EXPECT_EXIT(
        {
            sensor::terminate();
            auto controller = SensorControllerImpl::getInstance();
            CHILD_CHECK(controller->isEnable());
            sensor::terminate();  // the one turn is gone: the controller stays up
            CHILD_CHECK(!controller->isTerminated());
            CHILD_CHECK(controller->isEnable());
            Replies replies;
            controller->getParam("RECONNECT_MAX_ATTEMPTS", replies.completion());
            CHILD_CHECK(replies.waitFor(1) && replies.answers().front() == "5");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessWideTest, ProcessExitWithALiveControllerEndsCleanly) {
    EXPECT_EXIT(
        {
            auto controller = SensorControllerImpl::getInstance();
            controller->getParam("CMD_TIMEOUT_MS", [](const std::string&, const std::string&) {});
            controller.reset();
            std::exit(0);  // the controller is kept; its loops run on until the process ends
        },
        ::testing::ExitedWithCode(0), "");
}

// Runs after the library's exit hook (exit handlers run in reverse order of
// registration, and this one is registered before the library's), in the
// child of the test below once it armed it: during exit nothing makes a
// controller, whoever asks.
std::atomic<bool> gAskDuringExit{false};

void askForAControllerDuringExit() {
    if (!gAskDuringExit.load()) return;
    const bool none = SensorControllerImpl::existing() == nullptr && SensorControllerImpl::getInstance() == nullptr;
    std::_Exit(none ? 7 : 1);
}

__attribute__((constructor(101))) void registerTheQuestionBeforeTheLibrary() { std::atexit(askForAControllerDuringExit); }

TEST_F(ProcessWideTest, NothingMakesAControllerDuringExit) {
    EXPECT_EXIT(
        {
            CHILD_CHECK(SensorControllerImpl::existing() == nullptr);
            gAskDuringExit = true;
            std::exit(0);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace ctltest
