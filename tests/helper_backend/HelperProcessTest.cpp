// HelperProcess against the scripted stand-in: start and announcement, the
// lifecycle (restart, shutdown, a helper that ignores SHUTDOWN, one that dies),
// request correlation and the frames that must not confuse the reader.
#include <signal.h>

#include <atomic>
#include <future>

#include "Bounded.h"
#include "ChildProcess.h"
#include "HelperFixture.h"
#include "Logging.h"

namespace helpertest {
namespace {

using SensorBLE::HelperProcess;

TEST_F(HelperFixture, StartPassesTheTokenAndWaitsForANonEmptyAnnouncement) {
    auto started = std::async(std::launch::async, [] { return process().start(); });
    ScriptedHelper* helper = accept();
    ASSERT_NE(helper, nullptr);
    // The helper is run with exactly one argument after its path, the config token.
    ASSERT_EQ(helper->argv.size(), 2u);
    EXPECT_EQ(helper->argv[1], HelperProcess::config_token());

    helper->announce("");
    // An empty announcement leaves start() still waiting after 200 ms.
    EXPECT_EQ(started.wait_for(200ms), std::future_status::timeout) << "an empty announcement does not count";
    helper->announce(R"({"backend": "bumble"})");
    ASSERT_EQ(started.wait_for(kStep), std::future_status::ready);
    EXPECT_TRUE(started.get());
    EXPECT_TRUE(process().running());
    // backend_text() keeps the announcement text exactly as sent.
    EXPECT_EQ(process().backend_text(), R"({"backend": "bumble"})");

    // Already running: no second process.
    EXPECT_TRUE(process().start());
    // No second helper connects within 200 ms, so the second start() reused the running one.
    EXPECT_EQ(accept(200ms), nullptr);
}

// Two start() calls racing from two threads: both report success, and only one helper is ever
// accepted.
TEST_F(HelperFixture, ConcurrentStartsMakeOneProcess) {
    auto first = std::async(std::launch::async, [] { return process().start(); });
    auto second = std::async(std::launch::async, [] { return process().start(); });
    ScriptedHelper* helper = accept();
    ASSERT_NE(helper, nullptr);
    helper->announce();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(accept(200ms), nullptr);
}

TEST_F(HelperFixture, AHelperThatNeverAnnouncesIsShutDown) {
    // Limits the wait for the announcement so the start fails quickly.
    shortenAnnouncement(300);
    auto started = std::async(std::launch::async, [] { return process().start(); });
    ScriptedHelper* helper = accept();
    ASSERT_NE(helper, nullptr);
    ASSERT_EQ(started.wait_for(kStep), std::future_status::ready);
    // start() fails once the announcement wait runs out, and the silent helper is sent SHUTDOWN
    // and ended rather than left running.
    EXPECT_FALSE(started.get());
    EXPECT_FALSE(process().running());
    EXPECT_TRUE(ended(helper->pid));
    auto frame = helper->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, code(FrameType::SHUTDOWN));
}

TEST_F(HelperFixture, AHelperThatExitsBeforeAnnouncingFailsTheStartAtOnce) {
    shortenAnnouncement(600000);  // the start must not wait for this
    ::setenv("FAKE_HELPER_EXIT_AT_ONCE", "1", 1);
    auto started = std::async(std::launch::async, [] { return process().start(); });
    ASSERT_EQ(started.wait_for(kStep), std::future_status::ready);
    EXPECT_FALSE(started.get());
    EXPECT_FALSE(process().running());
}

TEST_F(HelperFixture, ShutdownSendsShutdownAndTheHelperLeaves) {
    ScriptedHelper* helper = startRunning();
    ASSERT_NE(helper, nullptr);
    // shutdown() waits for the helper to leave, so it runs on another thread.
    auto stopped = std::async(std::launch::async, [] { process().shutdown(); });
    auto frame = helper->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, code(FrameType::SHUTDOWN));
    // SHUTDOWN carries no payload.
    EXPECT_TRUE(frame->payload.empty());
    helper->close();  // the stand-in exits as told
    ASSERT_EQ(stopped.wait_for(kStep), std::future_status::ready);
    EXPECT_FALSE(process().running());
    EXPECT_TRUE(ended(helper->pid));
    // After the helper exits, the announcement text is cleared along with the running state.
    EXPECT_TRUE(process().backend_text().empty());
}

