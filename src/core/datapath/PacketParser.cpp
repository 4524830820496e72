/*
 * Turns one radio data packet into samples in a stream record's ring and hands finished records to
 * delivery. parsePacket picks a parser from the low seven bits of the first byte. Most types share
 * parsePlain, while gesture, impedance and IMU packets add their own decoding on top of
 * acceptPacket. acceptOrdered checks the record and the packet length, then orders packets by
 * their index: parked_ holds early packets per slot, decodeInSequence counts losses and writes
 * placeholders, and the two drain methods release parked packets. Impedance packets fill
 * impedance_ and saturation_, which later decodes copy into every sample; stallSinceMs keeps the
 * first stall time until progress clears it.
 */
#include "PacketParser.h"

#include "MessageTexts.h"
#include "SampleDecoders.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sensor {

namespace {

// Bits of the host's featureMap that gate the acc, gyro, Euler, quaternion and PPG/SpO2 packet
// types in parsePacket; a type whose bit is clear returns false.
constexpr std::uint32_t kFeatureAcc = 1u << 6;
constexpr std::uint32_t kFeatureGyro = 1u << 7;
constexpr std::uint32_t kFeatureEuler = 1u << 9;
constexpr std::uint32_t kFeatureQuaternion = 1u << 10;
constexpr std::uint32_t kFeaturePpg = 1u << 28;

// Upper bound on channels, matching the 64-bit channelMask and the 64-entry arrays of
// PacketChannels.
constexpr int kMaxChannels = 64;

// Width 1 wraps after 255; any other width, in practice 2, wraps after 65535.
std::uint32_t indexMaxOf(const StreamDescriptor& d) { return d.indexWidth == 1 ? 0xFFu : 0xFFFFu; }

// Steps forward from `from` to `to` on an index that wraps after `max`.
std::uint32_t forward(std::uint32_t from, std::uint32_t to, std::uint32_t max) {
    // Only `from` is masked, so `to` must already be within 0..max. Example with max 255: from 254
    // to 1 gives (1 + 256 - 254) % 256 = 3, and equal indices give 0.
    return (to + (max + 1) - (from & max)) % (max + 1);
}

// Mask of the first n channels, with n clamped to 0..64. Example: 3 gives 0b111. 64 is
// special-cased because shifting by 64 bits is undefined.
std::uint64_t channelBits(std::int32_t channels) {
    const int n = std::clamp(channels, 0, kMaxChannels);
    return n >= 64 ? ~0ULL : ((1ULL << n) - 1);
}

}  // namespace

PacketParser::PacketParser(StreamTable& streams, BatchDelivery& delivery, ParserHost& host, DataPathHooks hooks)
    : streams_(streams), delivery_(delivery), host_(host), hooks_(std::move(hooks)) {}

// Packet counts, lastIndex and lastDecodeProgressMs are left as they are; only parked packets, the
// impedance lists and the stall mark are cleared.
void PacketParser::reset() {
    for (auto& list : parked_) list.clear();
    impedance_.clear();
    saturation_.clear();
    stallSinceMs = 0;
}

// Null or empty input and unknown types return false. The second argument to parsePlain is the
// StreamTable slot that holds that type's record.
bool PacketParser::parsePacket(const std::uint8_t* packet, std::size_t size) {
    if (!packet || size == 0) return false;
    const Packet p{packet, size};
    const int type = packet[0] & 0x7F;
    const std::uint32_t features = host_.featureMap();
    // Marks a header whose size parsePlain works out from the record as the type byte plus the
    // index bytes. Example: indexWidth 2 gives a header of 3.
    constexpr int kIndexed = -1;  // header = index width + 1
    switch (type) {
    case ntf::kAcc: return (features & kFeatureAcc) && parsePlain(p, 2, kIndexed);
    case ntf::kGyro: return (features & kFeatureGyro) && parsePlain(p, 3, kIndexed);
    case ntf::kEuler: return (features & kFeatureEuler) && parsePlain(p, 9, kIndexed);
    case ntf::kQuaternion: return (features & kFeatureQuaternion) && parsePlain(p, 8, kIndexed);
    case ntf::kEmg: return parsePlain(p, 5, kIndexed);
    // Fixed headers: 4 bytes for the magnetic angle, 3 for EEG, ECG, breath, SpO2 and PPG,
    // whatever the index width.
    case ntf::kMagAngle: return parsePlain(p, 6, 4);
    case ntf::kEeg: return parsePlain(p, 0, 3);
    case ntf::kEcg: return parsePlain(p, 1, 3);
    case ntf::kBreath: return parsePlain(p, 4, 3);
    case ntf::kSpo2: return (features & kFeaturePpg) && host_.spo2SwitchOn() && parsePlain(p, 12, 3);
    case ntf::kPpg: return (features & kFeaturePpg) && host_.ppgSwitchOn() && parsePlain(p, 11, 3);
    case ntf::kGesture: return parseGesture(p);
    case ntf::kImpedance:
    case ntf::kImpedanceExt: return parseImpedance(p, type);
    case ntf::kImu: return parseImu(p);
    default: return false;
    }
}

