// HelperPeripheralImpl over the scripted stand-in: connect and its answers,
// the GATT tree, reads, writes, subscriptions with a stream of notifications,
// disconnect and its STATE 0, and a helper that dies under a connected link.
#include <future>

#include "Exceptions.h"
#include "HelperFixture.h"

namespace helpertest {
namespace {

using SensorBLE::HelperPeripheralImpl;
namespace Exception = SensorBLE::Exception;

// The address given to the advertisement record; every frame the peripheral sends starts its text
// fields with it, and STATE and NOTIFY frames for any other address are not this peripheral's.
const std::string kAddress = "C0:11:22:33:44:55";
const std::string kService = "0000ffd0-0000-1000-8000-00805f9b34fb";
// Its property byte in table() is 8 | 4 | 16, the standard BLE bits for write (0x08), write
// without response (0x04) and notify (0x10), and it has no read bit.
const std::string kCommand = "0000ffd1-0000-1000-8000-00805f9b34fb";  // write, notify
// The 18 is 0x10 | 0x02, the standard BLE notify and read bits, with no indicate bit.
const std::string kData = "0000ffd2-0000-1000-8000-00805f9b34fb";     // read, notify (18)
const std::string kCccd = "00002902-0000-1000-8000-00805f9b34fb";

// Builds the service table in the order the peripheral parses it: a u16 service count, then per
// service its UUID and a u16 characteristic count, then per characteristic its UUID, a u8 property
// byte, a u16 descriptor count and the descriptor UUIDs. Here that is one service with two
// characteristics: the command characteristic with one descriptor, and the data characteristic
// with none.
Bytes table() {
    return Payload()
        .u16(1)
        .str(kService)
        .u16(2)
        .str(kCommand).u8(8 | 4 | 16).u16(1).str(kCccd)
        .str(kData).u8(18).u16(0)
        .bytes;
}

// A successful CONNECT_RESULT: the request id echoed back, a success byte of 1, the MTU, an empty
// error text, then the service table appended unframed, so a caller can pass any table, even an
// empty one.
Bytes connectResult(std::uint32_t id, std::uint16_t mtu, const Bytes& services = table()) {
    return Payload().u32(id).u8(1).u16(mtu).str("").raw(services).bytes;
}

// A CMD_RESULT: the echoed request id, an ok byte, an error text, and a trailing 64-bit value the
// tests never inspect.
Bytes cmdResult(std::uint32_t id, bool ok, const std::string& error = "") {
    return Payload().u32(id).u8(ok ? 1 : 0).str(error).u64(12345).bytes;
}

// Runs the operation and turns its outcome into a string: the what() text of any SensorBLE
// exception, or "no error" if it returned. Other exception types are not caught. The result can be
// compared with EXPECT_EQ and returned from a std::async task.
std::string failure(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const Exception::BaseException& error) {
        return error.what();
    }
    return "no error";
}

// Each test gets a fresh peripheral for kAddress. The connect and disconnect callbacks only bump
// atomic counters, because the tests read those counters from their own thread while the callbacks
// may run on the helper's reader thread.
class HelperPeripheral : public HelperFixture {
protected:
    void SetUp() override {
        HelperFixture::SetUp();
        SensorBLE::AdvertisementRecord record;
        record.identifier = "band";
        record.address = kAddress;
        record.connectable = true;
        peripheral = HelperPeripheralImpl::create(record);
        peripheral->set_connected_callback([this] { ++connects; });
        peripheral->set_disconnected_callback([this] { ++disconnects; });
    }
    void TearDown() override {
        // The peripheral is released before the fixture's own teardown runs.
        peripheral.reset();
        HelperFixture::TearDown();
    }

    // Connects through `helper`, answering with `answer(id)`; the request id.
    std::uint32_t connectWith(ScriptedHelper& helper, const std::function<Bytes(std::uint32_t)>& answer,
                              FrameType type = FrameType::CONNECT_RESULT) {
        // connect() blocks until its answer arrives, so it runs on another thread while this
        // thread plays the helper's side.
        auto connecting = std::async(std::launch::async, [this] { peripheral->connect(); });
        auto frame = helper.next(FrameType::CONNECT);
        EXPECT_TRUE(frame);
        if (!frame) return 0;
        Fields fields(frame->payload);
        // Every request frame opens with a 4-byte request id, and the answer must echo it to be
        // matched to the waiting call.
        const auto id = static_cast<std::uint32_t>(fields.number(4));
        EXPECT_EQ(fields.str(), kAddress);
        EXPECT_EQ(fields.left(), 0u) << "no adapter id on this road";
        helper.send(type, answer(id));
        // get() waits for connect() to return and rethrows anything it threw, so a failed connect
        // fails the test here.
        connecting.get();
        return id;
    }

