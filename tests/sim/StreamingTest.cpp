// Streaming: when each family starts and stops, and whether every stream's
// packets have the layout and cadence that the configuration replies imply.
#include "Harness.h"

#include <cmath>
#include <set>

using namespace simtest;

namespace {

// Expected layout and cadence of one packet type. length is in bytes, header included.
// packetsPerSecond is compared against the count over the whole run. When lengthAtLeast is set,
// length is only a lower bound; only the type-18 entry sets it.
struct Expectation {
    std::size_t length;
    double packetsPerSecond;
    bool lengthAtLeast = false;
};

// What the host would conclude from the configuration replies, stream by stream.
std::map<std::uint8_t, Expectation> expectationsFromReplies(Host& host)
{
    // Keyed by the packet type byte that the test later looks up with packetsOf; each feature bit
    // that is present adds one or two entries.
    std::map<std::uint8_t, Expectation> out;
    const auto& m = host.fw.model();
    const std::uint32_t fm = m.featureMap;
    const bool newFamily = m.isNewFamily();
    if (fm & sim::feature::kEeg) {
        // The EEG entry needs two replies: the 0xA0 reply gives rate, channel mask, samples per
        // packet and sample format, and byte 1 of the 0xA6 reply limits how many mask bits count.
        Bytes c = host.ask({0xA0}).payload, cap = host.ask({0xA6}).payload;
        int rate = int(le(c, 0, 2)), spp = c.at(10), fmt = c.at(11);
        // Only the lowest cap[1] mask bits are kept: with cap[1] = 4, bits 0 to 3 survive and any
        // higher bit in the reply is ignored.
        std::uint64_t mask = le(c, 2, 8) & ((1ULL << cap.at(1)) - 1);
        // Length is 3 header bytes plus one sample per channel per sample slot. If rate were 250,
        // spp 8, four channels set and bytesPer gave 3, length is 3 + 8*4*3 = 99 and the cadence
        // is 250/8 = 31.25 packets a second.
        out[16] = {3 + std::size_t(spp * bitsSet(mask) * bytesPer(fmt)), double(rate) / spp};
    }
    // ECG and breath replies share one layout: rate at bytes 0-1, spp at 4 and format at 5. Only
    // bit 0 of bytes 2-3 counts as a channel, so the sample bytes are either spp*bytesPer or zero,
    // leaving a 3-byte packet.
    for (auto [code, feature, type] : {std::tuple{0xA2, sim::feature::kEcg, 17}, std::tuple{0xB3, sim::feature::kBreath, 21}}) {
        if (!(fm & feature))
            continue;
        Bytes c = host.ask({std::uint8_t(code)}).payload;
        int rate = int(le(c, 0, 2)), spp = c.at(4), fmt = c.at(5);
        out[std::uint8_t(type)] = {3 + std::size_t(spp * bitsSet(le(c, 2, 2) & 1) * bytesPer(fmt)), double(rate) / spp};
    }
    if (fm & sim::feature::kImu) {
        Bytes c = host.ask({0xAC}).payload;
        int rate = int(le(c, 4, 2)), spp = c.at(6);
        // Bit 2 of reply byte 0 doubles each sample from 12 to 24 bytes; rate here sits at bytes
        // 4-5 and spp at byte 6, unlike the other replies.
        out[19] = {3 + std::size_t(spp * ((c.at(0) & 4) ? 24 : 12)), double(rate) / spp};
    }
    if (fm & sim::feature::kPpg) {
        Bytes c = host.ask({0xB6}).payload;
        int rate = int(le(c, 3, 2)), spp = c.at(5);
        // PPG samples are a fixed 2*3 bytes regardless of the reply. Type 23 comes with it at a
        // fixed 7 bytes once a second.
        out[24] = {3 + std::size_t(spp * 2 * 3), double(rate) / spp};
        out[23] = {7, 1.0};
    }
    // Kept outside the EMG branch because the impedance entry below counts these channels too; it
    // stays 0 without EMG.
    int emgChannels = 0;
    if (fm & sim::feature::kEmg) {
        Bytes c = host.ask({0x46}).payload;
        int rate = int(le(c, 0, 2));
        // New-family EMG reads spp from byte 6, counts only the low 8 mask bits, uses 2 bytes per
        // sample and a 3-byte header. The impedance count uses 8 channels whatever the mask holds.
        if (newFamily) {
            int spp = c.at(6);
            emgChannels = 8;
            out[8] = {3 + std::size_t(spp * bitsSet(le(c, 2, 2) & 0xFF) * 2), double(rate) / spp};
        } else {
            int ch = bitsSet(le(c, 2, 2));
            emgChannels = ch;
            // Classic EMG derives spp from a 128-byte body: with 8 channels spp = 16, length = 2 +
            // 16*8 = 130 and cadence rate/16. Integer division drops any remainder, so with 3
            // channels spp is 42 and the body 126 bytes.
            int spp = 128 / ch;
            out[8] = {2 + std::size_t(spp * ch), double(rate) / spp};
        }
    }
    if (fm & sim::feature::kGesture)
        out[7] = {7, m.gestureRate};
    if (fm & sim::feature::kMagAngle)
        out[13] = {5, 40.0};
    if (fm & sim::feature::kImpedance) {
        // Impedance reports 8 bytes per measured channel: EMG channels, plus EEG channels from
        // cap[1], plus one for ECG. For 8 EMG channels and ECG, the packet is at least 3 + 8*9 =
        // 75 bytes.
        int n = emgChannels + ((fm & sim::feature::kEeg) ? host.ask({0xA6}).payload.at(1) : 0) +
                ((fm & sim::feature::kEcg) ? 1 : 0);
        out[18] = {3 + std::size_t(8 * n), 1.0, true};
    }
    // The four motion types have fixed lengths and share one rate, 40 Hz on the new family and 50
    // Hz on the classic one.
    const double motion = newFamily ? 40.0 : 50.0;
    for (auto [feature, type, len] : {std::tuple{sim::feature::kAcc, 1, 14}, std::tuple{sim::feature::kGyro, 2, 14},
                                      std::tuple{sim::feature::kEuler, 4, 14}, std::tuple{sim::feature::kQuaternion, 5, 18}})
        if (fm & feature)
            out[std::uint8_t(type)] = {std::size_t(len), motion};
    return out;
}

} // namespace

