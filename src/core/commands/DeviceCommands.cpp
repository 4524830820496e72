/*
 * Builds request bytes and parses reply payloads for the device command channel. Each request is
 * its command code byte followed by little-endian fields written by the put helpers. Each parser
 * wraps a typed callback in a ReplyHandler. Parsers with a fixed layout first pass the channel
 * result through check, which turns a SUCCESS with a payload of the wrong length into BAD_PARAM,
 * and then read fields with the little-endian readers. On any failure the callback gets the code
 * with placeholder values: zeros, an empty string or -1.
 */
#include "DeviceCommands.h"

#include <bit>
#include <utility>

namespace sensor::devcmd {

namespace {

// Only the low byte of v is kept; 0x1234 writes 0x34.
void put8(dax::bytearray& out, std::uint64_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
// Low byte first: 0x1234 becomes 34 12.
void put16(dax::bytearray& out, std::uint64_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put32(dax::bytearray& out, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(dax::bytearray& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Walks from the highest byte down, so bytes 34 12 with width 2 give 0x1234. Precondition: at +
// width must not exceed p.size(); the reply handlers below check the length before reading.
std::uint64_t le(const dax::bytearray& p, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[at + static_cast<std::size_t>(i)];
    return v;
}
int u8(const dax::bytearray& p, std::size_t at) { return static_cast<int>(le(p, at, 1)); }
int u16(const dax::bytearray& p, std::size_t at) { return static_cast<int>(le(p, at, 2)); }
// A 32-bit field becomes an int holding the same 32 bits.
int u32(const dax::bytearray& p, std::size_t at) { return static_cast<int>(static_cast<std::uint32_t>(le(p, at, 4))); }
std::uint64_t u64(const dax::bytearray& p, std::size_t at) { return le(p, at, 8); }
// The 8 bytes are taken as the bit pattern of a double, not converted from an integer.
double f64(const dax::bytearray& p, std::size_t at) { return std::bit_cast<double>(le(p, at, 8)); }

// Length rules for check: exactly n bytes, at least n bytes, or no rule.
enum class Size { Exactly, AtLeast, Any };

// The outcome a parser reports: the channel's result unless it is SUCCESS and
// the payload breaks the length rule.
QV_RET_CODE check(QV_RET_CODE r, const dax::bytearray& p, Size rule, std::size_t n) {
    // A failure from the channel passes through unchanged, whatever the payload.
    if (r != QV_RET_CODE::SUCCESS) return r;
    switch (rule) {
    case Size::Exactly: return p.size() == n ? r : QV_RET_CODE::BAD_PARAM;
    case Size::AtLeast: return p.size() >= n ? r : QV_RET_CODE::BAD_PARAM;
    case Size::Any: return r;
    }
    return r;
}

constexpr auto kOk = QV_RET_CODE::SUCCESS;

}  // namespace

// ---- Requests ------------------------------------------------------------

dax::bytearray getterRequest(std::uint8_t code) { return dax::bytearray{code}; }

// value is cut to its low byte; 300 sends 0x2C.
dax::bytearray byteSetterRequest(std::uint8_t code, int value) {
    dax::bytearray out{code};
    put8(out, static_cast<std::uint64_t>(value));
    return out;
}

// Five bytes: the code, then the flags little-endian.
dax::bytearray setDataNotifySwitchRequest(std::uint32_t flags) {
    dax::bytearray out{SET_DATA_NOTIF_SWITCH};
    put32(out, flags);
    return out;
}

dax::bytearray setEmgRawDataConfigRequest(int sampleRate, int channelMask, int dataLength, int resolution,
                                          int extra) {
    dax::bytearray out{SET_EMG_RAWDATA_CONFIG};
    put16(out, static_cast<std::uint64_t>(sampleRate));
    put16(out, static_cast<std::uint64_t>(channelMask));
    put8(out, static_cast<std::uint64_t>(dataLength));
    put8(out, static_cast<std::uint64_t>(resolution));
    // A negative extra omits the byte, giving a 7-byte request instead of 8.
    if (extra >= 0) put8(out, static_cast<std::uint64_t>(extra));
    return out;
}

dax::bytearray setEegConfigRequest(int a, std::uint64_t b, int c, int d) {
    dax::bytearray out{SET_EEG_CONFIG};
    put16(out, static_cast<std::uint64_t>(a));
    // Layout: code, a in 2 bytes, b in 8, c and d in one each: 13 bytes.
    put64(out, b);
    put8(out, static_cast<std::uint64_t>(c));
    put8(out, static_cast<std::uint64_t>(d));
    return out;
}

dax::bytearray setEcgConfigRequest(int a, std::uint64_t b, int c, int d) {
    dax::bytearray out{SET_ECG_CONFIG};
    put16(out, static_cast<std::uint64_t>(a));
    // b goes through put16, so only its low 16 bits are sent; the request is 7 bytes.
    put16(out, b);
    put8(out, static_cast<std::uint64_t>(c));
    put8(out, static_cast<std::uint64_t>(d));
    return out;
}

dax::bytearray setImuConfigRequest(int a, int b, int c) {
    dax::bytearray out{SET_IMU_CONFIG};
    // Layout: code, a in 4 bytes, b in 2, c in 1: 8 bytes.
    put32(out, static_cast<std::uint64_t>(a));
    put16(out, static_cast<std::uint64_t>(b));
    put8(out, static_cast<std::uint64_t>(c));
    return out;
}

dax::bytearray setPpgConfigRequest(int a, int b, int c, int d) {
    dax::bytearray out{SET_PPG_CONFIG};
    put8(out, static_cast<std::uint64_t>(a));
    put16(out, static_cast<std::uint64_t>(b));
    put16(out, static_cast<std::uint64_t>(c));
    put8(out, static_cast<std::uint64_t>(d));
    // Six zero bytes follow the 6 field bytes, making 12 bytes after the code and 13 in all.
    out.insert(out.end(), 6, 0);
    return out;
}

// ---- Parsers -------------------------------------------------------------

std::string versionText(const dax::bytearray& p) {
    // An empty payload reads as "0" and one byte gives its decimal value. Two or more bytes give
    // major.minor from the first two, so 01 05 07 gives "1.5" and later bytes are ignored.
    if (p.empty()) return "0";
    if (p.size() == 1) return std::to_string(p[0]);
    return std::to_string(p[0]) + "." + std::to_string(p[1]);
}

EmgDataCap parseEmgDataCap(const dax::bytearray& p) {
    // Needs at least 6 bytes; emgDataCapParser ensures exactly 6.
    const int a = u16(p, 0), b = u16(p, 2), c = u8(p, 4), d = u8(p, 5);
    EmgDataCap cap;
    // Bytes 4 and 5 both in 1..31 fit five flag bits, so the reply is taken as masks; any other
    // value is taken as a maximum.
    if (c >= 1 && c <= 31 && d >= 1 && d <= 31) {
        // Already masks.
        cap.dataLength = a;
        cap.channelMask = b;
        cap.sampleRateMask = c;
        cap.resolutionMask = d;
        return cap;
    }
    // Maxima: every rate and resolution up to the maximum is supported.
    cap.dataLength = c;
    cap.channelMask = b;
    const int rates[] = {250, 500, 1000, 2000, 4000};
    const int bits[] = {8, 12, 16, 24, 32};
    // Every rate or resolution not above the maximum sets its bit. A maximum rate of 1000 sets
    // bits 0-2 (mask 7), and a 16-bit maximum resolution also gives 7.
    for (int i = 0; i < 5; ++i) {
        if (a >= rates[i]) cap.sampleRateMask |= 1 << i;
        if (d >= bits[i]) cap.resolutionMask |= 1 << i;
    }
    return cap;
}

ReplyHandler statusParser(StatusCallback done) {
    // No payload is read; only the result code is reported.
    return [done = std::move(done)](QV_RET_CODE r, const dax::bytearray&) { done(r); };
}

ReplyHandler featureMapParser(IntCallback done) {
    return [done = std::move(done)](QV_RET_CODE r, const dax::bytearray& p) {
        r = check(r, p, Size::Exactly, 4);
        if (r != kOk) return done(r, 0);
        // The 4 bytes come back as an int with the same bits, so a map with its top bit set reads
        // negative.
        done(r, u32(p, 0));
    };
}

ReplyHandler textParser(TextCallback done) {
    return [done = std::move(done)](QV_RET_CODE r, const dax::bytearray& p) {
        if (r != kOk) return done(r, std::string());
        // No length rule applies: the payload bytes become the text as they are, and an empty
        // payload gives an empty string.
        done(r, std::string(p.begin(), p.end()));
    };
}

ReplyHandler versionTextParser(TextCallback done) {
    return [done = std::move(done)](QV_RET_CODE r, const dax::bytearray& p) {
        if (r != kOk) return done(r, std::string());
        done(r, versionText(p));
    };
}

ReplyHandler batteryLevelParser(IntCallback done) {
    return [done = std::move(done)](QV_RET_CODE r, const dax::bytearray& p) {
        r = check(r, p, Size::Exactly, 1);
        if (r != kOk) return done(r, 0);
        // The byte is read as signed: 0x64 reports 100 and 0xFF reports -1.
        done(r, static_cast<int>(static_cast<std::int8_t>(p[0])));
    };
}

ReplyHandler emgDataCapParser(CapCallback done) {
    return [done = std::move(done)](QV_RET_CODE r, const dax::bytearray& p) {
        r = check(r, p, Size::Exactly, 6);
        if (r != kOk) return done(r, EmgDataCap{});
        done(r, parseEmgDataCap(p));
    };
}

ReplyHandler emgRawDataConfigParser(ConfigByteCallback done) {
    return [done = std::move(done)](QV_RET_CODE r, const dax::bytearray& p) {
        r = check(r, p, Size::AtLeast, 6);
        if (r != kOk) return done(r, 0, 0, 0, 0, -1);
        // A seventh byte, if present, becomes the last value, else -1, matching the optional byte
        // of setEmgRawDataConfigRequest; bytes past the seventh are ignored.
        done(r, u16(p, 0), static_cast<std::uint64_t>(u16(p, 2)), u8(p, 4), u8(p, 5), p.size() > 6 ? u8(p, 6) : -1);
    };
}

ReplyHandler eegConfigParser(ConfigDoubleCallback done) {
    return [done = std::move(done)](QV_RET_CODE r, const dax::bytearray& p) {
        r = check(r, p, Size::Exactly, 20);
        if (r != kOk) return done(r, 0, 0, 0, 0, 0.0);
        // 20 bytes: 2, 8, 1 and 1 byte fields, then a double at 12.
        done(r, u16(p, 0), u64(p, 2), u8(p, 10), u8(p, 11), f64(p, 12));
    };
}

ReplyHandler ecgConfigParser(ConfigDoubleCallback done) {
    return [done = std::move(done)](QV_RET_CODE r, const dax::bytearray& p) {
        r = check(r, p, Size::Exactly, 14);
        if (r != kOk) return done(r, 0, 0, 0, 0, 0.0);
        // 14 bytes: the second field is only 2 bytes here, so the bytes at 4 and 5 and the double
        // at 6 come earlier than in the EEG layout.
        done(r, u16(p, 0), static_cast<std::uint64_t>(u16(p, 2)), u8(p, 4), u8(p, 5), f64(p, 6));
    };
}

ReplyHandler fourBytesParser(Int4Callback done) {
    return [done = std::move(done)](QV_RET_CODE r, const dax::bytearray& p) {
        r = check(r, p, Size::Exactly, 4);
        if (r != kOk) return done(r, 0, 0, 0, 0);
        done(r, u8(p, 0), u8(p, 1), u8(p, 2), u8(p, 3));
    };
}

ReplyHandler imuCapParser(Int3Callback done) {
    return [done = std::move(done)](QV_RET_CODE r, const dax::bytearray& p) {
        r = check(r, p, Size::AtLeast, 7);
        if (r != kOk) return done(r, 0, 0, 0);
        // Only the first 7 bytes are read; any beyond are ignored.
        done(r, u32(p, 0), u16(p, 4), u8(p, 6));
    };
}

ReplyHandler imuConfigParser(ImuConfigCallback done) {
    return [done = std::move(done)](QV_RET_CODE r, const dax::bytearray& p) {
        // 23 bytes: u32 at 0, u16 at 4, u8 at 6, then doubles at 7 and 15.
        r = check(r, p, Size::Exactly, 23);
        if (r != kOk) return done(r, 0, 0, 0, 0.0, 0.0);
        // The u16 at 4 comes first, then the u32 at 0.
        done(r, u16(p, 4), u32(p, 0), u8(p, 6), f64(p, 7), f64(p, 15));
    };
}

ReplyHandler ppgCapParser(Int4Callback done) {
    return [done = std::move(done)](QV_RET_CODE r, const dax::bytearray& p) {
        r = check(r, p, Size::AtLeast, 12);
        if (r != kOk) return done(r, 0, 0, 0, 0);
        // At least 12 bytes are required, though only bytes 0-9 are read.
        done(r, u32(p, 0), u32(p, 4), u8(p, 8), u8(p, 9));
    };
}

ReplyHandler ppgConfigParser(Int4Callback done) {
    return [done = std::move(done)](QV_RET_CODE r, const dax::bytearray& p) {
        r = check(r, p, Size::AtLeast, 12);
        if (r != kOk) return done(r, 0, 0, 0, 0);
        // Same 12-byte minimum, read as u8, u16 at 1, u16 at 3 and u8 at 5. This is the field
        // order of the 12 bytes after the code in setPpgConfigRequest.
        done(r, u8(p, 0), u16(p, 1), u16(p, 3), u8(p, 5));
    };
}

ReplyHandler queryB8Parser(Int3Callback done) {
    return [done = std::move(done)](QV_RET_CODE r, const dax::bytearray& p) {
        r = check(r, p, Size::AtLeast, 7);
        if (r != kOk) return done(r, 0, 0, 0);
        // Reads a u16 at 0, a u32 at 2 and a u8 at 6; bytes past the seventh are ignored.
        done(r, u16(p, 0), u32(p, 2), u8(p, 6));
    };
}

}  // namespace sensor::devcmd
