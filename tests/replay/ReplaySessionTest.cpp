// A virtual profile made into the recorded sensor by configuration blocks:
// its streams, the combined IMU record, clocks, state and data transfer,
// what a later block reports, the end of playback, and configuration blocks
// crafted to reach outside a buffer (run these under ASan).
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BinReplay.h"
#include "ReplayTestSupport.h"

namespace replay_test {
namespace {

using sensor::BinReplay;

class ReplaySession : public ::testing::Test {
protected:
    void SetUp() override {
        profile = BinReplay::makeReplayProfile(BinReplay::replayDevice("C0:11:22:33:44:55"));
        profile->startReplayEventLoops();
        profile->setDelegate(recorder);
    }
    sensor::StreamDescriptor stream(int s) { return profile->streamDescriptor(s); }

    capture_test::LogCapture log;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<sensor::SensorProfileImpl> profile;
};

// The configuration is changed in three ways before it is applied: the EEG entry gets a row size
// of zero, an entry gets block code 11, and the timestamp is wider than 32 bits.
TEST_F(ReplaySession, AConfigurationMakesTheProfileTheRecordedSensor) {
    sensor::BinConfig config = recordedSensor();
    // A zero row size falls back to batches of one sample, which the batchSamples check below
    // shows.
    entryOf(config, slot::kEeg)->samplesPerRow = 0;
    sensor::BinChannelEntry unmapped = channel(slot::kEmg, 8, 500, 8, 4, 16, 2);
    // The entry is built for the EMG slot and then given code 11, so an empty EMG stream shows
    // that an entry whose code names no stream is dropped rather than filed under the slot it was
    // built for.
    unmapped.slot = 11;  // a block code without a stream
    config.channels.push_back(unmapped);
    // The value needs more than 32 bits, so the two clocks can be told apart: baseMs keeps only
    // the low 32 bits (0x5678'9ABC), while baseSeconds keeps the whole value divided by 1000.
    const std::uint64_t recordedAt = 0x1234'5678'9ABCull;
    profile->applyReplaySession(config, recordedAt);

    // Ready is reached silently, but data transfer is reported once as running.
    EXPECT_EQ(profile->getState(), sensor::kStateReady);
    EXPECT_TRUE(recorder->allStates().empty()) << "the state changes without onStateChanged";
    EXPECT_EQ(recorder->allTransfers(), std::vector<bool>{true});
    EXPECT_TRUE(profile->isReplaySession());

    const sensor::StreamDescriptor eeg = stream(slot::kEeg);
    EXPECT_EQ(eeg.type, 16);
    EXPECT_EQ(eeg.channelCount, 4);
    EXPECT_EQ(eeg.sampleRate, 250.0f);
    EXPECT_EQ(eeg.batchSamples, 1) << "no package size means batches of one";
    // No packet has been fed yet, so the counter still reads -1.
    EXPECT_EQ(eeg.packetCounter, -1);
    EXPECT_STREQ(eeg.name, "Recorded");
    EXPECT_STREQ(eeg.address, "C0:11:22:33:44:55");
    EXPECT_EQ(eeg.baseMs, static_cast<std::int32_t>(0x5678'9ABCu));
    EXPECT_DOUBLE_EQ(eeg.baseSeconds, static_cast<double>(recordedAt) / 1000.0);
    EXPECT_EQ(stream(slot::kEmg).channelCount, 0) << "the entry with code 11 is skipped";

    // The new family with an accelerometer gets the combined IMU record.
    EXPECT_TRUE(profile->streams().auxStreamReady.load());
    // The combined record gets its own slot past the ordinary streams, with six channels;
    // channel() makes a mask of the low n bits, so six channels give 0x3F.
    const sensor::StreamDescriptor imu = profile->streamDescriptor(sensor::StreamTable::kAuxSlot);
    EXPECT_EQ(imu.type, 19);
    EXPECT_EQ(imu.channelCount, 6);
    EXPECT_EQ(imu.channelMask, 0x3Fu);

    // The configuration's device info never sets the gesture fields, so the 1 channel at rate 10
    // is taken from the gesture entry, channel(kGesture, 7, 10, 1, ...).
    const sensor::DeviceInfo info = profile->getDeviceInfo();
    EXPECT_STREQ(info.deviceName, "Recorded");
    EXPECT_EQ(info.gestureChannels, 1);
    EXPECT_EQ(info.gestureSampleRate, 10);
}

// Each case removes one prerequisite of the combined IMU record. The first clears genericSensor.
// The second drops every entry of data type 1, which in recordedSensor is the accelerometer.
TEST_F(ReplaySession, NoCombinedImuWithoutTheNewFamilyOrAnAccelerometer) {
    const std::vector<std::function<void(sensor::BinConfig&)>> cases = {
        [](sensor::BinConfig& c) { c.genericSensor = false; },
        [](sensor::BinConfig& c) { std::erase_if(c.channels, [](auto& e) { return e.dataType == 1; }); },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case gets a profile of its own, so readiness left over from an earlier case cannot
        // hide a failure.
        auto fresh = BinReplay::makeReplayProfile(BinReplay::replayDevice("C0:11:22:33:44:56"));
        fresh->startReplayEventLoops();
        sensor::BinConfig config = recordedSensor();
        cases[i](config);
        fresh->applyReplaySession(config, 0);
        EXPECT_FALSE(fresh->streams().auxStreamReady.load()) << "case " << i;
        EXPECT_EQ(fresh->streamDescriptor(slot::kEeg).baseMs, 0) << "timestamp 0 leaves the clocks alone";
    }
}

// Applying an unchanged configuration again reports nothing. Only after the ECG rate is raised is
// exactly one device-info change reported. Data transfer is still reported a single time across
// all three applies.
TEST_F(ReplaySession, ALaterConfigurationReportsOnlyAChangedStreamRate) {
    sensor::BinConfig config = recordedSensor();
    profile->applyReplaySession(config, 1000);
    profile->applyReplaySession(config, 2000);
    EXPECT_EQ(recorder->deviceInfoChanges(), 0);
    // The rate is raised in the device info and in the ECG entry together, so the test does not
    // tell which of the two triggers the report.
    config.deviceInfo.ecgSampleRate = 500;
    entryOf(config, slot::kEcg)->sampleRate = 500;
    profile->applyReplaySession(config, 3000);
    EXPECT_EQ(recorder->deviceInfoChanges(), 1);
    EXPECT_EQ(stream(slot::kEcg).sampleRate, 500.0f);
    EXPECT_EQ(recorder->allTransfers(), std::vector<bool>{true}) << "data transfer was already on";
}

// An end before any configuration is silent. After a configuration, two ends give one state 0 and
// one transfer-off, and getState follows the report.
TEST_F(ReplaySession, TheEndOfPlaybackReportsStateZeroOnceAndOnlyAfterAConfiguration) {
    profile->endReplaySession();
    EXPECT_TRUE(recorder->allStates().empty());
    EXPECT_TRUE(recorder->allTransfers().empty());

    profile->applyReplaySession(recordedSensor(), 1000);
    profile->endReplaySession();
    profile->endReplaySession();
    EXPECT_EQ(recorder->allStates(), std::vector<int>{0});
    EXPECT_EQ(recorder->allTransfers(), (std::vector<bool>{true, false}));
    EXPECT_EQ(profile->getState(), 0);
}

// A replay has no sensor to configure or link to: init and connect are
// refused while it plays and after it ended, a disconnect has nothing to
// undo; each request hears one answer, a second connect as well.
TEST_F(ReplaySession, EveryRequestIsAnsweredOnceWhilePlayingAndAfterTheEnd) {
    // One request: how to issue it, and the single answer (ok flag, text) it must produce.
    struct Case {
        const char* name;
        std::function<void(sensor::SensorProfileImpl&, sensor::ProfileCompletion)> call;
        bool ok;
        const char* text;
    };
    // The second connect runs after a refused connect, to show that a refusal leaves nothing
    // behind that changes the next answer.
    const Case cases[] = {
        {"init", [](auto& p, auto done) { p.init(10, 100, done, 60); }, false, "Error: Not supported"},
        {"connect", [](auto& p, auto done) { p.connect(done); }, false, "Error: Not supported: a replay cannot connect"},
        {"second connect", [](auto& p, auto done) { p.connect(done); }, false,
         "Error: Not supported: a replay cannot connect"},
        {"disconnect", [](auto& p, auto done) { p.disconnect(done); }, true, ""},
    };
    // Only one configuration is applied. The outer loop runs every case while playing, ends the
    // replay, then runs them again. The second end is a repeat, which the end-of-playback test
    // shows is silent.
    profile->applyReplaySession(recordedSensor(), 1000);
    for (const char* phase : {"while playing", "after the end"}) {
        for (const Case& c : cases) {
            // Answers may arrive on the profile's loop thread, so the vector is only touched under
            // the mutex.
            std::mutex lock;
            std::vector<std::pair<bool, std::string>> answers;
            c.call(*profile, [&](bool ok, const std::string& text) {
                std::lock_guard guard(lock);
                answers.emplace_back(ok, text);
            });
            // This waits for the first answer only. The size check afterwards then requires that
            // it was the only one.
            ASSERT_TRUE(testsupport::pollUntil([&] {
                std::lock_guard guard(lock);
                return !answers.empty();
            })) << c.name << " " << phase << ": no answer";
            std::lock_guard guard(lock);
            ASSERT_EQ(answers.size(), 1u) << c.name << " " << phase;
            EXPECT_EQ(answers[0], std::make_pair(c.ok, std::string(c.text))) << c.name << " " << phase;
        }
        profile->endReplaySession();
    }
}

// The last holder lets go while an answer or a request's task is still on
// the profile's loop: the loop runs it on the way out, and the caller hears
// its answer all the same.
TEST(ReplayProfileGone, AnAnswerOnItsWayStillArrives) {
    // The answer is reduced to its text, so that init, connect and getParam, whose callbacks
    // differ in shape, can share one table.
    struct Case {
        const char* name;
        std::function<void(sensor::SensorProfileImpl&, std::function<void(std::string)>)> call;
        const char* text;
    };
    const Case cases[] = {
        {"init", [](auto& p, auto heard) { p.init(10, 100, [heard](bool, const std::string& t) { heard(t); }, 60); },
         "Error: Not supported"},
        {"connect", [](auto& p, auto heard) { p.connect([heard](bool, const std::string& t) { heard(t); }); },
         "Error: Not supported: a replay cannot connect"},
        {"getParam",
         [](auto& p, auto heard) { p.getParam(0, "NTF_EMG", [heard](const std::string& r, const std::string&) { heard(r); }); },
         "Error: Connect failed"},
    };
    for (const Case& c : cases) {
        // The profile is held only by this local pointer, so the reset below drops its last
        // holder.
        auto profile = BinReplay::makeReplayProfile(BinReplay::replayDevice("C0:11:22:33:44:56"));
        profile->startReplayEventLoops();
        profile->applyReplaySession(recordedSensor(), 1000);
        std::mutex lock;
        std::vector<std::string> answers;
        // The gate keeps the loop busy. The request's task therefore queues behind it and can only
        // run once the profile has been released.
        std::promise<void> hold;
        // The loop waits until the request is queued behind this task.
        profile->profileEventLoop()->post([gate = hold.get_future().share()] { gate.wait(); });
        // The callback captures locals by reference. The check below expects the answer to have
        // arrived before reset returns.
        c.call(*profile, [&](std::string text) {
            std::lock_guard guard(lock);
            answers.push_back(std::move(text));
        });
        // Opened once the last holder has let go (bounded, so a holder left
        // elsewhere fails the check below instead of hanging the test).
        std::thread release([&hold, gone = std::weak_ptr<sensor::SensorProfileImpl>(profile)] {
            testsupport::pollUntil([&] { return gone.expired(); });
            hold.set_value();
        });
        profile.reset();  // stops the loop after what it holds
        // The join comes before the answers are read, so hold and the thread are finished with
        // before the case's locals go.
        release.join();
        std::lock_guard guard(lock);
        EXPECT_EQ(answers, std::vector<std::string>{c.text}) << c.name;
    }
}

// Packet processing is scheduled after the configuration and before the first packet is queued.
TEST_F(ReplaySession, FedPacketsAreParsedWithTheRecordedLayout) {
    profile->applyReplaySession(recordedSensor(), 1000);
    profile->schedulePacketProcessing();
    // recordedSensor gives EEG two samples a packet and batches of one, so three packets give six
    // batches.
    for (int i = 1; i <= 3; ++i) profile->enqueueRawPacket(eegPacket(i));
    ASSERT_TRUE(testsupport::pollUntil([&] { return recorder->allBatches().size() >= 6; }));
    const auto batches = recorder->allBatches();
    ASSERT_EQ(batches.size(), 6u) << "two samples a packet, batches of one";
    EXPECT_EQ(batches[0].type, 16);
    // Packet 1, first sample: channels 0..3 carry 8, 9, 10, 11 (see eegPacket).
    EXPECT_EQ(batches[0].values, (std::vector<float>{8, 9, 10, 11}));
    // For the last batch, packet 3's second sample holds i = 4..7, and 3*8+4 through 3*8+7 give
    // 28..31. The 0x800000 that eegPacket adds to each value does not appear in the parsed value.
    EXPECT_EQ(batches[5].values, (std::vector<float>{28, 29, 30, 31}));
}

// Type 6 counts only with exactly "stream_start": a trailing space or other text is rejected. Type
// 4 counts when a 0x4F command is followed by at least one non-zero byte. Any other type, any
// other code, or 0x4F alone or followed only by zeros is rejected.
TEST(StreamStartMarker, TheStartEventAndASwitchThatTurnsAStreamOn) {
    // The text is copied without a terminator, so the record is exactly its characters long.
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    const struct {
        std::uint8_t type;
        Bytes payload;
        bool marker;
    } cases[] = {
        {6, text("stream_start"), true},
        {6, text("stream_start "), false},
        {6, text("stream_stop"), false},
        {4, {0x4F, 0x00, 0x01}, true},
        {4, {0x4F, 0xFF}, true},
        {4, {0x4F, 0x00, 0x00}, false},  // every stream off
        {4, {0x4F}, false},
        {4, {0x50, 0x01}, false},
        {5, {0x4F, 0x01}, false},  // a reply, not a command
        {2, text("stream_start"), false},
    };
    for (const auto& c : cases) {
        sensor::BinRecord record{c.type, 0, c.payload};
        EXPECT_EQ(BinReplay::isStreamStartMarker(record), c.marker)
            << "type " << int{c.type} << " size " << c.payload.size();
    }
}

// ---- crafted configuration blocks ---------------------------------------------------

// Packets of every data type and of many lengths, from a fixed pseudo-random sequence.
std::vector<Bytes> packetBarrage() {
    // A linear congruential step from a fixed seed, wrapping modulo 2^32, so every run feeds the
    // same bytes. Each step keeps bits 16 to 23.
    std::uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(state >> 16);
    };
    std::vector<Bytes> out;
    // 15 types times lengths 1, 14, …, 417 (33 lengths) give 495 packets. The first byte is
    // overwritten with the type so that each packet reaches that type's parser.
    for (int type : {1, 2, 4, 5, 7, 8, 13, 16, 17, 18, 19, 21, 22, 23, 24}) {
        for (std::size_t length = 1; length < 420; length += 13) {
            Bytes p(length);
            for (auto& b : p) b = next();
            p[0] = static_cast<std::uint8_t>(type);
            out.push_back(std::move(p));
        }
    }
    return out;
}

// A named change that is applied to a fresh copy of recordedSensor.
struct CraftedCase {
    const char* name;
    std::function<void(sensor::BinConfig&)> craft;
};

void everyRate(sensor::BinConfig& c, double rate) {
    for (auto& e : c.channels) e.sampleRate = rate;
}

// Fills width bytes with 'A', leaving no terminator inside that width.
void fillText(char* text, std::size_t width) { std::memset(text, 'A', width); }

TEST_F(ReplaySession, CraftedConfigurationsStayInsideTheirBuffers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<CraftedCase> cases = {
        {"rates not a number", [&](auto& c) { everyRate(c, nan); }},
        {"rates infinite", [&](auto& c) { everyRate(c, inf); }},
        {"rates negative", [&](auto& c) { everyRate(c, -inf); }},
        {"rates huge", [&](auto& c) { everyRate(c, 1e300); }},
        {"rates zero", [&](auto& c) { everyRate(c, 0.0); }},
        {"texts without terminator",
         [](auto& c) {
             // The four texts get 32 filled bytes each and backendName is filled entirely. The
             // checks below still require every text the profile reports to end inside its array.
             auto& di = c.deviceInfo;
             for (char* t : {di.deviceName, di.modelNumber, di.hardwareRevision, di.firmwareRevision})
                 fillText(t, 32);
             fillText(di.backendName, sizeof di.backendName);
         }},
        {"impedance electrodes beyond the impedance stream",
         [](auto& c) {
             // The device info claims 255 channels of each kind, while the impedance entry offers
             // one.
             c.deviceInfo.emgChannels = c.deviceInfo.eegChannels = c.deviceInfo.ecgChannels = 255;
             entryOf(c, slot::kImpedance)->channelCount = 1;
         }},
        {"a wide accelerometer under the combined IMU",
         [](auto& c) {
             // The accelerometer claims 255 channels and the gyroscope one, so the combined record
             // is assembled from counts that do not match.
             c.imu13Channels = true;
             *entryOf(c, slot::kAcc) = channel(slot::kAcc, 1, 50, 255, 1, 31, 2);
             entryOf(c, slot::kGyro)->channelCount = 1;
         }},
        {"a one-channel Euler stream beside an extended IMU",
         [](auto& c) {
             c.imu13Channels = true;
             entryOf(c, slot::kEuler)->channelCount = 1;
             entryOf(c, slot::kQuaternion)->channelCount = 64;
         }},
        {"the extended IMU flag without Euler and quaternion streams",
         [](auto& c) {
             c.imu13Channels = true;
             std::erase_if(c.channels, [](auto& e) { return e.dataType == 4 || e.dataType == 5; });
         }},
        {"block codes out of range",
         [](auto& c) {
             // The cast wraps modulo 256, so codes of 242 and above become small codes again.
             for (auto& e : c.channels) e.slot = static_cast<std::uint8_t>(e.slot + 14);
         }},
        {"widths, formats and counts at their limits",
         [](auto& c) {
             for (auto& e : c.channels) {
                 // Every field is set at or near its type's limit: an unknown encoding, 255
                 // channels with all 64 mask bits, and 65535 samples a packet and a row.
                 e.counterWidth = 200;
                 e.sampleEncoding = 99;
                 e.channelCount = 255;
                 e.channelMask = ~0ULL;
                 e.samplesPerPacket = 65535;
                 e.samplesPerRow = 65535;
             }
         }},
        {"scales not a number and infinite",
         [&](auto& c) {
             // Even entries get infinity and odd entries get NaN.
             for (std::size_t i = 0; i < c.channels.size(); ++i) c.channels[i].scale = i % 2 ? nan : inf;
         }},
    };
    const std::vector<Bytes> packets = packetBarrage();
    for (const auto& crafted : cases) {
        SCOPED_TRACE(crafted.name);
        // Each case uses its own profile and its own listener, not the fixture's.
        auto victim = BinReplay::makeReplayProfile(BinReplay::replayDevice("C0:11:22:33:44:57"));
        victim->startReplayEventLoops();
        auto listener = std::make_shared<Recorder>();
        victim->setDelegate(listener);
        sensor::BinConfig config = recordedSensor();
        crafted.craft(config);
        // A non-zero timestamp is used, so the clock path also runs; a zero would leave the clocks
        // alone.
        victim->applyReplaySession(config, 1700000000000ull);
        victim->schedulePacketProcessing();

        // Texts copied from unterminated fields must still end inside their arrays.
        const sensor::DeviceInfo info = victim->getDeviceInfo();
        EXPECT_LT(strnlen(info.deviceName, sizeof info.deviceName), sizeof info.deviceName);
        EXPECT_LT(strnlen(info.firmwareRevision, sizeof info.firmwareRevision), sizeof info.firmwareRevision);
        EXPECT_LT(strnlen(info.backendName, sizeof info.backendName), sizeof info.backendName);
        // Every slot, up to and including the combined IMU slot, must report a finite rate between
        // 0 and 65535 and a terminated name.
        for (int s = 0; s <= sensor::StreamTable::kAuxSlot; ++s) {
            const sensor::StreamDescriptor d = victim->streamDescriptor(s);
            EXPECT_TRUE(std::isfinite(d.sampleRate) && d.sampleRate >= 0.0f && d.sampleRate <= 65535.0f)
                << "slot " << s << " rate " << d.sampleRate;
            EXPECT_LT(strnlen(d.name, sizeof d.name), sizeof d.name);
        }

        // All 495 packets go in. drained waits until the raw queue is empty and the parser is
        // idle. The listener reads every sample, so a batch outside its ring shows under ASan.
        for (const Bytes& p : packets) victim->enqueueRawPacket(p);
        EXPECT_TRUE(drained(*victim));
        victim->endReplaySession();
        // However broken the configuration, the end still reports state 0 exactly once.
        EXPECT_EQ(listener->allStates(), std::vector<int>{0});
    }
}

}  // namespace
}  // namespace replay_test
