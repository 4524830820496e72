// Every data type of every virtual sensor model, from the radio through
// intake, framing and parsing to onSensorData: the delivered values are the
// ones the sensor put on the air, read back by the harness's own frame
// reader and a reference decoder written here.
#include "DataFixture.h"

namespace datatest {
namespace {

// Types decoded generically, value by value, with their header length rule.
int plainHeader(int type, int indexWidth) {
    switch (type) {
    case 16:
    case 17:
    case 21:
    case 23:
    case 24: return 3;
    case 13: return 4;
    case 1:
    case 2:
    case 4:
    case 5:
    case 8: return 1 + indexWidth;
    default: return -1;
    }
}

// One value of a sample format, read the test's own way; floats by value.
double referenceValue(const sensor::StreamDescriptor& d, const simtest::Bytes& b, std::size_t at) {
    auto u = [&](int n, bool big) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint64_t(b.at(at + (big ? n - 1 - i : i))) << (8 * i);
        return v;
    };
    auto sext = [](std::uint64_t v, int bits) { return std::int64_t(v << (64 - bits)) >> (64 - bits); };
    switch (d.sampleFormat) {
    case 0: {
        const std::int64_t s = sext(u(2, false), 16);
        return double((s >> 4) * (std::int64_t{1} << (s & 15)));
    }
    case 7: return double(std::int64_t(u(1, false)) - 119);
    case 8: return double(std::int64_t(u(1, false)) + d.rawOffset);
    case 12: return double(sext(u(2, false), 16) - 2000);
    case 16: return double(d.signedSamples ? sext(u(2, false), 16) : std::int64_t(u(2, false)));
    case 17: return double(sext(u(2, true), 16));
    case 24: return double(std::int64_t(u(3, true)) - (d.signedSamples ? 0x800000 : 0));
    case 31: return double(sext(u(4, false), 32));
    case 32: {
        const std::uint32_t bits = static_cast<std::uint32_t>(u(4, false));
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    case 33: return double(sext(u(4, true), 32));
    default: return 0;
    }
}

std::size_t widthOf(int format) { return static_cast<std::size_t>(simtest::bytesPer(format)); }

// The sent values of one plain stream, step by step and channel by channel.
std::vector<double> sentValues(const sensor::StreamDescriptor& d, const std::vector<simtest::Packet>& packets) {
    std::vector<double> out;
    const int header = plainHeader(d.type, d.indexWidth);
    for (const auto& p : packets) {
        if (p.type() != d.type) continue;
        std::size_t at = static_cast<std::size_t>(header);
        for (int s = 0; s < d.samplesPerPacket; ++s)
            for (int c = 0; c < d.channelCount && c < 64; ++c)
                if ((d.channelMask >> c) & 1) {
                    out.push_back(referenceValue(d, p.bytes, at));
                    at += widthOf(d.sampleFormat);
                }
    }
    return out;
}

// True when `run` occurs in `all` as one unbroken stretch.
bool containsRun(const std::vector<double>& all, const std::vector<double>& run) {
    if (run.empty() || run.size() > all.size()) return false;
    for (std::size_t k = 0; k + run.size() <= all.size(); ++k)
        if (std::equal(run.begin(), run.end(), all.begin() + static_cast<std::ptrdiff_t>(k))) return true;
    return false;
}

// The stream a packet type is delivered in.
int deliveredType(int packetType) { return packetType == 22 ? 18 : packetType; }

class EveryModel : public DataTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(EveryModel, EveryDataTypeReachesOnSensorDataWithTheValuesSent) {
    sim::SensorModel model;
    for (const auto& m : sim::models::all())
        if (m.key == GetParam()) model = m;
    ASSERT_FALSE(model.key.empty());
    const bool crc16 = model.gatt == sim::GattFamily::Command;
    auto profile = readySensor(model, "C0:11:22:33:71:01");
    ASSERT_TRUE(profile);
    const bool framed = crc16 || (profile->getNotifySwitchMask() & 0x80000000u) != 0;

    const auto started = start(profile);
    ASSERT_TRUE(started.ok) << started.text;
    // The sensor streams for 2.5 s of its own time (the slowest streams send
    // once a second); then every type on the air must have arrived, each
    // plain one several times.
    const std::uint64_t startedUs = sensor->firmware()->nowUs();
    std::set<int> sent;
    const bool complete = pollUntil(
        [&] {
            if (sensor->firmware()->nowUs() - startedUs < 2'500'000) return false;
            sent.clear();
            for (const auto& p : tap->packets(framed, crc16)) sent.insert(deliveredType(p.type()));
            if (sent.empty()) return false;
            for (int type : sent)
                if (data->batchesOf(type) < (plainHeader(type, 0) > 0 ? 3 : 1)) return false;
            return true;
        },
        20s);
    ASSERT_TRUE(stop(profile).ok);
    for (int type : sent) EXPECT_GT(data->batchesOf(type), 0) << "type " << type << " was sent, never delivered";
    ASSERT_TRUE(complete);

    const auto packets = tap->packets(framed, crc16);
    for (int type : sent) {
        SCOPED_TRACE("type " + std::to_string(type));
        const sensor::StreamDescriptor d = data->descriptorOf(type);
        const auto samples = data->samplesOf(type);
        ASSERT_FALSE(samples.empty());
        if (plainHeader(type, d.indexWidth) < 0) continue;
        std::vector<double> delivered;
        for (const auto& s : samples) delivered.push_back(d.sampleFormat == 32 ? double(s.value) : double(s.raw));
        EXPECT_TRUE(containsRun(sentValues(d, packets), delivered))
            << delivered.size() << " delivered values are not a stretch of the sent ones";
        for (const auto& s : samples) EXPECT_EQ(s.lost, 0) << "nothing was lost on the air";
    }
}

std::vector<std::string> modelKeys() {
    std::vector<std::string> keys;
    for (const auto& m : sim::models::all()) keys.push_back(m.key);
    return keys;
}

INSTANTIATE_TEST_SUITE_P(Models, EveryModel, ::testing::ValuesIn(modelKeys()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name;
                             for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

}  // namespace
}  // namespace datatest
