// The host's initialisation sequence, command by command, against every
// model: each command is accepted, and the streams that follow have the
// layout, index width and sample scale of the records the host builds from
// the replies. Requests, record rules and decoding are written here from the
// host's side, not taken from the firmware.
#include "Harness.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <string>
#include <tuple>

using namespace simtest;

namespace {

void put16(Bytes& b, unsigned v)
{
    // Little-endian: the low byte goes first.
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}

// One stream record as the host makes it.
struct Record {
    // Expected packet size. When lengthAtLeast is set, this is only a minimum.
    std::size_t length = 0;
    bool lengthAtLeast = false;
    // Bytes in the packet index after the type byte, either 1 or 2.
    int indexWidth = 2;
    // Decoding of channel 0 of the first sample, for a plausibility check.
    int format = -1;
    // Byte offset of the first sample of channel 0.
    std::size_t firstSampleAt = 0;
    double scale = 1.0;
    // Added to the raw byte for format 8 before scaling.
    int rawOffset = 0;
    bool isSigned = true;
};

struct Outcome {
    // Keyed by packet type.
    std::map<std::uint8_t, Record> records;
    std::uint32_t mask = 0; // the switch mask the host sends to start (or at the end of init)
};

class HostInit {
public:
    explicit HostInit(Host& host) : host_(host) {}

    // Expects status 0 and the request's first byte echoed back as code, then returns the payload.
    // A failure is recorded, but the payload (possibly empty) is still returned, so the sequence
    // carries on.
    Bytes ok(const Bytes& request)
    {
        Reply r = host_.ask(request);
        EXPECT_EQ(r.status, 0) << "command 0x" << std::hex << int(request[0]);
        EXPECT_EQ(r.code, request[0]);
        return r.payload;
    }