// Runs the layout test once for each model key listed in the instantiation below.
class EveryModel : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryModel, StreamsEveryTypeWithTheReportedLayoutAndCadence)
{
    Host host(sim::models::byKey(GetParam()));
    host.connect();
    auto expected = expectationsFromReplies(host);
    // A model with no matching feature bits would otherwise pass every loop below without checking
    // anything.
    ASSERT_FALSE(expected.empty());

    // Bits 0 to 30 ask for every stream. Bit 31 comes only from notifyMask, so each model keeps
    // its own framing choice.
    host.start(host.fw.notifyMask() | 0x7FFFFFFF);
    const std::uint64_t seconds = 4;
    host.step(seconds * 1000);
    host.stop();

    EXPECT_EQ(host.badFrames, 0u);
    // Every type received goes in; each expected type is erased below, so whatever remains is a
    // type the replies did not predict.
    std::set<std::uint8_t> seen;
    for (const auto& p : host.packets)
        seen.insert(p.type());
    for (const auto& [type, e] : expected) {
        auto packets = host.packetsOf(type);
        ASSERT_FALSE(packets.empty()) << "type " << int(type);
        for (const auto& p : packets) {
            if (e.lengthAtLeast)
                ASSERT_GE(p.bytes.size(), e.length) << "type " << int(type);
            else
                ASSERT_EQ(p.bytes.size(), e.length) << "type " << int(type);
        }
        // Tolerance is one packet plus 1 %. At 31.25 packets a second over 4 s, want is 125 and
        // counts from 122.75 to 127.25 pass.
        double want = e.packetsPerSecond * seconds;
        EXPECT_NEAR(double(packets.size()), want, 1.0 + want * 0.01) << "type " << int(type);
        seen.erase(type);
    }
    // The message dereferences begin(), which gtest evaluates only when the expectation fails,
    // that is, when seen is non-empty.
    EXPECT_TRUE(seen.empty()) << "unexpected type " << int(*seen.begin());
}

INSTANTIATE_TEST_SUITE_P(Models, EveryModel,
                         ::testing::Values("classic-armband", "classic-duo", "new-headband", "new-armband", "new-patch"),
                         [](const auto& info) {
                             std::string s = info.param;
                             // gtest parameter names allow only letters, digits and underscores,
                             // so "new-patch" becomes "new_patch".
                             std::replace(s.begin(), s.end(), '-', '_');
                             return s;
                         });

