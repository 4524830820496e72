// The command channel over the in-memory test backend.
#include "BinRecorder.h"
#include "ChannelFixture.h"
#include "CommandTexts.h"
#include "SyncWriteGate.h"

#include <fmt/format.h>

#include <fstream>
#include <unistd.h>

using namespace cmdtest;
using sensor::QV_RET_CODE;
using dax::bytearray;

namespace {

// This is ChannelFixture unchanged, for the tests that take no parameters.
class SensorCmdsTest : public ChannelFixture {};

TEST_F(SensorCmdsTest, OneCommandInFlightAtATimeInOrder) {
    // Three commands are queued before any reply, and only the first may be written until it is
    // answered.
    cmds->enqueue(bytearray{0x02}, done.make(1), kLong);
    cmds->enqueue(bytearray{0x03}, done.make(2), kLong);
    cmds->enqueue(bytearray{0x05, 0x07}, done.make(3), kLong);
    ASSERT_TRUE(waitWrites(1));
    // Settling after the wait shows that a second write is not merely late.
    settle();
    EXPECT_EQ(writes(), std::vector<std::string>{"02"});

    // A reply is the status, the echoed code and then the payload. Status 0 completes the command
    // with the rest as its payload.
    notify(bytearray{0x00, 0x02, 'a'});
    ASSERT_TRUE(waitWrites(2));
    settle();
    EXPECT_EQ(writes(), (std::vector<std::string>{"02", "03"}));
    // The first completion has run by the time the next command is written.
    EXPECT_EQ(done.size(), 1u);

    // Status 1 completes as NOT_SUPPORT with an empty payload, and the queue moves on all the
    // same.
    notify(bytearray{0x01, 0x03});
    ASSERT_TRUE(waitWrites(3));
    notify(bytearray{0x00, 0x05, 9, 8});
    ASSERT_TRUE(done.waitFor(3));
    settle();

    EXPECT_EQ(writes(), (std::vector<std::string>{"02", "03", "05 07"}));
    auto all = done.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].tag, 1);
    EXPECT_EQ(all[0].result, QV_RET_CODE::SUCCESS);
    EXPECT_EQ(all[0].payload, bytearray{'a'});
    EXPECT_EQ(all[1].tag, 2);
    EXPECT_EQ(all[1].result, QV_RET_CODE::NOT_SUPPORT);
    EXPECT_TRUE(all[1].payload.empty());
    EXPECT_EQ(all[2].tag, 3);
    EXPECT_EQ(all[2].payload, (bytearray{9, 8}));
}

// What one notification does to a head command with code 0x02.
struct ReplyCase {
    const char* name;
    bytearray reply;
    // False when the notification must leave the head still waiting.
    bool completes;
    QV_RET_CODE result;
    bytearray payload;
};

class ReplyMatching : public ChannelFixture, public ::testing::WithParamInterface<ReplyCase> {};

// Each row sends one notification to a head whose code is 0x02.
TEST_P(ReplyMatching, ResultAndPayload) {
    const auto& c = GetParam();
    cmds->enqueue(bytearray{0x02}, done.make(1), kLong);
    ASSERT_TRUE(waitWrites(1));
    notify(c.reply);
    settle();
    // A skipped notification leaves the head in flight, so a proper reply with 'z' must still
    // complete it.
    if (!c.completes) {
        EXPECT_EQ(done.size(), 0u);
        // Still in flight: the proper reply completes it.
        notify(bytearray{0x00, 0x02, 'z'});
        ASSERT_TRUE(done.waitFor(1));
        EXPECT_EQ(done.at(0).payload, bytearray{'z'});
        return;
    }
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).result, c.result);
    EXPECT_EQ(done.at(0).payload, c.payload);
}