    ScriptedHelper* connected() {
        ScriptedHelper* helper = startRunning();
        if (helper) connectWith(*helper, [](std::uint32_t id) { return connectResult(id, 247); });
        return helper;
    }

    std::shared_ptr<HelperPeripheralImpl> peripheral;
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
};

TEST_F(HelperPeripheral, ConnectBuildsTheGattTreeFromItsAnswer) {
    // Before any connect the MTU reads 0.
    EXPECT_EQ(peripheral->mtu(), 0);
    ScriptedHelper* helper = connected();
    ASSERT_NE(helper, nullptr);
    EXPECT_TRUE(peripheral->is_connected());
    EXPECT_EQ(connects.load(), 1);
    // The reported MTU is the answer's MTU less 3: 247 gives 244 here, and 23 gives 20 below.
    EXPECT_EQ(peripheral->mtu(), 244);
    const auto services = peripheral->services();
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].uuid(), kService);
    const auto characteristics = services[0].characteristics();
    ASSERT_EQ(characteristics.size(), 2u);
    EXPECT_EQ(characteristics[0].uuid(), kCommand);
    // can_write_request and can_write_command follow the 0x08 and 0x04 bits set for kCommand in
    // table().
    EXPECT_TRUE(characteristics[0].can_write_request());
    EXPECT_TRUE(characteristics[0].can_write_command());
    EXPECT_FALSE(characteristics[0].can_read());
    ASSERT_EQ(characteristics[0].descriptors().size(), 1u);
    EXPECT_EQ(characteristics[0].descriptors()[0].uuid(), kCccd);
    // kData's 18 turns into read and notify, and indicate stays off.
    EXPECT_TRUE(characteristics[1].can_read());
    EXPECT_TRUE(characteristics[1].can_notify());
    EXPECT_FALSE(characteristics[1].can_indicate());

    // A second connect sends a second CONNECT and rebuilds the tree.
    connectWith(*helper, [](std::uint32_t id) { return connectResult(id, 23, Payload().u16(0).bytes); });
    // The reconnect answered with a table whose service count is 0. The connect callback runs
    // again, and the old tree is replaced rather than merged.
    EXPECT_EQ(connects.load(), 2);
    EXPECT_EQ(peripheral->mtu(), 20);
    EXPECT_TRUE(peripheral->services().empty());
    connectWith(*helper, [](std::uint32_t id) { return connectResult(id, 3); });
    // An MTU of 3 is reported unchanged, where 3 less 3 would leave 0.
    EXPECT_EQ(peripheral->mtu(), 3);
}

// Each failed connect maps its answer to one message: the engine's error text when the answer
// carries one, or a generic message when the answer stops after the failure byte or comes as the
// wrong frame type.
TEST_F(HelperPeripheral, FailedConnectsSayWhy) {
    ScriptedHelper* helper = startRunning();
    ASSERT_NE(helper, nullptr);
    struct Case {
        const char* what;
        FrameType type;
        std::function<Bytes(std::uint32_t)> answer;
        std::string message;
    } cases[] = {
        {"the engine's reason", FrameType::CONNECT_RESULT,
         [](std::uint32_t id) { return Payload().u32(id).u8(0).u16(0).str("No free BLE dongle").bytes; },
         "Operation Failed: No free BLE dongle"},
        {"no reason", FrameType::CONNECT_RESULT, [](std::uint32_t id) { return Payload().u32(id).u8(0).bytes; },
         "Operation Failed: Failed to connect to device."},
        {"a wrong answer type", FrameType::CMD_RESULT, [](std::uint32_t id) { return cmdResult(id, true); },
         "Operation Failed: Failed to connect to device."},
    };
    // All cases share one helper and one peripheral, so each case also shows that the previous
    // failure left the peripheral disconnected and able to try again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string message;
        auto connecting = std::async(std::launch::async, [&] { return failure([&] { peripheral->connect(); }); });
        auto frame = helper->next(FrameType::CONNECT);
        ASSERT_TRUE(frame);
        // The answer echoes the id taken from the CONNECT frame, so it matches the pending request
        // and only its contents decide the outcome.
        helper->send(c.type, c.answer(static_cast<std::uint32_t>(Fields(frame->payload).number(4))));
        EXPECT_EQ(connecting.get(), c.message);
        EXPECT_FALSE(peripheral->is_connected());
        // connects stays 0 through every case: a failed connect never fires the connected
        // callback.
        EXPECT_EQ(connects.load(), 0);
    }
    // No answer at all: the bounded wait ends it.
    auto timings = HelperPeripheralImpl::timings();
    // Shortens the connect wait to 200 ms. Nothing answers the next CONNECT, so connect() gives up
    // after that bound with the generic message instead of hanging the test.
    timings.connect_ms = 200;
    HelperPeripheralImpl::set_timings_for_testing(timings);
    EXPECT_EQ(failure([&] { peripheral->connect(); }), "Operation Failed: Failed to connect to device.");
}

