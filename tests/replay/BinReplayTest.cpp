// The replay engine over hand-made capture files: outcomes, the registry,
// pacing on a stepped clock (single gaps, pause, group alignment), stop
// during the delegate wait, and crafted configuration blocks in files.
#include <condition_variable>
#include <cstring>
#include <limits>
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
    // Installs a process-wide observer. A later outcome for the same id replaces the earlier one
    // in the map, and a stamp is taken only when `stamp` has been set.
    Outcomes() {
        BinReplay::setResultObserverForTesting([this](const std::string& id, const std::string& result) {
            std::lock_guard lock(mutex);
            results[id] = result;
            if (stamp) stamps[id] = stamp();
            arrived.notify_all();
        });
    }
    // Removes the observer so replays that end after this object is gone do not call into it.
    ~Outcomes() { BinReplay::setResultObserverForTesting(nullptr); }
    std::string waitFor(const std::string& id, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex);
        // On time-out it returns "<no outcome>" instead of failing, so the caller's EXPECT_EQ
        // shows what was awaited.
        if (!arrived.wait_for(lock, limit, [&] { return results.count(id) > 0; })) return "<no outcome>";
        return results[id];
    }
    // Needed before reusing an id; otherwise has and waitFor would see the previous replay's
    // outcome at once.
    void forget(const std::string& id) {
        std::lock_guard lock(mutex);
        results.erase(id);
    }
    bool has(const std::string& id) {
        std::lock_guard lock(mutex);
        return results.count(id) > 0;
    }
    std::int64_t stampOf(const std::string& id) {
        std::lock_guard lock(mutex);
        // operator[] yields 0 for an id whose outcome had no stamp.
        return stamps[id];
    }
    // Set before any replay starts: the time of each outcome.
    std::function<std::int64_t()> stamp;

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, std::string> results;
    std::map<std::string, std::int64_t> stamps;
};

Bytes configRecord(std::uint64_t at, const sensor::BinConfig& config = recordedSensor()) {
    // Record type 1 carries the serialized configuration, by default recordedSensor().
    return record(1, at, sensor::serializeBinConfig(config));
}

// A file of a configuration and `packets` EEG packets, 4 ms apart from `first` on.
Bytes eegSession(std::uint64_t first, int packets) {
    // Example: eegSession(1000, 3) gives a type 3 header spanning 1000 to 1012, the config at 990
    // (before the first packet), and packets 1 to 3 at 1000, 1004 and 1008.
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
    // The stepped clock is switched to free running after stopAll so that replays blocked on it
    // can finish. It is unhooked only once activeCount reaches 0, so no live replay is left
    // holding it.
    void TearDown() override {
        BinReplay::stopAll();
        if (clock) clock->runFree();
        EXPECT_TRUE(testsupport::pollUntil([] { return BinReplay::activeCount() == 0; }, 20s));
        BinReplay::setClockForTesting(nullptr);
    }
    // Writes the bytes under the temporary directory and returns the full path.
    std::string file(const std::string& name, const Bytes& bytes) {
        const std::string path = dir.file(name);
        capture_test::writeFile(path, bytes);
        return path;
    }

    // Once installed, replay time moves only when the test steps the clock.
    std::shared_ptr<SteppedClock> useSteppedClock() {
        clock = std::make_shared<SteppedClock>();
        BinReplay::setClockForTesting(clock);
        return clock;
    }

    capture_test::TempDir dir;
    capture_test::LogCapture log;
    Outcomes outcomes;
    std::shared_ptr<SteppedClock> clock;  // set by useSteppedClock
};

