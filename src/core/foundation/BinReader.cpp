/*
 * Reads capture files as a run of records, each a 13-byte head (type byte, 64-bit little-endian
 * value, 32-bit little-endian payload length) followed by its payload. The stream readers stop
 * quietly at the first record that is too long or cut short, and return every record before it.
 * binFileInfoOf then sums up such a list. preadAll and scanWholeRecords work on a raw descriptor
 * instead. The scan runs before a file is continued: it finds where the whole records end and
 * which DATA times they hold, without keeping any payload.
 */
#include "BinReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sensor {
namespace {

// Bytes from the stream's read position to its end, or -1 when the stream
// cannot tell (not seekable). Leaves the read position where it was.
std::int64_t bytesRemaining(std::istream& in) {
    // tellg fails on pipes and other streams that cannot seek; the state is cleared so the caller
    // can still read from it.
    const std::istream::pos_type here = in.tellg();
    if (here == std::istream::pos_type(-1)) {
        in.clear();
        return -1;
    }
    in.seekg(0, std::ios::end);
    const std::istream::pos_type end = in.tellg();
    // Seeking to the end can set failbit on some streams, so the state is cleared before the seek
    // back to `here`.
    in.clear();
    in.seekg(here);
    // If the end could not be found or the return seek failed, the position is restored once more,
    // so reading goes on from where it was.
    if (end == std::istream::pos_type(-1) || !in) {
        in.clear();
        in.seekg(here);
        return -1;
    }
    return std::max<std::int64_t>(0, static_cast<std::int64_t>(end - here));
}

// Reads exactly n bytes into `out` (resized to n). Where the stream cannot
// say how much it holds, the payload grows with what actually arrives, so a
// forged length costs at most one chunk of memory.
bool readPayload(std::istream& in, std::size_t n, std::int64_t known, std::vector<std::uint8_t>& out) {
    out.clear();
    if (n == 0) return true;
    if (known >= 0) {
        // A known shortfall fails before any memory is taken: a head claiming 5000 bytes with 100
        // left allocates nothing.
        if (static_cast<std::uint64_t>(known) < n) return false;
        out.resize(n);
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
        return static_cast<std::size_t>(in.gcount()) == n;
    }
    // With no known size, `out` grows by at most 1 MiB per read. A 3 MiB claim on a stream that
    // ends after 10 bytes leaves `out` at 10 bytes and returns false.
    constexpr std::size_t kChunk = 1 << 20;
    std::size_t got = 0;
    while (got < n) {
        const std::size_t step = std::min(kChunk, n - got);
        out.resize(got + step);
        in.read(reinterpret_cast<char*>(out.data() + got), static_cast<std::streamsize>(step));
        const auto r = static_cast<std::size_t>(in.gcount());
        got += r;
        if (r < step) {
            out.resize(got);
            return false;
        }
    }
    return true;
}

struct RecordHead {
    std::uint8_t type;
    std::uint64_t value;
    std::uint32_t length;
};

bool readHead(std::istream& in, RecordHead& head) {
    std::uint8_t raw[kBinRecordHeaderSize];
    in.read(reinterpret_cast<char*>(raw), sizeof raw);
    // A head cut short ends the walk without error, so a partly written last record is simply not
    // returned.
    if (static_cast<std::size_t>(in.gcount()) != sizeof raw) return false;
    head.type = raw[0];
    head.value = getLe64(raw + 1);
    head.length = getLe32(raw + 9);
    return true;
}

}  // namespace

