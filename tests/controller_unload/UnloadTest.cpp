// Unloading the library while the process goes on shuts the SDK down first,
// so no thread of the library is left running in unmapped code.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The process-wide logger is made once and never destroyed; unloading the
// library drops the last pointer to it, which the leak checker would report.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

// The library exports only its C interface: a controller handle creates the
// process-wide controller.
using ControllerCreate = void* (*)();
using ControllerDestroy = void (*)(void*);

std::string controllerLogs(const std::filesystem::path& folder) {
    std::string all;
    if (!std::filesystem::exists(folder)) return all;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("sensor_controller_log_", 0) != 0) continue;
        std::ifstream in(entry.path());
        std::ostringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

std::string threadNames() {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "comm");
        std::string name;
        std::getline(in, name);
        names += name + " ";
    }
    return names;
}

// Loaded into the program's own scope (RTLD_GLOBAL) or not, a library
// loaded at run time is one an unload shuts down: only one loaded with the
// program is left to the exit.
class LibraryUnload : public ::testing::TestWithParam<int> {};

TEST_P(LibraryUnload, DlcloseShutsTheControllerDownAndTheProcessGoesOn) {
    const auto home = std::filesystem::temp_directory_path() / ("controller_unload_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("USERPROFILE", home.c_str(), 1);
    const auto logFolder = home / "Documents" / "trivoxlog";
    // The simulated radio stands for the operating system's stack, whose
    // threads live for the whole process and are not the library's own; the
    // dongle choice over a bridge that never starts (no adapter) keeps it
    // from starting.
    ::setenv("TRIVOX_BLE_BACKEND", "dongle", 1);
    ::setenv("TRIVOX_BUMBLE_DLL", STUB_BRIDGE_PATH, 1);

    std::thread([] {}).join();  // a sanitizer runtime starts its own helper thread with the first thread
    const std::size_t threadsBefore = threadCount();
    void* library = ::dlopen(SENSOR_LIBRARY_PATH, RTLD_NOW | GetParam());
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto create = reinterpret_cast<ControllerCreate>(::dlsym(library, "sen_controller_create"));
    auto destroy = reinterpret_cast<ControllerDestroy>(::dlsym(library, "sen_controller_destroy"));
    ASSERT_NE(create, nullptr) << ::dlerror();
    ASSERT_NE(destroy, nullptr) << ::dlerror();
    void* controller = create();
    ASSERT_NE(controller, nullptr);
    destroy(controller);  // while the library is still there

    ASSERT_EQ(::dlclose(library), 0) << ::dlerror();
    EXPECT_EQ(::dlopen(SENSOR_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";

    EXPECT_EQ(threadCount(), threadsBefore) << "a thread of the library outlived it: " << threadNames();

    const std::string log = controllerLogs(logFolder);
    EXPECT_NE(log.find("_uninit: done"), std::string::npos) << log;

    // The process goes on: threads come and go, memory is used.
    std::atomic<int> sum{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&sum, i] {
            std::vector<int> scratch(10000, i);
            for (int v : scratch) sum += v;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sum.load(), 10000 * 28);

    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

INSTANTIATE_TEST_SUITE_P(Scope, LibraryUnload, ::testing::Values(RTLD_LOCAL, RTLD_GLOBAL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == RTLD_GLOBAL ? std::string("Global") : std::string("Local");
                         });

}  // namespace
