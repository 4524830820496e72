#pragma once
// SensorBLE::BumblePeripheralImpl: one remote device seen by a bridge adapter.
// Connects and disconnects through the bridge, keeps the GATT tree that the
// connect result carries, runs reads, writes and subscriptions as bx_* calls,
// and receives its link's events (state, notifications, connection
// parameters, write stamps) from the bridge.
//
// The end of a link, lost or requested, is reported only by a STATE 0 event;
// disconnect waits for it (bounded). A connect that fails or times out sends
// a disconnect, so the engine lets go of a half-made link and its dongle.
// A value too long for the frame's 16-bit length field is refused.
//
// The advertised fields, the GATT tree and the disconnect flow are the frame
// roads' shared base (FrameRoadPeripheral).
//
// Threads: operations from the profile's and the controller's threads; events
// from the bridge's event threads. No lock of the peripheral is held across a
// bx_* call or while a callback runs, so events (STATE 0 during disconnect's
// wait, write stamps inside a write) are delivered while a call is in progress.
// The parameters mutex guards the last connection parameters; the base's
// locks guard the rest.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "FrameRoadPeripheral.h"
#include "SafeCallback.h"
#include "locks/CheckedMutex.h"

namespace SensorBLE {

class BumblePeripheralImpl : public FrameRoadPeripheral, public std::enable_shared_from_this<BumblePeripheralImpl> {
public:
    // Bounds of the bridge calls, in milliseconds.
    static constexpr int kConnectTimeoutMs = 45000;
    static constexpr int kDisconnectTimeoutMs = 5000;
    static constexpr int kGattTimeoutMs = 10000;
    static constexpr int kGattTreeCapacity = 65536;
    static constexpr int kReadCapacity = 4096;

    // Makes a peripheral registered with the bridge under its address.
    static std::shared_ptr<BumblePeripheralImpl> create(std::string bridge_adapter_id, AdvertisementRecord record);

    ~BumblePeripheralImpl() override;

    void connect() override;
    dax::bytearray read(const std::string& service, const std::string& characteristic) override;
    void write_request(const std::string& service, const std::string& characteristic,
                       const dax::bytearray& data) override;
    void write_command(const std::string& service, const std::string& characteristic,
                       const dax::bytearray& data) override;
    void notify(const std::string& service, const std::string& characteristic,
                std::function<void(dax::bytearray)> callback) override;
    void indicate(const std::string& service, const std::string& characteristic,
                  std::function<void(dax::bytearray)> callback) override;
    void unsubscribe(const std::string& service, const std::string& characteristic) override;
    void set_connection_params_callback(std::function<void(double, int, int)> on_params) override;
    std::uint64_t last_notify_perf_ns() override;
    std::uint64_t last_write_perf_ns() override;

    // Events, from the bridge's event callback.
    void on_state(std::uint8_t state);
    void on_notification(const std::string& service, const std::string& characteristic, dax::bytearray value,
                         std::uint64_t timestamp);
    void on_connection_parameters(float interval, std::uint16_t latency, std::uint16_t timeout);
    void set_last_write_perf_ns(std::uint64_t timestamp);

    // Tests shorten the wait for a disconnect's STATE 0 (ms; <= 0 restores it).
    static void set_disconnect_wait_for_testing(std::int64_t ms);

private:
    struct Token {};

public:
    BumblePeripheralImpl(Token, std::string bridge_adapter_id, AdvertisementRecord record);

private:
    void send_disconnect() override;
    std::int64_t disconnect_wait_ms() override;
    void _subscribe(const std::string& service, const std::string& characteristic,
                    std::function<void(dax::bytearray)> callback, bool indicate);

    const std::string _bridge_adapter_id;

    dax::safe_callback<void(double, int, int)> _on_connection_params;

    sensor::Mutex _params_mutex{"BumblePeripheralImpl._params_mutex"};
    bool _params_known = false;
    double _interval = 0;
    int _latency = 0;
    int _supervision_timeout = 0;

    std::atomic<std::uint64_t> _last_notify_ns{0};
    std::atomic<std::uint64_t> _last_write_ns{0};
};

}  // namespace SensorBLE
