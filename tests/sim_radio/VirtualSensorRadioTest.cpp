// The virtual sensor on the simulated radio, driven with raw GATT operations
// through the WinRT-shaped facade, as the host's backend will drive it.
#include "VirtualSensor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

using namespace winrt;
using namespace winrt::Windows::Devices::Bluetooth;
using namespace winrt::Windows::Devices::Bluetooth::Advertisement;
using namespace winrt::Windows::Devices::Bluetooth::GenericAttributeProfile;
using namespace std::chrono_literals;

namespace {

// Independent checks: CRC-16/MODBUS and CRC-8 (poly 7), bit by bit.
std::uint16_t crc16(const std::uint8_t* p, std::size_t n)
{
    // CRC-16/MODBUS: start 0xFFFF, reflected polynomial 0xA001 shifted out right, no final XOR.
    unsigned c = 0xFFFF;
    while (n--) {
        c ^= *p++;
        for (int i = 0; i < 8; ++i)
            c = (c >> 1) ^ ((c & 1) ? 0xA001 : 0);
    }
    return static_cast<std::uint16_t>(c);
}

std::uint8_t crc8(const std::uint8_t* p, std::size_t n)
{
    // CRC-8 shifts left with polynomial 7 from a zero start, masking to 8 bits each step.
    unsigned c = 0;
    while (n--) {
        c ^= *p++;
        for (int i = 0; i < 8; ++i)
            c = ((c << 1) ^ ((c & 0x80) ? 7 : 0)) & 0xFF;
    }
    return static_cast<std::uint8_t>(c);
}

// Blocks the test thread until the WinRT-shaped operation completes or 5 s pass, then returns its
// result.
template <class T>
T awaitOp(const winrt::Windows::Foundation::IAsyncOperation<T>& op)
{
    // Shared ownership keeps the promise alive if the Completed handler runs after this function
    // has given up and returned.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    op.Completed([done](auto&&, auto) { done->set_value(); });
    if (finished.wait_for(5s) != std::future_status::ready)
        ADD_FAILURE() << "operation did not finish";
    return op.GetResults();
}

// Notifications of one characteristic, in arrival order.
class Values {
public:
    void add(sim::Bytes b)
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(b));
        cv_.notify_all();
    }
    bool waitFor(std::size_t n)
    {
        std::unique_lock lock(mutex_);
        // Returns false if fewer than n items have arrived after 5 s.
        return cv_.wait_for(lock, 5s, [&] { return items_.size() >= n; });
    }
    std::vector<sim::Bytes> items() const
    {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<sim::Bytes> items_;
};

// One decoded frame: its start byte and the bytes between the length and the check value.
struct Frame {
    std::uint8_t start;
    sim::Bytes payload;
};

// Cuts a notification stream into frames and checks every check value.
std::vector<Frame> frames(const std::vector<sim::Bytes>& notifications, bool crc16Frames)
{
    // Notifications are joined first, so a frame that spans notifications or shares one with
    // another frame is still cut correctly.
    sim::Bytes all;
    for (const auto& n : notifications)
        all.insert(all.end(), n.begin(), n.end());
    std::vector<Frame> out;
    const std::size_t check = crc16Frames ? 2 : 1;
    // Layout: start byte, length byte, payload, then a check over the payload, 2 bytes big-endian
    // for CRC-16 or 1 byte for CRC-8. A 7-byte payload takes 2 + 7 + 2 = 11 bytes in a CRC-16
    // stream.
    for (std::size_t p = 0; p + 2 <= all.size();) {
        std::size_t len = all[p + 1];
        // 0x55 is accepted in both kinds of stream; 0xAA only in CRC-16 streams.
        EXPECT_TRUE(all[p] == 0x55 || (crc16Frames && all[p] == 0xAA)) << "stray byte at " << p;
        // A trailing frame with too few bytes ends the scan silently instead of failing.
        if (p + 2 + len + check > all.size())
            break;
        sim::Bytes payload(all.begin() + long(p + 2), all.begin() + long(p + 2 + len));
        if (crc16Frames) {
            std::uint16_t c = crc16(payload.data(), len);
            EXPECT_EQ(all[p + 2 + len], c >> 8);
            EXPECT_EQ(all[p + 3 + len], c & 0xFF);
        } else {
            EXPECT_EQ(all[p + 2 + len], crc8(payload.data(), len));
        }
        out.push_back({all[p], std::move(payload)});
        p += 2 + len + check;
    }
    return out;
}