// Fewer than two bytes fail the head, and two bytes give the status alone, 4 being TIMEOUT. An
// unknown status is handed on as the result. A reply with another code, or with status 9, is
// skipped. Status 0xFF with a count of 0 is a whole multi-part reply in a single part.
INSTANTIATE_TEST_SUITE_P(
    SensorCmds, ReplyMatching,
    ::testing::Values(ReplyCase{"OneByteFails", {0x00}, true, QV_RET_CODE::FAILED, {}},
                      ReplyCase{"EmptyFails", {}, true, QV_RET_CODE::FAILED, {}},
                      ReplyCase{"TwoBytesGiveStatusOnly", {0x04, 0x02}, true, QV_RET_CODE::TIMEOUT, {}},
                      ReplyCase{"UnknownStatusPassesThrough", {0x2A, 0x02, 1, 2}, true,
                                static_cast<QV_RET_CODE>(0x2A), {1, 2}},
                      ReplyCase{"OtherCodeIgnored", {0x00, 0x03, 1}, false, {}, {}},
                      ReplyCase{"StatusNineIgnored", {0x09, 0x02, 1}, false, {}, {}},
                      ReplyCase{"SinglePartReply", {0xFF, 0x00, 5, 6}, true, QV_RET_CODE::SUCCESS, {5, 6}}),
    [](const auto& info) { return std::string(info.param.name); });

// In a 0xFF reply the second byte counts the parts still to come: here 2, 1, then 0. The payloads
// are joined in order only when the count reaches 0.
TEST_F(SensorCmdsTest, MultiPartReplyIsAssembledIntoOneSuccess) {
    cmds->enqueue(bytearray{0x02}, done.make(1), kLong);
    ASSERT_TRUE(waitWrites(1));
    notify(bytearray{0xFF, 2, 'a', 'b'});
    notify(bytearray{0xFF, 1, 'c'});
    settle();
    EXPECT_EQ(done.size(), 0u);
    notify(bytearray{0xFF, 0, 'd', 'e'});
    ASSERT_TRUE(done.waitFor(1));
    settle();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done.at(0).result, QV_RET_CODE::SUCCESS);
    EXPECT_EQ(done.at(0).payload, (bytearray{'a', 'b', 'c', 'd', 'e'}));
}

// The count jumps from 2 to 0, so the part counted 1 was lost. The head fails with an empty
// payload and the queue moves on to 0x03.
TEST_F(SensorCmdsTest, MultiPartWithLostPartFailsAndNextCommandGoesOn) {
    cmds->enqueue(bytearray{0x02}, done.make(1), kLong);
    cmds->enqueue(bytearray{0x03}, done.make(2), kLong);
    ASSERT_TRUE(waitWrites(1));
    notify(bytearray{0xFF, 2, 'a'});
    notify(bytearray{0xFF, 0, 'c'});
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).result, QV_RET_CODE::FAILED);
    EXPECT_TRUE(done.at(0).payload.empty());
    ASSERT_TRUE(waitWrites(2));
    notify(bytearray{0x00, 0x03});
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_EQ(done.at(1).result, QV_RET_CODE::SUCCESS);
}

// Parts that stop before a count of 0 leave the head to its 100 ms timeout.
TEST_F(SensorCmdsTest, MultiPartFollowedBySilenceEndsWithNoReply) {
    cmds->enqueue(bytearray{0x02}, done.make(1), 100);
    ASSERT_TRUE(waitWrites(1));
    notify(bytearray{0xFF, 2, 'a'});
    notify(bytearray{0xFF, 1, 'b'});
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).result, QV_RET_CODE::NO_REPLY);
    // lastTimeoutMs becomes nonzero once a command has timed out.
    EXPECT_NE(cmds->lastTimeoutMs(), 0);
}

TEST_F(SensorCmdsTest, TimeoutGivesNoReplyWarnsAndSendsTheNext) {
    // It is zero before any timeout.
    EXPECT_EQ(cmds->lastTimeoutMs(), 0);
    cmds->enqueue(bytearray{0x06}, done.make(1), 50);
    cmds->enqueue(bytearray{0x08}, done.make(2), kLong);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).result, QV_RET_CODE::NO_REPLY);
    EXPECT_NE(cmds->lastTimeoutMs(), 0);
    ASSERT_TRUE(waitWrites(2));
    // Exactly one warning is expected. It names the code as 0x06, gives the one command still
    // queued, and carries the logger name built from the device address.
    auto warnings = log.linesWith("[SensorCmds]");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("WARNING"), std::string::npos);
    EXPECT_NE(warnings[0].find("0x06"), std::string::npos);
    EXPECT_NE(warnings[0].find("1 still queued"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("trivox.profile." + kAddr), std::string::npos);
}

