// Every data type of both sensor families, from the virtual sensor's
// notifications through framing and parsing to delivered samples, checked
// against the packets the test harness's own reader cut out of the stream.
#include "PacketFramer.h"
#include "ParserFixture.h"

#include "../sim/Harness.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <set>

namespace sensor::testing {
namespace {

// The records an initialisation leaves for the model's power-on configuration.
class SimStreams : public ParserTest {
protected:
    // Builds a record for every feature bit set in the model's feature map, choosing slot, type,
    // channels, mask, sample format, samples per packet, scale and rate by family where the two
    // differ.
    void recordsFor(const sim::SensorModel& m) {
        const std::uint32_t fm = m.featureMap;
        const bool isNew = m.isNewFamily();
        host.features = fm;
        host.newFamily = isNew;
        int emgChannels = 0;
        if (fm & sim::feature::kEeg)
            configure(0, 16, m.eeg.channels, m.eeg.channelMask, m.eeg.sampleFormat, m.eeg.samplesPerPacket, 2,
                      m.eeg.scale, m.eeg.sampleRate);
        if (fm & sim::feature::kEcg)
            configure(1, 17, 1, m.ecg.channelMask, m.ecg.sampleFormat, m.ecg.samplesPerPacket, 2, m.ecg.scale,
                      m.ecg.sampleRate);
        if (fm & sim::feature::kBreath)
            configure(4, 21, 1, m.breath.channelMask, m.breath.sampleFormat, m.breath.samplesPerPacket, 2,
                      m.breath.scale, m.breath.sampleRate);
        if (fm & sim::feature::kEmg) {
            if (isNew) {
                // New-family EMG always has 8 channels, with samples per packet taken from extra
                // when that is positive and 8 otherwise.
                configure(5, 8, 8, m.emg.channelMask, 0, m.emg.extra > 0 ? m.emg.extra : 8, 2, 0.0794728691744251,
                          500.0f);
                emgChannels = 8;
            } else {
                // Old-family EMG splits 128 samples across its channels, using unsigned one-byte
                // samples with a raw offset of -119.
                StreamRecord& r = configure(5, 8, m.emg.channels, m.emg.channelMask, 8, 128 / m.emg.channels, 1,
                                            9.022310256958008, 500.0f);
                r.info.signedSamples = 0;
                r.info.rawOffset = -119;
                emgChannels = m.emg.channels;
            }
        }
        if (fm & sim::feature::kGesture)
            configure(10, 7, 1, 1, 0, 1, isNew ? 2 : 1, 1.0, isNew ? 15.625f : 31.25f);
        if (fm & sim::feature::kMagAngle) configure(6, 13, 1, 1, 8, 1, 2, 1.0, 40.0f);
        // One impedance channel for each EMG, EEG and ECG channel configured above.
        const int impedance = emgChannels + ((fm & sim::feature::kEeg) ? m.eeg.channels : 0) +
                              ((fm & sim::feature::kEcg) ? 1 : 0);
        host.impedance = impedance;
        if ((fm & sim::feature::kImpedance) && impedance > 0)
            configure(7, 18, impedance, 1ULL << (impedance - 1), 0, 1, 2, 1.0, 250.0f);
        if (fm & sim::feature::kImu) {
            const bool extended = m.imu.flags & 0x4;
            const int spp = m.imu.samplesPerPacket;
            const float rate = m.imu.sampleRate;
            configure(2, 1, 3, 255, 16, spp, 2, m.imu.accScale, rate);
            configure(3, 2, 3, 255, 16, spp, 2, m.imu.gyroScale, rate);
            if (extended) {
                configure(8, 5, 4, 14, 31, spp, 2, 1.0 / 1073741824.0, rate);
                configure(9, 4, 3, 7, 0, spp, 0, 1.0, rate);
            }
            // The combined record has 13 channels in the extended layout and 6 otherwise, and its
            // mask sets every one of those channel bits.
            configure(StreamTable::kAuxSlot, 19, extended ? 13 : 6, extended ? 0x1FFF : 0x3F, 0, spp, 2, 1.0, rate);
            table.imuExtended = extended;
            table.auxStreamReady = true;
        }
        const struct {
            std::uint32_t bit;
            int slot, type, channels, format;
            std::uint64_t mask;
            float scale;
        } motion[] = {{sim::feature::kAcc, 2, 1, 3, 31, 7, 1.0f / 65536},
                      {sim::feature::kGyro, 3, 2, 3, 31, 7, 1.0f / 65536},
                      {sim::feature::kEuler, 9, 4, 3, 32, 7, 1.0f},
                      {sim::feature::kQuaternion, 8, 5, 4, 32, 15, 1.0f}};
        // Each motion feature that is present configures one record of one sample per packet at 50
        // Hz.
        for (const auto& s : motion)
            if (fm & s.bit) configure(s.slot, s.type, s.channels, s.mask, s.format, 1, 1, s.scale, 50.0f);
        if (fm & sim::feature::kPpg) {
            configure(11, 24, 2, 255, 24, m.ppg.samplesPerPacket, 2, 1.0, m.ppg.sampleRate).info.signedSamples = 0;
            configure(12, 23, 2, 255, 17, 1, 2, 1.0, 1.0f);
        }
    }

