// Sixteen virtual sensors streaming at their configured rates, driven only
// through the C interface (sensor.h, libsensor.so): samples delivered per
// second, the process's CPU time per second of streaming (split into the
// SDK's threads, the simulated radio's and the rest: the virtual sensors'
// firmware and this program), and the delay from a notification's stamp to
// the C callback that delivers its samples.
//
//   capi_stream_bench [--seconds N]
//
// TRIVOX_SIM_SENSORS chooses the sensors (default: 16 of three models, both
// GATT families). Logs and the streams' captures go to a fresh temporary
// folder, removed at the end, unless USERPROFILE is set. Prints only;
// nothing is asserted.
//
// The delay: the C interface shows sample times, not notification stamps.
// A virtual sensor sends a stream's packets at a fixed cadence, and the core
// times sample k at base + k / rate, so the packet that carried sample k is
// stamped, up to a constant per stream, at the time of the first sample of
// that packet. The constant is taken from the stream's fastest delivery in
// the run, so each figure is the delay above that fastest one: the fastest
// delivery itself (tens of microseconds) is not counted, and a sensor
// sending late counts as delay.
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sensor/sensor.h"

namespace {

const char* const kDefaultSensors = "new-armband*6,new-headband*5,new-patch*5";
constexpr int kWaitMs = 30000;

// Bytes of the core's batch record behind sen_sensor_data.batch.
constexpr int kBatchSampleRate = 28;      // f32
constexpr int kBatchSamplesPerPacket = 112;  // i32

// Fields of a 40-byte sample slot.
constexpr int kSlotSize = 40;
constexpr int kSlotTimestamp = 0;   // f64, seconds since 1970
constexpr int kSlotSampleIndex = 12;  // i32
constexpr int kSlotLost = 32;       // u8

double wallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename T>
T readAt(const void* base, int offset) {
    T value{};
    std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof value);
    return value;
}

// CPU time of each of this process's threads, ns, by thread name.
std::map<std::string, double> threadCpuNs() {
    std::map<std::string, double> byName;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return byName;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        double ns = 0.0;
        std::ifstream(dir + "/comm") >> name;
        std::ifstream(dir + "/schedstat") >> ns;
        byName[name] += ns;
    }
    closedir(tasks);
    return byName;
}

// The SDK's own threads by name prefix; "winrt-" threads are the simulated
// radio (the operating system's stack on a real machine).
const char* threadGroup(const std::string& name) {
    for (const char* prefix : {"profile-", "data-", "sensor-"})
        if (name.rfind(prefix, 0) == 0) return "SDK";
    if (name.rfind("winrt-", 0) == 0) return "simulated radio";
    return "virtual sensors and this program";
}

struct Delay {
    int stream;  // sensor index * 32 + data type
    double ms;   // callback time - the notification's stamp, up to the stream's constant
};

// Filled by the callbacks; read by main after streaming stops.
struct Meter {
    std::atomic<bool> measuring{false};
    std::atomic<long long> slots{0};      // channel samples
    std::atomic<long long> batches{0};
    std::vector<Delay> delays = std::vector<Delay>(1 << 21);
    std::atomic<std::size_t> delayCount{0};
} meter;

void onData(void* user, sen_profile*, const sen_sensor_data* records, size_t count) {
    const double now = wallSeconds();
    if (!meter.measuring.load(std::memory_order_relaxed)) return;
    for (size_t i = 0; i < count; ++i) {
        const sen_sensor_data& r = records[i];
        if (!r.samples || r.samples_bytes <= 0 || !r.batch) continue;
        const long long slots = r.samples_bytes / kSlotSize;
        meter.slots.fetch_add(slots, std::memory_order_relaxed);
        meter.batches.fetch_add(1, std::memory_order_relaxed);

        double newest = 0.0;
        std::int32_t newestIndex = 0;
        for (long long s = 0; s < slots; ++s) {
            const void* slot = static_cast<const unsigned char*>(r.samples) + s * kSlotSize;
            if (readAt<std::uint8_t>(slot, kSlotLost)) continue;
            const double t = readAt<double>(slot, kSlotTimestamp);
            if (t > newest) {
                newest = t;
                newestIndex = readAt<std::int32_t>(slot, kSlotSampleIndex);
            }
        }
        const float rate = readAt<float>(r.batch, kBatchSampleRate);
        const std::int32_t perPacket = readAt<std::int32_t>(r.batch, kBatchSamplesPerPacket);
        if (newest <= 0.0 || !(rate > 0.0f) || perPacket <= 0) continue;
        const double stamp = newest - static_cast<double>(newestIndex % perPacket) / rate;
        if (r.data_type < 0 || r.data_type >= 32) continue;
        const std::size_t at = meter.delayCount.fetch_add(1, std::memory_order_relaxed);
        const int sensorIndex = static_cast<int>(reinterpret_cast<std::intptr_t>(user));
        if (at < meter.delays.size()) meter.delays[at] = {sensorIndex * 32 + r.data_type, (now - stamp) * 1000.0};
    }
}

struct Answer {
    std::atomic<bool> done{false};
    bool ok = false;
    std::string text;
};

void onBool(void* user, bool ok, const char* message) {
    auto* a = static_cast<Answer*>(user);
    a->ok = ok;
    a->text = message ? message : "";
    a->done.store(true);
}

bool waitAll(std::vector<Answer>& answers, const char* step) {
    const double deadline = monotonicSeconds() + kWaitMs / 1000.0;
    bool ok = true;
    for (auto& a : answers) {
        while (!a.done.load() && monotonicSeconds() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!a.done.load() || !a.ok) {
            std::fprintf(stderr, "%s failed: %s\n", step, a.done.load() ? a.text.c_str() : "no answer");
            ok = false;
        }
    }
    return ok;
}

