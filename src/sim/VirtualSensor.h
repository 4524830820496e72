#pragma once
// A virtual sensor on the simulated radio: the firmware model behind a
// simulated device that advertises and serves GATT as the real sensors do.
//
//   auto sensor = sim::addVirtualSensor(sim::Radio::instance(), sim::models::newHeadband(),
//                                       "Halo EEG(5E01)", "C0:11:22:33:44:55");
//   sensor->firmware()->setStreamFaults(...);   // knobs, trace, stepping
//
// By default the firmware runs in real time on its own driver thread; with
// options.realTime = false the test steps it through firmware()->advanceMs().
#include "SensorFirmware.h"
#include "SimRadio.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sim {

struct VirtualSensorOptions {
    bool realTime = true;
    std::chrono::milliseconds tick{2}; // real-time driver period
    std::uint64_t seed = 1;
    std::uint32_t replyDelayMs = 0;    // answer latency of every command
    Millis advertisingInterval{100};
    std::optional<std::int16_t> rssi;  // default: the model's
    std::uint16_t mtu = 247;           // ATT MTU of the link
};

class VirtualSensor final : public DeviceBehaviour {
public:
    VirtualSensor(SensorModel model, std::uint64_t address, const VirtualSensorOptions& options);
    ~VirtualSensor() override;

    const std::shared_ptr<SensorFirmware>& firmware() const { return firmware_; }
    std::uint64_t address() const { return address_; }
    const SensorModel& model() const { return firmware_->model(); }
    // Stops the real-time clock (the firmware keeps its state and can be stepped).
    void stopClock();

    void onAttach(DevicePort port) override;
    void onDetach() override;
    GattStatus onWrite(const Uuid& characteristic, const Bytes& value, bool withResponse) override;
    void onSubscribe(const Uuid& characteristic, std::uint16_t cccdValue) override;
    std::optional<Bytes> onRead(const Uuid& characteristic) override;
    void onConnectionChanged(bool connected) override;

private:
    void emit(const Emission& e);
    DevicePort port() const;
    void syncLink();

    std::uint64_t address_;
    Uuid commandUuid_;
    Uuid dataUuid_;
    std::shared_ptr<SensorFirmware> firmware_;
    std::unique_ptr<RealTimeDriver> driver_;
    mutable std::mutex mutex_; // guards port_ and serialises link bookkeeping
    DevicePort port_;
    bool attached_ = false;
};

// The radio device a model presents: advertisement (name, the 0000ffd0 service
// every sensor advertises, the family's own service) and GATT database
// (generic access, device information, battery, and the sensor service).
DeviceConfig virtualSensorDevice(const SensorModel& model, std::uint64_t address, const VirtualSensorOptions& options = {});

// Adds a virtual sensor of the model to the radio. A non-empty name replaces
// the model's name, in the advertisement and in GET_DEVICE_NAME.
std::shared_ptr<VirtualSensor> addVirtualSensor(Radio& radio, SensorModel model, const std::string& name,
                                                const std::string& address, const VirtualSensorOptions& options = {});

} // namespace sim
