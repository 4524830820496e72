#pragma once
// sensor::BatchDelivery: hands a record's ready batches to the profile's
// receiver (its delegate), oldest first, and reports ring overflows.
//
// The receiver is asked first whether delivery is open (profile not closing,
// data transfer on) and whether anyone listens; without a listener the
// batches stay in the ring and are overwritten as it fills (counted as
// dropped). Delivered batches count as consumed even when the receiver
// throws; its exceptions are swallowed. Dropped batches are reported at most
// every 5 s per profile with a WARNING.
//
// The list handed to the receiver is reused from call to call, so steady
// delivery allocates nothing.
//
// Deferred delivery: a caller that must not call the receiver under the
// stream mutex (the processing loops) turns deferral on while it holds the
// mutex. deliver() and report() then collect instead of calling: a copy of
// the record's descriptor and its ready batches (first index, base, sample
// pointer), or the message text, in the order they come; the batches are
// consumed from the ring at once, as a delivery would. After releasing the
// mutex the caller calls flush(), which hands everything collected to the
// receiver in that order. Until then the ring must not be written again
// (the caller flushes after every packet that left something pending), and
// the pools of the collected records hold a loan (BufferPool), so a buffer
// retired meanwhile by a re-configuration is neither reused nor freed while
// the receiver reads it. Each batch's stream points at the collected copy
// of its descriptor, which no other thread writes. Steady deferred delivery
// reuses its lists too and allocates nothing; a message costs a string copy.
//
// A caller that collects and flushes holds a DeferredRun for as long: it
// owns what is collected and the loans, and its end lets go of both however
// the run ends. An exception on the way (memory running out while batches
// are queued, or from the receiver's side during the flush) would otherwise
// leave collected entries that point into a ring the parser writes again,
// to be handed out with the next flush, and a pool lent for good.
//
// Threads: deliver(), report() and setDeferred() with the stream mutex held
// (the data loop, or any thread that holds it: without deferral the receiver
// runs under the mutex). The flushes on the thread that collected, without
// the mutex, within a DeferredRun of that thread (held with or without the
// mutex); hasPending() on that thread, with or without it.
// deliveringOnThisThread() holds on the thread inside the receiver, deferred
// or not: a receiver that must not re-enter the profile from there asks it.
#include "DataPathHooks.h"
#include "StreamRecord.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sensor {

class SampleReceiver {
public:
    virtual ~SampleReceiver() = default;
    // False while the profile is closing or data transfer is off.
    virtual bool deliveryOpen() const = 0;
    // False when nobody listens (no delegate).
    virtual bool hasListener() const = 0;
    // The ready batches, oldest first. May throw; the batches count as delivered.
    virtual void receive(const std::vector<SensorData>& batches) = 0;
    // A message about the stream (a loss report), in its place among the
    // batches. May throw. Ignored unless overridden.
    virtual void receiveMessage(const std::string& text) { (void)text; }
};

class BatchDelivery {
public:
    static constexpr std::int64_t kOverflowWarningIntervalMs = 5000;

    BatchDelivery(SampleReceiver& receiver, DataPathHooks hooks);

    void deliver(StreamRecord& record);
    // A loss report for the receiver's receiveMessage, when it has a listener.
    void report(const std::string& text);

    // Deferral (see above); off by default.
    void setDeferred(bool on) { deferred_ = on; }
    bool hasPending() const { return !pending_.empty(); }

    // A run of collections and flushes (see above). At its end what is still
    // collected goes unheard and the loans end; a run that flushed
    // everything leaves nothing to drop.
    class DeferredRun {
    public:
        explicit DeferredRun(BatchDelivery& delivery) : delivery_(delivery) {}
        ~DeferredRun() {
            delivery_.dropPending();
            delivery_.endLoans();
        }
        DeferredRun(const DeferredRun&) = delete;
        DeferredRun& operator=(const DeferredRun&) = delete;

    private:
        BatchDelivery& delivery_;
    };

    // Hands everything collected to the receiver, in order, and ends the loans.
    void flush() {
        DeferredRun run(*this);
        flushKeepingLoans();
    }
    // The same, but the loans stay for more collections until the run ends:
    // a caller that flushes packet after packet lends once per run of them.
    // What it has not handed out when it throws stays collected until then.
    void flushKeepingLoans();

    // True while this delivery is calling its receiver on the calling thread.
    bool deliveringOnThisThread() const;

    // WARNINGs written for ring overflows so far.
    std::uint64_t overflowWarnings() const { return overflowWarnings_; }

private:
    struct Scope {
        explicit Scope(const BatchDelivery* delivery);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        const BatchDelivery* previous;
    };
    // One collected call: batches [first, end) of collected_ with descriptor
    // `item` of descriptors_, or message `item` of messages_.
    struct Pending {
        bool message;
        std::size_t item;
        std::size_t first;
        std::size_t end;
    };

    void receiveGuarded(const std::vector<SensorData>& batches);
    void receiveMessageGuarded(const std::string& text);
    void lendFrom(BufferPool* pool);
    // Forgets what is collected, keeping the lists' capacity.
    void dropPending() noexcept;
    void endLoans() noexcept;

    SampleReceiver& receiver_;
    DataPathHooks hooks_;
    std::vector<SensorData> batches_;
    std::int64_t lastOverflowWarningMs_ = 0;
    bool warnedOnce_ = false;
    std::uint64_t overflowWarnings_ = 0;

    // Deferred delivery; every list keeps its capacity between flushes.
    bool deferred_ = false;                   // under the stream mutex
    std::vector<Pending> pending_;            // in the order collected
    std::vector<SensorData> collected_;       // stream set at the flush
    std::vector<StreamDescriptor> descriptors_;
    std::vector<std::string> messages_;
    std::size_t messageCount_ = 0;            // of messages_ in use
    std::vector<BufferPool*> loans_;          // pools lent from until the run ends
    std::vector<SensorData> handOut_;         // one call's batches, during a flush
};

}  // namespace sensor
