// Controller requests that meet connected sensors: the dongle check while
// sensors are connected, the suspend notice and the replay slots.
#include "BinReader.h"
#include "BinRecorder.h"
#include "ControllerTexts.h"
#include "FreshTempDir.h"
#include "Logging.h"
#include "MultiFixture.h"

namespace multitest {
namespace {

// Both hooks are static because set_dongle_hooks takes plain function pointers. status() counts
// how often the set-up check ran and returns a text the test can spot. count() reports whatever
// the test last stored in adapters.
struct CountingHooks {
    static inline std::atomic<int> statusRuns{0};
    static inline std::atomic<std::uint64_t> adapters{0};
    static std::string status() {
        ++statusRuns;
        return "Error: set-up check ran";
    }
    static std::uint64_t count() { return adapters.load(); }
};

class SensorRequestsTest : public MultiTest {
protected:
    // The base teardown runs first. The dongle hooks are then cleared so a later test does not
    // inherit CountingHooks. The capture directory is removed through the error_code overload, so
    // a directory that is already gone raises no exception.
    void TearDown() override {
        MultiTest::TearDown();
        SensorBLE::set_dongle_hooks(nullptr, nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(testsupport::freshTempDir("sensor_requests"), ignored);
    }
    // Blocks until checkSetupDongle answers, since the callback may fire on another thread. The
    // predicate in wait_for covers a notify that lands before the wait starts, and covers spurious
    // wakeups. After 10s the expectation fails and the answer is still empty.
    std::string check() {
        std::mutex mutex;
        std::condition_variable done;
        std::string answer;
        bool answered = false;
        controller()->checkSetupDongle([&](const std::string& text, const std::string&) {
            std::lock_guard lock(mutex);
            answer = text;
            answered = true;
            done.notify_all();
        });
        std::unique_lock lock(mutex);
        EXPECT_TRUE(done.wait_for(lock, 10s, [&] { return answered; }));
        return answer;
    }
};

// With a sensor connected, the check only counts adapters: 0 gives "OK" and 3 gives "OK: 3", while
// the status hook never runs. Once the sensor is gone, the full check runs and its text comes back
// unchanged.
TEST_F(SensorRequestsTest, WhileSensorsAreConnectedTheCheckOnlyCountsDongleAdapters) {
    auto profile = readySensor(sim::models::newPatch(), "C0:11:22:33:90:01");
    ASSERT_TRUE(profile);
    SensorBLE::set_dongle_hooks(&CountingHooks::status, &CountingHooks::count);
    // The adapter count is set before each check because count() reads it at call time.
    CountingHooks::adapters = 0;
    EXPECT_EQ(check(), "OK");
    CountingHooks::adapters = 3;
    EXPECT_EQ(check(), "OK: 3");
    EXPECT_EQ(CountingHooks::statusRuns.load(), 0) << "the set-up check would disturb the connected sensors";

    // With no sensor connected, the check falls through to the status hook, which makes statusRuns
    // nonzero.
    ASSERT_TRUE(disconnect(profile));
    EXPECT_EQ(check(), "Error: set-up check ran");
}

// One onSuspend call must put exactly one "suspend" EVENT record into each connected sensor's open
// recording, for both a patch and a headband.
TEST_F(SensorRequestsTest, TheSuspendNoticeReachesTheOpenCaptureOfEachSensor) {
    auto first = readySensor(sim::models::newPatch(), "C0:11:22:33:91:01");
    auto second = readySensor(sim::models::newHeadband(), "C0:11:22:33:91:02");
    ASSERT_TRUE(first && second);
    // The paths are read before the notice, so the files are the captures that were open when it
    // arrived.
    const std::vector<std::string> paths = {first->recordingPath(), second->recordingPath()};
    controller()->onSuspend();
    for (const auto& path : paths) {
        ASSERT_FALSE(path.empty());
        int suspends = 0;
        // A record counts only if its type is EVENT and its payload bytes spell "suspend" exactly.
        for (const auto& record : sensor::readBinRecords(path))
            if (record.type == static_cast<std::uint8_t>(sensor::BinRecordType::EVENT) &&
                std::string(record.payload.begin(), record.payload.end()) == "suspend")
                ++suspends;
        EXPECT_EQ(suspends, 1) << path << ": written and flushed by the notice";
    }
    EXPECT_NE(allLogs().find("onSuspend called"), std::string::npos);
}

}  // namespace
}  // namespace multitest

namespace multitest {
namespace {

// A capture of a few text events, enough for the replay engine to play.
std::string smallCapture(const std::string& name) {
    // The file goes in the same fresh temp directory that TearDown removes. It holds three text
    // records, "event 0" to "event 2". The writer is closed before the path is returned so the
    // records are on disk for the replay engine.
    const std::string path = (testsupport::freshTempDir("sensor_requests") / name).string();
    sensor::BinRecordWriter writer;
    EXPECT_TRUE(writer.openNew(path));
    for (int i = 0; i < 3; ++i) writer.writeText("event " + std::to_string(i), 0);
    writer.close();
    return path;
}

// A replay slot is refused for an address that is streaming, and granted for a registered idle
// sensor and for addresses the registry does not know.
TEST_F(SensorRequestsTest, AReplaySlotRefusesTheIdOfASensorThatIsStreaming) {
    auto streaming = readySensor(sim::models::newPatch(), "C0:11:22:33:92:01");
    auto idle = readySensor(sim::models::newPatch(), "C0:11:22:33:92:02");
    ASSERT_TRUE(streaming && idle);
    Answers started;
    // The streaming sensor must have confirmed its notification start before any replay is
    // requested.
    streaming->startDataNotification(5000, started.make());
    ASSERT_TRUE(started.waitFor(1) && started.first().ok);
    const std::string capture = smallCapture("replay.bin");

    // The refusal yields nullptr and logs the refused-streaming text.
    EXPECT_EQ(controller()->replayBinFile(capture, "C0:11:22:33:92:01", 0, 1), nullptr);
    EXPECT_NE(allLogs().find(sensor::textReplayRefusedStreaming()), std::string::npos);
    EXPECT_NE(controller()->replayBinFile(capture, "C0:11:22:33:92:02", 0, 1), nullptr)
        << "a registered sensor that does not stream may be replayed";

    // multiReplayBinFile returns one slot per pair, in input order. Only the middle one, whose
    // address streams, is nullptr. The log lists every requested address in order.
    const auto slots = controller()->multiReplayBinFile(
        {{capture, "AA:00:00:00:00:01"}, {capture, "C0:11:22:33:92:01"}, {capture, "AA:00:00:00:00:03"}}, 0, 1);
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_NE(slots[0], nullptr);
    EXPECT_EQ(slots[1], nullptr);
    EXPECT_NE(slots[2], nullptr);
    EXPECT_NE(allLogs().find("multiReplayBinFile called: [AA:00:00:00:00:01, C0:11:22:33:92:01, AA:00:00:00:00:03]"),
              std::string::npos);
    // The refused slot started nothing, so pausing that address reports that no replay is running.
    EXPECT_EQ(controller()->pauseBinReplay("C0:11:22:33:92:01"), "Error: no replay running");
}

}  // namespace
}  // namespace multitest
