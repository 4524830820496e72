#pragma once
// A command channel over the in-memory test backend: the peripheral has the
// command characteristic, is linked and subscribed, and every notification of
// the command characteristic is posted to the channel's loop as the profile
// does it.
#include "CmdTestUtil.h"
#include "SensorCmds.h"
#include "TestBleBackend.h"

#include <gtest/gtest.h>

namespace cmdtest {

inline const std::string kSvc = "0000ffd0-0000-1000-8000-00805f9b34fb";
inline const std::string kCmd = "00000002-0000-1000-8000-00805f9b34fb";
inline const std::string kAddr = "AA:BB:CC:DD:EE:01";

class ChannelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        loop = kev::EventLoop::create("cmds-test");
        dev = std::make_shared<SensorBLE::Testing::TestPeripheralImpl>(kAddr, "Sensor-1");
        dev->add_service(kSvc, {{kCmd, SensorBLE::Testing::Prop::WriteCommand | SensorBLE::Testing::Prop::Notify, {}}});
        SensorBLE::Peripheral handle = SensorBLE::PeripheralWrapper(dev);
        handle.connect();
        cmds = sensor::SensorCmds::create(loop, handle, kSvc, kCmd, kAddr);
        cmds->setLogger(log.logger());
        std::weak_ptr<sensor::SensorCmds> weak = cmds;
        auto l = loop;
        handle.notify(kSvc, kCmd, [weak, l](dax::bytearray value) {
            l->post([weak, value] {
                if (auto c = weak.lock()) c->onReply(value);
            });
        });
    }
    void TearDown() override {
        cmds.reset();
        loop->stop();
    }

    // Lets every task posted so far (and what they post in turn) run.
    void settle() {
        for (int i = 0; i < 3; ++i) loop->runSync([] {});
    }
    // A notification on the command characteristic, as the sensor sends it.
    void notify(const dax::bytearray& value) { ASSERT_TRUE(dev->push_value(kSvc, kCmd, value)); }
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        for (const auto& call : dev->calls("write_command")) out.push_back(hex(call.data));
        return out;
    }
    bool waitWrites(std::size_t n) {
        return waitUntil([&] { return dev->count("write_command") >= n; });
    }

    CapturedLog log;
    std::shared_ptr<kev::EventLoop> loop;
    std::shared_ptr<SensorBLE::Testing::TestPeripheralImpl> dev;
    std::shared_ptr<sensor::SensorCmds> cmds;
    Completions done;
};

}  // namespace cmdtest