// Gap 0 means packed samples and an exact-length packet. Only kDecoded delivers; a duplicate or
// parked packet (kTaken) returns true without delivery.
bool PacketParser::parsePlain(const Packet& p, int slot, int header) {
    StreamRecord& r = streams_.slot(slot);
    if (header < 0) header = r.info.indexWidth + 1;
    switch (acceptPacket(p, slot, {header, 0})) {
    case kRejected: return false;
    case kDecoded: delivery_.deliver(r); return true;
    default: return true;
    }
}

// Any exception from ordering or decoding becomes kRejected. Counters or ring steps written before
// the throw are not rolled back.
PacketParser::Accept PacketParser::acceptPacket(const Packet& p, int slot, Layout layout) {
    try {
        return acceptOrdered(p, slot, layout);
    } catch (...) {
        return kRejected;
    }
}

PacketParser::Accept PacketParser::acceptOrdered(const Packet& p, int slot, Layout layout) {
    StreamRecord& r = streams_.slot(slot);
    StreamDescriptor& d = r.info;
    // A record with no samples, channels or package size, or with a non-positive or NaN scale, is
    // not set up for decoding.
    if (!host_.dataTransferOn() || d.samplesPerPacket < 1 || d.channelCount < 1 || d.packageSampleCount < 1 ||
        !(d.scale > 0))
        return kRejected;
    if (d.indexWidth < 0 || d.indexWidth > 2) return kRejected;
    // The header must at least hold the type byte and the index.
    if (layout.gap >= 0 && layout.header < 1 + d.indexWidth) return kRejected;
    // Only generically decoded layouts (gap >= 0) get the length rule; gesture and impedance check
    // their own lengths. Example: 2 samples per packet, 3 enabled channels, lengthRuleBytes 3, gap
    // 0 and header 3 give 2*3*3 + 0 + 3 = 21 bytes exactly. A positive gap accepts longer packets.
    if (layout.gap >= 0) {
        // Every value the decoder reads lies inside this length (decodedBytes <= lengthRuleBytes).
        const std::int64_t values = std::popcount(d.channelMask & channelBits(d.channelCount));
        const std::int64_t expected = std::int64_t{d.samplesPerPacket} * values * lengthRuleBytes(d.sampleFormat) +
                                      std::int64_t{layout.gap} * (d.samplesPerPacket - 1) + layout.header;
        const auto size = static_cast<std::int64_t>(p.size);
        if (layout.gap == 0 ? size != expected : size < expected) return kRejected;
    }
    if (p.size < static_cast<std::size_t>(1 + d.indexWidth)) return kRejected;

    // Packets without an index cannot be ordered, so each one is decoded as it comes. packets() <
    // 0 means no packet has been counted yet.
    if (d.indexWidth == 0) {
        if (r.packets() < 0) {
            r.setCounts(0, r.lost());
            d.lastIndex = 0;
        }
        if (layout.gap >= 0) decodeSamples(p, r, static_cast<std::size_t>(layout.header), layout.gap, 0);
        r.setCounts(r.packets() + 1, r.lost());
        stallSinceMs = 0;
        lastDecodeProgressMs = hooks_.now();
        return kDecoded;
    }

    const std::uint32_t max = indexMaxOf(d);
    // Little-endian index after the type byte. Example: bytes 0x34, 0x12 give 0x1234.
    const std::uint32_t index = d.indexWidth == 2 ? (p.bytes[1] | (std::uint32_t{p.bytes[2]} << 8)) : p.bytes[1];
    if (r.packets() < 0) {
        r.setCounts(0, r.lost());
        // Setting lastIndex one before the first index puts the first packet at distance 1, so it
        // decodes at once; index 0 wraps to max.
        d.lastIndex = static_cast<std::int32_t>(index == 0 ? max : index - 1);
        parked_[static_cast<std::size_t>(slot)].clear();
    }
    auto last = [&] { return static_cast<std::uint32_t>(d.lastIndex) & max; };
    // A repeat of the last decoded index is taken without decoding and clears the stall mark.
    if (index == last()) {
        stallSinceMs = 0;
        return kTaken;
    }

    bool decoded = false;
    bool parkedIt = false;
    // Each pass measures how far the packet is ahead of lastIndex. Distance 1 decodes it. 2 or 3
    // parks it to wait for up to two missing packets. Above kMaxForwardGap it is a jump. Between
    // those, a closer parked packet is drained first; otherwise the packet decodes and the gap is
    // declared lost.
    while (!parkedIt) {
        const std::uint32_t distance = forward(last(), index, max);
        // Draining can move lastIndex onto this very index, which makes the packet a duplicate.
        if (distance == 0) {
            stallSinceMs = 0;
            return decoded ? kDecoded : kTaken;
        }
        if (distance == 1) break;
        if (distance <= 3 && layout.gap >= 0) {
            park(index, p, slot);
            parkedIt = true;
        } else if (distance > static_cast<std::uint32_t>(kMaxForwardGap)) {
            // Layouts with gap < 0 never park, so a jump is rejected and only the stall mark
            // remains.
            if (layout.gap < 0) {
                markStall();
                return kRejected;
            }
            // The parked jump waits in drainParkedInOrder until three consecutive indices confirm
            // where the stream went.
            park(index, p, slot);
            parkedIt = true;
        } else if (drainNearestParked(slot, layout)) {
            decoded = true;
        } else {
            break;
        }
    }
    if (!parkedIt) {
        decodeInSequence(p, index, slot, layout);
        decoded = true;
    }
    // Parked packets may now follow on, whether this packet was decoded or parked. If draining
    // decoded anything, the caller still sees kDecoded.
    if (!parked_[static_cast<std::size_t>(slot)].empty() && drainParkedInOrder(slot, layout)) return kDecoded;
    return decoded ? kDecoded : kTaken;
}

