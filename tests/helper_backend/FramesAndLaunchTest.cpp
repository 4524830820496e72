// The pieces of the helper road that need no helper: frame extraction against
// the shared vectors, the payload writer, the configuration token, and how the
// helper program is found (overrides only as absolute paths to real files).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "FrameWriter.h"
#include "HelperProcess.h"
#include "Logging.h"
#include "PipeFrame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using SensorBLE::HelperProcess;

// Reads the text two hex digits at a time, so "0a41" gives {0x0a, 0x41}; a trailing lone digit is
// dropped because a byte is taken only while two digits remain.
Bytes hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// "-", or pieces "HEX" / "HEX*COUNT" joined by "+".
Bytes expand(const std::string& spec) {
    // Example: "00*3+0102*2" gives 00 00 00 01 02 01 02.
    Bytes out;
    if (spec == "-") return out;
    std::stringstream pieces(spec);
    std::string piece;
    while (std::getline(pieces, piece, '+')) {
        const auto star = piece.find('*');
        const Bytes bytes = hex(piece.substr(0, star));
        // Without a star, substr(0, npos) above took the whole piece and the count is one.
        const std::size_t count = star == std::string::npos ? 1 : std::stoul(piece.substr(star + 1));
        // A single byte can use the fill form of insert; longer pieces are repeated whole.
        if (bytes.size() == 1) {
            out.insert(out.end(), count, bytes[0]);
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator)) parts.push_back(part);
    return parts;
}

// Each line of the vector file is one case: space-separated key=value items with a hex-coded name,
// "reads" chunks split by '|', expected "frames" as "type:spec" split by ',' (or "-" for none),
// and the "rest" left in the buffer.
TEST(PipeFrames, ExtractionFollowsTheSharedVectors) {
    std::ifstream file(PIPE_VECTORS);
    ASSERT_TRUE(file) << "the shared vectors were not converted";
    std::string line;
    int cases = 0;
    // The buffer and results start fresh for every line, so no case sees another's leftovers.
    while (std::getline(file, line)) {
        std::map<std::string, std::string> fields;
        for (const auto& item : split(line, ' ')) {
            const auto eq = item.find('=');
            fields[item.substr(0, eq)] = item.substr(eq + 1);
        }
        const Bytes name = hex(fields["name"]);
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        Bytes buffer;
        std::vector<std::pair<int, Bytes>> got;
        std::uint8_t type = 0;
        Bytes payload;
        // Chunks arrive one at a time, like separate pipe reads, and extraction is retried after
        // each one because a single read can complete several frames or only part of one.
        for (const auto& read : split(fields["reads"], '|')) {
            const Bytes chunk = expand(read);
            buffer.insert(buffer.end(), chunk.begin(), chunk.end());
            while (SensorBLE::extract_pipe_frame(buffer, type, payload)) got.emplace_back(type, payload);
        }
        std::vector<std::pair<int, Bytes>> expected;
        if (fields["frames"] != "-")
            for (const auto& frame : split(fields["frames"], ',')) {
                const auto colon = frame.find(':');
                expected.emplace_back(std::stoi(frame.substr(0, colon)), expand(frame.substr(colon + 1)));
            }
        // Frames are compared as (type, payload) pairs, in order.
        EXPECT_EQ(got, expected);
        // The bytes left over are what a later read would have to complete.
        EXPECT_EQ(buffer, expand(fields["rest"]));
        ++cases;
    }
    // A lower bound, so an empty or cut file fails instead of passing with nothing checked.
    EXPECT_GE(cases, 7);
}

TEST(PipeFrames, EncodeWrapsThePayloadAndRefusesWhatNoLengthCanSay) {
    // The frame is a 4-byte little-endian length that counts the type byte plus the payload (1 + 2
    // = 3), then the type, then the payload.
    EXPECT_EQ(SensorBLE::encode_pipe_frame(35, {0x01, 0x41}), (Bytes{3, 0, 0, 0, 35, 0x01, 0x41}));
    // An empty payload still gives a length of 1, for the type byte.
    EXPECT_EQ(SensorBLE::encode_pipe_frame(127, {}), (Bytes{1, 0, 0, 0, 127}));
    // Already a payload of kMaxPipeFrameLength bytes is refused, and the refusal is an empty
    // vector rather than a shortened frame.
    EXPECT_TRUE(SensorBLE::encode_pipe_frame(3, Bytes(SensorBLE::kMaxPipeFrameLength, 0)).empty());
}

