/*
 * Checks FrameReader, which reads little-endian integers and length-prefixed strings from a byte
 * payload, and read_scan_devices, which decodes scan records with it. The tests fix what happens
 * when a read asks for more than is left: it yields the bytes that remain, integers are
 * zero-padded, and nothing is read past the end.
 */
#include <gtest/gtest.h>

#include "FrameReader.h"
#include "FrameTypes.h"

using SensorBLE::FrameReader;

namespace {

TEST(FrameReader, ReadsPastTheEndYieldWhatIsLeft) {
    {
        // The length byte says 5, but only two bytes follow it.
        FrameReader r({0x05, 0x61, 0x62});
        EXPECT_EQ(r.read_str(), "");  // longer than what is left: empty, rest consumed
        EXPECT_EQ(r.remaining(), 0u);
        EXPECT_EQ(r.read_u8(), 0);
    }
    {
        FrameReader r({0x01, 0x02});
        EXPECT_EQ(r.read_bytes(5), std::vector<std::uint8_t>({0x01, 0x02}));
    }
    {
        FrameReader r({0x34});
        // One byte of a u16 fills the low byte, and the missing high byte reads as zero.
        EXPECT_EQ(r.read_u16(), 0x0034);
    }
    {
        FrameReader r({0x01, 0x02, 0x03});
        // The read is little-endian: bytes 01 02 03 give 0x030201, and the absent fourth byte
        // counts as zero.
        EXPECT_EQ(r.read_u32(), 0x030201u);
    }
    {
        FrameReader r({0x34, 0x12, 0x78, 0x56, 0x01, 0x00, 0x00, 0x00, 0x02});
        EXPECT_EQ(r.read_u64(), 0x0000000156781234ull);
        EXPECT_EQ(r.read_str(), "");  // a length byte with nothing after it
    }
    {
        // A PackedBytes block longer than the rest yields the rest.
        FrameReader r({0x10, 0x00, 0xAA, 0xBB});
        // The two-byte length 10 00 asks for 16 bytes, but only AA BB follow.
        EXPECT_EQ(r.read_packed_bytes(), dax::bytearray({0xAA, 0xBB}));
    }
    {
        FrameReader r(nullptr, 0);
        EXPECT_EQ(r.read_str(), "");
        EXPECT_EQ(r.read_f32(), 0.0f);
    }
}

TEST(FrameReader, ScanResultRecords) {
    // Each record holds a length-prefixed address, then a signed 16-bit little-endian RSSI (C4 FF
    // is 0xFFC4, which is -60), then a length-prefixed name, then a one-byte UUID count followed
    // by that many length-prefixed UUIDs.
    const std::vector<std::uint8_t> payload{0x02, 0x00,                                  // two devices
                                            0x02, 'A',  'B',  0xC4, 0xFF, 0x01, 'n', 0x01, 0x01, 'u',  // -60 dBm
                                            0x01, 'C',  0x00, 0x80, 0x00, 0x00};         // -32768, no name
    FrameReader reader(payload);
    const auto devices = SensorBLE::read_scan_devices(reader);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].address, "AB");
    EXPECT_EQ(devices[0].rssi, -60);
    EXPECT_EQ(devices[0].name, "n");
    EXPECT_EQ(devices[0].service_uuids, std::vector<std::string>{"u"});
    EXPECT_EQ(devices[1].rssi, -32768);
    EXPECT_TRUE(devices[1].service_uuids.empty());
}

TEST(FrameReader, ACountBeyondThePayloadMakesNoDevicesOutOfNothing) {
    // A broken engine's count: one record present, 65535 claimed.
    FrameReader reader({0xFF, 0xFF, 0x01, 'A', 0x00, 0x00, 0x00, 0x00});
    // The decoder stops when the payload runs out, rather than making the other 65534 claimed
    // records.
    const auto devices = SensorBLE::read_scan_devices(reader);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].address, "A");
}

}  // namespace
