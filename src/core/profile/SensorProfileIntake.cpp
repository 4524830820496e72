// Notification intake of sensor::SensorProfileImpl: a data notification is
// stamped, captured and queued on the backend's thread; a processing loop on
// the data loop frames and parses it and delivers the decoded batches.
//
// The command family's loop serves its shared channel (CRC-16 frames of data
// and command replies) from the connection on; the subscription family's
// runs while data transfer is on. Either runs whether or not a delegate is
// set: without one the packets are still parsed and only delivery is
// skipped, so the queue never fills for want of a listener and the backend
// thread is not held on it.
//
// The loop is one task on the data loop that takes the profile by weak
// reference turn by turn: a profile released meanwhile ends it, and a loop
// posted later (a new connection, a new start) replaces it.
#include <algorithm>
#include <utility>

#include "MessageTexts.h"
#include "SensorCmds.h"
#include "SensorProfileImpl.h"

namespace sensor {

// ---- intake (backend thread) ------------------------------------------------------

void SensorProfileImpl::onDataNotification(const dax::bytearray& data) {
    noteDataArrived();
    std::lock_guard intake(intakeMutex);
    const std::int64_t offset = captureNotification(data);
    queueLivePacket(data, offset);
}

std::int64_t SensorProfileImpl::captureNotification(const dax::bytearray& bytes) {
    {
        // Most notifications of an uncaptured link stop here, before the
        // peripheral is asked for its time stamp.
        std::lock_guard lock(recorderMutex);
        if (!captureWriter) return -1;
    }
    return recordDataPacket(bytes, currentPeripheral().last_notify_perf_ns());
}

void SensorProfileImpl::queueLivePacket(dax::bytearray bytes, std::int64_t captureOffset) {
    // While data transfer is off a data-only channel has no loop to make
    // room: a full queue refuses at once instead of holding the backend's
    // thread for a second per notification.
    if (!packetsWanted() && rawQueue.size() >= RawPacketQueue::Limits{}.capacity) {
        streamTable.rebaseIfArmed(nowMs());
        fallback.takeRefused(std::move(bytes), captureOffset);
        return;
    }
    processor.queueLive(std::move(bytes), captureOffset);
}

void SensorProfileImpl::enqueueRawPacket(dax::bytearray bytes) {
    if (closing.load()) return;
    processor.queueReplay(std::move(bytes));
}

void SensorProfileImpl::schedulePacketProcessing() { startProcessing(replayCommandFamily.load()); }

// ---- processing (data loop) ---------------------------------------------------------

void SensorProfileImpl::startProcessing(bool shared) {
    auto loop = locked(dataLoop);
    if (!loop) return;
    const std::uint64_t chain = processingChain.fetch_add(1) + 1;
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    loop->post([weak, chain, shared] { runProcessing(weak, chain, shared); });
}

void SensorProfileImpl::runProcessing(const std::weak_ptr<SensorProfileImpl>& weak, std::uint64_t chain,
                                      bool shared) {
    if (auto self = weak.lock()) {
        if (self->processingChain.load() != chain) return;
        self->processor.beginLoop();
    }
    for (;;) {
        // The profile is held for one turn at a time (a pass, or an idle
        // wait of at most the processor's idle time).
        auto self = weak.lock();
        if (!self || self->processingChain.load() != chain) return;
        if (self->closing.load() || (!shared && !self->packetsWanted())) {
            self->processor.endLoop();
            return;
        }
        if (!self->processor.turn(shared)) {
            self->processor.endLoop();
            return;
        }
    }
}

bool SensorProfileImpl::ProcessorLink::forwardReply(dax::bytearray reply) {
    // Replies reach the command channel on the profile loop, never here.
    return profile_.postToProfileLoop([reply = std::move(reply)](const std::shared_ptr<SensorProfileImpl>& self) {
        if (self->closing.load()) return;
        if (auto channel = self->commandChannelOf()) channel->onReply(reply);
    });
}

// ---- what the parser asks of the profile ---------------------------------------------

bool SensorProfileImpl::ParserLink::dataTransferOn() const { return profile_.packetsWanted(); }

std::uint32_t SensorProfileImpl::ParserLink::featureMap() const { return profile_.featureMap.load(); }

bool SensorProfileImpl::ParserLink::spo2SwitchOn() const { return profile_.switchIs(textNtfSpo2(), textOn()); }

bool SensorProfileImpl::ParserLink::ppgSwitchOn() const { return profile_.switchIs(textNtfPpg(), textOn()); }

bool SensorProfileImpl::ParserLink::newDeviceFamily() const { return profile_.isNewDeviceFamily(); }

int SensorProfileImpl::ParserLink::impedanceChannels() const {
    std::lock_guard lock(profile_.infoMutex);
    const DeviceInfo& info = profile_.deviceInfo;
    const int electrodes = int{info.emgChannels} + int{info.eegChannels} + int{info.ecgChannels};
    // A replayed device information may claim more than the recorded impedance stream held.
    const int limit = profile_.replayImpedanceLimit.load();
    return limit >= 0 ? std::min(electrodes, limit) : electrodes;
}

void SensorProfileImpl::ParserLink::onLossMessage(const std::string& text) {
    // In its place among the batches, after the stream mutex is released
    // (DelegateReceiver::receiveMessage).
    profile_.delivery.report(text);
}

}  // namespace sensor