void PacketParser::decodeInSequence(const Packet& p, std::uint32_t index, int slot, Layout layout) {
    StreamRecord& r = streams_.slot(slot);
    StreamDescriptor& d = r.info;
    const std::uint32_t max = indexMaxOf(d);
    const std::uint32_t previous = static_cast<std::uint32_t>(d.lastIndex) & max;
    // Packets skipped between the last decoded index and this one. Example: previous 10, index 14
    // gives 3 missing.
    const std::int64_t missing = static_cast<std::int64_t>(forward(previous, index, max)) - 1;
    // Losses are counted and reported only for the new device family; otherwise the gap passes
    // silently.
    if (missing > 0 && host_.newDeviceFamily()) {
        r.setCounts(r.packets(), r.lost() + missing);
        // Placeholders take the sample indices of the missing packets because packets() is raised
        // only after them. Example: 3 missing at 4 samples per packet write 12 placeholder steps.
        // A gap of 100 or more skips the placeholders, yet the counter still advances, so sample
        // indices jump.
        if (missing < kPlaceholderLimit)
            decodeSamples(p, r, static_cast<std::size_t>(layout.header), layout.gap, missing * d.samplesPerPacket);
        r.setCounts(r.packets() + missing, r.lost());
        reportLoss(r, index, previous);
    }
    if (layout.gap >= 0) decodeSamples(p, r, static_cast<std::size_t>(layout.header), layout.gap, 0);
    d.lastIndex = static_cast<std::int32_t>(index);
    r.setCounts(r.packets() + 1, r.lost());
    stallSinceMs = 0;
    lastDecodeProgressMs = hooks_.now();
}