sim::Bytes maskCommand(std::uint32_t m)
{
    // Opcode 0x4F followed by the mask little-endian: 0x80020000 becomes 4F 00 00 02 80.
    return {0x4F, std::uint8_t(m), std::uint8_t(m >> 8), std::uint8_t(m >> 16), std::uint8_t(m >> 24)};
}

class VirtualSensorOnRadio : public ::testing::Test {
protected:
    // The radio is a process-wide singleton, so it is reset on both sides of each test to keep one
    // test's sensors from reaching the next.
    void SetUp() override { radio.reset(); }
    void TearDown() override
    {
        if (watcher.Status() == BluetoothLEAdvertisementWatcherStatus::Started)
            watcher.Stop();
        radio.reset();
    }

    // Connects by discovery and hooks both characteristics of the sensor service.
    void open(const std::shared_ptr<sim::VirtualSensor>& s)
    {
        // Opens the device by its address, then finds the sensor service and its two
        // characteristics by UUID.
        device = awaitOp(BluetoothLEDevice::FromBluetoothAddressAsync(s->address()));
        ASSERT_TRUE(device);
        auto services = awaitOp(device.GetGattServicesAsync(BluetoothCacheMode::Uncached));
        ASSERT_EQ(services.Status(), GattCommunicationStatus::Success);
        const sim::Uuid service{std::string_view(s->model().serviceUuid())};
        const sim::Uuid cmdUuid{std::string_view(s->model().commandUuid())};
        const sim::Uuid dataUuid{std::string_view(s->model().dataUuid())};
        for (const auto& svc : services.Services()) {
            if (svc.Uuid() != service)
                continue;
            auto chars = awaitOp(svc.GetCharacteristicsAsync(BluetoothCacheMode::Uncached));
            for (const auto& c : chars.Characteristics()) {
                if (c.Uuid() == cmdUuid)
                    cmd = c;
                if (c.Uuid() == dataUuid)
                    data = c;
            }
        }
        // A failed ASSERT here returns only from open, so callers wrap open in
        // ASSERT_NO_FATAL_FAILURE to stop the test.
        ASSERT_TRUE(cmd && data);
        // Handlers run on radio threads and only append, so the tests read the values through
        // Values' waits.
        cmd.ValueChanged([this](const auto&, const GattValueChangedEventArgs& a) { cmdValues.add(sim::bytesOf(a.CharacteristicValue())); });
        data.ValueChanged([this](const auto&, const GattValueChangedEventArgs& a) { dataValues.add(sim::bytesOf(a.CharacteristicValue())); });
    }

    GattCommunicationStatus subscribe(GattCharacteristic& c, bool on)
    {
        // Subscribing is a CCCD write, Notify to turn on and None to turn off.
        return awaitOp(c.WriteClientCharacteristicConfigurationDescriptorWithResultAsync(
                           on ? GattClientCharacteristicConfigurationDescriptorValue::Notify
                              : GattClientCharacteristicConfigurationDescriptorValue::None))
            .Status();
    }

    GattCommunicationStatus send(const sim::Bytes& request)
    {
        return awaitOp(cmd.WriteValueAsync(sim::bufferOf(request), GattWriteOption::WriteWithoutResponse));
    }

    // Steps the firmware and lets the radio deliver what it sent.
    void step(const std::shared_ptr<sim::VirtualSensor>& s, std::uint64_t ms)
    {
        // In stepped mode the clock moves only here. waitIdle lets the radio deliver what the
        // firmware emitted before the test counts it.
        s->firmware()->advanceMs(ms);
        radio.waitIdle();
    }

    sim::VirtualSensorOptions stepped()
    {
        sim::VirtualSensorOptions o;
        // With realTime off, nothing advances the firmware clock except step.
        o.realTime = false;
        return o;
    }

