#pragma once
// A parser over a stream table with a scripted profile and a receiver that
// copies out every delivered sample.
#include "PacketParser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace sensor::testing {

using Bytes = std::vector<std::uint8_t>;

struct ScriptedHost : ParserHost {
    bool on = true;
    std::uint32_t features = 0xFFFFFFFFu;
    bool spo2 = true;
    bool ppg = true;
    bool newFamily = true;
    int impedance = 0;
    std::vector<std::string> messages;

    bool dataTransferOn() const override { return on; }
    std::uint32_t featureMap() const override { return features; }
    bool spo2SwitchOn() const override { return spo2; }
    bool ppgSwitchOn() const override { return ppg; }
    bool newDeviceFamily() const override { return newFamily; }
    int impedanceChannels() const override { return impedance; }
    void onLossMessage(const std::string& text) override { messages.push_back(text); }
};

// Every delivered sample, by data type, in delivery order (step by step,
// channel by channel), with the channel its place in the batch says.
struct CopyingReceiver : SampleReceiver {
    std::map<int, std::vector<SensorSample>> samples;
    std::map<int, std::vector<int>> places;
    bool deliveryOpen() const override { return true; }
    bool hasListener() const override { return true; }
    void receive(const std::vector<SensorData>& batches) override {
        for (const auto& b : batches) {
            const int channels = b.stream->channelCount;
            const int size = b.stream->batchSamples;
            for (int pos = 0; pos < size; ++pos)
                for (int c = 0; c < channels; ++c) {
                    samples[b.stream->type].push_back(b.samples[c * size + pos]);
                    places[b.stream->type].push_back(c);
                }
        }
    }
    // Samples in the place of one channel of a type.
    std::vector<SensorSample> channel(int type, int c) const {
        std::vector<SensorSample> out;
        auto it = samples.find(type);
        if (it == samples.end()) return out;
        const auto& at = places.at(type);
        for (std::size_t i = 0; i < it->second.size(); ++i)
            if (at[i] == c) out.push_back(it->second[i]);
        return out;
    }
    void clear() {
        samples.clear();
        places.clear();
    }
};

// A record in its slot of `table`: rate, channels, mask, format and packet
// layout; the address only when one is given.
inline StreamRecord& placeStream(StreamTable& table, int slot, int type, int channels, std::uint64_t mask, int format,
                                 int spp, int width, double scale = 1.0, float rate = 100.0f, int batch = 1,
                                 const char* address = nullptr) {
    StreamRecord r = table.makeRecord();
    if (address) r.setAddress(address);
    r.info.type = type;
    r.info.channelCount = channels;
    r.info.channelMask = mask;
    r.info.sampleFormat = format;
    r.info.signedSamples = 1;
    r.info.samplesPerPacket = spp;
    r.info.packageSampleCount = batch;
    r.info.indexWidth = width;
    r.info.scale = scale;
    r.info.sampleRate = rate;
    EXPECT_TRUE(r.prepareStorage());
    table.place(slot, std::move(r));
    return table.slot(slot);
}

class ParserTest : public ::testing::Test {
protected:
    ParserTest() : delivery(receiver, hooks()), parser(table, delivery, host, hooks()) {}

    DataPathHooks hooks() {
        DataPathHooks h;
        h.profileKey = "AA:BB:CC:DD:EE:FF";
        h.steadyMs = [this] { return nowMs; };
        h.log = [this](LogLevel level, const std::string& text) { lines.push_back(levelName(level) + " " + text); };
        return h;
    }

    // A record in its slot: rate, channels, mask, format and packet layout.
    StreamRecord& configure(int slot, int type, int channels, std::uint64_t mask, int format, int spp, int width,
                            double scale = 1.0, float rate = 100.0f, int batch = 1) {
        return placeStream(table, slot, type, channels, mask, format, spp, width, scale, rate, batch,
                           "AA:BB:CC:DD:EE:FF");
    }

    bool feed(const Bytes& packet) { return parser.parsePacket(packet.data(), packet.size()); }

    std::int64_t nowMs = 1000;
    std::vector<std::string> lines;
    StreamTable table;
    ScriptedHost host;
    CopyingReceiver receiver;
    BatchDelivery delivery;
    PacketParser parser;
};

}  // namespace sensor::testing
