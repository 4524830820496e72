#include <memory>
#include <string>
#include <vector>

#include "BridgeFixture.h"
#include "BumbleAdapterImpl.h"
#include "Peripheral.h"

using namespace SensorBLE;
using namespace bridgetest;

namespace {

class BridgeAdapter : public ProcessBridgeTest {
protected:
    // Defaults to the dongle id that the scan test expects to see in its bx_scan_start call.
    std::shared_ptr<BumbleAdapterImpl> dongle(const std::string& id = "usb:1-1") {
        return BumbleAdapterImpl::create(id, "ble-dongle");
    }
    // Records what the scan callbacks report.
    void watch(const std::shared_ptr<BumbleAdapterImpl>& adapter) {
        adapter->set_scan_start_callback([this] { seen.push_back("start"); });
        adapter->set_scan_stop_callback([this] { seen.push_back("stop"); });
        // The callbacks may read the adapter: its lock is not held.
        adapter->set_scan_found_callback([this, raw = adapter.get()](Peripheral p) {
            // The count read here shows whether the peripheral was already in the results when
            // found fired: "found Band 1" means it was added before the callback ran.
            seen.push_back("found " + p.identifier() + " " + std::to_string(raw->scan_results().size()));
        });
        adapter->set_scan_updated_callback([this](Peripheral p) {
            seen.push_back("updated " + p.identifier() + " " + std::to_string(p.rssi()));
        });
    }
    // Callback events in arrival order: "start", "stop", "found <name> <result count>" or "updated
    // <name> <rssi>".
    std::vector<std::string> seen;
};

TEST_F(BridgeAdapter, OneAdapterPerDongleNamedByPositionAndKeptWhileHeld) {
    fake->adapter_ids = {"usb:1-1", "usb:1-2", "usb:3-4"};
    auto adapters = BumbleAdapterImpl::get_adapters();
    ASSERT_EQ(adapters.size(), 3u);
    // Names follow list position: the first dongle gets the bare name and the others a "#n"
    // suffix, where n is the 1-based position.
    EXPECT_EQ(adapters[0]->identifier(), "ble-dongle");
    EXPECT_EQ(adapters[1]->identifier(), "ble-dongle#2");
    EXPECT_EQ(adapters[2]->identifier(), "ble-dongle#3");
    // An adapter reached through the bridge reports no address and no native handle.
    EXPECT_EQ(adapters[0]->address(), "");
    EXPECT_EQ(adapters[0]->native_handle(), nullptr);

    // Held adapters come back as they are, even at another position.
    fake->adapter_ids = {"usb:1-2", "usb:5-1"};
    auto again = BumbleAdapterImpl::get_adapters();
    ASSERT_EQ(again.size(), 2u);
    // The adapter for usb:1-2 is the same object as before and keeps the name it got at its old
    // position.
    EXPECT_EQ(again[0], adapters[1]);
    EXPECT_EQ(again[0]->identifier(), "ble-dongle#2");
    EXPECT_EQ(again[1]->identifier(), "ble-dongle#2");
}

TEST_F(BridgeAdapter, ListingWhenTheBridgeCannotStartWarnsAndListsNothing) {
    // Shutting down first makes the next listing try bx_startup again, and that start now fails.
    bridge().shutdown();
    fake->startup_result = 0;
    fake->adapter_ids = {"usb:1-1"};
    LogCapture log;
    EXPECT_TRUE(BumbleAdapterImpl::get_adapters().empty());
    // The failure is logged as a level 3 warning carrying the bridge's error text, and no
    // exception leaves get_adapters.
    EXPECT_EQ(log.lines_of("get_adapters"),
              std::vector<std::string>{"3 get_adapters: Bumble bridge startup failed: runtime missing"});
}

TEST_F(BridgeAdapter, ScanTurnsNamedDevicesIntoPeripheralsAndReportsThem) {
    auto adapter = dongle();
    watch(adapter);
    // Heard before any scan: kept, not reported.
    fake->emit(kScanResult, scan_result("AA:00:00:00:00:01", "Early"));
    EXPECT_TRUE(seen.empty());

    adapter->scan_start();
    ASSERT_TRUE(adapter->is_scanning());
    ASSERT_EQ(fake->calls("bx_scan_start").size(), 1u);
    EXPECT_EQ(fake->calls("bx_scan_start")[0].address, "usb:1-1");
    // The peripheral heard before the scan is known but not listed, because each scan starts with
    // empty results.
    EXPECT_TRUE(adapter->scan_results().empty());

    fake->post(kScanResult, scan_result("AA:00:00:00:00:02", ""));      // nameless: not a peripheral
    fake->post(kScanResult, scan_result("AA:00:00:00:00:02", "Band", -50, {"0000ffd0-0000-1000-8000-00805f9b34fb"}));
    fake->post(kScanResult, scan_result("AA:00:00:00:00:02", "", -40));  // keeps its name
    fake->post(kScanResult, scan_result("AA:00:00:00:00:01", "Early", -70));
    fake->post(kScanResult, scan_result("", "No address"));
    ASSERT_TRUE(fake->drain());
    // Trace: the nameless first frame makes nothing; the named one adds Band (found, one result);
    // the nameless one for the same address updates Band's rssi to -40 and keeps its name; Early,
    // known from before the scan, is reported as updated although it is new to this scan's
    // results; the frame with no address is dropped.
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "found Band 1", "updated Band -40", "updated Early -70"}));

    auto results = adapter->scan_results();
    ASSERT_EQ(results.size(), 2u);
    // Early comes first even though Band entered the results first, so the list is not in arrival
    // order.
    EXPECT_EQ(results[0].address(), "AA:00:00:00:00:01");
    Peripheral band = results[1];
    EXPECT_EQ(band.identifier(), "Band");
    ASSERT_EQ(band.services().size(), 1u);
    EXPECT_EQ(band.services()[0].uuid(), "0000ffd0-0000-1000-8000-00805f9b34fb");

    adapter->scan_stop();
    EXPECT_FALSE(adapter->is_scanning());
    EXPECT_EQ(seen.back(), "stop");
    EXPECT_EQ(fake->calls("bx_scan_stop").size(), 1u);
    adapter->scan_stop();  // not scanning: nothing
    EXPECT_EQ(fake->calls("bx_scan_stop").size(), 1u);

    // A new scan starts with empty results but keeps the known peripherals.
    adapter->scan_start();
    EXPECT_TRUE(adapter->scan_results().empty());
    fake->emit(kScanResult, scan_result("AA:00:00:00:00:02", "Band"));
    ASSERT_EQ(adapter->scan_results().size(), 1u);
    // The frame carries the default rssi of -60, and Band is already known, so it counts as an
    // update rather than a find.
    EXPECT_EQ(seen.back(), "updated Band -60");
}

