// The libraries' threads: std::thread's shape, and the rule of process exit:
// at exit a thread that ended unjoined is joined, and one that ends later
// lets itself go, while the exiting thread waits for none of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "PollUntil.h"
#include "threads/NeverDestroyed.h"
#include "threads/OwnedThread.h"
#include "threads/ProcessExit.h"

namespace threadtest {
namespace {

using namespace std::chrono_literals;
using sensor::OwnedThread;

TEST(OwnedThread, JoinWaitsForTheBodyAndEndsTheHandle) {
    std::atomic<bool> ran{false};
    std::promise<std::thread::id> seen;
    OwnedThread thread([&] {
        seen.set_value(std::this_thread::get_id());
        std::this_thread::sleep_for(20ms);
        ran = true;
    });
    EXPECT_TRUE(thread.joinable());
    EXPECT_EQ(seen.get_future().get(), thread.get_id());
    thread.join();
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(thread.get_id(), std::thread::id());
    EXPECT_THROW(thread.join(), std::system_error);
}

TEST(OwnedThread, AThreadCannotJoinItselfButCanLetItselfGo) {
    std::promise<bool> refused;
    auto answer = refused.get_future();
    auto holder = std::make_shared<OwnedThread>();
    std::promise<void> handed;
    auto handedOver = handed.get_future().share();
    *holder = OwnedThread([holder, handedOver, &refused] {
        handedOver.wait();
        bool threw = false;
        try {
            holder->join();
        } catch (const std::system_error&) {
            threw = true;
        }
        refused.set_value(threw);
        holder->detach();
    });
    handed.set_value();
    EXPECT_TRUE(answer.get());
    EXPECT_TRUE(testsupport::pollUntil([] { return OwnedThread::unjoinedCount() == 0; }));
}

TEST(OwnedThread, MovedHandlesKeepTheThreadAndTheListCountsWhatIsUnjoined) {
    const auto before = OwnedThread::unjoinedCount();
    std::promise<void> gate;
    auto open = gate.get_future().share();
    OwnedThread first([open] { open.wait(); });
    OwnedThread moved(std::move(first));
    EXPECT_FALSE(first.joinable());
    EXPECT_TRUE(moved.joinable());
    OwnedThread detached([open] { open.wait(); });
    detached.detach();
    EXPECT_EQ(OwnedThread::unjoinedCount(), before + 1) << "a thread let go is no longer counted";
    gate.set_value();
    moved.join();
    EXPECT_EQ(OwnedThread::unjoinedCount(), before);
}

TEST(NeverDestroyed, HoldsItsValueAndIsTriviallyDestructible) {
    static sensor::NeverDestroyed<std::string> text("made once");
    text->append(", kept");
    EXPECT_EQ(*text, "made once, kept");
    static_assert(std::is_trivially_destructible_v<sensor::NeverDestroyed<std::string>>);
}

// ---- process exit -------------------------------------------------------------

// Runs after the libraries' exit hook (exit handlers run in reverse order of
// registration, and this one is registered before any hook of the program),
// in the child of the death test below when it armed it.
std::atomic<OwnedThread*> gRunningAtExit{nullptr};
std::atomic<bool>* gReleaseAtExit = nullptr;
std::atomic<bool> gLetGoThreadGone{false};

// Destroyed as its thread exits, after the thread's last step.
struct MarksItsThreadGone {
    ~MarksItsThreadGone() { gLetGoThreadGone = true; }
};

void checkAfterExitHook() {
    OwnedThread* running = gRunningAtExit.load();
    if (!running) return;
    // The thread that had ended unjoined was joined by the hook; the one
    // still running is the only one left, and was not waited for.
    const bool hookRan = sensor::processExiting();
    const bool onlyTheRunningOne = testsupport::pollUntil([] { return OwnedThread::unjoinedCount() == 1; });
    // Once it ends it lets itself go; its owner's join returns at once.
    gReleaseAtExit->store(true);
    const bool letItselfGo = testsupport::pollUntil([] { return OwnedThread::unjoinedCount() == 0; });
    running->join();
    // The one its owner let go before the exit gets past its last step too,
    // which leaves it be (a second let-go would end the process).
    const bool letGoOneGone = testsupport::pollUntil([] { return gLetGoThreadGone.load(); });
    std::fprintf(stderr, "hook ran %d, only the running one %d, let itself go %d, let-go one gone %d\n", hookRan,
                 onlyTheRunningOne, letItselfGo, letGoOneGone);
    std::_Exit(hookRan && onlyTheRunningOne && letItselfGo && letGoOneGone ? 7 : 1);
}

// In the child of the fork test below: its own thread, ended unjoined, was
// joined by the hook, and no thread of the parent's is left on its list.
// Only a failure ends the child here: the exit goes on, to a leak checker's
// report too, which would change the exit code the child chose.
// ThreadSanitizer keeps the parent's threads in the child and would report
// the parent's ended one at the child's exit, a thread the child cannot
// join: under it a child that passed ends here.
#ifdef __SANITIZE_THREAD__
constexpr bool kExitReportsTheParentsThreads = true;
#else
constexpr bool kExitReportsTheParentsThreads = false;
#endif
std::atomic<bool> gCheckForkedChildAtExit{false};

void checkForkedChildAfterExitHook() {
    if (!gCheckForkedChildAtExit.load()) return;
    const auto unjoined = OwnedThread::unjoinedCount();
    std::fprintf(stderr, "hook ran %d, unjoined after the hook %zu\n", sensor::processExiting(), unjoined);
    if (!sensor::processExiting() || unjoined != 0) std::_Exit(3);
    if (kExitReportsTheParentsThreads) std::_Exit(7);
}

__attribute__((constructor(101))) void registerCheckBeforeTheHooks() {
    std::atexit(checkAfterExitHook);
    std::atexit(checkForkedChildAfterExitHook);
}

TEST(OwnedThreadAtExit, EndedThreadsAreJoinedRunningOnesAreNotWaitedForAndLetGoOnesEndQuietly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<bool> release{false};
            static std::atomic<bool> endedBody{false};
            // Never joined by its owner: it ends before the exit. Owners that
            // are never destroyed, as the libraries' are.
            new OwnedThread([] { endedBody = true; });
            auto* running = new OwnedThread([] {
                while (!release.load()) std::this_thread::sleep_for(1ms);
            });
            // Let go by its owner, still running at the exit.
            OwnedThread([] {
                thread_local MarksItsThreadGone mark;
                (void)mark;
                while (!release.load()) std::this_thread::sleep_for(1ms);
            }).detach();
            testsupport::pollUntil([] { return endedBody.load(); });
            gReleaseAtExit = &release;
            gRunningAtExit = running;
            std::exit(0);
        },
        ::testing::ExitedWithCode(7),
        "hook ran 1, only the running one 1, let itself go 1, let-go one gone 1");
}

