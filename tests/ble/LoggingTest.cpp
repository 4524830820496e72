/*
 * Tests the SensorBLE logging front end and two process-wide switches: level names, the default
 * stdout line format, the level filter, the six fields a callback receives, callback failure and
 * reentry, then the dongle status hooks and the trace flag. Every test changes the one shared
 * Logger singleton. The BleLogSink fixture therefore saves its level before each test and restores
 * it, together with the default callback, afterwards. Its capture() installs a callback that
 * copies each delivered record into records, so assertions can inspect the fields directly instead
 * of parsing printed text.
 */
#include "BackendSelector.h"
#include "Logging.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

using SensorBLE::Logging::Level;
using SensorBLE::Logging::Logger;

namespace {

// One delivered log record, with the level kept as its integer value so assertions can compare it
// with plain numbers such as 5 for DEBUG.
struct Record {
    int level;
    std::string module, file;
    std::uint32_t line;
    std::string function, message;
};

// Restores the process-wide sink after each test.
class BleLogSink : public testing::Test {
protected:
    // The level is saved rather than assumed, so a test that sets an odd level such as 7 cannot
    // leak into the next test.
    void SetUp() override { saved_level = Logger::get().level(); }
    void TearDown() override {
        Logger::get().set_level(saved_level);
        // The default callback must be put back because the capture lambda holds this, which dies
        // with the fixture.
        Logger::get().set_callback(SensorBLE::Logging::default_callback);
    }
    void capture() {
        Logger::get().set_callback([this](Level level, const std::string& module, const std::string& file,
                                          std::uint32_t line, const std::string& function,
                                          const std::string& message) {
            records.push_back({static_cast<int>(level), module, file, line, function, message});
        });
    }
    Level saved_level{};
    std::vector<Record> records;
};

TEST(BleLogLevels, NamesOfTheTableAndEmptyOtherwise) {
    // Each enumerator from 0 to 6 is paired with its printed name, plus two out-of-range values, 7
    // and -1, which must map to an empty name.
    const std::pair<int, const char*> names[] = {{0, "NONE"},  {1, "FATAL"}, {2, "ERROR"},   {3, "WARNING"},
                                                 {4, "INFO"},  {5, "DEBUG"}, {6, "VERBOSE"}, {7, ""},
                                                 {-1, ""}};
    for (const auto& [value, text] : names)
        EXPECT_EQ(SensorBLE::Logging::level_name(static_cast<Level>(value)), text) << value;
    EXPECT_EQ(SensorBLE::Logging::module_name(), "SensorBLE");
}

TEST_F(BleLogSink, DefaultPrinterFormatAndInitialInfoFilter) {
    Logger::get().set_level(Level::INFO);
    testing::internal::CaptureStdout();
    // With the filter at INFO (4), a DEBUG (5) record is above the setting and prints nothing, so
    // only the WARNING line appears.
    Logger::get().log(Level::DEBUG, "SensorBLE", "src/ble/x", 3, "f", "dropped");
    Logger::get().log(Level::WARNING, "SensorBLE", "src/ble/src/frontends/base/Adapter", 42, "scanStart",
                      "Bluetooth is not enabled.");
    const std::string out = testing::internal::GetCapturedStdout();
    // Pins the exact format "[LEVEL] module: file:line in function: message" followed by a
    // newline.
    EXPECT_EQ(out, "[WARNING] SensorBLE: src/ble/src/frontends/base/Adapter:42 in scanStart: "
                   "Bluetooth is not enabled.\n");
}

TEST_F(BleLogSink, UnknownLevelPrintsWithEmptyBracketsWhenAdmitted) {
    // Raising the setting to 7 admits level 7; the printer still prints it, with the empty name
    // between the brackets.
    Logger::get().set_level(static_cast<Level>(7));
    testing::internal::CaptureStdout();
    Logger::get().log(static_cast<Level>(7), "SensorBLE", "f", 1, "fn", "m");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[] SensorBLE: f:1 in fn: m\n");
}

TEST_F(BleLogSink, RecordPassesWhenItsLevelIsAtMostTheSetting) {
    capture();
    // Every setting from 0 to 6 is tried against every level from 0 to 7. A record passes exactly
    // when level <= setting: setting 4 admits levels 0 to 4 and drops 5, 6 and 7, and level 0
    // passes even at setting 0.
    for (int setting = 0; setting <= 6; ++setting) {
        Logger::get().set_level(static_cast<Level>(setting));
        for (int level = 0; level <= 7; ++level) {
            records.clear();
            Logger::get().log(static_cast<Level>(level), "SensorBLE", "f", 1, "fn", "m");
            EXPECT_EQ(records.size(), level <= setting ? 1u : 0u) << "setting " << setting << " level " << level;
        }
    }
}

TEST_F(BleLogSink, CallbackReceivesTheSixFields) {
    capture();
    Logger::get().set_level(Level::DEBUG);
    // log_record fills "{}" placeholders in order, so 3 and "x" give "value 3 of x", and supplies
    // the module name itself.
    SensorBLE::Logging::log_record(Level::DEBUG, "src/ble/unit", 17, "op", "value {} of {}", 3, "x");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 5);
    EXPECT_EQ(records[0].module, "SensorBLE");
    EXPECT_EQ(records[0].file, "src/ble/unit");
    EXPECT_EQ(records[0].line, 17u);
    EXPECT_EQ(records[0].function, "op");
    EXPECT_EQ(records[0].message, "value 3 of x");
}

