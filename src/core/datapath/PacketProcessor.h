#pragma once
// sensor::PacketProcessor: the processing loops between the raw packet queue
// and the parser.
//
// Intake: queueLive stamps the stream clocks on the first notification after
// a base time, queues the notification and, when the queue stays full, hands
// it to the fallback; while the fallback holds packets for its drainer, later
// notifications follow them there, so the parser sees arrival order.
// queueReplay is the replay's variant.
//
// Processing: runDataLoop serves a data-only channel (one packet per
// notification, or CRC-8 frames when the host says the channel is framed)
// while data transfer is on; runSharedLoop serves the command family's
// shared channel (CRC-16 frames of data and command replies) until the
// profile closes. Each pass takes every queued notification at once and
// parses under the stream mutex; replies go to the host, which posts them to
// the command channel. The loops run with or without a delegate: without one
// the parser still consumes packets and delivery is skipped, so the queue
// never fills up for want of a listener. An idle loop waits up to idleWait
// for new packets and releases the queue's spare storage.
//
// Delivery happens outside the stream mutex: the parser's BatchDelivery is
// deferred while the mutex is held, and after every packet that left
// batches or a loss report pending the mutex is released and the delivery
// flushed. On the framed channels the scan pauses after such a frame (and
// after a reply, which is handed on the same way) and goes on once the
// mutex is taken again, so batches, loss reports and replies leave in the
// order their frames came. A clearReassembly between pause and resume
// simply leaves nothing to resume. parserIdle turns true only after the
// flush: a packet counts as in hand until it is delivered.
//
// A pass that throws (memory running out in the parser or the delivery, or
// on the receiver's side of a flush) leaves nothing collected and no pool
// lent: each pass holds a BatchDelivery::DeferredRun. The passes let the
// exception through; the loops and turn() log a WARNING, lose the packets
// the pass had taken (a framed channel goes on after the frame that failed)
// and go on.
//
// Threads: queueLive on the backend's notification thread (blocks at most 1 s
// on a full queue), queueReplay on a replay thread, the loops on the data
// loop's thread. Lock order: raw-queue mutex, then stream mutex; neither is
// held while calling the receiver, the delegate's onMessage or the host's
// forwardReply. parserIdle is read by the stop paths on any thread.
#include "ByteArray.h"
#include "DataPathHooks.h"
#include "PacketFramer.h"
#include "PacketParser.h"
#include "RawPacketQueue.h"
#include "StreamTable.h"

#include <atomic>
#include <chrono>
#include <vector>

namespace sensor {

class ProcessorHost {
public:
    virtual ~ProcessorHost() = default;
    virtual const std::atomic<bool>& closingFlag() const = 0;
    virtual bool dataTransferOn() const = 0;
    // notifySwitchMask bit 31: the data-only channel carries CRC-8 frames.
    virtual bool framedDataChannel() const = 0;
    // Once per pass: the stalled-stream check.
    virtual void checkStreamStall() = 0;
    // A command reply cut from the shared channel; false when it cannot be
    // handed on (no profile loop), which ends the loop.
    virtual bool forwardReply(dax::bytearray reply) = 0;
};

class PacketProcessor {
public:
    struct Timing {
        std::chrono::milliseconds idleWait{150};
    };

    PacketProcessor(StreamTable& streams, RawPacketQueue& queue, PacketFallback& fallback, PacketParser& parser,
                    ProcessorHost& host, DataPathHooks hooks, Timing timing);
    PacketProcessor(StreamTable& streams, RawPacketQueue& queue, PacketFallback& fallback, PacketParser& parser,
                    ProcessorHost& host, DataPathHooks hooks)
        : PacketProcessor(streams, queue, fallback, parser, host, std::move(hooks), Timing{}) {}

    // A live notification, with its capture-file offset (-1: not captured).
    void queueLive(dax::bytearray bytes, std::int64_t captureOffset);
    // A replayed packet; false when dropped because the profile closes.
    bool queueReplay(dax::bytearray bytes);

    // The loops; each returns when its condition ends.
    void runDataLoop();
    void runSharedLoop();
    // The loops in steps, for a host that runs them in turns of its own:
    // beginLoop once, then turn until it answers false or the host's own
    // condition ends, then endLoop. A turn is the stall check and one pass,
    // or an idle wait when nothing was queued; it answers false once the
    // shared loop can no longer hand replies on.
    void beginLoop();
    bool turn(bool shared);
    void endLoop() { parserIdle = true; }
    // One pass of either loop; false when there was nothing queued. May
    // throw (see above).
    bool dataPass();
    bool sharedPass();

    // Start of streaming: the reassembly buffers go, with where a paused scan
    // was (caller holds the stream mutex).
    void clearReassembly();
    std::size_t reassemblyBytes() const { return crc8_.buffered() + crc16_.buffered(); }

    std::atomic<bool> parserIdle{true};

private:
    class ScanSink;
    bool closing() const { return host_.closingFlag().load(); }
    void idle();
    // A pass of either loop whose exception ends at the loop.
    bool passGuarded(bool shared);
    // Scans the taken notifications in `framer`, delivering at every pause.
    void scanFramed(PacketFramer& framer, bool dataOnly);
    // The reply the scan paused for; false when the host cannot take it.
    bool handOnReply();

    StreamTable& streams_;
    RawPacketQueue& queue_;
    PacketFallback& fallback_;
    PacketParser& parser_;
    BatchDelivery& delivery_;  // the parser's
    ProcessorHost& host_;
    DataPathHooks hooks_;
    Timing timing_;
    PacketFramer crc8_{PacketFramer::Check::Crc8};
    PacketFramer crc16_{PacketFramer::Check::Crc16};
    std::vector<dax::bytearray> taken_;  // reused between passes
    dax::bytearray reply_;               // cut by the scan, handed on at its pause
    bool replyWaiting_ = false;
    bool replyPathGone_ = false;
};

}  // namespace sensor
