// Data path throughput on one core: notifications of each main data type
// pushed through the raw queue and processed as the profile's data loop does
// (PacketProcessor: CRC-8 framing and parsing under the stream mutex, each
// packet's batches delivered after the mutex is released), beside a
// baseline that only copies the same bytes. Allocations inside the timed
// loop are counted.
//
//   datapath_bench [--packets N]
// Prints only; nothing is asserted.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "BatchDelivery.h"
#include "PacketFramer.h"
#include "PacketParser.h"
#include "PacketProcessor.h"
#include "RawPacketQueue.h"

namespace {
// Counts every call of the replacement global operator new below, array forms included; run reads
// it just before and just after the timed pass, so the difference is the allocations made while
// processing.
std::atomic<std::uint64_t> gAllocations{0};
}  // namespace

// Counting replacements of the global allocation functions (malloc-backed on purpose).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request is turned into a one-byte malloc, so operator new(0) still returns a
    // distinct non-null pointer; a failed malloc throws std::bad_alloc as the standard operator
    // new does.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Every delete form calls free because every new form here is backed by malloc; the sized forms
// ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The array form forwards to scalar new, so each array allocation is counted once, not twice.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using Clock = std::chrono::steady_clock;

// This thread's CPU time: steadier than wall time on a shared machine.
double threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Combines seconds and nanoseconds into one nanosecond count, e.g. 2 s and 500 ns give
    // 2000000500.
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}
using namespace sensor;

// One row per benchmarked stream, fed to configure and packetFor: type becomes the first payload
// byte, format 24 selects 3-byte values and anything else 2-byte values, and spp is samples per
// packet. slot is -1 for the IMU row because run configures fixed slots for type 19 instead.
struct Stream {
    const char* name;
    int slot, type, channels, format, spp, width;
    std::uint64_t mask;
    double scale;
    float rate;
};

// Typical new-family streams, one notification per packet, CRC-8 framed.
const Stream kStreams[] = {
    {"EMG 8ch x8 (12-bit float)", 5, 8, 8, 0, 8, 2, 0xFF, 0.0795, 500.0f},
    {"EEG 8ch x8 (24-bit)", 0, 16, 8, 24, 8, 2, 0xFF, 0.0224, 250.0f},
    {"ECG 1ch x10 (24-bit)", 1, 17, 1, 24, 10, 2, 0x1, 0.0224, 250.0f},
    {"PPG 2ch x10 (24-bit)", 11, 24, 2, 24, 10, 2, 0xFF, 1.0, 100.0f},
    {"IMU 13ch x4 (acc, gyro, quaternion)", -1, 19, 13, 0, 4, 2, 0x1FFF, 1.0, 50.0f},
};

// Parser host that reports data transfer, both switches and the new device family as on, all
// feature bits set and no impedance channels, and drops loss messages.
struct Host : ParserHost {
    bool dataTransferOn() const override { return true; }
    std::uint32_t featureMap() const override { return 0xFFFFFFFFu; }
    bool spo2SwitchOn() const override { return true; }
    bool ppgSwitchOn() const override { return true; }
    bool newDeviceFamily() const override { return true; }
    int impedanceChannels() const override { return 0; }
    void onLossMessage(const std::string&) override {}
};

// Sums every delivered sample value and counts samples, channelCount times batchSamples per batch;
// the count is printed after the run.
struct Receiver : SampleReceiver {
    double sum = 0;
    std::uint64_t samples = 0;
    bool deliveryOpen() const override { return true; }
    bool hasListener() const override { return true; }
    void receive(const std::vector<SensorData>& batches) override {
        for (const auto& b : batches) {
            const int n = b.stream->channelCount * b.stream->batchSamples;
            for (int i = 0; i < n; ++i) sum += b.samples[i].value;
            samples += static_cast<std::uint64_t>(n);
        }
    }
};

// A subscription-family data channel with CRC-8 frames, streaming.
struct FramedChannel : ProcessorHost {
    // Never set here; pass hands it to pushLive and closingFlag exposes it to the processor.
    std::atomic<bool> closing{false};
    const std::atomic<bool>& closingFlag() const override { return closing; }
    bool dataTransferOn() const override { return true; }
    bool framedDataChannel() const override { return true; }
    void checkStreamStall() override {}
    bool forwardReply(dax::bytearray) override { return true; }
};

