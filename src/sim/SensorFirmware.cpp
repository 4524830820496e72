/*
 * Simulates a sensor's BLE firmware on a virtual microsecond clock so host code can be tested
 * without hardware. Public SensorFirmware methods lock mutex_, change the shared Impl state
 * (connection, subscriptions, pending replies, stream faults), then call flush, which hands queued
 * Emissions to the sink outside the lock. Impl::runUntil is the scheduler: it fires delayed
 * replies, stream packets and an armed link drop in time order. Data packets pass through
 * configurable fault rules (loss, duplicate, swap, noise, bad check, merge/split) before reaching
 * the outbox. RealTimeDriver runs a thread that periodically advances each registered firmware by
 * the wall-clock time elapsed since it was added.
 */
#include "SensorFirmware.h"

#include "Crc.h"
#include "FirmwareImpl.h"
#include "threads/OwnedThread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

namespace sim {

// faultRng is seeded from the seed XORed with a fixed constant rather than the raw seed that
// signals receives.
SensorFirmware::Impl::Impl(const SensorModel& model, std::uint64_t seed)
    : cfg(model), powerOn(model), mask(defaultMask(model)), faultRng(seed ^ 0x5eedf00dULL), signals(seed)
{
}

// ---- clock and link --------------------------------------------------------

void SensorFirmware::Impl::schedule(std::uint64_t delayUs, std::function<void()> run)
{
    // seq breaks ties between events due at the same microsecond. The link generation lets
    // runUntil skip callbacks queued before the link last went down.
    pending.push_back(Pending{nowUs + delayUs, seq++, linkGeneration, std::move(run)});
}

void SensorFirmware::Impl::runUntil(std::uint64_t targetUs)
{
    for (;;) {
        // Earliest due event among pending replies, stream packets and the link drop;
        // ties go to replies, then the drop, then packets.
        std::optional<std::uint64_t> due;
        int what = -1;
        std::size_t pendingAt = 0;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            const auto& p = pending[i];
            // Among pending entries with equal due times, the lower seq wins, so same-time replies
            // run first-in first-out. For example, seq 3 and seq 4 both due at 5000 µs run 3 then
            // 4.
            if (!due || p.dueUs < *due || (p.dueUs == *due && p.seq < pending[pendingAt].seq)) {
                due = p.dueUs;
                what = 0;
                pendingAt = i;
            }
        }
        // The strict comparisons here and below mean a pending reply beats a drop due at the same
        // time, and both beat a stream packet.
        if (dropAtUs && (!due || *dropAtUs < *due)) {
            due = *dropAtUs;
            what = 1;
        }
        auto stream = nextStreamDue();
        if (stream && (!due || stream->first < *due)) {
            due = stream->first;
            what = 2;
        }
        // Events due exactly at targetUs still run. Anything later stays queued for a later call.
        if (!due || *due > targetUs)
            break;
        // Keeps the clock monotonic even if an event's due time is behind the current time.
        nowUs = std::max(nowUs, *due);
        if (what == 0) {
            // The entry is moved out and erased before it runs, because the callback may schedule
            // new entries and reallocate the vector.
            Pending p = std::move(pending[pendingAt]);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(pendingAt));
            if (p.linkGeneration == linkGeneration)
                p.run();
        } else if (what == 1) {
            dropAtUs.reset();
            faults.dropLinkAfterMs = -1; // once per arming
            dropLinkNow();
        } else {
            emitStreamPacket(stream->second);
        }
    }
    // The clock reaches the target even when no event fired. Flushing here means frames merged
    // during this step are not held over until a later call.
    nowUs = std::max(nowUs, targetUs);
    flushMerged();
}

