// Notifications per second and the delay from the engine's notify stamp to
// the application's C data callback, through the whole bridge road: the C
// interface, the controller and profiles, the BLE layer's bridge backend,
// libbrenix.so, the embedded engine and bumble, against virtual sensors
// behind the virtual dongles program (one dongle per sensor, all of them in
// TRIVOX_BUMBLE_TRANSPORT).
//
//   dongle_road_bench [--seconds N] [--sensors K]   (defaults: 5 s, 2 sensors)
//
// Profiles are initialised with one sample per batch, so every notification
// that carries samples ends in one on_sensor_data call; the rate printed is
// those calls per second. The engine stamps with the runtime's
// perf_counter_ns, which is CLOCK_MONOTONIC here; the callback reads the
// sensor's latest stamp (BumbleBridge, the only thing read past the C
// interface) and the same clock. Should a newer notification of the same
// sensor arrive before the callback runs, its stamp is read instead, so the
// delays read low only when they exceed the sensor's notification spacing.
//
// The engine's dongle pool holds at most two dongles and a dongle serves one
// link, so one engine streams at most two sensors: with --sensors 4 the two
// extra connects fail (after the engine's wait for a free dongle) and are
// reported. The rate is bounded by the virtual sensors' cadence.
// Prints only.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BumbleBridge.h"
#include "BumblePeripheralImpl.h"
#include "VirtualDonglesProcess.h"
#include "sensor/sensor.h"

namespace {

using namespace std::chrono_literals;

const char* const kModels[] = {"new-patch", "new-headband", "new-armband", "classic-duo"};

std::uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

struct Delays {
    std::mutex mutex;
    std::vector<double> ms;
    bool recording = false;
};

struct Sensor {
    std::string address;
    sen_profile* profile = nullptr;
    std::shared_ptr<SensorBLE::BumblePeripheralImpl> link;
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> samples{0};
    Delays* delays = nullptr;
};

void onData(void* user, sen_profile*, const sen_sensor_data* records, size_t count) {
    auto* sensor = static_cast<Sensor*>(user);
    const std::uint64_t now = monotonic_ns();
    const std::uint64_t stamp = sensor->link ? sensor->link->last_notify_perf_ns() : 0;
    sensor->calls.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t slots = 0;
    for (size_t i = 0; i < count; ++i) slots += static_cast<std::uint64_t>(records[i].samples_bytes / 40);
    sensor->samples.fetch_add(slots, std::memory_order_relaxed);
    if (!stamp || now < stamp) return;
    std::lock_guard lock(sensor->delays->mutex);
    if (sensor->delays->recording) sensor->delays->ms.push_back(static_cast<double>(now - stamp) / 1e6);
}

struct Answer {
    std::mutex mutex;
    bool done = false;
    bool ok = false;
    std::string text;
};

void onBool(void* user, bool ok, const char* message) {
    auto* answer = static_cast<Answer*>(user);
    std::lock_guard lock(answer->mutex);
    answer->done = true;
    answer->ok = ok;
    answer->text = message ? message : "";
}

void onText(void* user, const char* first, const char*) {
    auto* answer = static_cast<Answer*>(user);
    std::lock_guard lock(answer->mutex);
    answer->done = true;
    answer->text = first ? first : "";
}

// Waits (bounded) for the answer; true when it came and was ok.
bool waitOk(Answer& answer, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(answer.mutex);
            if (answer.done) return answer.ok;
        }
        std::this_thread::sleep_for(5ms);
    }
    answer.text = "no answer";
    return false;
}

struct Heard {
    std::mutex mutex;
    std::vector<std::string> addresses;
};

