// A capture's lock belongs to the process that opened it: a child made by
// fork, which runs on without exec (a pre-forking server, multiprocessing),
// gives up every capture it inherited, so the parent's next session on the
// same path finds it free. The child's copies of the library's objects
// never close a number the child has since used for a file of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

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

}  // namespace
