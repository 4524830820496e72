// Capture recording of a profile: where the capture file goes, that it is
// created safely, the free-space rule, and the requested path (straight
// into it, or the temporary capture copied or appended and kept on failure).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "BinReader.h"
#include "BinRecorder.h"
#include "Bounded.h"
#include "CaptureFiles.h"
#include "CaptureRecovery.h"
#include "LibraryThreads.h"
#include "ProfileFixture.h"
#include "StalledFifo.h"

namespace profiletest {
namespace {

namespace fs = std::filesystem;
namespace cf = sensor::capture_files;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Live threads of this process with the name `ps` shows as `name`.
std::size_t threadsNamed(const std::string& name) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string comm;
        if (std::getline(in, comm) && comm == name) ++n;
    }
    return n;
}

std::vector<std::string> eventsIn(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : sensor::readBinRecords(path))
        if (r.type == static_cast<std::uint8_t>(sensor::BinRecordType::EVENT))
            out.emplace_back(r.payload.begin(), r.payload.end());
    return out;
}

class CaptureRecording : public ProfileTest {
protected:
    void SetUp() override {
        ProfileTest::SetUp();
        root = fs::path(::testing::TempDir()) / ("capture-root-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        cf::setTempRootForTesting(root.string());
        captureDir = root / ("sensor-capture-" + std::to_string(::getuid()));
    }
    void TearDown() override {
        ProfileTest::TearDown();
        cf::setTempRootForTesting({});
        cf::setFreeSpaceQueryForTesting({});
        sensor::BinRecordWriter::setWaitLimitsForTesting(0ms, 0ms);
        sensor::SensorProfileImpl::setCaptureRecoveryExitWaitForTesting(0ms);
        sensor::SensorProfileImpl::setBeforeRecorderPublishedForTesting({});
        fs::remove_all(root);
    }

    std::shared_ptr<sensor::SensorProfileImpl> connected(const std::string& address, const std::string& name) {
        auto dev = makeSensor(address, name, Layout::SubscriptionFamily);
        devices.push_back(dev);
        auto profile = profileFor(dev, name);
        const std::size_t before = answers.count();
        profile->connect(answers.make(1));
        EXPECT_TRUE(answers.waitFor(before + 1));
        EXPECT_EQ(profile->getState(), sensor::kStateReady);
        return profile;
    }
    void disconnect(const std::shared_ptr<sensor::SensorProfileImpl>& profile) {
        const std::size_t before = answers.count();
        profile->disconnect(answers.make(2));
        ASSERT_TRUE(answers.waitFor(before + 1));
        ASSERT_TRUE(pollUntil([&] { return profile->getState() == sensor::kStateDisconnected; }));
    }
    std::vector<fs::path> capturesInTemp() {
        std::vector<fs::path> out;
        if (!fs::exists(captureDir)) return out;
        for (const auto& e : fs::directory_iterator(captureDir)) out.push_back(e.path());
        return out;
    }

    // Outlives the profiles, which answer what still waits when destroyed.
    Answers answers;
    fs::path root, captureDir;
    std::vector<std::shared_ptr<TestPeripheralImpl>> devices;
};

TEST_F(CaptureRecording, GeneratedCaptureIsPrivateNamedAndRemovedAfterDisconnect) {
    auto profile = connected("AA:BB:CC:DD:EE:FF", "Band 1");
    const std::string path = profile->recordingPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::path(path).parent_path(), captureDir);
    const std::string file = fs::path(path).filename().string();
    EXPECT_EQ(file.rfind("Band_1_AA_BB_CC_DD_EE_FF_", 0), 0u) << file;
    EXPECT_EQ(file.size(), std::string("Band_1_AA_BB_CC_DD_EE_FF_").size() + 15 + 4) << file;
    EXPECT_EQ(fs::path(path).extension(), ".bin");