    Outcome run()
    {
        Outcome out;
        // Device name and model number as text. The name decides the family when the feature word
        // does not.
        const std::string name = text(ok({0x02}));
        const std::string modelNumber = text(ok({0x03}));
        EXPECT_EQ(ok({0x05}).size(), 2u);
        ok({0x06});
        Bytes fmBytes = ok({0x01});
        EXPECT_EQ(fmBytes.size(), 4u);
        // Feature word, 4 bytes little-endian. Each bit tested below adds commands and a stream
        // record.
        const auto fm = std::uint32_t(le(fmBytes, 0, 4));
        // The top bit marks the new family. Without it, any name outside a fixed list of prefixes
        // still counts as new.
        bool newFamily = (fm & 0x80000000u) != 0;
        if (!newFamily) {
            newFamily = true;
            for (const char* prefix : {"talvex", "Nimbex", "ULK-", "ZUVA-", "Elvaro", "Quorin"})
                if (name.rfind(prefix, 0) == 0)
                    newFamily = false;
        }
        const bool subscriptionFamily = !host_.commandFamily;
        auto& rec = out.records;

        // Only old-family models with no bit of 0x3000 and some bit of 0x6C0 get this command
        // here.
        if (!newFamily && !(fm & 0x3000) && (fm & 0x6C0))
            ok({0x26, 1});

        int emgChannels = 0;
        if (fm & 0x2000) {
            Bytes cfg = ok({0x46});
            EXPECT_GE(cfg.size(), 6u);
            // r is the rate at bytes 0–1 and m the channel mask at bytes 2–3. x is the optional
            // byte 6, or -1 when the reply has only 6 bytes.
            const int r = int(le(cfg, 0, 2));
            const auto m = unsigned(le(cfg, 2, 2));
            const int x = cfg.size() >= 7 ? cfg[6] : -1;
            if (newFamily) {
                Bytes cap = ok({0x3E});
                EXPECT_EQ(cap.size(), 6u);
                const unsigned a = unsigned(le(cap, 0, 2)), b = unsigned(le(cap, 2, 2)), c = cap[4], d = cap[5];
                unsigned rateBits = c, resBits = d, word = a;
                // If c and d are both in 1..31, they are already bit sets of rates and
                // resolutions, and a is the word. Otherwise a and d are plain values turned into
                // bit sets by threshold, and c is the word. For example, a=1000 and d=16 give
                // rateBits 7 and resBits 7.
                if (!(c >= 1 && c <= 31 && d >= 1 && d <= 31)) {
                    word = c;
                    rateBits = (a >= 250) | (a >= 500) << 1 | (a >= 1000) << 2 | (a >= 2000) << 3 | (a >= 4000) << 4;
                    resBits = (d >= 8) | (d >= 12) << 1 | (d >= 16) << 2 | (d >= 24) << 3 | (d >= 32) << 4;
                }
                const int rates[] = {250, 500, 1000, 2000, 4000}, resolutions[] = {8, 12, 16, 24, 32};
                int R = 500, B = 8, highestRate = 0, highestRes = 0;
                unsigned M = 255, L = 128;
                for (int i = 0; i < 5; ++i) {
                    if (rateBits & (1u << i))
                        highestRate = rates[i];
                    if (resBits & (1u << i))
                        highestRes = resolutions[i];
                }
                // The rate is the highest supported one unless 500 is supported, in which case 500
                // is kept. For rateBits 7, R stays 500.
                if (highestRate && !(rateBits & 0x2))
                    R = highestRate;
                // The resolution is 16 whenever 16 is supported, otherwise the highest. For
                // resBits 7 this gives 16.
                if (highestRes)
                    B = (resBits & 0x4) ? 16 : highestRes;
                if (b)
                    M = b & 0xFF;
                // The word is capped at 128 and rounded down to a multiple of 16, never below 16:
                // 100 gives 96 and 5 gives 16. A word of 0 keeps 128.
                if (word > 0)
                    L = std::max(16u, (std::min(word, 128u) / 16) * 16);
                ok({0x85, 3}); // NTF_EMG and NTF_GEST on
                Bytes set{0x3F};
                put16(set, unsigned(R));
                put16(set, M);
                set.push_back(std::uint8_t(L));
                set.push_back(std::uint8_t(B));
                if (x >= 0)
                    set.push_back(std::uint8_t(x));
                ok(set);
                ok({0x26, 1});
                // Samples per packet: x when positive, otherwise 15 when the top feature bit is
                // set, otherwise 8.
                const int spp = x > 0 ? x : ((fm & 0x80000000u) ? 15 : 8);
                emgChannels = 8;
                // 3 header bytes plus two bytes per sample per enabled channel. For example, 15
                // samples over mask 0xFF give 3 + 15 × 8 × 2 = 243 bytes.
                rec[8] = {3 + std::size_t(spp * bitsSet(m & 0xFF) * 2), false, 2, 0, 3, 0.0794728691744251, 0, true};
            } else {
                struct Row {
                    const char* word;
                    int channels;
                    unsigned mask;
                    int variant;
                    bool keepRate;
                };
                const Row table[] = {{"talvexdual", 2, 3, 2, false}, {"talvexduo", 2, 3, 2, false},
                                     {"talvexreh", 8, 255, 2, false}, {"talvexoct", 8, 255, 1, true},
                                     {"quorin", 2, 3, 1, false},     {"elvaroarm", 1, 1, 3, false},
                                     {"elvaroleg", 1, 1, 3, false}};
                Row row{"", 8, 255, 1, true};
                // The model number is lowercased with spaces removed. The first table word found
                // in it picks the row; otherwise the default row of 8 channels applies.
                std::string key;
                for (char ch : modelNumber)
                    if (ch != ' ')
                        key += char(std::tolower(static_cast<unsigned char>(ch)));
                for (const auto& t : table)
                    if (!key.empty() && key.find(t.word) != std::string::npos) {
                        row = t;
                        break;
                    }
                EXPECT_EQ(row.variant, 1) << "only raw EMG sensors are modelled";
                const int R = row.keepRate ? 500 : (r > 0 ? r : 500);
                Bytes set{0x3F};
                put16(set, unsigned(R));
                put16(set, row.mask);
                set.push_back(128);
                set.push_back(8);
                if (x >= 0)
                    set.push_back(std::uint8_t(x));
                ok(set);
                ok({0x26, 1});
                // 128 sample bytes are shared across the channels: 2 channels get 64 samples each.
                // The record is always 2 + 128 = 130 bytes with a one-byte index.
                const int spp = 128 / row.channels;
                emgChannels = row.channels;
                // Format 8 at byte 2: an unsigned byte shifted by -119 before scaling.
                rec[8] = {2 + std::size_t(spp * row.channels), false, 1, 8, 2, 9.022310256958008, -119, false};
            }
        }
        if (fm & 0x1000) {
            // Seven-byte packets, with a two-byte index in the new family and a one-byte index in
            // the old.
            rec[7] = {7, false, newFamily ? 2 : 1};
            if (!newFamily)
                ok({0x26, 1});
        }
        int eegChannels = 0;
        if (fm & 0x400000) {
            Bytes cfg = ok({0xA0});
            EXPECT_EQ(cfg.size(), 20u);
            Bytes cap = ok({0xA6});
            EXPECT_EQ(cap.size(), 4u);
            eegChannels = cap[1];
            // The low eegChannels bits are usable. At 64 or more, all bits are used, since
            // shifting a 64-bit value by 64 is undefined.
            const std::uint64_t usable = eegChannels >= 64 ? ~0ULL : (1ULL << eegChannels) - 1;
            const int spp = cfg[10], fmt = cfg[11];
            // Samples per packet come from cfg[10], the format from cfg[11], and the channel mask
            // from bytes 2–9, limited to usable channels. The scale is a double at byte 12. For
            // example, 10 samples, 8 channels and a 3-byte format give 3 + 10 × 8 × 3 = 243 bytes.
            rec[16] = {3 + std::size_t(spp * bitsSet(le(cfg, 2, 8) & usable) * bytesPer(fmt)), false, 2, fmt, 3,
                       f64At(cfg, 12)};
        }
        if (fm & 0x800000) {
            Bytes cfg = ok({0xA2});
            EXPECT_EQ(cfg.size(), 14u);
            EXPECT_EQ(ok({0xA7}).size(), 4u);
            // Only bit 0 of the two-byte channel mask counts, so this record holds at most one
            // channel.
            rec[17] = {3 + std::size_t(cfg[4] * bitsSet(le(cfg, 2, 2) & 1) * bytesPer(cfg[5])), false, 2, cfg[5], 3,
                       f64At(cfg, 6)};
        }
        if (fm & 0x1000000) {
            // One 8-byte slot for each EEG, ECG and EMG channel. With no channels, no record is
            // expected.
            const int n = eegChannels + ((fm & 0x800000) ? 1 : 0) + emgChannels;
            if (n > 0)
                rec[18] = {3 + std::size_t(8 * n), true, 2};
        }
        if (fm & 0x8000000) {
            Bytes cfg = ok({0xB3});
            EXPECT_EQ(cfg.size(), 14u);
            rec[21] = {3 + std::size_t(cfg[4] * bitsSet(le(cfg, 2, 2) & 1) * bytesPer(cfg[5])), false, 2};
        }
        if (fm & 0x2000000) {
            Bytes cap = ok({0xAB});
            EXPECT_GE(cap.size(), 7u);
            const bool extended = (cap[0] & 0x4) != 0;
            // Echoes the first six capability bytes, then a last byte of 2 for the subscription
            // family or 1 for the command family.
            Bytes set{0xAD, cap[0], cap[1], cap[2], cap[3], cap[4], cap[5], std::uint8_t(subscriptionFamily ? 2 : 1)};
            ok(set);
            EXPECT_GE(ok({0xB8}).size(), 7u);
            Bytes cfg = ok({0xAC});
            EXPECT_EQ(cfg.size(), 23u);
            // cfg[6] samples of 24 bytes each when bit 2 of the first capability byte is set,
            // otherwise 12 bytes each.
            rec[19] = {3 + std::size_t(cfg[6] * (extended ? 24 : 12)), false, 2, 16, 3, f64At(cfg, 7)};
        }
        // Standalone motion streams: one sample, one-byte index.
        for (auto [bit, type, len, fmt, scale] :
             {std::tuple{0x200u, 4, 14, 32, 1.0}, std::tuple{0x400u, 5, 18, 32, 1.0},
              std::tuple{0x40u, 1, 14, 31, 1.0 / 65536}, std::tuple{0x80u, 2, 14, 31, 1.0 / 65536}})
            if (fm & bit)
                rec[std::uint8_t(type)] = {std::size_t(len), false, 1, fmt, 2, scale};
        if (fm & 0x10000000) {
            Bytes cfg = ok({0xB6});
            EXPECT_GE(cfg.size(), 12u);
            Bytes cap = ok({0xB5});
            EXPECT_GE(cap.size(), 12u);
            // Among the listed bits, the lowest supported rate is chosen; for example, bits for
            // 100 and 400 give 100.
            const auto bits = std::uint32_t(le(cap, 0, 4));
            int p = 0;
            for (auto [bit, rate] : {std::pair{0x100u, 50}, std::pair{0x200u, 100}, std::pair{0x400u, 200},
                                     std::pair{0x800u, 400}, std::pair{0x4u, 1000}, std::pair{0x1000u, 800},
                                     std::pair{0x2000u, 1600}, std::pair{0x4000u, 3200}})
                if ((bits & bit) && (p == 0 || rate < p))
                    p = rate;
            // With no listed bit, or when 50 is supported, the rate is 50.
            if (p == 0 || (bits & 0x100))
                p = 50;
            // The body is 2, then 1 and the rate as 16-bit values, then cfg[5], then six zero
            // bytes.
            Bytes set{0xB7, 2};
            put16(set, 1);
            put16(set, unsigned(p));
            set.push_back(cfg[5]);
            set.insert(set.end(), 6, 0);
            ok(set);
            // cfg[5] × 2 × 3 bytes after the header, with the first value decoded as unsigned
            // 24-bit.
            rec[24] = {3 + std::size_t(cfg[5] * 2 * 3), false, 2, 24, 3, 1.0, 0, false};
            rec[23] = {7, false, 2, 17, 3};
        }
        if (fm & 0x80000) {
            ok({0x26, 1});
            rec[13] = {5, false, 2};
        }

        // The switch mask with every switch on; gesture too, which the host
        // turns off during initialisation and the application may turn on again.
        std::uint32_t mask = fm & 0x80000000u;
        // Each feature that is present switches on its bit. For example, a feature word of
        // 0x80400000 gives the mask 0x80010000.
        for (auto [feature, bit] : {std::pair{0x2000u, 7}, std::pair{0x400000u, 16}, std::pair{0x800000u, 17},
                                    std::pair{0x1000000u, 18}, std::pair{0x8000000u, 21}, std::pair{0x2000000u, 19},
                                    std::pair{0x200u, 3}, std::pair{0x400u, 4}, std::pair{0x40u, 0},
                                    std::pair{0x80u, 1}, std::pair{0x10000000u, 22}, std::pair{0x80000u, 13},
                                    std::pair{0x1000u, 12}})
            if (fm & feature)
                mask |= 1u << bit;
        if (subscriptionFamily) {
            Bytes set{0x4F};
            put16(set, mask & 0xFFFF);
            put16(set, mask >> 16);
            ok(set);
        }
        // The command family sends this mask only when the test starts streaming; the subscription
        // family has already sent it above.
        out.mask = mask;
        return out;
    }

private:
    static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
    Host& host_;
};

double decode(const Bytes& p, const Record& r)
{
    const std::uint8_t* b = &p.at(r.firstSampleAt);
    std::int64_t raw = 0;
    switch (r.format) {
    case 0: {
        auto s = std::int16_t(b[0] | b[1] << 8);
        // A signed 12-bit mantissa in the high bits, shifted left by the 4-bit exponent in the low
        // bits. For example, 0x0013 gives 1 << 3 = 8.
        raw = std::int64_t(s >> 4) << (s & 15);
        break;
    }
    case 8: raw = b[0] + r.rawOffset; break;
    case 16: raw = r.isSigned ? std::int16_t(b[0] | b[1] << 8) : (b[0] | b[1] << 8); break;
    // Format 17 is big-endian, unlike format 16.
    case 17: raw = std::int16_t(b[0] << 8 | b[1]); break;
    case 24: {
        std::int64_t u = b[0] << 16 | b[1] << 8 | b[2];
        // Signed 24-bit values are offset binary, so 0x800000 decodes to 0.
        raw = r.isSigned ? u - 0x800000 : u;
        break;
    }
    case 31: raw = std::int32_t(le(p, r.firstSampleAt, 4)); break;
    case 32: {
        auto bits = std::uint32_t(le(p, r.firstSampleAt, 4));
        float f;
        std::memcpy(&f, &bits, 4);
        // Floats are returned as they are, without the record's scale.
        return f;
    }
    // An unknown format fails the test and decodes as 0.
    default: ADD_FAILURE() << "format " << r.format;
    }
    return double(raw) * r.scale;
}

// Physical range of the first channel of each stream, as the host would show it.
struct Range {
    double low, high;
    // The default is large enough that the mean check never fails.
    double maxMeanAbs = 1e12; // for signals that swing around zero
};
const std::map<std::uint8_t, Range> kRanges = {
    {1, {-2.0, 2.0}},         // acceleration, g
    {2, {-100.0, 100.0}},     // rotation, deg/s
    {4, {-180.0, 180.0}},     // roll, degrees
    {5, {-1.0, 1.0}},         // quaternion w
    {8, {-3000.0, 3000.0, 100.0}}, // EMG, microvolts
    {16, {-500.0, 500.0, 100.0}}, // EEG, microvolts
    {17, {-3000.0, 3000.0}},  // ECG, microvolts
    {19, {-2.0, 2.0}},        // combined IMU: acceleration x, g
    {24, {100000.0, 900000.0}}, // PPG, counts
};

} // namespace