TEST_F(HelperFixture, AHelperIgnoringShutdownIsKilledWithItsProcessGroup) {
    ::setenv("FAKE_HELPER_GRANDCHILD", "1", 1);
    ScriptedHelper* helper = startRunning();
    ASSERT_NE(helper, nullptr);
    ASSERT_GT(helper->grandchild, 0);
    process().shutdown();  // the stand-in keeps running: killed after the exit wait
    EXPECT_FALSE(process().running());
    EXPECT_TRUE(ended(helper->pid));
    // The grandchild is ended too, because the kill goes to the whole process group, not only to
    // the helper's pid.
    EXPECT_TRUE(testsupport::pollUntil([&] { return ended(helper->grandchild); }));
}

// A helper that announced itself and then stopped reading its input: a
// frame that cannot go out fails at the write bound instead of holding its
// writer (and the write lock) for good, and shutdown ends the helper without
// queueing behind that writer.
TEST_F(HelperFixture, AHelperThatStopsReadingHoldsNeitherAWriterNorShutdown) {
    ScriptedHelper* helper = startRunning();
    ASSERT_NE(helper, nullptr);
    // The test reads nothing more, so the stand-in's relay stops and no
    // buffer on the way can take a frame this large.
    const Bytes huge(8 * 1024 * 1024, 0x5A);
    // -1 means send() has not returned yet, 1 means it succeeded and 0 means it failed.
    std::atomic<int> sent{-1};
    std::thread writer([&] { sent = process().send(code(FrameType::WRITE_CMD), huge) ? 1 : 0; });
    ASSERT_TRUE(helper->hasUnread()) << "the frame started on its way: the writer holds the write lock";
    // Each step must finish within 10 s; otherwise the test fails instead of hanging.
    testsupport::finishesWithin(10s, "shutdown with a writer stuck on the helper", [] { process().shutdown(); });
    testsupport::finishesWithin(10s, "a write to a helper that stopped reading", [&] { writer.join(); });
    // The stuck write ends in failure, not success.
    EXPECT_EQ(sent.load(), 0);
    EXPECT_FALSE(process().running());
    EXPECT_TRUE(ended(helper->pid));
}

// A child that never reads its input: an 8 MiB write cannot drain into the pipe, so write_all must
// stop at its 200 ms bound and report failure.
TEST(ChildProcessPipes, AWriteToAChildThatStopsReadingEndsAtItsBound) {
    auto child = SensorBLE::ChildProcess::spawn({"/bin/sleep", "30"});  // never reads its input
    ASSERT_TRUE(child);
    const Bytes frame(8 * 1024 * 1024, 0);
    bool written = true;
    testsupport::finishesWithin(10s, "a bounded write", [&] {
        written = child->write_all(frame.data(), frame.size(), std::chrono::milliseconds(200));
    });
    EXPECT_FALSE(written);
    // The child sleeps for 30 s, so the test kills its group and reaps it.
    child->kill_group();
    child->reap();
}

// Shutdown with no helper, twice in a row, neither blocks nor throws.
TEST_F(HelperFixture, ShutdownWithoutAHelperIsHarmless) {
    process().shutdown();
    process().shutdown();
    EXPECT_FALSE(process().running());
}

TEST_F(HelperFixture, AfterTheHelperDiedTheNextStartRunsANewOne) {
    ScriptedHelper* first = startRunning();
    ASSERT_NE(first, nullptr);
    first->close();
    ASSERT_TRUE(testsupport::pollUntil([] { return !process().running(); }));
    // Once the helper is gone, send() fails instead of writing to a dead pipe.
    EXPECT_FALSE(process().send(code(FrameType::SCAN_STOP), {}));

    ScriptedHelper* second = startRunning();
    ASSERT_NE(second, nullptr);
    // A new process with a new pid, not the dead one brought back.
    EXPECT_NE(second->pid, first->pid);
    EXPECT_TRUE(ended(first->pid)) << "the ended run was reaped before the new one";
    EXPECT_TRUE(process().send(code(FrameType::SCAN_STOP), {}));
    EXPECT_TRUE(second->next(FrameType::SCAN_STOP));
}

// -- requests ---------------------------------------------------------------------------------

struct Answer {
    bool answered = false;
    std::uint8_t type = 0;
    Bytes payload;
};

// Sends a READ request carrying the given id on another thread. request() waits up to timeout_ms
// for a frame that echoes that id and fills in its type and its payload after the id.
std::future<Answer> ask(std::uint32_t id, int timeout_ms) {
    return std::async(std::launch::async, [id, timeout_ms] {
        Answer answer;
        answer.answered = HelperProcess::instance().request(code(FrameType::READ), Payload().u32(id).str("C0").bytes, id,
                                            timeout_ms, answer.type, answer.payload);
        return answer;
    });
}