TEST(FrameWriter, WritesLittleEndianFieldsCutsTextsAndRefusesLongValues) {
    SensorBLE::FrameWriter writer;
    writer.put_u8(1).put_u16(0x1234).put_u32(0xA1B2C3D4).put_str("ab");
    // Multi-byte values are stored low byte first (0x1234 as 34 12), and a string takes a one-byte
    // length before its characters.
    EXPECT_EQ(writer.bytes(), (Bytes{1, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 2, 'a', 'b'}));

    SensorBLE::FrameWriter text;
    // 300 characters cannot fit a one-byte length, so only the first 255 are written after a
    // length of 255: 256 bytes in all.
    text.put_str(std::string(300, 'x'));
    ASSERT_EQ(text.bytes().size(), 256u);
    EXPECT_EQ(text.bytes()[0], 255);

    SensorBLE::FrameWriter value;
    // Packed bytes take a 2-byte length, so 0xFFFF is the largest accepted value, written as
    // 0xFFFF + 2 bytes.
    EXPECT_TRUE(value.put_packed_bytes(Bytes(0xFFFF, 7)));
    EXPECT_EQ(value.bytes().size(), 0xFFFFu + 2);
    SensorBLE::FrameWriter refused;
    // One byte more cannot be stated in 16 bits: false, and nothing is written.
    EXPECT_FALSE(refused.put_packed_bytes(Bytes(0x10000, 7)));
    EXPECT_TRUE(refused.bytes().empty()) << "a value too long is refused, never cut";
}

// -- the configuration token ------------------------------------------------------------

std::string unscramble(const std::string& digits, const std::string& key) {
    // Each pair of hex digits is one byte XORed with the key character at the same position, the
    // key repeating from its start.
    std::string text;
    for (std::size_t i = 0; i * 2 < digits.size(); ++i)
        text.push_back(static_cast<char>(std::stoi(digits.substr(i * 2, 2), nullptr, 16) ^ key[i % key.size()]));
    return text;
}

TEST(ConfigToken, CarriesTheLogLevelUnderTheKeySetting) {
    auto& log = SensorBLE::Logging::Logger::get();
    // The logger is shared by the whole process, so its level is saved here and put back for the
    // tests that follow.
    const auto before = log.level();
    ::unsetenv("TRIVOX_QUASSET_KEY");
    // With the variable unset, config_key gives its own key rather than an override.
    const std::string key = HelperProcess::config_key();
    EXPECT_EQ(key.size(), 17u);

    log.set_level(SensorBLE::Logging::Level::INFO);
    const std::string info = HelperProcess::config_token();
    log.set_level(SensorBLE::Logging::Level::DEBUG);
    const std::string debug = HelperProcess::config_token();
    log.set_level(before);

    // "level=info;" has 11 characters, two hex digits each, plus the 4-character "--x=": 26;
    // "level=debug;" gives 24 + 4 = 28.
    EXPECT_EQ(info.size(), 26u);
    EXPECT_EQ(debug.size(), 28u);
    for (const auto& token : {info, debug}) {
        // rfind with position 0 checks only for a match at the start, which makes this a
        // starts-with test.
        EXPECT_EQ(token.rfind("--x=", 0), 0u);
        // After the prefix only lowercase hex digits may follow.
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    }
    EXPECT_EQ(unscramble(info.substr(4), key), "level=info;");
    EXPECT_EQ(unscramble(debug.substr(4), key), "level=debug;");

    ::setenv("TRIVOX_QUASSET_KEY", "k", 1);
    // With TRIVOX_QUASSET_KEY set, its value becomes the key; the expected text XORs each
    // character with 'k' and prints it as two lowercase hex digits, without the "--x=" prefix that
    // config_token adds.
    EXPECT_EQ(HelperProcess::scramble_config("level=info;"), [] {
        std::string out;
        char digits[3];
        for (char c : std::string("level=info;")) {
            std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c ^ 'k'));
            out += digits;
        }
        return out;
    }());
    ::unsetenv("TRIVOX_QUASSET_KEY");
}

// -- finding the helper program ------------------------------------------------------------

class Resolution : public ::testing::Test {
protected:
    // Each test gets its own temporary folder, and the three overrides are cleared so that neither
    // the environment nor an earlier test steers resolution.
    void SetUp() override {
        char dir[] = "/tmp/helper_resolve_XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        for (const char* name : {"TRIVOX_QUASSET_EXE", "TRIVOX_QUASSET_SCRIPT", "TRIVOX_QUASSET_PYTHON"})
            ::unsetenv(name);
    }
    // Files are unlinked before rmdir because rmdir removes only empty folders.
    void TearDown() override {
        for (const auto& path : files_) ::unlink(path.c_str());
        ::rmdir(dir_.c_str());
        for (const char* name : {"TRIVOX_QUASSET_EXE", "TRIVOX_QUASSET_SCRIPT", "TRIVOX_QUASSET_PYTHON"})
            ::unsetenv(name);
    }
    // Creates a one-line shell script with the given mode and records it for TearDown.
    std::string file(const std::string& name, mode_t mode) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(Resolution, OverridesCountOnlyAsAbsolutePathsToRealFiles) {
    const std::string program = file("morvek", 0755);
    const std::string plain = file("plain", 0644);
    struct Case {
        const char* what;
        std::string value;
        bool used;
    } cases[] = {
        {"an executable file", program, true},
        {"a relative path", "morvek", false},
        {"a missing file", dir_ + "/missing", false},
        {"a file without the execute bit", plain, false},
        {"a folder", dir_, false},
        {"1024 characters", "/" + std::string(1023, 'a'), false},
    };
    // The executable override decides both what is resolved and whether the helper counts as
    // available.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::setenv("TRIVOX_QUASSET_EXE", c.value.c_str(), 1);
        // A refused override yields an empty string, not the given value.
        EXPECT_EQ(HelperProcess::resolve_executable(), c.used ? c.value : std::string());
        EXPECT_EQ(HelperProcess::available(), c.used);
    }
    // The script needs no execute bit; the interpreter does.
    ::setenv("TRIVOX_QUASSET_SCRIPT", plain.c_str(), 1);
    EXPECT_EQ(HelperProcess::resolve_script(), plain);
    ::setenv("TRIVOX_QUASSET_PYTHON", plain.c_str(), 1);
    EXPECT_NE(HelperProcess::resolve_python(), plain);
}

