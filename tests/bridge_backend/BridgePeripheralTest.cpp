#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BridgeFixture.h"
#include "BumblePeripheralImpl.h"
#include "Peripheral.h"
#include "PollUntil.h"

using namespace SensorBLE;
using namespace bridgetest;

namespace {

// Address of the test peripheral; notification, state and stamp frames must carry it to reach the
// peripheral.
const std::string kAddress = "C0:FF:EE:00:00:01";
const std::string kSvc = "0000ffd0-0000-1000-8000-00805f9b34fb";
const std::string kCmd = "0000ffd1-0000-1000-8000-00805f9b34fb";
const std::string kData = "0000ffd2-0000-1000-8000-00805f9b34fb";
const std::string kInfo = "0000180a-0000-1000-8000-00805f9b34fb";
const std::string kName = "00002a29-0000-1000-8000-00805f9b34fb";
// Client characteristic configuration descriptor, listed under kCmd in the table.
const std::string kCccd = "00002902-0000-1000-8000-00805f9b34fb";

// The sensor's GATT table: a command characteristic (write, write without
// response, notify), a data characteristic (notify, indicate) and a readable
// name in a second service.
std::vector<std::uint8_t> gatt_table() {
    Payload p;
    // Layout: a 16-bit service count; for each service its uuid and a 16-bit characteristic count;
    // for each characteristic its uuid, a property byte, a 16-bit descriptor count and the
    // descriptor uuids.
    p.u16(2);
    p.str(kSvc).u16(2);
    // Property bits follow the Bluetooth characteristic properties: 2 read, 4 write without
    // response, 8 write, 16 notify, 32 indicate.
    p.str(kCmd).u8(4 | 8 | 16).u16(1).str(kCccd);
    p.str(kData).u8(16 | 32).u16(0);
    // The second service is listed after kSvc, although its uuid sorts first.
    p.str(kInfo).u16(1);
    p.str(kName).u8(2).u16(0);
    return p.bytes;
}

// Runs op and returns the message of the std::exception it throws, or a fixed text when nothing is
// thrown, so tests can compare outcomes as plain strings.
std::string raised(const std::function<void()>& op) {
    try {
        op();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing raised)";
}

class BridgePeripheral : public ProcessBridgeTest {
protected:
    void SetUp() override {
        ProcessBridgeTest::SetUp();
        AdvertisementRecord record;
        record.address = kAddress;
        record.identifier = "Band";
        record.address_type = AddressType::UNSPECIFIED;
        record.connectable = true;
        peripheral = BumblePeripheralImpl::create("usb:1-1", record);
        // The counters are atomic because the callbacks may run on the bridge's event thread.
        peripheral->set_connected_callback([this] { ++connected; });
        peripheral->set_disconnected_callback([this] { ++disconnected; });
        table = gatt_table();
        // Answers with an ATT MTU of 23 and the current table. A buffer that is too small gets -1
        // together with the needed length. Because table is read at call time, changing it between
        // connects changes what the next connect parses.
        fake->connect = [this](std::uint16_t* mtu, std::uint8_t* buffer, int* length) {
            *mtu = 23;
            if (*length < static_cast<int>(table.size())) {
                *length = static_cast<int>(table.size());
                return -1;
            }
            std::copy(table.begin(), table.end(), buffer);
            *length = static_cast<int>(table.size());
            return 1;
        };
    }
    void TearDown() override {
        // The peripheral goes before ProcessBridgeTest stops the bridge.
        peripheral.reset();
        ProcessBridgeTest::TearDown();
    }
    // Fails the test at once if connect throws or if the link is not up afterwards.
    void connect() {
        ASSERT_NO_THROW(peripheral->connect());
        ASSERT_TRUE(peripheral->is_connected());
    }