void PacketParser::reportLoss(StreamRecord& r, std::uint32_t index, std::uint32_t previous) {
    const StreamDescriptor& d = r.info;
    // Lost packets as a percentage of counted packets. Example: 3 lost of 50 gives 6. With no
    // packets counted it reports 0.
    const float percent =
        r.packets() > 0 ? static_cast<float>(r.lost()) * 100.0f / static_cast<float>(r.packets()) : 0.0f;
    char percentText[64];
    std::snprintf(percentText, sizeof percentText, "%f", static_cast<double>(percent));
    // One extra zero byte ends the copied address even when the descriptor's field fills its whole
    // size.
    char address[sizeof d.address + 1] = {};
    std::memcpy(address, d.address, sizeof d.address);
    const std::string text = textMsgLostSampleMac() + address + "|TYPE|" + std::to_string(d.type) + "|PERCENT|" +
                             percentText + "|TOTAL|" + std::to_string(r.lost()) + "|COUNTER|" +
                             std::to_string(r.packets()) + "|LAST_PACKAGE|" + std::to_string(previous) +
                             "|PACKAGE|" + std::to_string(index);
    host_.onLossMessage(text);
    hooks_.write(LogLevel::DATA, text);
}

// Storage is prepared on first use; false means the record cannot hold samples.
bool PacketParser::ensureStorage(StreamRecord& r) { return r.ring.hasBuffer() || r.prepareStorage(); }

namespace {

// What every sample of one packet shares, worked out once per packet.
struct PacketChannels {
    // Number of enabled channels in this packet, at most 64; the arrays below are filled for
    // entries 0..count-1 only.
    int count = 0;
    std::array<std::int32_t, 64> channel{};
    std::array<float, 64> impedance{};
    std::array<float, 64> saturation{};
};

// The sample loop for one value format: the format's switch folds away.
template <int Format>
void decodeSteps(const std::uint8_t* bytes, std::size_t offset, int gap, StreamRecord& r, const PacketChannels& pc,
                 std::int64_t firstIndex) {
    const StreamDescriptor& d = r.info;
    constexpr std::size_t width = static_cast<std::size_t>(decodedBytes(Format));
    const bool isSigned = d.signedSamples != 0;
    // Channels 0..n-1 all written, and n is the ring's width: no batch needs clearing.
    const bool everyChannel = pc.count > 0 && pc.count == r.ring.channels() && pc.channel[pc.count - 1] == pc.count - 1;
    SensorSample s;
    for (std::int32_t step = 0; step < d.samplesPerPacket; ++step) {
        // Sample indices wrap at 32 bits through the unsigned cast.
        s.sampleIndex = static_cast<std::int32_t>(static_cast<std::uint32_t>(firstIndex + step));
        s.timestamp = sampleTime(d, firstIndex + step);
        for (int k = 0; k < pc.count; ++k) {
            const DecodedValue v = decodeValue(Format, bytes + offset, isSigned, d.rawOffset, d.scale);
            // Values of one step lie back to back, and then `gap` bytes are skipped. Example: 2
            // channels of width 3 with gap 6 start step 1 at offset + 12.
            offset += width;
            s.channel = pc.channel[static_cast<std::size_t>(k)];
            s.raw = v.raw;
            s.value = v.value;
            s.impedance = pc.impedance[static_cast<std::size_t>(k)];
            s.saturation = pc.saturation[static_cast<std::size_t>(k)];
            r.ring.write(s.channel, s, everyChannel);
        }
        r.ring.advance();
        offset += static_cast<std::size_t>(gap);
    }
}

}  // namespace

