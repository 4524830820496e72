/*
 * Binds a SensorFirmware to a device on the simulated radio. The radio's DeviceBehaviour hooks are
 * turned into firmware writes, subscriptions and link changes by matching characteristic UUIDs
 * against the model's command and data UUIDs. The firmware's emissions come back through a sink
 * into emit, which notifies over the current DevicePort or drops the link. The port is swapped on
 * attach and detach under mutex_, and readers copy it out under that lock. virtualSensorDevice
 * builds the advertisement and GATT table, and addVirtualSensor registers the device first, then
 * this behaviour at the same address.
 */
#include "VirtualSensor.h"

namespace sim {

namespace {
const Uuid kBatteryLevel = uuid16(0x2A19);

// The text is copied byte for byte with no terminator.
Bytes textBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}
} // namespace

VirtualSensor::VirtualSensor(SensorModel model, std::uint64_t address, const VirtualSensorOptions& options)
    : address_(address),
      commandUuid_(std::string_view(model.commandUuid())),
      dataUuid_(std::string_view(model.dataUuid())),
      firmware_(std::make_shared<SensorFirmware>(std::move(model), options.seed))
{
    firmware_->setReplyDelayMs(options.replyDelayMs);
    // The ATT payload is the MTU minus its 3-byte header. For example, 247 gives 244; an MTU of 3
    // or less falls back to 20.
    firmware_->setMtuPayload(static_cast<std::uint16_t>(options.mtu > 3 ? options.mtu - 3 : 20));
    // The sink captures this, so the destructor clears it.
    firmware_->setSink([this](const Emission& e) { emit(e); });
    if (options.realTime) {
        driver_ = std::make_unique<RealTimeDriver>(options.tick);
        driver_->add(firmware_);
    }
}

VirtualSensor::~VirtualSensor()
{
    // The firmware is shared, so the clock stops first and then the sink that captures this is
    // cleared before the object goes.
    stopClock();
    firmware_->setSink(nullptr);
}

void VirtualSensor::stopClock()
{
    if (driver_)
        driver_->stop();
}

DevicePort VirtualSensor::port() const
{
    std::lock_guard lock(mutex_);
    return port_;
}

void VirtualSensor::emit(const Emission& e)
{
    // A copy of the port is taken under the lock and used without it, so notify never runs while
    // mutex_ is held.
    DevicePort p = port();
    if (e.kind == Emission::Kind::LinkDrop) {
        p.dropLink();
        return;
    }
    // Any characteristic other than Command is notified on the data UUID.
    p.notify(e.characteristic == Characteristic::Command ? commandUuid_ : dataUuid_, e.bytes);
}

// A behaviour attached to a device whose link is already up hears no report
// of it; the firmware starts from the radio's present state instead.
void VirtualSensor::syncLink()
{
    DevicePort p = port();
    if (!p.isConnected())
        return;
    onConnectionChanged(true);
    // Bit 0 of a CCCD enables notifications. Here subscriptions are only turned on to match the
    // radio, never off.
    for (auto [uuid, c] : {std::pair{commandUuid_, Characteristic::Command}, std::pair{dataUuid_, Characteristic::Data}})
        if ((p.cccd(uuid) & 1) != 0 && !firmware_->subscribed(c))
            firmware_->setSubscribed(c, true);
}

void VirtualSensor::onAttach(DevicePort port)
{
    {
        std::lock_guard lock(mutex_);
        port_ = port;
        attached_ = true;
    }
    // syncLink runs after the lock is released because it calls port(), which takes the same
    // non-recursive mutex.
    syncLink();
}

void VirtualSensor::onDetach()
{
    {
        std::lock_guard lock(mutex_);
        port_ = DevicePort{};
        attached_ = false;
    }
    firmware_->disconnect();
}

// The radio reports link changes, writes and CCCD changes of one device in
// the order they happened, so the firmware simply follows the reports.
GattStatus VirtualSensor::onWrite(const Uuid& characteristic, const Bytes& value, bool withResponse)
{
    (void)withResponse;
    // Writes to any other characteristic are ignored yet still answered with Success. withResponse
    // does not change the outcome.
    if (characteristic == commandUuid_)
        firmware_->write(Characteristic::Command, value);
    else if (characteristic == dataUuid_)
        firmware_->write(Characteristic::Data, value);
    return GattStatus::Success;
}

