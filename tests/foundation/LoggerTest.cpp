// The core logger: levels, line formats, entry points, the record queue with
// its overflow report, the writer thread, flush and stop.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "LogTestSupport.h"
#include "Logger.h"

using namespace logtest;
using sensor::Logger;
using sensor::LogLevel;

namespace {


// Unlike the file tests, this fixture leaves USERPROFILE alone and only pins the clock.
class LoggerTest : public ::testing::Test {
protected:
    TempDir dir;
    FixedClock clock{localTime(2024, 5, 1, 9, 30, 5)};

    // Settles first so every queued line is on disk, then expects exactly one controller file in
    // the folder.
    std::vector<std::string> controllerLines(Logger& logger) {
        settle(logger);
        return readLines(onlyControllerFile(dir.path()));
    }
};

// Values outside 0 to 4 are named INFO.
TEST(LoggerLevels, LevelNamesAndUnknownValues) {
    const std::pair<int, const char*> table[] = {
        {0, "DEBUG"}, {1, "DATA"}, {2, "INFO"}, {3, "WARNING"}, {4, "ERROR"}, {7, "INFO"}, {-1, "INFO"},
    };
    for (const auto& [value, word] : table) {
        EXPECT_EQ(sensor::levelName(static_cast<LogLevel>(value)), word) << value;
    }
}

// The overflow tag and lead are checked by length only; the overflow test compares them in full
// through these same functions.
TEST(LoggerTexts, FixedTexts) {
    EXPECT_EQ(sensor::textTxtSuffix(), ".txt");
    EXPECT_EQ(sensor::textLogTimeFormat(), "%Y-%m-%d %H:%M:%S");
    EXPECT_EQ(sensor::textRecordsDropped(), " record(s) dropped");
    EXPECT_EQ(sensor::textSensorController(), "SensorController");
    EXPECT_EQ(sensor::textControllerLogPrefix(), "sensor_controller_log_");
    EXPECT_EQ(sensor::textControllerTag(), "] [trivox_controller] [");
    EXPECT_EQ(sensor::textProfileTagPrefix(), "] [trivox.profile.");
    EXPECT_EQ(sensor::textOverflowTag().size(), 9u);
    EXPECT_EQ(sensor::textOverflowLead().size(), 22u);
}

// Both stamps come from the fixed clock. Each advance moves them by whole seconds.
TEST(LoggerTime, TimestampsUnderAFixedClock) {
    FixedClock clock(localTime(2024, 5, 1, 9, 30, 5));
    EXPECT_EQ(sensor::logTimestamp(), kStamp);
    EXPECT_EQ(sensor::fileTimestamp(), "20240501_093005");
    // 31 characters fit the 32-byte buffer; 32 do not.
    EXPECT_EQ(sensor::formatLocalTime("%Y%m%d_%H%M%S 0123456789abcde"), "20240501_093005 0123456789abcde");
    // A result that does not fit gives an empty string, not a cut-off one.
    EXPECT_EQ(sensor::formatLocalTime("%Y%m%d_%H%M%S 0123456789abcdef"), "");
    clock.advance(1);
    EXPECT_EQ(sensor::logTimestamp(), "2024-05-01 09:30:06");
}

// Four threads race on the first call to instance(), and all get the same object. The initial
// switches are enabled, data logging off, file output on, and the default directory.
TEST(LoggerInstance, OneProcessWideObjectWithInitialSwitches) {
    Logger* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &Logger::instance(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, &Logger::instance());
    Logger& logger = Logger::instance();
    EXPECT_TRUE(logger.isEnabled());
    EXPECT_FALSE(logger.isDataLogEnabled());
    EXPECT_TRUE(logger.fileOutputEnabled());
    EXPECT_EQ(logger.logDir(), Logger::defaultLogDir());
}

// USERPROFILE comes first and HOME second, with an empty value counting as unset. A trailing slash
// on HOME gives no double slash, and "." is used when neither variable helps.
TEST(LoggerDefaultDir, UserProfileThenHomeThenDot) {
    struct Case {
        const char* userProfile;
        const char* home;
        std::string expected;
    };
    const Case table[] = {
        {"/u/name", "/h/name", "/u/name/Documents/trivoxlog"},
        {"", "/h/name", "/h/name/Documents/trivoxlog"},
        {nullptr, "/h/name/", "/h/name/Documents/trivoxlog"},
        {nullptr, "", "."},
        {"", nullptr, "."},
    };
    for (const auto& c : table) {
        // Both variables are set per row and restored when the row's scope ends.
        ScopedEnv profile("USERPROFILE", c.userProfile);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(Logger::defaultLogDir(), c.expected)
            << (c.userProfile ? c.userProfile : "(unset)") << " / " << (c.home ? c.home : "(unset)");
    }
}

// A line is stamp, [LEVEL], either the controller tag or the profile tag with its key, [tag], then
// the text. An empty text still leaves the trailing space.
TEST_F(LoggerTest, ControllerAndProfileLineFormats) {
    auto logger = makeLogger(dir.path());
    logger->log(LogLevel::INFO, "App", "hello world");
    logger->log(LogLevel::WARNING, "SensorProfile", "link lost", kKey);
    logger->log(LogLevel::ERROR, "sen_capi", "");
    EXPECT_EQ(controllerLines(*logger),
              (std::vector<std::string>{
                  kStamp + " [INFO] [trivox_controller] [App] hello world",
                  kStamp + " [WARNING] [trivox.profile." + kKey + "] [SensorProfile] link lost",
                  kStamp + " [ERROR] [trivox_controller] [sen_capi] ",
              }));
    EXPECT_EQ(fileNames(dir.path()), std::vector<std::string>{"sensor_controller_log_20240501_093005.txt"});
    // Every line ends in one LF and nothing else.
    const std::string all = readAll(onlyControllerFile(dir.path()));
    // Exactly three LF bytes for three lines and no CR.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3);
    EXPECT_EQ(all.find('\r'), std::string::npos);
}

// controllerInfo uses INFO and the SensorController tag, logDebug uses DEBUG, and logError uses
// ERROR and passes its key through.
TEST_F(LoggerTest, EntryPointsPickLevelTagAndKey) {
    auto logger = makeLogger(dir.path());
    logger->logController(LogLevel::WARNING, "SensorCmds", "a");
    logger->controllerInfo("b");
    logger->logDebug("BinRecorder", "c");
    logger->logError("BinRecorder", "d", kKey);
    EXPECT_EQ(controllerLines(*logger),
              (std::vector<std::string>{
                  kStamp + " [WARNING] [trivox_controller] [SensorCmds] a",
                  kStamp + " [INFO] [trivox_controller] [SensorController] b",
                  kStamp + " [DEBUG] [trivox_controller] [BinRecorder] c",
                  kStamp + " [ERROR] [trivox.profile." + kKey + "] [BinRecorder] d",
              }));
}

// Only the first character counts, in either case: D gives DEBUG (so "DATA" too), W gives WARNING
// and E gives ERROR. Anything else, including an empty word or a leading space, gives INFO.
TEST_F(LoggerTest, LogByLetterTakesTheFirstCharacter) {
    const std::pair<const char*, const char*> table[] = {
        {"DATA", "DEBUG"},   {"debug", "DEBUG"}, {"d", "DEBUG"},  {"Warning", "WARNING"},
        {"w", "WARNING"},    {"ERROR", "ERROR"}, {"e", "ERROR"},  {"", "INFO"},
        {"INFO", "INFO"},    {"trace", "INFO"},  {" D", "INFO"},
    };
    auto logger = makeLogger(dir.path());
    for (const auto& [word, level] : table) logger->logByLetter(word, "App", word);
    logger->logByLetter("w", "App", "keyed", kKey);
    const auto lines = controllerLines(*logger);
    ASSERT_EQ(lines.size(), std::size(table) + 1);
    for (std::size_t i = 0; i < std::size(table); ++i) {
        EXPECT_EQ(lines[i], kStamp + " [" + table[i].second + "] [trivox_controller] [App] " + table[i].first);
    }
    EXPECT_EQ(lines.back(), kStamp + " [WARNING] [trivox.profile." + kKey + "] [App] keyed");
}

// With the data switch on but logging disabled, no level queues anything or leaves a pending line.
// The writer takes no record, counted by the open gate, and no file appears.
TEST_F(LoggerTest, DisabledLoggerQueuesNothingAtAnyLevel) {
    WriterGate gate;
    gate.open();
    auto logger = makeLogger(dir.path(), gate.hook());
    GateOpener opener(gate);  // before the logger goes
    logger->setDataLogEnabled(true);
    logger->setEnabled(false);
    for (int level = 0; level <= 4; ++level) {
        logger->log(static_cast<LogLevel>(level), "App", "x");
        logger->log(static_cast<LogLevel>(level), "App", "x", kKey);
    }
    logger->logError("App", "e");
    logger->controllerInfo("i");
    logger->logByLetter("E", "App", "e", kKey);
    EXPECT_EQ(logger->queuedCountForTesting(), 0u);
    EXPECT_TRUE(logger->pendingLinesForTesting(kKey).empty());
    settle(*logger);
    EXPECT_EQ(gate.entered(), 0u);
    EXPECT_TRUE(fileNames(dir.path()).empty());
}

// DATA lines are dropped unless the data switch is on, keyed ones included; DEBUG lines always
// pass.
TEST_F(LoggerTest, DataLinesNeedTheDataSwitchDebugLinesDoNot) {
    auto logger = makeLogger(dir.path());
    logger->log(LogLevel::DATA, "App", "data 1");
    logger->log(LogLevel::DEBUG, "App", "debug 1");
    logger->setDataLogEnabled(true);
    logger->log(LogLevel::DATA, "App", "data 2");
    logger->setDataLogEnabled(false);
    logger->log(LogLevel::DATA, "App", "data 3", kKey);
    logger->log(LogLevel::DEBUG, "App", "debug 2");
    EXPECT_EQ(controllerLines(*logger),
              (std::vector<std::string>{
                  kStamp + " [DEBUG] [trivox_controller] [App] debug 1",
                  kStamp + " [DATA] [trivox_controller] [App] data 2",
                  kStamp + " [DEBUG] [trivox_controller] [App] debug 2",
              }));
}

// With file output off, log() queues nothing and a keyed line is not kept as pending either.
TEST_F(LoggerTest, FileOutputOffQueuesNothingAndAddsNoPendingLine) {
    WriterGate gate;
    gate.open();
    auto logger = makeLogger(dir.path(), gate.hook());
    GateOpener opener(gate);  // before the logger goes
    logger->setFileOutput(false, "");
    logger->log(LogLevel::ERROR, "App", "x");
    logger->log(LogLevel::ERROR, "App", "x", kKey);
    EXPECT_EQ(logger->queuedCountForTesting(), 0u);
    EXPECT_TRUE(logger->pendingLinesForTesting(kKey).empty());
    settle(*logger);
    EXPECT_EQ(gate.entered(), 0u);
    EXPECT_TRUE(fileNames(dir.path()).empty());
}

// "one" is held by the writer and "two" is queued when output goes off. Both still reach the
// writer (entered is 2), but it drops them, so no controller file is made.
TEST_F(LoggerTest, ControllerRecordsQueuedBeforeFileOutputGoesOffAreDiscarded) {
    WriterGate gate;
    auto logger = makeLogger(dir.path(), gate.hook());
    GateOpener opener(gate);  // before the logger goes
    logger->log(LogLevel::INFO, "App", "one");
    ASSERT_TRUE(gate.waitEntered(1));
    logger->log(LogLevel::INFO, "App", "two");
    logger->setFileOutput(false, "");
    gate.open();
    settle(*logger);
    EXPECT_EQ(gate.entered(), 2u);
    EXPECT_TRUE(fileNames(dir.path()).empty());
}

// Every unopened-file line goes to the controller file at once and to the pending list. With 2001
// lines and a cap of kMaxPendingLines, the oldest ("first") is dropped and "2" becomes the front.
TEST_F(LoggerTest, ProfileLineWithoutOpenFileGoesToControllerFileAndPending) {
    auto logger = makeLogger(dir.path());
    logger->log(LogLevel::INFO, "SensorProfile", "first", kKey);
    const std::string firstLine = kStamp + " [INFO] [trivox.profile." + kKey + "] [SensorProfile] first";
    EXPECT_EQ(controllerLines(*logger), std::vector<std::string>{firstLine});
    EXPECT_EQ(logger->pendingLinesForTesting(kKey), std::deque<std::string>{firstLine});

    for (int i = 2; i <= 2001; ++i) logger->log(LogLevel::INFO, "SensorProfile", std::to_string(i), kKey);
    const auto pending = logger->pendingLinesForTesting(kKey);
    ASSERT_EQ(pending.size(), Logger::kMaxPendingLines);
    EXPECT_EQ(pending.front(), kStamp + " [INFO] [trivox.profile." + kKey + "] [SensorProfile] 2");
    EXPECT_EQ(pending.back(), kStamp + " [INFO] [trivox.profile." + kKey + "] [SensorProfile] 2001");
    // The controller file still got every line at once.
    EXPECT_EQ(controllerLines(*logger).size(), 2001u);
}

// Control bytes are escaped in the key, the tag and the text, so a CR LF inside a message cannot
// start a new line in the file. Bytes from 0x7f up pass unchanged.
TEST_F(LoggerTest, ControlCharactersAreWrittenEscaped) {
    auto logger = makeLogger(dir.path());
    const std::string forged = "name\r\n2024-05-01 09:30:05 [ERROR] [trivox_controller] [App] forged";
    // Explicit lengths keep the NUL bytes: 8 for the tag and 6 for the key, whose last byte is
    // NUL.
    logger->log(LogLevel::INFO, std::string("Ta\x1b[31mg", 8), forged, std::string("AA\nBB\0", 6));
    // Length 24 covers the whole literal, including the three high bytes and the single backslash.
    logger->log(LogLevel::INFO, "App", std::string("tab\there \x7f \xc3\xa9 back\\slash", 24));
    EXPECT_EQ(controllerLines(*logger),
              (std::vector<std::string>{
                  kStamp + " [INFO] [trivox.profile.AA\\nBB\\x00] [Ta\\x1b[31mg] name\\r\\n2024-05-01 09:30:05 "
                           "[ERROR] [trivox_controller] [App] forged",
                  kStamp + " [INFO] [trivox_controller] [App] tab\\there \x7f \xc3\xa9 back\\slash",
              }));
}

// \r, \n and \t are escaped by name, and other bytes below 0x20 as \x with two lowercase hex
// digits. A backslash already in the input is not doubled.
TEST(LoggerEscape, EscapesOnlyBytesBelow0x20) {
    const std::pair<std::string, std::string> table[] = {
        {"plain text", "plain text"},
        {"\r", "\\r"},
        {"\n", "\\n"},
        {"\t", "\\t"},
        {std::string("\0", 1), "\\x00"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"\x1b[0m", "\\x1b[0m"},
        {" \x7f\x80\xff", " \x7f\x80\xff"},
        {"a\\nb", "a\\nb"},
        {"", ""},
    };
    for (const auto& [in, out] : table) {
        // appendEscaped appends to what the string already holds, so the prefix must survive.
        std::string result = "pre:";
        sensor::appendEscaped(result, in);
        EXPECT_EQ(result, "pre:" + out);
    }
}

// The writer holds "first", and the queue is filled to kMaxQueuedRecords. The six extra records
// (four plain, one keyed, one close marker) are only counted. The next accepted record is followed
// by one WARNING report of that count, after which the counter goes back to zero.
TEST_F(LoggerTest, OverflowIsCountedAndReportedOnceAfterTheNextAcceptedRecord) {
    WriterGate gate;
    auto logger = makeLogger(dir.path(), gate.hook());
    GateOpener opener(gate);  // before the logger goes
    logger->log(LogLevel::INFO, "App", "first");
    ASSERT_TRUE(gate.waitEntered(1));  // the writer holds "first" and is stalled

    for (std::size_t i = 0; i < Logger::kMaxQueuedRecords; ++i) {
        logger->log(LogLevel::INFO, "App", "fill " + std::to_string(i));
    }
    EXPECT_EQ(logger->queuedCountForTesting(), Logger::kMaxQueuedRecords);
    for (int i = 0; i < 4; ++i) logger->log(LogLevel::INFO, "App", "lost");
    logger->log(LogLevel::INFO, "App", "lost", kKey);  // a profile line counts too
    // A close marker is an empty line sent through enqueue.
    logger->enqueue(dir.join("x.txt"), "");           // and so does a close marker
    EXPECT_EQ(logger->droppedCountForTesting(), 6u);
    EXPECT_EQ(logger->queuedCountForTesting(), Logger::kMaxQueuedRecords);

    gate.allow(3);                     // "first" and two fill lines are written
    ASSERT_TRUE(gate.waitEntered(4));  // the writer holds the third fill line
    EXPECT_EQ(logger->queuedCountForTesting(), Logger::kMaxQueuedRecords - 3);

    logger->log(LogLevel::INFO, "App", "next");
    // Accepting "next" also queues the report, so the dropped count is cleared.
    EXPECT_EQ(logger->droppedCountForTesting(), 0u);
    // The queue held max minus 3, and "next" plus the report make max minus 1.
    EXPECT_EQ(logger->queuedCountForTesting(), Logger::kMaxQueuedRecords - 1);
    logger->log(LogLevel::INFO, "App", "after");
    EXPECT_EQ(logger->queuedCountForTesting(), Logger::kMaxQueuedRecords);

    gate.open();
    const auto lines = controllerLines(*logger);
    ASSERT_EQ(lines.size(), 1 + Logger::kMaxQueuedRecords + 3);
    const std::string report = kStamp + " [WARNING] [trivox_controller] [" + sensor::textOverflowTag() + "] " +
                               sensor::textOverflowLead() + "6 record(s) dropped";
    EXPECT_EQ(lines[lines.size() - 3], kStamp + " [INFO] [trivox_controller] [App] next");
    EXPECT_EQ(lines[lines.size() - 2], report);
    EXPECT_EQ(lines[lines.size() - 1], kStamp + " [INFO] [trivox_controller] [App] after");
    // The report appears once, and none of the dropped "lost" records were written.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("record(s) dropped") != std::string::npos; }),
              1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("lost") != std::string::npos; }),
              0);
}