std::vector<BinRecord> readBinRecords(std::istream& in) {
    std::vector<BinRecord> records;
    // Bytes left after the position `consumed` bytes in; refreshed when a
    // record claims more than the snapshot holds (the file may be growing).
    std::int64_t remaining = bytesRemaining(in);
    // Counts the bytes taken since the starting position, so `remaining - consumed` is what is
    // still unread.
    std::int64_t consumed = 0;
    for (;;) {
        RecordHead head{};
        if (!readHead(in, head)) break;
        consumed += static_cast<std::int64_t>(kBinRecordHeaderSize);
        // A length past kBinMaxPayload is taken as damage and ends the walk; records already read
        // stay in the result.
        if (head.length > kBinMaxPayload) break;
        std::int64_t left = -1;
        if (remaining >= 0) {
            left = remaining - consumed;
            if (left < static_cast<std::int64_t>(head.length)) {
                // The size is measured again only when the snapshot falls short, so a file still
                // being added to can yield records written after the walk began.
                const std::int64_t now = bytesRemaining(in);
                if (now >= 0) {
                    remaining = consumed + now;
                    left = now;
                }
            }
        }
        BinRecord rec;
        rec.type = head.type;
        rec.value = head.value;
        // A short payload drops this record and ends the walk.
        if (!readPayload(in, head.length, left, rec.payload)) break;
        consumed += head.length;
        records.push_back(std::move(rec));
    }
    return records;
}

std::vector<BinRecord> readBinRecords(const std::string& path) {
    // pubsetbuf is called before open. `buffer` is declared before `in`, so it is destroyed after
    // the stream.
    std::vector<char> buffer(std::size_t{1} << 20);  // outlives the stream using it
    std::ifstream in;
    in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    in.open(path, std::ios::binary);
    // A file that cannot be opened gives an empty list, the same as an empty file.
    if (!in.is_open()) return {};
    return readBinRecords(in);
}

bool readBinRecordAt(std::istream& stream, std::int64_t position, BinRecord& record) {
    if (position < 0) return false;
    // An earlier end-of-file or fail state is cleared, so a stream that ran to its end can still
    // be used for reads at any position.
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(position), std::ios::beg);
    if (!stream) {
        stream.clear();
        return false;
    }
    RecordHead head{};
    if (!readHead(stream, head)) {
        stream.clear();
        return false;
    }
    if (head.length > kBinMaxPayload) return false;
    const std::int64_t left = bytesRemaining(stream);
    std::vector<std::uint8_t> payload;
    const bool ok = readPayload(stream, head.length, left, payload);
    // Cleared after every payload attempt so the next call can seek; `record` is written only on
    // success.
    stream.clear();
    if (!ok) return false;
    record.type = head.type;
    record.value = head.value;
    record.payload = std::move(payload);
    return true;
}

bool readBinRecordAt(std::ifstream& stream, std::int64_t position, BinRecord& record) {
    if (!stream.is_open()) return false;
    return readBinRecordAt(static_cast<std::istream&>(stream), position, record);
}