// The data record at 900 comes before any configuration and is the one counted as skipped. Ten
// packets arrive as 20 batches (two a packet), and the single state 0 is the end of playback.
TEST_F(Replay, AFileReplaysAsFastAsPossibleIntoTheDelegate) {
    Bytes bytes = capture_test::concat({record(2, 900, eegPacket(99)), eegSession(1000, 10)});
    const std::string path = file("ten.bin", bytes);
    std::string error = "untouched";
    // The false argument selects unpaced playback, as the paced tests pass true. A successful
    // start leaves `error` as it was.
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

TEST_F(Replay, AnEmptyIdIsRefusedAndAnIdIsTakenUntilItsReplayEnds) {
    useSteppedClock();
    const std::string path = file("held.bin", eegSession(1000, 3));
    std::string error;
    // An empty id is refused at once, with the error written to `error` and nothing registered.
    EXPECT_FALSE(BinReplay::start(path, "", false, 0, error));
    EXPECT_EQ(error, "Error: device_mac is required");
    EXPECT_EQ(BinReplay::activeCount(), 0);

    // Without a delegate the replay waits on the stepped clock: it stays registered.
    auto first = BinReplay::start(path, "C0:11:22:33:44:02", false, 0, error);
    ASSERT_TRUE(first);
    // The same id is refused while its first replay is still registered.
    EXPECT_FALSE(BinReplay::start(path, "C0:11:22:33:44:02", false, 0, error));
    EXPECT_EQ(error, "Error: replay already running for C0:11:22:33:44:02");
    // startGroup reports the duplicate as a null entry and in the log instead of through an error
    // string.
    const auto group = BinReplay::startGroup({{path, "C0:11:22:33:44:02"}}, false, 0);
    ASSERT_EQ(group.size(), 1u);
    EXPECT_FALSE(group[0]);
    EXPECT_EQ(BinReplay::activeCount(), 1);
    EXPECT_NE(log.text().find("Error: replay already running for C0:11:22:33:44:02"), std::string::npos);

    EXPECT_EQ(BinReplay::stop("C0:11:22:33:44:02"), "OK");
    // stop answers "OK" at once, but the outcome arrives only after the stepped clock is run.
    ASSERT_TRUE(clock->runUntil([&] { return outcomes.has("C0:11:22:33:44:02"); }, [] { return true; }, 1000));
    EXPECT_EQ(BinReplay::stop("C0:11:22:33:44:02"), "Error: no replay running");
    // Clears the old outcome so the id can be started and awaited again.
    outcomes.forget("C0:11:22:33:44:02");
    EXPECT_TRUE(BinReplay::start(path, "C0:11:22:33:44:02", false, 0, error)) << "free again once ended";
}

TEST_F(Replay, ALongIdNamesTheProfileByItsFirstCharacters) {
    // A 40-character id shows how the device fields cut it: 31 characters for the name and 17 for
    // the address.
    const std::string id(40, 'K');
    const sensor::BLEDevice device = BinReplay::replayDevice(id);
    EXPECT_EQ(device.nameText(), std::string(31, 'K'));
    EXPECT_EQ(device.addressText(), std::string(17, 'K'));
    EXPECT_EQ(device.rssi, 0);
}

TEST_F(Replay, OutcomesOfFilesThatCannotPlay) {
    const std::string missing = dir.file("missing.bin");
    const std::string noConfig = file("noconfig.bin", capture_test::concat({record(2, 1000, eegPacket(1))}));
    std::string error;
    // Both starts return a profile; the missing file and the missing configuration are reported
    // only later, as the outcome.
    auto a = BinReplay::start(missing, "C0:11:22:33:44:03", false, 0, error);
    auto b = BinReplay::start(noConfig, "C0:11:22:33:44:04", false, 0, error);
    ASSERT_TRUE(a && b);
    auto listener = std::make_shared<Recorder>();
    b->setDelegate(listener);
    EXPECT_EQ(outcomes.waitFor("C0:11:22:33:44:03"), "Error: cannot read bin file: " + missing);
    EXPECT_EQ(outcomes.waitFor("C0:11:22:33:44:04"), "Error: no config record found in bin file");
    EXPECT_TRUE(listener->allStates().empty()) << "the playback never began, so it is not ended";
    EXPECT_TRUE(listener->allTransfers().empty());
    const std::string text = log.text();
    // The no-config failure logs both "replay failed" and "finished"; the unreadable file logs no
    // "finished" line.
    EXPECT_NE(text.find("replay failed: Error: no config record found in bin file"), std::string::npos);
    EXPECT_NE(text.find("replay bin finished: Error: no config"), std::string::npos);
    EXPECT_EQ(text.find("replay bin finished: Error: cannot read"), std::string::npos);
}

TEST_F(Replay, AReplayThreadThatCannotStartLeavesTheIdFree) {
    const std::string path = file("s.bin", eegSession(1000, 2));
    std::string error;
    // The next thread start throws std::system_error, which start and startGroup pass to the
    // caller without leaving the id registered.
    BinReplay::failNextThreadStartForTesting();
    EXPECT_THROW(BinReplay::start(path, "C0:11:22:33:44:05", false, 0, error), std::system_error);
    EXPECT_EQ(BinReplay::activeCount(), 0);
    BinReplay::failNextThreadStartForTesting();
    EXPECT_THROW(BinReplay::startGroup({{path, "C0:11:22:33:44:05"}}, false, 0), std::system_error);
    EXPECT_EQ(BinReplay::activeCount(), 0);

    // The id is free after both failures, so this start succeeds and plays to the end.
    auto profile = BinReplay::start(path, "C0:11:22:33:44:05", false, 0, error);
    ASSERT_TRUE(profile) << error;
    auto listener = std::make_shared<Recorder>();  // held weakly by the profile
    profile->setDelegate(listener);
    EXPECT_EQ(outcomes.waitFor("C0:11:22:33:44:05"), "OK: replayed 2 packets (skipped 0)");
}

// A replay thread that fails after the configuration made the profile the
// recorded sensor still ends the session: the profile leaves state 3.
TEST_F(Replay, AReplayThatFailsAfterItsConfigurationStillEndsTheSession) {
    // Reports a fixed time and throws from every sleep, so the replay thread fails at its first
    // wait.
    struct FailingClock : BinReplay::Clock {
        std::int64_t nowMs() override { return 1000; }
        void sleepUs(std::int64_t) override { throw std::runtime_error("clock failed"); }
    };
    BinReplay::setClockForTesting(std::make_shared<FailingClock>());
    const std::string path = file("fails.bin", eegSession(1000, 3));
    std::string error;
    // No delegate: the replay sleeps waiting for one, and the sleep fails.
    auto profile = BinReplay::start(path, "C0:11:22:33:44:0F", false, 0, error);
    ASSERT_TRUE(profile);
    // Only the "Error: " prefix is checked; the rest of the text comes from the thrown exception.
    EXPECT_EQ(outcomes.waitFor("C0:11:22:33:44:0F").rfind("Error: ", 0), 0u);
    EXPECT_EQ(profile->getState(), sensor::kStateDisconnected);
    EXPECT_FALSE(profile->hasStartDataNotification());
}

// Members are checked in order: the second use of "…10", the empty id and the unreadable file give
// null entries. Only two replays start, matching "members=2" in the log.
TEST_F(Replay, AGroupStartsEachIdOnceAndSkipsWhatCannotPlay) {
    useSteppedClock();
    const std::string a = file("a.bin", eegSession(1000, 2));
    const std::string b = file("b.bin", eegSession(2000, 2));
    const std::string missing = dir.file("missing.bin");
    const auto profiles = BinReplay::startGroup({{a, "C0:11:22:33:44:10"},
                                                 {b, "C0:11:22:33:44:10"},
                                                 {a, ""},
                                                 {b, "C0:11:22:33:44:11"},
                                                 {missing, "C0:11:22:33:44:12"}},
                                                false, 0);
    ASSERT_EQ(profiles.size(), 5u);
    EXPECT_TRUE(profiles[0]);
    EXPECT_FALSE(profiles[1]) << "the same id again";
    EXPECT_FALSE(profiles[2]) << "no id";
    EXPECT_TRUE(profiles[3]);
    // Unlike start, startGroup gives a null entry for an unreadable file instead of a profile that
    // fails later.
    EXPECT_FALSE(profiles[4]) << "no records";
    EXPECT_EQ(BinReplay::activeCount(), 2);
    EXPECT_EQ(profiles[0]->getDevice().addressText(), "C0:11:22:33:44:10");
    const std::string text = log.text();
    EXPECT_NE(text.find("multi replay group start: members=2"), std::string::npos);
    EXPECT_NE(text.find("Error: cannot read bin file: " + missing), std::string::npos);

    BinReplay::stopAll();
    // After stopAll the stepped clock must be run before the replays end and unregister.
    ASSERT_TRUE(clock->runUntil([] { return BinReplay::activeCount() == 0; }, [] { return true; }, 2000));
}

// Configuration blocks as a crafted file may hold them, each followed by
// packets of every type; played under ASan, nothing may reach outside a buffer.
TEST_F(Replay, CraftedBlocksInAFilePlayWithoutReachingOutsideABuffer) {
    // Serializes a fresh block for each case so no change carries over into the next case.
    auto block = [] { return sensor::serializeBinConfig(recordedSensor()); };
    // Address of a stream's channel entry in the block: entries begin at byte 288 and take 48
    // bytes each, indexed by the block slot that toBinChannelSlot gives.
    auto slotAt = [](Bytes& b, int streamSlot) {
        return b.data() + 288 + 48 * sensor::toBinChannelSlot(static_cast<std::uint32_t>(streamSlot));
    };
    // Stores the double's bit pattern as a little-endian 64-bit value.
    auto putDouble = [](std::uint8_t* p, double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        sensor::putLe64(p, bits);
    };
    const struct {
        const char* name;
        std::function<void(Bytes&)> craft;
    } cases[] = {
        {"rates not a number and infinite",
         [&](Bytes& b) {
             putDouble(slotAt(b, slot::kEeg), std::numeric_limits<double>::quiet_NaN());
             putDouble(slotAt(b, slot::kGesture), std::numeric_limits<double>::infinity());
             putDouble(slotAt(b, slot::kAcc), 1e308);
         }},
        {"texts filling their fields", [](Bytes& b) { std::memset(b.data() + 8, 'Z', 280 - 8); }},
        {"stream slots naming other slots",
         [&](Bytes& b) {
             // Byte 28 of an entry is set to 13 and to 200, values the case name describes as
             // naming other slots.
             slotAt(b, slot::kEeg)[28] = 13;
             slotAt(b, slot::kEcg)[28] = 200;
         }},
        {"counts and widths at their limits",
         [&](Bytes& b) {
             for (int s : {slot::kEeg, slot::kAcc, slot::kImpedance}) {
                 std::uint8_t* e = slotAt(b, s);
                 e[29] = 255;                      // channels
                 e[30] = 2;                        // index width
                 sensor::putLe16(e + 36, 65535);   // samples per packet
                 sensor::putLe16(e + 38, 0);       // package size
                 sensor::putLe64(e + 16, ~0ULL);   // channel mask
             }
         }},
        {"device counts beyond the streams",
         [](Bytes& b) { std::memset(b.data() + 218, 255, 13); }},
        {"a block cut after its header", [](Bytes& b) { b.resize(288); }},
        {"version 2", [](Bytes& b) { sensor::putLe32(b.data() + 4, 2); }},
        {"version 9 (not parsable)", [](Bytes& b) { sensor::putLe32(b.data() + 4, 9); }},
    };
    // Fixed-seed linear congruential generator, taking the top byte of the state, so the packet
    // bytes are the same on every run.
    std::uint32_t state = 99;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<std::uint8_t>(state >> 24);
    };
    // Each case writes the config at 1000, then for each of the 15 types nine packets of lengths
    // 1, 38, …, 297 at times from 1001 on, then one record of an unknown type.
    for (const auto& crafted : cases) {
        SCOPED_TRACE(crafted.name);
        Bytes cfg = block();
        crafted.craft(cfg);
        Bytes bytes = record(1, 1000, cfg);
        std::uint64_t at = 1001;
        for (int type : {1, 2, 4, 5, 7, 8, 13, 16, 17, 18, 19, 21, 22, 23, 24}) {
            for (std::size_t length = 1; length < 300; length += 37) {
                Bytes p(length);
                for (auto& byte : p) byte = next();
                // The first byte is forced to the type, so each packet is read as that kind
                // whatever the random bytes are.
                p[0] = static_cast<std::uint8_t>(type);
                const Bytes r = record(2, at++, p);
                bytes.insert(bytes.end(), r.begin(), r.end());
            }
        }
        const Bytes tail = record(9, at, {1, 2, 3});  // a record type nobody knows
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        const std::string path = file("crafted.bin", bytes);
        std::string error;
        // Every case reuses one id; the outcome is forgotten and activeCount must reach 0 before
        // the next case, or the start would be refused.
        auto profile = BinReplay::start(path, "C0:11:22:33:44:50", false, 0, error);
        ASSERT_TRUE(profile) << error;
        auto listener = std::make_shared<Recorder>();
        profile->setDelegate(listener);
        const std::string outcome = outcomes.waitFor("C0:11:22:33:44:50");
        outcomes.forget("C0:11:22:33:44:50");
        // Only the unparsable version leaves the file without a configuration; every other crafted
        // block must still play to an OK outcome.
        if (std::string(crafted.name).find("not parsable") != std::string::npos)
            EXPECT_EQ(outcome, "Error: no config record found in bin file");
        else
            EXPECT_EQ(outcome.rfind("OK: replayed ", 0), 0u) << outcome;
        ASSERT_TRUE(testsupport::pollUntil([] { return BinReplay::activeCount() == 0; }));
    }
}