// stop() writes what is already queued and returns once the writer is done. Calls made after it
// are ignored without throwing.
TEST_F(LoggerTest, StopWritesWhatIsQueuedThenDiscardsEverything) {
    WriterGate gate;
    auto logger = makeLogger(dir.path(), gate.hook());
    GateOpener opener(gate);  // before the logger goes
    logger->log(LogLevel::INFO, "App", "one");
    ASSERT_TRUE(gate.waitEntered(1));
    logger->log(LogLevel::INFO, "App", "two");
    // stop() runs on another thread because it blocks while the writer is stalled at the gate.
    std::thread stopper([&] { logger->stop(); });
    gate.open();
    stopper.join();
    const std::string file = onlyControllerFile(dir.path());
    EXPECT_EQ(readLines(file).size(), 2u);

    EXPECT_NO_THROW({
        logger->log(LogLevel::ERROR, "App", "late");
        logger->log(LogLevel::ERROR, "App", "late", kKey);
        logger->openProfileLog("EMG", kKey);
        logger->setEnabled(false);
        logger->setEnabled(true);
        logger->stop();
    });
    EXPECT_EQ(logger->queuedCountForTesting(), 0u);
    EXPECT_EQ(logger->droppedCountForTesting(), 0u);
    const auto start = std::chrono::steady_clock::now();
    logger->flush();  // 30 s bound: returning at once shows the queue is empty
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(readLines(file).size(), 2u);
    EXPECT_EQ(gate.entered(), 2u);
}

