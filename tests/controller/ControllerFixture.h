#pragma once
// Shared set-up of the controller tests: the process logger writing into a
// directory of this process, the simulated radio in its start state, a fresh
// controller per test, and a collector of text replies.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ControllerParams.h"
#include "AdapterImpl.h"
#include "BackendSelector.h"
#include "Logger.h"
#include "FreshTempDir.h"
#include "PollUntil.h"
#include "SensorControllerImpl.h"
#include "SimRadio.h"

namespace sensor {
// The tests' window on the controller's fields.
struct SensorControllerTestAccess {
    static std::atomic<bool>& continuousScan(SensorControllerImpl& c) { return c.continuousScan; }
    static std::atomic<bool>& scanOnceActive(SensorControllerImpl& c) { return c.scanOnceActive; }
    static std::atomic<int>& multiInFlight(SensorControllerImpl& c) { return c.multiInFlight; }
    // A registry entry without a profile behind it; enough for what counts entries.
    static void registerAddress(SensorControllerImpl& c, const std::string& address) {
        std::lock_guard lock(c.registryMutex);
        c.sensors[address] = nullptr;
    }
    // What a backend change runs for each profile registered at that moment.
    static void refreshProfileBackend(SensorControllerImpl& c, const std::shared_ptr<SensorProfile>& profile) {
        c.refreshProfileBackend(profile);
    }
};
}  // namespace sensor

namespace ctltest {

using namespace std::chrono_literals;
using sensor::SensorControllerImpl;
using sensor::SensorControllerOptions;
using sensor::SensorControllerTestAccess;
using testsupport::pollUntil;

// One log directory per process, so parallel test processes never share files.
inline std::filesystem::path logDirectory() { return testsupport::freshTempDir("controller_tests_"); }

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Everything written to the controller log so far (after the writer caught up).
inline std::string controllerLog() {
    auto& logger = sensor::Logger::instance();
    logger.waitIdleForTesting(2000ms);
    return readFile(logger.controllerFileForTesting());
}

// Collects the replies of text completions with the thread each came on.
class Replies {
public:
    sensor::TextCompletion completion() {
        return [this](const std::string& answer, const std::string& message) {
            std::lock_guard lock(mutex);
            entries.push_back({answer, message, std::this_thread::get_id()});
            arrived.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return entries.size() >= count; });
    }
    std::vector<std::string> answers() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& e : entries) out.push_back(e.answer);
        return out;
    }
    struct Entry {
        std::string answer;
        std::string message;
        std::thread::id thread;
    };
    std::vector<Entry> all() {
        std::lock_guard lock(mutex);
        return entries;
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Entry> entries;
};

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(logDirectory());
        sensor::Logger::instance().setEnabled(true);
        sensor::Logger::instance().setFileOutput(true, logDirectory().string());
        sim::Radio::instance().reset();
        // A shut-down controller closed its adapters, which closes the backend.
        SensorBLE::WinRtAdapterImpl::reopen_for_testing();
        sensor::ControllerParams::resetForTesting();
        SensorBLE::set_ble_backend("auto");
    }
    void TearDown() override {
        if (controller) controller->uninit();
        controller.reset();
        SensorBLE::BackendSelector::set_dongle_provider({});
        SensorBLE::set_ble_backend("auto");
        sensor::ControllerParams::resetForTesting();
        sensor::Logger::instance().waitIdleForTesting(2000ms);
        std::error_code ignored;
        std::filesystem::remove_all(logDirectory(), ignored);
    }

    std::shared_ptr<SensorControllerImpl> make(SensorControllerOptions options = {}) {
        controller = SensorControllerImpl::createForTesting(std::move(options));
        return controller;
    }

    // Asks and waits for one reply.
    std::string get(const std::string& key) {
        Replies replies;
        controller->getParam(key, replies.completion());
        EXPECT_TRUE(replies.waitFor(1));
        auto answers = replies.answers();
        return answers.empty() ? std::string("(no reply)") : answers.front();
    }
    std::string set(const std::string& key, const std::string& value) {
        Replies replies;
        controller->setParam(key, value, replies.completion());
        EXPECT_TRUE(replies.waitFor(1));
        auto answers = replies.answers();
        return answers.empty() ? std::string("(no reply)") : answers.front();
    }

    std::shared_ptr<SensorControllerImpl> controller;
};

}  // namespace ctltest