TEST_F(BridgeAdapter, ScanStartFailuresNameTheirCause) {
    auto adapter = dongle();
    bridge().shutdown();
    fake->startup_result = 0;
    EXPECT_THROW(
        {
            try {
                adapter->scan_start();
            } catch (const Exception::OperationFailed& e) {
                // A start-up failure raises the fixed prefix followed by the bridge's last error.
                EXPECT_STREQ(e.what(), "Operation Failed: Bumble bridge startup failed: runtime missing");
                throw;
            }
        },
        Exception::OperationFailed);
    // Start-up now succeeds, but the engine's scan start fails and leaves its own error text.
    fake->startup_result = 1;
    fake->scan_start = [this](const FakeCall&) {
        fake->set_error("scan_start failed (RuntimeError): busy");
        return 0;
    };
    try {
        adapter->scan_start();
        ADD_FAILURE() << "scan_start did not raise";
    } catch (const Exception::OperationFailed& e) {
        EXPECT_STREQ(e.what(), "Operation Failed: Failed to start scanning: scan_start failed (RuntimeError): busy");
    }
    // A failed start leaves the adapter not scanning.
    EXPECT_FALSE(adapter->is_scanning());
}

TEST_F(BridgeAdapter, ClosingOneAdapterStopsEveryScanAndTheBridge) {
    auto first = dongle("usb:1-1");
    auto second = dongle("usb:1-2");
    watch(second);
    first->scan_start();
    second->scan_start();
    // Both adapters share the one process bridge, so closing the first stops the second's scan and
    // shuts the bridge down.
    first->close();
    EXPECT_FALSE(first->is_scanning());
    EXPECT_FALSE(second->is_scanning());
    // Only the second adapter is watched; it hears its own start and then the stop caused by the
    // first adapter's close.
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(fake->calls("bx_shutdown").size(), 1u);
    EXPECT_FALSE(bridge().started());

    first->scan_start();  // closed: nothing
    EXPECT_FALSE(first->is_scanning());
    second->scan_start();  // starts the bridge again
    EXPECT_TRUE(second->is_scanning());
    // The fixture cleared the call record after its own start-up, so this single call is the
    // restart.
    EXPECT_EQ(fake->calls("bx_startup").size(), 1u);
}

TEST_F(BridgeAdapter, TimedScanOfZeroStartsAndStopsAtOnce) {
    auto adapter = dongle();
    watch(adapter);
    // scan_timed(0) returns after both the start and the stop callbacks have fired.
    adapter->scan_timed(0);
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "stop"}));
    EXPECT_TRUE(adapter->paired_peripherals().empty());
}

}  // namespace