TEST_F(HelperPeripheral, ConnectStartsTheHelperOrSaysItCannot) {
    auto connecting = std::async(std::launch::async, [this] { peripheral->connect(); });
    ScriptedHelper* helper = accept();
    ASSERT_NE(helper, nullptr);
    helper->announce();
    auto frame = helper->next(FrameType::CONNECT);
    ASSERT_TRUE(frame);
    helper->send(FrameType::CONNECT_RESULT, connectResult(static_cast<std::uint32_t>(Fields(frame->payload).number(4)), 247));
    connecting.get();
    EXPECT_TRUE(peripheral->is_connected());

    helper->close();
    // Waits until the process object sees the helper gone, so the next connect has to start a new
    // helper.
    ASSERT_TRUE(testsupport::pollUntil([] { return !process().running(); }));
    ::unsetenv("TRIVOX_QUASSET_EXE");
    // With that environment variable unset, the next connect cannot start a helper and fails with
    // this message.
    EXPECT_EQ(failure([&] { peripheral->connect(); }), "Operation Failed: Failed to start the quasset process.");
}

TEST_F(HelperPeripheral, SubscriptionsDeliverAStreamOfNotificationsInOrder) {
    ScriptedHelper* helper = connected();
    ASSERT_NE(helper, nullptr);
    std::mutex mutex;
    std::vector<Bytes> received;
    // notify() blocks until the SUBSCRIBE is answered, so it runs on another thread.
    auto subscribing = std::async(std::launch::async, [&] {
        peripheral->notify(kService, kData, [&](dax::bytearray value) {
            std::lock_guard lock(mutex);
            received.push_back(value);
        });
    });
    auto frame = helper->next(FrameType::SUBSCRIBE);
    ASSERT_TRUE(frame);
    Fields fields(frame->payload);
    // The SUBSCRIBE payload is the request id, then address, service and characteristic, then one
    // byte that is 0 for notifications.
    const auto id = static_cast<std::uint32_t>(fields.number(4));
    EXPECT_EQ(fields.str(), kAddress);
    EXPECT_EQ(fields.str(), kService);
    EXPECT_EQ(fields.str(), kData);
    EXPECT_EQ(fields.number(1), 0u) << "notifications, not indications";
    helper->send(FrameType::CMD_RESULT, cmdResult(id, true));
    subscribing.get();

    // Subscribed already: the callback is replaced, no second SUBSCRIBE.
    std::atomic<int> replaced{0};
    // This notify() is called on the test thread without an answer being sent: for a
    // characteristic already subscribed it only swaps the callback and returns.
    peripheral->notify(kService, kData, [&](dax::bytearray value) {
        ++replaced;
        std::lock_guard lock(mutex);
        received.push_back(value);
    });
    EXPECT_TRUE(helper->silent());

    constexpr int kCount = 200;
    // Sends 200 notifications, each carrying the two bytes of i, low byte first: i = 300 would
    // give {44, 1}. Checking them in order below shows the reader delivers them in arrival order.
    for (int i = 0; i < kCount; ++i)
        helper->send(FrameType::NOTIFY, Payload().str(kAddress).str(kService).str(kData).block(
                                            {std::uint8_t(i), std::uint8_t(i >> 8)}).u64(99).bytes);
    // Not subscribed, or another device: dropped.
    helper->send(FrameType::NOTIFY, Payload().str(kAddress).str(kService).str(kCommand).block({1}).u64(0).bytes);
    helper->send(FrameType::NOTIFY, Payload().str("C0:00:00:00:00:00").str(kService).str(kData).block({1}).u64(0).bytes);
    // Delivery happens on the reader thread, so the test polls under the same mutex the callback
    // takes.
    ASSERT_TRUE(testsupport::pollUntil([&] {
        std::lock_guard lock(mutex);
        return received.size() >= kCount;
    }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), std::size_t(kCount));
    // Each value must sit at its own index, so any reordering or loss shows up as a mismatch.
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(received[i], (Bytes{std::uint8_t(i), std::uint8_t(i >> 8)}));
    // Every delivered value went through the replacement callback, none through the first one.
    EXPECT_EQ(replaced.load(), kCount);
}

