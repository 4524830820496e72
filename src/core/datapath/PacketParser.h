#pragma once
// sensor::PacketParser: one data packet into samples.
//
// parsePacket picks the stream record for the packet's type, checks its
// length, puts packets in order by their packet index (duplicates ignored,
// up to two missing packets waited for by parking the ones after them,
// larger gaps up to 100 declared lost at once, jumps beyond 100 parked until
// three consecutive packets show where the stream went), reports lost
// packets, decodes the samples into the record's ring and delivers the
// completed batches. It also derives the special streams: gesture,
// impedance, quaternion w with Euler angles, and the combined IMU record.
//
// Everything from the radio is outside input: lengths, types, indices and
// channel counts are checked before any read or write, and a packet that
// does not fit its record is rejected (false), never half-read.
//
// What the parser needs of its profile comes through ParserHost; the records
// through StreamTable, delivery through BatchDelivery.
//
// Threads: parsePacket and reset run with the stream mutex held (the data
// loop). The processing loops defer the delivery meanwhile, so the receiver
// and the loss reports run after the mutex is released (BatchDelivery).
// stallSinceMs and lastDecodeProgressMs are atomics other threads read.
#include "BatchDelivery.h"
#include "DataPathHooks.h"
#include "StreamTable.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sensor {

class ParserHost {
public:
    virtual ~ParserHost() = default;
    virtual bool dataTransferOn() const = 0;
    virtual std::uint32_t featureMap() const = 0;
    // "NTF_SPO2" and "NTF_PPG" switches are "ON".
    virtual bool spo2SwitchOn() const = 0;
    virtual bool ppgSwitchOn() const = 0;
    virtual bool newDeviceFamily() const = 0;
    // Electrodes of impedance packets: EMG + EEG + ECG channels of the device information.
    virtual int impedanceChannels() const = 0;
    // The lost-sample report for the delegate's onMessage (exceptions are the host's to swallow).
    virtual void onLossMessage(const std::string& text) = 0;
};

class PacketParser {
public:
    static constexpr int kMaxParked = 16;
    static constexpr int kMaxForwardGap = 100;      // beyond: a jump, not a loss
    static constexpr int kPlaceholderLimit = 100;   // losses from here on get no placeholders

    PacketParser(StreamTable& streams, BatchDelivery& delivery, ParserHost& host, DataPathHooks hooks);

    // True when the packet was taken (decoded, parked, a duplicate, or
    // ignored by rule), false when it was rejected.
    bool parsePacket(const std::uint8_t* packet, std::size_t size);

    // Start of streaming: parked packets and the impedance lists go.
    void reset();

    BatchDelivery& delivery() { return delivery_; }

    std::size_t parkedPackets(int slot) const { return parked_[static_cast<std::size_t>(slot)].size(); }
    const std::vector<float>& impedances() const { return impedance_; }
    const std::vector<float>& saturations() const { return saturation_; }

    std::atomic<std::int64_t> stallSinceMs{0};
    std::atomic<std::int64_t> lastDecodeProgressMs{0};

private:
    enum Accept { kDecoded = 0, kTaken = 1, kRejected = 2 };
    struct Packet {
        const std::uint8_t* bytes;
        std::size_t size;
    };
    struct Parked {
        std::uint32_t index = 0;
        std::vector<std::uint8_t> bytes;
    };
    // How a record's packets are laid out: header bytes before the first
    // sample and bytes after each sample step (negative: not decoded generically).
    struct Layout {
        int header;
        int gap;
    };

    bool parsePlain(const Packet& p, int slot, int header);
    bool parseGesture(const Packet& p);
    bool parseImpedance(const Packet& p, int type);
    bool parseImu(const Packet& p);
    bool parseImuComponent(const Packet& p, int slot, Layout layout, int channelOffset);

    Accept acceptPacket(const Packet& p, int slot, Layout layout);
    Accept acceptOrdered(const Packet& p, int slot, Layout layout);
    void decodeInSequence(const Packet& p, std::uint32_t index, int slot, Layout layout);
    void decodeSamples(const Packet& p, StreamRecord& r, std::size_t offset, int gap, std::int64_t placeholders);
    void park(std::uint32_t index, const Packet& p, int slot);
    bool drainNearestParked(int slot, Layout layout);
    bool drainParkedInOrder(int slot, Layout layout);
    void markStall();
    void deriveOrientation(StreamRecord& quaternion, StreamRecord& euler, std::int64_t firstStep);
    void reportLoss(StreamRecord& r, std::uint32_t index, std::uint32_t previous);
    bool ensureStorage(StreamRecord& r);

    StreamTable& streams_;
    BatchDelivery& delivery_;
    ParserHost& host_;
    DataPathHooks hooks_;
    std::array<std::deque<Parked>, StreamTable::kAuxSlot + 1> parked_;
    std::vector<float> impedance_;
    std::vector<float> saturation_;
};

}  // namespace sensor