TEST_F(BleLogSink, ThrowingCallbackDoesNotStopLaterRecords) {
    int delivered = 0;
    Logger::get().set_callback([&](Level, const std::string&, const std::string&, std::uint32_t,
                                   const std::string&, const std::string& message) {
        ++delivered;
        // A std::exception and a plain int are both thrown, to check that log absorbs either kind.
        if (message == "bad") throw std::runtime_error("sink failure");
        if (message == "worse") throw 42;
    });
    EXPECT_NO_THROW(Logger::get().log(Level::ERROR, "SensorBLE", "f", 1, "fn", "bad"));
    EXPECT_NO_THROW(Logger::get().log(Level::ERROR, "SensorBLE", "f", 1, "fn", "worse"));
    Logger::get().log(Level::ERROR, "SensorBLE", "f", 1, "fn", "fine");
    // All three deliveries reached the callback, so a throw during one delivery does not disable
    // the sink.
    EXPECT_EQ(delivered, 3);
}

TEST_F(BleLogSink, CallbackMayLogAgainAndEmptyCallbackSilences) {
    std::vector<std::string> messages;
    Logger::get().set_callback([&](Level, const std::string&, const std::string&, std::uint32_t,
                                   const std::string&, const std::string& message) {
        messages.push_back(message);
        // A record logged from inside the callback is delivered too, after the outer one, rather
        // than being dropped.
        if (message == "outer") Logger::get().log(Level::ERROR, "SensorBLE", "f", 1, "fn", "inner");
    });
    Logger::get().log(Level::ERROR, "SensorBLE", "f", 1, "fn", "outer");
    EXPECT_EQ(messages, (std::vector<std::string>{"outer", "inner"}));

    // With a null callback, records are dropped silently. The NONE record would pass any filter,
    // so the empty stdout shows that nothing printed it.
    Logger::get().set_callback(nullptr);
    testing::internal::CaptureStdout();
    Logger::get().log(Level::NONE, "SensorBLE", "f", 1, "fn", "silenced");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

std::string fake_status() { return "hooked status"; }
std::uint64_t fake_count() { return 3; }

TEST(BleSwitches, DongleHooksAndTraceFlag) {
    // The bridge's hooks are installed when the library loads; it is not started.
    EXPECT_EQ(SensorBLE::dongle_adapter_count(), 0u);
    // Clearing the hooks leaves the count at 0, the same value the load-time hooks gave.
    SensorBLE::set_dongle_hooks(nullptr, nullptr);
    EXPECT_EQ(SensorBLE::dongle_adapter_count(), 0u);
    const std::string builtin = SensorBLE::dongle_setup_status();
    // The built-in text is checked only by its length and is kept so that the later reset can be
    // compared against it.
    EXPECT_EQ(builtin.size(), 59u);
    SensorBLE::set_dongle_hooks(fake_status, fake_count);
    EXPECT_EQ(SensorBLE::dongle_setup_status(), "hooked status");
    EXPECT_EQ(SensorBLE::dongle_adapter_count(), 3u);
    // Null hooks fall back to the built-in status, as the comparison with builtin shows.
    SensorBLE::set_dongle_hooks(nullptr, nullptr);
    EXPECT_EQ(SensorBLE::dongle_setup_status(), builtin);
    // Reinstalls the BackendSelector hooks that the set_dongle_hooks calls above replaced, since
    // the hooks are process-wide.
    SensorBLE::BackendSelector::install_dongle_status_hooks();

    EXPECT_FALSE(SensorBLE::ble_trace_enabled());
    SensorBLE::set_ble_trace_enabled(true);
    EXPECT_TRUE(SensorBLE::ble_trace_enabled());
    // The trace flag is process-wide, so it is turned back off.
    SensorBLE::set_ble_trace_enabled(false);
}

}  // namespace
