#pragma once
// Parameter tests over the simulated radio: a connected, initialised sensor
// and awaited setParam/getParam answers; the virtual sensor's command trace
// is the oracle of what reached the device.
#include "../profile_init/InitFixture.h"

namespace paramtest {

using namespace std::chrono_literals;
using testsupport::pollUntil;

struct Reply {
    std::string result;
    std::string message;
    bool operator==(const Reply&) const = default;
};
inline const Reply kOk{"OK", ""};

inline void PrintTo(const Reply& r, std::ostream* os) { *os << "(\"" << r.result << "\", \"" << r.message << "\")"; }

// (result, message) answers in arrival order.
class Replies {
public:
    sensor::ParamCompletion make() {
        return [this](const std::string& result, const std::string& message) {
            std::lock_guard lock(mutex);
            replies.push_back({result, message});
            arrived.notify_all();
        };
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return replies.size() >= n; });
    }
    std::vector<Reply> all() {
        std::lock_guard lock(mutex);
        return replies;
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Reply> replies;
};

class ParamTest : public inittest::InitTest {
protected:
    // A connected, initialised sensor of `model` with an empty trace.
    std::shared_ptr<sensor::SensorProfileImpl> ready(sim::SensorModel model, const std::string& address) {
        sensor = addSensor(std::move(model), address);
        auto profile = profileOf(address);
        if (!profile || !connect(profile)) return nullptr;
        auto answer = runInit(profile);
        EXPECT_TRUE(answer.ok) << answer.text;
        sensor->firmware()->clearTrace();
        return profile;
    }

    static Reply set(const std::shared_ptr<sensor::SensorProfileImpl>& profile, const std::string& key,
                     const std::string& value, int timeoutMs = 0) {
        Replies replies;
        profile->setParam(timeoutMs, key, value, replies.make());
        if (!replies.waitFor(1)) return {"<no answer>", ""};
        return replies.all().front();
    }
    static std::string get(const std::shared_ptr<sensor::SensorProfileImpl>& profile, const std::string& key) {
        Replies replies;
        profile->getParam(0, key, replies.make());
        if (!replies.waitFor(1)) return "<no answer>";
        return replies.all().front().result;
    }

    // Codes the sensor received, without the battery reads that run beside.
    std::vector<int> codes() {
        auto out = commandCodes(*sensor->firmware());
        out.erase(std::remove(out.begin(), out.end(), 0x08), out.end());
        return out;
    }
    // The bytes of the last command with `code` the sensor received.
    sim::Bytes lastCommand(int code) {
        sim::Bytes out;
        for (const auto& command : sensor->firmware()->commandsReceived())
            if (!command.empty() && command[0] == code) out = command;
        return out;
    }

    std::shared_ptr<sim::VirtualSensor> sensor;
};

}  // namespace paramtest