    // The raw value a sample format gives, read the test's own way.
    static std::int64_t refRaw(int format, const Bytes& b, std::size_t at, bool isSigned, int rawOffset) {
        auto u = [&](int n, bool big) {
            std::uint64_t v = 0;
            // Assembles n bytes starting at at, little-endian, or big-endian when big is set.
            for (int i = 0; i < n; ++i) v |= std::uint64_t(b.at(at + (big ? n - 1 - i : i))) << (8 * i);
            return v;
        };
        // Sign-extends the low bits bits by shifting them to the top and shifting back
        // arithmetically.
        auto sext = [](std::uint64_t v, int bits) { return std::int64_t(v << (64 - bits)) >> (64 - bits); };
        switch (format) {
        case 0: {
            std::int64_t s = sext(u(2, false), 16);
            // The top 12 bits are a signed mantissa and the low 4 bits a power-of-two shift:
            // 0x0013 gives 1 << 3 = 8.
            return (s >> 4) * (std::int64_t{1} << (s & 15));
        }
        case 8: return std::int64_t(u(1, false)) + rawOffset;
        case 16: return isSigned ? sext(u(2, false), 16) : std::int64_t(u(2, false));
        case 17: return sext(u(2, true), 16);
        // Three big-endian bytes, with 0x800000 subtracted when the stream is signed.
        case 24: return std::int64_t(u(3, true)) - (isSigned ? 0x800000 : 0);
        case 31: return sext(u(4, false), 32);
        default: return 0;
        }
    }

    // Expected (channel, raw) of every enabled channel, step by step.
    std::vector<std::pair<int, std::int64_t>> expectedPlain(int slot, const std::vector<simtest::Packet>& packets) {
        const StreamDescriptor& d = table.slot(slot).info;
        // Samples start after a header whose length depends on the type: 3 bytes, 4 bytes, or one
        // byte plus the index width.
        const int header = d.type == 16 || d.type == 17 || d.type == 21 || d.type == 23 || d.type == 24 ? 3
                           : d.type == 13                                                          ? 4
                                                                                                   : 1 + d.indexWidth;
        // Bytes per sample: 1 for format 8, 3 for format 24, 4 for formats 31 and up, 2 otherwise.
        const std::size_t width = d.sampleFormat == 8 ? 1 : d.sampleFormat == 24 ? 3 : d.sampleFormat >= 31 ? 4 : 2;
        std::vector<std::pair<int, std::int64_t>> out;
        for (const auto& p : packets) {
            std::size_t at = static_cast<std::size_t>(header);
            // Samples are laid out step by step, channel by channel within a step, and only
            // channels in the mask take bytes.
            for (int step = 0; step < d.samplesPerPacket; ++step)
                for (int c = 0; c < d.channelCount; ++c)
                    if ((d.channelMask >> c) & 1) {
                        out.emplace_back(c, refRaw(d.sampleFormat, p.bytes, at, d.signedSamples != 0, d.rawOffset));
                        at += width;
                    }
        }
        return out;
    }