struct ScanSeen {
    std::atomic<bool> done{false};
    std::vector<std::string> addresses;
};

void onScan(void* user, const sen_device* devices, size_t count) {
    auto* seen = static_cast<ScanSeen*>(user);
    for (size_t i = 0; i < count; ++i) seen->addresses.emplace_back(devices[i].address);
    seen->done.store(true);
}

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0.0;
    const auto k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
    return values[k];
}

// A folder of this run's own under the temporary folder, removed with its
// contents however main returns. The SDK is ended first: its log writer
// would make the folder again for a late line.
class ScratchFolder {
public:
    ScratchFolder() {
        const char* tmp = getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/capi-bench-XXXXXX";
        if (!mkdtemp(path_.data())) path_.clear();
    }
    ~ScratchFolder() {
        if (path_.empty()) return;
        sen_terminate();
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));

    setenv("TRIVOX_SIM_SENSORS", kDefaultSensors, 0);
    std::optional<ScratchFolder> home;
    if (!getenv("USERPROFILE")) {
        home.emplace();
        if (!home->path().empty()) {
            setenv("USERPROFILE", home->path().c_str(), 1);
            // The captures' folder under the temporary folder goes with it.
            setenv("TMPDIR", home->path().c_str(), 1);
        }
    }

    sen_controller* ctrl = sen_controller_create();
    if (!ctrl) return std::fprintf(stderr, "no controller\n"), 1;

    ScanSeen seen;
    if (!sen_controller_scan_once(ctrl, 2000, onScan, &seen)) return std::fprintf(stderr, "scan refused\n"), 1;
    for (double end = monotonicSeconds() + kWaitMs / 1000.0; !seen.done.load() && monotonicSeconds() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<sen_profile*> profiles;
    for (const auto& address : seen.addresses)
        if (sen_profile* p = sen_controller_get_sensor(ctrl, address.c_str())) profiles.push_back(p);
    std::printf("sensors: %zu (%s)\n", profiles.size(), getenv("TRIVOX_SIM_SENSORS"));
    if (profiles.empty()) return 1;

    sen_profile_callbacks table{};
    table.size = sizeof table;
    table.on_sensor_data = onData;
    for (std::size_t i = 0; i < profiles.size(); ++i)
        sen_profile_set_callbacks(profiles[i], &table, reinterpret_cast<void*>(static_cast<std::intptr_t>(i)));

    auto each = [&](const char* step, auto&& call) {
        std::vector<Answer> answers(profiles.size());
        for (std::size_t i = 0; i < profiles.size(); ++i) call(profiles[i], &answers[i]);
        return waitAll(answers, step);
    };
    bool ok = each("connect", [](sen_profile* p, Answer* a) { sen_profile_connect(p, onBool, a); });
    for (double end = monotonicSeconds() + kWaitMs / 1000.0; ok && monotonicSeconds() < end;) {
        if (std::all_of(profiles.begin(), profiles.end(),
                        [](sen_profile* p) { return sen_profile_get_state(p) == SEN_STATE_READY; }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok = ok && each("init", [](sen_profile* p, Answer* a) { sen_profile_init(p, 10, 60, 10000, onBool, a); });
    ok = ok && each("start", [](sen_profile* p, Answer* a) { sen_profile_start_data(p, 0, onBool, a); });
    if (ok) {
        std::this_thread::sleep_for(std::chrono::seconds(1));  // first packets, base times
        meter.measuring.store(true);
        const double wall0 = monotonicSeconds();
        const double cpu0 = processCpuSeconds();
        const auto threads0 = threadCpuNs();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const auto threads1 = threadCpuNs();
        const double cpu1 = processCpuSeconds();
        const double wall1 = monotonicSeconds();
        meter.measuring.store(false);
        const double span = wall1 - wall0;

        std::printf("streamed %.1f s\n", span);
        std::printf("samples delivered: %.0f channel samples/s in %.0f batches/s\n",
                    static_cast<double>(meter.slots.load()) / span, static_cast<double>(meter.batches.load()) / span);
        std::printf("process CPU: %.1f ms per second of streaming (%.1f%% of one core)\n",
                    (cpu1 - cpu0) * 1000.0 / span, (cpu1 - cpu0) * 100.0 / span);
        std::map<std::string, double> groups;
        for (const auto& [name, ns] : threads1) {
            const auto before = threads0.find(name);
            groups[threadGroup(name)] += ns - (before == threads0.end() ? 0.0 : before->second);
        }
        for (const auto& [group, ns] : groups)
            std::printf("  %-33s %5.1f%% of one core\n", group.c_str(), ns / 1e7 / span);

        const std::size_t n = std::min(meter.delayCount.load(), meter.delays.size());
        std::map<int, double> fastest;
        for (std::size_t i = 0; i < n; ++i) {
            auto [it, fresh] = fastest.emplace(meter.delays[i].stream, meter.delays[i].ms);
            if (!fresh) it->second = std::min(it->second, meter.delays[i].ms);
        }
        std::vector<double> delays(n);
        for (std::size_t i = 0; i < n; ++i) delays[i] = meter.delays[i].ms - fastest[meter.delays[i].stream];
        const double median = percentile(delays, 0.50);
        const double p99 = percentile(delays, 0.99);
        std::printf("notification stamp to C callback: median %.3f ms, p99 %.3f ms (%zu batches of %zu streams)\n",
                    median, p99, n, fastest.size());
    }
    each("stop", [](sen_profile* p, Answer* a) { sen_profile_stop_data(p, 0, onBool, a); });
    each("disconnect", [](sen_profile* p, Answer* a) { sen_profile_disconnect(p, onBool, a); });
    sen_controller_destroy(ctrl);
    sen_terminate();
    return ok ? 0 : 1;
}