    struct stat st {};
    ASSERT_EQ(::stat(captureDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    disconnect(profile);
    EXPECT_TRUE(profile->recordingPath().empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(linesWith(profile->address(), "bin recorder opened: " + path), 1u);
}

TEST_F(CaptureRecording, UnnamedSensorIsUnknown) {
    auto profile = connected("11:22:33:44:55:66", "");
    const std::string file = fs::path(profile->recordingPath()).filename().string();
    EXPECT_EQ(file.rfind("unknown_11_22_33_44_55_66_", 0), 0u) << file;
}

TEST_F(CaptureRecording, TakenNamesAreNeverFollowedOrTruncated) {
    // Someone planted the next names: a file and a link to a file of ours.
    const std::time_t now = std::time(nullptr);
    fs::create_directories(captureDir);
    fs::permissions(captureDir, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path victim = root / "victim.txt";
    std::ofstream(victim) << "keep me";
    for (std::time_t t = now; t <= now + 3; ++t) {
        const std::string base = cf::captureBaseName("Band", "AA:00:00:00:00:01", t);
        std::ofstream(captureDir / (base + ".bin")) << "planted";
        fs::create_symlink(victim, captureDir / (base + "_1.bin"));
    }
    auto profile = connected("AA:00:00:00:00:01", "Band");
    const std::string path = profile->recordingPath();
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path.find("_2.bin"), std::string::npos) << path;
    EXPECT_EQ(slurp(victim), "keep me");
    for (const auto& entry : capturesInTemp()) {
        if (entry.string() != path && !fs::is_symlink(entry)) {
            EXPECT_EQ(slurp(entry), "planted") << entry;
        }
    }
    disconnect(profile);
    EXPECT_EQ(slurp(victim), "keep me");
}

// The fixed name of the capture directory, taken first by another user of
// a shared temporary directory: nothing goes into what holds the name, and
// each temporary capture is made in a private folder of its own beside it,
// which goes with the capture without touching another session's.
TEST_F(CaptureRecording, ACaptureDirectoryNameTakenByAnotherUserGivesAPrivateFolderOfItsOwn) {
    const fs::path elsewhere = root / "elsewhere";
    struct Case {
        const char* name;
        bool needsRoot;  // only root can give a directory to another user
        std::function<void()> take;
        std::function<void()> untouched;
    };
    const Case cases[] = {
        {"a link to another folder", false,
         [&] {
             fs::create_directories(elsewhere);
             fs::create_directory_symlink(elsewhere, captureDir);
         },
         [&] {
             ASSERT_TRUE(fs::is_symlink(captureDir));
             EXPECT_EQ(fs::read_symlink(captureDir), elsewhere);
             EXPECT_TRUE(fs::is_empty(elsewhere));
         }},
        {"a plain file", false, [&] { std::ofstream(captureDir) << "planted"; },
         [&] {
             ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(captureDir)));
             EXPECT_EQ(slurp(captureDir), "planted");
         }},
        {"another user's directory", true,
         [&] {
             fs::create_directories(captureDir);
             ASSERT_EQ(::chown(captureDir.c_str(), 65534, 65534), 0);
             fs::permissions(captureDir, fs::perms::owner_all, fs::perm_options::replace);
         },
         [&] {
             struct stat st {};
             ASSERT_EQ(::lstat(captureDir.c_str(), &st), 0);
             EXPECT_TRUE(S_ISDIR(st.st_mode));
             EXPECT_EQ(st.st_uid, 65534u);
             EXPECT_EQ(st.st_mode & 0777, 0700u);
             EXPECT_TRUE(fs::is_empty(captureDir));
         }},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string address = "AA:00:00:00:0" + std::to_string(4 + row++) + ":0";
        if (c.needsRoot && ::getuid() != 0) {
            std::printf("[  SKIPPED ] %s: needs root\n", c.name);
            continue;
        }
        fs::remove_all(root);
        fs::create_directories(root);
        c.take();
        if (::testing::Test::HasFatalFailure()) return;

        // Two sessions at once, each in a folder of its own.
        auto first = connected(address + "1", "Band");
        auto second = connected(address + "2", "Band");
        std::vector<fs::path> folders;
        for (const auto& profile : {first, second}) {
            const fs::path path = profile->recordingPath();
            ASSERT_FALSE(path.empty());
            EXPECT_EQ(linesWith(profile->address(), "capture directory unusable"), 0u);
            const fs::path folder = path.parent_path();
            EXPECT_NE(folder, captureDir);
            EXPECT_EQ(folder.parent_path(), root);
            const std::string name = folder.filename().string();
            EXPECT_EQ(name.rfind(captureDir.filename().string() + "-", 0), 0u) << name;
            struct stat st {};
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
            EXPECT_EQ(st.st_uid, ::getuid());
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            folders.push_back(folder);
        }
        ASSERT_EQ(folders.size(), 2u);
        c.untouched();

        const std::string secondPath = second->recordingPath();
        disconnect(first);
        EXPECT_TRUE(fs::exists(secondPath)) << "the other session's capture went with the first";
        EXPECT_TRUE(!fs::exists(folders[0]) || !fs::is_empty(folders[0])) << "left empty";
        disconnect(second);
        EXPECT_FALSE(fs::exists(folders[0]));
        EXPECT_FALSE(fs::exists(folders[1]));
        c.untouched();
        // Nothing is left beside the taken name.
        for (const auto& entry : fs::directory_iterator(root))
            EXPECT_TRUE(entry.path() == captureDir || entry.path() == elsewhere) << entry.path();
    }
}

// A capture that cannot be made leaves no empty folder made for it.
TEST_F(CaptureRecording, ACaptureThatCannotBeMadeLeavesNoEmptyFolder) {
    std::string error;
    const std::string folder = cf::userCaptureDirectory(error);
    ASSERT_EQ(folder, captureDir.string()) << error;
    sensor::BinRecordWriter writer;
    int failure = 0;
    EXPECT_EQ(cf::openNewCapture(writer, folder, std::string(300, 'x'), &failure), "");
    EXPECT_EQ(failure, ENAMETOOLONG);
    EXPECT_FALSE(fs::exists(captureDir));
}

TEST_F(CaptureRecording, LowFreeSpaceWarnsOnceAndRecordsNothing) {
    std::string asked;
    cf::setFreeSpaceQueryForTesting([&](const std::string& dir) -> std::optional<std::uint64_t> {
        asked = dir;
        return 104857600 - 1;
    });
    auto profile = connected("AA:00:00:00:00:03", "Band");
    EXPECT_TRUE(profile->recordingPath().empty());
    EXPECT_EQ(asked, root.string());
    EXPECT_TRUE(capturesInTemp().empty());
    EXPECT_EQ(linesWith(profile->address(), "insufficient disk space (99MB), skipping bin recorder"), 1u);
    disconnect(profile);

    // Exactly 100 MiB is enough; an unknown free space does not stop it.
    cf::setFreeSpaceQueryForTesting([](const std::string&) -> std::optional<std::uint64_t> { return 104857600; });
    auto second = connected("AA:00:00:00:00:04", "Band");
    EXPECT_FALSE(second->recordingPath().empty());
    cf::setFreeSpaceQueryForTesting([](const std::string&) -> std::optional<std::uint64_t> { return std::nullopt; });
    auto third = connected("AA:00:00:00:00:05", "Band");
    EXPECT_FALSE(third->recordingPath().empty());
}

TEST_F(CaptureRecording, PathSetBeforeConnectingIsWrittenStraightAndAppended) {
    const fs::path target = root / "requested" / "deep" / "session.bin";
    auto dev = makeSensor("AA:00:00:00:00:06", "Band", Layout::SubscriptionFamily);
    auto profile = profileFor(dev, "Band");
    profile->requestCapturePath(target.string());
    profile->connect(answers.make(1));
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(profile->recordingPath(), target.string());
    EXPECT_TRUE(capturesInTemp().empty());
    disconnect(profile);
    EXPECT_EQ(eventsIn(target.string()), (std::vector<std::string>{"connect", "disconnect"}));
    EXPECT_EQ(linesWith(profile->address(), "bin saved to: " + target.string()), 1u);

    // A second session continues the same file.
    profile->connect(answers.make(3));
    ASSERT_TRUE(answers.waitFor(3));
    disconnect(profile);
    EXPECT_EQ(eventsIn(target.string()),
              (std::vector<std::string>{"connect", "disconnect", "connect", "disconnect"}));
}

TEST_F(CaptureRecording, PathSetWhileRecordingTakesTheTemporaryCaptureAndContinues) {
    struct Case {
        const char* name;
        std::string existing;  // empty: the path does not exist
        const char* logged;
    };
    const Case cases[] = {
        {"missing", "", "bin exported to: "},
        {"holds data", "EARLIER", "bin appended to: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = root / ("taken-" + std::to_string(n) + ".bin");
        if (!c.existing.empty()) std::ofstream(target, std::ios::binary) << c.existing;
        auto profile = connected("AA:00:00:00:01:0" + std::to_string(n++), "Band");
        const std::string temp = profile->recordingPath();
        ASSERT_FALSE(temp.empty());
        profile->recordTextEvent("before", 0);
        profile->requestCapturePath(target.string());
        EXPECT_FALSE(fs::exists(temp));
        EXPECT_EQ(profile->recordingPath(), target.string());
        EXPECT_EQ(linesWith(profile->address(), c.logged + target.string()), 1u);
        profile->recordTextEvent("after", 0);
        // The same request again changes nothing.
        profile->requestCapturePath(target.string());
        EXPECT_EQ(profile->recordingPath(), target.string());
        disconnect(profile);

        const std::string bytes = slurp(target);
        EXPECT_EQ(bytes.rfind(c.existing, 0), 0u);
        std::istringstream rest(bytes.substr(c.existing.size()));
        std::vector<std::string> events;
        for (const auto& r : sensor::readBinRecords(rest))
            if (r.type == static_cast<std::uint8_t>(sensor::BinRecordType::EVENT))
                events.emplace_back(r.payload.begin(), r.payload.end());
        EXPECT_EQ(events, (std::vector<std::string>{"connect", "before", "after", "disconnect"}));
    }
    EXPECT_TRUE(capturesInTemp().empty());
}

// A path set while the recorder opens finds no recorder to move yet: the
// opener moves the session there itself once its recorder is published,
// never leaving it in a temporary capture that the exit would remove.
TEST_F(CaptureRecording, APathSetWhileTheRecorderOpensIsWhereTheSessionGoes) {
    struct Case {
        const char* name;
        const char* before;  // requested before connecting; empty: none
    };
    const Case cases[] = {
        {"from a temporary capture", ""},
        {"from another requested path", "earlier.bin"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = root / ("opening-" + std::to_string(n) + ".bin");
        const std::string address = "AA:00:00:00:04:0" + std::to_string(n++);
        auto dev = makeSensor(address, "Band", Layout::SubscriptionFamily);
        devices.push_back(dev);
        auto profile = profileFor(dev, "Band");
        const std::string before = *c.before ? (root / c.before).string() : std::string();
        if (!before.empty()) profile->requestCapturePath(before);
        // Once, from the opener's thread, with the capture open and not yet published.
        auto asked = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<sensor::SensorProfileImpl> weak = profile;
        sensor::SensorProfileImpl::setBeforeRecorderPublishedForTesting([asked, weak, t = target.string()] {
            auto self = weak.lock();
            if (self && !asked->exchange(true)) self->requestCapturePath(t);
        });
        const std::size_t answered = answers.count();
        profile->connect(answers.make(1));
        ASSERT_TRUE(answers.waitFor(answered + 1));
        ASSERT_EQ(profile->getState(), sensor::kStateReady);
        sensor::SensorProfileImpl::setBeforeRecorderPublishedForTesting({});
        ASSERT_TRUE(asked->load());

        EXPECT_EQ(profile->recordingPath(), target.string());
        EXPECT_TRUE(capturesInTemp().empty());
        disconnect(profile);
        EXPECT_EQ(eventsIn(target.string()), (std::vector<std::string>{"connect", "disconnect"}));
        if (!before.empty()) {
            EXPECT_EQ(eventsIn(before), std::vector<std::string>{});
        }
    }
}

// A requested path that another writer holds: the sensor's capture goes to
// a new file beside it, the only one it writes for that request (after
// its link comes back too), and the held file keeps every byte.
TEST_F(CaptureRecording, APathHeldByAnotherWriterSendsTheSessionBesideItForGood) {
    const fs::path target = root / "held.bin";
    const fs::path beside = root / "held_1.bin";
    sensor::BinRecordWriter other;
    ASSERT_TRUE(other.open(target.string(), true));
    other.writeText("the other writer's", 0);
    other.flush();
    const std::string held = slurp(target);

    auto profile = connected("AA:00:00:00:02:01", "Band");
    profile->recordTextEvent("before", 0);
    profile->requestCapturePath(target.string());
    EXPECT_EQ(profile->recordingPath(), beside.string());
    EXPECT_EQ(profile->requestedCapturePath(), beside.string());
    EXPECT_EQ(linesWith(profile->address(), "bin capture path held by another writer: " + target.string() +
                                                ", this sensor's capture goes to: " + beside.string()),
              1u);
    EXPECT_EQ(linesWith(profile->address(), "bin exported to: " + beside.string()), 1u);
    profile->recordTextEvent("after", 0);
    profile->requestCapturePath(target.string());
    EXPECT_EQ(profile->recordingPath(), beside.string());
    disconnect(profile);
    profile->connect(answers.make(5));
    ASSERT_TRUE(answers.waitFor(3));
    EXPECT_EQ(profile->recordingPath(), beside.string());
    disconnect(profile);

    EXPECT_EQ(eventsIn(beside.string()),
              (std::vector<std::string>{"connect", "before", "after", "disconnect", "connect", "disconnect"}));
    EXPECT_EQ(slurp(target), held);
    EXPECT_FALSE(fs::exists(root / "held_2.bin"));
    EXPECT_TRUE(capturesInTemp().empty());
    other.close();
    // Another request starts over at the file asked for.
    profile->clearCapturePath();
    profile->requestCapturePath(target.string());
    EXPECT_EQ(profile->requestedCapturePath(), target.string());
}

// The wall clock of the capture records, set by the test.
std::atomic<std::uint64_t> gCaptureClock{0};
std::uint64_t captureClock() { return gCaptureClock.load(); }

// A path set while recording: the temporary capture goes onto it, or beside
// it when another writer holds it, and the session goes on there. Either
// way the file reads to its end and its first header spans every data
// record, so its summary gives the whole session.
TEST_F(CaptureRecording, APathSetWhileRecordingSpansEveryDataRecordInItsFirstHeader) {
    sensor::BinRecordWriter::setClockForTesting(&captureClock);
    constexpr std::uint64_t kFirst = 10'000, kLast = 12'980;
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held by another writer" : "free");
        gCaptureClock = 9'000;
        const fs::path target = root / (held ? "held.bin" : "free.bin");
        const fs::path file = held ? root / "held_1.bin" : target;
        sensor::BinRecordWriter other;
        if (held) {
            ASSERT_TRUE(other.open(target.string(), true));
        }
        auto profile = connected(held ? "AA:00:00:00:03:01" : "AA:00:00:00:03:02", "Band");
        for (std::uint64_t t = kFirst; t <= kFirst + 40; t += 10) {
            gCaptureClock = t;
            profile->recordDataPacket(dax::bytearray(std::vector<std::uint8_t>{1, 2, 3}), 0);
        }
        gCaptureClock = 11'000;
        profile->requestCapturePath(target.string());
        EXPECT_EQ(profile->recordingPath(), file.string());
        for (std::uint64_t t = 12'000; t <= kLast; t += 20) {
            gCaptureClock = t;
            profile->recordDataPacket(dax::bytearray(std::vector<std::uint8_t>{4, 5, 6}), 0);
        }
        gCaptureClock = 13'000;
        disconnect(profile);
        other.close();

        const auto records = sensor::readBinRecords(file.string());
        ASSERT_FALSE(records.empty());
        std::size_t wholeBytes = 0, data = 0;
        for (const auto& r : records) {
            wholeBytes += sensor::kBinRecordHeaderSize + r.payload.size();
            data += r.type == static_cast<std::uint8_t>(sensor::BinRecordType::DATA);
        }
        EXPECT_EQ(wholeBytes, fs::file_size(file)) << "the file reads to its end";
        EXPECT_EQ(data, 5u + 50u);
        std::vector<std::uint8_t> span(16);
        sensor::putLe64(span.data(), kFirst);
        sensor::putLe64(span.data() + 8, kLast);
        EXPECT_EQ(records.front().payload, span);
        const sensor::BinFileInfo info = sensor::readBinFileInfo(file.string());
        EXPECT_DOUBLE_EQ(info.durationSeconds, (kLast - kFirst) / 1000.0);
    }
    sensor::BinRecordWriter::setClockForTesting(nullptr);
}

// An export onto the path that the session does not go on in (too little
// free space there to record): the path is nobody's at once.
TEST_F(CaptureRecording, AnExportTheSessionDoesNotGoOnInLetsThePathGoAtOnce) {
    const fs::path target = root / "out" / "early.bin";
    auto profile = connected("AA:00:00:00:03:03", "Band");
    profile->recordTextEvent("before", 0);
    cf::setFreeSpaceQueryForTesting([&](const std::string& dir) -> std::optional<std::uint64_t> {
        if (dir == (root / "out").string()) return 1;
        return std::nullopt;
    });
    profile->requestCapturePath(target.string());
    EXPECT_EQ(linesWith(profile->address(), "bin exported to: " + target.string()), 1u);
    EXPECT_EQ(linesWith(profile->address(), "insufficient disk space"), 1u);
    EXPECT_TRUE(profile->recordingPath().empty());
    sensor::BinUpdate next = sensor::openBinForUpdate(target.string());
    EXPECT_TRUE(next.isOpen()) << "error " << next.error;
    next.close();
    EXPECT_EQ(eventsIn(target.string()), (std::vector<std::string>{"connect", "before"}));
}

// A held path with every name beside it taken: the session goes to a
// generated file, named to the application as a file beside it would be,
// and a later session of the request continues there.
TEST_F(CaptureRecording, AHeldPathWithNoNameBesideItFreeNamesTheGeneratedFile) {
    const fs::path target = root / "full.bin";
    sensor::BinRecordWriter other;
    ASSERT_TRUE(other.open(target.string(), true));
    const std::string before = slurp(target);
    for (int n = 1; n <= 100; ++n) std::ofstream(root / ("full_" + std::to_string(n) + ".bin")) << "taken";
    const std::string held = "bin capture path held by another writer: " + target.string() +
                             ", this sensor's capture goes to: ";
    for (const bool whileRecording : {false, true}) {
        SCOPED_TRACE(whileRecording ? "set while recording" : "set before connecting");
        const std::string address = whileRecording ? "AA:00:00:00:03:05" : "AA:00:00:00:03:04";
        std::shared_ptr<sensor::SensorProfileImpl> profile;
        std::string temp;
        if (whileRecording) {
            profile = connected(address, "Band");
            temp = profile->recordingPath();
            profile->requestCapturePath(target.string());
        } else {
            auto dev = makeSensor(address, "Band", Layout::SubscriptionFamily);
            devices.push_back(dev);
            profile = profileFor(dev, "Band");
            profile->requestCapturePath(target.string());
            const std::size_t before = answers.count();
            profile->connect(answers.make(1));
            ASSERT_TRUE(answers.waitFor(before + 1));
            ASSERT_EQ(profile->getState(), sensor::kStateReady);
        }
        const std::string file = profile->recordingPath();
        EXPECT_EQ(fs::path(file).parent_path(), captureDir);
        if (whileRecording) {
            EXPECT_EQ(file, temp) << "the temporary capture is the request's file";
        }
        EXPECT_EQ(profile->requestedCapturePath(), file);
        EXPECT_EQ(linesWith(address, held + file), 1u);
        EXPECT_TRUE(pollUntil([&] {
            const auto texts = delegate->messages();
            return std::find(texts.begin(), texts.end(), held + file) != texts.end();
        }));
        disconnect(profile);
        // Saved where it is when the path was set, and again at the end.
        EXPECT_EQ(linesWith(address, "bin saved to: " + file), whileRecording ? 2u : 1u);
        const std::size_t before = answers.count();
        profile->connect(answers.make(3));
        ASSERT_TRUE(answers.waitFor(before + 1));
        ASSERT_EQ(profile->getState(), sensor::kStateReady);
        EXPECT_EQ(profile->recordingPath(), file);
        disconnect(profile);
        EXPECT_EQ(eventsIn(file), (std::vector<std::string>{"connect", "disconnect", "connect", "disconnect"}));
    }
    EXPECT_EQ(slurp(target), before);
}

TEST_F(CaptureRecording, FailedExportKeepsTheTemporaryCapture) {
    auto profile = connected("AA:00:00:00:00:07", "Band");
    const std::string temp = profile->recordingPath();
    // A link at the requested path is refused, both for writing straight
    // into it and for the export of the temporary capture.
    const fs::path victim = root / "victim.bin";
    std::ofstream(victim) << "keep me";
    const fs::path target = root / "link.bin";
    fs::create_symlink(victim, target);
    profile->requestCapturePath(target.string());
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_EQ(linesWith(profile->address(), "bin export failed: " + target.string()), 1u);
    EXPECT_EQ(linesWith(profile->address(), "bin capture kept at: " + temp), 1u);
    EXPECT_EQ(eventsIn(temp), (std::vector<std::string>{"connect"}));
    // The new recorder could not open the link either and records into a
    // generated file, which it also keeps when finished.
    const std::string next = profile->recordingPath();
    EXPECT_NE(next, target.string());
    EXPECT_FALSE(next.empty());
    disconnect(profile);
    EXPECT_TRUE(fs::exists(next));
    EXPECT_EQ(slurp(victim), "keep me");
}

TEST_F(CaptureRecording, ClearedPathLetsTheNextCaptureBeTemporary) {
    const fs::path target = root / "cleared.bin";
    auto profile = connected("AA:00:00:00:00:08", "Band");
    profile->requestCapturePath(target.string());
    EXPECT_EQ(profile->requestedCapturePath(), target.string());
    profile->clearCapturePath();
    EXPECT_EQ(profile->requestedCapturePath(), "");
    // The running recorder keeps writing into the path it has.
    EXPECT_EQ(profile->recordingPath(), target.string());
    disconnect(profile);
    profile->connect(answers.make(1));
    ASSERT_TRUE(answers.waitFor(3));
    EXPECT_EQ(fs::path(profile->recordingPath()).parent_path(), captureDir);
}

// Packets the full raw queue refused come back through the recovery thread
// of the open recorder: captured ones read back from the file by offset,
// the others from memory. Nothing consumes the queue here (no streaming).
TEST_F(CaptureRecording, TheRecoveryThreadGivesRefusedPacketsBackWhileRecording) {
    auto profile = connected("AA:00:00:00:02:01", "Band");
    ASSERT_TRUE(profile->isCaptureRecoveryRunning());
    const std::int64_t offset = profile->recordDataPacket(dax::bytearray{0x08, 1, 2}, 0);
    ASSERT_GT(offset, 0);
    profile->parkRefusedPacketForTesting(dax::bytearray{0x08, 1, 2}, offset);
    profile->parkRefusedPacketForTesting(dax::bytearray{0x08, 3, 4}, -1);
    ASSERT_TRUE(pollUntil([&] { return profile->rawQueueSize() == 2; }));
    EXPECT_EQ(profile->parkedOffsetCount(), 0u);
    EXPECT_EQ(profile->fallbackPacketCount(), 0u);
    EXPECT_EQ(linesWith(profile->address(), "recovered one packet into raw queue"), 2u);
    disconnect(profile);
    EXPECT_FALSE(profile->isCaptureRecoveryRunning());
}

// A thread that cannot start costs the recovery, not the capture; offsets
// parked meanwhile point into that file and go with it, so that no later
// recorder reads whatever sits at them in its own file.
TEST_F(CaptureRecording, ARecoveryThreadThatCannotStartLeavesTheCaptureAndNothingStale) {
    sensor::SensorProfileImpl::failNextCaptureRecoveryStartForTesting();
    auto profile = connected("AA:00:00:00:02:02", "Band");
    EXPECT_FALSE(profile->isCaptureRecoveryRunning());
    EXPECT_EQ(linesWith(profile->address(), "capture recovery thread could not start"), 1u);
    ASSERT_FALSE(profile->recordingPath().empty());
    const std::int64_t offset = profile->recordDataPacket(dax::bytearray{0x08, 1, 2}, 0);
    profile->parkRefusedPacketForTesting(dax::bytearray{0x08, 1, 2}, offset);
    EXPECT_EQ(profile->parkedOffsetCount(), 1u);
    disconnect(profile);
    EXPECT_EQ(profile->parkedOffsetCount(), 0u);

    profile->connect(answers.make(1));
    ASSERT_TRUE(pollUntil([&] { return profile->getState() == sensor::kStateReady; }));
    EXPECT_TRUE(profile->isCaptureRecoveryRunning());
    EXPECT_EQ(profile->rawQueueSize(), 0u);
}

// A path change mid-session closes the file that refused packets wait in
// as offsets: they are read back before it closes and, with the ones kept
// in memory, given back in their order by the next file's recovery; one that
// cannot be read back is dropped once, in its place.
TEST_F(CaptureRecording, APathChangeKeepsTheRefusedPacketsInTheirOrder) {
    // No drainer at first, so the packets are still waiting at the change.
    sensor::SensorProfileImpl::failNextCaptureRecoveryStartForTesting();
    auto profile = connected("AA:00:00:00:02:03", "Band");
    ASSERT_FALSE(profile->isCaptureRecoveryRunning());
    const dax::bytearray first{0x08, 1, 2}, second{0x08, 3, 4}, third{0x08, 5, 6}, fourth{0x08, 7, 8};
    profile->parkRefusedPacketForTesting(first, profile->recordDataPacket(first, 0));
    profile->parkRefusedPacketForTesting(second, -1);
    profile->parkRefusedPacketForTesting(third, profile->recordDataPacket(third, 0));
    profile->parkRefusedPacketForTesting(dax::bytearray{0x08, 9, 9}, std::int64_t{1} << 20);  // no record there
    profile->parkRefusedPacketForTesting(fourth, -1);
    ASSERT_EQ(profile->parkedOffsetCount(), 3u);

    const std::string before = profile->recordingPath();
    profile->requestCapturePath((root / "next.bin").string());
    ASSERT_EQ(profile->recordingPath(), (root / "next.bin").string());
    ASSERT_TRUE(profile->isCaptureRecoveryRunning());
    EXPECT_FALSE(fs::exists(before));
    ASSERT_TRUE(pollUntil([&] { return profile->rawQueueSize() == 4; }));
    EXPECT_EQ(profile->takeRawQueueForTesting(), (std::vector<dax::bytearray>{first, second, third, fourth}));
    EXPECT_EQ(profile->fallbackDroppedCount(), 1u);
    EXPECT_EQ(linesWith(profile->address(), "bin recovery got invalid record at offset " + std::to_string(1 << 20)),
              1u);
    disconnect(profile);
}

// A capture whose disk stalls (a FIFO nobody reads) holds the recovery
// thread in the writer's flush. The thread is a listed library thread, which
// termination joins or names, and shutdown's stop wakes it out of the flush,
// so that termination finds it gone. The flush and the stop's wait for the
// thread are made far longer than the bounds here: only the wake ends them.
TEST_F(CaptureRecording, ARecoveryThreadInAStalledFlushIsListedAndGoneAfterShutdown) {
    sensor::BinRecordWriter::setWaitLimitsForTesting(60s, 50ms);
    sensor::SensorProfileImpl::setCaptureRecoveryExitWaitForTesting(60s);
    testsupport::StalledFifo fifo((root / "stalled.fifo").string());
    ASSERT_TRUE(fifo.ready());
    auto dev = makeSensor("AA:00:00:00:02:04", "Band", Layout::SubscriptionFamily);
    devices.push_back(dev);
    auto profile = profileFor(dev, "Band");
    profile->requestCapturePath(fifo.path());
    profile->connect(answers.make(1));
    ASSERT_TRUE(answers.waitFor(1));
    ASSERT_EQ(profile->recordingPath(), fifo.path());
    // Listed threads carry their name (cut to what the system keeps).
    const std::string name = std::string(sensor::kCaptureRecoveryThreadName).substr(0, 15);
    EXPECT_TRUE(pollUntil([&] { return threadsNamed(name) == 1; })) << "the recovery thread is not a listed one";

    const dax::bytearray chunk(60 * 1024, 0x5A);
    const std::int64_t offset = profile->recordDataPacket(chunk, 0);
    ASSERT_GT(offset, 0);
    for (int i = 0; i < 3; ++i) ASSERT_GT(profile->recordDataPacket(chunk, 0), 0);  // beyond the pipe's buffer
    profile->parkRefusedPacketForTesting(chunk, offset);
    // The flusher writes only once the recovery thread's flush has woken it and waits.
    ASSERT_TRUE(pollUntil([&] { return fifo.pending() > 0; }));

    testsupport::finishesWithin(10s, "shutdown", [&] { profile->shutdown(); });
    const std::string recovery(sensor::kCaptureRecoveryThreadName);
    EXPECT_EQ(sensor::LibraryThreads::joinAll(1s, recovery), std::vector<std::string>{});
    EXPECT_TRUE(pollUntil([&] { return threadsNamed(name) == 0; }));
    EXPECT_EQ(linesWith(profile->address(), "bin recovery got invalid record at offset " + std::to_string(offset)),
              0u);
    // The writer's flusher still sits in its write, listed; once the disk
    // moves on it ends too and is joined.
    EXPECT_EQ(sensor::LibraryThreads::count(), 1u);
    EXPECT_TRUE(fifo.drainUntilClosed());
    EXPECT_EQ(sensor::LibraryThreads::joinAll(5s, "sen-"), std::vector<std::string>{});
    EXPECT_EQ(sensor::LibraryThreads::count(), 0u);
}

}  // namespace
}  // namespace profiletest