    std::shared_ptr<BumblePeripheralImpl> peripheral;
    std::vector<std::uint8_t> table;
    std::atomic<int> connected{0}, disconnected{0};
};

TEST_F(BridgePeripheral, ConnectBuildsTheTreeFromTheConnectResult) {
    EXPECT_EQ(peripheral->mtu(), 0u);
    connect();
    EXPECT_EQ(connected.load(), 1);
    EXPECT_EQ(peripheral->mtu(), 20u);  // ATT MTU 23 less the ATT header
    const auto calls = fake->calls("bx_connect");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].address, kAddress);
    EXPECT_EQ(calls[0].service, "usb:1-1");  // the adapter id
    EXPECT_EQ(calls[0].number, 45000);

    // In uuid order, whatever the table's order.
    auto services = peripheral->services();
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].uuid(), kInfo);
    EXPECT_EQ(services[0].characteristics()[0].uuid(), kName);
    EXPECT_EQ(services[1].uuid(), kSvc);
    const auto chars = services[1].characteristics();
    ASSERT_EQ(chars.size(), 2u);
    EXPECT_EQ(chars[0].uuid(), kCmd);
    // Properties 4|8|16 give both kinds of write and notify, but neither read nor indicate.
    EXPECT_EQ(std::vector<bool>({chars[0].can_read(), chars[0].can_write_request(), chars[0].can_write_command(),
                                 chars[0].can_notify(), chars[0].can_indicate()}),
              std::vector<bool>({false, true, true, true, false}));
    ASSERT_EQ(chars[0].descriptors().size(), 1u);
    EXPECT_EQ(chars[0].descriptors()[0].uuid(), kCccd);
    EXPECT_TRUE(chars[1].can_indicate());

    // A second connect asks the bridge again and rebuilds the tree.
    table = Payload().u16(1).str(kInfo).u16(1).str(kName).u8(2).u16(0).bytes;
    connect();
    EXPECT_EQ(connected.load(), 2);
    EXPECT_EQ(peripheral->services().size(), 1u);

    // Counts beyond the table make no entries out of nothing.
    table = Payload().u16(0xFFFF).str(kSvc).u16(0xFFFF).str(kCmd).u8(2).u16(0xFFFF).bytes;
    connect();
    services = peripheral->services();
    ASSERT_EQ(services.size(), 1u);
    ASSERT_EQ(services[0].characteristics().size(), 1u);
    EXPECT_TRUE(services[0].characteristics()[0].descriptors().empty());
}

TEST_F(BridgePeripheral, FailedConnectsReleaseTheLinkAndSayWhy) {
    struct Case {
        const char* name;
        int result;
        std::string error;  // the bridge's last error
        std::string raised;
    };
    // An answer of -1 that asks for 70000 bytes is refused as too large. An answer of 0 raises the
    // bridge's error, or a fixed text when that error is empty.
    const Case cases[] = {
        {"table too large", -1, "buffer too small", "Operation Failed: GATT tree too large."},
        {"engine refused", 0, "Connect failed: no advertisement", "Operation Failed: Connect failed: no advertisement"},
        {"timeout", 0, "timeout", "Operation Failed: timeout"},
        {"no reason", 0, "", "Operation Failed: Failed to connect to device."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the calls from the previous case, so each case counts its own single
        // bx_disconnect.
        fake->reset();
        fake->connect = [this, &c](std::uint16_t*, std::uint8_t*, int* length) {
            if (c.result == -1) *length = 70000;
            fake->set_error(c.error);
            return c.result;
        };
        EXPECT_EQ(raised([&] { peripheral->connect(); }), c.raised);
        EXPECT_FALSE(peripheral->is_connected());
        // No failed attempt reports a connection.
        EXPECT_EQ(connected.load(), 0);
        // The engine is told to drop whatever the attempt left.
        const auto disconnects = fake->calls("bx_disconnect");
        ASSERT_EQ(disconnects.size(), 1u);
        EXPECT_EQ(disconnects[0].address, kAddress);
    }
}

TEST_F(BridgePeripheral, ConnectWhenTheBridgeCannotStart) {
    bridge().shutdown();
    fake->startup_result = 0;
    // Start-up is tried before connecting, and its failure ends the attempt before any bx_connect.
    EXPECT_EQ(raised([&] { peripheral->connect(); }),
              "Operation Failed: Bumble bridge startup failed: runtime missing");
    EXPECT_TRUE(fake->calls("bx_connect").empty());
}

TEST_F(BridgePeripheral, LongReadTakesASecondCallWithTheSizeAsked) {
    connect();
    std::vector<std::uint8_t> value(5000);
    // Byte i holds i*7 mod 256, so a shifted or truncated copy would not compare equal.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7);
    // Answers -1 with the needed length until the caller offers room for all 5000 bytes.
    fake->read = [&value](std::uint8_t* buffer, int* length) {
        const int needed = static_cast<int>(value.size());
        if (*length < needed) {
            *length = needed;
            return -1;
        }
        std::copy(value.begin(), value.end(), buffer);
        *length = needed;
        return 1;
    };
    const dax::bytearray read = peripheral->read(kInfo, kName);
    EXPECT_EQ(std::vector<std::uint8_t>(read.begin(), read.end()), value);
    const auto calls = fake->calls("bx_read");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].number, 4096);  // capacity offered
    // The retry asks for exactly the size the engine reported.
    EXPECT_EQ(calls[1].number, 5000);

    // An answer of 0 with no error of its own raises the generic read failure.
    fake->read = [](std::uint8_t*, int*) { return 0; };
    EXPECT_EQ(raised([&] { peripheral->read(kInfo, kName); }), "Operation Failed: Read failed.");
}