void PacketParser::decodeSamples(const Packet& p, StreamRecord& r, std::size_t offset, int gap,
                                 std::int64_t placeholders) {
    // The length_error is turned into kRejected by acceptPacket.
    if (!ensureStorage(r)) throw std::length_error("no sample storage");
    const StreamDescriptor& d = r.info;
    gap = std::max(gap, 0);

    PacketChannels pc;
    // ECG samples all carry the impedance of the electrode after the EEG ones.
    const bool ecg = d.type == ntf::kEcg;
    // For ECG every sample takes impedance_[EEG channel count]. Example: 8 EEG channels give index
    // 8.
    const int ecgSlot = streams_.slot(0).info.channelCount;
    const int channels = std::clamp(d.channelCount, 0, kMaxChannels);
    for (int c = 0; c < channels; ++c) {
        if (!((d.channelMask >> c) & 1)) continue;
        // Other streams take the impedance at the channel's position among the enabled channels,
        // not at its channel number. Example: mask 0b101 maps channels 0 and 2 to entries 0 and 1.
        const int j = ecg ? ecgSlot : pc.count;
        const auto k = static_cast<std::size_t>(pc.count++);
        pc.channel[k] = c;
        // Impedance and saturation fall back to 0 until an impedance packet has filled enough
        // entries.
        const bool known = j >= 0 && static_cast<std::size_t>(j) < impedance_.size();
        pc.impedance[k] = known ? impedance_[static_cast<std::size_t>(j)] : 0.0f;
        pc.saturation[k] =
            known && static_cast<std::size_t>(j) < saturation_.size() ? saturation_[static_cast<std::size_t>(j)] : 0.0f;
    }
    // packets() does not yet count the packet being decoded, because callers raise it after this
    // call.
    const std::int64_t firstIndex = r.packets() * d.samplesPerPacket;

    // Placeholder steps carry lost = 1 and default values, and read nothing from the packet.
    if (placeholders > 0) {
        SensorSample s;
        s.lost = 1;
        for (std::int64_t step = 0; step < placeholders; ++step) {
            s.sampleIndex = static_cast<std::int32_t>(static_cast<std::uint32_t>(firstIndex + step));
            s.timestamp = sampleTime(d, firstIndex + step);
            for (int k = 0; k < pc.count; ++k) {
                s.channel = pc.channel[static_cast<std::size_t>(k)];
                s.impedance = pc.impedance[static_cast<std::size_t>(k)];
                s.saturation = pc.saturation[static_cast<std::size_t>(k)];
                r.ring.write(s.channel, s);
            }
            r.ring.advance();
        }
        return;
    }

    // One bounds check for the whole packet; the length rule already implies it.
    const std::int64_t spp = d.samplesPerPacket;
    const std::int64_t need = static_cast<std::int64_t>(offset) + spp * pc.count * decodedBytes(d.sampleFormat) +
                              (spp > 0 ? (spp - 1) * gap : 0);
    // The check also rejects a record with no samples per packet.
    if (spp < 1 || need > static_cast<std::int64_t>(p.size)) throw std::out_of_range("samples outside packet");
    switch (d.sampleFormat) {
    case 0: decodeSteps<0>(p.bytes, offset, gap, r, pc, firstIndex); break;
    case 7: decodeSteps<7>(p.bytes, offset, gap, r, pc, firstIndex); break;
    case 8: decodeSteps<8>(p.bytes, offset, gap, r, pc, firstIndex); break;
    case 12: decodeSteps<12>(p.bytes, offset, gap, r, pc, firstIndex); break;
    case 16: decodeSteps<16>(p.bytes, offset, gap, r, pc, firstIndex); break;
    case 17: decodeSteps<17>(p.bytes, offset, gap, r, pc, firstIndex); break;
    case 24: decodeSteps<24>(p.bytes, offset, gap, r, pc, firstIndex); break;
    case 31: decodeSteps<31>(p.bytes, offset, gap, r, pc, firstIndex); break;
    case 32: decodeSteps<32>(p.bytes, offset, gap, r, pc, firstIndex); break;
    case 33: decodeSteps<33>(p.bytes, offset, gap, r, pc, firstIndex); break;
    // Formats without their own case all share the -1 instantiation.
    default: decodeSteps<-1>(p.bytes, offset, gap, r, pc, firstIndex); break;
    }
}