void VirtualSensor::onSubscribe(const Uuid& characteristic, std::uint16_t cccdValue)
{
    // Not connected: the firmware ended the link itself, and the radio now
    // reports the CCCDs that the drop cleared.
    if (!firmware_->connected())
        return;
    const bool on = (cccdValue & 1) != 0;
    if (characteristic == commandUuid_)
        firmware_->setSubscribed(Characteristic::Command, on);
    else if (characteristic == dataUuid_)
        firmware_->setSubscribed(Characteristic::Data, on);
}

std::optional<Bytes> VirtualSensor::onRead(const Uuid& characteristic)
{
    // The battery level is read live from the firmware's config and cut to one byte. Every other
    // characteristic yields nullopt here.
    if (characteristic == kBatteryLevel)
        return Bytes{static_cast<std::uint8_t>(firmware_->config().battery)};
    return std::nullopt;
}

void VirtualSensor::onConnectionChanged(bool connected)
{
    if (!connected) {
        firmware_->disconnect();
        return;
    }
    // An MTU of 3 or less leaves the payload size set earlier.
    if (auto mtu = port().mtu(); mtu > 3)
        firmware_->setMtuPayload(static_cast<std::uint16_t>(mtu - 3));
    firmware_->connect();
}

DeviceConfig virtualSensorDevice(const SensorModel& model, std::uint64_t address, const VirtualSensorOptions& options)
{
    DeviceConfig d;
    d.address = address;
    d.advertisingInterval = options.advertisingInterval;
    d.mtu = options.mtu;
    d.advertisement.name = model.name;
    // The option's RSSI wins; without one, the model's value is narrowed to 16 bits.
    d.advertisement.rssi = options.rssi.value_or(static_cast<std::int16_t>(model.rssi));
    d.advertisement.txPower = 0;
    // Every sensor advertises the 0000ffd0 service, which is what a scan looks
    // for; subscription-family sensors add their own data service.
    d.advertisement.serviceUuids.push_back(Uuid(std::string_view(uuid::kCommandFamilyService)));
    if (model.gatt == GattFamily::Subscription)
        d.advertisement.serviceUuids.push_back(Uuid(std::string_view(uuid::kSubscriptionFamilyService)));
    // Manufacturer data: the test company id, then the serial number text.
    d.advertisement.manufacturerData.push_back({0xFFFF, textBytes(model.serialNumber)});

    // The GATT table's stored battery value is the model's level at build time, as one byte.
    const Bytes battery{static_cast<std::uint8_t>(model.battery)};
    d.services = {
        {uuid16(0x1800), {{uuid16(0x2A00), Prop::Read, textBytes(model.name), {}}}},
        {uuid16(0x180A),
         {{uuid16(0x2A24), Prop::Read, textBytes(model.modelNumber), {}},
          {uuid16(0x2A25), Prop::Read, textBytes(model.serialNumber), {}},
          {uuid16(0x2A26), Prop::Read, textBytes(model.firmwareRevision), {}},
          {uuid16(0x2A29), Prop::Read, textBytes(model.manufacturer), {}}}},
        {uuid16(0x180F), {{kBatteryLevel, Prop::Read | Prop::Notify, battery, {}}}},
        {Uuid(std::string_view(model.serviceUuid())),
         {{Uuid(std::string_view(model.commandUuid())), Prop::WriteWithoutResponse | Prop::Write | Prop::Notify, {}, {}},
          {Uuid(std::string_view(model.dataUuid())), Prop::Notify, {}, {}}}},
    };
    return d;
}

std::shared_ptr<VirtualSensor> addVirtualSensor(Radio& radio, SensorModel model, const std::string& name,
                                                const std::string& address, const VirtualSensorOptions& options)
{
    // The name is replaced before both the device and the firmware are built, so the advertisement
    // and the firmware carry the same name.
    if (!name.empty())
        model.name = name;
    std::uint64_t addr = parseAddress(address);
    // The device is added before the behaviour, so setBehaviour targets an address the radio
    // already holds.
    radio.addDevice(virtualSensorDevice(model, addr, options));
    auto sensor = std::make_shared<VirtualSensor>(std::move(model), addr, options);
    radio.setBehaviour(addr, sensor);
    return sensor;
}

} // namespace sim