// The fixture sets no timings, so the announcement waits checked here are the ones launch_plan
// gives by itself.
TEST_F(Resolution, TheExecutableFormWinsAndWaitsLongerThanTheScriptForm) {
    const std::string program = file("morvek", 0755);
    const std::string python = file("python", 0755);
    const std::string script = file("quasset.py", 0644);
    ::setenv("TRIVOX_QUASSET_PYTHON", python.c_str(), 1);
    ::setenv("TRIVOX_QUASSET_SCRIPT", script.c_str(), 1);

    // With only the interpreter and script set, the plan runs the interpreter with the script,
    // then the token.
    auto plan = HelperProcess::launch_plan();
    ASSERT_EQ(plan.argv.size(), 3u);
    EXPECT_EQ(plan.argv[0], python);
    EXPECT_EQ(plan.argv[1], script);
    EXPECT_EQ(plan.argv[2], HelperProcess::config_token());
    EXPECT_EQ(plan.announce_ms, 15000);
    EXPECT_FALSE(HelperProcess::available()) << "the script form alone does not make the helper available";

    ::setenv("TRIVOX_QUASSET_EXE", program.c_str(), 1);
    // Once an executable is set it is used instead of the interpreter and script, which stay set.
    plan = HelperProcess::launch_plan();
    EXPECT_EQ(plan.argv, (std::vector<std::string>{program, HelperProcess::config_token()}));
    EXPECT_EQ(plan.announce_ms, 30000);
    EXPECT_TRUE(plan.executable_form);
}

TEST_F(Resolution, NothingIsSearchedOnThePath) {
    // The test executable's folder has neither morvek nor helper/quasset.py.
    ::setenv("TRIVOX_QUASSET_PYTHON", "python3", 1);
    EXPECT_TRUE(HelperProcess::resolve_executable().empty());
    EXPECT_NE(HelperProcess::resolve_python(), "python3");
    EXPECT_TRUE(HelperProcess::launch_plan().argv.empty());
    // With nothing resolved the plan is empty, and start fails rather than launching something.
    EXPECT_FALSE(HelperProcess::instance().start());
}

TEST_F(Resolution, TheDefaultInterpreterIsTheVenvBesideTheLibrary) {
    // interpreter_in looks for sensor/venv/bin/python under the given folder; an empty folder
    // gives no interpreter at all.
    EXPECT_EQ(HelperProcess::interpreter_in(dir_), "") << "no venv beside the library: no interpreter";
    EXPECT_EQ(HelperProcess::interpreter_in(""), "");
    const char* folders[] = {"/sensor", "/sensor/venv", "/sensor/venv/bin"};
    // Folders are made parent first and removed in reverse below, since rmdir needs them empty;
    // TearDown removes only dir_ itself.
    for (const char* folder : folders) ASSERT_EQ(::mkdir((dir_ + folder).c_str(), 0700), 0);
    const std::string python = file("sensor/venv/bin/python", 0755);
    EXPECT_EQ(HelperProcess::interpreter_in(dir_), python);
    ::chmod(python.c_str(), 0644);
    EXPECT_EQ(HelperProcess::interpreter_in(dir_), "") << "an interpreter must be executable";
    ::unlink(python.c_str());
    for (int i = 2; i >= 0; --i) ::rmdir((dir_ + folders[i]).c_str());
}

// "/libsensor.so" gives "" as well: a library at the root yields no folder.
TEST(ModuleFolder, OnlyAnAbsoluteLoadedNameGivesAFolder) {
    // A relative name would be read against whatever the working directory
    // is when the helper is looked for: no folder at all.
    const struct {
        const char* loaded;
        const char* folder;
    } cases[] = {
        {"/opt/sensor/lib/libsensor.so", "/opt/sensor/lib"},
        {"/libsensor.so", ""},
        {"libsensor.so", ""},
        {"./libsensor.so", ""},
        {"build/libsensor.so", ""},
        {"../lib/libsensor.so", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loaded);
        EXPECT_EQ(HelperProcess::folder_of(c.loaded), c.folder);
    }
}

}  // namespace