TEST_F(HelperPeripheral, SubscriptionFailuresAndPropertyChecks) {
    ScriptedHelper* helper = connected();
    ASSERT_NE(helper, nullptr);
    // kData has no indicate bit, so indicate() is refused before any frame is sent.
    EXPECT_EQ(failure([&] { peripheral->indicate(kService, kData, [](dax::bytearray) {}); }),
              Exception::OperationNotSupported().what());
    EXPECT_EQ(failure([&] { peripheral->notify("nope", kData, [](dax::bytearray) {}); }),
              Exception::ServiceNotFound("nope").what());
    EXPECT_EQ(failure([&] { peripheral->unsubscribe(kService, "nope"); }),
              Exception::CharacteristicNotFound("nope").what());
    // Unsubscribing a characteristic that was never subscribed returns without sending anything.
    peripheral->unsubscribe(kService, kData);  // never subscribed: no frame
    EXPECT_TRUE(helper->silent());

    // kCommand has the notify bit, so this subscribe reaches the helper. The helper refuses it,
    // and the engine's error text becomes the exception message.
    auto subscribing = std::async(std::launch::async, [&] {
        return failure([&] { peripheral->notify(kService, kCommand, [](dax::bytearray) {}); });
    });
    auto frame = helper->next(FrameType::SUBSCRIBE);
    ASSERT_TRUE(frame);
    helper->send(FrameType::CMD_RESULT,
                 cmdResult(static_cast<std::uint32_t>(Fields(frame->payload).number(4)), false, "Subscribe failed: gone"));
    EXPECT_EQ(subscribing.get(), "Operation Failed: Subscribe failed: gone");
    // Still unsubscribed: the next notify asks again.
    auto again = std::async(std::launch::async, [&] {
        return failure([&] { peripheral->notify(kService, kCommand, [](dax::bytearray) {}); });
    });
    frame = helper->next(FrameType::SUBSCRIBE);
    ASSERT_TRUE(frame);
    // An answer of the wrong frame type counts as a failure even with its ok byte set, and gives
    // the generic subscribe message.
    helper->send(FrameType::READ_RESULT, Payload().u32(static_cast<std::uint32_t>(Fields(frame->payload).number(4))).u8(1).bytes);
    EXPECT_EQ(again.get(), "Operation Failed: Subscribe failed.");
}

