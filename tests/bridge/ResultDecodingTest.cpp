// The bridge's decoders of the engine's result payloads, the caller-buffer
// rule and the WRITE_STAMP payload, against payloads written out by hand.
#include "LastError.h"
#include "ResultDecoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using brenix::last_error;

// Takes left by value, appends right to it and returns it, so payloads can be written as kId +
// Bytes{...} + text(...).
Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// Adds a one-byte length prefix, so text("ab") is {2, 'a', 'b'}; the cast wraps lengths above 255.
Bytes text(const std::string& s) { return Bytes{static_cast<std::uint8_t>(s.size())} + Bytes(s.begin(), s.end()); }
// Writes eight bytes, least significant first: u64(5000) gives {0x88, 0x13, 0, 0, 0, 0, 0, 0}.
Bytes u64(std::uint64_t v) {
    Bytes out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}
// Every payload in these tests begins with these four bytes, ahead of the status byte.
const Bytes kId{7, 0, 0, 0};

class Decoding : public ::testing::Test {
protected:
    void SetUp() override { last_error() = "untouched"; }
};

struct CmdCase {
    const char* name;
    Bytes payload;
    int result;
    std::uint64_t stamp;
    std::string error;
};

// Each case is laid out as id, status, text and stamp. A failure copies its text into last_error
// even when that text is empty. A text length of 9 with only "ab" left yields "ab". A stamp with
// fewer than eight bytes yields 0, and five bytes in all are a short frame.
TEST_F(Decoding, CmdResult) {
    const std::vector<CmdCase> cases{
        {"ok with stamp", kId + Bytes{1} + text("") + u64(5000), 1, 5000, "untouched"},
        {"ok, text skipped", kId + Bytes{1} + text("x") + u64(9), 1, 9, "untouched"},
        {"ok, stamp cut short", kId + Bytes{1} + text("") + Bytes{1, 2, 3}, 1, 0, "untouched"},
        {"failed", kId + Bytes{0} + text("Write failed: gone") + u64(1), 0, 0, "Write failed: gone"},
        {"failed, empty text", kId + Bytes{0} + text(""), 0, 0, ""},
        {"failed, text cut to the payload", kId + Bytes{0, 9, 'a', 'b'}, 0, 0, "ab"},
        {"short", Bytes{7, 0, 0, 0, 1}, 0, 0, "short result frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        last_error() = "untouched";
        // 77 is a sentinel: each case shows whether the decoder overwrote the stamp, for example
        // with 0 on failure.
        std::uint64_t stamp = 77;
        EXPECT_EQ(brenix::parse_cmd_result(c.payload, &stamp), c.result);
        EXPECT_EQ(stamp, c.stamp);
        EXPECT_EQ(last_error(), c.error);
    }
}

TEST_F(Decoding, ConnectResultFillsMtuAndTable) {
    const Bytes table{1, 0, 3, 'a', 'b', 'c', 0, 0};
    // After status 1, the MTU is two bytes, least significant first, so {0xF7, 0x00} is 247. The
    // empty text follows, and then the eight-byte table that is copied out.
    const Bytes payload = kId + Bytes{1, 0xF7, 0x00} + text("") + table;
    std::uint16_t mtu = 0;
    Bytes buffer(table.size());
    int len = static_cast<int>(buffer.size());
    EXPECT_EQ(brenix::parse_connect_result(payload, &mtu, buffer.data(), &len), 1);
    EXPECT_EQ(mtu, 247);
    EXPECT_EQ(len, static_cast<int>(table.size()));
    EXPECT_EQ(buffer, table);

    // Null MTU pointer, and a buffer that is too small: MTU and size are stored anyway.
    len = 3;
    // A capacity of 3 is below the table's 8 bytes, so the call returns -1 and len is set to 8,
    // the size the caller needs; a null MTU pointer is accepted.
    EXPECT_EQ(brenix::parse_connect_result(payload, nullptr, buffer.data(), &len), -1);
    EXPECT_EQ(len, static_cast<int>(table.size()));
    mtu = 0;
    len = 0;
    // A null buffer with capacity 0 also returns -1, yet the MTU is stored before the size check.
    EXPECT_EQ(brenix::parse_connect_result(payload, &mtu, nullptr, &len), -1);
    EXPECT_EQ(mtu, 247);
    EXPECT_EQ(last_error(), "buffer too small");
}

TEST_F(Decoding, ConnectResultFailureLeavesOutputsAlone) {
    std::uint16_t mtu = 5;
    int len = 11;
    // Status 0 puts the text in last_error and leaves mtu at 5 and len at 11.
    EXPECT_EQ(brenix::parse_connect_result(kId + Bytes{0, 0, 0} + text("No free BLE dongle"), &mtu, nullptr, &len), 0);
    EXPECT_EQ(last_error(), "No free BLE dongle");
    EXPECT_EQ(mtu, 5);
    EXPECT_EQ(len, 11);
    // Status 1 with no text-length byte is a short frame, and len keeps 11.
    EXPECT_EQ(brenix::parse_connect_result(kId + Bytes{1, 23, 0}, &mtu, nullptr, &len), 0);
    EXPECT_EQ(last_error(), "short CONNECT_RESULT frame");
    EXPECT_EQ(len, 11);
}

TEST_F(Decoding, ConnectResultWithOverlongErrorTextHasNoTable) {
    std::uint16_t mtu = 0;
    int len = 4;
    // The text claims 200 bytes but only 1 is present, so nothing is left for a table: the result
    // is success with len 0, and the null buffer is never touched.
    EXPECT_EQ(brenix::parse_connect_result(kId + Bytes{1, 23, 0, 200, 'x'}, &mtu, nullptr, &len), 1);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(mtu, 23);
}

TEST_F(Decoding, ReadResult) {
    const Bytes value{1, 2, 3, 4, 5};
    // A read payload is status, then a two-byte length (5, 0), then the value.
    const Bytes payload = kId + Bytes{1, 5, 0} + value;
    int len = 0;
    // Asking with a null buffer and capacity 0 reports the needed 5 in len, which the next call
    // then uses as its capacity.
    EXPECT_EQ(brenix::parse_read_result(payload, nullptr, &len), -1);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(last_error(), "buffer too small");
    Bytes buffer(5);
    EXPECT_EQ(brenix::parse_read_result(payload, buffer.data(), &len), 1);
    EXPECT_EQ(buffer, value);

    len = 9;  // an empty value needs no buffer
    EXPECT_EQ(brenix::parse_read_result(kId + Bytes{1, 0, 0}, nullptr, &len), 1);
    EXPECT_EQ(len, 0);

    len = 9;  // a length beyond the payload is cut to the bytes present
    // The length claims 50 bytes but only 9 and 8 follow, so len becomes 2.
    EXPECT_EQ(brenix::parse_read_result(kId + Bytes{1, 50, 0, 9, 8}, buffer.data(), &len), 1);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(buffer[0], 9);

    last_error() = "untouched";
    EXPECT_EQ(brenix::parse_read_result(kId + Bytes{0, 0, 0}, buffer.data(), &len), 0);
    EXPECT_EQ(last_error(), "read failed");
    // {1, 0} lacks the second length byte, so this is a short frame.
    EXPECT_EQ(brenix::parse_read_result(kId + Bytes{1, 0}, buffer.data(), &len), 0);
    EXPECT_EQ(last_error(), "short READ_RESULT frame");
}

TEST_F(Decoding, CallerBufferRuleComparesSignedCapacity) {
    const Bytes bytes{1, 2, 3};
    Bytes buffer(3);
    // With a capacity of -1, a signed comparison treats it as smaller than 3 rather than as a huge
    // unsigned value; the call returns -1 and stores the needed 3.
    int len = -1;
    EXPECT_EQ(brenix::copy_out_payload(buffer.data(), &len, bytes.data(), bytes.size()), -1);
    EXPECT_EQ(len, 3);
    len = 3;
    EXPECT_EQ(brenix::copy_out_payload(buffer.data(), &len, bytes.data(), bytes.size()), 1);
    EXPECT_EQ(buffer, bytes);
}

TEST(WriteStamp, AddressLengthAddressAndStamp) {
    const std::string mac = "C0:11:22:33:44:55";
    // Layout: address length, the address, then the stamp as eight bytes, least significant first,
    // so 5000 ends in 0x88, 0x13.
    const Bytes expected = Bytes{17} + Bytes(mac.begin(), mac.end()) + Bytes{0x88, 0x13, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(brenix::make_write_stamp(mac, 5000), expected);

    // A 300-character address is cut to 255, giving 1 + 255 + 8 = 264 bytes; cut[255] is the last
    // address byte and cut[256] the first stamp byte.
    const std::string longAddress(300, 'a');
    const Bytes cut = brenix::make_write_stamp(longAddress, 1);
    ASSERT_EQ(cut.size(), 255u + 9u);
    EXPECT_EQ(cut[0], 255);
    EXPECT_EQ(cut[255], 'a');
    EXPECT_EQ(cut[256], 1);
}

}  // namespace
