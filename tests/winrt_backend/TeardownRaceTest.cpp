// A disconnect on one thread empties the GATT tree while an operation on
// another thread is inside it: the operation must end (raised or done) without
// touching the tree it found.
#include "Bounded.h"
#include "SimFixture.h"

using namespace winrt_test;

namespace {

const std::string kRaceAddress = "C0:11:22:33:44:77";
// Rounds per operation in the unheld test; the held subscribe test splits them between notify and
// indicate, six each.
constexpr int kRounds = 12;

class TeardownRace : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        device = heard(sensor_config(kRaceAddress, "Band-1"));
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        device.reset();
        SimTest::TearDown();
    }
    std::uint64_t address() const { return sim::parseAddress(kRaceAddress); }

    std::shared_ptr<SensorBLE::WinRtPeripheralImpl> device;
};

// name labels the trace; indicate chooses indicate() over notify().
struct Subscription {
    const char* name;
    bool indicate;
};

TEST_F(TeardownRace, ASubscribeHeldInItsCccdWriteWhileTheTreeIsClearedRaises) {
    for (const Subscription how : {Subscription{"notify", false}, Subscription{"indicate", true}}) {
        for (int round = 0; round < kRounds / 2; ++round) {
            SCOPED_TRACE(std::string(how.name) + " round " + std::to_string(round));
            ASSERT_NO_THROW(device->connect());
            auto hold = std::make_shared<sim::OperationHold>();
            // Holds only the first CCCD write to kData on this device, so each round's connect and
            // any later writes pass.
            radio().injectFault(sim::Op::WriteCccd, sim::Fault::held(hold).times(1),
                                {address(), sim::Uuid(kData)});
            std::string outcome;
            std::thread subscriber([&] {
                outcome = raised([&] {
                    if (how.indicate)
                        device->indicate(kSvc, kData, [](dax::bytearray) {});
                    else
                        device->notify(kSvc, kData, [](dax::bytearray) {});
                });
            });
            // waitHeld confirms the subscriber is inside the CCCD write before the disconnect
            // empties the tree. Releasing afterwards lets the write return into the emptied tree,
            // and the whole sequence must end within 10 s.
            testsupport::finishesWithin(10s, "disconnect under a held subscribe", [&] {
                EXPECT_TRUE(hold->waitHeld());
                device->disconnect();
                hold->release();
                subscriber.join();
            });
            // The subscribe must raise, and the radio's CCCD for kData stays 0.
            EXPECT_NE(outcome, "(nothing raised)");
            EXPECT_EQ(radio().cccd(address(), sim::Uuid(kData)), 0);
        }
    }
}

// Unheld, the two meet wherever the threads happen to: every GATT operation
// of the caller's side against a disconnect, released together.
TEST_F(TeardownRace, GattOperationsRacedWithADisconnectEndCleanly) {
    // unsubscribe first subscribes so it has something to undo; every entry runs against a
    // disconnect in each round.
    const std::vector<std::pair<const char*, std::function<void(SensorBLE::WinRtPeripheralImpl&)>>> operations = {
        {"notify", [](auto& d) { d.notify(kSvc, kData, [](dax::bytearray) {}); }},
        {"unsubscribe",
         [](auto& d) {
             d.notify(kSvc, kData, [](dax::bytearray) {});
             d.unsubscribe(kSvc, kData);
         }},
        {"read", [](auto& d) { d.read(kSvc, kInfo); }},
        {"write_request", [](auto& d) { d.write_request(kSvc, kInfo, {7}); }},
        {"write_command", [](auto& d) { d.write_command(kSvc, kCmd, {7}); }},
        {"read_descriptor", [](auto& d) { d.read_descriptor(kSvc, kInfo, kUserDescription); }},
        {"services", [](auto& d) { d.services(); }},
    };
    for (const auto& [name, operation] : operations) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
            ASSERT_NO_THROW(device->connect());
            std::atomic<bool> go{false};
            // Each thread copies its operation and spins on go, so both sides start as close
            // together as possible.
            std::thread caller([&, operation = operation] {
                while (!go.load()) std::this_thread::yield();
                // Either ending passes: the operation may raise or complete, depending on which
                // side gets there first.
                raised([&] { operation(*device); });
            });
            testsupport::finishesWithin(10s, "a GATT operation raced with a disconnect", [&] {
                go = true;
                // The disconnect may raise too; only that both threads end within the bound is
                // checked, plus the disconnected state below.
                raised([&] { device->disconnect(); });
                caller.join();
            });
            EXPECT_FALSE(device->is_connected());
        }
    }
}

}  // namespace
