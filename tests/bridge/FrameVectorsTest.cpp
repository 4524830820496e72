// The shared frame vectors, as the engine's side encodes them, decoded by the
// bridge: result payloads into return codes, outputs and error texts, and the
// WRITE_STAMP payload the bridge builds itself.
#include "LastError.h"
#include "ResultDecoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Decodes two hex digits at a time, so "4142" gives {0x41, 0x42}; "-" marks an empty field, and a
// lone trailing digit is dropped because the loop needs both digits of a pair.
Bytes fromHex(const std::string& text) {
    Bytes out;
    if (text == "-") return out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Fields that carry text are stored as hex, so names and error texts with spaces survive the
// whitespace split in loadVectors.
std::string textOf(const std::string& hex) {
    const Bytes bytes = fromHex(hex);
    return {bytes.begin(), bytes.end()};
}

// Reads one vector per line from the file named by BRIDGE_FRAME_VECTORS, splits it on whitespace,
// and splits each field at its first '='; blank lines give empty maps, which are dropped, and a
// missing file gives no vectors at all.
std::vector<std::map<std::string, std::string>> loadVectors() {
    std::ifstream in(BRIDGE_FRAME_VECTORS);
    std::vector<std::map<std::string, std::string>> vectors;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::map<std::string, std::string> vector;
        std::string field;
        while (fields >> field) {
            const auto eq = field.find('=');
            vector[field.substr(0, eq)] = field.substr(eq + 1);
        }
        if (!vector.empty()) vectors.push_back(vector);
    }
    return vectors;
}

TEST(FrameVectors, ResultPayloadsDecodeToTheirFields) {
    const auto vectors = loadVectors();
    // An empty list fails here, so an unreadable file cannot pass as a run with nothing to check.
    ASSERT_FALSE(vectors.empty()) << "no vectors in " << BRIDGE_FRAME_VECTORS;
    int decoded = 0;
    for (const auto& v : vectors) {
        SCOPED_TRACE(textOf(v.at("name")));
        // at() throws for a missing key, so every vector must carry all of name, kind, payload,
        // ok, out, error and stamp, even where its kind ignores some of them.
        const int kind = std::stoi(v.at("kind"));
        const Bytes payload = fromHex(v.at("payload"));
        const int ok = std::stoi(v.at("ok"));
        const Bytes out = fromHex(v.at("out"));
        const std::string error = textOf(v.at("error"));
        const std::uint64_t stamp = std::stoull(v.at("stamp"));
        // Resetting to a known text before each vector shows whether the decoder wrote last_error
        // or left it alone.
        brenix::last_error() = "untouched";
        if (kind == 34) {
            std::uint16_t mtu = 0;
            // The capacity is passed in len; on success len becomes the output size, and only that
            // many bytes are compared with out.
            Bytes buffer(1024);
            int len = static_cast<int>(buffer.size());
            EXPECT_EQ(brenix::parse_connect_result(payload, &mtu, buffer.data(), &len), ok);
            if (ok) {
                EXPECT_EQ(mtu, std::stoi(v.at("mtu")));
                EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + len), out);
            } else {
                EXPECT_EQ(brenix::last_error(), error);
            }
        } else if (kind == 53) {
            Bytes buffer(1024);
            int len = static_cast<int>(buffer.size());
            EXPECT_EQ(brenix::parse_read_result(payload, buffer.data(), &len), ok);
            if (ok) {
                EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + len), out);
            } else {
                // Read failures are checked against this fixed text rather than the vector's error
                // field.
                EXPECT_EQ(brenix::last_error(), "read failed");
            }
        } else if (kind == 54) {
            // got starts at 1 so a decoder that never writes it shows up; it must equal the
            // vector's stamp whether or not the decode succeeded.
            std::uint64_t got = 1;
            EXPECT_EQ(brenix::parse_cmd_result(payload, &got), ok);
            EXPECT_EQ(got, stamp);
            if (!ok) {
                EXPECT_EQ(brenix::last_error(), error);
            }
        } else if (kind == 124) {
            // This kind runs the other way: out holds the address bytes, and payload is the
            // encoding make_write_stamp must produce.
            const Bytes address = out;
            EXPECT_EQ(brenix::make_write_stamp(std::string(address.begin(), address.end()), stamp), payload);
        } else {
            // Unknown kinds are skipped and not counted.
            continue;
        }
        ++decoded;
    }
    // Requiring at least four decoded vectors means a file whose kinds all fall through still
    // fails.
    EXPECT_GE(decoded, 4);
}

}  // namespace
