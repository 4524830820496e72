// What a capture file can make replay and CSV export allocate: entries no
// sensor could have produced are refused, claims within reach get rings no
// larger than SampleRing::kMaxSamples, the pool of retired buffers stays
// bounded, and a whole crafted file replayed and exported in a process of
// its own stays below the bound the README states.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "BinReplay.h"
#include "CaptureTexts.h"
#include "ReplayTestSupport.h"
#include "SampleRing.h"

extern char** environ;

namespace replay_test {
namespace {

using sensor::BinReplay;
using sensor::SampleRing;
using sensor::StreamTable;

// The bounds the README states: one stream's samples, and the whole
// process while it replays or exports any file.
constexpr std::int64_t kStreamBoundBytes = std::int64_t{5} << 20;
constexpr std::int64_t kProcessBoundBytes = std::int64_t{256} << 20;

// Sample memory of every ring of the profile and of its pool, in bytes.
struct SampleMemory {
    std::int64_t largestRing = 0;  // bytes
    std::int64_t rings = 0;
    std::int64_t retired = 0;
};

SampleMemory sampleMemory(sensor::SensorProfileImpl& profile) {
    StreamTable& table = profile.streams();
    std::lock_guard lock(table.mutex());
    SampleMemory m;
    for (int s = 0; s <= StreamTable::kAuxSlot; ++s) {
        const SampleRing& ring = table.slot(s).ring;
        if (!ring.hasBuffer()) continue;
        const std::int64_t bytes = std::int64_t{ring.capacity()} * ring.channels() * ring.batchSize() *
                                   static_cast<std::int64_t>(sizeof(sensor::SensorSample));
        m.largestRing = std::max(m.largestRing, bytes);
        m.rings += bytes;
    }
    m.retired = static_cast<std::int64_t>(table.pool().retiredSamples() * sizeof(sensor::SensorSample));
    return m;
}

// A stream as large as a sensor could claim: 64 channels, 255 samples per
// packet, a 65535 Hz rate. Sized as asked, its ring would hold 5 s: 21 M samples.
sensor::BinChannelEntry widest(int streamSlot, int type) {
    sensor::BinChannelEntry e = channel(streamSlot, type, 65535.0, 64, 255, 16, 2);
    e.samplesPerRow = 1;
    return e;
}

class ReplayMemory : public ::testing::Test {
protected:
    void SetUp() override {
        profile = BinReplay::makeReplayProfile(BinReplay::replayDevice(kAddress));
        profile->startReplayEventLoops();
        profile->setDelegate(recorder);
    }
    void TearDown() override { profile->endReplaySession(); }

    std::vector<std::string> profileLog() {
        sensor::Logger::instance().waitIdleForTesting(std::chrono::seconds(5));
        const auto pending = sensor::Logger::instance().pendingLinesForTesting(kAddress);
        return {pending.begin(), pending.end()};
    }

    static constexpr const char* kAddress = "C0:11:22:33:44:58";
    capture_test::LogCapture log;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<sensor::SensorProfileImpl> profile;
};

TEST_F(ReplayMemory, TheWidestClaimsGetBoundedRingsThatStillParse) {
    sensor::BinConfig config = recordedSensor();
    *entryOf(config, slot::kEeg) = widest(slot::kEeg, 16);
    *entryOf(config, slot::kEcg) = widest(slot::kEcg, 17);
    profile->applyReplaySession(config, 1000);

    const SampleMemory m = sampleMemory(*profile);
    EXPECT_LE(m.largestRing, kStreamBoundBytes);
    EXPECT_EQ(profile->streamDescriptor(slot::kEeg).channelCount, 64) << "a claim within reach is kept";

    // The bounded ring still takes whole packets: 255 steps of 64 channels.
    profile->schedulePacketProcessing();
    Bytes packet{16, 1, 0};
    for (int i = 0; i < 255 * 64; ++i) {
        packet.push_back(static_cast<std::uint8_t>(i >> 8));
        packet.push_back(static_cast<std::uint8_t>(i));
    }
    profile->enqueueRawPacket(packet);
    ASSERT_TRUE(testsupport::pollUntil([&] { return recorder->allBatches().size() >= 255; }));
    EXPECT_TRUE(drained(*profile));
    const auto batches = recorder->allBatches();
    ASSERT_EQ(batches.size(), 255u) << "no batch of the packet was dropped";
    EXPECT_EQ(batches.back().values.size(), 64u);
}

TEST_F(ReplayMemory, RetiredBuffersOfEverNewSizesStayBounded) {
    // Fifty configurations whose EEG ring differs in size each time: every
    // replaced ring is retired and none of them is reused.
    for (int k = 0; k < 50; ++k) {
        sensor::BinConfig config = recordedSensor();
        *entryOf(config, slot::kEeg) = channel(slot::kEeg, 16, 4000.0 + 10 * k, 8, 10, 24, 2);
        profile->applyReplaySession(config, 1000 + k);
    }
    const SampleMemory m = sampleMemory(*profile);
    EXPECT_LE(m.retired, std::int64_t{20} << 20) << "the pool keeps at most 20 MiB";
    EXPECT_LT(m.rings + m.retired, kProcessBoundBytes);
}

struct RefusedCase {
    const char* name;
    std::function<void(sensor::BinChannelEntry&)> craft;
};

TEST_F(ReplayMemory, EntriesNoSensorCouldReportAreRefusedWithAWarningAndTheirPacketsSkipped) {
    const std::vector<RefusedCase> cases = {
        {"65 channels", [](auto& e) { e.channelCount = 65; }},
        {"256 samples per packet", [](auto& e) { e.samplesPerPacket = 256; }},
        {"a three-byte packet index", [](auto& e) { e.counterWidth = 3; }},
        {"a rate that is not a number", [](auto& e) { e.sampleRate = std::numeric_limits<double>::quiet_NaN(); }},
        {"a rate above 16 bits", [](auto& e) { e.sampleRate = 65536.0; }},
        {"a negative rate", [](auto& e) { e.sampleRate = -250.0; }},
        {"batches no ring can hold",
         [](auto& e) {
             e.channelCount = 64;
             e.samplesPerRow = 65535;
         }},
    };
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.name);
        auto victim = BinReplay::makeReplayProfile(BinReplay::replayDevice(kAddress));
        victim->startReplayEventLoops();
        auto listener = std::make_shared<Recorder>();
        victim->setDelegate(listener);
        // A sound configuration first: the crafted one must also take its stream away.
        victim->applyReplaySession(recordedSensor(), 1000);
        ASSERT_EQ(victim->streamDescriptor(slot::kEeg).channelCount, 4);
        const std::size_t linesBefore = profileLog().size();