void configure(StreamTable& table, int slot, int type, int channels, std::uint64_t mask, int format, int spp,
               int width, double scale, float rate) {
    // Each record starts from the table's template, gets signed samples and one sample per
    // package, and has its storage prepared before it is moved into the slot.
    StreamRecord r = table.makeRecord();
    r.info.type = type;
    r.info.channelCount = channels;
    r.info.channelMask = mask;
    r.info.sampleFormat = format;
    r.info.signedSamples = 1;
    r.info.samplesPerPacket = spp;
    r.info.packageSampleCount = 1;
    r.info.indexWidth = width;
    r.info.scale = scale;
    r.info.sampleRate = rate;
    r.prepareStorage();
    table.place(slot, std::move(r));
}

dax::bytearray packetFor(const Stream& s, std::uint32_t index) {
    // The payload header is the type byte and then the index as 16-bit little endian, e.g. index
    // 0x1234 gives 0x34, 0x12; higher bits of the index are dropped.
    std::vector<std::uint8_t> p{static_cast<std::uint8_t>(s.type), static_cast<std::uint8_t>(index),
                                static_cast<std::uint8_t>(index >> 8)};
    if (s.type == 19) {
        for (int k = 0; k < s.spp; ++k) {
            // Per IMU sample: 12 varying bytes, then three 32-bit little-endian values of 0.1, 0.2
            // and 0.3 times 2^30; the first is lround(107374182.4) = 107374182. Slot 8 uses scale
            // 1/2^30.
            for (int i = 0; i < 12; ++i) p.push_back(static_cast<std::uint8_t>(index * 7 + i));
            for (int i = 0; i < 3; ++i) {
                const auto q = static_cast<std::uint32_t>(std::lround(0.1 * (i + 1) * 1073741824.0));
                for (int b = 0; b < 4; ++b) p.push_back(static_cast<std::uint8_t>(q >> (8 * b)));
            }
        }
    } else {
        // EEG: 8 samples x 8 channels x 3 bytes = 192 bytes, plus the 3 header bytes gives a
        // 195-byte payload.
        const int bytes = s.format == 24 ? 3 : 2;
        for (int k = 0; k < s.spp; ++k)
            for (int c = 0; c < s.channels; ++c)
                for (int b = 0; b < bytes; ++b) p.push_back(static_cast<std::uint8_t>(index + 31 * c + 7 * b + k));
    }
    // The frame is 0x55, a one-byte payload length, the payload and a CRC-8 over the payload only.
    // The length must fit one byte: the largest payload here is EEG at 195, giving a 198-byte
    // frame.
    dax::bytearray frame{0x55, static_cast<std::uint8_t>(p.size())};
    frame.insert(frame.end(), p.begin(), p.end());
    frame.push_back(crc8Smbus(p.data(), p.size()));
    return frame;
}