// The packet is copied, because the caller's buffer does not outlive this call. At kMaxParked (16)
// the oldest parked packet is dropped to make room.
void PacketParser::park(std::uint32_t index, const Packet& p, int slot) {
    markStall();
    hooks_.write(LogLevel::DATA, textParkOutOfOrderPacketIndex() + std::to_string(index));
    auto& list = parked_[static_cast<std::size_t>(slot)];
    if (list.size() >= static_cast<std::size_t>(kMaxParked)) list.pop_front();
    list.push_back({index, std::vector<std::uint8_t>(p.bytes, p.bytes + p.size)});
}

void PacketParser::markStall() {
    std::int64_t expected = 0;
    // Only the first stall sets the time; later calls leave it until some progress stores 0 again.
    stallSinceMs.compare_exchange_strong(expected, hooks_.now());
}

// Decodes parked packets nearest first, each through decodeInSequence, until none lies
// 1..kMaxForwardGap ahead of lastIndex. Example: last 10 with parked 13 and 12 takes 12, then 13.
bool PacketParser::drainNearestParked(int slot, Layout layout) {
    auto& list = parked_[static_cast<std::size_t>(slot)];
    const StreamDescriptor& d = streams_.slot(slot).info;
    const std::uint32_t max = indexMaxOf(d);
    bool decoded = false;
    while (!list.empty()) {
        const std::uint32_t last = static_cast<std::uint32_t>(d.lastIndex) & max;
        auto nearest = list.begin();
        std::uint32_t best = forward(last, nearest->index, max);
        for (auto it = list.begin() + 1; it != list.end(); ++it) {
            const std::uint32_t distance = forward(last, it->index, max);
            if (distance < best) {
                best = distance;
                nearest = it;
            }
        }
        // A parked duplicate (distance 0) stays in place; drainParkedInOrder erases it as stale.
        if (best == 0 || best > static_cast<std::uint32_t>(kMaxForwardGap)) break;
        Parked entry = std::move(*nearest);
        list.erase(nearest);
        decodeInSequence({entry.bytes.data(), entry.bytes.size()}, entry.index, slot, layout);
        decoded = true;
    }
    return decoded;
}

bool PacketParser::drainParkedInOrder(int slot, Layout layout) {
    auto& list = parked_[static_cast<std::size_t>(slot)];
    const StreamDescriptor& d = streams_.slot(slot).info;
    const std::uint32_t max = indexMaxOf(d);
    bool decoded = false;
    auto take = [&](std::deque<Parked>::iterator it) {
        Parked entry = std::move(*it);
        list.erase(it);
        decodeInSequence({entry.bytes.data(), entry.bytes.size()}, entry.index, slot, layout);
        decoded = true;
    };
    for (;;) {
        // Packets at or shortly behind the last one taken are stale: drop them
        // (again after every decode, so that a stale run is never taken as a jump).
        const std::uint32_t last = static_cast<std::uint32_t>(d.lastIndex) & max;
        std::erase_if(list, [&](const Parked& e) {
            // forward(e.index, last) is small when the entry lies at or up to 100 behind last.
            // Example with max 255: an entry 2 ahead of last measures 254 and is kept.
            return forward(e.index, last, max) <= static_cast<std::uint32_t>(kMaxForwardGap);
        });
        if (list.empty()) break;
        const std::uint32_t next = (last + 1) & max;
        // The direct successor of lastIndex is taken before anything else.
        auto successor = std::find_if(list.begin(), list.end(), [&](const Parked& e) { return e.index == next; });
        if (successor != list.end()) {
            take(successor);
            continue;
        }
        // Without a successor, a jump needs three consecutive entries. They are searched in
        // parking order, not index order.
        if (list.size() < 3) break;
        std::size_t run = list.size();
        for (std::size_t k = 0; k + 2 < list.size(); ++k) {
            if (list[k + 1].index == ((list[k].index + 1) & max) && list[k + 2].index == ((list[k + 1].index + 1) & max)) {
                run = k;
                break;
            }
        }
        if (run == list.size()) break;
        hooks_.write(LogLevel::DATA, textHiddenForSessionC() + std::to_string(list[run].index));
        // Entries before the run are dropped, and the three are decoded in turn. Example: last 10
        // with parked 200, 201, 202 decodes 200 with 189 packets declared lost (no placeholders),
        // then 201 and 202.
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(run));
        for (int i = 0; i < 3; ++i) take(list.begin());
    }
    return decoded;
}

