// The BLE layer over a USB dongle through the helper program: the test asks
// for the dongle road and names the helper's executable form, so backend
// selection takes the helper; quasset runs the real engine and bumble against
// the virtual dongles program with one virtual sensor. Scan, connect, the GATT
// tree, a command and its reply, streamed data, disconnect; then the helper is
// killed under a live link, the application learns of it and the next
// connect starts a new helper.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "Adapter.h"
#include "HelperProcess.h"
#include "Peripheral.h"
#include "PollUntil.h"
#include "RoadTestSupport.h"
#include "VirtualDonglesProcess.h"

namespace {

using namespace std::chrono_literals;

const std::string kSensorAddress = "C0:11:22:33:44:78";  // command GATT family

// The helper's pid: the child of this process whose command line names the executable form.
pid_t helperPid() {
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        std::istringstream rest(line.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (parent != self || state == "Z") continue;
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (command.find(HELPER_EXECUTABLE) != std::string::npos) return pid;
    }
    return -1;
}

TEST(HelperRoad, ScanConnectCommandDataAndAHelperThatDies) {
    bridgetest::VirtualDonglesProcess dongles(BRIDGE_VENV_PYTHON, BRIDGE_SOURCE_ROOT, {"new-patch@" + kSensorAddress},
                                              30s);
    const std::string spec = dongles.transportSpec();
    ASSERT_FALSE(spec.empty()) << "virtual dongles not ready: " << dongles.readyLine();
    setenv("TRIVOX_BUMBLE_TRANSPORT", spec.c_str(), 1);
    setenv("TRIVOX_BLE_BACKEND", "dongle", 1);
    setenv("TRIVOX_QUASSET_EXE", HELPER_EXECUTABLE, 1);

    EXPECT_EQ(SensorBLE::Adapter::backend_name(), "dongle");
    auto adapters = SensorBLE::Adapter::get_adapters();
    ASSERT_EQ(adapters.size(), 1u) << "the helper did not start";
    SensorBLE::Adapter adapter = adapters[0];
    EXPECT_EQ(adapter.identifier(), "quasset");
    EXPECT_NE(SensorBLE::HelperProcess::instance().backend_text().find("bumble"), std::string::npos)
        << SensorBLE::HelperProcess::instance().backend_text();

    roadtest::Session session;
    ASSERT_NO_FATAL_FAILURE(roadtest::openSession(adapter, kSensorAddress, session));
    SensorBLE::Peripheral& sensor = *session.sensor;
    const auto& [service, command, data] = session.gatt;
    auto& values = session.values;
    auto& disconnects = session.disconnects;

    const auto before = values.size();
    // EEG only.
    sensor.write_command(service, command, dax::bytearray{roadtest::kSetDataNotifSwitch, 0x00, 0x00, 0x01, 0x00});
    EXPECT_TRUE(testsupport::pollUntil([&] { return values.size() >= before + 40; }, 10s)) << values.size();
    EXPECT_EQ(sensor.last_notify_perf_ns(), 0u) << "no stamps on this road";

    sensor.disconnect();
    EXPECT_FALSE(sensor.is_connected());
    // The callback runs on the reader thread, after the wait was woken.
    EXPECT_TRUE(testsupport::pollUntil([&] { return disconnects.load() == 1; }));

    // The helper dies under a live link: the application is told, and the next
    // connect starts a new helper.
    ASSERT_NO_THROW(sensor.connect());
    const pid_t helper = helperPid();
    ASSERT_GT(helper, 0);
    ::kill(helper, SIGKILL);
    EXPECT_TRUE(testsupport::pollUntil([&] { return disconnects.load() == 2; }, 10s));
    EXPECT_FALSE(sensor.is_connected());
    ASSERT_NO_THROW(sensor.connect());
    EXPECT_TRUE(sensor.is_connected());
    EXPECT_NE(helperPid(), helper);
    sensor.disconnect();

    adapter.close();
    EXPECT_FALSE(SensorBLE::HelperProcess::instance().running());
    EXPECT_EQ(helperPid(), -1) << "no helper outlives the adapter's close";
}

}  // namespace