TEST_F(BridgePeripheral, GattOperationsCheckTheTreeAndProperties) {
    connect();
    const dax::bytearray data{1, 2, 3};
    const std::string not_supported = "The requested operation is not supported.";
    // Each call names an entry that exists but lacks the property: kCmd is not readable, kData has
    // no write request, kName has neither write without response nor notify, and kCmd cannot
    // indicate.
    EXPECT_EQ(raised([&] { peripheral->read(kSvc, kCmd); }), not_supported);
    EXPECT_EQ(raised([&] { peripheral->write_request(kSvc, kData, data); }), not_supported);
    EXPECT_EQ(raised([&] { peripheral->write_command(kInfo, kName, data); }), not_supported);
    EXPECT_EQ(raised([&] { peripheral->notify(kInfo, kName, [](dax::bytearray) {}); }), not_supported);
    EXPECT_EQ(raised([&] { peripheral->indicate(kSvc, kCmd, [](dax::bytearray) {}); }), not_supported);
    // Unknown uuids are named in the message, checked service first and then characteristic.
    EXPECT_EQ(raised([&] { peripheral->read("nope", kCmd); }), "Service with UUID nope not found.");
    EXPECT_EQ(raised([&] { peripheral->unsubscribe(kSvc, "nope"); }), "Characteristic with UUID nope not found");
    // Descriptor reads and pairing raise not_supported even for entries that exist.
    EXPECT_EQ(raised([&] { peripheral->read_descriptor(kSvc, kCmd, kCccd); }), not_supported);
    EXPECT_EQ(raised([&] { peripheral->is_paired(); }), not_supported);
    // Every check fails before the bridge is called.
    EXPECT_TRUE(fake->calls("bx_read").empty());
}

TEST_F(BridgePeripheral, WritesPassTheValueOrSayWhyNot) {
    connect();
    const dax::bytearray data{0xAA, 0x01};
    peripheral->write_request(kSvc, kCmd, data);
    peripheral->write_command(kSvc, kCmd, data);
    ASSERT_EQ(fake->calls("bx_write_request").size(), 1u);
    // The value reaches the engine byte for byte.
    EXPECT_EQ(fake->calls("bx_write_request")[0].data, std::vector<std::uint8_t>({0xAA, 0x01}));
    EXPECT_EQ(fake->calls("bx_write_command")[0].number, 10000);

    fake->write_request = [this](const FakeCall&) {
        fake->set_error("Write failed: link lost");
        return 0;
    };
    // A failed write request raises the bridge's error behind the usual prefix, or a fixed text
    // when that error is empty.
    EXPECT_EQ(raised([&] { peripheral->write_request(kSvc, kCmd, data); }), "Operation Failed: Write failed: link lost");
    fake->write_request = [this](const FakeCall&) {
        fake->set_error("");
        return 0;
    };
    EXPECT_EQ(raised([&] { peripheral->write_request(kSvc, kCmd, data); }), "Operation Failed: Write failed.");

    // A failed write without response is only logged.
    fake->write_command = [this](const FakeCall&) {
        fake->set_error("not started");
        return 0;
    };
    LogCapture log;
    EXPECT_NO_THROW(peripheral->write_command(kSvc, kCmd, data));
    // The warning is logged at level 3 and names the bridge error.
    EXPECT_EQ(log.lines_of("write_command"), std::vector<std::string>{"3 write_command: write_command failed: not started"});
}

