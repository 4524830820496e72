// Where the bridge looks for its runtime: the home, the runtime library in it
// and the module search paths, on throw-away folders (no runtime is started).
#include "BridgeState.h"
#include "LastError.h"
#include "RuntimeStartup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder from mkdtemp, which rewrites the X's of pattern in place, and
// starts with TRIVOX_BUMBLE_RUNTIME unset.
class RuntimeHome : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "brenix_home_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        unsetenv("TRIVOX_BUMBLE_RUNTIME");
    }
    void TearDown() override {
        // The event callback is cleared because a test installs it with a pointer to its own local
        // vector.
        fs::remove_all(home_);
        brenix::set_event_callback(nullptr, nullptr);
    }
    // Creates any parent folders first, then writes a one-byte file.
    void file(const std::string& name) {
        fs::create_directories((fs::path(home_) / name).parent_path());
        std::ofstream(fs::path(home_) / name) << "x";
    }
    void folder(const std::string& name) { fs::create_directories(fs::path(home_) / name); }

    std::string home_;
};

// Names come back relative to home, and "" means none was found. A versioned library beats
// libpython3.so, a folder with a library's name is skipped, and python3.11 is not a library.
TEST_F(RuntimeHome, TheVersionedRuntimeLibraryWins) {
    EXPECT_EQ(brenix::choose_runtime_library(home_), "");
    file("libpython3.so");
    EXPECT_EQ(brenix::choose_runtime_library(home_), "libpython3.so");
    folder("libpython3.12.so");  // a folder is never the library
    file("libpython3.11.so.1.0");
    file("python3.11");
    EXPECT_EQ(brenix::choose_runtime_library(home_), "libpython3.11.so.1.0");
}

TEST_F(RuntimeHome, SearchPathsThatExistInOrder) {
    // With nothing in home, the list holds only home itself.
    EXPECT_EQ(brenix::runtime_search_paths(home_, {3, 11}), std::vector<std::string>{home_});
    folder("lib/python3.11/lib-dynload");
    folder("lib/python3.11/site-packages");
    folder("Lib/site-packages");
    folder("DLLs");
    file("python311.zip");
    folder("lib/python3.12");  // another version's folder is not ours
    // The expected order is fixed. Lib is listed because creating Lib/site-packages made it, and
    // lib/python3.12 is left out because the version asked for is 3.11.
    const std::vector<std::string> expected{home_,
                                            home_ + "/python311.zip",
                                            home_ + "/Lib",
                                            home_ + "/DLLs",
                                            home_ + "/lib/python3.11",
                                            home_ + "/lib/python3.11/lib-dynload",
                                            home_ + "/Lib/site-packages",
                                            home_ + "/lib/python3.11/site-packages"};
    EXPECT_EQ(brenix::runtime_search_paths(home_, {3, 11}), expected);
    // A home given with a trailing separator gets no second one.
    EXPECT_EQ(brenix::runtime_search_paths(home_ + "/", {3, 11})[1], home_ + "/python311.zip");
    // An empty base yields the second part alone.
    EXPECT_EQ(brenix::join_path("", "Lib"), "Lib");
}

TEST_F(RuntimeHome, OverridesMustBeAbsoluteFoldersAndAreLoggedAsWarnings) {
    std::vector<std::string> lines;
    // Collects the text of each type-125 event into lines through the user pointer.
    brenix::set_event_callback(
        [](int32_t type, const uint8_t* payload, uint32_t length, void* user) {
            if (type == 125) static_cast<std::vector<std::string>*>(user)->emplace_back(payload, payload + length);
        },
        &lines);
    // An absolute folder that exists is taken as is, and one warning names it.
    EXPECT_EQ(brenix::resolve_runtime_home(home_.c_str()), home_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "WARNING embedded runtime home taken from the caller: " + home_);

    // Relative and nonexistent paths are refused; the rfind at 0 checks that last_error starts
    // with the message followed by the path.
    for (const char* refused : {"bumble_runtime", "./bumble_runtime", "/nonexistent/bumble_runtime"}) {
        SCOPED_TRACE(refused);
        brenix::last_error().clear();
        EXPECT_FALSE(brenix::resolve_runtime_home(refused).has_value());
        EXPECT_EQ(brenix::last_error().rfind(std::string("embedded runtime not found: ") + refused, 0), 0u);
    }

    setenv("TRIVOX_BUMBLE_RUNTIME", home_.c_str(), 1);
    // A null and an empty argument both fall through to the environment variable.
    EXPECT_EQ(brenix::resolve_runtime_home(nullptr), home_);
    EXPECT_EQ(brenix::resolve_runtime_home(""), home_);
    EXPECT_EQ(lines.back(), "WARNING embedded runtime home taken from TRIVOX_BUMBLE_RUNTIME: " + home_);
    setenv("TRIVOX_BUMBLE_RUNTIME", "relative", 1);
    EXPECT_FALSE(brenix::resolve_runtime_home(nullptr).has_value());
    // An empty value counts as unset, so the lookup falls back to the folder beside the running
    // program.
    setenv("TRIVOX_BUMBLE_RUNTIME", "", 1);  // empty: as if unset
    const auto fallback = brenix::resolve_runtime_home(nullptr);
    // The bridge's code lives in this test program here: its folder's "bumble_runtime",
    // known when the program was started by an absolute path (as ctest does).
    if (fallback) {
        EXPECT_EQ(*fallback, (fs::canonical("/proc/self/exe").parent_path() / "bumble_runtime").string());
    } else {
        // When that fallback cannot be resolved, the test pins only the length of the error text.
        EXPECT_EQ(brenix::last_error().size(), 91u) << brenix::last_error();
    }
}

}  // namespace
