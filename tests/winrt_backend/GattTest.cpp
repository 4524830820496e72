/*
 * Exercises GATT operations of a connected WinRT peripheral against the simulated radio: UUID
 * lookups, property checks, reads and writes, failure statuses, await bounds, and notify or
 * indicate subscriptions and their teardown. SetUp connects a peripheral through the fixture and
 * clears the log, so each test sees only its own lines. Values the simulated device sends are
 * delivered on another thread and collected by Inbox. Tests poll with wait_for, then waitIdle
 * before checking that nothing more reached a callback that should stay quiet.
 */
#include "SimFixture.h"

#include <future>

using namespace winrt_test;

namespace {

const std::string kGattAddress = "C0:11:22:33:44:66";

// Values received by one subscriber callback.
class Inbox {
public:
    // The callback captures this, so the Inbox must outlive the subscription; the mutex is needed
    // because values arrive on the delivering thread.
    std::function<void(dax::bytearray)> callback() {
        return [this](dax::bytearray value) {
            std::lock_guard lock(mutex_);
            values_.push_back(std::move(value));
        };
    }
    // Returns a copy taken under the lock, so callers can compare it while delivery goes on.
    std::vector<dax::bytearray> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    std::size_t size() const { return values().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<dax::bytearray> values_;
};

class Gatt : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        device = connected(kGattAddress);
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(device->is_connected());
        log->clear();
    }
    void TearDown() override {
        device.reset();
        SimTest::TearDown();
    }
    std::uint64_t address() const { return sim::parseAddress(kGattAddress); }
    // Returns whether the radio sent the value; it returns false when the CCCD does not enable
    // that kind, for example after unsubscribe or with notifications off.
    bool send(const std::string& characteristic, const sim::Bytes& value, bool indication = false) {
        return indication ? radio().indicate(address(), sim::Uuid(characteristic), value)
                          : radio().notify(address(), sim::Uuid(characteristic), value);
    }
    // Tail used by the GATT log lines: "address service/characteristic".
    std::string standard(const std::string& characteristic) const {
        return kGattAddress + " " + kSvc + "/" + characteristic;
    }

    std::shared_ptr<SensorBLE::WinRtPeripheralImpl> device;
};

// Lookup errors echo the UUID exactly as passed; service messages end with a period,
// characteristic and descriptor messages do not, and none of them logs.
TEST_F(Gatt, LookupsNameTheMissingUuid) {
    const std::string upper = "0000FFD0-0000-1000-8000-00805F9B34FB";
    const std::string missing = "0000dead-0000-1000-8000-00805f9b34fb";
    EXPECT_EQ(raised([&] { device->read(upper, kInfo); }), "Service with UUID " + upper + " not found.");
    EXPECT_EQ(raised([&] { device->read(kSvc, missing); }), "Characteristic with UUID " + missing + " not found");
    EXPECT_EQ(raised([&] { device->write_command(kSvc, missing, {1}); }),
              "Characteristic with UUID " + missing + " not found");
    EXPECT_EQ(raised([&] { device->read_descriptor(kSvc, kInfo, missing); }),
              "Descriptor with UUID " + missing + " not found");
    EXPECT_EQ(raised([&] { device->unsubscribe(missing, kCmd); }), "Service with UUID " + missing + " not found.");
    EXPECT_TRUE(log->all().empty());
}

// Property checks happen before any I/O: no write is recorded and the CCCD stays 0.
TEST_F(Gatt, MissingPropertyRaisesBeforeReachingTheDevice) {
    const std::string not_supported = "The requested operation is not supported.";
    EXPECT_EQ(raised([&] { device->read(kSvc, kCmd); }), not_supported);
    EXPECT_EQ(raised([&] { device->write_request(kSvc, kCmd, {1}); }), not_supported);
    EXPECT_EQ(raised([&] { device->write_command(kSvc, kInfo, {1}); }), not_supported);
    EXPECT_EQ(raised([&] { device->notify(kSvc, kInfo, [](dax::bytearray) {}); }), not_supported);
    EXPECT_EQ(raised([&] { device->indicate(kSvc, kCmd, [](dax::bytearray) {}); }), not_supported);
    EXPECT_TRUE(radio().writes(address(), sim::Uuid(kCmd)).empty());
    EXPECT_TRUE(radio().writes(address(), sim::Uuid(kInfo)).empty());
    EXPECT_EQ(radio().cccd(address(), sim::Uuid(kInfo)), 0);
}

