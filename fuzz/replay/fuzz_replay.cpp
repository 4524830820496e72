// Replays arbitrary capture files through the replay engine into a virtual
// profile whose delegate reads every sample of every batch it is handed.
//
// Every byte goes through as the input has it, the sizes of each channel
// slot (samples per packet, package size, rate, channel count) included:
// whatever a file claims, replay must stay within the memory bound the
// README states, which scripts/fuzz.sh enforces with -rss_limit_mb and
// -malloc_limit_mb.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BinReplay.h"
#include "Logger.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Time runs a thousand times faster than the wall: the replay's waits are
// short but keep their order.
class FastClock : public sensor::BinReplay::Clock {
public:
    std::int64_t nowMs() override { return nowUs_.load() / 1000; }
    void sleepUs(std::int64_t us) override {
        std::this_thread::sleep_for(std::chrono::microseconds(std::max<std::int64_t>(us / 1000, 1)));
        nowUs_ += us;
    }

private:
    std::atomic<std::int64_t> nowUs_{1'000'000'000};
};

class Reader : public sensor::SensorProfileDelegate {
public:
    void onSensorData(std::shared_ptr<sensor::SensorProfile>, const std::vector<sensor::SensorData>& data) override {
        float sum = 0;
        for (const auto& d : data) {
            const std::size_t n = static_cast<std::size_t>(d.stream->channelCount) * d.stream->batchSamples;
            for (std::size_t i = 0; i < n; ++i) sum += d.samples[i].value;
        }
        (void)sum;
    }
};

// The process's working file, removed at exit: libFuzzer ends a run with
// exit(). A crash ends in _Exit and leaves it; its input is saved anyway.
std::string gWorkFile;

void removeWorkFile() { ::unlink(gWorkFile.c_str()); }

struct Harness {
    Harness() {
        sensor::Logger::instance().setFileOutput(false, {});
        sensor::BinReplay::setClockForTesting(std::make_shared<FastClock>());
        sensor::BinReplay::setResultObserverForTesting([this](const std::string&, const std::string& result) {
            check(result.rfind("OK: ", 0) == 0 || result.rfind("Error: ", 0) == 0);
            std::lock_guard lock(mutex);
            done = true;
            finished.notify_all();
        });
        const char* tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_replay_XXXXXX";
        const int fd = ::mkstemp(name.data());
        check(fd >= 0);
        ::close(fd);
        path = name;
        gWorkFile = name;
        std::atexit(removeWorkFile);
    }

    void replay(const std::uint8_t* data, std::size_t size) {
        const std::vector<std::uint8_t> file(data, data + size);
        std::FILE* out = std::fopen(path.c_str(), "wb");
        check(out != nullptr);
        if (!file.empty()) check(std::fwrite(file.data(), 1, file.size(), out) == file.size());
        std::fclose(out);

        {
            std::lock_guard lock(mutex);
            done = false;
        }
        std::string error;
        auto profile = sensor::BinReplay::start(path, "F0:0F:F0:0F:F0:0F", false, 1, error);
        check(profile != nullptr);
        auto reader = std::make_shared<Reader>();
        profile->setDelegate(reader);
        std::weak_ptr<sensor::SensorProfileImpl> gone = profile;
        profile.reset();
        {
            std::unique_lock lock(mutex);
            check(finished.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
        }
        // The replay thread lets go of the profile as it ends; the next input
        // may use the same id only once it has.
        for (int i = 0; i < 30000 && (!gone.expired() || sensor::BinReplay::activeCount() != 0); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        check(gone.expired());
    }

    std::string path;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness;  // lives for the process
    harness->replay(data, size);
    return 0;
}
