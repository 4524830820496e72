// What a streaming session leaves in its capture file, for both service
// families, and what a data start that fails during session recovery does
// to the link.
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "BinConfig.h"
#include "BinReader.h"
#include "CaptureTexts.h"
#include "DataFixture.h"
#include "MessageTexts.h"
#include "WinRtTimings.h"

namespace datatest {
namespace {

namespace fs = std::filesystem;

struct Family {
    const char* name;
    sim::SensorModel (*model)();
    bool sharedChannel;  // replies travel behind the data
};

class CaptureHooks : public CaptureDataTest {
protected:
    std::size_t connectsSeen() {
        std::size_t n = 0;
        for (const auto& t : sensor->firmware()->trace())
            if (t.kind == sim::TraceEntry::Kind::Connect) ++n;
        return n;
    }
    std::size_t logLinesWith(const std::string& part) {
        const std::string logs = allLogs();
        std::size_t n = 0;
        for (std::size_t at = logs.find(part); at != std::string::npos; at = logs.find(part, at + 1)) ++n;
        return n;
    }
};

// A capture whose disk refuses a write (a file size limit, as a full disk
// would) while the sensor streams: one warning with the path and the
// system's reason, one message to the application, samples go on, the file
// keeps whole records only and its end says it is incomplete. In a child
// process, whose limit stays its own.
class RefusedCaptureWrite : public CaptureHooks {
protected:
    int scenario() {
        int failures = 0;
        auto check = [&](bool ok, const std::string& what) {
            if (ok) return;
            std::fprintf(stderr, "FAILED: %s\n", what.c_str());
            ++failures;
        };
        const fs::path target = root / "refused.bin";
        auto profile = readySensor(sim::models::newHeadband(), "C0:11:22:33:73:21", target);
        if (!profile) return 90;
        if (!start(profile).ok) return 91;
        if (!pollUntil([&] { return data->totalBatches() > 5; }, 10s)) return 92;
        // The limit sits a little above every file written so far.
        std::uintmax_t largest = 0;
        for (const auto& e : fs::recursive_directory_iterator(logDir))
            if (e.is_regular_file()) largest = std::max(largest, e.file_size());
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{largest + 16384, largest + 16384};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 93;

        const std::string failed = sensor::textBinCaptureWriteFailed();
        auto heard = [&] {
            const auto messages = data->messagesHeard();
            return std::count_if(messages.begin(), messages.end(),
                                 [&](const std::string& m) { return m.rfind(failed, 0) == 0; });
        };
        check(pollUntil([&] { return heard() > 0; }, 30s), "the application hears of the failure");
        const int batches = data->totalBatches();
        check(pollUntil([&] { return data->totalBatches() > batches + 20; }, 10s), "samples keep arriving");
        check(stop(profile).ok, "the stop");
        check(heard() == 1, "one message");
        const std::string warning = failed + target.string() + ": " + std::strerror(EFBIG);
        check(logLinesWith(warning) == 1, "one warning: " + warning);
        check(logLinesWith(sensor::textBinSavedTo()) == 0, "never reported saved");

        std::size_t whole = 0;
        std::int64_t records = 0;
        for (const auto& r : sensor::readBinRecords(target.string())) {
            whole += sensor::kBinRecordHeaderSize + r.payload.size();
            if (r.type == static_cast<std::uint8_t>(sensor::BinRecordType::DATA)) ++records;
        }
        const auto size = fs::file_size(target);
        check(whole == size, "nothing but whole records");
        check(records > 0, "the data before the failure stays");
        const std::string end = sensor::textBinIncompleteSavedTo() + target.string() +
                                sensor::textBinCaptureHolds(records, static_cast<std::int64_t>(size));
        check(logLinesWith(end) == 1, "the end says what it holds: " + end);
        return failures;
    }
};

TEST_F(RefusedCaptureWrite, IsReportedOnceAndTheStreamGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child sets the fixture up again, log folder included, and _Exit
    // skips the tear-down that removes it: the child tears down first.
    EXPECT_EXIT(
        {
            const int failures = scenario();
            TearDown();
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

class CaptureOfBothFamilies : public CaptureHooks, public ::testing::WithParamInterface<Family> {};

// The recorder runs from the link binding to the stop; a later start opens
// it again. Every data notification is a data record, in order, between the
// configuration records and the start and stop events.
TEST_P(CaptureOfBothFamilies, AStreamedSessionIsRecordedWholeBetweenItsEvents) {
    const std::string address = "C0:11:22:33:73:01";
    const fs::path target = root / "session.bin";
    auto profile = readySensor(GetParam().model(), address, target);
    ASSERT_TRUE(profile);
    ASSERT_TRUE(start(profile).ok);
    ASSERT_TRUE(pollUntil([&] { return data->totalBatches() > 20 && tap->count() > 5; }, 10s));
    ASSERT_TRUE(stop(profile).ok);
    EXPECT_EQ(profile->recordingPath(), "") << "a stop finishes the capture";
    const auto sent = tap->all();

    std::vector<std::string> events;
    std::vector<sim::Bytes> recorded;
    int configs = 0, configsBeforeStart = 0;
    for (const auto& r : sensor::readBinRecords(target.string())) {
        switch (static_cast<sensor::BinRecordType>(r.type)) {
        case sensor::BinRecordType::EVENT:
            events.emplace_back(r.payload.begin(), r.payload.end());
            break;
        case sensor::BinRecordType::DATA:
            recorded.emplace_back(r.payload.begin(), r.payload.end());
            break;
        case sensor::BinRecordType::CONFIG: {
            sensor::BinConfig config;
            EXPECT_TRUE(sensor::parseBinConfig(r.payload, config));
            EXPECT_EQ(config.address, address);
            EXPECT_FALSE(config.channels.empty());
            ++configs;
            if (events.size() == 1) ++configsBeforeStart;
            break;
        }
        default:
            break;
        }
    }
    EXPECT_EQ(events, (std::vector<std::string>{"connect", "stream_start", "stream_stop"}));
    EXPECT_EQ(configs, 2) << "one after init, one at the start of an initialised stream";
    EXPECT_EQ(configsBeforeStart, 1);
    ASSERT_GT(recorded.size(), 5u);
    ASSERT_LE(recorded.size(), sent.size());
    EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), sent.begin()))
        << "every data notification, in the order they arrived, byte for byte";
    if (GetParam().sharedChannel) {
        EXPECT_EQ(recorded.size(), sent.size()) << "the stop's reply came after the last data, so all of it was recorded";
    }
    // A subscription may end with a notification still on the air: it is
    // not delivered after the unsubscription.

    // The next streaming session records again, into the same file.
    ASSERT_TRUE(start(profile).ok);
    EXPECT_EQ(profile->recordingPath(), target.string());
    ASSERT_TRUE(stop(profile).ok);
    int starts = 0;
    for (const auto& r : sensor::readBinRecords(target.string()))
        if (r.type == static_cast<std::uint8_t>(sensor::BinRecordType::EVENT) &&
            std::string(r.payload.begin(), r.payload.end()) == "stream_start")
            ++starts;
    EXPECT_EQ(starts, 2);
}

INSTANTIATE_TEST_SUITE_P(Families, CaptureOfBothFamilies,
                         ::testing::Values(Family{"command", &sim::models::newPatch, true},
                                           Family{"subscription", &sim::models::newHeadband, false}),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

// The link came back but the sensor does not stream again (the command
// family refuses the switch command, the subscription family's data
// subscription fails): the recovery treats the link as half-dead and
// reconnects, and once the sensor streams again the session is restored.
class FailedRecoveryStart : public CaptureHooks, public ::testing::WithParamInterface<Family> {};

TEST_P(FailedRecoveryStart, ForcesAReconnectAndTheNextAttemptRestoresTheSession) {
    auto profile = readySensor(GetParam().model(), "C0:11:22:33:73:11");
    ASSERT_TRUE(profile);
    ASSERT_TRUE(start(profile).ok);
    // Armed before the drop: the recovery's start is the next one the sensor sees.
    if (GetParam().sharedChannel) {
        sim::CommandBehaviour refused;
        refused.status = 3;
        refused.remaining = 1;  // the first start of the recovery only
        sensor->firmware()->setCommandBehaviour(0x4F, refused);
    } else {
        radio().injectFault(sim::Op::WriteCccd, sim::Fault::withStatus(sim::GattStatus::ProtocolError).times(1),
                            sim::FaultScope{std::nullopt, sim::Uuid(sensor::textF000ffe204514000B000000000000000())});
    }
    sensor->firmware()->dropLink();
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == sensor::kStateDisconnected; }, 15s));
    const int batchesBefore = data->totalBatches();

