// A capture writer in a process of its own, for the tests of one writer per
// file: opens argv[1] for a session, says "open" on standard output once
// its first records reached the file, writes argv[2] data records (each
// payload the record's number, little endian, and a pattern), flushing now
// and then, says "closing" and closes once a byte comes on standard input.
// Exit 0 when every record was taken and the close ran.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "BinRecorder.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const long records = std::strtol(argv[2], nullptr, 10);
    sensor::BinRecordWriter writer;
    if (!writer.open(argv[1], true)) return 3;
    int failures = 0;
    for (long i = 0; i < records; ++i) {
        std::vector<std::uint8_t> payload(40);
        sensor::putLe32(payload.data(), static_cast<std::uint32_t>(i));
        for (std::size_t k = 4; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(i + k);
        if (writer.writeData(payload, i % 5 == 0 ? 1000 + i : 0) < 0) ++failures;
        if (i % 50 == 49) writer.flush();
        if (i == 49 && ::write(STDOUT_FILENO, "open\n", 5) != 5) return 4;
    }
    char go = 0;
    if (::write(STDOUT_FILENO, "closing\n", 8) != 8 || ::read(STDIN_FILENO, &go, 1) != 1) return 4;
    writer.close();
    return failures == 0 && !writer.overflowed() ? 0 : 5;
}