    std::vector<std::pair<int, std::int64_t>> deliveredPlain(int type) {
        const StreamDescriptor& d = table.slot(StreamTable::slotOfType(type)).info;
        std::vector<std::pair<int, std::int64_t>> out;
        const auto& samples = receiver.samples[type];
        const auto& places = receiver.places[type];
        for (std::size_t i = 0; i < samples.size(); ++i)
            if ((d.channelMask >> places[i]) & 1) out.emplace_back(samples[i].channel, samples[i].raw);
        return out;
    }
};

struct ParsingSink : PacketFramer::Sink {
    PacketParser& parser;
    std::size_t rejected = 0, replies = 0;
    explicit ParsingSink(PacketParser& p) : parser(p) {}
    // Always keeps scanning with data enabled, so every framed packet reaches the parser and a
    // rejection is only counted.
    bool keepScanning() override { return true; }
    bool dataEnabled() override { return true; }
    bool onDataPacket(const std::uint8_t* p, std::size_t n) override {
        const bool ok = parser.parsePacket(p, n);
        rejected += ok ? 0 : 1;
        return ok;
    }
    bool onReply(const std::uint8_t*, std::size_t) override {
        ++replies;
        return true;
    }
};

TEST_F(SimStreams, EveryDataTypeOfEveryModelArrivesWithTheValuesSent) {
    for (const auto& model : sim::models::all()) {
        SCOPED_TRACE(model.key);
        table.resetStreams();
        receiver.clear();
        parser.reset();
        recordsFor(model);

        simtest::Host sensor(model);
        sensor.connect();
        // The start mask takes the model's new-family bit from its feature map.
        sensor.start(0xFFFFFF | (model.featureMap & sim::feature::kNewFamily));
        sensor.step(3000);
        ASSERT_GT(sensor.packets.size(), 40u);

        ParsingSink sink(parser);
        std::optional<PacketFramer> framer;
        // Framed sensors go through a PacketFramer whose check depends on the command family; the
        // others hand each notification straight to the parser.
        if (sensor.framed())
            framer.emplace(sensor.commandFamily ? PacketFramer::Check::Crc16 : PacketFramer::Check::Crc8);
        for (const auto& e : sensor.emissions) {
            // Only data notifications carry stream packets.
            if (e.kind != sim::Emission::Kind::Notify || e.characteristic != sim::Characteristic::Data) continue;
            if (framer) {
                framer->append(e.bytes.data(), e.bytes.size());
                framer->scan(sink);
            } else {
                sink.onDataPacket(e.bytes.data(), e.bytes.size());
            }
        }
        EXPECT_EQ(sink.rejected, 0u);

        std::set<int> types;
        for (const auto& p : sensor.packets) types.insert(p.type());
        for (int type : types) {
            SCOPED_TRACE(type);
            const auto packets = sensor.packetsOf(static_cast<std::uint8_t>(type));
            const int slot = StreamTable::slotOfType(type);
            ASSERT_GE(slot, 0);
            switch (type) {
            case 7:  // gesture: one sample per packet, the confirmed code
                ASSERT_EQ(receiver.samples[7].size(), packets.size());
                for (std::size_t i = 0; i < packets.size(); ++i) {
                    const int w = table.slot(10).info.indexWidth;
                    // The gesture value is the byte right after the packet's index.
                    EXPECT_EQ(receiver.samples[7][i].value, packets[i].bytes[w + 1]);
                }
                break;
            case 18: {  // impedance: one step of every electrode per packet
                const int n = host.impedance;
                ASSERT_EQ(receiver.samples[18].size(), packets.size() * n);
                const auto& last = packets.back().bytes;
                // The last impedance reported matches the float at offset 3 + 4 * (n - 1) of the
                // last packet, which is the last electrode.
                EXPECT_FLOAT_EQ(parser.impedances().back(), std::bit_cast<float>(std::uint32_t(simtest::le(last, 3 + 4 * (n - 1), 4))));
                break;
            }
            case 19: {  // combined IMU: every step of every channel
                const StreamDescriptor& d = table.aux().info;
                const auto spp = static_cast<std::size_t>(d.samplesPerPacket);
                // Every packet gives samplesPerPacket steps on every combined channel.
                ASSERT_EQ(receiver.samples[19].size(), packets.size() * spp * d.channelCount);
                const auto& first = packets.front().bytes;
                EXPECT_EQ(receiver.channel(19, 0).at(0).raw, std::int16_t(simtest::le(first, 3, 2)));
                EXPECT_EQ(receiver.channel(19, 5).at(0).raw, std::int16_t(simtest::le(first, 13, 2)));
                if (d.channelCount == 13) {
                    for (const auto& s : receiver.channel(19, 9)) {  // w of a unit quaternion
                        EXPECT_GE(s.value, 0.0f);
                        EXPECT_LE(s.value, 1.0f);
                    }
                    EXPECT_EQ(receiver.channel(19, 10).at(0).raw, std::int32_t(simtest::le(first, 15, 4)));
                }
                break;
            }
            case 4:
            case 5: {  // float samples: the value itself
                std::size_t i = 0;
                for (const auto& p : packets)
                    for (int c = 0; c < table.slot(slot).info.channelCount; ++c, ++i)
                        EXPECT_EQ(receiver.samples[type].at(i).value,
                                  std::bit_cast<float>(std::uint32_t(simtest::le(p.bytes, 2 + 4 * c, 4))));
                break;
            }
            default: {
                const auto expected = expectedPlain(slot, packets);
                ASSERT_FALSE(expected.empty());
                EXPECT_EQ(deliveredPlain(type), expected);
                const double scale = table.slot(slot).info.scale;
                const auto& s = receiver.samples[type].back();
                // The delivered value is the raw value times the stream's scale, rounded to float.
                EXPECT_FLOAT_EQ(s.value, static_cast<float>(s.raw * scale));
            }
            }
            // A clean run loses no packet on any stream.
            EXPECT_EQ(table.slot(slot).info.lostPackets, 0);
        }
    }
}

TEST_F(SimStreams, LostDuplicatedAndSwappedPacketsAreAccountedFor) {
    const sim::SensorModel model = sim::models::newHeadband();
    recordsFor(model);
    simtest::Host sensor(model);
    sim::StreamFaults faults;
    // Every 17th packet is lost, every 13th duplicated and every 11th swapped, so losses,
    // duplicates and swaps all occur within 4000 steps.
    faults.loss.every = 17;
    faults.duplicate.every = 13;
    faults.swap.every = 11;
    sensor.fw.setStreamFaults(faults);
    sensor.connect();
    sensor.start(0xFFFFFF);
    sensor.step(4000);
    ParsingSink sink(parser);
    for (const auto& p : sensor.packets) sink.onDataPacket(p.bytes.data(), p.bytes.size());
    EXPECT_EQ(sink.rejected, 0u);
    std::int64_t lost = 0;
    for (int slot = 0; slot <= StreamTable::kAuxSlot; ++slot)
        if (slot != 2 && slot != 3 && slot != 8 && slot != 9) lost += table.slot(slot).info.lostPackets;
    // Some stream counted a loss, and the host received messages about it.
    EXPECT_GT(lost, 0);
    EXPECT_FALSE(host.messages.empty());
    // EEG keeps its grid: one sample step per packet slot, lost ones as placeholders.
    const auto eeg = receiver.channel(16, 0);
    // Consecutive EEG sample indexes differ by exactly one, so duplicated and swapped packets do
    // not break the sequence.
    for (std::size_t i = 1; i < eeg.size(); ++i) ASSERT_EQ(eeg[i].sampleIndex, eeg[i - 1].sampleIndex + 1);
}

}  // namespace
}  // namespace sensor::testing