TEST_F(Gatt, ReadsAndWritesReachTheDevice) {
    EXPECT_EQ(device->read(kSvc, kInfo), (dax::bytearray{0x42, 0x43}));
    EXPECT_EQ(device->read_descriptor(kSvc, kInfo, kUserDescription), dax::bytearray("info"));
    device->write_request(kSvc, kInfo, {0x10, 0x11});
    device->write_command(kSvc, kCmd, {0x4F, 0x01});
    // An empty write_command is still sent and recorded as an empty value.
    device->write_command(kSvc, kCmd, {});
    device->write_descriptor(kSvc, kInfo, kUserDescription, dax::bytearray("name"));
    EXPECT_EQ(radio().writes(address(), sim::Uuid(kInfo)), (std::vector<sim::Bytes>{{0x10, 0x11}}));
    EXPECT_EQ(radio().writes(address(), sim::Uuid(kCmd)), (std::vector<sim::Bytes>{{0x4F, 0x01}, {}}));
    // The written value is read back, so reads go to the device each time.
    EXPECT_EQ(device->read(kSvc, kInfo), (dax::bytearray{0x10, 0x11}));
    EXPECT_EQ(device->read_descriptor(kSvc, kInfo, kUserDescription), dax::bytearray("name"));
    EXPECT_TRUE(log->all().empty()) << testing::PrintToString(log->all());
}

