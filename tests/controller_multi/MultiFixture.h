#pragma once
// Synchronised start and stop over the simulated radio: several virtual
// sensors made ready (connected and initialised) on the process-wide
// controller, a collector of result maps, and the seams of SensorMultiSync
// reset around each test. Each test runs in a process of its own (ctest).
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "../profile_init/InitFixture.h"
#include "SensorMultiSync.h"

namespace multitest {

using namespace std::chrono_literals;
using inittest::Answers;
using sensor::MultiResult;
using sensor::SensorMultiSync;
using testsupport::pollUntil;

using Entry = std::pair<bool, std::string>;

// Every result map delivered, in order, with the thread it came on.
class Results {
public:
    sensor::MultiCompletion make(int tag = 0) {
        return [this, tag](const MultiResult& result) {
            std::lock_guard lock(mutex);
            entries.push_back({tag, result, std::this_thread::get_id()});
            arrived.notify_all();
        };
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = 60s) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return entries.size() >= n; });
    }
    struct Delivered {
        int tag;
        MultiResult result;
        std::thread::id thread;
    };
    std::vector<Delivered> all() {
        std::lock_guard lock(mutex);
        return entries;
    }
    MultiResult first() {
        std::lock_guard lock(mutex);
        return entries.empty() ? MultiResult{{"<none>", {false, "<none>"}}} : entries.front().result;
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Delivered> entries;
};

class MultiTest : public inittest::InitTest {
protected:
    void SetUp() override {
        InitTest::SetUp();
        sensor::SensorProfileImpl::setDrainWaitForTesting(2000, 5);
        SensorMultiSync::setTimingForTesting({});
        SensorMultiSync::setFirstPacketProbeForTesting({});
    }
    void TearDown() override {
        SensorMultiSync::setFirstPacketProbeForTesting({});
        SensorMultiSync::setTimingForTesting({});
        InitTest::TearDown();
    }

    // A connected, initialised profile of a new virtual sensor.
    std::shared_ptr<sensor::SensorProfileImpl> readySensor(sim::SensorModel model, const std::string& address) {
        addSensor(std::move(model), address);
        auto profile = profileOf(address);
        if (!profile || !connect(profile)) return nullptr;
        auto init = runInit(profile, 1);
        EXPECT_TRUE(init.ok) << init.text;
        return init.ok ? profile : nullptr;
    }

    // The registered profile of a new virtual sensor, not connected.
    std::shared_ptr<sensor::SensorProfileImpl> scannedSensor(const std::string& address) {
        addSensor(sim::models::newPatch(), address);
        return profileOf(address);
    }

    // n ready sensors of `model`, addresses C0:11:22:33:<prefix>:0k.
    std::vector<std::shared_ptr<sensor::SensorProfile>> readySensors(int n, sim::SensorModel (*model)(),
                                                                     const std::string& prefix) {
        std::vector<std::shared_ptr<sensor::SensorProfile>> out;
        for (int k = 1; k <= n; ++k) {
            auto profile = readySensor(model(), "C0:11:22:33:" + prefix + ":0" + std::to_string(k));
            if (!profile) return {};
            out.push_back(profile);
        }
        return out;
    }

    MultiResult multiStart(const std::vector<std::shared_ptr<sensor::SensorProfile>>& profiles, int timeoutMs,
                           int thresholdMs, int attempts) {
        Results results;
        controller()->multiStartDataNotification(profiles, timeoutMs, thresholdMs, attempts, results.make());
        EXPECT_TRUE(results.waitFor(1));
        return results.first();
    }
    MultiResult multiStop(const std::vector<std::shared_ptr<sensor::SensorProfile>>& profiles, int timeoutMs = 5000) {
        Results results;
        controller()->multiStopDataNotification(profiles, timeoutMs, results.make());
        EXPECT_TRUE(results.waitFor(1));
        return results.first();
    }

    // SET_DATA_NOTIF_SWITCH writes a sensor got: true for a start (mask not 0).
    static std::vector<bool> switchWrites(const sim::SensorFirmware& firmware) {
        std::vector<bool> out;
        for (const auto& c : firmware.commandsReceived())
            if (c.size() == 5 && c[0] == 0x4F) out.push_back((c[1] | c[2] | c[3] | c[4]) != 0);
        return out;
    }

    // Data subscriptions ("+") and unsubscriptions ("-") a sensor got.
    static std::string subscriptions(const sim::SensorFirmware& firmware) {
        std::string out;
        for (const auto& t : firmware.trace()) {
            if (t.characteristic != sim::Characteristic::Data) continue;
            if (t.kind == sim::TraceEntry::Kind::Subscribe) out += '+';
            if (t.kind == sim::TraceEntry::Kind::Unsubscribe) out += '-';
        }
        return out;
    }

    static std::string addressOf(const std::shared_ptr<sensor::SensorProfile>& profile) {
        return profile->getDevice().addressText();
    }

    int inFlight() { return sensor::SensorControllerTestAccess::multiInFlight(*controller()).load(); }
};

}  // namespace multitest