    const std::string forced = "half-dead link detected (" + sensor::textStartdatanotificationFailedDuringRecovery() +
                               "), forcing disconnect";
    ASSERT_TRUE(pollUntil([&] { return logLinesWith(forced) == 1; }, 15s));
    ASSERT_TRUE(pollUntil([&] { return connectsSeen() >= 3; }, 15s)) << "the forced disconnect is followed by a connect";
    EXPECT_TRUE(pollUntil([&] { return profile->hasStartDataNotification() && !profile->isRecoveryPending(); }, 15s));
    EXPECT_TRUE(pollUntil([&] { return sensor->firmware()->streaming(); }, 5s));
    EXPECT_TRUE(pollUntil([&] { return logLinesWith("auto reconnect succeeded") == 1; }, 5s));
    EXPECT_TRUE(pollUntil([&] { return data->totalBatches() > batchesBefore; }, 5s)) << "samples flow again";
}

INSTANTIATE_TEST_SUITE_P(Families, FailedRecoveryStart,
                         ::testing::Values(Family{"command", &sim::models::newPatch, true},
                                           Family{"subscription", &sim::models::newHeadband, false}),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

// A sensor that never streams again once its link came back, on a backend
// whose disconnect lands well after the recovery worker's next poll: each
// failed recovery is a counted attempt, so the profile gives up.
TEST_F(CaptureHooks, ARecoveryThatKeepsFailingIsGivenUpOnHoweverLongTheDisconnectTakes) {
    sensor::ControllerParams::set("RECONNECT_DELAY_MS", 50);
    sensor::ControllerParams::set("RECONNECT_MAX_ATTEMPTS", 3);
    auto profile = readySensor(sim::models::newPatch(), "C0:11:22:33:73:12");
    ASSERT_TRUE(profile);
    ASSERT_TRUE(start(profile).ok);
    sim::CommandBehaviour refused;
    refused.status = 3;  // every later start
    sensor->firmware()->setCommandBehaviour(0x4F, refused);
    // disconnect() gives up waiting after 50 ms; the link goes 400 ms after the close.
    SensorBLE::WinRtTimings::set_disconnect_wait(std::chrono::milliseconds(50));
    radio().injectFault(sim::Op::DeviceClose, sim::Fault::delayed(std::chrono::milliseconds(400)));
    sensor->firmware()->dropLink();

    const std::string forced = "half-dead link detected (" + sensor::textStartdatanotificationFailedDuringRecovery() +
                               "), forcing disconnect";
    ASSERT_TRUE(pollUntil([&] { return logLinesWith(forced) >= 1; }, 15s));
    EXPECT_TRUE(pollUntil([&] { return logLinesWith("Auto reconnect failed after 3 attempts") == 1; }, 30s))
        << logLinesWith(forced) << " forced disconnects so far";
    SensorBLE::WinRtTimings::restore_defaults();
}

}  // namespace
}  // namespace datatest
