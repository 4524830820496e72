// BLE-layer log records reach the core's logger: a record naming an address
// goes to that sensor's log, any other to the controller log.
#include "ControllerFixture.h"

#include "BleLogForwarder.h"
#include "Logging.h"

namespace ctltest {
namespace {

using SensorBLE::Logging::Level;

// Checks the forwarder that carries BLE-layer log records into the core logger. Three table tests
// cover the pure helpers that map a BLE level onto a core level, cut a source path down to its
// file name, and find an address in a message. The fixture tests first call make() so the
// forwarder is installed. They then emit records through SensorBLE::Logging and wait for the
// logger to go idle before reading files or pending lines. An address is used exactly as written,
// so upper and lower case give different targets.
TEST(BleLogLevels, MapOntoTheCoreLevels) {
    const struct {
        int ble;
        sensor::LogLevel core;
    } cases[] = {{1, sensor::LogLevel::ERROR},   {2, sensor::LogLevel::ERROR}, {3, sensor::LogLevel::WARNING},
                 {4, sensor::LogLevel::INFO},    {5, sensor::LogLevel::DEBUG}, {6, sensor::LogLevel::DEBUG},
                 {0, sensor::LogLevel::DEBUG},   {7, sensor::LogLevel::DEBUG}, {-1, sensor::LogLevel::DEBUG}};
    // Levels 1 and 2 both become ERROR, 3 WARNING, 4 INFO, 5 and 6 DEBUG, and anything outside 1
    // to 6 (0, 7, -1) falls back to DEBUG; streaming c.ble names the failing row.
    for (const auto& c : cases) EXPECT_EQ(sensor::mapBleLogLevel(static_cast<Level>(c.ble)), c.core) << c.ble;
}

TEST(BleLogFileNames, CutAfterTheLastSeparatorOfEitherKind) {
    EXPECT_EQ(sensor::bleLogFileName("src/ble/Adapter.cpp"), "Adapter.cpp");
    // Backslashes count as separators too, and with mixed separators whichever comes last wins.
    EXPECT_EQ(sensor::bleLogFileName("C:\\work\\ble\\Peripheral.cpp"), "Peripheral.cpp");
    EXPECT_EQ(sensor::bleLogFileName("mixed/dir\\Name.cpp"), "Name.cpp");
    EXPECT_EQ(sensor::bleLogFileName("Plain.cpp"), "Plain.cpp");
    // A path that ends in a separator gives an empty name, not the name of the last directory.
    EXPECT_EQ(sensor::bleLogFileName("trailing/"), "");
}

TEST(BleLogAddresses, FirstWellFormedAddressAsWritten) {
    const struct {
        const char* message;
        const char* address;
    } cases[] = {
        {"connect AA:BB:CC:DD:EE:0F now", "AA:BB:CC:DD:EE:0F"},
        {"connect aa:bb:cc:dd:ee:0f now", "aa:bb:cc:dd:ee:0f"},
        {"first 11:22:33:44:55:66 then AA:BB:CC:DD:EE:FF", "11:22:33:44:55:66"},
        {"five groups AA:BB:CC:DD:EE only", ""},
        {"short groups A:B:C:D:E:F", ""},
        {"no address at all", ""},
        {"ends with AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF"},
        {"glued xAA:BB:CC:DD:EE:FFx", "AA:BB:CC:DD:EE:FF"},
        {"dashes AA-BB-CC-DD-EE-FF", ""},
    };
    // From the table: six colon-separated two-character hex groups are needed, so five groups or
    // one-character groups give empty; the first match wins; case is kept; letters glued to either
    // end do not block a match; dashes never match.
    for (const auto& c : cases) EXPECT_EQ(sensor::findAddress(c.message), c.address) << c.message;
}

TEST_F(ControllerTest, RecordsReachTheSensorLogOrTheControllerLog) {
    make();  // installs the forwarder
    auto& logger = sensor::Logger::instance();
    const std::string upper = "AA:BB:CC:DD:EE:01";
    // Opens a per-sensor log keyed by the upper-case spelling; profileLogPath must then name a
    // file so the routed record can be read back.
    logger.openProfileLog("forwarder", upper);
    const std::string sensorFile = logger.profileLogPath(upper);
    ASSERT_FALSE(sensorFile.empty());

    // The message names two addresses, and only the first one picks the target, so this record
    // belongs in the sensor file and not in the controller log.
    SensorBLE::Logging::log_message(Level::WARNING, "C:\\src\\ble\\PeripheralImpl.cpp", 42, "connect",
                                    "link lost to AA:BB:CC:DD:EE:01 (and 11:22:33:44:55:66)");
    SensorBLE::Logging::log_message(Level::INFO, "src/ble/Adapter.cpp", 7, "scanStart", "scan started");
    // FATAL is written as ERROR, and with no address it goes to the controller log.
    SensorBLE::Logging::log_message(Level::FATAL, "Utils.cpp", 9, "boom", "fatal without address");
    SensorBLE::Logging::log_message(Level::DEBUG, "Utils.cpp", 10, "dbg", "debug for aa:bb:cc:dd:ee:01");
    SensorBLE::Logging::log_message(Level::VERBOSE, "Utils.cpp", 11, "chatty", "verbose is dropped");
    // Writing is asynchronous, and waiting for idle lets the file reads below see every record
    // sent above.
    ASSERT_TRUE(logger.waitIdleForTesting(2000ms));

    const std::string sensorLog = readFile(sensorFile);
    EXPECT_NE(sensorLog.find("[WARNING] [trivox.profile.AA:BB:CC:DD:EE:01] [SensorBLE] PeripheralImpl.cpp:42 "
                             "connect(): link lost to AA:BB:CC:DD:EE:01 (and 11:22:33:44:55:66)"),
              std::string::npos)
        << sensorLog;

    // The lower-case spelling is a key of its own, not this sensor's file.
    EXPECT_EQ(sensorLog.find("debug for"), std::string::npos);
    // The lower-case record is searched for among the lines pending under the lower-case key,
    // where the tag also carries that spelling.
    bool lowerKeyed = false;
    for (const auto& line : logger.pendingLinesForTesting("aa:bb:cc:dd:ee:01"))
        lowerKeyed |= line.find("[DEBUG] [trivox.profile.aa:bb:cc:dd:ee:01] [SensorBLE] Utils.cpp:10 dbg(): debug for") !=
                      std::string::npos;
    EXPECT_TRUE(lowerKeyed);

    const std::string controllerText = controllerLog();
    EXPECT_NE(controllerText.find("[INFO] [trivox_controller] [SensorBLE] Adapter.cpp:7 scanStart(): scan started"),
              std::string::npos);
    EXPECT_NE(controllerText.find("[ERROR] [trivox_controller] [SensorBLE] Utils.cpp:9 boom(): fatal without address"),
              std::string::npos);
    EXPECT_EQ(controllerText.find("verbose is dropped"), std::string::npos);
    // The addressed record must not be copied into the controller log as well.
    EXPECT_EQ(controllerText.find("link lost"), std::string::npos);
    logger.closeProfileLog(upper);
}

TEST_F(ControllerTest, ModuleBecomesTheTag) {
    make();
    // Logging through Logger::get() with a module name puts that name in the tag slot, where
    // log_message records show [SensorBLE].
    SensorBLE::Logging::Logger::get().log(Level::INFO, "bridge", "b.cpp", 3, "f", "from another module");
    EXPECT_NE(controllerLog().find("[trivox_controller] [bridge] b.cpp:3 f(): from another module"), std::string::npos);
}

}  // namespace
}  // namespace ctltest
