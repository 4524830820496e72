#pragma once
// Test-side view of a virtual sensor: connects and subscribes like a host,
// and reads what comes back with its own frame parser and checks, written
// independently of the firmware's code.
#include "SensorFirmware.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace simtest {

using sim::Bytes;

// CRC-8, poly 0x07, init 0 (table-free, MSB first).
inline std::uint8_t refCrc8(const std::uint8_t* p, std::size_t n)
{
    unsigned crc = 0;
    while (n--) {
        crc ^= *p++;
        for (int i = 0; i < 8; ++i)
            crc = ((crc << 1) ^ ((crc & 0x80) ? 0x07 : 0)) & 0xFF;
    }
    return static_cast<std::uint8_t>(crc);
}

// CRC-16/MODBUS: reflected poly 0xA001, init 0xFFFF.
inline std::uint16_t refCrc16(const std::uint8_t* p, std::size_t n)
{
    unsigned crc = 0xFFFF;
    while (n--) {
        crc ^= *p++;
        for (int i = 0; i < 8; ++i)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xA001 : 0);
    }
    return static_cast<std::uint16_t>(crc);
}

struct Frame {
    std::uint8_t start = 0; // 0x55 data, 0xAA reply
    Bytes payload;
    bool checkOk = true;
};

// Cuts a byte stream into frames: start byte, length, payload, check bytes
// (2 for CRC-16, 1 for CRC-8). Bytes outside frames are counted as skipped.
class FrameReader {
public:
    explicit FrameReader(bool crc16) : crc16_(crc16) {}
    void feed(const Bytes& bytes)
    {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        const std::size_t checkLen = crc16_ ? 2 : 1;
        std::size_t p = 0;
        while (p < buffer_.size()) {
            std::uint8_t b = buffer_[p];
            bool start = b == 0x55 || (crc16_ && b == 0xAA);
            if (!start) {
                ++skipped;
                ++p;
                continue;
            }
            if (p + 1 >= buffer_.size())
                break;
            std::size_t len = buffer_[p + 1];
            if (p + 2 + len + checkLen > buffer_.size())
                break;
            Frame f;
            f.start = b;
            f.payload.assign(buffer_.begin() + static_cast<long>(p + 2), buffer_.begin() + static_cast<long>(p + 2 + len));
            const std::uint8_t* check = &buffer_[p + 2 + len];
            if (crc16_) {
                std::uint16_t c = refCrc16(f.payload.data(), f.payload.size());
                f.checkOk = check[0] == (c >> 8) && check[1] == (c & 0xFF);
            } else {
                f.checkOk = check[0] == refCrc8(f.payload.data(), f.payload.size());
            }
            frames.push_back(std::move(f));
            p += 2 + len + checkLen;
        }
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(p));
    }
    std::size_t pending() const { return buffer_.size(); }

    std::vector<Frame> frames;
    std::size_t skipped = 0;

private:
    bool crc16_;
    Bytes buffer_;
};

struct Reply {
    std::uint8_t status = 0;
    std::uint8_t code = 0;
    Bytes payload;
    std::uint64_t timeUs = 0;
};

struct Packet {
    Bytes bytes;
    std::uint64_t timeUs = 0;
    std::uint8_t type() const { return bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0] & 0x7F); }
};

// Connects like the host of the model's family and sorts everything the
// firmware emits into replies and data packets.
class Host {
public:
    explicit Host(const sim::SensorModel& model, std::uint64_t seed = 7)
        : fw(model, seed), commandFamily(model.gatt == sim::GattFamily::Command), reader(commandFamily)
    {
    }

    void connect()
    {
        fw.connect();
        // As the host does at connect time: the command family subscribes its
        // data characteristic, the subscription family its command characteristic.
        fw.setSubscribed(commandFamily ? sim::Characteristic::Data : sim::Characteristic::Command, true);
        collect();
    }

    void send(const Bytes& request)
    {
        fw.write(sim::Characteristic::Command, request);
        collect();
    }

