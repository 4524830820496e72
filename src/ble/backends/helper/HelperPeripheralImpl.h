#pragma once
// SensorBLE::HelperPeripheralImpl: one remote device reported by the helper
// adapter. Connects, reads, writes and subscribes by request frames to the
// helper program (HelperProcess), keeps the GATT tree that CONNECT_RESULT
// carries, and receives its link's STATE and NOTIFY events.
//
// The end of a link, lost or requested, is reported by STATE 0; disconnect
// waits for it (bounded). When the helper program itself ends, a connected
// peripheral is told as by STATE 0 (on_helper_lost), so reconnection starts.
// A value too long for the frame's 16-bit length field is refused, never cut.
// This road carries no connection parameters and no timestamps.
//
// The advertised fields, the GATT tree and the disconnect flow are the frame
// roads' shared base (FrameRoadPeripheral).
//
// Threads: operations from the profile's and the controller's threads; events
// on the helper's reader thread. No lock of the peripheral is held across a
// request or while a callback runs, so STATE 0 reaches a disconnect that waits
// for it; the base's locks guard its state.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "FrameRoadPeripheral.h"

namespace SensorBLE {

class HelperPeripheralImpl : public FrameRoadPeripheral {
public:
    // Bounds of the requests, in milliseconds; tests shorten them.
    struct Timings {
        int connect_ms = 20000;
        int gatt_ms = 10000;
        int disconnect_ms = 5000;
    };

    // Makes a peripheral registered with the helper process under its address.
    static std::shared_ptr<HelperPeripheralImpl> create(AdvertisementRecord record);

    ~HelperPeripheralImpl() override;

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

    // Events, on the helper's reader thread.
    void on_link_state(std::uint8_t state);
    void on_notification(const std::string& service, const std::string& characteristic, dax::bytearray value);
    // The helper program ended: a connected link is gone with it.
    void on_helper_lost();

    static void set_timings_for_testing(const Timings& timings);
    static Timings timings();

private:
    struct Token {};

public:
    HelperPeripheralImpl(Token, AdvertisementRecord record);

private:
    void send_disconnect() override;
    std::int64_t disconnect_wait_ms() override;
    void subscribe_characteristic(const std::string& service, const std::string& characteristic,
                                  std::function<void(dax::bytearray)> callback, bool indicate);
};

// "Failed to start the quasset process." (shared by the helper adapter and peripheral)
std::string text_helper_start_failed();

}  // namespace SensorBLE