// ---- pacing on the stepped clock --------------------------------------------------------

class PacedReplay : public Replay {
protected:
    // Outcomes are stamped with the stepped clock, so their times can be compared with the
    // delegate's batch stamps.
    void SetUp() override {
        useSteppedClock();
        outcomes.stamp = [c = clock] { return c->nowMs(); };
    }
    std::shared_ptr<Recorder> stampedRecorder() {
        auto r = std::make_shared<Recorder>();
        r->stamp = [c = clock] { return c->nowMs(); };
        return r;
    }
    // Steps the clock until `done`, with every given profile idle between steps.
    bool run(const std::function<bool()>& done, std::vector<std::shared_ptr<sensor::SensorProfileImpl>> profiles) {
        // The clock is stepped only while every profile's raw queue is empty and its parser idle,
        // so each stamp reflects the time a packet was fed. The last argument is the limit passed
        // to runUntil.
        return clock->runUntil(
            done,
            [profiles] {
                for (const auto& p : profiles)
                    if (!(p->isRawQueueEmpty() && p->isParserIdle())) return false;
                return true;
            },
            60000);
    }
    // Steps until the stepped clock reads at least `ms`.
    bool runTo(std::int64_t ms, std::vector<std::shared_ptr<sensor::SensorProfileImpl>> profiles) {
        return run([&] { return clock->nowMs() >= ms; }, std::move(profiles));
    }
    // Time each packet reached the delegate (two batches a packet).
    static std::vector<std::int64_t> packetTimes(Recorder& r) {
        std::vector<std::int64_t> out;
        const auto stamps = r.allStamps();
        // Keeps every other stamp, the first batch of each packet.
        for (std::size_t i = 0; i < stamps.size(); i += 2) out.push_back(stamps[i]);
        return out;
    }
};