TEST_F(HelperFixture, AnswersAreMatchedByRequestIdAndLateOnesDropped) {
    ScriptedHelper* helper = startRunning();
    ASSERT_NE(helper, nullptr);
    const std::uint32_t late = process().next_request_id();
    const std::uint32_t prompt = process().next_request_id();
    // Request ids come from a counter and go up by one each call.
    EXPECT_EQ(prompt, late + 1);

    // The late request waits only 200 ms, so it runs out before any answer is sent; the prompt one
    // waits 5 s.
    auto lateAnswer = ask(late, 200);
    auto promptAnswer = ask(prompt, 5000);
    ASSERT_TRUE(helper->next(FrameType::READ));
    ASSERT_TRUE(helper->next(FrameType::READ));
    ASSERT_EQ(lateAnswer.wait_for(kStep), std::future_status::ready);
    EXPECT_FALSE(lateAnswer.get().answered);

    // The answer for the expired id finds no waiter and is dropped. The prompt request below still
    // gets its own answer.
    helper->send(FrameType::READ_RESULT, Payload().u32(late).u8(1).block({9}).bytes);  // dropped
    helper->send(FrameType::READ_RESULT, Payload().u32(prompt).u8(1).block({1, 2}).bytes);
    const Answer answer = promptAnswer.get();
    EXPECT_TRUE(answer.answered);
    EXPECT_EQ(answer.type, code(FrameType::READ_RESULT));
    // The payload is what follows the 4-byte id: the ok byte 1, then the block {1, 2} as a
    // little-endian u16 length (2, 0) followed by its bytes.
    EXPECT_EQ(answer.payload, (Bytes{1, 2, 0, 1, 2})) << "the payload after the request id";
}

TEST_F(HelperFixture, AWrongAnswerTypeReachesTheCallerAndAShortOneIsDropped) {
    ScriptedHelper* helper = startRunning();
    ASSERT_NE(helper, nullptr);
    const std::uint32_t id = process().next_request_id();
    auto pong = ask(id, 5000);
    ASSERT_TRUE(helper->next(FrameType::READ));
    // A one-byte payload cannot hold a 4-byte id, so this frame is dropped instead of matching the
    // request.
    helper->send(FrameType::CMD_RESULT, {static_cast<std::uint8_t>(id)});  // too short for an id
    helper->send(FrameType::PONG, Payload().u32(id).bytes);
    const Answer answer = pong.get();
    EXPECT_TRUE(answer.answered);
    // An answer whose id matches is handed over whatever its frame type; here the payload after
    // the id is empty.
    EXPECT_EQ(answer.type, code(FrameType::PONG));
    EXPECT_TRUE(answer.payload.empty());
}

TEST_F(HelperFixture, ARequestFailsAtOnceWhenTheHelperDies) {
    ScriptedHelper* helper = startRunning();
    ASSERT_NE(helper, nullptr);
    // The 600000 ms wait shows the request is ended by the helper's death, not by its timeout.
    auto waiting = ask(process().next_request_id(), 600000);
    ASSERT_TRUE(helper->next(FrameType::READ));
    helper->close();
    ASSERT_EQ(waiting.wait_for(kStep), std::future_status::ready);
    const Answer answer = waiting.get();
    EXPECT_TRUE(answer.answered);
    // The caller sees answered set with type 0, a type that no caller accepts as a real answer.
    EXPECT_EQ(answer.type, 0) << "answer type 0: no caller accepts it";
    EXPECT_FALSE(process().running());
}

