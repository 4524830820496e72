// Link supervision at its real times, without the test timing: a silent
// stream is probed after 10 s and again 2 s after a failure, and an
// onAutoReconnect that never answers is given up on after 10 s. Each check
// first shows that nothing happened too early, then that it happened.
#include <gtest/gtest.h>

#include "ProfileFixture.h"

namespace profiletest {
namespace {

// Keeps the onAutoReconnect completion and never calls it.
class SilentDelegate : public RecordingDelegate {
public:
    std::atomic<int> asked{0};
    void onAutoReconnect(std::shared_ptr<sensor::SensorProfile>, bool, std::function<void(bool)> done) override {
        std::lock_guard lock(mutex);
        kept = std::move(done);
        ++asked;
    }

private:
    std::mutex mutex;
    std::function<void(bool)> kept;
};

class RealTimeSupervision : public ProfileTest {
protected:
    void SetUp() override {
        ProfileTest::SetUp();
        sensor::SensorProfileImpl::setSupervisionTimingForTesting({});
        delegate = silent;
    }
    std::shared_ptr<sensor::SensorProfileImpl> ready(const std::shared_ptr<TestPeripheralImpl>& dev) {
        auto profile = profileFor(dev);
        profile->connect(answers.make(1));
        EXPECT_TRUE(pollUntil([&] { return profile->getState() == sensor::kStateReady; }));
        return profile;
    }

    std::shared_ptr<SilentDelegate> silent = std::make_shared<SilentDelegate>();
    Answers answers;
};

TEST_F(RealTimeSupervision, ASilentStreamIsProbedAfterTenSecondsThenTwoAndForcedDown) {
    auto dev = makeSensor("D0:00:00:00:05:01", "Band", Layout::SubscriptionFamily);
    auto profile = ready(dev);
    const std::size_t writes = dev->count("write_command");
    profile->setDataTransferOnForTesting(true);
    profile->startSupervisionTick();
    // The sensor never answers: each probe fails after its 2 s time-out.
    auto probes = [&] { return dev->count("write_command") - writes; };
    EXPECT_FALSE(pollUntil([&] { return probes() > 0; }, 9s));
    ASSERT_TRUE(pollUntil([&] { return probes() == 1; }, 3s));
    // Failed at about 12 s, next probe 2 s later.
    EXPECT_FALSE(pollUntil([&] { return probes() > 1; }, 3s));
    ASSERT_TRUE(pollUntil([&] { return probes() == 2; }, 4s));
    ASSERT_TRUE(pollUntil([&] { return dev->count("connect") == 2; }, 5s));
    EXPECT_EQ(linesWith(dev->address(), "liveness probe failed (2)"), 1u);
    EXPECT_EQ(linesWith(dev->address(), "half-dead link detected (data silence + probe failures)"), 1u);
}

TEST_F(RealTimeSupervision, AnOnAutoReconnectThatNeverAnswersIsGivenUpOnAfterTenSeconds) {
    auto dev = makeSensor("D0:00:00:00:05:02", "Band", Layout::SubscriptionFamily);
    auto profile = ready(dev);
    profile->setRestoreStreamingForTesting(true);
    dev->drop_link();
    ASSERT_TRUE(pollUntil([&] { return silent->asked.load() == 1; }, 5s));
    EXPECT_FALSE(pollUntil([&] { return !profile->isRecoveryWorkerRunning(); }, 9s));
    ASSERT_TRUE(pollUntil([&] { return !profile->isRecoveryWorkerRunning(); }, 5s));
    EXPECT_EQ(linesWith(dev->address(), "onAutoReconnect completion not called within"), 1u);
    // Without a remembered init the profile's own replay has nothing to do.
    EXPECT_EQ(linesWith(dev->address(), "auto reconnect: no previous session to restore"), 1u);
    EXPECT_EQ(profile->reconnectAttemptCount(), 0);
    profile->setAutoReconnect(false);
}

}  // namespace
}  // namespace profiletest
