// A session streamed from a virtual sensor over the simulated radio and
// captured to a file replays, as fast as possible, into the batches the
// live delegate heard.
#include <condition_variable>

#include "BinReader.h"
#include "BinReplay.h"
#include "CaptureFiles.h"
#include "InitFixture.h"
#include "ReplayTestSupport.h"

namespace {

using namespace std::chrono_literals;
using inittest::Answers;
using replay_test::Recorder;
using testsupport::pollUntil;
namespace fs = std::filesystem;

// Parameterised by simulator model key. The result observer stores the replay's outcome text and
// wakes waitForOutcome.
class LiveSessionReplay : public inittest::InitTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        InitTest::SetUp();
        root = keepCapturesInLogDir();
        sensor::BinReplay::setResultObserverForTesting([this](const std::string&, const std::string& result) {
            std::lock_guard lock(mutex);
            outcome = result;
            arrived.notify_all();
        });
    }
    // The observer is cleared first, because its lambda captures this and must not fire into a
    // fixture being torn down. The test then stops every replay and waits up to 20 s for none to
    // remain.
    void TearDown() override {
        sensor::BinReplay::setResultObserverForTesting(nullptr);
        sensor::BinReplay::stopAll();
        EXPECT_TRUE(pollUntil([] { return sensor::BinReplay::activeCount() == 0; }, 20s));
        InitTest::TearDown();
    }
    // Sends start or stop, waits for one answer, and succeeds only if that answer is ok.
    static bool switchData(const std::shared_ptr<sensor::SensorProfileImpl>& profile, bool on) {
        Answers answers;
        if (on)
            profile->startDataNotification(0, answers.make());
        else
            profile->stopDataNotification(0, answers.make());
        return answers.waitFor(1) && answers.first().ok;
    }
    // Returns an empty string if no outcome arrives within 30 s, which then fails the comparison.
    std::string waitForOutcome() {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, 30s, [&] { return !outcome.empty(); });
        return outcome;
    }

    fs::path root;
    std::mutex mutex;
    std::condition_variable arrived;
    std::string outcome;
};

TEST_P(LiveSessionReplay, TheReplayDeliversTheBatchesOfTheLiveSession) {
    const std::string address = "C0:11:22:33:78:01";
    addSensor(sim::models::byKey(GetParam()), address);
    auto profile = profileOf(address);
    ASSERT_TRUE(profile && connect(profile));
    auto live = std::make_shared<Recorder>();
    profile->setDelegate(live);
    const fs::path capture = root / "session.bin";
    // The capture path is set before runInit, so the file also holds the initialisation replies.
    profile->requestCapturePath(capture.string());
    ASSERT_TRUE(runInit(profile).ok);
    ASSERT_TRUE(switchData(profile, true));
    ASSERT_TRUE(pollUntil([&] { return live->allBatches().size() >= 300; }, 20s));
    ASSERT_TRUE(switchData(profile, false));
    ASSERT_TRUE(disconnect(profile));
    const auto heard = live->allBatches();

    // The command family's shared channel also carries the replies of the
    // initialisation: those notifications come before the configuration.
    std::size_t before = 0, after = 0;
    bool configured = false;
    for (const auto& r : sensor::readBinRecords(capture.string())) {
        configured = configured || r.type == 1;
        if (r.type == 2) ++(configured ? after : before);
    }
    ASSERT_GT(after, 0u);

    std::string error;
    // The replay uses an address of its own, distinct from the live sensor's.
    auto replayed = sensor::BinReplay::start(capture.string(), "C0:11:22:33:78:99", false, 0, error);
    ASSERT_TRUE(replayed) << error;
    auto listener = std::make_shared<Recorder>();
    replayed->setDelegate(listener);
    EXPECT_EQ(waitForOutcome(),
              "OK: replayed " + std::to_string(after) + " packets (skipped " + std::to_string(before) + ")");
    const auto again = listener->allBatches();
    // Sizes must match first. Then each batch is compared by type, first sample index and values.
    ASSERT_EQ(again.size(), heard.size());
    for (std::size_t i = 0; i < heard.size(); ++i) ASSERT_EQ(again[i], heard[i]) << "batch " << i;
}

// Dashes become underscores because gtest names allow only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Models, LiveSessionReplay, ::testing::Values("new-headband", "new-patch", "classic-armband"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
