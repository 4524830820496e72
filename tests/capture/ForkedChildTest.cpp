// A capture's lock belongs to the process that opened it: a child made by
// fork, which runs on without exec (a pre-forking server, multiprocessing),
// gives up every capture it inherited, so the parent's next session on the
// same path finds it free. The child's copies of the library's objects
// never close a number the child has since used for a file of its own.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "BinFileUpdate.h"
#include "BinReader.h"
#include "BinRecorder.h"
#include "CaptureTestSupport.h"
#include "ProcessCaptures.h"

using namespace capture_test;
using sensor::BinRecordWriter;

namespace {

ino_t inodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The file open as `fd`, told apart from every other (a device node by its
// device, so two opens of /dev/null are the same file).
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    dev_t node = 0;
    bool operator==(const FileId&) const = default;
};
FileId fileOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return {st.st_dev, st.st_ino, st.st_rdev};
}

bool writeLine(int fd, const std::string& line) {
    return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// A forked child that waits, alive, until told to end; what it found goes
// back to the parent as one byte.
class WaitingChild {
public:
    // Forks; in the child runs `look` (its answer is the byte sent back),
    // then waits for end() and leaves with _exit (it runs nothing more of
    // this process). The parent returns.
    template <typename Look>
    void fork(Look look) {
        ASSERT_EQ(::pipe2(found_, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(end_, O_CLOEXEC), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            const unsigned char answer = look();
            (void)!::write(found_[1], &answer, 1);
            char go;
            (void)!::read(end_[0], &go, 1);
            ::_exit(0);
        }
        ::close(found_[1]);
        ::close(end_[0]);
    }
    // What the child found; 0xff when it said nothing.
    unsigned char found() {
        unsigned char answer = 0xff;
        if (::read(found_[0], &answer, 1) != 1) return 0xff;
        return answer;
    }
    void end() {
        if (pid_ <= 0) return;
        (void)!::write(end_[1], "x", 1);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        ::close(found_[0]);
        ::close(end_[1]);
    }
    ~WaitingChild() { end(); }

private:
    pid_t pid_ = -1;
    int found_[2] = {-1, -1};
    int end_[2] = {-1, -1};
};

TEST(ForkedChild, GivesUpEveryCaptureItInheritedWhileTheParentsSessionGoesOn) {
    TempDir dir;
    const std::string trials = dir.file("trials.bin");
    const std::string exported = dir.file("exported.bin");
    BinRecordWriter writer;
    ASSERT_TRUE(writer.open(trials, true));
    writer.writeData(Bytes{1, 2, 3});
    writer.flush();
    // A file held open for a session to come, as an export leaves it.
    sensor::BinUpdate held = sensor::openBinForUpdate(exported);
    ASSERT_TRUE(held.isOpen());
    const int number = held.fd;
    const ino_t file = inodeOf(number);

    constexpr unsigned char kStillTheFile = 1, kClosedTheChildsFile = 2;
    WaitingChild child;
    child.fork([&]() -> unsigned char {
        unsigned char wrong = 0;
        if (inodeOf(number) == file) wrong |= kStillTheFile;
        // The child takes the number for a file of its own; its copy of the
        // library's object, closed, must leave that file open.
        const int mine = ::open(dir.file("childs-own.txt").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (mine >= 0 && mine != number) {
            ::dup2(mine, number);
            ::close(mine);
        }
        const ino_t own = inodeOf(number);
        held.close();
        if (::fcntl(number, F_GETFD) < 0 || inodeOf(number) != own) wrong |= kClosedTheChildsFile;
        return wrong;
    });
    const unsigned char found = child.found();
    EXPECT_EQ(found & kStillTheFile, 0) << "the child still has the parent's capture open";
    EXPECT_EQ(found & kClosedTheChildsFile, 0) << "the child's copy closed a file the child opened";
    EXPECT_NE(found, 0xff);

    // The child lives on; the parent's session goes on and ends, and each
    // file is free for the parent's next session.
    EXPECT_EQ(sensor::openBinForUpdate(trials).error, sensor::kBinHeldByAnotherWriter);
    writer.writeData(Bytes{4, 5, 6});
    writer.close();
    held.close();
    for (const std::string& path : {trials, exported}) {
        SCOPED_TRACE(path);
        sensor::BinUpdate again = sensor::openBinForUpdate(path);
        EXPECT_TRUE(again.isOpen()) << "error " << again.error;
    }
    child.end();
    const auto records = sensor::readBinRecords(trials);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(records[2].payload, (Bytes{4, 5, 6}));
}

// A fork in another thread that meets an open between the open itself and
// its listing: the parent opens its file anew, so the child's copy is never
// the one locked.
std::atomic<bool> gForkOnce{false};
WaitingChild* gChild = nullptr;

TEST(ForkedChild, AForkBetweenAnOpenAndItsListingLeavesTheChildNothingLocked) {
    TempDir dir;
    const std::string path = dir.file("raced.bin");
    WaitingChild child;
    gChild = &child;
    gForkOnce = true;
    sensor::process_captures::setBetweenOpenAndListingForTesting([] {
        if (gForkOnce.exchange(false)) gChild->fork([]() -> unsigned char { return 0; });
    });
    BinRecordWriter writer;
    const bool opened = writer.open(path, true);
    sensor::process_captures::setBetweenOpenAndListingForTesting(nullptr);
    ASSERT_TRUE(opened);
    EXPECT_EQ(child.found(), 0);
    writer.writeData(Bytes{9});
    writer.close();
    sensor::BinUpdate again = sensor::openBinForUpdate(path);
    EXPECT_TRUE(again.isOpen()) << "error " << again.error;
    again.close();
    child.end();
    EXPECT_EQ(sensor::readBinRecords(path).size(), 2u);
}

// A worker the parent forked, which never execs, closes what it inherited
// and puts a file of its own on the number the parent's capture had: its
// own child (the parent's grandchild) writes to that file as the worker
// does, and the library's copies of the parent's objects, closed in the
// worker, leave it open. A capture the worker opened itself is the one
// thing its child gives up.
TEST(ForkedChild, AGrandchildGivesUpOnlyWhatItsParentOpenedItself) {
    struct Case {
        const char* name;
        bool devNull;  // the worker's own file is /dev/null, not a log
    };
    for (const Case& c : {Case{"a log file", false}, Case{"/dev/null", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string trials = dir.file("trials.bin");
        const std::string log = dir.file("worker.log");
        sensor::BinUpdate held = sensor::openBinForUpdate(trials);
        ASSERT_TRUE(held.isOpen());
        const int number = held.fd;

        constexpr unsigned char kWorkerFileLost = 1, kGrandchildLostIt = 2, kOwnCaptureKept = 4,
                                kClosedTheWorkersFile = 8, kSetUpFailed = 16;
        WaitingChild worker;
        worker.fork([&]() -> unsigned char {
            unsigned char wrong = 0;
            const int mine = c.devNull ? ::open("/dev/null", O_RDWR | O_CLOEXEC)
                                       : ::open(log.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
            if (mine < 0 || mine == number || ::dup2(mine, number) != number) return kSetUpFailed;
            ::close(mine);
            const FileId own = fileOf(number);
            // A capture of the worker's own, which its child must give up.
            sensor::BinUpdate workers = sensor::openBinForUpdate(dir.file("workers-own.bin"));
            if (!workers.isOpen()) return kSetUpFailed;
            const FileId workersCapture = fileOf(workers.fd);
            if (!writeLine(number, "worker\n")) wrong |= kWorkerFileLost;
            const pid_t grandchild = ::fork();
            if (grandchild == 0) {
                int status = 0;
                if (!(fileOf(number) == own) || !writeLine(number, "grandchild\n")) status |= 1;
                if (fileOf(workers.fd) == workersCapture) status |= 2;
                ::_exit(status);
            }
            int status = -1;
            if (grandchild < 0 || ::waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status))
                return kSetUpFailed;
            if (WEXITSTATUS(status) & 1) wrong |= kGrandchildLostIt;
            if (WEXITSTATUS(status) & 2) wrong |= kOwnCaptureKept;
            // The library's copy of the parent's capture, closed here.
            held.close();
            if (::fcntl(number, F_GETFD) < 0 || !(fileOf(number) == own)) wrong |= kClosedTheWorkersFile;
            if (!writeLine(number, "worker again\n")) wrong |= kWorkerFileLost;
            return wrong;
        });
        const unsigned char found = worker.found();
        worker.end();
        ASSERT_NE(found, 0xff);
        EXPECT_EQ(found & kSetUpFailed, 0);
        EXPECT_EQ(found & kWorkerFileLost, 0) << "the worker could not write to its own file";
        EXPECT_EQ(found & kGrandchildLostIt, 0) << "the grandchild's fork replaced the worker's file";
        EXPECT_EQ(found & kOwnCaptureKept, 0) << "the grandchild kept the worker's own capture";
        EXPECT_EQ(found & kClosedTheWorkersFile, 0) << "the library closed the worker's own file";
        if (!c.devNull) {
            const Bytes lines = readFile(log);
            EXPECT_EQ(std::string(lines.begin(), lines.end()), "worker\ngrandchild\nworker again\n");
        }
        // The parent's capture is untouched by all of it.
        held.close();
        sensor::BinUpdate again = sensor::openBinForUpdate(trials);
        EXPECT_TRUE(again.isOpen()) << "error " << again.error;
    }
}

// Short sessions one after another on one path, while another thread forks
// children that leave at once, all on one core: a child that has not yet
// let go of the session before holds the path for a moment, and the next
// session waits for it instead of finding its own path held.
TEST(ForkedChild, SessionsWhileTheProcessForksStayOnTheirPath) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);  // the forking thread starts with it too

    TempDir dir;
    const std::string path = dir.file("trials.bin");
    std::atomic<bool> stop{false};
    std::atomic<int> forks{0};
    std::thread forking([&] {
        while (!stop.load()) {
            const pid_t child = ::fork();
            if (child == 0) ::_exit(0);
            if (child > 0) {
                ::waitpid(child, nullptr, 0);
                ++forks;
            }
        }
    });
    constexpr int kSessions = 1000;
    int held = 0;
    for (int i = 0; i < kSessions; ++i) {
        BinRecordWriter writer;
        int error = 0;
        if (!writer.open(path, true, &error)) {
            ++held;
            EXPECT_EQ(error, sensor::kBinHeldByAnotherWriter);
            continue;
        }
        writer.writeData(Bytes{static_cast<std::uint8_t>(i)});
        writer.close();
    }
    stop = true;
    forking.join();
    ::sched_setaffinity(0, sizeof before, &before);
    EXPECT_EQ(held, 0) << "of " << kSessions << " sessions, while the process forked " << forks.load() << " times";
    std::size_t data = 0;
    for (const auto& r : sensor::readBinRecords(path)) data += r.type == kData;
    EXPECT_EQ(data, static_cast<std::size_t>(kSessions - held));
}

// A fork meets an open and the open, made again, fails (here: no descriptor
// left): the open fails with that reason, and a file it created is gone
// again; a file that was there before keeps every byte.
std::atomic<bool> gFailReopen{false};
WaitingChild* gMet = nullptr;
rlimit gLimit{};

TEST(ForkedChild, AnOpenMetByAForkThatCannotBeMadeAgainFailsWithItsReasonAndLeavesNothing) {
    struct Case {
        const char* name;
        sensor::BinOpenMode mode;
        bool existing;
    };
    const Case cases[] = {
        {"a new name", sensor::BinOpenMode::CreateNew, false},
        {"a missing file to continue", sensor::BinOpenMode::Continue, false},
        {"an existing file to continue", sensor::BinOpenMode::Continue, true},
    };
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &gLimit), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("met.bin");
        const Bytes earlier = record(kData, 1, Bytes{7, 7});
        if (c.existing) writeFile(path, earlier);
        WaitingChild child;
        gMet = &child;
        gFailReopen = true;
        sensor::process_captures::setBetweenOpenAndListingForTesting([] {
            if (!gFailReopen.exchange(false)) return;
            gMet->fork([]() -> unsigned char { return 0; });
            // Every descriptor from the lowest free one on is refused.
            const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::close(probe);
            rlimit lowered = gLimit;
            lowered.rlim_cur = static_cast<rlim_t>(probe);
            ::setrlimit(RLIMIT_NOFILE, &lowered);
        });
        sensor::BinUpdate opened = sensor::openBinForWriting(path, c.mode, 0600);
        ::setrlimit(RLIMIT_NOFILE, &gLimit);
        sensor::process_captures::setBetweenOpenAndListingForTesting(nullptr);
        EXPECT_EQ(child.found(), 0);
        child.end();
        EXPECT_FALSE(opened.isOpen());
        EXPECT_EQ(opened.error, EMFILE) << std::strerror(opened.error);
        if (c.existing)
            EXPECT_EQ(readFile(path), earlier);
        else
            EXPECT_FALSE(fs::exists(path)) << "an empty file was left";
    }
}

}  // namespace
