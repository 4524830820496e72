/*
 * Runs a scenario in a child process that closes one WinRT adapter from a simulated radio and
 * checks that adapters obtained earlier become inert. After the close, no adapters are listed and
 * bluetooth reads as off. Scans on another adapter are refused with one warning each, while its
 * identifier and address still answer. The scenario's return value becomes the child's exit code:
 * 0 passes, 1 means a check failed, and 2 means no adapter was found.
 */
#include "SimFixture.h"

#include <cstdlib>
#include <iostream>

using namespace winrt_test;

namespace {

// Closing any WinRT adapter disables every WinRT adapter for the rest of the
// process, so the scenario runs in a child process of its own.
int closed_adapters_scenario() {
    auto& radio = sim::Radio::instance();
    radio.reset();
    LogLines log;
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::cerr << "failed: " << what << std::endl;
            ++failures;
        }
    };
    auto adapters = SensorBLE::WinRtAdapterImpl::get_adapters();
    // A second list is fetched before the close so it can show that closing the first list's
    // adapter reaches adapters it was not called on.
    auto second = SensorBLE::WinRtAdapterImpl::get_adapters();
    if (adapters.empty() || second.empty()) return 2;
    radio.addDevice(sensor_config("C0:00:00:00:00:21", "Band-21"));
    adapters[0]->scan_start();
    radio.advertiseNow(sim::parseAddress("C0:00:00:00:00:21"));
    check(wait_for([&] { return adapters[0]->scan_results().size() == 1; }), "heard before close");
    // Captured before the close so the check below can compare the identifier afterward.
    const std::string identifier = second[0]->identifier();

    adapters[0]->close();
    check(SensorBLE::WinRtAdapterImpl::get_adapters().empty(), "get_adapters empty");
    check(!SensorBLE::WinRtAdapterImpl::bluetooth_enabled(), "bluetooth off");
    check(adapters[0]->scan_results().empty(), "no results");
    check(adapters[0]->get_peripheral("C0:00:00:00:00:21") == nullptr, "no peripheral");
    second[0]->scan_start();
    second[0]->scan_stop();
    second[0]->scan_timed(50);
    check(log.count("WARNING scan_start: scan_start ignored: adapter closed") == 1, "start refused");
    check(log.count("WARNING scan_stop: scan_stop ignored: adapter closed") == 1, "stop refused");
    check(!second[0]->is_scanning(), "second never scanned");
    check(second[0]->identifier() == identifier, "identifier still works");
    check(!second[0]->address().empty(), "address still works");
    return failures == 0 ? 0 : 1;
}

TEST(ClosedAdapters, ClosingOneMakesEveryAdapterInertForTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only exit code 0 passes; the empty pattern accepts any stderr output, including the lines
    // written for failed checks.
    EXPECT_EXIT(std::exit(closed_adapters_scenario()), testing::ExitedWithCode(0), "");
}

}  // namespace
