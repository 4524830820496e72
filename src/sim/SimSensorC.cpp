/*
 * Puts a C interface over one sim::SensorFirmware per opaque sim_sensor handle. Most entry points
 * check the handle for null and run the firmware call inside guarded, so an exception becomes a
 * fallback return value instead of crossing the C boundary. Firmware output reaches the caller
 * only through sim_sensor_next_emission: pull moves freshly drained emissions into the handle's
 * pending deque under its mutex, and the oldest is copied out and popped only when the caller's
 * buffer can hold it. Returned texts point into the model or into never-destroyed statics.
 * Recorded command writes are copied out with the same size protocol as emissions.
 */
#include "SimSensorC.h"

#include "SensorFirmware.h"
#include "threads/NeverDestroyed.h"

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

// Emissions drained from the firmware but not yet handed to the caller wait in pending across
// calls. An emission refused for a small buffer therefore stays first in line.
struct sim_sensor {
    explicit sim_sensor(const sim::SensorModel& model, std::uint64_t seed) : firmware(model, seed) {}
    sim::SensorFirmware firmware;
    std::mutex mutex; // guards `pending`
    std::deque<sim::Emission> pending;
};

namespace {
// fallback has the type f returns, so lambdas wrapping a void firmware call return 0 only to
// satisfy this template.
template <typename F>
auto guarded(F f, decltype(f()) fallback) noexcept -> decltype(f())
{
    try {
        return f();
    } catch (...) {
        return fallback;
    }
}

// Any value other than SIM_CHAR_COMMAND maps to Data, so callers run validChar first.
sim::Characteristic toChar(int c)
{
    return c == SIM_CHAR_COMMAND ? sim::Characteristic::Command : sim::Characteristic::Data;
}

bool validChar(int c)
{
    return c == SIM_CHAR_COMMAND || c == SIM_CHAR_DATA;
}

void pull(sim_sensor* s)
{
    // The drain runs before the lock is taken, so firmware work never runs while the pending mutex
    // is held.
    auto fresh = s->firmware.drain();
    std::lock_guard lock(s->mutex);
    for (auto& e : fresh)
        s->pending.push_back(std::move(e));
}

// The needed size is written even on failure, so the caller can grow its buffer and retry. For
// example, 5 bytes with capacity 4 sets *size to 5 and returns -5. An empty payload returns 1 even
// with a null buffer.
int copyOut(const sim::Bytes& bytes, std::uint8_t* buffer, std::size_t capacity, std::size_t* size)
{
    if (size)
        *size = bytes.size();
    if (bytes.size() > capacity || (!buffer && !bytes.empty()))
        return -static_cast<int>(bytes.size() == 0 ? 1 : bytes.size());
    if (!bytes.empty())
        std::memcpy(buffer, bytes.data(), bytes.size());
    return 1;
}
} // namespace