class HostSequence : public ::testing::TestWithParam<const char*> {};

TEST_P(HostSequence, EveryCommandIsAcceptedAndTheStreamsMatchTheHostsRecords)
{
    Host host(sim::models::byKey(GetParam()));
    host.connect();
    HostInit init(host);
    Outcome o = init.run();
    // Stops here if any command was refused, since the records would then be unreliable.
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(o.records.empty());

    // An index whose high byte shows when a reader takes the wrong width.
    const std::uint32_t firstIndex = 0x12FE;
    ASSERT_TRUE(host.fw.setKnob("initial_index", firstIndex));
    // The command family starts with the collected mask. The subscription family has already sent
    // it and starts by subscribing data, so the argument to start goes unused there.
    if (host.commandFamily)
        init.ok(Host::maskCommand(o.mask));
    else
        host.start(0);
    host.step(3000);
    host.stop();
    EXPECT_EQ(host.badFrames, 0u);

    std::set<std::uint8_t> unexpected;
    for (const auto& p : host.packets)
        if (!o.records.count(p.type()))
            unexpected.insert(p.type());
    // The message is only built on failure, when the set is non-empty.
    EXPECT_TRUE(unexpected.empty()) << "type " << int(*unexpected.begin()) << " streams without a record";

    for (const auto& [type, r] : o.records) {
        SCOPED_TRACE("type " + std::to_string(type));
        auto packets = host.packetsOf(type);
        // At least two packets are needed so that the index step can be checked.
        ASSERT_GE(packets.size(), 2u);
        std::vector<double> values;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const Bytes& b = packets[i].bytes;
            if (r.lengthAtLeast)
                ASSERT_GE(b.size(), r.length);
            else
                ASSERT_EQ(b.size(), r.length);
            if (i == 0) {
                // The first index is the configured start cut to the record's width: 0xFE for one
                // byte, 0x12FE for two.
                EXPECT_EQ(Host::indexOf(packets[i], r.indexWidth), firstIndex & (r.indexWidth == 1 ? 0xFF : 0xFFFF));
            }
            if (type == 7) { // code, then the same code confirmed
                const std::size_t at = 1 + std::size_t(r.indexWidth);
                EXPECT_EQ(b.at(at), b.at(at + 1)) << "packet " << i;
                // The code byte must be repeated and no higher than 6.
                EXPECT_LE(b.at(at), 6) << "packet " << i;
            }
            if (i > 0) {
                const std::uint32_t modulo = r.indexWidth == 1 ? 256 : 65536;
                // Indices wrap around, so a one-byte index goes from 0xFF to 0.
                ASSERT_EQ(Host::indexOf(packets[i], r.indexWidth),
                          (Host::indexOf(packets[i - 1], r.indexWidth) + 1) % modulo)
                    << "packet " << i;
            }
            if (r.format >= 0)
                values.push_back(decode(b, r));
        }
        if (auto range = kRanges.find(type); range != kRanges.end()) {
            double low = values.front(), high = values.front();
            for (double v : values) {
                EXPECT_GE(v, range->second.low);
                EXPECT_LE(v, range->second.high);
                low = std::min(low, v);
                high = std::max(high, v);
            }
            // A constant value would mean the first channel carries no signal.
            EXPECT_GT(high, low) << "a signal, not a constant";
            double mean = 0;
            for (double v : values)
                mean += v / double(values.size());
            // The mean must stay near zero for signals that swing around it.
            EXPECT_LT(std::fabs(mean), range->second.maxMeanAbs);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, HostSequence,
                         ::testing::Values("classic-armband", "classic-duo", "new-headband", "new-armband", "new-patch"),
                         [](const auto& info) {
                             std::string s = info.param;
                             std::replace(s.begin(), s.end(), '-', '_');
                             return s;
                         });