Bytes data(std::uint64_t at, int index) { return record(2, at, eegPacket(index)); }

// Gaps are 12000, 0, -1000 and 700 ms. The 12 s gap is capped at 5000. The equal and the earlier
// time play at once. The last gap is taken from 12000, the previous packet fed, not from 13000.
TEST_F(PacedReplay, RealTimeKeepsGapsUpToFiveSecondsAndNeverWaitsForEarlierTimes) {
    const std::string path = file("gaps.bin", capture_test::concat({configRecord(990), data(1000, 1), data(13000, 2),
                                                                     data(13000, 3), data(12000, 4), data(12700, 5)}));
    std::string error;
    // The true argument turns on real-time pacing.
    auto profile = BinReplay::start(path, "C0:11:22:33:44:20", true, 0, error);
    ASSERT_TRUE(profile);
    auto listener = stampedRecorder();
    profile->setDelegate(listener);
    ASSERT_TRUE(run([&] { return outcomes.has("C0:11:22:33:44:20"); }, {profile}));
    EXPECT_EQ(outcomes.waitFor("C0:11:22:33:44:20"), "OK: replayed 5 packets (skipped 0)");
    const auto t = packetTimes(*listener);
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[1] - t[0], 5000) << "a 12 s gap plays as 5 s";
    EXPECT_EQ(t[2], t[1]) << "the same time";
    EXPECT_EQ(t[3], t[2]) << "an earlier time";
    EXPECT_EQ(t[4] - t[3], 700) << "measured from the last packet fed";
}