        sensor::BinConfig config = recordedSensor();
        refused.craft(*entryOf(config, slot::kEeg));
        victim->applyReplaySession(config, 2000);
        EXPECT_EQ(victim->streamDescriptor(slot::kEeg).channelCount, 0);
        EXPECT_EQ(victim->streamDescriptor(slot::kEcg).channelCount, 1) << "the other streams stay";

        const std::vector<std::string> lines = profileLog();
        int warnings = 0;
        for (std::size_t i = linesBefore; i < lines.size(); ++i)
            if (lines[i].find("WARNING") != std::string::npos &&
                lines[i].find(sensor::textReplayStreamRefused() + "type=16 ") != std::string::npos)
                ++warnings;
        EXPECT_EQ(warnings, 1);

        victim->schedulePacketProcessing();
        for (int i = 1; i <= 3; ++i) victim->enqueueRawPacket(eegPacket(i));
        EXPECT_TRUE(drained(*victim));
        EXPECT_TRUE(listener->allBatches().empty());
        victim->endReplaySession();
    }
}

// ---- the whole process ----

Bytes craftedCapture() {
    using capture_test::record;
    Bytes file;
    // Every channel slot as wide as a sensor could claim, in configurations
    // of ever new sizes, each followed by a few packets.
    for (int k = 0; k < 20; ++k) {
        sensor::BinConfig config = recordedSensor();
        config.channels.clear();
        for (int s = 0; s < StreamTable::kSlots; ++s) {
            sensor::BinChannelEntry e = widest(s, 16);
            e.samplesPerRow = static_cast<std::uint16_t>(1 + k);
            config.channels.push_back(e);
        }
        const Bytes block = sensor::serializeBinConfig(config);
        const Bytes c = record(1, 1700000000000ull + 1000 * k, block);
        file.insert(file.end(), c.begin(), c.end());
        for (int i = 0; i < 3; ++i) {
            const Bytes d = record(2, 1700000000000ull + 1000 * k + i, eegPacket(i));
            file.insert(file.end(), d.begin(), d.end());
        }
    }
    return file;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // shadow memory and quarantine count in the RSS
#else
constexpr bool kSanitized = false;
#endif

TEST(ReplayMemoryProcess, ACraftedCaptureIsReplayedAndExportedWithinTheStatedBound) {
    capture_test::TempDir dir;
    const std::string bin = dir.file("crafted.bin");
    const std::string csv = dir.file("crafted.csv");
    capture_test::writeFile(bin, craftedCapture());

    // The probe caps its own address space (unsanitised builds), so a
    // regression fails here instead of exhausting the machine.
    const std::string limit = std::to_string(std::int64_t{4} << 30);
    std::vector<std::string> args = {REPLAY_MEMORY_PROBE, bin, csv, kSanitized ? "0" : limit};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "probe status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the probe's replay or export failed";
    const std::int64_t peak = std::int64_t{usage.ru_maxrss} * 1024;
    RecordProperty("peak_rss_bytes", std::to_string(peak));
    if (kSanitized) GTEST_SKIP() << "peak RSS " << peak << " not compared under a sanitizer";
    EXPECT_LT(peak, kProcessBoundBytes);
}

}  // namespace
}  // namespace replay_test