void SensorFirmware::Impl::linkDown()
{
    // Buffered frames go out first, while connected is still true; notify would discard them
    // afterwards.
    flushMerged();
    connected = false;
    subscribedCommand = false;
    subscribedData = false;
    commandStreaming = false;
    // Bumping the generation and clearing pending discards every reply queued on the old link.
    // Subscriptions must be renewed after reconnecting.
    ++linkGeneration;
    pending.clear();
    heldPacket.reset();
    dropAtUs.reset();
    refreshStreams();
}

// Has no effect when already disconnected. Merged data is flushed before the LinkDrop emission, so
// the outbox shows the data ahead of the drop.
void SensorFirmware::Impl::dropLinkNow()
{
    if (!connected)
        return;
    flushMerged();
    Emission e;
    e.kind = Emission::Kind::LinkDrop;
    e.timeUs = nowUs;
    outbox.push_back(std::move(e));
    ++stats.linkDrops;
    linkDown();
}

// Counting is per rule object, keyed by its address. With every = 3, calls 3, 6, 9 fire. A random
// draw is taken only when the counter did not fire, and only if probability is positive.
bool SensorFirmware::Impl::hit(const FaultRule& rule)
{
    bool fire = false;
    if (rule.every > 0) {
        auto& n = ruleCounters[&rule];
        fire = (++n % rule.every) == 0;
    }
    if (!fire && rule.probability > 0.0)
        fire = std::uniform_real_distribution<double>(0.0, 1.0)(faultRng) < rule.probability;
    return fire;
}

// ---- air interface ---------------------------------------------------------

void SensorFirmware::Impl::notify(Characteristic characteristic, Bytes bytes)
{
    // Silent mode and a missing connection both discard the notification without counting it.
    if (faults.silent || !connected)
        return;
    // Notifications need the client's subscription, as on a real GATT server.
    bool allowed = characteristic == Characteristic::Data ? subscribedData : subscribedCommand;
    if (!allowed)
        return;
    Emission e;
    e.characteristic = characteristic;
    e.bytes = std::move(bytes);
    e.timeUs = nowUs;
    outbox.push_back(std::move(e));
    ++stats.notifications;
}

bool SensorFirmware::Impl::framed() const
{
    // The Command family always frames data; other families frame only once the notify mask has
    // the new-family bit set.
    return cfg.gatt == GattFamily::Command || (mask & feature::kNewFamily) != 0;
}

void SensorFirmware::Impl::pushFrame(Bytes frame)
{
    mergeBuffer.insert(mergeBuffer.end(), frame.begin(), frame.end());
    // mergeFrames of 0 is treated as 1, which flushes every frame on its own. With 3, three frames
    // are concatenated and then re-chunked together.
    if (++mergeCount >= std::max<std::uint32_t>(1, faults.mergeFrames))
        flushMerged();
}