    sim::Radio& radio = sim::Radio::instance();
    BluetoothLEAdvertisementWatcher watcher;
    BluetoothLEDevice device{nullptr};
    GattCharacteristic cmd{nullptr};
    GattCharacteristic data{nullptr};
    Values cmdValues;
    Values dataValues;
};

} // namespace

TEST_F(VirtualSensorOnRadio, AdvertisesNameAndTheServiceTheScanLooksFor)
{
    // An empty name leaves the model's own name; the patch is given "Patch-7" instead.
    auto headband = sim::addVirtualSensor(radio, sim::models::newHeadband(), "", "C0:00:00:00:00:01");
    auto patch = sim::addVirtualSensor(radio, sim::models::newPatch(), "Patch-7", "C0:00:00:00:00:02");
    std::mutex m;
    std::map<std::uint64_t, std::pair<std::string, std::vector<sim::Uuid>>> heard;
    std::condition_variable cv;
    watcher.Received([&](const auto&, const BluetoothLEAdvertisementReceivedEventArgs& a) {
        std::vector<sim::Uuid> uuids;
        for (const auto& u : a.Advertisement().ServiceUuids())
            uuids.push_back(u);
        std::lock_guard lock(m);
        heard[a.BluetoothAddress()] = {to_string(a.Advertisement().LocalName()), uuids};
        cv.notify_all();
    });
    watcher.Start();
    std::unique_lock lock(m);
    // Waits until both addresses have been heard; later adverts only overwrite entries.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return heard.size() == 2; }));

    const sim::Uuid scanService{std::string_view("0000ffd0-0000-1000-8000-00805f9b34fb")};
    const sim::Uuid ownService{std::string_view("f000ffd0-0451-4000-b000-000000000000")};
    EXPECT_EQ(heard[headband->address()].first, "Halo EEG(5E01)");
    // The headband lists the scanned-for service first, then its own service; the patch lists only
    // the scanned-for one.
    EXPECT_EQ(heard[headband->address()].second, (std::vector<sim::Uuid>{scanService, ownService}));
    EXPECT_EQ(heard[patch->address()].first, "Patch-7");
    EXPECT_EQ(heard[patch->address()].second, (std::vector<sim::Uuid>{scanService}));
}

TEST_F(VirtualSensorOnRadio, CommandFamilyAnswersAndStreamsInOneCrc16Stream)
{
    auto sensor = sim::addVirtualSensor(radio, sim::models::newPatch(), "Patch-7", "C0:00:00:00:00:02", stepped());
    ASSERT_NO_FATAL_FAILURE(open(sensor));
    ASSERT_EQ(subscribe(data, true), GattCommunicationStatus::Success);

    ASSERT_EQ(send({0x02}), GattCommunicationStatus::Success);
    ASSERT_TRUE(dataValues.waitFor(1));
    // In the command family, replies share the data characteristic and CRC-16 stream with packets,
    // marked by 0xAA; the name starts at payload byte 2.
    auto reply = frames(dataValues.items(), true);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].start, 0xAA);
    EXPECT_EQ(std::string(reply[0].payload.begin() + 2, reply[0].payload.end()), "Patch-7");
    EXPECT_EQ(cmdValues.size(), 0u);

    ASSERT_EQ(send(maskCommand(0x80000000u | 0x20000)), GattCommunicationStatus::Success); // ECG
    step(sensor, 1000);
    auto all = frames(dataValues.items(), true);
    std::vector<std::uint32_t> indices;
    for (const auto& f : all)
        if (f.start == 0x55) {
            ASSERT_EQ(f.payload[0], 17);
            // The packet index is little-endian at payload bytes 1-2 and must count up from 0.
            indices.push_back(f.payload[1] | (f.payload[2] << 8));
        }
    ASSERT_EQ(indices.size(), 50u); // 500 Hz, 10 samples a packet
    for (std::size_t i = 0; i < indices.size(); ++i)
        EXPECT_EQ(indices[i], i);

    ASSERT_EQ(send(maskCommand(0)), GattCommunicationStatus::Success);
    // A 1 ms step lets anything already in flight land before the count is taken.
    step(sensor, 1);
    std::size_t stopped = dataValues.size();
    step(sensor, 1000);
    EXPECT_EQ(dataValues.size(), stopped);

    // What the host did is on record.
    auto sent = sensor->firmware()->commandsReceived();
    // The host's writes are recorded in order; 0x80000000 | 0x20000 is 0x80020000.
    EXPECT_EQ(sent, (std::vector<sim::Bytes>{{0x02}, maskCommand(0x80020000u), maskCommand(0)}));
}

