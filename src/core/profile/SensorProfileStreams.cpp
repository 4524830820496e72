// Stream records of sensor::SensorProfileImpl: placing configured records,
// the stream clocks and the hand-over of decoded batches to the delegate.
#include <chrono>
#include <utility>

#include "SensorCmds.h"
#include "SensorProfileImpl.h"

namespace sensor {

bool SensorProfileImpl::DelegateReceiver::deliveryOpen() const {
    // Delivery is open only while the profile is not closing and still wants packets.
    return !profile_.closing.load() && profile_.packetsWanted();
}

bool SensorProfileImpl::DelegateReceiver::hasListener() const { return profile_.hasDelegate(); }

// Both the profile and its delegate are locked for the length of the call; when the profile is
// being destroyed or has no delegate, the batches are dropped without notice.
void SensorProfileImpl::DelegateReceiver::receive(const std::vector<SensorData>& batches) {
    auto self = profile_.weak_from_this().lock();
    auto target = profile_.lockDelegate();
    if (!self || !target) return;
    target->onSensorData(self, batches);
}

void SensorProfileImpl::DelegateReceiver::receiveMessage(const std::string& text) {
    auto self = profile_.weak_from_this().lock();
    auto target = profile_.lockDelegate();
    if (!self || !target) return;
    target->onMessage(self, text);
}

void SensorProfileImpl::placeStreamRecord(int slot, StreamRecord&& record) {
    std::lock_guard lock(streamTable.mutex());
    streamTable.place(slot, std::move(record));
}

// The descriptor is returned by value, so the caller keeps no lock and no reference into the
// table.
StreamDescriptor SensorProfileImpl::streamDescriptor(int slot) {
    std::lock_guard lock(streamTable.mutex());
    return streamTable.slot(slot).info;
}

void SensorProfileImpl::deliverBatches(StreamRecord& record) { delivery.deliver(record); }

// The same instant is passed as milliseconds and as seconds: 2500 ms also gives 2.5.
void SensorProfileImpl::setStreamBaseTime(std::int64_t ms) { streamTable.setBaseTime(ms, static_cast<double>(ms) / 1000.0); }

// The first argument comes from the profile's `nowMs()`, and the second is system wall time in
// seconds. Example: 1700000000123 ms becomes 1700000000.123.
void SensorProfileImpl::setStreamBaseTimeNow() {
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    streamTable.setBaseTime(nowMs(), static_cast<double>(wall) / 1000.0);
}

void SensorProfileImpl::rebaseStreamClocks(std::int64_t ms) { streamTable.rebaseIfArmed(ms); }

std::uint32_t SensorProfileImpl::maxStreamElapsedMs() { return streamTable.maxElapsedMs(); }

}  // namespace sensor