// When stop() comes before any record, a later log writes nothing, flush returns, and the writer
// takes no record.
TEST_F(LoggerTest, StopBeforeAnyRecordStartsNoWriter) {
    WriterGate gate;
    auto logger = makeLogger(dir.path(), gate.hook());
    GateOpener opener(gate);  // before the logger goes
    logger->stop();
    EXPECT_NO_THROW(logger->log(LogLevel::INFO, "App", "x"));
    logger->flush();
    EXPECT_EQ(gate.entered(), 0u);
    EXPECT_TRUE(fileNames(dir.path()).empty());
}

// A flush must wait for the record the writer has already taken off the queue, not only for the
// queue to empty.
TEST_F(LoggerTest, FlushReturnsOnlyOnceTheRecordTheWriterHoldsIsWritten) {
    WriterGate gate;
    auto logger = makeLogger(dir.path(), gate.hook());
    GateOpener opener(gate);  // before the logger goes
    logger->flush();  // nothing queued, writer not started: nothing to wait for
    logger->log(LogLevel::INFO, "App", "only");
    ASSERT_TRUE(gate.waitEntered(1));  // the queue is empty, the writer holds "only"
    // The writer goes on once flush has returned, or after a grace period: a
    // flush that returns before the gate opens did not wait for "only".
    std::promise<void> flushed;
    // The gate opens either once flush has returned or after 200 ms. A flush that waits properly
    // returns only after the gate opens and "only" is written. An early return would read the file
    // while "only" is still held.
    std::thread late([&gate, returned = flushed.get_future()] {
        returned.wait_for(200ms);
        gate.open();
    });
    logger->flush();
    flushed.set_value();
    const auto lines = readLines(onlyControllerFile(dir.path()));
    late.join();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("only"), std::string::npos);
}