void SensorFirmware::Impl::flushMerged()
{
    if (mergeBuffer.empty()) {
        mergeCount = 0;
        return;
    }
    // Chunks are at most the MTU payload (minimum 1), further capped by splitChunk. Example: 50
    // bytes with MTU 20 gives 20, 20, 10; with splitChunk 8 it gives six 8s and a 2.
    std::size_t chunk = std::max<std::size_t>(1, cfg.mtuPayload);
    if (faults.splitChunk > 0)
        chunk = std::min<std::size_t>(chunk, faults.splitChunk);
    for (std::size_t at = 0; at < mergeBuffer.size(); at += chunk) {
        std::size_t end = std::min(mergeBuffer.size(), at + chunk);
        notify(Characteristic::Data, Bytes(mergeBuffer.begin() + static_cast<std::ptrdiff_t>(at),
                                           mergeBuffer.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    mergeBuffer.clear();
    mergeCount = 0;
}

void SensorFirmware::Impl::sendReplyBytes(Bytes reply)
{
    ++stats.replies;
    // Subscription-family replies are notified on the command characteristic. They bypass the
    // merge buffer and all data faults.
    if (cfg.gatt == GattFamily::Subscription) {
        notify(Characteristic::Command, std::move(reply));
        return;
    }
    // Command family: a 0xAA frame in the shared stream, CRC-16 high byte first.
    Bytes frame{0xAA, static_cast<std::uint8_t>(reply.size())};
    frame.insert(frame.end(), reply.begin(), reply.end());
    // The CRC covers only the reply payload, not the 0xAA start byte or the length byte.
    std::uint16_t crc = crc16Modbus(reply.data(), reply.size());
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc));
    pushFrame(std::move(frame));
}

void SensorFirmware::Impl::sendDataPacket(Bytes packet)
{
    // Loss is checked first, so a lost packet is never duplicated or held for swapping.
    if (hit(faults.loss)) {
        ++stats.packetsLost;
        return;
    }
    bool twice = hit(faults.duplicate);
    // A held packet is released after the current one, which swaps the two. In this branch the
    // duplicate decision is ignored and no new swap is rolled. Example: A hits swap and is held; B
    // arrives; the air gets B then A.
    if (heldPacket) {
        Bytes held = std::move(*heldPacket);
        heldPacket.reset();
        putOnAir(packet);
        putOnAir(held);
        return;
    }
    if (hit(faults.swap)) {
        heldPacket = std::move(packet);
        return;
    }
    putOnAir(packet);
    if (twice)
        putOnAir(packet);
}

void SensorFirmware::Impl::putOnAir(const Bytes& packet)
{
    // Packets dropped here are not counted in packetsByType, which is indexed by the packet's
    // first byte.
    if (!connected || !subscribedData || packet.empty())
        return;
    ++stats.packetsByType[packet[0]];
    // Unframed packets go straight to notify as one notification each, skipping noise, checksum
    // and merging.
    if (!framed()) {
        notify(Characteristic::Data, packet);
        return;
    }
    Bytes frame;
    if (hit(faults.noise)) {
        // Garbage between frames; start bytes are left out so the noise
        // never looks like the beginning of a frame.
        std::uniform_int_distribution<int> byte(0, 255);
        for (std::uint32_t i = 0; i < faults.noiseBytes; ++i) {
            int b;
            do
                b = byte(faultRng);
            while (b == 0x55 || b == 0xAA);
            frame.push_back(static_cast<std::uint8_t>(b));
        }
    }
    frame.push_back(0x55);
    frame.push_back(static_cast<std::uint8_t>(packet.size()));
    frame.insert(frame.end(), packet.begin(), packet.end());
    // Command family appends CRC-16 high byte first; other framed families append a single CRC-8
    // byte.
    if (cfg.gatt == GattFamily::Command) {
        std::uint16_t crc = crc16Modbus(packet.data(), packet.size());
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        frame.push_back(static_cast<std::uint8_t>(crc));
    } else {
        frame.push_back(crc8(packet.data(), packet.size()));
    }
    if (hit(faults.badCheck))
        frame.back() ^= 0xFF;
    pushFrame(std::move(frame));
}

// ---- SensorFirmware --------------------------------------------------------

SensorFirmware::SensorFirmware(SensorModel model, std::uint64_t seed)
    : initial_(model), impl_(std::make_unique<Impl>(model, seed))
{
}

// Defined here, where Impl is a complete type, so the unique_ptr can destroy it.
SensorFirmware::~SensorFirmware() = default;

SensorModel SensorFirmware::config() const
{
    std::lock_guard lock(mutex_);
    // Returns the live model, including battery and MTU changes made after construction.
    return impl_->cfg;
}

void SensorFirmware::setTap(Sink tap)
{
    std::lock_guard lock(mutex_);
    tap_ = std::move(tap);
}

void SensorFirmware::setSink(Sink sink)
{
    {
        std::lock_guard lock(mutex_);
        sink_ = std::move(sink);
    }
    // Flushing right away delivers emissions that queued up before a sink existed.
    flush();
}

// Lets callers without a sink take the queued emissions directly. Anything taken here is not seen
// by the tap.
std::vector<Emission> SensorFirmware::drain()
{
    std::lock_guard lock(mutex_);
    std::vector<Emission> out(std::make_move_iterator(impl_->outbox.begin()),
                              std::make_move_iterator(impl_->outbox.end()));
    impl_->outbox.clear();
    return out;
}

void SensorFirmware::flush()
{
    // One thread at a time hands the outbox to the sink, outside the lock, in
    // order; a sink that calls back in only adds to the outbox.
    Sink sink;
    {
        std::lock_guard lock(mutex_);
        // A sink that calls back into the firmware reaches this point with flushing_ set and
        // returns. The running loop then picks up whatever that call queued.
        if (flushing_ || !sink_)
            return;
        flushing_ = true;
        sink = sink_;
    }
    for (;;) {
        Emission e;
        Sink tap;
        {
            std::lock_guard lock(mutex_);
            // Clearing the sink stops delivery, and the rest stays queued. Replacing it mid-loop
            // does not switch sinks, because the copy taken above is used until the loop ends.
            if (impl_->outbox.empty() || !sink_) {
                flushing_ = false;
                return;
            }
            e = std::move(impl_->outbox.front());
            impl_->outbox.pop_front();
            // The tap is read again for each emission and sees it before the sink does.
            tap = tap_;
        }
        if (tap)
            tap(e);
        sink(e);
    }
}

void SensorFirmware::connect()
{
    {
        std::lock_guard lock(mutex_);
        auto& d = *impl_;
        // Connecting twice is a no-op. Both subscriptions start off, because linkDown cleared
        // them.
        if (d.connected)
            return;
        d.connected = true;
        d.trace.push_back({TraceEntry::Kind::Connect, Characteristic::Command, {}, d.nowUs});
    }
    flush();
}

void SensorFirmware::disconnect()
{
    {
        std::lock_guard lock(mutex_);
        auto& d = *impl_;
        if (!d.connected)
            return;
        // A host disconnect is recorded in the trace but emits no LinkDrop; dropLink does the
        // reverse.
        d.trace.push_back({TraceEntry::Kind::Disconnect, Characteristic::Command, {}, d.nowUs});
        d.linkDown();
    }
    flush();
}

bool SensorFirmware::connected() const
{
    std::lock_guard lock(mutex_);
    return impl_->connected;
}

void SensorFirmware::dropLink()
{
    {
        std::lock_guard lock(mutex_);
        impl_->dropLinkNow();
    }
    flush();
}

std::optional<Characteristic> SensorFirmware::characteristicFor(const std::string& uuid) const
{
    // Lookup uses the model given at construction, so later config changes do not alter UUID
    // mapping.
    if (uuid == initial_.commandUuid())
        return Characteristic::Command;
    if (uuid == initial_.dataUuid())
        return Characteristic::Data;
    return std::nullopt;
}

void SensorFirmware::write(Characteristic characteristic, const Bytes& value)
{
    {
        std::lock_guard lock(mutex_);
        auto& d = *impl_;
        // Every write is traced, even while disconnected or empty, so commandsReceived includes
        // those writes.
        d.trace.push_back({TraceEntry::Kind::Write, characteristic, value, d.nowUs});
        // The data characteristic only notifies; writes to it are ignored.
        if (d.connected && characteristic == Characteristic::Command && !value.empty())
            d.onCommand(value);
        // Flushing here sends reply frames out within this call instead of leaving them to wait
        // for the merge count.
        d.flushMerged();
    }
    flush();
}

bool SensorFirmware::write(const std::string& characteristicUuid, const Bytes& value)
{
    auto c = characteristicFor(characteristicUuid);
    // An unknown UUID is rejected without being traced.
    if (!c)
        return false;
    write(*c, value);
    return true;
}

void SensorFirmware::setSubscribed(Characteristic characteristic, bool on)
{
    {
        std::lock_guard lock(mutex_);
        auto& d = *impl_;
        d.trace.push_back({on ? TraceEntry::Kind::Subscribe : TraceEntry::Kind::Unsubscribe, characteristic, {},
                           d.nowUs});
        // The request is always traced, but subscription state changes only while connected.
        if (d.connected) {
            (characteristic == Characteristic::Data ? d.subscribedData : d.subscribedCommand) = on;
            // Unsubscribing from data discards a packet held for swapping, so it never appears
            // after a later subscribe.
            if (characteristic == Characteristic::Data && !on)
                d.heldPacket.reset();
            d.refreshStreams();
        }
        d.flushMerged();
    }
    flush();
}

bool SensorFirmware::setSubscribed(const std::string& characteristicUuid, bool on)
{
    auto c = characteristicFor(characteristicUuid);
    if (!c)
        return false;
    setSubscribed(*c, on);
    return true;
}

bool SensorFirmware::subscribed(Characteristic characteristic) const
{
    std::lock_guard lock(mutex_);
    return characteristic == Characteristic::Data ? impl_->subscribedData : impl_->subscribedCommand;
}

void SensorFirmware::advanceUs(std::uint64_t us)
{
    {
        std::lock_guard lock(mutex_);
        // Unlike advanceTo, a zero step still runs events due at the current time.
        impl_->runUntil(impl_->nowUs + us);
    }
    flush();
}

void SensorFirmware::advanceTo(std::uint64_t us)
{
    {
        std::lock_guard lock(mutex_);
        // Targets at or behind the clock are ignored, which keeps the clock from moving backwards.
        if (us <= impl_->nowUs)
            return;
        impl_->runUntil(us);
    }
    flush();
}

std::uint64_t SensorFirmware::nowUs() const
{
    std::lock_guard lock(mutex_);
    return impl_->nowUs;
}

void SensorFirmware::setCommandBehaviour(std::uint8_t code, CommandBehaviour behaviour)
{
    std::lock_guard lock(mutex_);
    // One behaviour per command code; setting a code again replaces its behaviour.
    impl_->behaviours[code] = std::move(behaviour);
}

void SensorFirmware::clearCommandBehaviours()
{
    std::lock_guard lock(mutex_);
    impl_->behaviours.clear();
}

void SensorFirmware::setReplyDelayMs(std::uint32_t ms)
{
    std::lock_guard lock(mutex_);
    impl_->replyDelayMs = ms;
}

void SensorFirmware::setStreamFaults(const StreamFaults& faults)
{
    std::lock_guard lock(mutex_);
    auto& d = *impl_;
    d.faults = faults;
    // Resetting counters restarts every "every N" rule from zero. The drop is armed relative to
    // the current time only during an active session: at 2,000,000 µs with 1500 ms, it fires at
    // 3,500,000 µs.
    d.ruleCounters.clear();
    if (d.sessionActive && faults.dropLinkAfterMs >= 0)
        d.dropAtUs = d.nowUs + static_cast<std::uint64_t>(faults.dropLinkAfterMs) * 1000;
}

StreamFaults SensorFirmware::streamFaults() const
{
    std::lock_guard lock(mutex_);
    return impl_->faults;
}

void SensorFirmware::setBattery(int level)
{
    std::lock_guard lock(mutex_);
    impl_->cfg.battery = level;
    // Clearing the script makes the fixed level stick.
    impl_->batteryScript.clear();
}

void SensorFirmware::scriptBattery(std::vector<int> levels)
{
    std::lock_guard lock(mutex_);
    impl_->batteryScript.assign(levels.begin(), levels.end());
}

void SensorFirmware::setMtuPayload(std::uint16_t bytes)
{
    std::lock_guard lock(mutex_);
    impl_->cfg.mtuPayload = bytes;
}

namespace {
// Pairs a knob name with a function that applies a numeric value to the Impl.
struct KnobSetter {
    const char* name;
    void (*apply)(SensorFirmware::Impl&, double);
};

std::uint32_t u32(double v)
{
    // Zero and negative values become 0, and fractions truncate, so 2.9 gives 2.
    return v <= 0 ? 0u : static_cast<std::uint32_t>(v);
}

// The lambdas capture nothing, so they convert to the plain function pointer KnobSetter stores.
#define SIM_KNOB(n, body) KnobSetter{n, [](SensorFirmware::Impl& d, double v) { body; }}
const KnobSetter kKnobs[] = {
    SIM_KNOB("reply_delay_ms", d.replyDelayMs = u32(v)),
    SIM_KNOB("loss_every", d.faults.loss.every = u32(v)),
    SIM_KNOB("loss_probability", d.faults.loss.probability = v),
    SIM_KNOB("duplicate_every", d.faults.duplicate.every = u32(v)),
    SIM_KNOB("duplicate_probability", d.faults.duplicate.probability = v),
    SIM_KNOB("swap_every", d.faults.swap.every = u32(v)),
    SIM_KNOB("swap_probability", d.faults.swap.probability = v),
    SIM_KNOB("index_gap_every", d.faults.indexGapEvery = u32(v)),
    SIM_KNOB("index_gap_size", d.faults.indexGapSize = u32(v)),
    SIM_KNOB("split_chunk", d.faults.splitChunk = u32(v)),
    SIM_KNOB("merge_frames", d.faults.mergeFrames = std::max<std::uint32_t>(1, u32(v))),
    SIM_KNOB("noise_every", d.faults.noise.every = u32(v)),
    SIM_KNOB("noise_probability", d.faults.noise.probability = v),
    SIM_KNOB("noise_bytes", d.faults.noiseBytes = u32(v)),
    SIM_KNOB("bad_check_every", d.faults.badCheck.every = u32(v)),
    SIM_KNOB("bad_check_probability", d.faults.badCheck.probability = v),
    SIM_KNOB("drop_link_after_ms",
             d.faults.dropLinkAfterMs = static_cast<std::int64_t>(v);
             if (d.sessionActive && v >= 0) d.dropAtUs = d.nowUs + static_cast<std::uint64_t>(v) * 1000),
    SIM_KNOB("silent", d.faults.silent = v != 0),
    SIM_KNOB("dead_command_path", d.faults.deadCommandPath = v != 0),
    SIM_KNOB("first_packet_delay_ms", d.faults.firstPacketDelayMs = u32(v)),
    SIM_KNOB("initial_index", d.faults.initialIndex = u32(v)),
    SIM_KNOB("battery", d.cfg.battery = static_cast<int>(v); d.batteryScript.clear()),
    SIM_KNOB("mtu_payload", d.cfg.mtuPayload = static_cast<std::uint16_t>(u32(v))),
};
#undef SIM_KNOB
} // namespace

bool SensorFirmware::setKnob(std::string_view name, double value)
{
    std::lock_guard lock(mutex_);
    for (const auto& k : kKnobs) {
        if (name == k.name) {
            k.apply(*impl_, value);
            // The drop knob keeps the rule counters, so arming a drop does not restart "every N"
            // counts.
            if (name != "drop_link_after_ms")
                impl_->ruleCounters.clear();
            return true;
        }
    }
    // Unknown names leave the state unchanged and report false.
    return false;
}

std::vector<std::string> SensorFirmware::knobNames()
{
    std::vector<std::string> names;
    // Names come back in table order.
    for (const auto& k : kKnobs)
        names.emplace_back(k.name);
    return names;
}

std::vector<TraceEntry> SensorFirmware::trace() const
{
    std::lock_guard lock(mutex_);
    return impl_->trace;
}

std::vector<Bytes> SensorFirmware::commandsReceived() const
{
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    for (const auto& t : impl_->trace)
        if (t.kind == TraceEntry::Kind::Write && t.characteristic == Characteristic::Command)
            out.push_back(t.bytes);
    return out;
}

void SensorFirmware::clearTrace()
{
    std::lock_guard lock(mutex_);
    impl_->trace.clear();
}

bool SensorFirmware::streaming() const
{
    std::lock_guard lock(mutex_);
    // True if any stream is running.
    for (const auto& s : impl_->streams)
        if (s.running)
            return true;
    return false;
}

std::uint32_t SensorFirmware::notifyMask() const
{
    std::lock_guard lock(mutex_);
    return impl_->mask;
}

std::uint8_t SensorFirmware::functionSwitch() const
{
    std::lock_guard lock(mutex_);
    return impl_->functionSwitch;
}

bool SensorFirmware::framedData() const
{
    std::lock_guard lock(mutex_);
    return impl_->framed();
}

FirmwareStats SensorFirmware::stats() const
{
    std::lock_guard lock(mutex_);
    return impl_->stats;
}

// ---- RealTimeDriver --------------------------------------------------------

struct RealTimeDriver::State {
    // The thread holds State through its own shared_ptr, so the state outlives the driver object
    // until the thread exits.
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    struct Entry {
        // origin and originUs map elapsed wall time onto the firmware's clock from the moment it
        // was added.
        std::shared_ptr<SensorFirmware> firmware;
        std::chrono::steady_clock::time_point origin;
        std::uint64_t originUs;
    };
    std::vector<Entry> entries;
    sensor::OwnedThread thread;
};

RealTimeDriver::RealTimeDriver(std::chrono::milliseconds tick) : state_(std::make_shared<State>())
{
    auto state = state_;
    state_->thread = sensor::OwnedThread([state, tick] {
        std::unique_lock lock(state->mutex);
        while (!state->stopping) {
            // Wakes after each tick, or at once when stop sets stopping.
            state->cv.wait_for(lock, tick, [&] { return state->stopping; });
            if (state->stopping)
                break;
            // Copying the entries lets firmware advance without the driver mutex held, so add,
            // remove and sink callbacks can take it. A firmware removed meanwhile may be advanced
            // once more; the shared_ptr copy keeps it alive.
            auto entries = state->entries;
            lock.unlock();
            auto now = std::chrono::steady_clock::now();
            for (auto& e : entries) {
                auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - e.origin).count();
                // Example: a firmware added at 1,000,000 µs and reached 250 ms later is advanced
                // to 1,250,000 µs. If it was already advanced further by hand, advanceTo ignores
                // the target.
                e.firmware->advanceTo(e.originUs + static_cast<std::uint64_t>(elapsed));
            }
            lock.lock();
        }
    });
}

