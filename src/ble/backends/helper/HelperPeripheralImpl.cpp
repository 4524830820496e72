/*
 * Maps each remote device onto frames sent to the shared helper process. Requests put a fresh u32
 * id first, then the device address and any service and characteristic names. Each request then
 * waits, within a bound from the process-wide timings, for an answer of the expected type.
 * Fire-and-forget frames (disconnect, write command) carry no id. Events come back on the helper's
 * reader thread through the address-keyed registry that create fills. The base class keeps the
 * GATT tree, the subscriptions and the disconnect wait.
 */
#include "HelperPeripheralImpl.h"

#include <optional>

#include "FailureTexts.h"
#include "FrameReader.h"
#include "FrameTypes.h"
#include "FrameWriter.h"
#include "HelperProcess.h"
#include "locks/CheckedMutex.h"

namespace SensorBLE {

namespace {

// Shared by every helper peripheral and read under the mutex at each request, so new bounds from a
// test apply from the next request on.
sensor::Mutex g_timings_mutex{"HelperPeripheralImpl.g_timings_mutex"};
HelperPeripheralImpl::Timings g_timings;

HelperProcess& helper() { return HelperProcess::instance(); }

std::uint8_t code(FrameType type) { return static_cast<std::uint8_t>(type); }

// The answer after the request id when one of the `expected` type came in time.
std::optional<FrameReader> ask(FrameType type, FrameWriter& payload, std::uint32_t id, int timeout_ms,
                               FrameType expected) {
    std::uint8_t answer_type = 0;
    std::vector<std::uint8_t> answer;
    // A timeout or a failed send gives no reader; the helper process has already stripped the id,
    // so the reader starts at the answer's own fields.
    if (!helper().request(code(type), payload.bytes(), id, timeout_ms, answer_type, answer)) return std::nullopt;
    // An answer whose type differs from the expected one counts as no answer.
    if (answer_type != code(expected)) return std::nullopt;
    return FrameReader(std::move(answer));
}

}  // namespace

std::string text_helper_start_failed() { return "Failed to start the quasset process."; }

void HelperPeripheralImpl::set_timings_for_testing(const Timings& timings) {
    std::lock_guard lock(g_timings_mutex);
    g_timings = timings;
}

HelperPeripheralImpl::Timings HelperPeripheralImpl::timings() {
    std::lock_guard lock(g_timings_mutex);
    return g_timings;
}

std::shared_ptr<HelperPeripheralImpl> HelperPeripheralImpl::create(AdvertisementRecord record) {
    // Copied first, because record is moved into the peripheral on the next line.
    const std::string address = record.address;
    // Token is private, so only this class can name it, while make_shared can still reach the
    // public constructor.
    auto peripheral = std::make_shared<HelperPeripheralImpl>(Token{}, std::move(record));
    // Registering under the address lets STATE and NOTIFY frames reach this peripheral; a later
    // peripheral with the same address replaces it in the registry.
    helper().register_peripheral(address, peripheral);
    return peripheral;
}

HelperPeripheralImpl::HelperPeripheralImpl(Token, AdvertisementRecord record)
    : FrameRoadPeripheral(std::move(record)) {}

// Passes this pointer so that only its own entry is removed, never that of a newer peripheral
// registered under the same address.
HelperPeripheralImpl::~HelperPeripheralImpl() { helper().unregister_peripheral(_address, this); }

// How long the base's disconnect waits for STATE 0 after send_disconnect.
std::int64_t HelperPeripheralImpl::disconnect_wait_ms() { return timings().disconnect_ms; }

void HelperPeripheralImpl::send_disconnect() {
    FrameWriter payload;
    payload.put_str(_address);
    // No request id and no answer; the end of the link comes back as a STATE 0 event.
    helper().send(code(FrameType::DISCONNECT), payload.bytes());
}

void HelperPeripheralImpl::connect() {
    if (_closed.load()) return;
    if (!helper().running() && !helper().start()) throw Exception::OperationFailed(text_helper_start_failed());
    // connect_link runs this request. The answer is read in order: ok byte, u16 ATT MTU, error
    // text. The reader, holding the remaining bytes, then goes to the base together with the MTU.
    connect_link([this] {
        const std::uint32_t id = helper().next_request_id();
        FrameWriter payload;
        payload.put_u32(id).put_str(_address);
        auto answer = ask(FrameType::CONNECT, payload, id, timings().connect_ms, FrameType::CONNECT_RESULT);
        if (!answer) throw Exception::OperationFailed(text_connect_failed());
        const std::uint8_t ok = answer->read_u8();
        const std::uint16_t att_mtu = answer->read_u16();
        const std::string error = answer->read_str();
        // An empty error text from the helper falls back to the generic connect failure text.
        if (!ok) throw Exception::OperationFailed(error.empty() ? text_connect_failed() : error);
        return LinkAnswer{std::move(*answer), att_mtu};
    });
}

dax::bytearray HelperPeripheralImpl::read(const std::string& service, const std::string& characteristic) {
    if (_closed.load()) return {};
    require_property(service, characteristic, kPropRead);
    const std::uint32_t id = helper().next_request_id();
    FrameWriter payload;
    payload.put_u32(id).put_str(_address).put_str(service).put_str(characteristic);
    auto answer = ask(FrameType::READ, payload, id, timings().gatt_ms, FrameType::READ_RESULT);
    // READ_RESULT carries an ok byte and then a u16-length value; a missing answer or a zero ok
    // byte throws.
    if (!answer || !answer->read_u8()) throw Exception::OperationFailed(text_read_failed());
    return answer->read_packed_bytes();
}

void HelperPeripheralImpl::write_request(const std::string& service, const std::string& characteristic,
                                         const dax::bytearray& data) {
    if (_closed.load()) return;
    require_property(service, characteristic, kPropWrite);
    refuse_oversized(data);
    const std::uint32_t id = helper().next_request_id();
    FrameWriter payload;
    payload.put_u32(id).put_str(_address).put_str(service).put_str(characteristic).put_packed_bytes(data);
    auto answer = ask(FrameType::WRITE_REQ, payload, id, timings().gatt_ms, FrameType::CMD_RESULT);
    if (!answer) throw Exception::OperationFailed(text_write_failed());
    const std::uint8_t ok = answer->read_u8();
    const std::string error = answer->read_str();
    // ok and error come from CMD_RESULT; a non-empty error text is thrown as the helper sent it.
    if (!ok) throw Exception::OperationFailed(error.empty() ? text_write_failed() : error);
}

void HelperPeripheralImpl::write_command(const std::string& service, const std::string& characteristic,
                                         const dax::bytearray& data) {
    if (_closed.load()) return;
    require_property(service, characteristic, kPropWriteCommand);
    refuse_oversized(data);
    FrameWriter payload;
    payload.put_str(_address).put_str(service).put_str(characteristic).put_packed_bytes(data);
    // Fire and forget: a helper that is not running simply gets nothing.
    helper().send(code(FrameType::WRITE_CMD), payload.bytes());
}

void HelperPeripheralImpl::notify(const std::string& service, const std::string& characteristic,
                                  std::function<void(dax::bytearray)> callback) {
    subscribe_characteristic(service, characteristic, std::move(callback), false);
}

void HelperPeripheralImpl::indicate(const std::string& service, const std::string& characteristic,
                                    std::function<void(dax::bytearray)> callback) {
    subscribe_characteristic(service, characteristic, std::move(callback), true);
}

void HelperPeripheralImpl::subscribe_characteristic(const std::string& service, const std::string& characteristic,
                                                    std::function<void(dax::bytearray)> callback, bool indicate) {
    if (_closed.load()) return;
    const std::optional<std::uint64_t> tree = begin_subscription(service, characteristic, callback, indicate);
    if (!tree) return;  // subscribed already: the callback was replaced
    const std::uint32_t id = helper().next_request_id();
    FrameWriter payload;
    // The last byte asks for indications (1) or notifications (0).
    payload.put_u32(id).put_str(_address).put_str(service).put_str(characteristic).put_u8(indicate ? 1 : 0);
    auto answer = ask(FrameType::SUBSCRIBE, payload, id, timings().gatt_ms, FrameType::CMD_RESULT);
    if (!answer) throw Exception::OperationFailed(text_subscribe_failed());
    const std::uint8_t ok = answer->read_u8();
    const std::string error = answer->read_str();
    if (!ok) throw Exception::OperationFailed(error.empty() ? text_subscribe_failed() : error);
    // Recorded only after CMD_RESULT reports ok; a missing or failed answer throws before this
    // line.
    record_subscription(*tree, service, characteristic, std::move(callback));
}

void HelperPeripheralImpl::unsubscribe(const std::string& service, const std::string& characteristic) {
    if (_closed.load() || !is_subscribed(service, characteristic)) return;
    const std::uint32_t id = helper().next_request_id();
    FrameWriter payload;
    payload.put_u32(id).put_str(_address).put_str(service).put_str(characteristic);
    // Whatever comes back (or nothing), the subscription ends here.
    ask(FrameType::UNSUBSCRIBE, payload, id, timings().gatt_ms, FrameType::CMD_RESULT);
    // Made before the lock, `dropped` ends after it: the callback is let go unlocked.
    std::function<void(dax::bytearray)> dropped;
    // Taken after the request has returned, so no peripheral lock is held while waiting on the
    // helper.
    std::lock_guard lock(_tree_mutex);
    // A disconnect may have emptied the tree meanwhile; nothing is left to end then.
    if (CharacteristicEntry* entry = lookup(service, characteristic)) {
        dropped.swap(entry->callback);
        // The entry stays in the tree, marked unsubscribed.
        entry->subscribed = false;
    }
}

// The callback is discarded, and the two timestamp getters below always return 0.
void HelperPeripheralImpl::set_connection_params_callback(std::function<void(double, int, int)>) {}

std::uint64_t HelperPeripheralImpl::last_notify_perf_ns() { return 0; }

std::uint64_t HelperPeripheralImpl::last_write_perf_ns() { return 0; }

void HelperPeripheralImpl::on_link_state(std::uint8_t state) {
    // Only state 0, the end of the link, acts here; HelperProcess already drops other states
    // before calling.
    if (state == 0) link_gone();
}

void HelperPeripheralImpl::on_helper_lost() {
    // Skipped for a peripheral that is not connected, so an ending helper leaves idle peripherals
    // alone.
    if (_connected.load()) link_gone();
}

void HelperPeripheralImpl::on_notification(const std::string& service, const std::string& characteristic,
                                           dax::bytearray value) {
    // Runs on the reader thread and hands the value to the base unchanged.
    deliver_notification(service, characteristic, std::move(value));
}

}  // namespace SensorBLE
