// Termination with a stream switch in flight, the handles kept: its command
// still on the wire, or its reply's settle wait armed on the profile's loop.
// Termination stops the loop, its timers with it; the request is still
// answered, once, as a closed sensor answers.
#include "Bounded.h"
#include "ParamFixture.h"

namespace paramtest {
namespace {

const Reply kTerminated{"Error", "Error: Connect failed"};

struct Moment {
    const char* name;
    bool replyWithheld;  // the sensor never answers the switch
};

class TerminateWithSwitch : public ParamTest, public ::testing::WithParamInterface<Moment> {
protected:
    void TearDown() override {
        sensor::SensorProfileImpl::setParamSettleMsForTesting(500);
        ParamTest::TearDown();
    }
};

TEST_P(TerminateWithSwitch, IsAnsweredOnce) {
    // Long enough that only termination ends the wait.
    sensor::SensorProfileImpl::setParamSettleMsForTesting(60000);
    auto profile = ready(sim::models::newArmband(), "C0:11:22:46:00:01");
    ASSERT_TRUE(profile);
    if (GetParam().replyWithheld) {
        sim::CommandBehaviour silent;
        silent.noReply = true;
        sensor->firmware()->setCommandBehaviour(0x85, silent);
    }
    Replies replies;
    profile->setParam(0, "NTF_EMG", "OFF", replies.make());
    if (GetParam().replyWithheld)
        ASSERT_TRUE(pollUntil([&] { return !lastCommand(0x85).empty(); }));
    else
        ASSERT_TRUE(pollUntil([&] { return profile->settleWaitCountForTesting() == 1; }));

    testsupport::finishesWithin(10s, "terminate", [] { sensor::terminate(); });
    ASSERT_TRUE(replies.waitFor(1, 5s)) << "never answered";
    EXPECT_FALSE(replies.waitFor(2, 300ms)) << "answered twice";
    EXPECT_EQ(replies.all().front(), kTerminated);
    EXPECT_EQ(profile->settleWaitCountForTesting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Moments, TerminateWithSwitch,
                         ::testing::Values(Moment{"CommandOnTheWire", true}, Moment{"SettleWait", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace paramtest