TEST_F(VirtualSensorOnRadio, SubscriptionFamilyRepliesOnTheCommandCharacteristicAndStreamsWhileSubscribed)
{
    auto sensor = sim::addVirtualSensor(radio, sim::models::newHeadband(), "", "C0:00:00:00:00:01", stepped());
    ASSERT_NO_FATAL_FAILURE(open(sensor));
    ASSERT_EQ(subscribe(cmd, true), GattCommunicationStatus::Success);
    ASSERT_EQ(send({0x01}), GattCommunicationStatus::Success);
    ASSERT_TRUE(cmdValues.waitFor(1));
    const std::uint32_t fm = sensor->model().featureMap;
    // The 0x01 reply is status 0, the echoed code, then the feature map little-endian.
    EXPECT_EQ(cmdValues.items()[0], (sim::Bytes{0, 1, std::uint8_t(fm), std::uint8_t(fm >> 8), std::uint8_t(fm >> 16),
                                                std::uint8_t(fm >> 24)}));

    ASSERT_EQ(send(maskCommand(0x80000000u | 0x10000)), GattCommunicationStatus::Success); // EEG
    // Waiting for the mask write's reply keeps it out of the data count below.
    ASSERT_TRUE(cmdValues.waitFor(2));
    step(sensor, 500);
    EXPECT_EQ(dataValues.size(), 0u) << "no data before the subscription";

    ASSERT_EQ(subscribe(data, true), GattCommunicationStatus::Success);
    step(sensor, 1000);
    auto got = frames(dataValues.items(), false);
    // At 250 samples a second and 8 per packet, one second gives 31 whole CRC-8 frames (250u / 8
    // in integer arithmetic).
    ASSERT_EQ(got.size(), 250u / 8);
    for (const auto& f : got) {
        EXPECT_EQ(f.start, 0x55);
        EXPECT_EQ(f.payload[0], 16);
    }

    ASSERT_EQ(subscribe(data, false), GattCommunicationStatus::Success);
    std::size_t stopped = dataValues.size();
    step(sensor, 1000);
    EXPECT_EQ(dataValues.size(), stopped);

    using K = sim::TraceEntry::Kind;
    std::vector<std::pair<K, sim::Characteristic>> seen;
    for (const auto& t : sensor->firmware()->trace())
        seen.emplace_back(t.kind, t.characteristic);
    // Subscriptions and writes appear in order; no disconnect happened, so none is recorded.
    EXPECT_EQ(seen, (std::vector<std::pair<K, sim::Characteristic>>{
                        {K::Connect, sim::Characteristic::Command},
                        {K::Subscribe, sim::Characteristic::Command},
                        {K::Write, sim::Characteristic::Command},
                        {K::Write, sim::Characteristic::Command},
                        {K::Subscribe, sim::Characteristic::Data},
                        {K::Unsubscribe, sim::Characteristic::Data}}));
}