void run(const Stream& s, std::size_t count) {
    StreamTable table;
    Host host;
    Receiver receiver;
    BatchDelivery delivery(receiver, {});
    PacketParser parser(table, delivery, host, {});
    // IMU fills slots 2, 3, 8 and 9 and the aux slot, then marks the extended IMU layout and the
    // aux stream ready; the printed packet count reads slot 2 in this case.
    if (s.type == 19) {
        configure(table, 2, 1, 3, 255, 16, s.spp, 2, 1.0 / 4096, s.rate);
        configure(table, 3, 2, 3, 255, 16, s.spp, 2, 1.0 / 16.4, s.rate);
        configure(table, 8, 5, 4, 14, 31, s.spp, 2, 1.0 / 1073741824.0, s.rate);
        configure(table, 9, 4, 3, 7, 0, s.spp, 0, 1.0, s.rate);
        configure(table, StreamTable::kAuxSlot, 19, 13, 0x1FFF, 0, s.spp, 2, 1.0, s.rate);
        table.imuExtended = true;
        table.auxStreamReady = true;
    } else {
        configure(table, s.slot, s.type, s.channels, s.mask, s.format, s.spp, s.width, s.scale, s.rate);
    }
    RawPacketQueue queue;
    PacketFallback fallback(DataPathHooks{});
    FramedChannel channel;
    PacketProcessor processor(table, queue, fallback, parser, channel, {});
    constexpr std::size_t kDrainEvery = 16;  // notifications per processing pass

    auto makeBatch = [&](std::size_t n, std::uint32_t first) {
        std::vector<dax::bytearray> v;
        v.reserve(n);
        for (std::size_t i = 0; i < n; ++i) v.push_back(packetFor(s, first + static_cast<std::uint32_t>(i)));
        return v;
    };
    auto pass = [&](std::vector<dax::bytearray>& notifications) {
        for (std::size_t i = 0; i < notifications.size(); ++i) {
            queue.pushLive(notifications[i], channel.closing);
            // Processing runs after every 16th push and after the last one. With 1000
            // notifications that is 62 full passes plus one for the final 8.
            if ((i + 1) % kDrainEvery == 0 || i + 1 == notifications.size()) processor.dataPass();
        }
    };

    // Warm-up: rings, queue and reassembly buffer reach their working sizes.
    auto warm = makeBatch(2000, 0);
    pass(warm);
    // Built before timing, so frame construction is neither timed nor counted. Indices continue
    // from the 2000 warm-up packets.
    auto notifications = makeBatch(count, 2000);
    std::size_t bytes = 0;
    for (const auto& n : notifications) bytes += n.size();

    const std::uint64_t allocationsBefore = gAllocations.load();
    const double cpu0 = threadCpuNs();
    const auto t0 = Clock::now();
    pass(notifications);
    const auto t1 = Clock::now();
    // CPU time per packet, from the thread CPU clock rather than the steady clock.
    const double cpuNs = (threadCpuNs() - cpu0) / static_cast<double>(count);
    const std::uint64_t allocations = gAllocations.load() - allocationsBefore;

    // Baseline: the same bytes copied once into a flat buffer.
    auto again = makeBatch(count, 2000);
    // The baseline batch uses the same indices, so its frame sizes match and the copies fill this
    // buffer exactly.
    std::vector<std::uint8_t> sinkBuffer(bytes);
    const auto b0 = Clock::now();
    std::size_t at = 0;
    for (const auto& n : again) {
        std::memcpy(sinkBuffer.data() + at, n.data(), n.size());
        at += n.size();
    }
    const auto b1 = Clock::now();
    // A volatile read of one copied byte keeps the copy loop from being removed as dead code.
    volatile std::uint8_t keep = sinkBuffer[bytes / 2];
    (void)keep;

    // Wall nanoseconds per packet; the rate printed is 1e9 divided by this.
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(count);
    const double baseNs = std::chrono::duration<double, std::nano>(b1 - b0).count() / static_cast<double>(count);
    std::printf("%-38s %5zu B/pkt %8.1f ns/pkt (cpu %7.1f) %10.0f pkt/s   copy-only %5.1f ns/pkt   "
                "allocations/pkt %.3f   (%llu parsed, %llu samples)\n",
                s.name, bytes / count, ns, cpuNs, 1e9 / ns, baseNs, static_cast<double>(allocations) / count,
                static_cast<unsigned long long>(table.slot(s.type == 19 ? 2 : s.slot).packets()),
                static_cast<unsigned long long>(receiver.samples));
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 200000;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--packets" && i + 1 < argc) {
            // Values below 1000 are raised to 1000, including the 0 that atol returns for
            // non-numeric text. A --packets flag without a value, or any other argument, prints
            // usage and exits with status 2.
            count = static_cast<std::size_t>(std::max(1000L, std::atol(argv[++i])));
        } else {
            std::fprintf(stderr, "usage: %s [--packets N]\n", argv[0]);
            return 2;
        }
    }
    std::printf("data path, one core: queue -> CRC-8 framing -> parsing -> delivery after the stream mutex "
                "(batches of 1 step)\n");
    // Each stream gets its own table, queue and processor inside run, so rows do not share state.
    for (const auto& s : kStreams) run(s, count);
    return 0;
}