TEST(Streaming, CommandFamilyStreamsFromTheSwitchOnUntilTheSwitchOff)
{
    Host host(sim::models::newPatch());
    host.connect();
    // A connected sensor that has been given no mask yet must stay silent for a full second.
    host.step(1000);
    EXPECT_TRUE(host.packets.empty()) << "no data before the switch";

    // Writing the mask is the switch for this family; no subscription step is needed before data
    // flows.
    host.ask(Host::maskCommand(0x80000000u | 0x10000)); // EEG only
    host.step(1000);
    ASSERT_FALSE(host.packets.empty());
    for (const auto& p : host.packets)
        EXPECT_EQ(p.type(), 16);

    // Captured before the zero mask is written, so every packet, from either session part, must
    // carry a time no later than this.
    const std::uint64_t stoppedAt = host.fw.nowUs();
    Reply off = host.ask(Host::maskCommand(0));
    EXPECT_EQ(off.status, 0);
    std::size_t count = host.packets.size();
    host.step(1000);
    EXPECT_EQ(host.packets.size(), count);
    for (const auto& p : host.packets)
        EXPECT_LE(p.timeUs, stoppedAt);
    EXPECT_FALSE(host.fw.streaming());
}

TEST(Streaming, SubscriptionFamilyStreamsWhileTheDataCharacteristicIsSubscribed)
{
    Host host(sim::models::newHeadband());
    host.connect();
    // The mask written during initialisation picks the streams; it starts nothing.
    host.ask(Host::maskCommand(0x80000000u | 0x20000)); // ECG
    host.step(500);
    EXPECT_TRUE(host.packets.empty());

    // start(0) does not clear the ECG mask written above: the checks below expect type 17 only.
    host.start(0);
    host.step(1000);
    ASSERT_FALSE(host.packets.empty());
    for (const auto& p : host.packets)
        EXPECT_EQ(p.type(), 17);

    host.stop();
    std::size_t count = host.packets.size();
    host.step(1000);
    EXPECT_EQ(host.packets.size(), count);

    // A zero mask leaves a subscription silent.
    host.ask(Host::maskCommand(0));
    // Re-subscribing after the zero mask must add nothing, so the subscription alone does not
    // start data here.
    host.start(0);
    host.step(500);
    EXPECT_EQ(host.packets.size(), count);
}

TEST(Streaming, NewFamilyFramesWithCrc8AndClassicSendsOnePacketPerNotification)
{
    Host framed(sim::models::newHeadband());
    framed.connect();
    framed.start(0);
    framed.step(200);
    ASSERT_TRUE(framed.fw.framedData());
    ASSERT_FALSE(framed.packets.empty());
    EXPECT_EQ(framed.badFrames, 0u);
    // Framed data must parse with no CRC failures and with nothing skipped by the reader.
    EXPECT_EQ(framed.reader.skipped, 0u);

    // Without bit 31 in its mask, the same sensor sends bare packets.
    Host bare(sim::models::newHeadband());
    bare.connect();
    bare.ask(Host::maskCommand(0x10000));
    bare.start(0);
    bare.step(200);
    EXPECT_FALSE(bare.fw.framedData());
    ASSERT_FALSE(bare.packets.empty());
    // Equal counts mean each notification carries exactly one bare packet.
    EXPECT_EQ(bare.packets.size(), bare.dataNotifications);
    EXPECT_EQ(bare.packets[0].type(), 16);

    Host classic(sim::models::classicArmband());
    classic.connect();
    classic.start(0);
    classic.step(200);
    EXPECT_FALSE(classic.fw.framedData());
    // The classic model uses no framing either, with one packet per notification.
    EXPECT_EQ(classic.packets.size(), classic.dataNotifications);
}

TEST(Streaming, ReconfiguredRateChangesTheCadence)
{
    Host host(sim::models::newHeadband());
    host.connect();
    host.ask(Host::maskCommand(0x80000000u | 0x10000));
    // Bytes 1-2 are 1000 little-endian. The payload byte at offset 10 is 8, matching where the
    // 0xA0 reply keeps samples per packet, so one second should yield 1000/8 = 125 EEG packets.
    EXPECT_EQ(host.ask({0xA1, 0xE8, 0x03, 0xFF, 0, 0, 0, 0, 0, 0, 0, 8, 24}).status, 0); // 1000 Hz
    host.start(0);
    host.step(1000);
    EXPECT_NEAR(double(host.packetsOf(16).size()), 1000.0 / 8, 1.0);
}

