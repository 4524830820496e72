// Per-sensor log files, capture file names and the logger's switches.
#include <gtest/gtest.h>
#include <unistd.h>

#include "LogTestSupport.h"
#include "Logger.h"

using namespace logtest;
using sensor::Logger;
using sensor::LogLevel;

namespace {

const std::string kOtherKey = "00:11:22:33:44:55";

// Builds the expected file line for an INFO record tagged SensorProfile: stamp, level, the key
// inside the profile tag, the tag, then the text. The stamp defaults to the fixed clock's start,
// so callers pass another one only after the clock has moved.
std::string profileLine(const std::string& key, const std::string& text, const std::string& stamp = kStamp) {
    return stamp + " [INFO] [trivox.profile." + key + "] [SensorProfile] " + text;
}

// Each test gets its own temp folder and a wall clock pinned to one local time. Members are
// destroyed in reverse order after the test body's logger has gone, so USERPROFILE is restored
// first, then the system clock, then the folder is removed.
class LogFilesTest : public ::testing::Test {
protected:
    TempDir dir;
    FixedClock clock{localTime(2024, 5, 1, 9, 30, 5)};
    // Keeps the default directory inside the temp folder.
    ScopedEnv userProfile{"USERPROFILE", dir.path().c_str()};
};

// Every byte that is not a letter, digit, '-' or '_' becomes one '_'. So the two-byte non-ASCII
// sequence gives two underscores, the embedded NUL (kept by the explicit length 3) gives one, and
// an empty name stays empty.
TEST(LogFileNames, SanitisingKeepsLettersDigitsDashAndUnderscore) {
    const std::pair<std::string, std::string> table[] = {
        {"EMG-01 (left)", "EMG-01__left_"},
        {"", ""},
        {"aZ09-_", "aZ09-_"},
        {"a/b\\c.d:e", "a_b_c_d_e"},
        {"caf\xc3\xa9", "caf__"},
        {std::string("x\0y", 3), "x_y"},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(sensor::sanitizeLogName(in), out) << in;
}

// A profile log name is the sanitised display name, "_log_", the file stamp and ".txt". A capture
// name uses "_data_" and ".bin". With an empty display name the leading part and its underscore
// are left out.
TEST_F(LogFilesTest, FileNamesUnderAFixedClock) {
    auto logger = makeLogger(dir.path());
    logger->openProfileLog("EMG-01 (left)", kKey);
    EXPECT_EQ(logger->profileLogPath(kKey), dir.join("EMG-01__left__log_20240501_093005.txt"));
    EXPECT_EQ(logger->binCapturePath("EMG-01 (left)"), dir.join("EMG-01__left__data_20240501_093005.bin"));
    // A second key is used here because opening kKey again would keep its first file rather than
    // apply the empty name.
    logger->openProfileLog("", kOtherKey);
    EXPECT_EQ(logger->profileLogPath(kOtherKey), dir.join("log_20240501_093005.txt"));
    EXPECT_EQ(logger->binCapturePath(""), dir.join("data_20240501_093005.bin"));
    // The two non-ASCII bytes become two underscores, as in the sanitising table.
    EXPECT_EQ(logger->binCapturePath("\xce\xa9-1"), dir.join("__-1_data_20240501_093005.bin"));

    logger->log(LogLevel::INFO, "SensorProfile", "hello", kKey);
    logger->controllerInfo("up");
    settle(*logger);
    // Only files that got a line exist. binCapturePath only computes a name, and opening
    // kOtherKey's log created nothing because no line was logged for it.
    EXPECT_EQ(fileNames(dir.path()), (std::vector<std::string>{"EMG-01__left__log_20240501_093005.txt",
                                                               "sensor_controller_log_20240501_093005.txt"}));
    // A keyed line whose file is open goes to that file only, so the controller file holds just
    // "up".
    EXPECT_EQ(readLines(dir.join("EMG-01__left__log_20240501_093005.txt")),
              std::vector<std::string>{profileLine(kKey, "hello")});
}

// Lines logged for a key with no open file wait in that key's pending list and are also copied to
// the controller file. Opening the file writes them before any later line, and another key's
// waiting lines stay where they are.
TEST_F(LogFilesTest, OpeningHandsThePendingLinesOverFirst) {
    auto logger = makeLogger(dir.path());
    logger->log(LogLevel::INFO, "SensorProfile", "p1", kKey);
    logger->log(LogLevel::INFO, "SensorProfile", "p2", kKey);
    logger->log(LogLevel::INFO, "SensorProfile", "other", kOtherKey);
    logger->openProfileLog("EMG", kKey);
    EXPECT_TRUE(logger->pendingLinesForTesting(kKey).empty());
    EXPECT_EQ(logger->pendingLinesForTesting(kOtherKey).size(), 1u);
    logger->log(LogLevel::INFO, "SensorProfile", "p3", kKey);
    settle(*logger);
    EXPECT_EQ(readLines(logger->profileLogPath(kKey)),
              (std::vector<std::string>{profileLine(kKey, "p1"), profileLine(kKey, "p2"), profileLine(kKey, "p3")}));
    // Lines that waited were also in the controller file; p3 was not.
    EXPECT_EQ(readLines(onlyControllerFile(dir.path())),
              (std::vector<std::string>{profileLine(kKey, "p1"), profileLine(kKey, "p2"),
                                        profileLine(kOtherKey, "other")}));
}

// The gate is opened at once, so it only records what the writer takes. seen() then gives the
// order of records, where a close marker shows up as an empty line for the file's path.
TEST_F(LogFilesTest, OpenTwiceKeepsTheFileAndReopenAfterCloseMakesANewName) {
    WriterGate gate;
    gate.open();
    auto logger = makeLogger(dir.path(), gate.hook());
    GateOpener opener(gate);  // before the logger goes
    logger->openProfileLog("EMG", kKey);
    const std::string first = logger->profileLogPath(kKey);
    // The clock moves one second, so a newly opened file would get a different name. The unchanged
    // path proves the second open kept the existing entry.
    clock.advance(1);
    logger->openProfileLog("EMG", kKey);
    EXPECT_EQ(logger->profileLogPath(kKey), first);
    logger->log(LogLevel::INFO, "SensorProfile", "a", kKey);

    // Closing clears the key's path and queues a close marker for the old file.
    logger->closeProfileLog(kKey);
    EXPECT_EQ(logger->profileLogPath(kKey), "");
    logger->log(LogLevel::INFO, "SensorProfile", "b", kKey);  // back to controller file and pending
    EXPECT_EQ(logger->pendingLinesForTesting(kKey).size(), 1u);

    // Reopening after a close builds a new name from the advanced stamp (seconds 06 instead of 05)
    // and hands the waiting "b" over to the new file.
    logger->openProfileLog("EMG", kKey);
    const std::string second = logger->profileLogPath(kKey);
    EXPECT_EQ(second, dir.join("EMG_log_20240501_093006.txt"));
    settle(*logger);
    const auto seen = gate.seen();
    // The close marker for the first file came right after its line.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, first);
    EXPECT_EQ(seen[1].path, first);
    EXPECT_EQ(seen[1].line, "");
    // Both lines carry the advanced stamp because they were logged after clock.advance(1).
    EXPECT_EQ(readLines(first), std::vector<std::string>{profileLine(kKey, "a", "2024-05-01 09:30:06")});
    EXPECT_EQ(readLines(second), std::vector<std::string>{profileLine(kKey, "b", "2024-05-01 09:30:06")});

    logger->closeProfileLog("unknown key");  // nothing happens
    logger->openProfileLog("EMG", "");       // an empty key changes nothing
    EXPECT_EQ(logger->profileLogPath(""), "");
}

// While logging is disabled, or while file output is off, openProfileLog leaves the key without a
// file. It opens normally once both are on again, and the name still carries the start stamp
// because the clock has not moved.
TEST_F(LogFilesTest, OpenWhileLoggingOrFileOutputIsOffStaysClosed) {
    auto logger = makeLogger(dir.path());
    logger->setEnabled(false);
    logger->openProfileLog("EMG", kKey);
    EXPECT_EQ(logger->profileLogPath(kKey), "");
    logger->setEnabled(true);
    logger->setFileOutput(false, "");
    logger->openProfileLog("EMG", kKey);
    EXPECT_EQ(logger->profileLogPath(kKey), "");
    logger->setFileOutput(true, dir.path());
    logger->openProfileLog("EMG", kKey);
    EXPECT_EQ(logger->profileLogPath(kKey), dir.join("EMG_log_20240501_093005.txt"));
}

// setProfileLogPath returns the path now in use, or an empty string when it refuses. An empty path
// and an empty key are both refused.
TEST_F(LogFilesTest, SetProfileLogPathPointsAtAnExplicitFile) {
    WriterGate gate;
    gate.open();
    auto logger = makeLogger(dir.path(), gate.hook());
    GateOpener opener(gate);  // before the logger goes
    EXPECT_EQ(logger->setProfileLogPath("", kKey), "");
    EXPECT_EQ(logger->setProfileLogPath(dir.join("a.log"), ""), "");

    // This line is logged before any file is set, so it waits and is handed to the first file set,
    // as the check on nested shows.
    logger->log(LogLevel::INFO, "SensorProfile", "waiting", kKey);
    const std::string nested = dir.join("sub/deeper/one.log");
    // Missing parent folders are created before the file is used.
    EXPECT_EQ(logger->setProfileLogPath(nested, kKey), nested);
    EXPECT_TRUE(fs::is_directory(dir.join("sub/deeper")));
    EXPECT_EQ(logger->profileLogPath(kKey), nested);
    logger->log(LogLevel::INFO, "SensorProfile", "one", kKey);

    // The same path again: kept, no close marker.
    EXPECT_EQ(logger->setProfileLogPath(nested, kKey), nested);
    logger->log(LogLevel::INFO, "SensorProfile", "still one", kKey);

    // Another path: the old file is closed first.
    const std::string other = dir.join("two.log");
    EXPECT_EQ(logger->setProfileLogPath(other, kKey), other);
    logger->log(LogLevel::INFO, "SensorProfile", "two", kKey);
    settle(*logger);

    EXPECT_EQ(readLines(nested), (std::vector<std::string>{profileLine(kKey, "waiting"), profileLine(kKey, "one"),
                                                           profileLine(kKey, "still one")}));
    EXPECT_EQ(readLines(other), std::vector<std::string>{profileLine(kKey, "two")});
    // Only nested is closed: setting the same path again sends no marker, and two.log is still
    // open at this point.
    std::vector<std::string> closeMarkers;
    for (const auto& r : gate.seen()) {
        if (r.line.empty()) closeMarkers.push_back(r.path);
    }
    EXPECT_EQ(closeMarkers, std::vector<std::string>{nested});

    // The parent cannot be made (it is a file): empty answer, entry closed, lines wait.
    const std::string blocked = dir.join("two.log/x.log");
    // Creating the parent fails because two.log is a regular file.
    EXPECT_EQ(logger->setProfileLogPath(blocked, kKey), "");
    EXPECT_EQ(logger->profileLogPath(kKey), "");
    logger->log(LogLevel::INFO, "SensorProfile", "three", kKey);
    EXPECT_EQ(logger->pendingLinesForTesting(kKey).size(), 1u);
}

// A path without a folder is relative to the process working directory, not to the logger's
// directory. The logger's own folder is never created here.
TEST_F(LogFilesTest, SetProfileLogPathWithABareNameUsesTheWorkingDirectory) {
    const fs::path previous = fs::current_path();
    // This changes the working directory for the whole process. The inner block destroys the
    // logger before the directory is restored below.
    fs::current_path(dir.path());
    {
        auto logger = makeLogger(dir.join("logs"));
        EXPECT_EQ(logger->setProfileLogPath("bare.log", kKey), "bare.log");
        logger->log(LogLevel::INFO, "SensorProfile", "here", kKey);
        settle(*logger);
        EXPECT_EQ(readLines(dir.join("bare.log")), std::vector<std::string>{profileLine(kKey, "here")});
        EXPECT_FALSE(fs::exists(dir.join("logs")));
    }
    fs::current_path(previous);
}

TEST_F(LogFilesTest, DisableThenEnableStartsNewFilesAndRefillsFromPending) {
    auto logger = makeLogger(dir.path());
    logger->openProfileLog("EMG", kKey);
    logger->controllerInfo("before");
    logger->log(LogLevel::INFO, "SensorProfile", "before", kKey);
    settle(*logger);
    const std::string firstController = dir.join("sensor_controller_log_20240501_093005.txt");
    const std::string firstProfile = logger->profileLogPath(kKey);

    logger->setEnabled(false);
    EXPECT_EQ(logger->profileLogPath(kKey), "");
    EXPECT_EQ(logger->controllerFileForTesting(), "");
    clock.advance(60);
    logger->setEnabled(true);
    logger->controllerInfo("after");
    for (int i = 0; i < 2005; ++i) logger->log(LogLevel::INFO, "SensorProfile", std::to_string(i), kKey);
    logger->openProfileLog("EMG", kKey);
    logger->log(LogLevel::INFO, "SensorProfile", "live", kKey);
    settle(*logger);

    const std::string secondController = dir.join("sensor_controller_log_20240501_093105.txt");
    const std::string secondProfile = dir.join("EMG_log_20240501_093105.txt");
    EXPECT_EQ(logger->profileLogPath(kKey), secondProfile);
    // The first files keep their single line each; nothing is appended to them after re-enabling.
    EXPECT_EQ(readLines(firstController).size(), 1u);
    EXPECT_EQ(readLines(firstProfile).size(), 1u);
    // The new controller file holds "after" and all 2005 waiting lines. "live" went only to the
    // open profile file.
    EXPECT_EQ(readLines(secondController).size(), 1u + 2005u);
    const auto lines = readLines(secondProfile);
    ASSERT_EQ(lines.size(), 2001u);
    const std::string stamp = "2024-05-01 09:31:05";
    EXPECT_EQ(lines.front(), profileLine(kKey, "5", stamp));
    EXPECT_EQ(lines[1999], profileLine(kKey, "2004", stamp));
    EXPECT_EQ(lines.back(), profileLine(kKey, "live", stamp));
}

// Each switch reads back the value it was set to.
TEST_F(LogFilesTest, ControllerSwitches) {
    // The controller's keys map onto these calls and read back from them.
    auto logger = makeLogger(dir.path());

    // DEBUG_ENABLED
    logger->setEnabled(false);
    EXPECT_FALSE(logger->isEnabled());
    logger->setEnabled(true);
    EXPECT_TRUE(logger->isEnabled());
    // DATA_LOG_ENABLED
    logger->setDataLogEnabled(true);
    EXPECT_TRUE(logger->isDataLogEnabled());
    logger->setDataLogEnabled(false);
    EXPECT_FALSE(logger->isDataLogEnabled());

    // LOG_PATH "False" (or an empty text) switches file output off.
    logger->setFileOutput(true, dir.path());
    logger->setFileOutput(false, "");
    EXPECT_FALSE(logger->fileOutputEnabled());
    EXPECT_EQ(logger->controllerFileForTesting(), "");
    logger->controllerInfo("while off");
    settle(*logger);
    EXPECT_TRUE(fileNames(dir.path()).empty()) << "a controller line written while file output is off";
    // LOG_PATH "True": the default directory (USERPROFILE points into the temp folder).
    logger->setFileOutput(true, "");
    EXPECT_TRUE(logger->fileOutputEnabled());
    // Turning output on with an empty directory creates the default folder and fixes a controller
    // file name at once, before any line is written.
    EXPECT_EQ(logger->logDir(), dir.join("Documents/trivoxlog"));
    EXPECT_TRUE(fs::is_directory(dir.join("Documents/trivoxlog")));
    EXPECT_EQ(logger->controllerFileForTesting(),
              dir.join("Documents/trivoxlog/sensor_controller_log_20240501_093005.txt"));
    // LOG_PATH with a directory: created, and a controller file is fixed in it.
    const std::string custom = dir.join("custom/logs");
    logger->setFileOutput(true, custom);
    EXPECT_TRUE(logger->fileOutputEnabled());
    EXPECT_EQ(logger->logDir(), custom);
    EXPECT_TRUE(fs::is_directory(custom));
    logger->controllerInfo("in custom");
    settle(*logger);
    EXPECT_EQ(readLines(custom + "/sensor_controller_log_20240501_093005.txt").size(), 1u);
}

TEST_F(LogFilesTest, EveryFileOutputOnStartsANewControllerFile) {
    auto logger = makeLogger(dir.path());
    // Controller lines land in the file that is current when the writer takes
    // them, so each line is flushed before the next switch.
    logger->setFileOutput(true, dir.path());
    logger->controllerInfo("one");
    settle(*logger);
    logger->setFileOutput(true, dir.path());  // same second: same name, appended
    logger->controllerInfo("two");
    settle(*logger);
    // The next switch falls in a new second, so it starts a second controller file.
    clock.advance(1);
    logger->setFileOutput(true, dir.path());
    logger->controllerInfo("three");
    settle(*logger);
    EXPECT_EQ(fileNames(dir.path()), (std::vector<std::string>{"sensor_controller_log_20240501_093005.txt",
                                                               "sensor_controller_log_20240501_093006.txt"}));
    EXPECT_EQ(readLines(dir.join("sensor_controller_log_20240501_093005.txt")).size(), 2u);
    EXPECT_EQ(readLines(dir.join("sensor_controller_log_20240501_093006.txt")).size(), 1u);
}

// Switching file output off closes open profile files with a close marker. The two records seen
// are "in file" and that marker.
TEST_F(LogFilesTest, FileOutputOffClosesProfileFiles) {
    WriterGate gate;
    gate.open();
    auto logger = makeLogger(dir.path(), gate.hook());
    GateOpener opener(gate);  // before the logger goes
    logger->openProfileLog("EMG", kKey);
    const std::string path = logger->profileLogPath(kKey);
    logger->log(LogLevel::INFO, "SensorProfile", "in file", kKey);
    logger->setFileOutput(false, "");
    EXPECT_EQ(logger->profileLogPath(kKey), "");
    settle(*logger);
    const auto seen = gate.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, path);
    EXPECT_EQ(seen[1].line, "");

    // Back on: the entry stays closed, lines wait until it is opened again.
    logger->setFileOutput(true, dir.path());
    logger->log(LogLevel::INFO, "SensorProfile", "waiting", kKey);
    EXPECT_EQ(logger->pendingLinesForTesting(kKey).size(), 1u);
    // The clock has not moved, so reopening yields the same name and the file is appended to, as
    // readLines(path) shows.
    logger->openProfileLog("EMG", kKey);
    EXPECT_TRUE(logger->pendingLinesForTesting(kKey).empty());
    settle(*logger);
    EXPECT_EQ(readLines(path), (std::vector<std::string>{profileLine(kKey, "in file"), profileLine(kKey, "waiting")}));
}

// Computing a capture name neither creates the logger's directory nor changes it.
TEST_F(LogFilesTest, BinCapturePathCreatesNothing) {
    auto logger = makeLogger(dir.join("not/yet"));
    EXPECT_EQ(logger->binCapturePath("EMG"), dir.join("not/yet/EMG_data_20240501_093005.bin"));
    EXPECT_FALSE(fs::exists(dir.join("not")));
    EXPECT_EQ(logger->logDir(), dir.join("not/yet"));
}

// When a file cannot be opened, the writer keeps the failed stream under that path and drops its
// lines until a close marker for the path arrives. Only the line after the marker reaches the
// file.
TEST_F(LogFilesTest, AnUnopenableFileSwallowsItsLinesUntilClosed) {
    auto logger = makeLogger(dir.path());
    const std::string target = dir.join("late/file.log");
    logger->enqueue(target, "lost line");  // the folder does not exist yet
    settle(*logger);
    EXPECT_FALSE(fs::exists(target));
    fs::create_directories(dir.join("late"));
    logger->enqueue(target, "still lost");  // the failed stream stays in the table
    logger->enqueue(target, "");            // until a close marker removes it
    logger->enqueue(target, "written");
    settle(*logger);
    EXPECT_EQ(readLines(target), std::vector<std::string>{"written"});
}

}  // namespace