bool PacketParser::parseGesture(const Packet& p) {
    // Seven bytes cover the four gesture bytes after the largest index, at most byte 6.
    if (p.size < 7) return false;
    constexpr int kSlot = 10;
    StreamRecord& r = streams_.slot(kSlot);
    // A gesture record with no positive sample rate swallows the packet as taken.
    if (!(r.info.sampleRate > 0)) return true;
    const Accept a = acceptPacket(p, kSlot, {0, -1});
    if (a == kRejected) return false;
    if (a == kTaken) return true;
    const std::size_t w = static_cast<std::size_t>(r.info.indexWidth);  // 0..2, checked by acceptPacket
    const Gesture g = decodeGesture(p.bytes[w + 1], p.bytes[w + 2], p.bytes[w + 3], p.bytes[w + 4]);
    SensorSample s;
    // Here packets() already counts this packet, because acceptPacket advanced it; decodeSamples
    // uses the count from before.
    const std::int64_t index = r.packets() * r.info.samplesPerPacket;
    s.sampleIndex = static_cast<std::int32_t>(static_cast<std::uint32_t>(index));
    s.timestamp = sampleTime(r.info, index);
    s.raw = g.raw;
    s.value = g.value;
    s.impedance = g.third;
    s.saturation = g.fourth;
    r.ring.discardPending();
    if (!ensureStorage(r)) return false;
    r.ring.write(0, s);
    r.ring.advance();
    delivery_.deliver(r);
    return true;
}

// One step of n channels, each holding the electrode's impedance and saturation. The lists kept
// here are what later EEG, ECG and other decodes stamp onto their samples.
bool PacketParser::parseImpedance(const Packet& p, int type) {
    const int n = std::max(0, host_.impedanceChannels());
    // The length check comes before acceptPacket, so a short packet never moves the index.
    if (p.size < impedanceBytesNeeded(type, n)) return false;
    constexpr int kSlot = 7;
    StreamRecord& r = streams_.slot(kSlot);
    const Accept a = acceptPacket(p, kSlot, {0, -1});
    if (a == kRejected) return false;
    if (a == kTaken) return true;
    impedance_.resize(static_cast<std::size_t>(n));
    saturation_.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        impedance_[static_cast<std::size_t>(i)] = impedanceAt(p.bytes, i);
        saturation_[static_cast<std::size_t>(i)] = saturationAt(p.bytes, type, n, i);
    }
    r.ring.discardPending();
    if (!ensureStorage(r)) return false;
    SensorSample s;
    const std::int64_t index = r.packets() * r.info.samplesPerPacket;
    s.sampleIndex = static_cast<std::int32_t>(static_cast<std::uint32_t>(index));
    s.timestamp = sampleTime(r.info, index);
    for (int i = 0; i < n; ++i) {
        const float saturation = saturation_[static_cast<std::size_t>(i)];
        s.channel = i;
        // raw carries the saturation float's bit pattern unchanged.
        s.raw = std::bit_cast<std::int32_t>(saturation);
        s.value = impedance_[static_cast<std::size_t>(i)];
        s.impedance = s.value;
        s.saturation = saturation;
        r.ring.write(i, s);
    }
    r.ring.advance();
    delivery_.deliver(r);
    return true;
}

