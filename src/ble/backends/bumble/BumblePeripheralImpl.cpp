/*
 * Binds one remote device to the bridge by its address. create builds the peripheral and registers
 * it so the bridge's event callback can reach on_state, on_notification, on_connection_parameters
 * and set_last_write_perf_ns. connect starts the bridge and then has bx_connect fill a GATT tree
 * buffer that the base decodes. Reads, writes and subscriptions are single bx_* calls keyed by
 * address, service and characteristic. The last connection parameters are shared between the event
 * thread and set_connection_params_callback under the parameters mutex. The two perf stamps are
 * atomics written by events and read by callers.
 */
#include "BumblePeripheralImpl.h"

#include "BumbleBridge.h"
#include "FailureTexts.h"
#include "FrameReader.h"
#include "FrameTypes.h"
#include "Logging.h"

namespace SensorBLE {

namespace {

using Logging::Level;

constexpr const char* kFile = "src/ble/src/backends/bumble/BumblePeripheralImpl";

// Shared by every peripheral of the process; it starts at kDisconnectTimeoutMs and is changed only
// by set_disconnect_wait_for_testing.
std::atomic<std::int64_t> g_disconnect_wait_ms{BumblePeripheralImpl::kDisconnectTimeoutMs};

BumbleBridge& bridge() { return BumbleBridge::instance(); }

// Adapters make peripherals only over a loaded bridge; one made otherwise
// gets an error, never a call through an unbound export.
const BridgeExports& exports() {
    // Throws OperationFailed with the bridge's error when the library cannot be loaded.
    if (!bridge().ensure_loaded()) throw Exception::OperationFailed(bridge().last_error());
    return bridge().exports();
}

// The bridge's reason, or `fallback` when it gave none.
std::string bridge_error_or(const std::string& fallback) {
    std::string error = bridge().last_error();
    return error.empty() ? fallback : error;
}

}  // namespace

// The address is copied before `record` is moved into the constructor. Registration happens only
// after make_shared, because the registry needs the owning shared_ptr. Token is private, so
// callers outside the class must go through create.
std::shared_ptr<BumblePeripheralImpl> BumblePeripheralImpl::create(std::string bridge_adapter_id,
                                                                   AdvertisementRecord record) {
    const std::string address = record.address;
    auto peripheral = std::make_shared<BumblePeripheralImpl>(Token{}, std::move(bridge_adapter_id), std::move(record));
    bridge().register_peripheral(address, peripheral);
    return peripheral;
}

BumblePeripheralImpl::BumblePeripheralImpl(Token, std::string bridge_adapter_id, AdvertisementRecord record)
    : FrameRoadPeripheral(std::move(record)), _bridge_adapter_id(std::move(bridge_adapter_id)) {}

// Passes `this` as the identity of its entry, since the weak reference has already expired by the
// time the destructor runs.
BumblePeripheralImpl::~BumblePeripheralImpl() { bridge().unregister_peripheral(_address, this); }

void BumblePeripheralImpl::set_disconnect_wait_for_testing(std::int64_t ms) {
    // A value of 0 or below restores the default: set(0) gives 5000 again, and set(200) makes the
    // wait 200 ms.
    g_disconnect_wait_ms = ms > 0 ? ms : kDisconnectTimeoutMs;
}

std::int64_t BumblePeripheralImpl::disconnect_wait_ms() { return g_disconnect_wait_ms.load(); }

void BumblePeripheralImpl::send_disconnect() {
    // Sent only while the bridge is started. The engine's own bound stays kDisconnectTimeoutMs
    // even when tests shorten the wait.
    if (bridge().started()) exports().bx_disconnect(_address.c_str(), kDisconnectTimeoutMs);
}

void BumblePeripheralImpl::connect() {
    // A closed peripheral ignores connect and does not throw.
    if (_closed.load()) return;
    // startup is retried on every call while it fails, so a later connect can succeed after an
    // earlier failure.
    if (!bridge().startup())
        throw Exception::OperationFailed("Bumble bridge startup failed: " + bridge().last_error());
    // Registered again before bx_connect, so events that arrive during the connect find this
    // peripheral. This call requires that the object be owned by a shared_ptr, as create ensures.
    bridge().register_peripheral(_address, shared_from_this());

    connect_link([this] {
        std::vector<std::uint8_t> table(kGattTreeCapacity, 0);
        // The length is passed in as the buffer's capacity and comes back as the number of tree
        // bytes written.
        int length = kGattTreeCapacity;
        std::uint16_t att_mtu = 0;
        const int result = exports().bx_connect(_bridge_adapter_id.c_str(), _address.c_str(), kConnectTimeoutMs,
                                                &att_mtu, table.data(), &length);
        // Here 1 means success and -1 means the GATT tree did not fit the buffer. Any other value
        // takes the bridge's reason, or the fixed connect text when the bridge gave none.
        if (result != 1) {
            // The reason first: it is this thread's last error until the next call.
            const std::string error =
                result == -1 ? text_gatt_tree_too_large() : bridge_error_or(text_connect_failed());
            // A timed-out or refused connect may have left a link (and its
            // dongle) taken on the engine's side.
            send_disconnect();
            throw Exception::OperationFailed(error);
        }
        // A length outside 0..kGattTreeCapacity is treated as an empty tree. For example, 70000
        // becomes 0, and the reader then decodes zero and empty fields.
        if (length < 0 || length > kGattTreeCapacity) length = 0;
        return LinkAnswer{FrameReader(table.data(), static_cast<std::size_t>(length)), att_mtu};
    });
}

dax::bytearray BumblePeripheralImpl::read(const std::string& service, const std::string& characteristic) {
    // A closed peripheral returns an empty value instead of throwing.
    if (_closed.load()) return {};
    require_property(service, characteristic, kPropRead);
    std::vector<std::uint8_t> buffer(kReadCapacity, 0);
    int length = kReadCapacity;
    int result = exports().bx_read(_address.c_str(), service.c_str(), characteristic.c_str(), kGattTimeoutMs,
                                   buffer.data(), &length);
    // Example: the first call into 4096 bytes returns -1 with length 6000. If 6000 is no more than
    // kMaxPackedBytes, the buffer becomes 6000 bytes and the read is repeated once. A larger
    // length keeps the -1 and ends in the failure below.
    if (result == -1 && length > 0 && static_cast<std::size_t>(length) <= kMaxPackedBytes) {
        // The value did not fit: read it again into a buffer of the size asked.
        buffer.assign(static_cast<std::size_t>(length), 0);
        result = exports().bx_read(_address.c_str(), service.c_str(), characteristic.c_str(), kGattTimeoutMs,
                                   buffer.data(), &length);
    }
    // The length is checked against the buffer's actual size, so the copy below never reads past
    // it.
    if (result != 1 || length < 0 || static_cast<std::size_t>(length) > buffer.size())
        throw Exception::OperationFailed(text_read_failed());
    return dax::bytearray(buffer.begin(), buffer.begin() + length);
}

void BumblePeripheralImpl::write_request(const std::string& service, const std::string& characteristic,
                                         const dax::bytearray& data) {
    if (_closed.load()) return;
    require_property(service, characteristic, kPropWrite);
    refuse_oversized(data);
    // A failed write request throws. Write-stamp events for this call may arrive before it
    // returns.
    if (exports().bx_write_request(_address.c_str(), service.c_str(), characteristic.c_str(), data.data(),
                                   static_cast<int>(data.size()), kGattTimeoutMs) != 1)
        throw Exception::OperationFailed(bridge_error_or(text_write_failed()));
}

void BumblePeripheralImpl::write_command(const std::string& service, const std::string& characteristic,
                                         const dax::bytearray& data) {
    if (_closed.load()) return;
    require_property(service, characteristic, kPropWriteCommand);
    refuse_oversized(data);
    // A write without response that fails is only logged as a warning; the caller is not told.
    if (exports().bx_write_command(_address.c_str(), service.c_str(), characteristic.c_str(), data.data(),
                                   static_cast<int>(data.size()), kGattTimeoutMs) != 1)
        Logging::log_message(Level::WARNING, kFile, __LINE__, "write_command",
                             text_write_command_failed() + bridge().last_error());
}

void BumblePeripheralImpl::notify(const std::string& service, const std::string& characteristic,
                                  std::function<void(dax::bytearray)> callback) {
    _subscribe(service, characteristic, std::move(callback), false);
}

void BumblePeripheralImpl::indicate(const std::string& service, const std::string& characteristic,
                                    std::function<void(dax::bytearray)> callback) {
    _subscribe(service, characteristic, std::move(callback), true);
}

void BumblePeripheralImpl::_subscribe(const std::string& service, const std::string& characteristic,
                                      std::function<void(dax::bytearray)> callback, bool indicate) {
    if (_closed.load()) return;
    // The tree value taken before the bridge call is handed to record_subscription only after
    // bx_subscribe succeeds. A failed subscribe throws and records nothing.
    const std::optional<std::uint64_t> tree = begin_subscription(service, characteristic, callback, indicate);
    if (!tree) return;  // subscribed already: the callback was replaced
    if (exports().bx_subscribe(_address.c_str(), service.c_str(), characteristic.c_str(), indicate ? 1 : 0,
                               kGattTimeoutMs) != 1)
        throw Exception::OperationFailed(bridge_error_or(text_subscribe_failed()));
    record_subscription(*tree, service, characteristic, std::move(callback));
}

void BumblePeripheralImpl::unsubscribe(const std::string& service, const std::string& characteristic) {
    // Nothing is sent when the characteristic is not subscribed.
    if (_closed.load() || !is_subscribed(service, characteristic)) return;
    // The bridge call is skipped while the bridge is stopped, but the local entry below is cleared
    // either way.
    if (bridge().started())
        exports().bx_unsubscribe(_address.c_str(), service.c_str(), characteristic.c_str(), kGattTimeoutMs);
    // Made before the lock, `dropped` ends after it: the callback is let go unlocked.
    std::function<void(dax::bytearray)> dropped;
    std::lock_guard lock(_tree_mutex);
    // If the characteristic is no longer in the tree, nothing changes.
    if (CharacteristicEntry* entry = lookup(service, characteristic)) {
        dropped.swap(entry->callback);
        entry->subscribed = false;
    }
}

void BumblePeripheralImpl::set_connection_params_callback(std::function<void(double, int, int)> on_params) {
    // An empty callback removes the current one and replays nothing.
    if (!on_params) {
        _on_connection_params.clear();
        return;
    }
    _on_connection_params.set(std::move(on_params));
    double interval;
    int latency, timeout;
    {
        std::lock_guard lock(_params_mutex);
        // No parameters have been reported yet, so there is nothing to replay. Otherwise the last
        // values are copied under the lock and delivered after it is released.
        if (!_params_known) return;
        interval = _interval;
        latency = _latency;
        timeout = _supervision_timeout;
    }
    _on_connection_params(interval, latency, timeout);
}

std::uint64_t BumblePeripheralImpl::last_notify_perf_ns() { return _last_notify_ns.load(); }

std::uint64_t BumblePeripheralImpl::last_write_perf_ns() { return _last_write_ns.load(); }

void BumblePeripheralImpl::on_state(std::uint8_t state) {
    // Only state 0, the end of the link, acts; every other state is ignored.
    if (state == 0) link_gone();
}

void BumblePeripheralImpl::on_notification(const std::string& service, const std::string& characteristic,
                                           dax::bytearray value, std::uint64_t timestamp) {
    // A timestamp of 0 means none was given, so the previous stamp is kept.
    if (timestamp != 0) _last_notify_ns.exchange(timestamp);
    deliver_notification(service, characteristic, std::move(value));
}

void BumblePeripheralImpl::on_connection_parameters(float interval, std::uint16_t latency, std::uint16_t timeout) {
    {
        std::lock_guard lock(_params_mutex);
        _latency = latency;
        _supervision_timeout = timeout;
        _params_known = true;
        _interval = interval;
    }
    // The float interval is widened to double for the callback, which runs without the parameters
    // mutex held.
    _on_connection_params(static_cast<double>(interval), latency, timeout);
}

void BumblePeripheralImpl::set_last_write_perf_ns(std::uint64_t timestamp) {
    // As with notifications, a timestamp of 0 leaves the last write stamp unchanged.
    if (timestamp != 0) _last_write_ns.exchange(timestamp);
}

}  // namespace SensorBLE
