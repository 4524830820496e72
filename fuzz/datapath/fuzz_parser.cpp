// Feeds arbitrary packets to the packet parser over records configured from
// the input (formats, channel counts and masks, index widths, samples per
// packet), with every feature on, and checks that delivered batches stay
// inside their rings, delivered at once or collected and flushed after each
// packet as the processing loops do.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "BatchDelivery.h"
#include "PacketParser.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Host : sensor::ParserHost {
    bool newFamily = true;
    int impedance = 0;
    sensor::BatchDelivery* delivery = nullptr;  // loss reports go through it when set
    bool dataTransferOn() const override { return true; }
    std::uint32_t featureMap() const override { return 0xFFFFFFFFu; }
    bool spo2SwitchOn() const override { return true; }
    bool ppgSwitchOn() const override { return true; }
    bool newDeviceFamily() const override { return newFamily; }
    int impedanceChannels() const override { return impedance; }
    void onLossMessage(const std::string& text) override {
        check(!text.empty());
        if (delivery) delivery->report(text);
    }
};

struct Receiver : sensor::SampleReceiver {
    bool deliveryOpen() const override { return true; }
    bool hasListener() const override { return true; }
    void receive(const std::vector<sensor::SensorData>& batches) override {
        for (const auto& b : batches) {
            const std::size_t n = static_cast<std::size_t>(b.stream->channelCount) * b.stream->batchSamples;
            float sum = 0;
            for (std::size_t i = 0; i < n; ++i) sum += b.samples[i].value;
            (void)sum;
        }
    }
    void receiveMessage(const std::string& text) override { check(!text.empty()); }
};

constexpr int kFormats[] = {0, 7, 8, 12, 16, 17, 24, 31, 32, 33, 5};
constexpr int kTypeOfSlot[] = {16, 17, 1, 2, 21, 8, 13, 18, 5, 4, 7, 24, 23, 19};

// Reads configuration bytes, zero past the end.
struct Cursor {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Cursor in{data, size};
    sensor::StreamTable table;
    Host host;
    Receiver receiver;
    sensor::BatchDelivery delivery(receiver, {});
    sensor::PacketParser parser(table, delivery, host, {});

    const std::uint8_t flags = in.next();
    host.newFamily = flags & 1;
    table.imuExtended = flags & 2;
    table.auxStreamReady = flags & 4;
    const bool deferred = flags & 8;
    if (deferred) host.delivery = &delivery;
    host.impedance = in.next();
    // Slots 0..12 and the combined record, each from four bytes.
    for (int slot = 0; slot <= sensor::StreamTable::kAuxSlot; ++slot) {
        const std::uint8_t a = in.next(), b = in.next(), c = in.next(), d = in.next();
        sensor::StreamRecord r = table.makeRecord();
        r.info.type = kTypeOfSlot[slot];
        r.info.sampleFormat = kFormats[a % (sizeof kFormats / sizeof kFormats[0])];
        r.info.signedSamples = a >> 7;
        r.info.indexWidth = (a >> 4) % 4;  // 3 is out of range on purpose
        r.info.channelCount = b % 66;      // up to one past 64
        r.info.channelMask = (std::uint64_t{c} << 56) | (std::uint64_t{c} << 8) | d;
        r.info.samplesPerPacket = d % 9;
        r.info.packageSampleCount = (d >> 4) % 5;
        r.info.sampleRate = static_cast<float>(c % 251);
        r.info.scale = 0.5;
        r.info.rawOffset = -119;
        if ((c & 0x81) == 0x81) r.prepareStorage();  // the others get their ring on first use
        table.place(slot, std::move(r));
    }
    // Packets: a length byte, then that many bytes, each in its own exact-size buffer.
    while (in.at < in.size) {
        const std::size_t n = std::min<std::size_t>(in.next(), in.size - in.at);
        std::vector<std::uint8_t> packet(data + in.at, data + in.at + n);
        in.at += n;
        delivery.setDeferred(deferred);
        parser.parsePacket(packet.data(), packet.size());
        delivery.setDeferred(false);
        delivery.flush();
    }
    return 0;
}