// The 54-character format takes the command code, printed as lowercase hex, and the queue length.
// On Linux the test reads its own executable through /proc and requires the format's exact text to
// be absent from it.
TEST(SensorCmdsTexts, TimeoutFormatTakesCodeAndQueueLengthAndIsNotStoredPlain) {
    const std::string format = sensor::textCmdTimeoutFormat();
    EXPECT_EQ(format.size(), 54u);
    const std::string line = fmt::format(fmt::runtime(format), 0x4F, 3);
    EXPECT_NE(line.find("4f"), std::string::npos) << line;
    EXPECT_NE(line.find('3'), std::string::npos) << line;
#ifdef __linux__
    // The plain text must not be readable in the program's image.
    std::ifstream self("/proc/self/exe", std::ios::binary | std::ios::ate);
    ASSERT_TRUE(self.good());
    std::string image(static_cast<std::size_t>(self.tellg()), '\0');
    self.seekg(0);
    self.read(image.data(), static_cast<std::streamsize>(image.size()));
    // Guards against an empty or short read before the search.
    ASSERT_GT(image.size(), format.size());
    EXPECT_EQ(image.find(format), std::string::npos);
#endif
}

// A reply that comes after its command timed out meets the next head.
struct LateCase {
    const char* name;
    std::uint8_t nextCode;
    bool completesNext;
};

class LateReply : public ChannelFixture, public ::testing::WithParamInterface<LateCase> {};

