// Fault knobs: each one shows its effect on what reaches the host.
#include "Harness.h"

using namespace simtest;

namespace {

// Switch bit 16 enables the stream of type-16 packets that eegIndices reads. The top bit is set as
// well, as HostSequence's mask copies it from the feature word.
constexpr std::uint32_t kEegOnly = 0x80000000u | 0x10000;

// Streams EEG for `ms` with the given faults and returns the host's view.
Host& streamEeg(Host& host, const sim::StreamFaults& faults, std::uint64_t ms = 1000)
{
    // The faults are set after connect and before the mask is sent, so they are in place before
    // streaming begins.
    host.connect();
    host.fw.setStreamFaults(faults);
    // The mask goes through ask in both families, so every model must answer it with exactly one
    // reply. start then streams the family's way: by mask again, or by subscribing the data
    // characteristic.
    host.ask(Host::maskCommand(kEegOnly));
    host.start(kEegOnly);
    host.step(ms);
    // Returns the same host so that a caller can pass the call straight to eegIndices.
    return host;
}

std::vector<std::uint32_t> eegIndices(const Host& host)
{
    std::vector<std::uint32_t> out;
    // Each EEG packet carries a two-byte little-endian index right after its type byte.
    for (const auto& p : host.packetsOf(16))
        out.push_back(Host::indexOf(p, 2));
    return out;
}

class Families : public ::testing::TestWithParam<const char*> {
protected:
    // Each test gets a fresh host for the model key in its parameter, so fault settings and
    // counters never carry over between tests.
    Host host{sim::models::byKey(GetParam())};
};

} // namespace

TEST_P(Families, LossUsesUpIndices)
{
    sim::StreamFaults f;
    // Every fourth packet is dropped.
    f.loss.every = 4;
    auto idx = eegIndices(streamEeg(host, f));
    ASSERT_GT(idx.size(), 10u);
    int gaps = 0;
    for (std::size_t i = 1; i < idx.size(); ++i) {
        // A single dropped packet shows as a step of 2. Two losses in a row would give 3 and fail
        // the assert.
        std::uint32_t d = idx[i] - idx[i - 1];
        ASSERT_TRUE(d == 1 || d == 2) << i;
        gaps += d == 2;
    }
    // Every loss but possibly a trailing one shows as a gap.
    const int lost = int(host.fw.stats().packetsLost);
    // With one packet in four lost, about one is lost for every three delivered. For example, 30
    // delivered means roughly 10 lost, so at least 9 are required.
    EXPECT_GE(lost, int(idx.size() / 3) - 1);
    EXPECT_TRUE(gaps == lost || gaps == lost - 1) << gaps << " gaps, " << lost << " lost";
}

TEST_P(Families, DuplicateRepeatsAnIndex)
{
    sim::StreamFaults f;
    // Every fifth packet is sent twice. A repeat shows as the same index on two neighbours, and no
    // index may be skipped.
    f.duplicate.every = 5;
    auto idx = eegIndices(streamEeg(host, f));
    int repeats = 0;
    for (std::size_t i = 1; i < idx.size(); ++i) {
        ASSERT_TRUE(idx[i] == idx[i - 1] || idx[i] == idx[i - 1] + 1) << i;
        repeats += idx[i] == idx[i - 1];
    }
    // For 50 packets in a second, repeating one in five gives about 10 repeats, so 5 leaves room.
    EXPECT_GE(repeats, 5);
}

TEST_P(Families, SwapDeliversTwoPacketsInReverseOrder)
{
    sim::StreamFaults f;
    f.swap.every = 6;
    auto idx = eegIndices(streamEeg(host, f));
    int reversals = 0;
    for (std::size_t i = 1; i < idx.size(); ++i)
        if (idx[i] < idx[i - 1]) {
            ++reversals;
            EXPECT_EQ(idx[i - 1], idx[i] + 1);
        }
    EXPECT_GE(reversals, 3);
    // Nothing is lost by swapping.
    std::vector<std::uint32_t> sorted = idx;
    // Once sorted, the indices must form an unbroken run with no repeats, so swapping neither
    // drops nor duplicates a packet.
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 1; i < sorted.size(); ++i)
        EXPECT_EQ(sorted[i], sorted[i - 1] + 1);
}