TEST_F(BridgePeripheral, AValueTooLongForItsLengthFieldIsRefusedNotCut) {
    connect();
    // 65535 is the largest value a 16-bit length field holds.
    const dax::bytearray longest(65535, 0x55);
    const dax::bytearray too_long(65536, 0x55);
    peripheral->write_request(kSvc, kCmd, longest);
    const std::string refused = "Operation Failed: Value too long: 65536 bytes, at most 65535 can be sent.";
    // One byte more is refused by both kinds of write, with the length in the message, instead of
    // being sent cut short.
    EXPECT_EQ(raised([&] { peripheral->write_request(kSvc, kCmd, too_long); }), refused);
    EXPECT_EQ(raised([&] { peripheral->write_command(kSvc, kCmd, too_long); }), refused);
    ASSERT_EQ(fake->calls("bx_write_request").size(), 1u);
    EXPECT_EQ(fake->calls("bx_write_request")[0].data.size(), 65535u);
    // The refused write without response never reached the bridge.
    EXPECT_TRUE(fake->calls("bx_write_command").empty());
}

TEST_F(BridgePeripheral, SubscriptionsDeliverNotificationsWithTheirStamps) {
    connect();
    // Each delivery notes the stamp the peripheral holds as it arrives.
    std::vector<std::string> got;
    // Reads the notify stamp at delivery time, so the list shows which stamp was already set when
    // each callback ran.
    const auto stamp = [&] { return " @" + std::to_string(peripheral->last_notify_perf_ns()); };
    peripheral->notify(kSvc, kCmd, [&](dax::bytearray v) { got.push_back("first " + std::to_string(v.size())); });
    // A second notify only replaces the callback.
    peripheral->notify(kSvc, kCmd,
                       [&](dax::bytearray v) { got.push_back("second " + std::to_string(v.size()) + stamp()); });
    // Replacing the callback made no second bx_subscribe.
    ASSERT_EQ(fake->calls("bx_subscribe").size(), 1u);
    EXPECT_EQ(fake->calls("bx_subscribe")[0].number, 0);
    peripheral->indicate(kSvc, kData, [&](dax::bytearray) { got.push_back("data" + stamp()); });
    // The subscribe call's number is 0 for notify and 1 for indicate.
    EXPECT_EQ(fake->calls("bx_subscribe")[1].number, 1);

    // A notification frame holds the address, service, characteristic, the value with a 16-bit
    // length, and then an optional 64-bit stamp.
    fake->post(kNotify, Payload().str(kAddress).str(kSvc).str(kCmd).packed({1, 2, 3}).u64(111).bytes);
    // Without a stamp the previous one stays.
    fake->post(kNotify, Payload().str(kAddress).str(kSvc).str(kCmd).packed({4}).bytes);
    fake->post(kNotify, Payload().str(kAddress).str(kSvc).str(kData).packed({}).u64(222).bytes);
    ASSERT_TRUE(fake->drain());
    // Only the second callback runs. The frame without a stamp leaves 111 in place, and the empty
    // kData value still reaches its callback.
    EXPECT_EQ(got, (std::vector<std::string>{"second 3 @111", "second 1 @111", "data @222"}));
    EXPECT_EQ(peripheral->last_notify_perf_ns(), 222u);

    // Subscribe and unsubscribe stamps arrive as WRITE_STAMP inside the call.
    fake->unsubscribe = [this](const FakeCall& call) {
        // Emitted inside the unsubscribe call, so the stamp is already set when unsubscribe
        // returns.
        fake->emit(kWriteStamp, Payload().str(call.address).u64(333).bytes);
        return 1;
    };
    peripheral->unsubscribe(kSvc, kCmd);
    EXPECT_EQ(peripheral->last_write_perf_ns(), 333u);
    peripheral->unsubscribe(kSvc, kCmd);  // no longer subscribed: no call
    EXPECT_EQ(fake->calls("bx_unsubscribe").size(), 1u);
    fake->emit(kNotify, Payload().str(kAddress).str(kSvc).str(kCmd).packed({9}).u64(1).bytes);
    // After unsubscribe, a kCmd notification reaches no callback.
    EXPECT_EQ(got.size(), 3u);

    fake->subscribe = [this](const FakeCall&) {
        fake->set_error("");
        return 0;
    };
    // A failed subscribe with no error text raises the generic message.
    EXPECT_EQ(raised([&] { peripheral->notify(kSvc, kCmd, [](dax::bytearray) {}); }),
              "Operation Failed: Subscribe failed.");
}