BinFileInfo binFileInfoOf(const std::vector<BinRecord>& records) {
    BinFileInfo info;
    bool configFound = false;
    bool headerFound = false;
    bool dataSeen = false;
    std::uint64_t dataFirst = 0;
    std::uint64_t dataLast = 0;
    for (const BinRecord& rec : records) {
        switch (static_cast<BinRecordType>(rec.type)) {
        case BinRecordType::HEADER:
            // Only the first header with a full 16-byte payload, a nonzero last time and last >=
            // first counts. A header left at zero by a session that never closed is passed over in
            // favour of a later header or the DATA times.
            if (!headerFound && rec.payload.size() >= kBinHeaderPayloadSize) {
                const std::uint64_t first = getLe64(rec.payload.data());
                const std::uint64_t last = getLe64(rec.payload.data() + 8);
                if (last != 0 && last >= first) {
                    // For example, first 1000 and last 61000 give 60.0 seconds.
                    info.durationSeconds = static_cast<double>(last - first) / 1000.0;
                    info.firstDataMs = first;
                    info.lastDataMs = last;
                    headerFound = true;
                }
            }
            break;
        case BinRecordType::DATA:
            if (!dataSeen) {
                // DATA times are taken in file order, the first and last seen, not the smallest
                // and largest.
                dataFirst = rec.value;
                dataSeen = true;
            }
            dataLast = rec.value;
            break;
        case BinRecordType::CONFIG:
            if (!configFound) {
                BinConfig config;
                if (parseBinConfig(rec.payload, config)) {
                    info.address = config.address;
                    info.name = config.name;
                    info.version = config.version;
                    info.serviceKind = config.serviceKind;
                    info.standardServiceUuid = config.standardServiceUuid;
                    info.genericSensor = config.genericSensor;
                    info.imu13Channels = config.imu13Channels;
                    info.ppgMode = config.ppgMode;
                    info.featureMap = config.featureMap;
                    info.notifySwitchMask = config.notifySwitchMask;
                    info.channels = config.channels;
                    info.deviceInfo = config.deviceInfo;
                    configFound = true;
                }
            }
            break;
        default:
            break;
        }
        // Once both are found, the rest of the list is not looked at.
        if (configFound && headerFound) break;
    }
    if (!headerFound && dataSeen && dataLast >= dataFirst) {
        info.durationSeconds = static_cast<double>(dataLast - dataFirst) / 1000.0;
        info.firstDataMs = dataFirst;
        info.lastDataMs = dataLast;
    }
    info.hasConfig = configFound;
    return info;
}

BinFileInfo readBinFileInfo(const std::string& path) {
    return binFileInfoOf(readBinRecords(path));
}

bool preadAll(int fd, std::int64_t offset, std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, data, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        // A return of 0 means the file ended before n bytes arrived, which counts as a failure
        // just like an error.
        if (r <= 0) return false;
        data += r;
        n -= static_cast<std::size_t>(r);
        offset += r;
    }
    return true;
}

BinWholeRecords scanWholeRecords(int fd, std::int64_t size) {
    constexpr std::int64_t kPiece = std::int64_t{1} << 20;
    constexpr auto kHead = static_cast<std::int64_t>(kBinRecordHeaderSize);
    BinWholeRecords found;
    std::vector<std::uint8_t> piece;
    std::int64_t pieceStart = 0;
    std::int64_t pieceEnd = 0;
    std::int64_t at = 0;  // where the next record begins
    // Fewer than 13 bytes left cannot hold a head; they stay past `end`.
    while (size - at >= kHead) {
        // The next piece starts at the record whose head the last one cut,
        // or past a payload longer than a piece, which is never read.
        if (at + kHead > pieceEnd) {
            const std::int64_t length = std::min(kPiece, size - at);
            // Allocated once, and never larger than the file.
            if (piece.empty()) piece.resize(static_cast<std::size_t>(std::min(kPiece, size)));
            if (!preadAll(fd, at, piece.data(), static_cast<std::size_t>(length))) {
                found.readFailed = true;
                break;
            }
            pieceStart = at;
            pieceEnd = at + length;
        }
        const std::uint8_t* head = piece.data() + (at - pieceStart);
        const std::uint32_t length = getLe32(head + 9);
        // A length past the maximum or past the end of the file stops the walk, so `end` is the
        // end of the last whole record.
        if (length > kBinMaxPayload || static_cast<std::int64_t>(length) > size - at - kHead) break;
        if (head[0] == static_cast<std::uint8_t>(BinRecordType::DATA)) {
            const std::uint64_t time = getLe64(head + 1);
            // A time of 0 is left out of the span.
            if (time != 0) found.data.cover({time, time});
        }
        at += kHead + length;
        // beforeZeroRecords follows the last record with any nonzero head byte. For example, a
        // record ending at 100 followed by 26 zero bytes reads as two empty records of type 0.
        // `end` becomes 126, while beforeZeroRecords stays at 100.
        if (std::any_of(head, head + kHead, [](std::uint8_t b) { return b != 0; })) found.beforeZeroRecords = at;
    }
    found.end = at;
    return found;
}

}  // namespace sensor