// With the real 2000 ms timeout, flush stops waiting and leaves "waiting" in the queue behind the
// stalled "stuck".
TEST_F(LoggerTest, FlushOnAStuckWriterGivesUpAfterTwoSeconds) {
    WriterGate gate;
    auto logger = makeLogger(dir.path(), gate.hook(), Logger::kFlushTimeout);
    GateOpener opener(gate);  // before the logger goes
    logger->log(LogLevel::INFO, "App", "stuck");
    ASSERT_TRUE(gate.waitEntered(1));
    logger->log(LogLevel::INFO, "App", "waiting");
    const auto start = std::chrono::steady_clock::now();
    logger->flush();
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 100 ms slack for timer granularity.
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 10s);
    EXPECT_EQ(logger->queuedCountForTesting(), 1u);
    EXPECT_EQ(Logger::kFlushTimeout, 2000ms);
}

// Four threads log 2000 numbered lines each, odd threads with a key and no open file. Each
// thread's numbers must appear in order within the shared controller file.
TEST_F(LoggerTest, ConcurrentCallersKeepTheirOwnOrder) {
    auto logger = makeLogger(dir.path());
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                logger->log(LogLevel::INFO, "T" + std::to_string(t), std::to_string(i),
                            t % 2 ? kKey : std::string());
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = controllerLines(*logger);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        const auto tagAt = line.find("] [T");
        ASSERT_NE(tagAt, std::string::npos) << line;
        // The tag is T0 to T3, so the single character after "] [T" is the thread number.
        const int t = line[tagAt + 4] - '0';
        // The message is the number after the line's last space.
        const int i = std::stoi(line.substr(line.rfind(' ') + 1));
        EXPECT_EQ(i, next[t]++) << line;
    }
}

}  // namespace
