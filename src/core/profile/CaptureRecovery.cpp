#include "CaptureRecovery.h"

#include "BinReader.h"
#include "BinRecorder.h"
#include "MessageTexts.h"

namespace sensor {

void CaptureRecovery::runOnce(std::ifstream& input) {
    try {
        if (auto packet = fallback.takePacket()) {
            if (!closing.load()) reinject(std::move(*packet));
            return;
        }
        const auto offset = fallback.takeOffset(wait, stop);
        if (!offset) return;
        readBack(input, *offset);
    } catch (...) {
        hooks.write(LogLevel::WARNING, textBinRecoveryReadFailed());
    }
}

void CaptureRecovery::readBack(std::ifstream& input, std::uint64_t offset) {
    auto writer = currentWriter ? currentWriter() : nullptr;
    if (!writer || writer->overflowed() || closing.load()) return;
    if (!input.is_open()) {
        input.clear();
        input.open(writer->path(), std::ios::binary | std::ios::in);
        if (!input.is_open()) {
            hooks.write(LogLevel::WARNING, textBinRecoveryReadFailed());
            return;
        }
    }
    // The record must be on disk before it can be read back.
    writer->flush();
    BinRecord record;
    input.clear();
    if (readBinRecordAt(input, static_cast<std::int64_t>(offset), record) &&
        record.type == static_cast<std::uint8_t>(BinRecordType::DATA)) {
        reinject(dax::bytearray(std::move(record.payload)));
        return;
    }
    hooks.write(LogLevel::WARNING, textBinRecoveryGotInvalidRecordAt() + std::to_string(offset));
}

bool CaptureRecovery::reinject(dax::bytearray packet) {
    for (;;) {
        if (stop.load()) return false;
        if (rawQueue.pushWithin(packet, wait, stop, closing)) {
            hooks.write(LogLevel::INFO, textRecoveredOnePacketIntoRawQueue());
            return true;
        }
        if (closing.load()) return false;
    }
}

}  // namespace sensor