    // Sends and returns the one reply it expects right away.
    Reply ask(const Bytes& request)
    {
        std::size_t before = replies.size();
        send(request);
        EXPECT_EQ(replies.size(), before + 1) << "no single reply to 0x" << std::hex << int(request[0]);
        return replies.size() > before ? replies[before] : Reply{};
    }

    void step(std::uint64_t ms)
    {
        fw.advanceMs(ms);
        collect();
    }

    // Starts streaming the family's way (mask only for the command family).
    void start(std::uint32_t mask)
    {
        if (commandFamily) {
            ask(maskCommand(mask));
        } else {
            fw.setSubscribed(sim::Characteristic::Data, true);
            collect();
        }
    }

    void stop()
    {
        if (commandFamily)
            ask(maskCommand(0));
        else {
            fw.setSubscribed(sim::Characteristic::Data, false);
            collect();
        }
    }

    static Bytes maskCommand(std::uint32_t mask)
    {
        return {0x4F, std::uint8_t(mask), std::uint8_t(mask >> 8), std::uint8_t(mask >> 16), std::uint8_t(mask >> 24)};
    }

    void collect()
    {
        for (auto& e : fw.drain()) {
            emissions.push_back(e);
            if (e.kind == sim::Emission::Kind::LinkDrop) {
                ++linkDrops;
                continue;
            }
            if (e.characteristic == sim::Characteristic::Command) {
                ASSERT_FALSE(commandFamily) << "command family answers in its data stream";
                addReply(e.bytes, e.timeUs);
                continue;
            }
            ++dataNotifications;
            if (commandFamily || framed()) {
                std::size_t before = reader.frames.size();
                reader.feed(e.bytes);
                for (std::size_t i = before; i < reader.frames.size(); ++i) {
                    const Frame& f = reader.frames[i];
                    if (!f.checkOk) {
                        ++badFrames;
                        continue;
                    }
                    if (f.start == 0xAA)
                        addReply(f.payload, e.timeUs);
                    else
                        packets.push_back({f.payload, e.timeUs});
                }
            } else {
                packets.push_back({e.bytes, e.timeUs});
            }
        }
    }

    bool framed() const { return commandFamily || fw.framedData(); }

    std::vector<Packet> packetsOf(std::uint8_t type) const
    {
        std::vector<Packet> out;
        for (const auto& p : packets)
            if (p.type() == type)
                out.push_back(p);
        return out;
    }

    static std::uint32_t indexOf(const Packet& p, int width)
    {
        return width == 1 ? p.bytes.at(1) : (p.bytes.at(1) | (p.bytes.at(2) << 8));
    }

    sim::SensorFirmware fw;
    bool commandFamily;
    FrameReader reader;
    std::vector<sim::Emission> emissions;
    std::vector<Reply> replies;
    std::vector<Packet> packets;
    std::size_t badFrames = 0;
    std::size_t linkDrops = 0;
    std::size_t dataNotifications = 0;

private:
    void addReply(const Bytes& b, std::uint64_t t)
    {
        Reply r;
        r.timeUs = t;
        if (b.size() >= 1)
            r.status = b[0];
        if (b.size() >= 2)
            r.code = b[1];
        if (b.size() > 2)
            r.payload.assign(b.begin() + 2, b.end());
        replies.push_back(std::move(r));
    }
};

inline std::uint64_t le(const Bytes& b, std::size_t at, int width)
{
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        v |= std::uint64_t(b.at(at + i)) << (8 * i);
    return v;
}

inline double f64At(const Bytes& b, std::size_t at)
{
    std::uint64_t bits = le(b, at, 8);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Bytes per sample of a host sample-format code.
inline int bytesPer(int format)
{
    switch (format) {
    case 7: case 8: return 1;
    case 24: return 3;
    case 31: case 32: case 33: return 4;
    default: return 2;
    }
}

// Channels enabled in a channel mask.
inline int bitsSet(std::uint64_t v)
{
    int n = 0;
    for (; v; v &= v - 1)
        ++n;
    return n;
}

} // namespace simtest
