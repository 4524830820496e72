#pragma once
// sim::SensorFirmware: the device side of the sensor protocol, transport-neutral.
//
// The transport (the simulated radio, a Python peripheral through the C
// interface, or a test) hands it link events, writes and subscription
// changes, and advances its clock; the firmware answers with emissions
// (notifications, or a request to drop the link) through a sink, or queues
// them for drain() when no sink is set. Time is the firmware's own clock in
// microseconds: tests step it, RealTimeDriver runs it against the steady clock.
//
// Thread-safe: every public member may be called from any thread. The sink is
// never called with the firmware's lock held, so it may call back into the
// firmware; emissions reach it in order.
#include "SensorModel.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

enum class Characteristic { Command, Data };

struct Emission {
    enum class Kind { Notify, LinkDrop };
    Kind kind = Kind::Notify;
    Characteristic characteristic = Characteristic::Data;
    Bytes bytes;
    std::uint64_t timeUs = 0;
};

// What the firmware received, for asserting the host's command traces.
struct TraceEntry {
    enum class Kind { Write, Subscribe, Unsubscribe, Connect, Disconnect };
    Kind kind = Kind::Write;
    Characteristic characteristic = Characteristic::Command;
    Bytes bytes;
    std::uint64_t timeUs = 0;
};

// Per-command reply behaviour. The default answers as the device would.
struct CommandBehaviour {
    std::optional<std::uint8_t> status;   // non-zero: the command is refused with this status, nothing applied
    std::uint32_t delayMs = 0;            // reply this much later (a late reply when above the host's timeout)
    bool noReply = false;                 // the command takes effect but is never answered
    std::optional<std::uint8_t> echoCode; // echo another command code
    int lengthDelta = 0;                  // > 0 appends zero bytes to the payload, < 0 cuts bytes off its end
    std::optional<Bytes> payload;         // replaces the payload
    int parts = 1;                        // > 1: send the payload as a multi-part reply of this many parts
    std::uint32_t partGapMs = 0;          // time between parts
    int remaining = -1;                   // applies to this many commands of the code, then lapses; -1 = always
};

// Deterministic (every Nth) and random (probability) triggers of one fault.
struct FaultRule {
    std::uint32_t every = 0;
    double probability = 0.0;
};

struct StreamFaults {
    FaultRule loss;          // data packet not sent (its index is used up)
    FaultRule duplicate;     // data packet sent twice
    FaultRule swap;          // data packet held back and sent after the next one
    std::uint32_t indexGapEvery = 0; // per stream: every Nth packet skips indexGapSize indices
    std::uint32_t indexGapSize = 1;
    // Framed streams only (command family; subscription family with bit 31):
    std::uint32_t splitChunk = 0;  // cut every notification into chunks of at most this many bytes
    std::uint32_t mergeFrames = 1; // put up to this many frames into one notification
    FaultRule noise;               // garbage bytes before a data frame
    std::uint32_t noiseBytes = 3;
    FaultRule badCheck;            // data frame with a corrupted check byte
    // Link:
    std::int64_t dropLinkAfterMs = -1; // drop the link this long after streaming starts (once)
    bool silent = false;               // nothing is ever notified
    bool deadCommandPath = false;      // commands are ignored (no effect, no reply); data keeps flowing
    std::uint32_t firstPacketDelayMs = 0; // extra wait before the first data packet of a streaming session
    std::uint32_t initialIndex = 0;       // packet index of the first packet of each stream
};

struct FirmwareStats {
    std::map<std::uint8_t, std::uint64_t> packetsByType; // data packets put on the air, by type
    std::uint64_t packetsLost = 0;
    std::uint64_t notifications = 0;
    std::uint64_t replies = 0;
    std::uint64_t linkDrops = 0;
};

class SensorFirmware {
public:
    using Sink = std::function<void(const Emission&)>;

    explicit SensorFirmware(SensorModel model, std::uint64_t seed = 1);
    ~SensorFirmware();
    SensorFirmware(const SensorFirmware&) = delete;
    SensorFirmware& operator=(const SensorFirmware&) = delete;

    const SensorModel& model() const { return initial_; }
    // The configuration as the host has left it (rates, masks, ...).
    SensorModel config() const;

    // Emission output. Without a sink emissions queue up for drain().
    void setSink(Sink sink);
    // Sees every emission the sink gets, just before it (tests read what
    // went on the air as their oracle). Called outside the firmware's lock.
    void setTap(Sink tap);
    std::vector<Emission> drain();

    // Link. A dropped or disconnected link forgets subscriptions, stops
    // streaming and loses replies still pending; the configuration stays.
    void connect();
    void disconnect();
    bool connected() const;
    // Makes the device drop the link now (emits a LinkDrop).
    void dropLink();

    // GATT. Unknown UUIDs are refused (false).
    void write(Characteristic characteristic, const Bytes& value);
    bool write(const std::string& characteristicUuid, const Bytes& value);
    void setSubscribed(Characteristic characteristic, bool on);
    bool setSubscribed(const std::string& characteristicUuid, bool on);
    bool subscribed(Characteristic characteristic) const;
    std::optional<Characteristic> characteristicFor(const std::string& uuid) const;

    // Clock.
    void advanceUs(std::uint64_t us);
    void advanceMs(std::uint64_t ms) { advanceUs(ms * 1000); }
    void advanceTo(std::uint64_t us); // no-op when us is not ahead
    std::uint64_t nowUs() const;

    // Knobs.
    void setCommandBehaviour(std::uint8_t code, CommandBehaviour behaviour);
    void clearCommandBehaviours();
    void setReplyDelayMs(std::uint32_t ms); // every reply, before per-command delays
    void setStreamFaults(const StreamFaults& faults);
    StreamFaults streamFaults() const;
    void setBattery(int level);
    // Each GET_BATTERY_LEVEL answers the next level; the last one stays.
    void scriptBattery(std::vector<int> levels);
    void setMtuPayload(std::uint16_t bytes);
    // Name/value access to the numeric knobs (for the C interface); false for an unknown name.
    bool setKnob(std::string_view name, double value);
    static std::vector<std::string> knobNames();

    // Observation.
    std::vector<TraceEntry> trace() const;
    std::vector<Bytes> commandsReceived() const; // the bytes of every command-characteristic write, in order
    void clearTrace();
    bool streaming() const;            // some stream is running
    std::uint32_t notifyMask() const;  // last mask of SET_DATA_NOTIF_SWITCH (or the power-on default)
    std::uint8_t functionSwitch() const;
    bool framedData() const;           // data travels in frames with a check
    FirmwareStats stats() const;

    struct Impl;

private:
    void flush();

    SensorModel initial_;
    std::unique_ptr<Impl> impl_;
    mutable std::mutex mutex_;
    Sink sink_;
    Sink tap_;
    bool flushing_ = false;
};

// Runs firmwares in real time: a thread advances each one to the steady
// clock every tick. Stops and joins in its destructor.
class RealTimeDriver {
public:
    explicit RealTimeDriver(std::chrono::milliseconds tick = std::chrono::milliseconds(2));
    ~RealTimeDriver();
    RealTimeDriver(const RealTimeDriver&) = delete;
    RealTimeDriver& operator=(const RealTimeDriver&) = delete;

    void add(std::shared_ptr<SensorFirmware> firmware);
    void remove(const SensorFirmware* firmware);
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace sim
