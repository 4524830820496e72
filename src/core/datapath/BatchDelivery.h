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
// Threads: deliver() runs with the stream mutex held (on the data loop), so
// the receiver is called under that lock. A receiver that must not re-enter
// the profile from there can ask deliveringOnThisThread().
#include "DataPathHooks.h"
#include "StreamRecord.h"

#include <cstdint>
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
};

class BatchDelivery {
public:
    static constexpr std::int64_t kOverflowWarningIntervalMs = 5000;

    BatchDelivery(SampleReceiver& receiver, DataPathHooks hooks);

    void deliver(StreamRecord& record);

    // True while this delivery is calling its receiver on the calling thread.
    bool deliveringOnThisThread() const;
    // Runs `call` as a delivery of its own: deliveringOnThisThread() holds
    // inside it. For the other delegate calls made under the stream mutex
    // (loss reports), so they meet the same guard as the receiver.
    template <class F> void runAsDelivery(F&& call) {
        Scope scope(this);
        call();
    }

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

    SampleReceiver& receiver_;
    DataPathHooks hooks_;
    std::vector<SensorData> batches_;
    std::int64_t lastOverflowWarningMs_ = 0;
    bool warnedOnce_ = false;
    std::uint64_t overflowWarnings_ = 0;
};

}  // namespace sensor