TEST_F(PacedReplay, APauseDuringAGapDelaysTheNextPacketByThePausedTime) {
    const std::string path = file("pause.bin", capture_test::concat({configRecord(990), data(1000, 1), data(3000, 2)}));
    std::string error;
    auto profile = BinReplay::start(path, "C0:11:22:33:44:21", true, 0, error);
    ASSERT_TRUE(profile);
    auto listener = stampedRecorder();
    profile->setDelegate(listener);
    // Two batches means the first packet has arrived.
    ASSERT_TRUE(run([&] { return listener->allBatches().size() >= 2; }, {profile}));
    const std::int64_t first = packetTimes(*listener)[0];
    // Paused 1000 ms into the 2000 ms gap and resumed 3000 ms later; the second packet then comes
    // 2000 + 3000 ms after the first, within one poll.
    ASSERT_TRUE(runTo(first + 1000, {profile}));
    EXPECT_EQ(BinReplay::pause("C0:11:22:33:44:21"), "OK");
    ASSERT_TRUE(runTo(first + 4000, {profile}));
    EXPECT_EQ(listener->allBatches().size(), 2u) << "nothing while paused";
    EXPECT_EQ(BinReplay::resume("C0:11:22:33:44:21"), "OK");
    ASSERT_TRUE(run([&] { return outcomes.has("C0:11:22:33:44:21"); }, {profile}));
    const auto t = packetTimes(*listener);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_NEAR(t[1] - t[0], 2000 + 3000, BinReplay::kPollMs);
}

