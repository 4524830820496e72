// Advertisement data from outside: the data sections a radio reports (as
// the WinRT backend takes them apart into service data) and the device
// records of a dongle road's SCAN_RESULT (as its adapter turns them into
// peripherals, found or updated while scanning).
//
// Input: the first byte picks the road (bit 0), the rest is its bytes.
//   0  advertising data: AD structures (u8 length L >= 1, u8 type, L - 1
//      bytes), as they travel over the air.
//   1  SCAN_RESULT payloads: items of (u8 flags, u16 n, n bytes); flag bit 0
//      says whether the adapter is scanning when the item arrives.
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FrameReader.h"
#include "FrameRoadAdapter.h"
#include "FrameRoadPeripheral.h"
#include "FrameTypes.h"
#include "Logging.h"
#include "Peripheral.h"
#include "Utils.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

using namespace SensorBLE;

class AdvertisedPeripheral : public FrameRoadPeripheral {
public:
    explicit AdvertisedPeripheral(AdvertisementRecord record) : FrameRoadPeripheral(std::move(record)) {}
    void connect() override {}
    dax::bytearray read(const std::string&, const std::string&) override { return {}; }
    void write_request(const std::string&, const std::string&, const dax::bytearray&) override {}
    void write_command(const std::string&, const std::string&, const dax::bytearray&) override {}
    void notify(const std::string&, const std::string&, std::function<void(dax::bytearray)>) override {}
    void indicate(const std::string&, const std::string&, std::function<void(dax::bytearray)>) override {}
    void unsubscribe(const std::string&, const std::string&) override {}
    void set_connection_params_callback(std::function<void(double, int, int)>) override {}
    std::uint64_t last_notify_perf_ns() override { return 0; }
    std::uint64_t last_write_perf_ns() override { return 0; }

protected:
    void send_disconnect() override {}
    std::int64_t disconnect_wait_ms() override { return 0; }
};

class ScanAdapter : public FrameRoadAdapter {
public:
    ScanAdapter() : FrameRoadAdapter("fuzz") {}
    void close() override {}
    void scan_start() override {
        clear_scan_results();
        _scanning = true;
    }
    void scan_stop() override { _scanning = false; }

protected:
    std::shared_ptr<FrameRoadPeripheral> make_peripheral(AdvertisementRecord record) override {
        return std::make_shared<AdvertisedPeripheral>(std::move(record));
    }
};

void advertisingData(const std::uint8_t* p, std::size_t n) {
    AdvertisementRecord record;
    std::size_t at = 0;
    while (at < n) {
        const std::size_t length = p[at++];
        if (length == 0 || length > n - at) break;
        const std::uint8_t type = p[at];
        const dax::bytearray data(p + at + 1, p + at + length);
        at += length;
        const std::size_t before = record.service_data.size();
        try {
            add_service_data(record, type, data);
        } catch (const std::out_of_range&) {
            check(record.service_data.size() == before);
        }
    }
    for (const auto& [uuid, value] : record.service_data) check(uuid.size() == 36 && value.size() < n);
}

void scanResults(const std::uint8_t* p, std::size_t n) {
    auto adapter = std::make_shared<ScanAdapter>();
    std::size_t found = 0;
    adapter->set_scan_found_callback([&found](Peripheral peripheral) {
        ++found;
        (void)peripheral.identifier();
        (void)peripheral.advertised_services();
    });
    adapter->set_scan_updated_callback([](Peripheral peripheral) { (void)peripheral.rssi(); });
    std::set<std::string> addresses;
    std::size_t at = 0;
    while (at + 3 <= n) {
        const std::uint8_t flags = p[at];
        const std::size_t length = std::min<std::size_t>(p[at + 1] | p[at + 2] << 8, n - at - 3);
        at += 3;
        if ((flags & 1) != adapter->is_scanning()) {
            if (flags & 1)
                adapter->scan_start();
            else
                adapter->scan_stop();
        }
        FrameReader reader(p + at, length);
        at += length;
        for (const ScanDevice& device : read_scan_devices(reader)) {
            addresses.insert(device.address);
            adapter->on_scan_device(device);
        }
    }
    // One peripheral per address, however often and however it was heard.
    check(adapter->scan_results().size() <= addresses.size());
    (void)found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        Logging::Logger::get().set_callback({});
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    if (data[0] & 1)
        scanResults(data + 1, size - 1);
    else
        advertisingData(data + 1, size - 1);
    return 0;
}
