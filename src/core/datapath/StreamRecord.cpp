/*
 * Implements StreamRecord's helpers: sizing its ring from the descriptor, filling the descriptor's
 * fixed text fields and keeping the 64-bit packet counts beside their clamped 32-bit copies.
 */
#include "StreamRecord.h"

#include <algorithm>
#include <limits>

#include <algorithm>
#include <cstring>

namespace sensor {

namespace {
template <std::size_t N>
void copyText(char (&field)[N], const char* text) {
    // The whole field is zeroed first, so a null or short text leaves every following byte zero.
    std::memset(field, 0, N);
    if (!text) return;
    // At most N - 1 bytes are copied, keeping the last byte as terminator: 17 for address and 31
    // for name.
    const std::size_t n = ::strnlen(text, N - 1);
    std::memcpy(field, text, n);
}
}  // namespace

bool StreamRecord::prepareStorage() {
    // The same clamp SampleRing::prepare applies to its batch size, so the descriptor and the ring
    // agree.
    info.batchSamples = std::max<std::int32_t>(1, info.packageSampleCount);
    return ring.prepare(info.samplesPerPacket, info.packageSampleCount, info.sampleRate, info.channelCount);
}

void StreamRecord::setAddress(const char* text) { copyText(info.address, text); }

void StreamRecord::setName(const char* text) { copyText(info.name, text); }

void StreamRecord::setCounts(std::int64_t packets, std::int64_t lost) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    packets_ = packets;
    lost_ = lost;
    // Counts above the int32 maximum show as that maximum; the initial -1 passes through
    // unchanged.
    info.packetCounter = static_cast<std::int32_t>(std::min(packets, kMax));
    info.lostPackets = static_cast<std::int32_t>(std::min(lost, kMax));
}

}  // namespace sensor
