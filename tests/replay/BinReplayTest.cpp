// The replay engine over hand-made capture files: outcomes, the registry,
// pacing on a stepped clock (single gaps, pause, group alignment), stop
// during the delegate wait, and crafted configuration blocks in files.
#include <condition_variable>
#include <map>

#include "BinReplay.h"
#include "ControllerParams.h"
#include "ReplayClock.h"
#include "ReplayTestSupport.h"

namespace replay_test {
namespace {

using capture_test::record;
using sensor::BinReplay;
using namespace std::chrono_literals;

// Outcomes by device id, as the replay threads report them.
class Outcomes {
public:
    Outcomes() {
        BinReplay::setResultObserverForTesting([this](const std::string& id, const std::string& result) {
            std::lock_guard lock(mutex);
            results[id] = result;
            arrived.notify_all();
        });
    }
    ~Outcomes() { BinReplay::setResultObserverForTesting(nullptr); }
    std::string waitFor(const std::string& id, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, limit, [&] { return results.count(id) > 0; })) return "<no outcome>";
        return results[id];
    }
    void forget(const std::string& id) {
        std::lock_guard lock(mutex);
        results.erase(id);
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, std::string> results;
};

Bytes configRecord(std::uint64_t at, const sensor::BinConfig& config = recordedSensor()) {
    return record(1, at, sensor::serializeBinConfig(config));
}

// A file of a configuration and `packets` EEG packets, 4 ms apart from `first` on.
Bytes eegSession(std::uint64_t first, int packets) {
    Bytes file = capture_test::concat({record(3, 0, capture_test::headerPayload(first, first + 4 * packets)),
                                       configRecord(first - 10)});
    for (int i = 1; i <= packets; ++i) {
        const Bytes r = record(2, first + 4 * static_cast<std::uint64_t>(i - 1), eegPacket(i));
        file.insert(file.end(), r.begin(), r.end());
    }
    return file;
}

class Replay : public ::testing::Test {
protected:
    void TearDown() override {
        BinReplay::stopAll();
        EXPECT_TRUE(testsupport::pollUntil([] { return BinReplay::activeCount() == 0; }, 20s));
        BinReplay::setClockForTesting(nullptr);
    }
    std::string file(const std::string& name, const Bytes& bytes) {
        const std::string path = dir.file(name);
        capture_test::writeFile(path, bytes);
        return path;
    }

    capture_test::TempDir dir;
    capture_test::LogCapture log;
    Outcomes outcomes;
};

TEST_F(Replay, AFileReplaysAsFastAsPossibleIntoTheDelegate) {
    Bytes bytes = capture_test::concat({record(2, 900, eegPacket(99)), eegSession(1000, 10)});
    const std::string path = file("ten.bin", bytes);
    std::string error = "untouched";
    auto profile = BinReplay::start(path, "C0:11:22:33:44:01", false, 0, error);
    ASSERT_TRUE(profile);
    EXPECT_EQ(error, "untouched");
    auto listener = std::make_shared<Recorder>();
    profile->setDelegate(listener);
    EXPECT_EQ(outcomes.waitFor("C0:11:22:33:44:01"), "OK: replayed 10 packets (skipped 1)");
    EXPECT_EQ(listener->allBatches().size(), 20u);
    EXPECT_EQ(listener->allStates(), std::vector<int>{0});
    EXPECT_EQ(BinReplay::activeCount(), 0);
    EXPECT_EQ(BinReplay::pause("C0:11:22:33:44:01"), "Error: no replay running");
}

}  // namespace
}  // namespace replay_test