// The first command times out after 30 ms and the second is written, then a reply with code 0x02
// arrives. Replies are matched only by code against the current head, so a second command also
// coded 0x02 takes that reply.
TEST_P(LateReply, CompletesTheNewHeadOnlyWhenItsCodeMatches) {
    cmds->enqueue(bytearray{0x02}, done.make(1), 30);
    cmds->enqueue(bytearray{GetParam().nextCode}, done.make(2), kLong);
    ASSERT_TRUE(done.waitFor(1));
    ASSERT_TRUE(waitWrites(2));
    notify(bytearray{0x00, 0x02, 'l'});
    settle();
    if (GetParam().completesNext) {
        ASSERT_TRUE(done.waitFor(2));
        EXPECT_EQ(done.at(1).result, QV_RET_CODE::SUCCESS);
        EXPECT_EQ(done.at(1).payload, bytearray{'l'});
    } else {
        // With another code, the late reply is skipped and the second command stays in flight.
        EXPECT_EQ(done.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(SensorCmds, LateReply,
                         ::testing::Values(LateCase{"SameCode", 0x02, true}, LateCase{"OtherCode", 0x03, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request whose first byte is 0xFF completes at once with SUCCESS and an empty payload, and
// nothing is written.
TEST_F(SensorCmdsTest, RequestStartingWithFFCompletesAtOnceUnwrittenUnrecorded) {
    auto path = std::filesystem::path(::testing::TempDir()) / ("cmds-ff-" + std::to_string(::getpid()) + ".bin");
    // A capture writer, emptied on open because append is false, is attached as the channel's
    // recorder.
    auto writer = std::make_shared<sensor::BinRecordWriter>();
    ASSERT_TRUE(writer->open(path.string(), false));
    cmds->setRecorder(writer);
    cmds->enqueue(bytearray{0xFF, 0x01}, done.make(1), kLong);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).result, QV_RET_CODE::SUCCESS);
    EXPECT_TRUE(done.at(0).payload.empty());
    settle();
    EXPECT_EQ(dev->count("write_command"), 0u);
    writer->close();
    // 29 bytes is one 13-byte record header plus the 16-byte payload of the type-3 record seen in
    // the capture test below, so the request added no record.
    EXPECT_EQ(std::filesystem::file_size(path), 29u);  // the header record only
    std::filesystem::remove(path);
}

TEST_F(SensorCmdsTest, LinkDownAtWriteTimeFailsEveryCommandAtOnce) {
    // The link is down when the write would happen, so both commands end with NO_REPLY without any
    // write.
    dev->set_link(false);
    cmds->enqueue(bytearray{0x02}, done.make(1), kLong);
    cmds->enqueue(bytearray{0x03}, done.make(2), kLong);
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_EQ(done.at(0).result, QV_RET_CODE::NO_REPLY);
    EXPECT_EQ(done.at(1).result, QV_RET_CODE::NO_REPLY);
    EXPECT_EQ(dev->count("write_command"), 0u);
    EXPECT_NE(cmds->lastTimeoutMs(), 0);
}

TEST_F(SensorCmdsTest, FailedWriteWarnsAndGivesNoReply) {
    // The write of the first command throws, and the second command is then written and answered
    // normally.
    dev->fail_next("write_command", SensorBLE::Exception::OperationFailed("radio off"));
    cmds->enqueue(bytearray{0x02}, done.make(1), kLong);
    cmds->enqueue(bytearray{0x03}, done.make(2), kLong);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).result, QV_RET_CODE::NO_REPLY);
    ASSERT_TRUE(waitWrites(2));
    notify(bytearray{0x00, 0x03});
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_EQ(done.at(1).result, QV_RET_CODE::SUCCESS);
    // The failed send is logged once with the exception's text.
    auto lines = log.linesWith("Exception during send cmd: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("radio off"), std::string::npos);
}

// A completion that throws, on each path that completes a command: the
// channel logs it, does not complete anything twice, and the next command is
// written and answered normally.
struct ThrowCase {
    const char* name;
    // The first command; a leading 0xFF makes it complete without a write.
    bytearray first;
    // A value of 30 selects the timeout path.
    int firstTimeoutMs;
    // Whether the test answers the first command, which is needed for the reply path.
    bool answerFirst;
};

class ThrowingCompletion : public ChannelFixture, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ThrowingCompletion, NeitherWedgesNorFailsTheNext) {
    const auto& c = GetParam();
    std::atomic<int> firstCalls{0};
    cmds->enqueue(
        c.first,
        [&](QV_RET_CODE, const bytearray&) {
            ++firstCalls;
            throw std::runtime_error("completion blew up");
        },
        c.firstTimeoutMs);
    cmds->enqueue(bytearray{0x03}, done.make(2), kLong);
    if (c.answerFirst) {
        ASSERT_TRUE(waitWrites(1));
        notify(bytearray{0x00, c.first[0]});
    }
    // Waiting until 03 is the last write covers all three paths: after the reply, after the
    // timeout, or with nothing written before it.
    ASSERT_TRUE(waitUntil([&] {
        auto w = writes();
        return !w.empty() && w.back() == "03";
    }));
    notify(bytearray{0x00, 0x03, 'n'});
    ASSERT_TRUE(done.waitFor(1));
    settle();
    // Exactly one call, so the throw did not make the channel complete the command a second time.
    EXPECT_EQ(firstCalls.load(), 1);
    EXPECT_EQ(done.at(0).result, QV_RET_CODE::SUCCESS);
    EXPECT_EQ(done.at(0).payload, bytearray{'n'});
    // The exception's text is logged once.
    EXPECT_EQ(log.linesWith("completion blew up").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(SensorCmds, ThrowingCompletion,
                         ::testing::Values(ThrowCase{"OnReply", {0x02}, kLong, true},
                                           ThrowCase{"OnImmediateRequest", {0xFF}, kLong, false},
                                           ThrowCase{"OnTimeout", {0x02}, 30, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A completion that queues the next command, on each completion path: that
// command is written exactly once.
class EnqueueFromCompletion : public ChannelFixture, public ::testing::WithParamInterface<ThrowCase> {};

// The first command's completion enqueues 0x08 from inside the channel's completion, and the test
// counts how many times it is written.
TEST_P(EnqueueFromCompletion, WritesTheNewCommandOnce) {
    const auto& c = GetParam();
    cmds->enqueue(
        c.first,
        [&](QV_RET_CODE, const bytearray&) { cmds->enqueue(bytearray{0x08}, done.make(2), kLong); },
        c.firstTimeoutMs);
    if (c.answerFirst) {
        ASSERT_TRUE(waitWrites(1));
        notify(bytearray{0x00, c.first[0]});
    }
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& w : writes())
            if (w == "08") return true;
        return false;
    }));
    settle();
    notify(bytearray{0x00, 0x08, 55});
    ASSERT_TRUE(done.waitFor(1));
    settle();
    int eights = 0;
    for (const auto& w : writes()) eights += w == "08";
    // One write of 0x08 and one completion through done, since the first command's completion is
    // not recorded there.
    EXPECT_EQ(eights, 1);
    EXPECT_EQ(done.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(SensorCmds, EnqueueFromCompletion,
                         ::testing::Values(ThrowCase{"OnReply", {0x02}, kLong, true},
                                           ThrowCase{"OnImmediateRequest", {0xFF}, kLong, false},
                                           ThrowCase{"OnTimeout", {0x02}, 30, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// failAllPending completes all three commands synchronously with NO_REPLY, in queue order, even
// though the second completion throws. The order is therefore checked right after the call,
// without waiting.
TEST_F(SensorCmdsTest, FailAllPendingCompletesEveryCommandInOrderEvenIfOneThrows) {
    std::vector<int> order;
    std::mutex m;
    auto make = [&](int tag, bool raise) {
        return [&, tag, raise](QV_RET_CODE r, const bytearray&) {
            EXPECT_EQ(r, QV_RET_CODE::NO_REPLY);
            {
                std::lock_guard lock(m);
                order.push_back(tag);
            }
            if (raise) throw std::runtime_error("raised");
        };
    };
    cmds->enqueue(bytearray{0x02}, make(1, false), kLong);
    cmds->enqueue(bytearray{0x03}, make(2, true), kLong);
    cmds->enqueue(bytearray{0x05}, make(3, false), kLong);
    ASSERT_TRUE(waitWrites(1));
    cmds->failAllPending();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // A late reply for the failed head changes nothing; the channel stays usable.
    notify(bytearray{0x00, 0x02});
    // Only 0x02 and 0x06 are ever written, because 0x03 and 0x05 were failed while still queued.
    cmds->enqueue(bytearray{0x06}, done.make(4), kLong);
    ASSERT_TRUE(waitWrites(2));
    notify(bytearray{0x00, 0x06});
    ASSERT_TRUE(done.waitFor(1));
    settle();
    EXPECT_EQ(order.size(), 3u);
    EXPECT_EQ(writes(), (std::vector<std::string>{"02", "06"}));
}

// The failed head's 30 ms timer still fires later. It only sets lastTimeoutMs, with no second
// completion and no warning line.
TEST_F(SensorCmdsTest, TimerAfterFailAllPendingOnlySetsLastTimeout) {
    cmds->enqueue(bytearray{0x02}, done.make(1), 30);
    ASSERT_TRUE(waitWrites(1));
    cmds->failAllPending();
    ASSERT_TRUE(done.waitFor(1));
    // Waits for the timer itself, since lastTimeoutMs changes only when it fires.
    ASSERT_TRUE(waitUntil([&] { return cmds->lastTimeoutMs() != 0; }));
    settle();
    EXPECT_EQ(done.size(), 1u);
    EXPECT_TRUE(log.linesWith("[SensorCmds]").empty());
}

TEST_F(SensorCmdsTest, DestroyingTheChannelCompletesQueuedCommands) {
    cmds->enqueue(bytearray{0x02}, done.make(1), kLong);
    cmds->enqueue(bytearray{0x03}, done.make(2), kLong);
    ASSERT_TRUE(waitWrites(1));
    settle();  // no task holds the channel now, so the last reference is ours
    // Destruction completes both commands with NO_REPLY before reset returns, so the count is
    // checked without waiting.
    cmds.reset();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done.at(0).result, QV_RET_CODE::NO_REPLY);
    EXPECT_EQ(done.at(1).result, QV_RET_CODE::NO_REPLY);
    // Tasks and timers still posted find the channel gone.
    notify(bytearray{0x00, 0x02});
    // The fixture's notify handler holds only a weak pointer, so the late reply reaches nothing.
    settle();
    EXPECT_EQ(done.size(), 2u);
}

// The completion enqueues through a raw pointer while the channel is being destroyed. That command
// is completed too, and the weak pointer shows the channel gone once reset returns.
TEST_F(SensorCmdsTest, CommandEnqueuedByACompletionDuringDestructionIsCompletedToo) {
    auto again = done.make(2);
    std::weak_ptr<sensor::SensorCmds> weak = cmds;
    sensor::SensorCmds* raw = cmds.get();
    cmds->enqueue(bytearray{0x02}, [raw, again, first = done.make(1)](QV_RET_CODE r, const bytearray& p) {
        first(r, p);
        raw->enqueue(bytearray{0x03}, again, kLong);
    }, kLong);
    ASSERT_TRUE(waitWrites(1));
    settle();
    cmds.reset();
    EXPECT_TRUE(weak.expired());
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done.at(0).result, QV_RET_CODE::NO_REPLY);
    EXPECT_EQ(done.at(1).result, QV_RET_CODE::NO_REPLY);
}

TEST_F(SensorCmdsTest, ChannelReleasedInsideItsOwnCompletionTakesItsLoopAlong) {
    // A loop of its own whose only owners are the channel and its timer, so
    // releasing the channel on the loop thread destroys the loop there too.
    auto ownLoop = kev::EventLoop::create("cmds-self-release");
    auto channel = sensor::SensorCmds::create(ownLoop, SensorBLE::PeripheralWrapper(dev), kSvc, kCmd, kAddr);
    channel->setLogger(log.logger());
    ownLoop.reset();
    std::weak_ptr<sensor::SensorCmds> weak = channel;
    // The channel lives in a shared holder that its own completion captures. This forms a cycle,
    // which the completion breaks by resetting the holder on the loop thread.
    auto owner = std::make_shared<std::shared_ptr<sensor::SensorCmds>>(std::move(channel));
    auto record = done.make(1);
    (*owner)->enqueue(bytearray{0x02}, [owner, record](QV_RET_CODE r, const bytearray& p) {
        record(r, p);
        owner->reset();
    }, 20);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).result, QV_RET_CODE::NO_REPLY);
    // The channel goes away after its completion has run, and with it the loop it alone kept.
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

TEST_F(SensorCmdsTest, KeepsItsOwnPeripheralHandle) {
    // The handle the channel was made from is long gone (a local in SetUp);
    // replace the fixture's channel with one made from another temporary.
    cmds.reset();
    {
        SensorBLE::Peripheral temporary = SensorBLE::PeripheralWrapper(dev);
        cmds = sensor::SensorCmds::create(loop, temporary, kSvc, kCmd, kAddr);
        cmds->setLogger(log.logger());
    }
    // Writing still works after the handle the channel was made from has gone out of scope.
    cmds->enqueue(bytearray{0x08}, done.make(1), kLong);
    ASSERT_TRUE(waitWrites(1));
    EXPECT_EQ(writes(), std::vector<std::string>{"08"});
}

// The gate expects two arrivals. A plain enqueue passes it by, while setDataNotifySwitch arrives
// and holds its write until the count is met, here by the test's own arrive.
TEST_F(SensorCmdsTest, ReachesItsGateOnlyForTheDataSwitch) {
    auto gate = sensor::SyncWriteGate::create(2, kLong, log.logger());
    cmds->enqueue(bytearray{0x02}, done.make(1), kLong, gate);  // ignores the gate
    ASSERT_TRUE(waitWrites(1));
    EXPECT_EQ(gate->arrivedCount(), 0);
    notify(bytearray{0x00, 0x02});
    cmds->setDataNotifySwitch(15, [&](QV_RET_CODE r) { done.make(2)(r, {}); }, kLong, gate);
    ASSERT_TRUE(waitUntil([&] { return gate->arrivedCount() == 1; }));
    EXPECT_EQ(dev->count("write_command"), 1u);  // held at the gate
    gate->arrive();
    ASSERT_TRUE(waitWrites(2));
    // The value 15 goes out as a little-endian 32-bit value after code 0x4F.
    EXPECT_EQ(writes()[1], "4f 0f 00 00 00");
}

// Reads the records of a capture file: (type, payload).
std::vector<std::pair<int, bytearray>> readRecords(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::pair<int, bytearray>> out;
    std::size_t at = 0;
    while (at + 13 <= bytes.size()) {
        std::uint32_t len = sensor::getLe32(bytes.data() + at + 9);
        out.emplace_back(bytes[at], bytearray(bytes.begin() + static_cast<long>(at) + 13,
                                               bytes.begin() + static_cast<long>(at + 13 + len)));
        at += 13 + len;
    }
    return out;
}

TEST_F(SensorCmdsTest, SentCommandsAndEveryReplyReachTheCaptureFile) {
    auto path = std::filesystem::path(::testing::TempDir()) / ("cmds-capture-" + std::to_string(::getpid()) + ".bin");
    auto writer = std::make_shared<sensor::BinRecordWriter>();
    ASSERT_TRUE(writer->open(path.string(), false));
    cmds->setRecorder(writer);
    // Makes the backend report 42 as its last write value, which the capture records.
    dev->set_last_write_perf_ns(42);

    notify(bytearray{0x00, 0x07});  // nothing in flight: still recorded
    cmds->enqueue(bytearray{0x02, 0x01}, done.make(1), kLong);
    ASSERT_TRUE(waitWrites(1));
    notify(bytearray{0x00, 0x02, 'x'});
    ASSERT_TRUE(done.waitFor(1));
    settle();
    // Once the recorder is detached, command 0x03 and its reply must leave no record.
    cmds->setRecorder({});
    cmds->enqueue(bytearray{0x03}, done.make(2), kLong);
    ASSERT_TRUE(waitWrites(2));
    notify(bytearray{0x00, 0x03});
    ASSERT_TRUE(done.waitFor(2));
    writer->close();

    auto records = readRecords(path);
    std::vector<std::string> seen;
    for (const auto& [type, payload] : records) seen.push_back(std::to_string(type) + ":" + hex(payload));
    // The expected records, in order: the 16-byte zero record of type 3, the unsolicited reply 00
    // 07 as type 5, and the value 42 as eight little-endian bytes of type 7. Then come the command
    // 02 01 as type 4 and its reply carrying 'x' as type 5.
    EXPECT_EQ(seen, (std::vector<std::string>{"3:00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "5:00 07",
                                              "7:2a 00 00 00 00 00 00 00", "4:02 01", "5:00 02 78"}));
    std::filesystem::remove(path);
}

}  // namespace

namespace {

// A second sensor on its own loop, as the controller's synchronised start has it.
struct SecondSensor {
    // Its characteristic has no Notify and no handler is set, because these tests look only at
    // writes.
    explicit SecondSensor(cmdtest::CapturedLog& log) {
        loop = kev::EventLoop::create("cmds-test-2");
        dev = std::make_shared<SensorBLE::Testing::TestPeripheralImpl>("AA:BB:CC:DD:EE:02", "Sensor-2");
        dev->add_service(kSvc, {{kCmd, SensorBLE::Testing::Prop::WriteCommand, {}}});
        SensorBLE::Peripheral handle = SensorBLE::PeripheralWrapper(dev);
        handle.connect();
        cmds = sensor::SensorCmds::create(loop, handle, kSvc, kCmd, "AA:BB:CC:DD:EE:02");
        cmds->setLogger(log.logger());
    }
    // Uses the same order as the fixture's TearDown: the channel first, then its loop.
    ~SecondSensor() {
        cmds.reset();
        loop->stop();
    }
    std::shared_ptr<kev::EventLoop> loop;
    std::shared_ptr<SensorBLE::Testing::TestPeripheralImpl> dev;
    std::shared_ptr<sensor::SensorCmds> cmds;
};

// Both sensors arrive at a gate of two, so both write and the gate logs nothing.
TEST_F(SensorCmdsTest, GateReleasesTheDataSwitchOfSeveralSensorsTogether) {
    SecondSensor other(log);
    auto gate = sensor::SyncWriteGate::create(2, kLong, log.logger());
    cmds->setDataNotifySwitch(1, [](QV_RET_CODE) {}, kLong, gate);
    ASSERT_TRUE(waitUntil([&] { return gate->arrivedCount() == 1; }));
    EXPECT_EQ(dev->count("write_command"), 0u);
    other.cmds->setDataNotifySwitch(1, [](QV_RET_CODE) {}, kLong, gate);
    ASSERT_TRUE(waitWrites(1));
    ASSERT_TRUE(waitUntil([&] { return other.dev->count("write_command") == 1; }));
    EXPECT_TRUE(log.linesWith("[SyncWriteGate]").empty());
}

// Only two of the three arrive, so after 50 ms the gate releases both waiting writers and logs a
// line for each.
TEST_F(SensorCmdsTest, GateWithAnAbsentSensorWaitsItsTimeoutThenWritesAndLogs) {
    SecondSensor other(log);
    auto gate = sensor::SyncWriteGate::create(3, 50, log.logger());
    cmds->setDataNotifySwitch(1, [](QV_RET_CODE) {}, kLong, gate);
    ASSERT_TRUE(waitUntil([&] { return gate->arrivedCount() == 1; }));
    other.cmds->setDataNotifySwitch(1, [](QV_RET_CODE) {}, kLong, gate);
    ASSERT_TRUE(waitWrites(1));
    ASSERT_TRUE(waitUntil([&] { return other.dev->count("write_command") == 1; }));
    auto lines = log.linesWith("released on timeout (");
    ASSERT_EQ(lines.size(), 2u);
    // One line per waiting sender, each with the count at its own arrival.
    EXPECT_NE((lines[0] + lines[1]).find("(1/3 arrived)"), std::string::npos);
    EXPECT_NE((lines[0] + lines[1]).find("(2/3 arrived)"), std::string::npos);
}

}  // namespace

namespace {

// A default Peripheral fails nothing at once, and the command ends only by its 30 ms timeout.
TEST_F(SensorCmdsTest, WithoutADeviceHandleACommandEndsByItsTimeout) {
    auto bare = sensor::SensorCmds::create(loop, SensorBLE::Peripheral(), kSvc, kCmd, kAddr);
    bare->setLogger(log.logger());
    bare->enqueue(bytearray{0x02}, done.make(1), 30);
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(done.at(0).result, QV_RET_CODE::NO_REPLY);
}

// With the loop stopped, each enqueue completes with NO_REPLY before it returns. The count is
// therefore checked without waiting, and nothing is written.
TEST_F(SensorCmdsTest, OnAStoppedLoopCommandsEndAtOnceInsteadOfHanging) {
    loop->stop();
    cmds->enqueue(bytearray{0x02}, done.make(1), kLong);
    cmds->enqueue(bytearray{0x03}, done.make(2), kLong);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done.at(0).result, QV_RET_CODE::NO_REPLY);
    EXPECT_EQ(done.at(1).result, QV_RET_CODE::NO_REPLY);
    EXPECT_EQ(dev->count("write_command"), 0u);
}

// The loop stops while a command waits for its reply: its timeout went with
// the loop, so the next request ends it and itself instead of queueing behind it.
TEST_F(SensorCmdsTest, ACommandInFlightWhenTheLoopStopsEndsWithTheNextRequest) {
    cmds->enqueue(bytearray{0x02}, done.make(1), kLong);
    ASSERT_TRUE(waitWrites(1));
    loop->stop();
    cmds->enqueue(bytearray{0x03}, done.make(2), kLong);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done.at(0).result, QV_RET_CODE::NO_REPLY);
    EXPECT_EQ(done.at(1).result, QV_RET_CODE::NO_REPLY);
    // Only the first command was ever written.
    EXPECT_EQ(dev->count("write_command"), 1u);
}

}  // namespace
