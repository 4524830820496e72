#include "PacketProcessor.h"

#include "MessageTexts.h"

#include <mutex>

namespace sensor {

namespace {

// The parser's deliveries collect while the stream mutex is held.
class Deferral {
public:
    explicit Deferral(BatchDelivery& delivery) : delivery_(delivery) { delivery_.setDeferred(true); }
    ~Deferral() { delivery_.setDeferred(false); }
    Deferral(const Deferral&) = delete;
    Deferral& operator=(const Deferral&) = delete;

private:
    BatchDelivery& delivery_;
};

}  // namespace

class PacketProcessor::ScanSink : public PacketFramer::Sink {
public:
    ScanSink(PacketProcessor& p, bool dataOnly) : p_(p), dataOnly_(dataOnly) {}
    bool keepScanning() override { return !p_.closing() && (!dataOnly_ || p_.host_.dataTransferOn()); }
    bool dataEnabled() override { return !p_.closing() && p_.host_.dataTransferOn(); }
    bool onDataPacket(const std::uint8_t* packet, std::size_t size) override {
        return p_.parser_.parsePacket(packet, size);
    }
    bool onReply(const std::uint8_t* reply, std::size_t size) override {
        p_.reply_.assign(reply, reply + size);
        p_.replyWaiting_ = true;
        return true;
    }
    // The ring holds what is pending only until the parser writes again.
    bool pauseHere() override { return p_.replyWaiting_ || p_.delivery_.hasPending(); }

private:
    PacketProcessor& p_;
    bool dataOnly_;
};

PacketProcessor::PacketProcessor(StreamTable& streams, RawPacketQueue& queue, PacketFallback& fallback,
                                 PacketParser& parser, ProcessorHost& host, DataPathHooks hooks, Timing timing)
    : streams_(streams),
      queue_(queue),
      fallback_(fallback),
      parser_(parser),
      delivery_(parser.delivery()),
      host_(host),
      hooks_(std::move(hooks)),
      timing_(timing) {}

void PacketProcessor::queueLive(dax::bytearray bytes, std::int64_t captureOffset) {
    streams_.rebaseIfArmed(hooks_.now());
    // Behind packets that wait in the fallback, never ahead of them. Only
    // this thread adds to the fallback, so an empty one stays empty until
    // the queue refuses this packet.
    if (fallback_.keepBehind(bytes, captureOffset)) return;
    if (!queue_.pushLive(bytes, host_.closingFlag())) fallback_.takeRefused(std::move(bytes), captureOffset);
}

bool PacketProcessor::queueReplay(dax::bytearray bytes) {
    return queue_.pushReplay(std::move(bytes), host_.closingFlag());
}

void PacketProcessor::clearReassembly() {
    crc8_.clear();
    crc16_.clear();
}

void PacketProcessor::idle() {
    parserIdle = true;
    queue_.releaseSpare();
    queue_.waitForPackets(timing_.idleWait, host_.closingFlag());
}

bool PacketProcessor::dataPass() {
    taken_.clear();
    // Busy before the queue is emptied: a waiter that sees an empty queue and
    // an idle parser knows that no packet is in hand.
    parserIdle = false;
    if (queue_.takeAll(taken_) == 0) return false;
    if (host_.framedDataChannel()) {
        scanFramed(crc8_, true);
    } else {
        BatchDelivery::DeferredRun run(delivery_);
        for (const auto& n : taken_) {
            // Packets left when data goes off are dropped.
            if (closing() || !host_.dataTransferOn()) break;
            {
                std::lock_guard lock(streams_.mutex());
                Deferral deferral(delivery_);
                parser_.parsePacket(n.data(), n.size());
            }
            delivery_.flushKeepingLoans();
        }
    }
    taken_.clear();
    return true;
}

bool PacketProcessor::sharedPass() {
    taken_.clear();
    parserIdle = false;  // as in dataPass
    if (queue_.takeAll(taken_) == 0) return false;
    scanFramed(crc16_, false);
    parserIdle = true;
    taken_.clear();
    return true;
}

void PacketProcessor::scanFramed(PacketFramer& framer, bool dataOnly) {
    ScanSink sink(*this, dataOnly);
    BatchDelivery::DeferredRun run(delivery_);  // ends after the lock is let go
    std::unique_lock lock(streams_.mutex());
    for (const auto& n : taken_) framer.append(n.data(), n.size());
    for (;;) {
        bool live;
        {
            Deferral deferral(delivery_);
            live = framer.scan(sink);
        }
        const bool resume = live && framer.paused();
        if (delivery_.hasPending() || replyWaiting_) {
            lock.unlock();
            delivery_.flushKeepingLoans();
            if (replyWaiting_ && !handOnReply()) break;
            if (!resume) break;
            lock.lock();
        } else if (!resume) {
            break;
        }
    }
}

bool PacketProcessor::handOnReply() {
    replyWaiting_ = false;
    if (host_.forwardReply(dax::bytearray(reply_))) return true;
    replyPathGone_ = true;
    return false;
}

void PacketProcessor::beginLoop() {
    parserIdle = true;
    replyPathGone_ = false;
}

bool PacketProcessor::turn(bool shared) {
    host_.checkStreamStall();
    if (!passGuarded(shared)) idle();
    return !replyPathGone_;
}

bool PacketProcessor::passGuarded(bool shared) {
    try {
        return shared ? sharedPass() : dataPass();
    } catch (...) {
        // Memory ran out in the parser or the delivery: the pass's packets
        // are lost, the loop and the packets after them are not.
        try {
            hooks_.write(LogLevel::WARNING, textProcessingPassFailed());
        } catch (...) {
            // Nor does its log line.
        }
        return true;
    }
}

void PacketProcessor::runDataLoop() {
    parserIdle = true;
    while (!closing() && host_.dataTransferOn()) {
        host_.checkStreamStall();
        if (!passGuarded(false)) idle();
    }
    parserIdle = true;
}

void PacketProcessor::runSharedLoop() {
    parserIdle = true;
    replyPathGone_ = false;
    while (!closing() && !replyPathGone_) {
        host_.checkStreamStall();
        if (!passGuarded(true)) idle();
    }
    parserIdle = true;
}

}  // namespace sensor