RealTimeDriver::~RealTimeDriver()
{
    stop();
}

void RealTimeDriver::add(std::shared_ptr<SensorFirmware> firmware)
{
    std::lock_guard lock(state_->mutex);
    // The firmware's mutex is taken while the driver mutex is held.
    auto originUs = firmware->nowUs();
    state_->entries.push_back({std::move(firmware), std::chrono::steady_clock::now(), originUs});
}

void RealTimeDriver::remove(const SensorFirmware* firmware)
{
    std::lock_guard lock(state_->mutex);
    auto& v = state_->entries;
    // Matching is by raw pointer identity.
    v.erase(std::remove_if(v.begin(), v.end(), [&](const State::Entry& e) { return e.firmware.get() == firmware; }),
            v.end());
}

void RealTimeDriver::stop()
{
    {
        std::lock_guard lock(state_->mutex);
        // Setting the flag under the mutex before notifying ensures the wait predicate sees it and
        // no wakeup is missed.
        state_->stopping = true;
    }
    state_->cv.notify_all();
    if (state_->thread.joinable()) {
        // Called from the driver thread itself, for example from a sink during advanceTo, the
        // thread detaches instead of joining itself. A second stop finds the thread not joinable
        // and skips both.
        if (state_->thread.get_id() == std::this_thread::get_id())
            state_->thread.detach();
        else
            state_->thread.join();
    }
}

} // namespace sim