// For each way the link ends, the SUBSCRIBE is left pending across the end and a reconnect, then
// answered ok, and it still must fail with NotConnected.
TEST_F(HelperPeripheral, ASubscriptionConfirmedAfterTheTreeWasRebuiltRaisesNotConnected) {
    // The link ends and a new one comes up while the SUBSCRIBE is answered:
    // the subscription went with the old link, and the new link's entry,
    // though of the same name, was never subscribed.
    ScriptedHelper* helper = startRunning();
    ASSERT_NE(helper, nullptr);
    const auto answer = [](std::uint32_t id) { return connectResult(id, 247); };
    // A STATE frame: the address, then the link state byte, where 0 means the link ended.
    const Bytes stateZero = Payload().str(kAddress).u8(0).bytes;
    struct Case {
        const char* what;
        std::function<void()> endLink;
    } cases[] = {
        {"disconnect()",
         [&] {
             auto disconnecting =
                 std::async(std::launch::async, [&] { return failure([&] { peripheral->disconnect(); }); });
             EXPECT_TRUE(helper->next(FrameType::DISCONNECT));
             helper->send(FrameType::STATE, stateZero);
             // disconnect() returns once the STATE 0 for its address arrives.
             EXPECT_EQ(disconnecting.get(), "no error");
         }},
        {"STATE 0",
         [&] {
             const int before = disconnects.load();
             helper->send(FrameType::STATE, stateZero);
             // With no disconnect() call, the STATE 0 alone ends the link, seen through the
             // disconnect callback.
             EXPECT_TRUE(testsupport::pollUntil([&] { return disconnects.load() > before; }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connectWith(*helper, answer);
        std::atomic<int> heard{0};
        auto subscribing = std::async(std::launch::async, [&] {
            return failure([&] { peripheral->notify(kService, kData, [&](dax::bytearray) { ++heard; }); });
        });
        auto frame = helper->next(FrameType::SUBSCRIBE);
        ASSERT_TRUE(frame);
        const auto id = static_cast<std::uint32_t>(Fields(frame->payload).number(4));
        c.endLink();
        connectWith(*helper, answer);
        ASSERT_TRUE(peripheral->is_connected());
        // The answer to the old SUBSCRIBE arrives only after the new link's tree is in place, so
        // it matches a request from a link that no longer exists.
        helper->send(FrameType::CMD_RESULT, cmdResult(id, true));
        EXPECT_EQ(subscribing.get(), Exception::NotConnected().what());
        // A notification for kData sent while the new link has no subscription; heard stays 0
        // below because no callback was registered for it.
        helper->send(FrameType::NOTIFY, Payload().str(kAddress).str(kService).str(kData).block({1}).u64(0).bytes);

        // Not subscribed on the new link: the next notify asks again (and its
        // answer comes after the value above, which reached no one).
        auto again = std::async(std::launch::async, [&] {
            return failure([&] { peripheral->notify(kService, kData, [](dax::bytearray) {}); });
        });
        frame = helper->next(FrameType::SUBSCRIBE);
        ASSERT_TRUE(frame);
        const auto againId = static_cast<std::uint32_t>(Fields(frame->payload).number(4));
        helper->send(FrameType::CMD_RESULT, cmdResult(againId, true));
        EXPECT_EQ(again.get(), "no error");
        // The first callback, registered on the old link, never ran.
        EXPECT_EQ(heard.load(), 0);
    }
}

TEST_F(HelperPeripheral, ReadsAndWritesCarryTheirAnswers) {
    ScriptedHelper* helper = connected();
    ASSERT_NE(helper, nullptr);
    auto reading = std::async(std::launch::async, [&] { return peripheral->read(kService, kData); });
    auto frame = helper->next(FrameType::READ);
    ASSERT_TRUE(frame);
    helper->send(FrameType::READ_RESULT,
                 Payload().u32(static_cast<std::uint32_t>(Fields(frame->payload).number(4))).u8(1).block({7, 8, 9}).bytes);
    EXPECT_EQ(reading.get(), (dax::bytearray{Bytes{7, 8, 9}}));

    auto failing = std::async(std::launch::async, [&] { return failure([&] { peripheral->read(kService, kData); }); });
    frame = helper->next(FrameType::READ);
    ASSERT_TRUE(frame);
    // An ok byte of 0 with an empty error text gives the generic read message.
    helper->send(FrameType::READ_RESULT, Payload().u32(static_cast<std::uint32_t>(Fields(frame->payload).number(4))).u8(0).u16(0).bytes);
    EXPECT_EQ(failing.get(), "Operation Failed: Read failed.");

    // kCommand has no read bit, so read() is refused before any frame is sent.
    EXPECT_EQ(failure([&] { peripheral->read(kService, kCommand); }), Exception::OperationNotSupported().what());

    auto writing = std::async(std::launch::async, [&] {
        return failure([&] { peripheral->write_request(kService, kCommand, Bytes{0x08}); });
    });
    // The WRITE_REQ payload is the id, address, service and characteristic, then the value as a
    // block.
    frame = helper->next(FrameType::WRITE_REQ);
    ASSERT_TRUE(frame);
    Fields fields(frame->payload);
    const auto id = static_cast<std::uint32_t>(fields.number(4));
    EXPECT_EQ(fields.str(), kAddress);
    EXPECT_EQ(fields.str(), kService);
    EXPECT_EQ(fields.str(), kCommand);
    EXPECT_EQ(fields.block(), Bytes{0x08});
    helper->send(FrameType::CMD_RESULT, cmdResult(id, false, "Write failed: busy"));
    EXPECT_EQ(writing.get(), "Operation Failed: Write failed: busy");

    // write_command() sends and returns without waiting for any answer, so it is called on the
    // test thread and the frame is checked afterwards.
    peripheral->write_command(kService, kCommand, Bytes{1, 2});
    frame = helper->next(FrameType::WRITE_CMD);
    ASSERT_TRUE(frame);
    Fields command(frame->payload);
    EXPECT_EQ(command.str(), kAddress);
    // Skips the service and characteristic fields to reach the value block.
    command.str();
    command.str();
    EXPECT_EQ(command.block(), (Bytes{1, 2}));
}

TEST_F(HelperPeripheral, AValueTooLongForItsLengthFieldIsRefusedNotCut) {
    ScriptedHelper* helper = connected();
    ASSERT_NE(helper, nullptr);
    // 0x10000 is 65536 bytes, one more than a 16-bit length field can hold (at most 65535).
    const Bytes tooLong(0x10000, 0xAA);
    EXPECT_NE(failure([&] { peripheral->write_request(kService, kCommand, tooLong); }).find("Value too long"),
              std::string::npos);
    EXPECT_NE(failure([&] { peripheral->write_command(kService, kCommand, tooLong); }).find("Value too long"),
              std::string::npos);
    // Both writes were refused before anything was written to the helper.
    EXPECT_TRUE(helper->silent()) << "nothing was sent";
}

TEST_F(HelperPeripheral, DisconnectWaitsForStateZero) {
    ScriptedHelper* helper = connected();
    ASSERT_NE(helper, nullptr);
    // disconnect() sends DISCONNECT and then waits for STATE 0, so it runs on another thread.
    auto disconnecting = std::async(std::launch::async, [&] { return failure([&] { peripheral->disconnect(); }); });
    auto frame = helper->next(FrameType::DISCONNECT);
    ASSERT_TRUE(frame);
    EXPECT_EQ(Fields(frame->payload).str(), kAddress);
    // 100 ms after the DISCONNECT went out, disconnect() is still waiting: the frame alone does
    // not finish it.
    EXPECT_EQ(disconnecting.wait_for(100ms), std::future_status::timeout);
    helper->send(FrameType::STATE, Payload().str(kAddress).u8(0).bytes);
    EXPECT_EQ(disconnecting.get(), "no error");
    EXPECT_FALSE(peripheral->is_connected());
    // The callback runs on the reader thread, after the wait was woken.
    EXPECT_TRUE(testsupport::pollUntil([&] { return disconnects.load() == 1; }));
    // An asked-for disconnect clears the GATT tree, unlike the link loss tested below.
    EXPECT_TRUE(peripheral->services().empty());

    // Not connected: nothing to send.
    peripheral->disconnect();
    // A disconnect while not connected sends no frame and returns without error.
    EXPECT_TRUE(helper->silent());
}

TEST_F(HelperPeripheral, AnUnacknowledgedDisconnectFailsAndStaysConnected) {
    ScriptedHelper* helper = connected();
    ASSERT_NE(helper, nullptr);
    // No STATE 0 comes, so disconnect() fails at its bounded wait, and the peripheral still counts
    // as connected.
    EXPECT_EQ(failure([&] { peripheral->disconnect(); }),
              "Operation Failed: Disconnection attempt was not acknowledged.");
    EXPECT_TRUE(peripheral->is_connected());
    // The DISCONNECT did go out, even though the disconnect failed.
    EXPECT_TRUE(helper->next(FrameType::DISCONNECT));
}

TEST_F(HelperPeripheral, ALinkLossLeavesTheTreeAndReportsTheDisconnect) {
    ScriptedHelper* helper = connected();
    ASSERT_NE(helper, nullptr);
    // A state byte other than 0 does not end the link.
    helper->send(FrameType::STATE, Payload().str(kAddress).u8(1).bytes);  // not an end
    helper->send(FrameType::STATE, Payload().str(kAddress).u8(0).bytes);
    ASSERT_TRUE(testsupport::pollUntil([&] { return disconnects.load() == 1; }));
    EXPECT_FALSE(peripheral->is_connected());
    // A link lost without disconnect() keeps its GATT tree.
    EXPECT_EQ(peripheral->services().size(), 1u);
}

TEST_F(HelperPeripheral, ALinkThatEndsWhileItsConnectIsAnsweredIsNeverReportedUp) {
    // The engine may report the end of the link just before or just after the
    // CONNECT_RESULT that brought it up; either way the link is gone.
    ScriptedHelper* helper = startRunning();
    ASSERT_NE(helper, nullptr);
    for (const bool endFirst : {true, false}) {
        SCOPED_TRACE(endFirst ? "STATE 0, then the answer" : "the answer, then STATE 0");
        // The counters are reset so each order is judged on its own.
        connects = 0;
        disconnects = 0;
        auto connecting = std::async(std::launch::async, [this] { peripheral->connect(); });
        auto frame = helper->next(FrameType::CONNECT);
        ASSERT_TRUE(frame);
        const auto id = static_cast<std::uint32_t>(Fields(frame->payload).number(4));
        const Bytes end = Payload().str(kAddress).u8(0).bytes;
        if (endFirst) helper->send(FrameType::STATE, end);
        helper->send(FrameType::CONNECT_RESULT, connectResult(id, 247));
        if (!endFirst) helper->send(FrameType::STATE, end);
        // connect() returns without an exception in both orders, yet the link is reported down
        // below.
        connecting.get();
        ASSERT_TRUE(testsupport::pollUntil([&] { return disconnects.load() == 1; }));
        EXPECT_FALSE(peripheral->is_connected());
        // With the end arriving first, the connected callback never fires. In the other order only
        // the final state and the disconnect are checked.
        if (endFirst) {
            EXPECT_EQ(connects.load(), 0);
        }
    }
}

TEST_F(HelperPeripheral, AConnectedPeripheralIsToldWhenTheHelperDies) {
    ScriptedHelper* helper = connected();
    ASSERT_NE(helper, nullptr);
    helper->close();
    // The helper's end is reported to a connected peripheral as a disconnect.
    ASSERT_TRUE(testsupport::pollUntil([&] { return disconnects.load() == 1; }));
    EXPECT_FALSE(peripheral->is_connected());
    // write_command() with no helper running neither throws nor blocks.
    EXPECT_EQ(failure([&] { peripheral->write_command(kService, kCommand, Bytes{1}); }), "no error")
        << "a write without response stays silent while no helper runs";
    // disconnect() after the helper died returns at once without error.
    EXPECT_EQ(failure([&] { peripheral->disconnect(); }), "no error") << "nothing left to wait for";
}

TEST_F(HelperPeripheral, AClosedPeripheralDoesNothing) {
    ScriptedHelper* helper = connected();
    ASSERT_NE(helper, nullptr);
    // close() disconnects a connected peripheral first, waiting for STATE 0 like disconnect()
    // does, so it runs on another thread.
    auto closing = std::async(std::launch::async, [&] { peripheral->close(); });
    ASSERT_TRUE(helper->next(FrameType::DISCONNECT));
    helper->send(FrameType::STATE, Payload().str(kAddress).u8(0).bytes);
    closing.get();
    EXPECT_FALSE(peripheral->is_connected());
    // A closed peripheral answers read() with an empty value instead of throwing, and has no
    // services.
    EXPECT_TRUE(peripheral->read(kService, kData).empty());
    EXPECT_TRUE(peripheral->services().empty());
    // connect() on a closed peripheral returns without sending a CONNECT.
    peripheral->connect();
    EXPECT_TRUE(helper->silent());
}

// Pairing state and descriptor access throw OperationNotSupported here. The two timing values stay
// 0, and the connection-parameters callback is never invoked.
TEST_F(HelperPeripheral, ThisRoadHasNoPairingDescriptorsParametersOrStamps) {
    bool called = false;
    peripheral->set_connection_params_callback([&](double, int, int) { called = true; });
    EXPECT_THROW(peripheral->is_paired(), Exception::OperationNotSupported);
    EXPECT_THROW(peripheral->read_descriptor(kService, kData, kCccd), Exception::OperationNotSupported);
    EXPECT_THROW(peripheral->write_descriptor(kService, kData, kCccd, Bytes{1}), Exception::OperationNotSupported);
    EXPECT_EQ(peripheral->last_notify_perf_ns(), 0u);
    EXPECT_EQ(peripheral->last_write_perf_ns(), 0u);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace helpertest