// Marks a thread gone as its thread_locals go, after its last step.
thread_local std::atomic<bool>* tMarkGoneOnExit = nullptr;
struct MarksGone {
    ~MarksGone() {
        if (tMarkGoneOnExit) tMarkGoneOnExit->store(true);
    }
};

// A thread that ends at once and is left unjoined; answers once it is gone.
OwnedThread* startEndedUnjoined(std::atomic<bool>& gone) {
    auto* thread = new OwnedThread([&gone] {
        thread_local MarksGone mark;
        (void)mark;
        tMarkGoneOnExit = &gone;
    });
    testsupport::pollUntil([&] { return gone.load(); });
    return thread;
}

// A process that forks may go on using the library in the child (a daemon,
// a pre-fork server). The child's exit joins the threads the child started
// and ended, and the parent's threads listed at the fork are none of its own;
// what it set aside of the parent's is no leak at its exit.
TEST(OwnedThreadAtExit, AForkedChildsExitJoinsTheThreadsItStartedAndEnded) {
    std::atomic<bool> parentsGone{false};
    OwnedThread* parents = startEndedUnjoined(parentsGone);
    ASSERT_TRUE(parentsGone.load());
    const auto listedAtFork = OwnedThread::unjoinedCount();
    ASSERT_GE(listedAtFork, 1u);

    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static std::atomic<bool> gone{false};
        // Kept where a leak checker finds it, as the libraries keep theirs.
        static OwnedThread* own = startEndedUnjoined(gone);
        const bool onlyItsOwn = own && OwnedThread::unjoinedCount() == 1;
        gCheckForkedChildAtExit = gone.load() && onlyItsOwn;
        std::exit(gone.load() && onlyItsOwn ? 7 : 2);
    }
    int status = 0;
    ASSERT_TRUE(testsupport::pollUntil([&] { return waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 7) << "2: the child's list held more than its own thread; "
                                         "3: its exit left its ended thread unjoined; "
                                         "another: its exit reported (a leak checker's exit code)";

    parents->join();
    delete parents;
    EXPECT_EQ(OwnedThread::unjoinedCount(), listedAtFork - 1);
}

}  // namespace
}  // namespace threadtest
