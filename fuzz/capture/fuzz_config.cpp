// Feeds arbitrary bytes to the "BCFG" parser; whatever parses must
// serialise to a block that parses back to the same block.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "BinConfig.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

// Parses the input once and returns on refusal; an accepted block must keep its field limits, then
// survive serialising, reparsing and serialising again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sensor::BinConfig first;
    if (!sensor::parseBinConfig(std::span(data, size), first)) return 0;
    check(size >= sensor::kBinConfigHeaderSize);
    check(first.version >= 2 && first.version <= 4);
    check(first.address.size() <= 18 && first.name.size() <= 32);
    check(first.channels.size() <= sensor::kBinChannelSlots);
    // Each device-info text must hold a terminating zero within its 32 bytes, so reading it as a C
    // string stays inside the field.
    for (const char* text : {first.deviceInfo.deviceName, first.deviceInfo.modelNumber,
                             first.deviceInfo.hardwareRevision, first.deviceInfo.firmwareRevision})
        check(std::memchr(text, 0, 32) != nullptr);
    for (const auto& e : first.channels) check(e.samplesPerPacket != 0 && e.channelCount != 0);

    // Whatever version was parsed, the serialised block must have the fixed full size.
    const std::vector<std::uint8_t> block = sensor::serializeBinConfig(first);
    check(block.size() == sensor::kBinConfigSize);
    sensor::BinConfig second;
    check(sensor::parseBinConfig(block, second));
    // The reparsed block must read as version 4 whatever the input's version was, so only address
    // and name are compared field by field; the second serialisation must then match the first
    // byte for byte.
    check(second.version == 4);
    check(second.address == first.address && second.name == first.name);
    check(sensor::serializeBinConfig(second) == block);
    return 0;
}
