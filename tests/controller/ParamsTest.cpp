// getParam and setParam: defaults, the value rules of every key, the busy
// rule of BACK_END, and how replies travel.
#include "BackendSelector.h"
#include "BinReplay.h"
#include "ControllerFixture.h"

#include "ControllerTexts.h"
#include "Logging.h"

namespace ctltest {
namespace {

// Checks getParam and setParam on a controller built by the fixture, whose get and set helpers
// each send one request and wait for its single reply. Each Case row pairs a value with the reply
// setParam must give and, when readBack is set, what getParam must show afterwards. Refused values
// are thus shown to leave the previous value in place. Keys must match exactly. Numbers must be
// whole positive ints, switches take only True and False, and LOG_PATH and BACK_END have their own
// rules. Replies come on the callback loop in request order, and after shutdown they come on the
// calling thread.
struct Case {
    const char* key;
    const char* value;
    const char* reply;      // of setParam
    const char* readBack;   // getParam afterwards; nullptr: not checked
};

TEST_F(ControllerTest, DefaultsOfEveryKey) {
    make();
    // Defaults as reported before any setParam.
    EXPECT_EQ(get("CMD_TIMEOUT_MS"), "10000");
    EXPECT_EQ(get("CONNECT_TIMEOUT_MS"), "25000");
    EXPECT_EQ(get("REPLAY_DELEGATE_WAIT_MS"), "30000");
    EXPECT_EQ(get("RECONNECT_MAX_ATTEMPTS"), "5");
    EXPECT_EQ(get("RECONNECT_DELAY_MS"), "1000");
    EXPECT_EQ(get("DEBUG_ENABLED"), "True");
    EXPECT_EQ(get("DATA_LOG_ENABLED"), "False");
    EXPECT_EQ(get("BLE_TRACE_ENABLED"), "False");
    EXPECT_EQ(get("BACK_END"), "winrt");
    // Unknown keys and known keys in lower case are both refused, so lookup is case-sensitive.
    EXPECT_EQ(get("NO_SUCH_KEY"), "Error: Not supported");
    EXPECT_EQ(get("cmd_timeout_ms"), "Error: Not supported");
}

TEST_F(ControllerTest, NumericValueRules) {
    make();
    // Rows run in order, and every refused CMD_TIMEOUT_MS value must leave the last accepted one,
    // 2147483647, in place.
    const Case cases[] = {
        {"CMD_TIMEOUT_MS", " 15000", "OK", "15000"},
        {"CMD_TIMEOUT_MS", "+15001", "OK", "15001"},
        {"CMD_TIMEOUT_MS", "2147483647", "OK", "2147483647"},
        {"CMD_TIMEOUT_MS", "15000 ", "Error: invalid value: 15000 ", "2147483647"},
        {"CMD_TIMEOUT_MS", "15000ms", "Error: invalid value: 15000ms", "2147483647"},
        {"CMD_TIMEOUT_MS", "0", "Error: invalid value: 0", "2147483647"},
        {"CMD_TIMEOUT_MS", "-5", "Error: invalid value: -5", "2147483647"},
        {"CMD_TIMEOUT_MS", "2147483648", "Error: invalid value: 2147483648", "2147483647"},
        {"CMD_TIMEOUT_MS", "12345678901234567890", "Error: invalid value: 12345678901234567890", "2147483647"},
        {"CMD_TIMEOUT_MS", "0x10", "Error: invalid value: 0x10", "2147483647"},
        {"CMD_TIMEOUT_MS", "1e3", "Error: invalid value: 1e3", "2147483647"},
        {"CMD_TIMEOUT_MS", "+", "Error: invalid value: +", "2147483647"},
        {"CMD_TIMEOUT_MS", "", "Error: invalid value: ", "2147483647"},
        {"CONNECT_TIMEOUT_MS", "1", "OK", "1"},
        {"REPLAY_DELEGATE_WAIT_MS", "500", "OK", "500"},
        {"RECONNECT_MAX_ATTEMPTS", "2", "OK", "2"},
        {"RECONNECT_DELAY_MS", "\t250", "OK", "250"},
        {"cmd_timeout_ms", "100", "Error: Not supported", nullptr},
        {"NO_SUCH_KEY", "1", "Error: Not supported", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Accepted: leading blanks or a tab, one leading '+', and values up to INT_MAX. Refused:
        // trailing characters including a blank, zero, negatives, values past INT_MAX, hex,
        // exponent form, a lone '+' and the empty string. The error reply quotes the value exactly
        // as given.
        EXPECT_EQ(set(c.key, c.value), c.reply);
        if (c.readBack) {
            EXPECT_EQ(get(c.key), c.readBack);
        }
    }
    // What profiles read at the moment of use follows.
    EXPECT_EQ(sensor::ControllerParams::cmdTimeoutMs(), 2147483647);
    EXPECT_EQ(sensor::ControllerParams::connectTimeoutMs(), 1);
    EXPECT_EQ(sensor::ControllerParams::replayDelegateWaitMs(), 500);
    EXPECT_EQ(sensor::ControllerParams::reconnectMaxAttempts(), 2);
    EXPECT_EQ(sensor::ControllerParams::reconnectDelayMs(), 250);
}

TEST_F(ControllerTest, SwitchesTakeTrueAndFalseOnly) {
    make();
    const Case cases[] = {
        {"DATA_LOG_ENABLED", "True", "OK", "True"},
        {"DATA_LOG_ENABLED", "true", "Error: invalid value: true", "True"},
        {"DATA_LOG_ENABLED", "False", "OK", "False"},
        {"BLE_TRACE_ENABLED", "True", "OK", "True"},
        {"BLE_TRACE_ENABLED", "1", "Error: invalid value: 1", "True"},
        {"BLE_TRACE_ENABLED", "False", "OK", "False"},
        {"DEBUG_ENABLED", "true", "Error: invalid value: true", "True"},
        {"DEBUG_ENABLED", "", "Error: invalid value: ", "True"},
        {"DEBUG_ENABLED", "False", "OK", "False"},
        {"DEBUG_ENABLED", "True", "OK", "True"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        EXPECT_EQ(set(c.key, c.value), c.reply);
        // Each refused spelling ('true', '1', empty) keeps the previous switch value.
        EXPECT_EQ(get(c.key), c.readBack);
    }
    // The last BLE_TRACE_ENABLED value, False, reaches the BLE layer's trace flag.
    EXPECT_FALSE(SensorBLE::ble_trace_enabled());
}

TEST_F(ControllerTest, LogPathMovesAndStopsFileOutput) {
    make();
    auto& logger = sensor::Logger::instance();
    const std::string moved = (logDirectory() / "moved" / "deeper").string();

    // LOG_PATH starts at the directory the fixture's SetUp set.
    EXPECT_EQ(get("LOG_PATH"), logDirectory().string());
    EXPECT_EQ(set("LOG_PATH", moved), "OK");
    EXPECT_EQ(get("LOG_PATH"), moved);
    // Setting a path creates the directory, missing parents included.
    EXPECT_TRUE(std::filesystem::is_directory(moved));
    controller->log("into the moved folder", "I");
    // The controller log file moves into the new directory.
    EXPECT_EQ(std::filesystem::path(logger.controllerFileForTesting()).parent_path().string(), moved);
    EXPECT_NE(controllerLog().find("into the moved folder"), std::string::npos);

    // An empty path turns file output off, and getParam then reports False, as it also does after
    // setting 'False'.
    EXPECT_EQ(set("LOG_PATH", ""), "OK");
    EXPECT_EQ(get("LOG_PATH"), "False");
    EXPECT_FALSE(logger.fileOutputEnabled());
    EXPECT_EQ(set("LOG_PATH", "False"), "OK");
    EXPECT_EQ(get("LOG_PATH"), "False");

    // 'True' turns file output back on in the logger's default directory.
    EXPECT_EQ(set("LOG_PATH", "True"), "OK");
    EXPECT_EQ(get("LOG_PATH"), sensor::Logger::defaultLogDir());
    // Back to this process's folder before anything is written to the default one.
    logger.setFileOutput(true, logDirectory().string());
}

TEST_F(ControllerTest, LogPathThatCannotBeCreatedIsStillAccepted) {
    make();
    const auto blocker = logDirectory() / "a_file";
    // A plain file sits where a directory is needed, so the path below it cannot be created, yet
    // setParam still answers OK and reports that path.
    std::ofstream(blocker) << "x";
    const std::string below = (blocker / "sub").string();
    EXPECT_EQ(set("LOG_PATH", below), "OK");
    EXPECT_EQ(get("LOG_PATH"), below);
    sensor::Logger::instance().setFileOutput(true, logDirectory().string());
}

TEST_F(ControllerTest, BackEndSwitchesLowerCasedAndRebuildsAdapters) {
    make();
    // The name is lower-cased before it is stored, so WinRT reads back as winrt.
    EXPECT_EQ(set("BACK_END", "WinRT"), "OK");
    EXPECT_EQ(get("BACK_END"), "winrt");
    EXPECT_EQ(controller->adapterList().size(), 1u);

    // A bridge that lists no dongle: a dongle request leaves no adapter.
    SensorBLE::BackendSelector::DongleProvider bridgeWithoutDongles;
    bridgeWithoutDongles.bridge_available = [] { return true; };
    bridgeWithoutDongles.bridge_adapters = [] { return std::vector<std::shared_ptr<SensorBLE::AdapterImpl>>{}; };
    // With a bridge that is available but lists no dongle, switching to dongle rebuilds an empty
    // adapter list, so isEnable turns false.
    SensorBLE::BackendSelector::set_dongle_provider(bridgeWithoutDongles);
    EXPECT_EQ(set("BACK_END", "dongle"), "OK");
    EXPECT_EQ(get("BACK_END"), "dongle");
    EXPECT_TRUE(controller->adapterList().empty());
    EXPECT_FALSE(controller->isEnable());

    // The error reply gives the name in lower case, and the current backend stays as it was.
    EXPECT_EQ(set("BACK_END", "BLUEZ"), "Error: unsupported backend 'bluez' for this build");
    EXPECT_EQ(get("BACK_END"), "dongle");

    SensorBLE::BackendSelector::set_dongle_provider({});
    // With the provider cleared, Auto settles on winrt and brings the adapter back.
    EXPECT_EQ(set("BACK_END", "Auto"), "OK");
    EXPECT_EQ(get("BACK_END"), "winrt");
    EXPECT_EQ(controller->adapterList().size(), 1u);
    EXPECT_TRUE(controller->isEnable());
}

// After a backend change each registered profile writes the new backend's
// name into its device information and tells its delegate.
TEST_F(ControllerTest, ABackEndChangeRefreshesTheDeviceInfoOfAProfile) {
    struct InfoSeen : sensor::SensorProfileDelegate {
        std::mutex lock;
        std::vector<std::string> backends;
        // Records the backend name from each device-info change the profile reports.
        void onDeviceInfoChanged(std::shared_ptr<sensor::SensorProfile>, const sensor::DeviceInfo& info) override {
            std::lock_guard guard(lock);
            backends.emplace_back(info.backendName);
        }
    };
    make();
    ASSERT_EQ(set("BACK_END", "winrt"), "OK");
    auto profile = sensor::BinReplay::makeReplayProfile(sensor::BinReplay::replayDevice("AA:BB:CC:DD:EE:02"));
    auto seen = std::make_shared<InfoSeen>();
    profile->setDelegate(seen);
    // The refresh runs on this thread, and the delegate has been told by the time it returns,
    // since the result is read without waiting.
    SensorControllerTestAccess::refreshProfileBackend(*controller, profile);
    std::lock_guard guard(seen->lock);
    EXPECT_EQ(seen->backends, std::vector<std::string>{"winrt"});
    EXPECT_STREQ(profile->getDeviceInfo().backendName, "winrt");
}

TEST_F(ControllerTest, BackEndRefusedWhileBusy) {
    make();
    const std::string busy = "Error: BLE is busy (scan or devices active)";
    auto& self = *controller;

    SensorControllerTestAccess::continuousScan(self) = true;
    // Each of four conditions alone refuses a backend change: continuous scan, a one-off scan, a
    // multi operation in flight, or any registered sensor.
    EXPECT_EQ(set("BACK_END", "dongle"), busy);
    SensorControllerTestAccess::continuousScan(self) = false;

    SensorControllerTestAccess::scanOnceActive(self) = true;
    // Busy is checked before the name, so even an invalid backend gets the busy reply.
    EXPECT_EQ(set("BACK_END", "not-even-a-backend"), busy);
    SensorControllerTestAccess::scanOnceActive(self) = false;

    SensorControllerTestAccess::multiInFlight(self) = 1;
    EXPECT_EQ(set("BACK_END", "dongle"), busy);
    SensorControllerTestAccess::multiInFlight(self) = 0;

    SensorControllerTestAccess::registerAddress(self, "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(set("BACK_END", "dongle"), busy);

    // None of the refused requests changed the backend or rebuilt the adapters.
    EXPECT_EQ(get("BACK_END"), "winrt");
    EXPECT_EQ(controller->adapterList().size(), 1u);
}

TEST_F(ControllerTest, SetParamLogsTheRequestFirst) {
    make();
    EXPECT_EQ(set("CMD_TIMEOUT_MS", "-5"), "Error: invalid value: -5");
    // The request line is logged even when the value is then refused.
    EXPECT_NE(controllerLog().find("[SensorController] setParam called: CMD_TIMEOUT_MS=-5"), std::string::npos);
}

TEST_F(ControllerTest, EmptyReplyStillChangesTheValue) {
    make();
    // A null completion skips the reply, but the value is still stored; pollUntil is needed
    // because the change is applied asynchronously.
    controller->setParam("RECONNECT_DELAY_MS", "4321", nullptr);
    EXPECT_TRUE(pollUntil([] { return sensor::ControllerParams::reconnectDelayMs() == 4321; }));
}

TEST_F(ControllerTest, RepliesComeOnTheCallbackLoopInRequestOrder) {
    make();
    Replies replies;
    std::vector<std::string> expected;
    // Fifty set/get pairs: each get must see the value of the set just before it, and the answers
    // must follow submission order.
    for (int i = 1; i <= 50; ++i) {
        controller->setParam("RECONNECT_DELAY_MS", std::to_string(i), replies.completion());
        controller->getParam("RECONNECT_DELAY_MS", replies.completion());
        expected.push_back("OK");
        expected.push_back(std::to_string(i));
    }
    ASSERT_TRUE(replies.waitFor(expected.size()));
    EXPECT_EQ(replies.answers(), expected);
    std::thread::id callbackThread;
    // Takes the callback loop's thread id by running a task on it synchronously; every reply must
    // have come on that thread with an empty message.
    controller->callbackLoop()->runSync([&] { callbackThread = std::this_thread::get_id(); });
    for (const auto& entry : replies.all()) {
        EXPECT_EQ(entry.thread, callbackThread);
        EXPECT_EQ(entry.message, "");
    }
}

TEST_F(ControllerTest, RequestsAfterShutdownAnswerAtOnce) {
    make();
    // Set before shutdown, so it can be shown that later refused requests leave it as it is.
    controller->setParam("CMD_TIMEOUT_MS", "777", nullptr);
    controller->uninit();
    Replies replies;
    controller->getParam("CMD_TIMEOUT_MS", replies.completion());
    controller->setParam("CMD_TIMEOUT_MS", "888", replies.completion());
    controller->setParam("BACK_END", "dongle", replies.completion());
    // Answered on this thread, before the calls returned.
    auto all = replies.all();
    ASSERT_EQ(all.size(), 3u);
    for (const auto& entry : all) {
        EXPECT_EQ(entry.answer, "Error: SDK terminated");
        EXPECT_EQ(entry.message, "");
        EXPECT_EQ(entry.thread, std::this_thread::get_id());
    }
    // Requests after shutdown changed nothing: the timeout stays 777 and the backend stays winrt.
    EXPECT_EQ(sensor::ControllerParams::cmdTimeoutMs(), 777);
    EXPECT_EQ(SensorBLE::Adapter::backend_name(), "winrt");
    // setParam still logs the request line after shutdown.
    EXPECT_NE(controllerLog().find("setParam called: CMD_TIMEOUT_MS=888"), std::string::npos);
}

}  // namespace
}  // namespace ctltest
