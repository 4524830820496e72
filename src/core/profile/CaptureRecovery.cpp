/*
 * Carries out one recovery pass. runOnce takes the head of the fallback. Bytes held in memory go
 * straight to reinject. A file offset goes to readBack, which flushes the current writer and reads
 * the record through readDataRecordAt, and the payload it gets back is reinjected. A head that
 * cannot be read back, or whose read raised, is dropped by its seq. keepCapturedInMemory uses the
 * same record reader to turn stored offsets into bytes before a writer closes.
 */
#include "CaptureRecovery.h"

#include "BinReader.h"
#include "BinRecorder.h"
#include "MessageTexts.h"

namespace sensor {

void CaptureRecovery::runOnce(std::ifstream& input) {
    // Stays 0 until a head has been taken, and the drop at the end is skipped while it is 0.
    std::uint64_t seq = 0;
    try {
        auto head = fallback.head(wait, stop);
        if (!head) return;
        seq = head->seq;
        if (closing.load()) return;
        if (!head->waitsInFile()) {
            reinject(seq, std::move(head->bytes));
            return;
        }
        auto packet = readBack(input, static_cast<std::uint64_t>(head->offset));
        if (packet) {
            reinject(seq, std::move(*packet));
            return;
        }
    } catch (...) {
        hooks.write(LogLevel::WARNING, textBinRecoveryReadFailed());
    }
    // Only a failed read-back or a caught exception reaches this line. On stop or closing the head
    // keeps its place instead of being dropped.
    if (seq != 0 && !stop.load() && !closing.load()) fallback.dropHead(seq);
}

std::optional<dax::bytearray> CaptureRecovery::readBack(std::ifstream& input, std::uint64_t offset) {
    auto writer = currentWriter ? currentWriter() : nullptr;
    // With no writer, or an overflowed one, nothing is read, so runOnce drops the head.
    if (!writer || writer->overflowed() || closing.load()) return std::nullopt;
    if (!input.is_open()) {
        input.clear();
        input.open(writer->path(), std::ios::binary | std::ios::in);
        if (!input.is_open()) {
            hooks.write(LogLevel::WARNING, textBinRecoveryReadFailed());
            return std::nullopt;
        }
    }
    // The record must be on disk before it can be read back. A stop ends
    // the flush's wait (the stopper wakes it): a stalled disk must not keep
    // the thread past its owner's wait for it.
    writer->flush(&stop);
    if (stop.load()) return std::nullopt;
    return readDataRecordAt(input, static_cast<std::int64_t>(offset), hooks);
}

std::optional<dax::bytearray> readDataRecordAt(std::ifstream& input, std::int64_t offset, const DataPathHooks& hooks) {
    BinRecord record;
    // Clears eof or fail flags left by an earlier read, because a stream in a failed state would
    // refuse the seek to `offset`.
    input.clear();
    if (readBinRecordAt(input, offset, record) && record.type == static_cast<std::uint8_t>(BinRecordType::DATA))
        return dax::bytearray(std::move(record.payload));
    hooks.write(LogLevel::WARNING, textBinRecoveryGotInvalidRecordAt() + std::to_string(offset));
    return std::nullopt;
}

std::size_t keepCapturedInMemory(PacketFallback& fallback, BinRecordWriter& writer, const DataPathHooks& hooks) {
    // With no offsets kept there is no flush, and no file is opened.
    if (fallback.offsets() == 0) return 0;
    // What the writer still buffers must be on disk to be read; after a
    // failed write only what reached the disk can come back.
    writer.flush();
    std::ifstream input(writer.path(), std::ios::binary | std::ios::in);
    if (!input.is_open()) hooks.write(LogLevel::WARNING, textBinRecoveryReadFailed());
    // One stream serves every offset. When it failed to open, each offset yields nothing and is
    // dropped in its place.
    return fallback.loadCaptured([&](std::int64_t offset) -> std::optional<dax::bytearray> {
        if (!input.is_open()) return std::nullopt;
        try {
            return readDataRecordAt(input, offset, hooks);
        } catch (...) {
            hooks.write(LogLevel::WARNING, textBinRecoveryGotInvalidRecordAt() + std::to_string(offset));
            return std::nullopt;
        }
    });
}

bool CaptureRecovery::reinject(std::uint64_t seq, dax::bytearray packet) {
    for (;;) {
        // Checked on each round, so a wait for room that ends on stop or closing returns false
        // without another hand-over.
        if (stop.load() || closing.load()) return false;
        switch (fallback.handTo(rawQueue, seq, packet)) {
        case PacketFallback::Handed::Moved:
            hooks.write(LogLevel::INFO, textRecoveredOnePacketIntoRawQueue());
            return true;
        case PacketFallback::Handed::Gone:
            return false;
        case PacketFallback::Handed::QueueFull:
            // Waits at most `wait` before trying again, and the head stays at the front meanwhile.
            rawQueue.waitForRoom(wait, stop, closing);
            break;
        }
    }
}

}  // namespace sensor