TEST_F(BridgePeripheral, ASubscriptionThatADisconnectOvertookRaisesNotConnected) {
    connect();
    // The link ends while the engine subscribes, as a disconnect on another
    // thread would end it.
    fake->subscribe = [this](const FakeCall&) {
        // Runs inside the subscribe call, so the link is already gone when the engine confirms the
        // subscription.
        peripheral->disconnect();
        return 1;
    };
    int heard = 0;
    // The confirmed subscription is not kept: notify raises, and a later frame reaches no
    // callback.
    EXPECT_EQ(raised([&] { peripheral->notify(kSvc, kCmd, [&](dax::bytearray) { ++heard; }); }),
              "Peripheral is not connected.");
    fake->post(kNotify, Payload().str(kAddress).str(kSvc).str(kCmd).packed({1}).u64(1).bytes);
    ASSERT_TRUE(fake->drain());
    EXPECT_EQ(heard, 0);
}

TEST_F(BridgePeripheral, ASubscriptionConfirmedAfterTheTreeWasRebuiltRaisesNotConnected) {
    // The link ends and a new one comes up while the engine subscribes: the
    // subscription went with the old link, and the new link's entry, though
    // of the same name, was never subscribed.
    struct Case {
        const char* what;
        std::function<void()> end_link;
    } cases[] = {
        {"disconnect()", [this] { peripheral->disconnect(); }},
        {"STATE 0", [this] { fake->emit(kState, state_zero(kAddress)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connect();
        const std::size_t subscribes = fake->calls("bx_subscribe").size();
        bool rebuilt = false;
        fake->subscribe = [&](const FakeCall&) {
            // exchange returns the old flag, so only the first subscribe call ends the link and
            // connects again; the call at the end of the case simply succeeds.
            if (!std::exchange(rebuilt, true)) {
                c.end_link();
                // Connecting again rebuilds the tree while notify is still waiting on the first
                // subscribe.
                peripheral->connect();
            }
            return 1;
        };
        int heard = 0;
        EXPECT_EQ(raised([&] { peripheral->notify(kSvc, kCmd, [&](dax::bytearray) { ++heard; }); }),
                  "Peripheral is not connected.");
        ASSERT_TRUE(rebuilt);
        EXPECT_TRUE(peripheral->is_connected()) << "the new link stands";
        fake->post(kNotify, Payload().str(kAddress).str(kSvc).str(kCmd).packed({1}).u64(1).bytes);
        ASSERT_TRUE(fake->drain());
        EXPECT_EQ(heard, 0);
        // Not subscribed on the new link: the next notify asks the engine again.
        EXPECT_EQ(raised([&] { peripheral->notify(kSvc, kCmd, [](dax::bytearray) {}); }), "(nothing raised)");
        // Two subscribe calls: the one overtaken by the new link and the fresh one.
        EXPECT_EQ(fake->calls("bx_subscribe").size(), subscribes + 2);
        // Clears this case's subscribe answer before the next case.
        fake->subscribe = nullptr;
    }
}

// Held by a callback: when the callback's last copy goes, asks the peripheral
// for its tree from another thread and notes whether the answer came within a
// bounded wait, that is whether the tree lock was free as the callback went.
// The test joins `asking` afterwards.
struct LetGo {
    // Thread started by the probe's destructor; the test must join it.
    std::thread asking;
    // Empty until the probe is destroyed; after that, whether services() answered within two
    // seconds.
    std::optional<bool> lock_free;
};
class LockProbe {
public:
    LockProbe(BumblePeripheralImpl* peripheral, LetGo* let_go) : _peripheral(peripheral), _let_go(let_go) {}
    LockProbe(const LockProbe&) = delete;
    LockProbe& operator=(const LockProbe&) = delete;
    // Runs wherever the callback's last copy is destroyed. It calls services() on another thread
    // and waits up to two seconds. If the destroying code still holds the tree lock, no answer
    // comes and lock_free is false; the thread then finishes once the lock is freed.
    ~LockProbe() {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        _let_go->asking = std::thread([peripheral = _peripheral, answered] {
            peripheral->services();
            *answered = true;
        });
        _let_go->lock_free = testsupport::pollUntil([&] { return answered->load(); }, std::chrono::seconds(2));
    }

private:
    BumblePeripheralImpl* _peripheral;
    LetGo* _let_go;
};

TEST_F(BridgePeripheral, ASubscriptionCallbackIsLetGoOutsideTheTreeLock) {
    struct Case {
        const char* what;
        std::function<void()> let_go;
    } cases[] = {
        {"a second notify replaces it", [this] { peripheral->notify(kSvc, kCmd, [](dax::bytearray) {}); }},
        {"a connect rebuilds the tree", [this] { peripheral->connect(); }},
        {"unsubscribe", [this] { peripheral->unsubscribe(kSvc, kCmd); }},
        {"disconnect", [this] { peripheral->disconnect(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connect();
        LetGo let_go;
        {
            // After this block, the callback's copy is the probe's only owner.
            auto probe = std::make_shared<LockProbe>(peripheral.get(), &let_go);
            peripheral->notify(kSvc, kCmd, [probe](dax::bytearray) {});
        }
        // An empty optional shows the destructor has not run yet.
        EXPECT_FALSE(let_go.lock_free) << "the callback is still held";
        // Each way of letting go drops the callback, so the probe's destructor runs inside this
        // call.
        c.let_go();
        // A joinable std::thread destroyed without a join ends the program.
        if (let_go.asking.joinable()) let_go.asking.join();
        EXPECT_EQ(let_go.lock_free, std::optional<bool>(true));
    }
}

TEST_F(BridgePeripheral, DisconnectWaitsForTheEngineToReportTheEnd) {
    connect();
    peripheral->disconnect();
    EXPECT_FALSE(peripheral->is_connected());
    // The disconnected callback comes from the bridge's event thread, which may
    // still be running it when disconnect() has seen the end of the link.
    EXPECT_TRUE(testsupport::pollUntil([&] { return disconnected.load() == 1; }));
    // A disconnect the caller asked for clears the tree.
    EXPECT_TRUE(peripheral->services().empty());
    EXPECT_EQ(fake->calls("bx_disconnect").at(0).number, 5000);

    connect();
    fake->acknowledge_disconnect = false;
    EXPECT_EQ(raised([&] { peripheral->disconnect(); }),
              "Operation Failed: Disconnection attempt was not acknowledged.");
    EXPECT_TRUE(peripheral->is_connected());

    // Never connected: returns at once, no bridge call.
    AdvertisementRecord other;
    other.address = "C0:FF:EE:00:00:02";
    auto idle = BumblePeripheralImpl::create("usb:1-1", other);
    idle->disconnect();
    // The idle peripheral made no call, so the count stays at the two made above.
    EXPECT_EQ(fake->calls("bx_disconnect").size(), 2u);
}

TEST_F(BridgePeripheral, LinkLossKeepsTheTreeUntilTheNextDisconnect) {
    connect();
    // A STATE 0 frame from the engine is a link loss, not a disconnect the caller asked for.
    fake->post(kState, state_zero(kAddress));
    ASSERT_TRUE(testsupport::pollUntil([&] { return disconnected.load() == 1; }));
    EXPECT_FALSE(peripheral->is_connected());
    // The tree survives a link loss.
    EXPECT_EQ(peripheral->services().size(), 2u);
    peripheral->disconnect();
    EXPECT_TRUE(peripheral->services().empty());
    // The link is already down, so disconnect only clears the tree.
    EXPECT_TRUE(fake->calls("bx_disconnect").empty());
}

TEST_F(BridgePeripheral, ALinkThatEndsBeforeItsConnectReturnsIsNeverReportedUp) {
    // The callbacks may run on the event thread, so the list is guarded by a mutex.
    std::mutex mutex;
    std::vector<std::string> told;
    auto tell = [&](const char* what) {
        std::lock_guard lock(mutex);
        told.emplace_back(what);
    };
    peripheral->set_connected_callback([&] { tell("connected"); });
    peripheral->set_disconnected_callback([&] { tell("disconnected"); });
    const auto answer = fake->connect;
    // Wraps the SetUp answer and ends the link with a STATE 0 frame before bx_connect returns.
    fake->connect = [&, answer](std::uint16_t* mtu, std::uint8_t* buffer, int* length) {
        const int result = answer(mtu, buffer, length);
        fake->emit(kState, state_zero(kAddress));  // the link ends as the answer comes back
        return result;
    };
    peripheral->connect();
    EXPECT_FALSE(peripheral->is_connected());
    {
        std::lock_guard lock(mutex);
        // connect() returned without throwing, yet the link is down and only the disconnect was
        // reported.
        EXPECT_EQ(told, std::vector<std::string>{"disconnected"});
    }

    // The next link that stays up is reported up.
    fake->connect = answer;
    peripheral->connect();
    EXPECT_TRUE(peripheral->is_connected());
    std::lock_guard lock(mutex);
    EXPECT_EQ(told, (std::vector<std::string>{"disconnected", "connected"}));
}

TEST_F(BridgePeripheral, ConnectionParametersAreKeptAndReplayed) {
    connect();
    std::vector<std::string> seen;
    peripheral->set_connection_params_callback(
        [&](double interval, int latency, int timeout) { seen.push_back(fmt::format("{} {} {}", interval, latency, timeout)); });
    // The frame holds the address, a 32-bit float interval, then a 16-bit latency and timeout, and
    // one more 16-bit field that the callback does not receive.
    fake->emit(kParamsUpdated, Payload().str(kAddress).f32(7.5f).u16(0).u16(4000).u16(247).bytes);
    EXPECT_EQ(seen, std::vector<std::string>{"7.5 0 4000"});
    std::vector<std::string> late;
    peripheral->set_connection_params_callback(
        [&](double interval, int latency, int timeout) { late.push_back(fmt::format("{} {} {}", interval, latency, timeout)); });
    // A callback set later hears the last parameters at once.
    EXPECT_EQ(late, std::vector<std::string>{"7.5 0 4000"});
}

TEST_F(BridgePeripheral, AClosedPeripheralDoesNothing) {
    connect();
    peripheral->close();
    EXPECT_FALSE(peripheral->is_connected());
    EXPECT_TRUE(peripheral->services().empty());
    // A closed peripheral answers reads with an empty value instead of throwing.
    EXPECT_TRUE(peripheral->read(kInfo, kName).empty());
    peripheral->write_request(kSvc, kCmd, {1});
    peripheral->connect();
    // Only the connect made before close reached the bridge.
    EXPECT_EQ(fake->calls("bx_connect").size(), 1u);
    EXPECT_TRUE(fake->calls("bx_write_request").empty());
}

TEST_F(BridgePeripheral, AdvertisementsMergeAndKeepTheName) {
    AdvertisementRecord update;
    // An empty name in an update keeps the name already known.
    update.identifier = "";
    update.rssi = -33;
    // A key in service_data counts as an advertised service, even with empty data.
    update.service_data[kSvc] = {};
    update.manufacturer_data[0x1234] = {1};
    peripheral->update_advertisement(update);
    EXPECT_EQ(peripheral->identifier(), "Band");
    EXPECT_EQ(peripheral->rssi(), -33);
    EXPECT_EQ(peripheral->advertised_services().size(), 1u);
    EXPECT_EQ(peripheral->manufacturer_data().size(), 1u);
    EXPECT_EQ(peripheral->address_type(), AddressType::UNSPECIFIED);
}

}  // namespace