TEST_F(HelperFixture, GarbageSplitFramesAndForeignTypesDoNotConfuseTheReader) {
    ScriptedHelper* helper = startRunning();
    ASSERT_NE(helper, nullptr);
    const std::uint32_t id = process().next_request_id();
    auto waiting = ask(id, 5000);
    ASSERT_TRUE(helper->next(FrameType::READ));
    // PING, PARAMS_UPDATED and SHUTDOWN coming from the helper do not answer the pending READ,
    // even when the PING carries its id.
    helper->send(FrameType::PING, Payload().u32(id).bytes);
    helper->send(FrameType::PARAMS_UPDATED, Payload().str("C0").bytes);
    helper->send(FrameType::SHUTDOWN);
    // Garbage, then an answer long enough that no window through the garbage
    // reads as a length, sent in pieces.
    Bytes answer = Payload().u32(id).u8(1).block(Bytes(0x010100 - 7, 0x5A)).bytes;
    // Four 0xFF bytes of garbage go ahead of the real frame.
    Bytes stream{0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes frame = SensorBLE::encode_pipe_frame(code(FrameType::READ_RESULT), answer);
    stream.insert(stream.end(), frame.begin(), frame.end());
    // The stream arrives in three pieces: the garbage plus the frame's first two bytes, then
    // everything but the last byte, then that last byte.
    helper->sendRaw(Bytes(stream.begin(), stream.begin() + 6));
    helper->sendRaw(Bytes(stream.begin() + 6, stream.end() - 1));
    // The request stays waiting while the frame's last byte is missing.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    helper->sendRaw(Bytes(stream.end() - 1, stream.end()));
    const Answer got = waiting.get();
    EXPECT_TRUE(got.answered);
    EXPECT_EQ(got.type, code(FrameType::READ_RESULT));
    // The whole answer after its 4-byte id came through, so no byte of it was lost to the garbage
    // or the splits.
    EXPECT_EQ(got.payload.size(), answer.size() - 4);
    // The garbage did not end the helper.
    EXPECT_TRUE(process().running());
}

// -- log lines --------------------------------------------------------------------------------

TEST(HelperLogFrames, LevelWordsMapOntoTheBleLog) {
    using SensorBLE::Logging::Level;
    // Captures what each helper log line becomes: its level, the function name and the message.
    struct Line {
        Level level;
        std::string function, message;
    };
    std::vector<Line> lines;
    auto& log = SensorBLE::Logging::Logger::get();
    // The logger is set to DEBUG so its own level filter drops nothing, leaving the trace switch
    // to decide whether DEBUG lines pass.
    log.set_level(Level::DEBUG);
    log.set_callback([&](Level level, const std::string&, const std::string&, std::uint32_t,
                         const std::string& function, const std::string& message) {
        lines.push_back({level, function, message});
    });
    struct Case {
        std::string text;
        bool trace;
        std::optional<Level> level;
        std::string message;
    } cases[] = {
        {"WARNING disk low", false, Level::WARNING, "helper: disk low"},
        {"ERROR broke", false, Level::ERROR, "helper: broke"},
        {"CRITICAL worse", false, Level::ERROR, "helper: worse"},
        {"INFO hello", false, Level::INFO, "helper: hello"},
        {"DEBUG detail", false, std::nullopt, ""},
        {"DEBUG detail", true, Level::DEBUG, "helper: detail"},
        {"INFO", false, Level::INFO, "helper: INFO"},
        {"no level word", false, Level::INFO, "helper: no level word"},
        {"", false, std::nullopt, ""},
    };
    // The first word chooses the level: CRITICAL becomes ERROR, and DEBUG only shows with tracing
    // on. A line made of a level word alone, or without one, is logged whole at INFO; an empty
    // line logs nothing. Messages get the "helper: " prefix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        lines.clear();
        SensorBLE::set_ble_trace_enabled(c.trace);
        HelperProcess::instance().handleLogFrame(Bytes(c.text.begin(), c.text.end()));
        if (!c.level) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, *c.level);
        EXPECT_EQ(lines[0].function, "handleLogFrame");
        EXPECT_EQ(lines[0].message, c.message);
    }
    // The trace switch and the logger callback are global, so they are put back for the tests that
    // follow.
    SensorBLE::set_ble_trace_enabled(false);
    log.set_callback(nullptr);
}

// -- the pipes ----------------------------------------------------------------------------------

TEST(ChildProcessPipes, WritingToAHelperThatIsGoneFailsWithoutSigpipe) {
    // signal() returns the previous handler, so this both sets and confirms the default SIGPIPE
    // action, which ends the process. The test surviving the write below shows the write does not
    // raise SIGPIPE.
    ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the default action would end this test";
    ::setenv("FAKE_HELPER_EXIT_AT_ONCE", "1", 1);
    auto child = SensorBLE::ChildProcess::spawn({FAKE_HELPER_PATH});
    ::unsetenv("FAKE_HELPER_EXIT_AT_ONCE");
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_exit(kStep));
    std::uint8_t buffer[16];
    // A read of 0 bytes: the child's output pipe reached its end.
    EXPECT_EQ(child->read_some(buffer, sizeof buffer), 0) << "its output ended";
    const Bytes frame(64 * 1024, 0);
    // The write to the gone child fails and returns false.
    EXPECT_FALSE(child->write_all(frame.data(), frame.size(), kStep));
    child->reap();
}

TEST(ChildProcessPipes, OnlyAbsoluteProgramPathsAreRun) {
    // A bare program name with no leading slash is refused, and so is an empty argument list.
    EXPECT_FALSE(SensorBLE::ChildProcess::spawn({"fake_helper"}));
    EXPECT_FALSE(SensorBLE::ChildProcess::spawn({}));
}

}  // namespace
}  // namespace helpertest