TEST_P(Families, IndexGapSkipsIndicesWithoutLosingPackets)
{
    sim::StreamFaults f;
    f.indexGapEvery = 10;
    // Every tenth packet the index jumps 3 further, so the step there is 1 + 3 = 4.
    f.indexGapSize = 3;
    auto idx = eegIndices(streamEeg(host, f));
    int jumps = 0;
    for (std::size_t i = 1; i < idx.size(); ++i) {
        std::uint32_t d = idx[i] - idx[i - 1];
        ASSERT_TRUE(d == 1 || d == 4) << i;
        jumps += d == 4;
    }
    // There is one jump per ten delivered packets, so 50 packets give 5 jumps.
    EXPECT_EQ(jumps, int(idx.size() / 10));
    // The skipped indices are not counted as lost packets.
    EXPECT_EQ(host.fw.stats().packetsLost, 0u);
}

TEST_P(Families, FirstPacketDelayHoldsBackTheFirstPacket)
{
    sim::StreamFaults f;
    f.firstPacketDelayMs = 300;
    streamEeg(host, f);
    auto packets = host.packetsOf(16);
    ASSERT_FALSE(packets.empty());
    // One packet period in microseconds. For example, 10 samples per packet at 500 Hz gives 20000
    // µs, so the first packet may not arrive before 300000 + 20000 − 1 µs. The −1 allows for
    // periodUs being truncated.
    const double periodUs = 1e6 * host.fw.config().eeg.samplesPerPacket / host.fw.config().eeg.sampleRate;
    EXPECT_GE(packets[0].timeUs, 300'000u + std::uint64_t(periodUs) - 1);
}

TEST_P(Families, LinkDropDuringStreaming)
{
    sim::StreamFaults f;
    f.dropLinkAfterMs = 400;
    streamEeg(host, f);
    EXPECT_EQ(host.linkDrops, 1u);
    // After the drop the device is disconnected and no longer streaming.
    EXPECT_FALSE(host.fw.connected());
    EXPECT_FALSE(host.fw.streaming());
    ASSERT_FALSE(host.packets.empty());
    for (const auto& p : host.packets)
        EXPECT_LE(p.timeUs, 400'000u);
    // The first LinkDrop emission must be stamped exactly at the configured 400 ms.
    const auto& drop = *std::find_if(host.emissions.begin(), host.emissions.end(),
                                     [](const auto& e) { return e.kind == sim::Emission::Kind::LinkDrop; });
    EXPECT_EQ(drop.timeUs, 400'000u);

    // Reconnected, the drop does not come back by itself.
    host.connect();
    host.start(kEegOnly);
    host.step(1000);
    // The drop fires only once: another second of streaming after reconnecting adds no second
    // drop.
    EXPECT_EQ(host.linkDrops, 1u);
}

TEST_P(Families, SilentLinkSendsNothing)
{
    streamEeg(host, {}, 200);
    ASSERT_TRUE(host.fw.setKnob("silent", 1));
    std::size_t before = host.emissions.size();
    host.send({0x08});
    host.step(500);
    // Nothing at all, neither reply nor data, reaches the host once the knob is set.
    EXPECT_EQ(host.emissions.size(), before);
    EXPECT_TRUE(host.fw.streaming()) << "the device itself still runs";
}

TEST_P(Families, DeadCommandPathKeepsDataFlowing)
{
    streamEeg(host, {});
    std::size_t before = host.packets.size();
    ASSERT_GT(before, 0u);
    ASSERT_TRUE(host.fw.setKnob("dead_command_path", 1));
    std::size_t replies = host.replies.size();
    host.send({0x08});
    host.send(Host::maskCommand(0));
    host.step(500);
    // Neither request gets a reply.
    EXPECT_EQ(host.replies.size(), replies);
    // Packets keep arriving, so the mask of 0 sent above did not stop the stream.
    EXPECT_GT(host.packets.size(), before) << "the stop command had no effect";
}

INSTANTIATE_TEST_SUITE_P(Eeg, Families, ::testing::Values("new-patch", "new-headband"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // hyphens in the model key are replaced: "new-patch" becomes
                             // new_patch.
                             std::string s = info.param;
                             std::replace(s.begin(), s.end(), '-', '_');
                             return s;
                         });

// ---- framing faults (command family: CRC-16 shared stream) -----------------

TEST(FramingFaults, SplitFramesSpanSeveralNotifications)
{
    sim::StreamFaults f;
    // Each data notification is cut into pieces of at most 20 bytes.
    f.splitChunk = 20;
    Host host(sim::models::newPatch());
    streamEeg(host, f, 500);
    for (const auto& e : host.emissions) {
        if (e.characteristic == sim::Characteristic::Data) {
            ASSERT_LE(e.bytes.size(), 20u);
        }
    }
    // The reader reassembles frames across notifications, so no frame fails its check and no
    // packet is missed. 500 ms at 500 Hz with 10 samples per packet is 25 packets.
    EXPECT_EQ(host.badFrames, 0u);
    EXPECT_EQ(host.packetsOf(16).size(), std::size_t(500 * 500 / 10 / 1000)); // 500 Hz, 10 per packet
}

TEST(FramingFaults, MergedFramesShareANotification)
{
    sim::StreamFaults f;
    f.mergeFrames = 3;
    Host host(sim::models::newPatch());
    // The larger payload size lets one notification hold three frames.
    host.fw.setMtuPayload(509); // room for three EEG frames
    streamEeg(host, f, 500);
    std::size_t multi = 0;
    for (const auto& e : host.emissions) {
        if (e.characteristic != sim::Characteristic::Data)
            continue;
        // A fresh reader for each notification checks that the notification on its own ends on a
        // frame boundary, apart from the host's stream reader.
        FrameReader one(true);
        one.feed(e.bytes);
        EXPECT_EQ(one.pending(), 0u) << "a merged notification holds whole frames";
        multi += one.frames.size() == 3;
    }
    EXPECT_GE(multi, 5u);
    EXPECT_EQ(host.badFrames, 0u);
}

TEST(FramingFaults, NoiseBytesLieBetweenFrames)
{
    sim::StreamFaults f;
    f.noise.every = 4;
    // Five noise bytes are inserted after every fourth packet.
    f.noiseBytes = 5;
    Host host(sim::models::newPatch());
    streamEeg(host, f, 500);
    std::size_t packets = host.packetsOf(16).size();
    // Each noise run counts as skipped bytes. For example, 25 packets give 6 runs and 30 skipped
    // bytes.
    EXPECT_EQ(host.reader.skipped, (packets / 4) * 5);
    EXPECT_EQ(host.badFrames, 0u);
}

TEST(FramingFaults, BadChecksFailTheIndependentCheck)
{
    // Both models run, so each family's own frame check is exercised.
    for (const char* model : {"new-patch", "new-headband"}) {
        sim::StreamFaults f;
        f.badCheck.every = 5;
        Host host(sim::models::byKey(model));
        streamEeg(host, f, 1000);
        std::size_t good = host.packetsOf(16).size();
        // One frame in five carries a wrong check. With 50 frames in all, 10 fail and 40 decode.
        EXPECT_EQ(host.badFrames, (good + host.badFrames) / 5) << model;
        EXPECT_GT(host.badFrames, 0u) << model;
    }
}

TEST(FramingFaults, RandomFaultsFollowTheSeed)
{
    auto run = [](std::uint64_t seed) {
        sim::StreamFaults f;
        f.loss.probability = 0.2;
        f.noise.probability = 0.2;
        Host host(sim::models::newPatch(), seed);
        streamEeg(host, f, 1000);
        return eegIndices(host);
    };
    auto a = run(11), b = run(11), c = run(12);
    // Equal seeds give identical index sequences; a different seed gives a different one.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_LT(a.size(), std::size_t(50)); // some of the 50 packets are lost
}
