#pragma once
// Virtual sensors on the simulated radio, reached through the WinRT backend
// and questioned over real command channels.
#include "CmdTestUtil.h"
#include "Logging.h"
#include "SensorSession.h"
#include "SimRadio.h"
#include "VirtualSensor.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

namespace cmdint {

using namespace std::chrono_literals;

struct Family {
    const char* name;
    sim::SensorModel (*model)();
    const char* address;
};

inline const Family kCommandFamily{"CommandFamily", &sim::models::classicDuo, "C0:11:22:33:44:01"};
inline const Family kSubscriptionFamily{"SubscriptionFamily", &sim::models::newArmband, "C0:11:22:33:44:02"};

// One virtual sensor with an open session.
struct Linked {
    std::shared_ptr<sim::VirtualSensor> sensor;
    // Each sensor has a loop of its own: a data switch waiting at a gate
    // blocks its loop, and a second sensor on that loop could never arrive.
    std::shared_ptr<kev::EventLoop> loop;
    std::unique_ptr<demo::Session> session;
    sensor::SensorCmds& cmds() { return *session->cmds(); }
    sim::SensorFirmware& firmware() { return *sensor->firmware(); }
};

class Bench : public ::testing::Test {
protected:
    void SetUp() override {
        // BLE-layer records would only clutter the test output.
        SensorBLE::Logging::Logger::get().set_callback({});
        radio().reset();
        SensorBLE::set_ble_backend("winrt");
        if (!adapter) {
            // Kept (never closed, never destroyed) for the whole process:
            // closing a WinRT adapter disables them all.
            auto adapters = SensorBLE::Adapter::get_adapters();
            ASSERT_FALSE(adapters.empty());
            adapter = new SensorBLE::Adapter(adapters.front());
        }
    }
    void TearDown() override {
        for (auto& l : linked) {
            l.session->close();
            l.loop->stop();
        }
        linked.clear();
        radio().waitIdle();
        radio().reset();
        SensorBLE::Logging::Logger::get().set_callback(SensorBLE::Logging::default_callback);
    }

    static sim::Radio& radio() { return sim::Radio::instance(); }

    // Adds a virtual sensor of the family, scans for it, connects and opens
    // its command channel (logging into the test's log).
    Linked& link(const Family& family) {
        Linked l;
        l.sensor = sim::addVirtualSensor(radio(), family.model(), "", family.address);
        l.loop = kev::EventLoop::create("cmds-int");
        auto heard = demo::scanFor(*adapter, {family.address}, 10s);
        EXPECT_EQ(heard.count(family.address), 1u) << family.address << " not heard";
        l.session = std::make_unique<demo::Session>(heard.count(family.address) ? heard.at(family.address)
                                                                                : SensorBLE::Peripheral(),
                                                    l.loop);
        l.session->open();
        l.session->cmds()->setLogger(log.logger());
        linked.push_back(std::move(l));
        return linked.back();
    }

    cmdtest::CapturedLog log;
    static inline SensorBLE::Adapter* adapter = nullptr;
    std::deque<Linked> linked;  // references stay valid as sensors are added
};

}  // namespace cmdint