// B's first packet comes 1000 ms after A's, as in the recordings. Pausing B at +1500 and resuming
// through A at +6500 holds both for 5000 ms. So A's second packet, 2000 ms after its first, lands
// at 2300 + 5000 and B's at 3300 + 5000.
TEST_F(PacedReplay, AGroupPlaysOnOneTimelineAndPausesTogether) {
    // B's recording began a second after A's.
    const std::string a = file("a.bin", capture_test::concat({configRecord(990), data(1000, 1), data(3000, 2)}));
    const std::string b = file("b.bin", capture_test::concat({configRecord(1990), data(2000, 1), data(4000, 2)}));
    const std::int64_t called = clock->nowMs();
    const auto profiles = BinReplay::startGroup({{a, "C0:11:22:33:44:30"}, {b, "C0:11:22:33:44:31"}}, true, 0);
    ASSERT_TRUE(profiles[0] && profiles[1]);
    auto la = stampedRecorder(), lb = stampedRecorder();
    profiles[0]->setDelegate(la);
    profiles[1]->setDelegate(lb);
    ASSERT_TRUE(run([&] { return la->allBatches().size() >= 2 && lb->allBatches().size() >= 2; }, profiles));
    EXPECT_NEAR(packetTimes(*la)[0] - called, 300, BinReplay::kPollMs);
    EXPECT_NEAR(packetTimes(*lb)[0] - called, 1300, BinReplay::kPollMs);

    ASSERT_TRUE(runTo(called + 1500, profiles));
    EXPECT_EQ(BinReplay::pause("C0:11:22:33:44:31"), "OK");
    ASSERT_TRUE(runTo(called + 6500, profiles));
    EXPECT_EQ(BinReplay::resume("C0:11:22:33:44:30"), "OK") << "any member resumes the group";
    ASSERT_TRUE(run([&] { return outcomes.has("C0:11:22:33:44:30") && outcomes.has("C0:11:22:33:44:31"); },
                    profiles));
    ASSERT_EQ(packetTimes(*la).size(), 2u);
    ASSERT_EQ(packetTimes(*lb).size(), 2u);
    EXPECT_NEAR(packetTimes(*la)[1] - called, 2300 + 5000, BinReplay::kPollMs);
    EXPECT_NEAR(packetTimes(*lb)[1] - called, 3300 + 5000, BinReplay::kPollMs);
}

TEST_F(PacedReplay, AStopDuringTheDelegateWaitEndsTheReplayWithinAPoll) {
    const std::string path = file("wait.bin", eegSession(1000, 3));
    std::string error;
    // Real-time replay with no delegate yet, so the thread is in its delegate wait when the stop
    // arrives.
    auto profile = BinReplay::start(path, "C0:11:22:33:44:40", true, 0, error);  // waits 30 s for a delegate
    ASSERT_TRUE(profile);
    auto watcher = std::make_shared<Recorder>();  // hears the end, not the data: it comes after the stop
    const std::int64_t began = clock->nowMs();
    ASSERT_TRUE(runTo(began + 2000, {profile}));
    const std::int64_t stopAt = clock->nowMs();
    // Stop is issued 2000 ms into the wait. The delegate is set only after it, so the watcher sees
    // the end but no data.
    EXPECT_EQ(BinReplay::stop("C0:11:22:33:44:40"), "OK");
    profile->setDelegate(watcher);
    ASSERT_TRUE(run([&] { return outcomes.has("C0:11:22:33:44:40"); }, {profile}));
    EXPECT_EQ(outcomes.waitFor("C0:11:22:33:44:40"), "OK: replay stopped after 0 packets (skipped 0)");
    // The outcome is stamped no later than one poll after the stop, so the wait checks for the
    // stop at least once each kPollMs.
    EXPECT_LE(outcomes.stampOf("C0:11:22:33:44:40") - stopAt, BinReplay::kPollMs);
    EXPECT_EQ(watcher->allStates(), std::vector<int>{0}) << "the playback still ends";
}

}  // namespace
}  // namespace replay_test
