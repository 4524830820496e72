// One writer per capture file: while a writer holds a file, any other open
// for a session (a second writer, in this process or another, the export of
// a finished capture, an open that would empty it) is refused and leaves
// every byte as it was; a session refused its path goes to a new file beside it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "BinFileUpdate.h"
#include "BinReader.h"
#include "BinRecorder.h"
#include "CaptureFiles.h"
#include "CaptureTestSupport.h"

extern char** environ;

using namespace capture_test;
using sensor::BinRecordWriter;

namespace {

Bytes numbered(std::uint32_t n) {
    Bytes p(40);
    sensor::putLe32(p.data(), n);
    for (std::size_t k = 4; k < p.size(); ++k) p[k] = static_cast<std::uint8_t>(n + k);
    return p;
}

// The ways a second session may try to take a file.
struct SecondOpen {
    const char* what;
    int (*attempt)(const std::string& path);  // the error it met, 0 when it got the file
};

int viaWriter(const std::string& path, bool append) {
    BinRecordWriter w;
    int error = 0;
    if (w.open(path, append, &error)) {
        w.close();
        return 0;
    }
    return error;
}

const SecondOpen kSecondOpens[] = {
    {"a writer continuing it", [](const std::string& p) { return viaWriter(p, true); }},
    {"a writer emptying it", [](const std::string& p) { return viaWriter(p, false); }},
    {"an export onto it", [](const std::string& p) { return sensor::openBinForUpdate(p).error; }},
};

TEST(OneWriterPerFile, AFileBeingWrittenIsLeftAsItIsByEveryOtherOpen) {
    TempDir dir;
    // Just opened (its header still in the writer's buffer, the file empty),
    // and later with records on disk and a tail in flight.
    for (const bool withRecords : {false, true}) {
        SCOPED_TRACE(withRecords ? "records on disk" : "file still empty");
        const std::string path = dir.file(withRecords ? "busy.bin" : "new.bin");
        BinRecordWriter first;
        ASSERT_TRUE(first.open(path, true));
        std::uint32_t written = 0;
        if (withRecords) {
            for (; written < 200; ++written) first.writeData(numbered(written));
            first.flush();
            for (; written < 210; ++written) first.writeData(numbered(written));
        }
        const Bytes before = readFile(path);
        for (const SecondOpen& second : kSecondOpens) {
            SCOPED_TRACE(second.what);
            EXPECT_EQ(second.attempt(path), sensor::kBinHeldByAnotherWriter);
            EXPECT_EQ(readFile(path), before);
        }
        first.writeData(numbered(written++));
        first.close();
        const auto records = sensor::readBinRecords(path);
        ASSERT_EQ(records.size(), written + 1);
        for (std::uint32_t i = 0; i < written; ++i) EXPECT_EQ(records[i + 1].payload, numbered(i));
        // Closed, the file is free again.
        for (const SecondOpen& second : kSecondOpens) EXPECT_EQ(second.attempt(path), 0) << second.what;
    }
}

// A session refused its path goes to the first name beside it that is free.
TEST(OneWriterPerFile, ASessionRefusedItsPathGoesToANewFileBesideIt) {
    TempDir dir;
    struct Case {
        const char* target;
        std::vector<const char*> taken;  // names that already exist beside it
        const char* beside;
    };
    const Case cases[] = {
        {"run.bin", {}, "run_1.bin"},
        {"run.bin", {"run_1.bin", "run_2.bin"}, "run_3.bin"},
        {"run", {}, "run_1"},
        {"two.dots.bin", {}, "two.dots_1.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " with " + std::to_string(c.taken.size()) + " taken");
        TempDir here;
        for (const char* name : c.taken) writeFile(here.file(name), Bytes{1, 2, 3});
        BinRecordWriter holder;
        ASSERT_TRUE(holder.open(here.file(c.target), true));
        std::string path;
        sensor::BinUpdate beside = sensor::capture_files::openBeside(here.file(c.target), path);
        ASSERT_TRUE(beside.isOpen());
        EXPECT_EQ(path, here.file(c.beside));
        EXPECT_EQ(beside.end, 0);
        for (const char* name : c.taken) EXPECT_EQ(readFile(here.file(name)), (Bytes{1, 2, 3}));
        // Locked for its session like any other.
        EXPECT_EQ(sensor::openBinForUpdate(path).error, sensor::kBinHeldByAnotherWriter);
    }
}

// A writer in one process and opens for a session in another, at once: the
// writer's file never loses a record nor gains a hole.
TEST(OneWriterPerFile, AWriterInAnotherProcessKeepsEveryRecord) {
    TempDir dir;
    const std::string path = dir.file("shared.bin");
    constexpr int kRecords = 20000;
    int out[2], in[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    const std::string count = std::to_string(kRecords);
    char* argv[] = {const_cast<char*>(CAPTURE_WRITER_CHILD), const_cast<char*>(path.c_str()),
                    const_cast<char*>(count.c_str()), nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, CAPTURE_WRITER_CHILD, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);
    char said[16] = {};
    ASSERT_EQ(::read(out[0], said, 5), 5);
    ASSERT_STREQ(said, "open\n");
    ASSERT_EQ(::fcntl(out[0], F_SETFL, O_NONBLOCK), 0);

    // Every try falls while the writer holds the file: it closes only once
    // told to, after it said it is about to.
    int tries = 0, refused = 0, status = 0;
    for (;;) {
        const ssize_t n = ::read(out[0], said, 8);
        if (n == 0) break;  // ended before it could say so: its status tells
        if (n == 8) {
            EXPECT_EQ(std::string(said, 8), "closing\n");
            ASSERT_EQ(::write(in[1], "x", 1), 1);
            break;
        }
        const SecondOpen& second = kSecondOpens[tries % 3];
        const int error = second.attempt(path);
        ++tries;
        if (error == sensor::kBinHeldByAnotherWriter) ++refused;
        else ADD_FAILURE() << second.what << " met " << error << " while the writer held the file";
    }
    ::close(out[0]);
    ::close(in[1]);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(tries, 0);
    EXPECT_EQ(refused, tries);

    const auto records = sensor::readBinRecords(path);
    std::uint32_t next = 0;
    std::size_t wholeBytes = 0;
    for (const sensor::BinRecord& r : records) {
        wholeBytes += sensor::kBinRecordHeaderSize + r.payload.size();
        if (r.type != kData) continue;
        ASSERT_EQ(r.payload, numbered(next)) << "record " << next;
        ++next;
    }
    EXPECT_EQ(next, static_cast<std::uint32_t>(kRecords));
    EXPECT_EQ(wholeBytes, readFile(path).size()) << "the file holds nothing but whole records";
}

}  // namespace