void onScan(void* user, const sen_device* devices, size_t count) {
    auto* heard = static_cast<Heard*>(user);
    std::lock_guard lock(heard->mutex);
    for (size_t i = 0; i < count; ++i)
        if (std::find(heard->addresses.begin(), heard->addresses.end(), devices[i].address) == heard->addresses.end())
            heard->addresses.emplace_back(devices[i].address);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    int count = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--sensors") == 0) count = std::max(1, std::atoi(argv[i + 1]));
    }
    std::vector<std::unique_ptr<Sensor>> sensors;
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        char address[32];
        std::snprintf(address, sizeof address, "C0:11:22:33:45:%02X", (i + 1) & 0xFF);
        sensors.push_back(std::make_unique<Sensor>());
        sensors.back()->address = address;
        // Different models: the profile allows two sensors of one model per dongle backend.
        arguments.push_back(std::string(kModels[i % std::size(kModels)]) + "@" + address);
    }
    bridgetest::VirtualDonglesProcess dongles(BRIDGE_VENV_PYTHON, BRIDGE_SOURCE_ROOT, arguments, 30s, count);
    const auto specs = dongles.transportSpecs();
    if (specs.size() != static_cast<std::size_t>(count)) {
        std::fprintf(stderr, "virtual dongles not ready: %s\n", dongles.readyLine().c_str());
        return 1;
    }
    std::string transports;
    for (const auto& spec : specs) transports += (transports.empty() ? "" : ";") + spec;
    const auto home = std::filesystem::temp_directory_path() / ("dongle_road_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    setenv("USERPROFILE", home.c_str(), 1);
    setenv("TRIVOX_BUMBLE_TRANSPORT", transports.c_str(), 1);
    setenv("TRIVOX_BUMBLE_DLL", BRIDGE_LIBRARY, 1);
    unsetenv("TRIVOX_QUASSET_EXE");  // the bridge road, not the helper's
    unsetenv("TRIVOX_BLE_BACKEND");

    sen_controller* controller = sen_controller_create();
    Answer backend;
    sen_controller_set_param(controller, "BACK_END", "dongle", onText, &backend);
    waitOk(backend, 30s);
    if (backend.text != "OK") {
        std::fprintf(stderr, "BACK_END dongle: %s\n", backend.text.c_str());
        return 1;
    }
    Heard heard;
    sen_controller_callbacks scanTable{};
    scanTable.size = sizeof scanTable;
    scanTable.on_scan_result = onScan;
    sen_controller_set_callbacks(controller, &scanTable, &heard);
    sen_controller_start_scan(controller, 2000);
    const auto scanDeadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < scanDeadline) {
        {
            std::lock_guard lock(heard.mutex);
            if (heard.addresses.size() >= sensors.size()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    sen_controller_stop_scan(controller);

    Delays delays;
    sen_profile_callbacks events{};
    events.size = sizeof events;
    events.on_sensor_data = onData;
    std::vector<Sensor*> streaming;
    for (auto& sensor : sensors) {
        sensor->delays = &delays;
        sensor->profile = sen_controller_require_sensor(controller, sensor->address.c_str());
        if (!sensor->profile) continue;
        sen_profile_set_auto_reconnect(sensor->profile, 0);
        sen_profile_set_callbacks(sensor->profile, &events, sensor.get());
        Answer connect, init, start;
        sen_profile_connect(sensor->profile, onBool, &connect);
        if (!waitOk(connect, 90s)) {
            std::fprintf(stderr, "%s: connect failed: %s\n", sensor->address.c_str(), connect.text.c_str());
            continue;
        }
        sensor->link = SensorBLE::BumbleBridge::instance().find_peripheral(sensor->address);
        sen_profile_init(sensor->profile, 1, 60, 10000, onBool, &init);
        if (!waitOk(init, 30s)) {
            std::fprintf(stderr, "%s: init failed: %s\n", sensor->address.c_str(), init.text.c_str());
            continue;
        }
        sen_profile_start_data(sensor->profile, 0, onBool, &start);
        if (!waitOk(start, 20s)) {
            std::fprintf(stderr, "%s: start failed: %s\n", sensor->address.c_str(), start.text.c_str());
            continue;
        }
        streaming.push_back(sensor.get());
    }

    std::this_thread::sleep_for(1s);  // let streaming settle
    std::uint64_t callsBefore = 0, samplesBefore = 0;
    for (auto* sensor : streaming) callsBefore += sensor->calls.load(), samplesBefore += sensor->samples.load();
    {
        std::lock_guard lock(delays.mutex);
        delays.recording = true;
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> measured;
    {
        std::lock_guard lock(delays.mutex);
        delays.recording = false;
        measured = delays.ms;
    }
    std::uint64_t calls = 0, samples = 0;
    for (auto* sensor : streaming) calls += sensor->calls.load(), samples += sensor->samples.load();
    calls -= callsBefore;
    samples -= samplesBefore;

    for (auto* sensor : streaming) {
        Answer stop, disconnect;
        sen_profile_stop_data(sensor->profile, 0, onBool, &stop);
        waitOk(stop, 20s);
        sen_profile_disconnect(sensor->profile, onBool, &disconnect);
        waitOk(disconnect, 20s);
    }
    sen_controller_destroy(controller);
    sen_terminate();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);

    std::printf("dongle road, C interface: %zu of %d sensor(s) streaming, %.1f s\n", streaming.size(), count, elapsed);
    std::printf("  data callbacks (notifications) per second: %.0f\n", static_cast<double>(calls) / elapsed);
    std::printf("  samples per second (all channels): %.0f\n", static_cast<double>(samples) / elapsed);
    std::printf("  engine stamp -> C data callback: median %.3f ms, p99 %.3f ms (%zu callbacks)\n",
                percentile(measured, 0.5), percentile(measured, 0.99), measured.size());
    return streaming.empty() ? 1 : 0;
}
