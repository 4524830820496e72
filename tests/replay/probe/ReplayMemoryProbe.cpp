// Replays a capture file into a virtual profile, then exports it to CSV, in
// a process of its own so that a test can read the peak memory of exactly
// that work (wait4). Arguments: capture path, CSV path, address-space cap in
// bytes (0: none). Exits 0 when both finished with an outcome.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "BinReplay.h"
#include "Logger.h"
#include "core/replay/BinToCsv.h"

namespace {

// Reads every sample it is handed, as an application would.
class Reader : public sensor::SensorProfileDelegate {
public:
    void onSensorData(std::shared_ptr<sensor::SensorProfile>, const std::vector<sensor::SensorData>& data) override {
        for (const auto& d : data) {
            const std::size_t n = static_cast<std::size_t>(d.stream->channelCount) * d.stream->batchSamples;
            for (std::size_t i = 0; i < n; ++i) sum += d.samples[i].value;
        }
    }
    float sum = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const long long cap = std::atoll(argv[3]);
    if (cap > 0) {
        const rlimit limit{static_cast<rlim_t>(cap), static_cast<rlim_t>(cap)};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    }
    sensor::Logger::instance().setFileOutput(false, {});

    std::mutex mutex;
    std::condition_variable finished;
    std::string outcome;
    sensor::BinReplay::setResultObserverForTesting([&](const std::string&, const std::string& result) {
        std::lock_guard lock(mutex);
        outcome = result;
        finished.notify_all();
    });
    std::string error;
    {
        auto profile = sensor::BinReplay::start(argv[1], "F0:0F:F0:0F:F0:0F", false, 1, error);
        if (!profile) return 4;
        profile->setDelegate(std::make_shared<Reader>());
    }
    {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, std::chrono::seconds(60), [&] { return !outcome.empty(); })) return 5;
    }
    for (int i = 0; i < 6000 && sensor::BinReplay::activeCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("replay: %s\n", outcome.c_str());
    if (outcome.rfind("OK: ", 0) != 0) return 6;

    const std::string csv = sensor::bin_to_csv(argv[1], argv[2], nullptr);
    std::printf("csv: %s\n", csv.c_str());
    return csv == argv[2] ? 0 : 7;
}