extern "C" {

sim_sensor* sim_sensor_create(const char* model_key, uint64_t seed)
{
    if (!model_key)
        return nullptr;
    // An exception thrown while looking up the model or constructing the sensor makes this return
    // nullptr, the same as a null key.
    return guarded([&]() -> sim_sensor* { return new sim_sensor(sim::models::byKey(model_key), seed); }, nullptr);
}

void sim_sensor_destroy(sim_sensor* sensor)
{
    delete sensor;
}

const char* sim_sensor_model_keys(void)
{
    // Built on the first call and never destroyed, so the pointer stays valid until exit. Every
    // key, including the last, ends with a newline.
    static const sensor::NeverDestroyed<std::string> keys([] {
        std::string s;
        for (const auto& m : sim::models::all())
            s += m.key + "\n";
        return s;
    }());
    return keys->c_str();
}

const char* sim_sensor_name(const sim_sensor* sensor)
{
    return sensor ? sensor->firmware.model().name.c_str() : nullptr;
}

const char* sim_sensor_uuid(const sim_sensor* sensor, int which)
{
    if (!sensor)
        return nullptr;
    const auto& m = sensor->firmware.model();
    switch (which) {
    case SIM_UUID_SERVICE: return m.serviceUuid();
    case SIM_UUID_COMMAND: return m.commandUuid();
    case SIM_UUID_DATA: return m.dataUuid();
    // This one UUID is fixed and does not depend on the sensor's model.
    case SIM_UUID_SCAN_SERVICE: return sim::uuid::kCommandFamilyService;
    default: return nullptr;
    }
}

const char* sim_sensor_text(const sim_sensor* sensor, int which)
{
    if (!sensor)
        return nullptr;
    const auto& m = sensor->firmware.model();
    switch (which) {
    case SIM_TEXT_MODEL_NUMBER: return m.modelNumber.c_str();
    case SIM_TEXT_SERIAL_NUMBER: return m.serialNumber.c_str();
    case SIM_TEXT_FIRMWARE_REVISION: return m.firmwareRevision.c_str();
    case SIM_TEXT_MANUFACTURER: return m.manufacturer.c_str();
    default: return nullptr;
    }
}

int sim_sensor_battery(const sim_sensor* sensor)
{
    // -1 covers both a null handle and an exception while reading the config.
    return sensor ? guarded([&] { return sensor->firmware.config().battery; }, -1) : -1;
}

void sim_sensor_drop_link(sim_sensor* sensor)
{
    if (sensor)
        guarded([&] { sensor->firmware.dropLink(); return 0; }, 0);
}

void sim_sensor_set_connected(sim_sensor* sensor, int connected)
{
    if (!sensor)
        return;
    guarded([&] {
        if (connected)
            sensor->firmware.connect();
        else
            sensor->firmware.disconnect();
        return 0;
    }, 0);
}

int sim_sensor_write(sim_sensor* sensor, int characteristic, const uint8_t* data, size_t size)
{
    // Null data is accepted only when size is zero; the write then carries an empty byte string.
    if (!sensor || !validChar(characteristic) || (!data && size))
        return -1;
    return guarded([&] {
        sensor->firmware.write(toChar(characteristic), sim::Bytes(data, data + size));
        return 0;
    }, -1);
}

int sim_sensor_write_uuid(sim_sensor* sensor, const char* uuid, const uint8_t* data, size_t size)
{
    if (!sensor || !uuid || (!data && size))
        return -1;
    // Besides bad arguments and exceptions, this returns -1 when the firmware's write by UUID
    // reports false.
    return guarded([&] { return sensor->firmware.write(std::string(uuid), sim::Bytes(data, data + size)) ? 0 : -1; },
                   -1);
}

int sim_sensor_subscribe(sim_sensor* sensor, int characteristic, int on)
{
    if (!sensor || !validChar(characteristic))
        return -1;
    return guarded([&] {
        sensor->firmware.setSubscribed(toChar(characteristic), on != 0);
        return 0;
    }, -1);
}

int sim_sensor_subscribe_uuid(sim_sensor* sensor, const char* uuid, int on)
{
    if (!sensor || !uuid)
        return -1;
    return guarded([&] { return sensor->firmware.setSubscribed(std::string(uuid), on != 0) ? 0 : -1; }, -1);
}

void sim_sensor_step_ms(sim_sensor* sensor, uint64_t ms)
{
    if (sensor)
        guarded([&] { sensor->firmware.advanceMs(ms); return 0; }, 0);
}

void sim_sensor_step_us(sim_sensor* sensor, uint64_t us)
{
    if (sensor)
        guarded([&] { sensor->firmware.advanceUs(us); return 0; }, 0);
}

uint64_t sim_sensor_now_us(const sim_sensor* sensor)
{
    return sensor ? sensor->firmware.nowUs() : 0;
}

int sim_sensor_next_emission(sim_sensor* sensor, int* kind, int* characteristic, uint64_t* time_us, uint8_t* buffer,
                             size_t capacity, size_t* size)
{
    if (!sensor)
        return 0;
    return guarded([&] {
        // The firmware is drained on every poll, so the caller sees emissions produced since the
        // last step without a separate call.
        pull(sensor);
        std::lock_guard lock(sensor->mutex);
        if (sensor->pending.empty())
            return 0;
        const auto& e = sensor->pending.front();
        // The copy runs before any other output is set. On failure only *size changes, and the
        // emission stays queued.
        int rc = copyOut(e.bytes, buffer, capacity, size);
        if (rc < 0)
            return rc;
        if (kind)
            *kind = e.kind == sim::Emission::Kind::LinkDrop ? SIM_EMIT_LINK_DROP : SIM_EMIT_NOTIFY;
        if (characteristic)
            *characteristic = e.characteristic == sim::Characteristic::Command ? SIM_CHAR_COMMAND : SIM_CHAR_DATA;
        if (time_us)
            *time_us = e.timeUs;
        // The emission is popped only after every requested output has been filled.
        sensor->pending.pop_front();
        return 1;
    }, 0);
}

int sim_sensor_set_knob(sim_sensor* sensor, const char* name, double value)
{
    if (!sensor || !name)
        return -1;
    return guarded([&] { return sensor->firmware.setKnob(name, value) ? 0 : -1; }, -1);
}

const char* sim_sensor_knob_names(void)
{
    static const sensor::NeverDestroyed<std::string> names([] {
        std::string s;
        for (const auto& n : sim::SensorFirmware::knobNames())
            s += n + "\n";
        return s;
    }());
    return names->c_str();
}

int sim_sensor_set_command_reply(sim_sensor* sensor, uint8_t code, int status, uint32_t delay_ms, int no_reply,
                                 int echo_code, int length_delta, int parts, uint32_t part_gap_ms, int times)
{
    if (!sensor)
        return -1;
    // Fields left unset keep CommandBehaviour's defaults: a negative status or echo_code leaves
    // the matching field untouched.
    sim::CommandBehaviour b;
    if (status >= 0)
        b.status = static_cast<std::uint8_t>(status);
    b.delayMs = delay_ms;
    b.noReply = no_reply != 0;
    if (echo_code >= 0)
        b.echoCode = static_cast<std::uint8_t>(echo_code);
    b.lengthDelta = length_delta;
    // A reply is sent in at least one part. For example, parts of 0 or -3 become 1.
    b.parts = parts < 1 ? 1 : parts;
    b.partGapMs = part_gap_ms;
    b.remaining = times;
    return guarded([&] {
        sensor->firmware.setCommandBehaviour(code, b);
        return 0;
    }, -1);
}

void sim_sensor_clear_command_replies(sim_sensor* sensor)
{
    // This call runs without guarded.
    if (sensor)
        sensor->firmware.clearCommandBehaviours();
}

void sim_sensor_script_battery(sim_sensor* sensor, const int* levels, size_t count)
{
    if (!sensor || (!levels && count))
        return;
    guarded([&] {
        sensor->firmware.scriptBattery(std::vector<int>(levels, levels + count));
        return 0;
    }, 0);
}

size_t sim_sensor_command_count(const sim_sensor* sensor)
{
    return sensor ? guarded([&] { return sensor->firmware.commandsReceived().size(); }, std::size_t{0}) : 0;
}

int sim_sensor_command_at(const sim_sensor* sensor, size_t index, uint8_t* buffer, size_t capacity, size_t* size)
{
    if (!sensor)
        return 0;
    return guarded([&] {
        // auto holds a copy of the received commands, so the index is checked against that copy.
        auto all = sensor->firmware.commandsReceived();
        // An index past the end returns 0, the same as an empty emission queue.
        if (index >= all.size())
            return 0;
        return copyOut(all[index], buffer, capacity, size);
    }, 0);
}

} // extern "C"