TEST_F(VirtualSensorOnRadio, LinkDropKnobDropsTheRadioLinkAndTheSensorServesTheNextLink)
{
    auto sensor = sim::addVirtualSensor(radio, sim::models::newHeadband(), "", "C0:00:00:00:00:01", stepped());
    ASSERT_NO_FATAL_FAILURE(open(sensor));
    std::promise<void> dropped;
    // Guards set_value, which throws if called twice on one promise, in case more than one
    // disconnect status arrives.
    bool once = false;
    device.ConnectionStatusChanged([&](const BluetoothLEDevice& d, const auto&) {
        if (d.ConnectionStatus() == BluetoothConnectionStatus::Disconnected && !once) {
            once = true;
            dropped.set_value();
        }
    });
    ASSERT_EQ(subscribe(data, true), GattCommunicationStatus::Success);
    // The knob drops the link 300 ms into the 1000 ms step.
    ASSERT_TRUE(sensor->firmware()->setKnob("drop_link_after_ms", 300));
    step(sensor, 1000);
    ASSERT_EQ(dropped.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(radio.isConnected(sensor->address()));
    // Data arrived before the drop.
    EXPECT_GT(dataValues.size(), 0u);

    // The next GATT operation brings the link back; the sensor answers on it.
    ASSERT_EQ(subscribe(cmd, true), GattCommunicationStatus::Success);
    ASSERT_EQ(send({0x08}), GattCommunicationStatus::Success);
    ASSERT_TRUE(cmdValues.waitFor(1));
    EXPECT_EQ(cmdValues.items().back(), (sim::Bytes{0, 0x08, 87}));
    // The reconnect shows up as a second connection to the same address.
    EXPECT_EQ(radio.connectCount(sensor->address()), 2);
}

TEST_F(VirtualSensorOnRadio, TheFirmwareSeesARadioDropBeforeTheWriteThatReconnects)
{
    auto sensor = sim::addVirtualSensor(radio, sim::models::newHeadband(), "", "C0:00:00:00:00:01", stepped());
    ASSERT_NO_FATAL_FAILURE(open(sensor));
    ASSERT_EQ(subscribe(cmd, true), GattCommunicationStatus::Success);
    ASSERT_EQ(send({0x08}), GattCommunicationStatus::Success);
    ASSERT_TRUE(cmdValues.waitFor(1));

    radio.dropLink(sensor->address());
    // The write to a dropped link reconnects and succeeds, but no subscription exists on the new
    // link, so the 0x01 reply is never delivered.
    ASSERT_EQ(send({0x01}), GattCommunicationStatus::Success); // brings a new link up
    EXPECT_TRUE(radio.isConnected(sensor->address()));
    EXPECT_TRUE(sensor->firmware()->connected()) << "the firmware serves the new link";
    ASSERT_EQ(subscribe(cmd, true), GattCommunicationStatus::Success);
    ASSERT_EQ(send({0x08}), GattCommunicationStatus::Success);
    ASSERT_TRUE(cmdValues.waitFor(2));
    // Only the two 0x08 replies, one per link, reach the host.
    EXPECT_EQ(cmdValues.items(), (std::vector<sim::Bytes>{{0, 0x08, 87}, {0, 0x08, 87}}))
        << "the request of the new link before its subscription goes unanswered";

    using K = sim::TraceEntry::Kind;
    using C = sim::Characteristic;
    std::vector<std::tuple<K, C, sim::Bytes>> seen;
    for (const auto& t : sensor->firmware()->trace())
        seen.emplace_back(t.kind, t.characteristic, t.bytes);
    // On the new link, the write comes before the subscribe, matching the order of the calls
    // above.
    EXPECT_EQ(seen, (std::vector<std::tuple<K, C, sim::Bytes>>{
                        {K::Connect, C::Command, {}},
                        {K::Subscribe, C::Command, {}},
                        {K::Write, C::Command, {0x08}},
                        {K::Unsubscribe, C::Command, {}}, // the drop clears the CCCD
                        {K::Disconnect, C::Command, {}},
                        {K::Connect, C::Command, {}},
                        {K::Write, C::Command, {0x01}},
                        {K::Subscribe, C::Command, {}},
                        {K::Write, C::Command, {0x08}}}));
}

TEST_F(VirtualSensorOnRadio, RealTimeSensorStreamsWithoutStepping)
{
    // Without stepped options the sensor runs in real time, so notifications arrive with no step
    // calls.
    auto sensor = sim::addVirtualSensor(radio, sim::models::classicArmband(), "", "C0:00:00:00:00:03");
    ASSERT_NO_FATAL_FAILURE(open(sensor));
    ASSERT_EQ(subscribe(data, true), GattCommunicationStatus::Success);
    ASSERT_TRUE(dataValues.waitFor(10));
    for (const auto& v : dataValues.items()) {
        ASSERT_FALSE(v.empty());
        // The high bit of the first byte is masked off before the type is compared against the
        // classic model's motion, gesture and EMG types.
        std::uint8_t type = v[0] & 0x7F;
        EXPECT_TRUE(type == 1 || type == 2 || type == 4 || type == 5 || type == 7 || type == 8) << int(type);
    }
}
