// Notifications per second and the delay from the engine's notify stamp to
// the core's notification callback, through the whole bridge road: the BLE
// layer's bridge backend, libbrenix.so, the embedded engine and bumble,
// against virtual sensors behind the virtual dongles program. The engine
// stamps with the runtime's perf_counter_ns, which is CLOCK_MONOTONIC here,
// so the callback reads the same clock.
//
//   dongle_road_bench [--seconds N] [--sensors K] [--mask HEX]
// The mask is the data switch (SET_DATA_NOTIF_SWITCH, default every stream).
// K sensors need K dongles; the engine is given one transport, so K is 1
// unless the dongle program and the engine are told of more. Prints only.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Adapter.h"
#include "BumbleBridge.h"
#include "BumblePeripheralImpl.h"
#include "Logging.h"
#include "Peripheral.h"
#include "VirtualDonglesProcess.h"

namespace {

using namespace std::chrono_literals;

std::uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

struct Samples {
    std::mutex mutex;
    std::vector<double> delays_ms;
    std::atomic<std::uint64_t> count{0};
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    int sensors = 1;
    std::uint32_t mask = 0xFFFFFFFFu;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mask") == 0) mask = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 16));
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--sensors") == 0) sensors = std::max(1, std::atoi(argv[i + 1]));
    }
    SensorBLE::Logging::Logger::get().set_level(SensorBLE::Logging::Level::ERROR);
    std::vector<std::string> addresses;
    std::vector<std::string> arguments;
    for (int i = 0; i < sensors; ++i) {
        char address[32];
        std::snprintf(address, sizeof address, "C0:11:22:33:45:%02X", (i + 1) & 0xFF);
        addresses.emplace_back(address);
        arguments.push_back(std::string("new-patch@") + address);
    }
    bridgetest::VirtualDonglesProcess dongles(BRIDGE_VENV_PYTHON, BRIDGE_SOURCE_ROOT, arguments, 30s);
    if (dongles.transportSpec().empty()) {
        std::fprintf(stderr, "virtual dongles not ready: %s\n", dongles.readyLine().c_str());
        return 1;
    }
    setenv("TRIVOX_BUMBLE_TRANSPORT", dongles.transportSpec().c_str(), 1);
    setenv("TRIVOX_BLE_BACKEND", "dongle", 1);
    setenv("TRIVOX_BUMBLE_DLL", BRIDGE_LIBRARY, 1);

    auto adapters = SensorBLE::Adapter::get_adapters();
    if (adapters.empty()) {
        std::fprintf(stderr, "no dongle adapter: %s\n", SensorBLE::BumbleBridge::instance().last_error().c_str());
        return 1;
    }
    SensorBLE::Adapter adapter = adapters[0];
    std::mutex found_mutex;
    std::vector<SensorBLE::Peripheral> found;
    adapter.set_scan_found_callback([&](SensorBLE::Peripheral p) {
        std::lock_guard lock(found_mutex);
        if (std::find(addresses.begin(), addresses.end(), p.address()) != addresses.end()) found.push_back(p);
    });
    adapter.scanStart();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(found_mutex);
            if (found.size() == addresses.size()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    adapter.scanStop();

    Samples samples;
    std::vector<SensorBLE::Peripheral> streaming;
    for (auto& sensor : found) {
        try {
            sensor.connect();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: connect failed: %s\n", sensor.address().c_str(), e.what());
            continue;
        }
        std::string service, command, data;
        for (auto& s : sensor.services())
            for (auto& c : s.characteristics()) {
                if (c.can_write_command() && c.can_write_request() && c.can_notify()) command = c.uuid(), service = s.uuid();
                if (c.can_notify() && !c.can_write_command()) data = c.uuid();
            }
        SensorBLE::Peripheral handle = sensor;
        sensor.notify(service, data, [&samples, handle](dax::bytearray) mutable {
            const std::uint64_t stamp = handle.last_notify_perf_ns();
            const std::uint64_t now = monotonic_ns();
            samples.count.fetch_add(1);
            if (stamp && now >= stamp) {
                std::lock_guard lock(samples.mutex);
                samples.delays_ms.push_back(static_cast<double>(now - stamp) / 1e6);
            }
        });
        auto impl = SensorBLE::BumbleBridge::instance().find_peripheral(sensor.address());
        impl->write_request(service, command,
                            dax::bytearray{0x4F, static_cast<std::uint8_t>(mask), static_cast<std::uint8_t>(mask >> 8),
                                           static_cast<std::uint8_t>(mask >> 16), static_cast<std::uint8_t>(mask >> 24)});
        streaming.push_back(sensor);
    }
    std::this_thread::sleep_for(1s);  // let streaming settle
    {
        std::lock_guard lock(samples.mutex);
        samples.delays_ms.clear();
    }
    const std::uint64_t start_count = samples.count.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t counted = samples.count.load() - start_count;
    std::vector<double> delays;
    {
        std::lock_guard lock(samples.mutex);
        delays = samples.delays_ms;
    }
    for (auto& sensor : streaming) {
        try {
            sensor.disconnect();
        } catch (const std::exception&) {
        }
    }
    adapter.close();

    std::printf("dongle road: %zu of %d sensor(s) streaming, %.1f s\n", streaming.size(), sensors, elapsed);
    std::printf("  notifications per second: %.0f\n", static_cast<double>(counted) / elapsed);
    std::printf("  engine stamp -> core callback: median %.3f ms, p99 %.3f ms (%zu samples)\n",
                percentile(delays, 0.5), percentile(delays, 0.99), delays.size());
    return 0;
}