bool PacketParser::parseImu(const Packet& p) {
    // Each step holds acc and gyro, plus quaternion data when extended. Length must be exact: for
    // example, 4 samples per acc packet, not extended, give 3 + 12*4 = 51 bytes.
    const bool extended = streams_.imuExtended.load();
    const std::int64_t stepBytes = extended ? 24 : 12;
    if (static_cast<std::int64_t>(p.size) != 3 + stepBytes * streams_.slot(2).info.samplesPerPacket) return false;
    const int gap = extended ? 18 : 6;
    // Acc starts at byte 3 and gyro at 9; each gap skips the rest of the step. Gyro is parsed even
    // when acc fails.
    bool ok = parseImuComponent(p, 2, {3, gap}, StreamTable::kAccOffset);
    ok = parseImuComponent(p, 3, {9, gap}, StreamTable::kGyroOffset) && ok;
    const bool combined = streams_.auxStreamReady.load();
    if (extended) {
        StreamRecord& euler = streams_.slot(9);
        StreamRecord& quaternion = streams_.slot(8);
        // deriveOrientation writes Euler steps directly, so that record needs storage without
        // going through decodeSamples.
        ensureStorage(euler);
        const SampleRing::Positions eulerBefore = euler.ring.save();
        const SampleRing::Positions quaternionBefore = quaternion.ring.save();
        const Accept a = acceptPacket(p, 8, {15, 12});
        if (a == kRejected) ok = false;
        // Only the steps this packet added to the quaternion ring, placeholders included, are
        // derived.
        if (a == kDecoded) deriveOrientation(quaternion, euler, quaternionBefore.samplesWritten);
        if (combined) {
            // In combined mode the new steps move to the combined record at their channel offsets,
            // and both rings roll back, so the data is delivered once, through aux.
            streams_.copyToCombinedImu(euler, eulerBefore.samplesWritten, StreamTable::kEulerOffset);
            streams_.copyToCombinedImu(quaternion, quaternionBefore.samplesWritten, StreamTable::kQuaternionOffset);
            euler.ring.restore(eulerBefore);
            quaternion.ring.restore(quaternionBefore);
            streams_.advanceCombined();
            delivery_.deliver(streams_.aux());
        } else {
            delivery_.deliver(quaternion);
            delivery_.deliver(euler);
        }
    } else if (combined) {
        streams_.advanceCombined();
        delivery_.deliver(streams_.aux());
    }
    return ok;
}

// Fills channel 0 (w) of every quaternion step this packet wrote, and the
// Euler record with one step per quaternion step (placeholders included, so
// the two stay aligned after a loss).
void PacketParser::deriveOrientation(StreamRecord& quaternion, StreamRecord& euler, std::int64_t firstStep) {
    // A w channel plus x, y and z is needed.
    if (quaternion.info.channelCount <= 3) return;
    for (std::int64_t step = firstStep; step < quaternion.ring.samplesWritten(); ++step) {
        SensorSample* w = quaternion.ring.at(step, 0);
        const SensorSample* x = quaternion.ring.at(step, 1);
        const SensorSample* y = quaternion.ring.at(step, 2);
        const SensorSample* z = quaternion.ring.at(step, 3);
        // Derivation stops at the first step that lacks one of the four samples.
        if (!w || !x || !y || !z) return;
        const double wv = quaternionW(x->value, y->value, z->value);
        // Copying x keeps its index, timestamp and lost flag, so w and the Euler steps line up
        // with it.
        SensorSample out = *x;
        out.channel = 0;
        out.raw = 0;
        out.value = static_cast<float>(wv);
        out.impedance = 0;
        out.saturation = 0;
        *w = out;
        const EulerAngles e = eulerDegrees(wv, x->value, y->value, z->value);
        const double angles[3] = {e.roll, e.pitch, e.yaw};
        for (int k = 0; k < 3; ++k) {
            SensorSample a = *x;
            a.channel = k;
            a.value = static_cast<float>(angles[k]);
            euler.ring.write(k, a);
        }
        euler.ring.advance();
    }
}

bool PacketParser::parseImuComponent(const Packet& p, int slot, Layout layout, int channelOffset) {
    StreamRecord& r = streams_.slot(slot);
    // The saved positions let combined mode copy just this packet's steps and then undo them in
    // the component's own ring.
    const SampleRing::Positions before = r.ring.save();
    const Accept a = acceptPacket(p, slot, layout);
    if (a == kRejected) return false;
    if (a == kTaken) return true;
    if (streams_.auxStreamReady.load()) {
        streams_.copyToCombinedImu(r, before.samplesWritten, channelOffset);
        r.ring.restore(before);
    } else {
        delivery_.deliver(r);
    }
    return true;
}

}  // namespace sensor