// One wrap case: which model and packet type to watch, the index width in bytes (1 or 2), and the
// index the first packet must carry.
struct IndexCase {
    const char* model;
    std::uint8_t type;
    int width;
    std::uint32_t first;
};

class PacketIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(PacketIndex, AdvancesByOneAndWraps)
{
    const auto& c = GetParam();
    Host host(sim::models::byKey(c.model));
    host.connect();
    // Set before start so the first packet of the session already carries c.first.
    ASSERT_TRUE(host.fw.setKnob("initial_index", c.first));
    host.start(host.fw.notifyMask());
    host.step(1000);
    auto packets = host.packetsOf(c.type);
    // Six packets are enough to cross the wrap: 65533 gives 65533, 65534, 65535, 0, 1, 2, and 253
    // gives 253, 254, 255, 0, 1, 2.
    ASSERT_GE(packets.size(), 6u);
    // Any width other than 1 is treated as a 2-byte index.
    const std::uint32_t modulo = c.width == 1 ? 256 : 65536;
    EXPECT_EQ(Host::indexOf(packets[0], c.width), c.first);
    for (std::size_t i = 1; i < packets.size(); ++i)
        ASSERT_EQ(Host::indexOf(packets[i], c.width), (Host::indexOf(packets[i - 1], c.width) + 1) % modulo) << i;
}

INSTANTIATE_TEST_SUITE_P(Widths, PacketIndex,
                         ::testing::Values(IndexCase{"new-headband", 16, 2, 65533},
                                           IndexCase{"classic-armband", 8, 1, 253},
                                           IndexCase{"classic-armband", 4, 1, 254},
                                           IndexCase{"new-armband", 7, 2, 65534}));

TEST(Streaming, IndicesRestartWithEachStreamingSession)
{
    Host host(sim::models::newPatch());
    host.connect();
    host.start(0x80000000u | 0x20000);
    host.step(300);
    host.stop();
    // Marks where the second session's packets begin in the shared packet list.
    std::size_t first = host.packets.size();
    host.start(0x80000000u | 0x20000);
    host.step(300);
    ASSERT_GT(host.packets.size(), first);
    // The first packet after the restart must start again at 0 rather than continue from the first
    // session.
    EXPECT_EQ(Host::indexOf(host.packets[first], 2), 0u);
}

TEST(Signals, EegLooksLikeDataAndQuaternionsAreUnit)
{
    Host host(sim::models::newHeadband());
    host.connect();
    host.start(0);
    host.step(2000);
    // EEG: 24-bit big-endian, signed around 0x800000, scale from the config reply.
    Bytes cfg = host.ask({0xA0}).payload;
    // The scale is read as a double at byte 12 of the 0xA0 reply.
    double scale = f64At(cfg, 12);
    std::vector<double> ch0;
    for (const auto& p : host.packetsOf(16))
        for (std::size_t at = 3; at + 24 <= p.bytes.size(); at += 24) {
            // Assembles the 24-bit value big-endian. Subtracting 0x800000 centres it, so 0x800000
            // maps to 0 and 0x7FFFFF to -1.
            std::int32_t u = (p.bytes[at] << 16) | (p.bytes[at + 1] << 8) | p.bytes[at + 2];
            ch0.push_back((u - 0x800000) * scale);
        }
    // Two seconds of EEG must yield over 400 channel-0 samples for the spread to mean anything.
    ASSERT_GT(ch0.size(), 400u);
    double mean = 0, var = 0;
    for (double v : ch0)
        mean += v;
    mean /= double(ch0.size());
    for (double v : ch0)
        var += (v - mean) * (v - mean);
    // Population standard deviation, dividing by n rather than n-1.
    double sd = std::sqrt(var / double(ch0.size()));
    EXPECT_GT(sd, 3.0);
    EXPECT_LT(sd, 100.0) << "microvolts";

    // Combined IMU with quaternion output: x, y, z at 2^-30 leave room for w.
    for (const auto& p : host.packetsOf(19))
        for (std::size_t at = 3 + 12; at + 12 <= p.bytes.size(); at += 24) {
            double n2 = 0;
            for (int c = 0; c < 3; ++c) {
                auto v = static_cast<std::int32_t>(le(p.bytes, at + 4 * c, 4));
                n2 += std::pow(v / 1073741824.0, 2);
            }
            // Allowing 1e-6 over 1 absorbs rounding; a larger sum would leave no real w for a unit
            // quaternion.
            ASSERT_LE(n2, 1.0 + 1e-6);
        }
}