TEST_F(Gatt, FailureStatusesRaiseOperationFailedWithTheirLogLines) {
    using sim::GattStatus;
    struct Case {
        sim::Op op;
        std::function<void()> call;
        std::string line;  // empty: raises without a log line
    };
    // AccessDenied logs as status=3. Descriptor reads and writes raise the same error without a
    // log line.
    const Case cases[] = {
        {sim::Op::ReadValue, [&] { device->read(kSvc, kInfo); }, "WARNING read: read failed: " + standard(kInfo) + " status=3"},
        {sim::Op::WriteWithResponse, [&] { device->write_request(kSvc, kInfo, {1}); },
         "WARNING write_request: write_request failed: " + standard(kInfo) + " status=3"},
        {sim::Op::WriteWithoutResponse, [&] { device->write_command(kSvc, kCmd, {1}); },
         "WARNING write_command: write_command failed: " + standard(kCmd) + " status=3"},
        {sim::Op::WriteCccd, [&] { device->unsubscribe(kSvc, kCmd); },
         "WARNING unsubscribe: unsubscribe failed: " + standard(kCmd) + " status=3"},
        {sim::Op::ReadDescriptor, [&] { device->read_descriptor(kSvc, kInfo, kUserDescription); }, ""},
        {sim::Op::WriteDescriptor, [&] { device->write_descriptor(kSvc, kInfo, kUserDescription, {1}); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log->clear();
        radio().injectFault(c.op, sim::Fault::withStatus(GattStatus::AccessDenied).times(1));
        EXPECT_EQ(raised(c.call), "The requested operation has failed.");
        EXPECT_EQ(log->all(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST_F(Gatt, UnfinishedOperationRaisesAfterTheAwaitBound) {
    radio().injectFault(sim::Op::WriteWithoutResponse, sim::Fault::never().times(1));
    // The write never completes, so the await bound raises a WinRT exception; rfind(..., 0) == 0
    // checks only the message prefix.
    EXPECT_EQ(raised([&] { device->write_command(kSvc, kCmd, {1}); }).rfind("WinRT Exception. Error code -2147483634: ", 0),
              0u);
}

TEST_F(Gatt, NotifyDeliversUntilUnsubscribe) {
    Inbox inbox;
    device->notify(kSvc, kCmd, inbox.callback());
    // Notify writes 1 to the CCCD; indicate writes 2 (see SecondSubscriptionReplacesTheFirst).
    EXPECT_EQ(radio().cccd(address(), sim::Uuid(kCmd)), 1);
    EXPECT_EQ(log->with("_subscribe"), (std::vector<std::string>{"DEBUG _subscribe: notify subscribed: " + standard(kCmd)}));
    ASSERT_TRUE(send(kCmd, {1, 2, 3}));
    ASSERT_TRUE(send(kCmd, {4}));
    EXPECT_TRUE(wait_for([&] { return inbox.size() == 2; }));
    EXPECT_EQ(inbox.values(), (std::vector<dax::bytearray>{{1, 2, 3}, {4}}));

    device->unsubscribe(kSvc, kCmd);
    EXPECT_EQ(radio().cccd(address(), sim::Uuid(kCmd)), 0);
    EXPECT_EQ(log->count("DEBUG unsubscribe: notify unsubscribed: " + standard(kCmd)), 1u);
    // With the CCCD back at 0 the radio refuses to send.
    EXPECT_FALSE(send(kCmd, {5}));
    radio().waitIdle();
    EXPECT_EQ(inbox.size(), 2u);

    // Unsubscribing what was never subscribed still writes None.
    log->clear();
    device->unsubscribe(kSvc, kData);
    EXPECT_EQ(radio().cccd(address(), sim::Uuid(kData)), 0);
    EXPECT_EQ(log->count("notify unsubscribed: " + standard(kData)), 1u);
}

TEST_F(Gatt, SecondSubscriptionReplacesTheFirst) {
    Inbox first, second, third;
    device->notify(kSvc, kData, first.callback());
    // The second notify replaces the first handler with a warning; the CCCD is written again with
    // the same value.
    device->notify(kSvc, kData, second.callback());
    EXPECT_EQ(log->count("WARNING _subscribe: _subscribe: a value-changed handler was already registered"), 1u);
    EXPECT_EQ(radio().cccd(address(), sim::Uuid(kData)), 1);
    ASSERT_TRUE(send(kData, {7}));
    EXPECT_TRUE(wait_for([&] { return second.size() == 1; }));

    device->indicate(kSvc, kData, third.callback());
    EXPECT_EQ(log->count("a value-changed handler was already registered"), 2u);
    // indicate replaces the notify handler and switches the CCCD to 2.
    EXPECT_EQ(radio().cccd(address(), sim::Uuid(kData)), 2);
    EXPECT_FALSE(send(kData, {8})) << "notifications are off once indications are on";
    ASSERT_TRUE(send(kData, {9}, true));
    EXPECT_TRUE(wait_for([&] { return third.size() == 1; }));
    radio().waitIdle();
    EXPECT_TRUE(first.values().empty());
    EXPECT_EQ(second.values(), (std::vector<dax::bytearray>{{7}}));
    EXPECT_EQ(third.values(), (std::vector<dax::bytearray>{{9}}));
}

TEST_F(Gatt, FailedSubscriptionLeavesNoHandler) {
    Inbox failed;
    radio().injectFault(sim::Op::WriteCccd, sim::Fault::withStatus(sim::GattStatus::ProtocolError).times(1));
    // ProtocolError logs as status=2; the failed CCCD write leaves no handler registered.
    EXPECT_EQ(raised([&] { device->notify(kSvc, kCmd, failed.callback()); }), "The requested operation has failed.");
    EXPECT_EQ(log->with("_subscribe"), (std::vector<std::string>{"WARNING _subscribe: notify subscribe failed: " +
                                                                 standard(kCmd) + " status=2"}));
    // The next subscription is a first one, and only its callback hears the
    // values once the device sends.
    Inbox fresh;
    device->notify(kSvc, kCmd, fresh.callback());
    EXPECT_EQ(log->count("already registered"), 0u);
    ASSERT_TRUE(send(kCmd, {1}));
    EXPECT_TRUE(wait_for([&] { return fresh.size() == 1; }));
    radio().waitIdle();
    EXPECT_EQ(failed.size(), 0u);
}

TEST_F(Gatt, ThrowingCallbackLosesOnlyThatValue) {
    std::atomic<int> calls{0};
    Inbox inbox;
    auto sink = inbox.callback();
    device->notify(kSvc, kCmd, [&](dax::bytearray value) {
        // Only the first call throws; delivery goes on, so value 2 still arrives.
        if (calls++ == 0) throw std::runtime_error("subscriber failure");
        sink(value);
    });
    ASSERT_TRUE(send(kCmd, {1}));
    ASSERT_TRUE(send(kCmd, {2}));
    EXPECT_TRUE(wait_for([&] { return inbox.size() == 1; }));
    EXPECT_EQ(inbox.values(), (std::vector<dax::bytearray>{{2}}));
}

TEST_F(Gatt, NoValueReachesACallbackAfterDisconnectOrClose) {
    // A second client (its own adapter object) of the same device keeps the
    // link up and the notifications on; the first client's callback must stay quiet.
    auto other_adapter = first_adapter();
    ASSERT_NE(other_adapter, nullptr);
    other_adapter->scan_start();
    radio().advertiseNow(address());
    ASSERT_TRUE(wait_for([&] { return other_adapter->get_peripheral(kGattAddress) != nullptr; }));
    other_adapter->scan_stop();
    auto other = other_adapter->get_peripheral(kGattAddress);
    ASSERT_NE(other, device);

    for (bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "close" : "disconnect");
        Inbox stale, live;
        device->connect();
        device->notify(kSvc, kCmd, stale.callback());
        if (closing)
            device->close();
        else
            device->disconnect();
        other->connect();
        other->notify(kSvc, kCmd, live.callback());
        ASSERT_TRUE(send(kCmd, {1}));
        EXPECT_TRUE(wait_for([&] { return live.size() == 1; }));
        radio().waitIdle();
        EXPECT_EQ(stale.size(), 0u);
        other->disconnect();
    }
}

TEST_F(Gatt, RediscoveryDropsOldRegistrations) {
    Inbox inbox;
    device->notify(kSvc, kCmd, inbox.callback());
    // connect on a linked peripheral rediscovers, and the old registration goes with the old tree,
    // so the next notify logs no "already registered" warning.
    device->connect();  // rediscovers; the old subscription is gone with the old tree
    Inbox fresh;
    device->notify(kSvc, kCmd, fresh.callback());
    EXPECT_EQ(log->count("already registered"), 0u);
    ASSERT_TRUE(send(kCmd, {3}));
    EXPECT_TRUE(wait_for([&] { return fresh.size() == 1; }));
    radio().waitIdle();
    EXPECT_EQ(inbox.size(), 0u);
}

// Values the device sent before the subscription ended, but which the platform
// had not delivered yet, must not reach the old callback afterwards.
TEST_F(Gatt, QueuedValuesDoNotReachACallbackOnceItsSubscriptionEnded) {
    struct Case {
        const char* name;
        std::function<void(SensorBLE::WinRtPeripheralImpl&)> end;
    };
    const Case cases[] = {
        {"unsubscribe", [](SensorBLE::WinRtPeripheralImpl& p) { p.unsubscribe(kSvc, kCmd); }},
        {"second notify", [](SensorBLE::WinRtPeripheralImpl& p) { p.notify(kSvc, kCmd, [](dax::bytearray) {}); }},
        {"disconnect", [](SensorBLE::WinRtPeripheralImpl& p) { p.disconnect(); }},
        {"close", [](SensorBLE::WinRtPeripheralImpl& p) { p.close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The disconnect and close cases leave the peripheral unlinked, so the next case
        // reconnects it; close comes last because connect is ignored after close.
        if (!device->is_connected()) device->connect();
        Inbox inbox;
        auto sink = inbox.callback();
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> calls{0};
        // sink is copied into the lambda; the first value blocks the delivering thread on
        // released, so the second value waits in the queue while the case ends the subscription.
        device->notify(kSvc, kCmd, [&, sink](dax::bytearray value) {
            // The first value holds the delivering thread, so the second one waits queued.
            if (calls++ == 0) {
                entered.set_value();
                released.wait();
            }
            sink(value);
        });
        ASSERT_TRUE(send(kCmd, {1}));
        ASSERT_TRUE(send(kCmd, {2}));
        ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
        // Ends the subscription while value 2 is still queued; releasing afterwards lets that
        // queued value through the handler, which must drop it.
        c.end(*device);
        release.set_value();
        ASSERT_TRUE(radio().waitIdle());
        // Only the value that was delivering before the subscription ended reaches the inbox.
        EXPECT_EQ(inbox.values(), (std::vector<dax::bytearray>{{1}})) << "a value arrived after the subscription ended";
    }
}

}  // namespace
