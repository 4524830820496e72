// HelperAdapterImpl over the scripted stand-in: listing, scans and their
// frames, found versus updated devices, close, and the scan-device callback
// handed between adapters.
#include <future>

#include "Exceptions.h"
#include "HelperAdapterImpl.h"
#include "HelperFixture.h"
#include "Peripheral.h"

namespace helpertest {
namespace {

using SensorBLE::HelperAdapterImpl;

// Builds a SCAN_RESULT payload: a u16 of 1, the address, the RSSI as a 16-bit two's-complement
// value (-60 becomes 0xFFC4, sent as C4 FF), the name, a one-byte service count and each service
// string.
Bytes scanResult(const std::string& address, const std::string& name, std::int16_t rssi = -60,
                 const std::vector<std::string>& uuids = {}) {
    Payload p;
    p.u16(1).str(address).u16(static_cast<std::uint16_t>(rssi)).str(name).u8(static_cast<std::uint8_t>(uuids.size()));
    for (const auto& uuid : uuids) p.str(uuid);
    return p.bytes;
}

class HelperAdapter : public HelperFixture {
protected:
    // Lists the adapter through a starting stand-in.
    std::shared_ptr<SensorBLE::AdapterImpl> list() {
        // get_adapters waits for the helper to announce itself, so it runs on its own thread while
        // this one accepts the connection and sends the announcement.
        auto listing = std::async(std::launch::async, [] { return HelperAdapterImpl::get_adapters(); });
        helper = accept();
        if (!helper) return nullptr;
        helper->announce();
        auto adapters = listing.get();
        // Anything other than exactly one adapter counts as failure.
        return adapters.size() == 1 ? adapters[0] : nullptr;
    }

    void watch(SensorBLE::AdapterImpl& adapter) {
        // The callbacks can run on a thread other than the test's, so every event goes through
        // record and its mutex.
        adapter.set_scan_found_callback([this](SensorBLE::Peripheral p) { record("found " + p.identifier()); });
        adapter.set_scan_updated_callback([this](SensorBLE::Peripheral p) { record("updated " + p.identifier()); });
        adapter.set_scan_start_callback([this] { record("start"); });
        adapter.set_scan_stop_callback([this] { record("stop"); });
    }
    void record(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    // Waits until `count` events were seen; a copy of them.
    std::vector<std::string> seen(std::size_t count) {
        // pollUntil gives up after its bound, and the events are returned anyway, so a shortfall
        // shows up as a failed comparison instead of a hang.
        testsupport::pollUntil([&] {
            std::lock_guard lock(mutex);
            return events.size() >= count;
        });
        std::lock_guard lock(mutex);
        return events;
    }

    // True once the reader has handled everything the stand-in sent so far:
    // a request's answer comes after it.
    bool drained() {
        // A fresh id keeps this request apart from any other the core has open.
        const std::uint32_t id = process().next_request_id();
        auto asked = std::async(std::launch::async, [id] {
            std::uint8_t type = 0;
            Bytes payload;
            return SensorBLE::HelperProcess::instance().request(code(FrameType::READ), Payload().u32(id).bytes, id,
                                                                5000, type, payload);
        });
        // The helper answers only once it has read the request, and its answer is queued behind
        // every frame it sent earlier, so a received answer means those frames were handled.
        if (!helper->next(FrameType::READ)) return false;
        helper->send(FrameType::PONG, Payload().u32(id).bytes);
        return asked.get();
    }

    ScriptedHelper* helper = nullptr;
    std::mutex mutex;
    std::vector<std::string> events;
};

TEST_F(HelperAdapter, ListingStartsTheHelperAndGivesOneQuassetAdapter) {
    auto adapter = list();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->identifier(), "quasset");
    EXPECT_EQ(adapter->address(), "");
    EXPECT_EQ(adapter->native_handle(), nullptr);
    EXPECT_TRUE(adapter->paired_peripherals().empty());
    // An adapter built directly, even from an empty string, reports the same identifier.
    EXPECT_EQ(HelperAdapterImpl("").identifier(), "quasset");
}

TEST_F(HelperAdapter, WithoutAHelperThereIsNoAdapterAndNoScan) {
    ::unsetenv("TRIVOX_QUASSET_EXE");
    EXPECT_TRUE(HelperAdapterImpl::get_adapters().empty());
    HelperAdapterImpl adapter;
    try {
        adapter.scan_start();
        ADD_FAILURE() << "no error";
    } catch (const SensorBLE::Exception::OperationFailed& error) {
        EXPECT_STREQ(error.what(), "Operation Failed: Failed to start the quasset process.");
    }
    EXPECT_FALSE(adapter.is_scanning());
}

TEST_F(HelperAdapter, DevicesAreFoundOncePerAdapterAndUpdatedAfterwards) {
    auto adapter = list();
    ASSERT_NE(adapter, nullptr);
    watch(*adapter);

    helper->send(FrameType::SCAN_RESULT, scanResult("C0:00:00:00:00:01", "early"));  // between scans: remembered
    // Waiting here makes sure the early result is handled before the scan starts, so it counts as
    // already known.
    ASSERT_TRUE(drained());
    adapter->scan_start();
    adapter->scan_start();
    auto frame = helper->next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, code(FrameType::SCAN_START));
    // The start request carries four zero bytes.
    EXPECT_EQ(frame->payload, (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(helper->silent()) << "one SCAN_START for two starts";

    helper->send(FrameType::SCAN_RESULT, scanResult("C0:00:00:00:00:02", ""));  // nameless and new: skipped
    helper->send(FrameType::SCAN_RESULT, scanResult("C0:00:00:00:00:02", "band", -70, {"0000ffd0-0000-1000-8000-00805f9b34fb"}));
    helper->send(FrameType::SCAN_RESULT, scanResult("C0:00:00:00:00:02", "", -50));  // keeps its name
    helper->send(FrameType::SCAN_RESULT, scanResult("C0:00:00:00:00:01", "early"));
    // The nameless first sighting produced no event, so "band" is found only once it has a name;
    // later results for it and for the earlier device are updates.
    EXPECT_EQ(seen(4), (std::vector<std::string>{"start", "found band", "updated band", "updated early"}));

    auto results = adapter->scan_results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].address(), "C0:00:00:00:00:01");
    auto band = results[1];
    EXPECT_EQ(band.identifier(), "band");
    // The RSSI follows the latest result, while the service list survives a later result that
    // carried none.
    EXPECT_EQ(band.rssi(), -50);
    ASSERT_EQ(band.advertised_services().size(), 1u);

    adapter->scan_stop();
    adapter->scan_stop();
    EXPECT_TRUE(helper->next(FrameType::SCAN_STOP));
    EXPECT_TRUE(helper->silent()) << "one SCAN_STOP for two stops";

    // A second scan starts empty; the known band is an update now.
    adapter->scan_start();
    EXPECT_TRUE(adapter->scan_results().empty());
    helper->send(FrameType::SCAN_RESULT, scanResult("C0:00:00:00:00:02", "band"));
    // The first four events were checked above; the three after them belong to the stop and the
    // second scan.
    const auto all = seen(7);
    EXPECT_EQ(std::vector<std::string>(all.begin() + 4, all.end()),
              (std::vector<std::string>{"stop", "start", "updated band"}));
}

TEST_F(HelperAdapter, CloseStopsTheScanAndShutsTheHelperDown) {
    auto adapter = list();
    ASSERT_NE(adapter, nullptr);
    watch(*adapter);
    adapter->scan_start();
    // close runs on its own thread because it waits for the helper to react to the shutdown; the
    // socket is closed below so that it can return.
    auto closing = std::async(std::launch::async, [&] { adapter->close(); });
    EXPECT_TRUE(helper->next(FrameType::SCAN_STOP));
    EXPECT_TRUE(helper->next(FrameType::SHUTDOWN));
    helper->close();
    ASSERT_EQ(closing.wait_for(kStep), std::future_status::ready);
    EXPECT_FALSE(process().running());
    EXPECT_EQ(seen(2), (std::vector<std::string>{"start", "stop"}));
    // A closed adapter neither scans nor starts a helper: no connection arrives within 200 ms.
    adapter->scan_start();  // closed: nothing, no new helper
    EXPECT_FALSE(adapter->is_scanning());
    EXPECT_EQ(accept(200ms), nullptr);
}

TEST_F(HelperAdapter, TheNewestAdapterKeepsTheScanDevicesWhenAnOlderOneGoes) {
    // A controller builds the new adapters before it lets the old ones go.
    auto first = list();
    ASSERT_NE(first, nullptr);
    auto second = std::make_shared<HelperAdapterImpl>();
    // The callbacks are set on the second adapter only, after its scan started, so every event
    // below comes from its callbacks.
    second->scan_start();
    ASSERT_TRUE(helper->next(FrameType::SCAN_START));
    watch(*second);
    helper->send(FrameType::SCAN_RESULT, scanResult("C0:00:00:00:00:03", "one"));
    EXPECT_EQ(seen(1), (std::vector<std::string>{"found one"}));

    // Dropping the older adapter leaves the newer one receiving results.
    first.reset();
    helper->send(FrameType::SCAN_RESULT, scanResult("C0:00:00:00:00:04", "two"));
    EXPECT_EQ(seen(2), (std::vector<std::string>{"found one", "found two"}));

    // The newest one going clears them: nobody is left to receive.
    second.reset();
    helper->send(FrameType::SCAN_RESULT, scanResult("C0:00:00:00:00:05", "three"));
    // Waiting until the third result is handled shows it produced no event, not that it had yet to
    // arrive.
    ASSERT_TRUE(drained());
    EXPECT_EQ(seen(2).size(), 2u);
}

TEST_F(HelperAdapter, ATimedScanOfZeroStartsAndStops) {
    auto adapter = list();
    ASSERT_NE(adapter, nullptr);
    watch(*adapter);
    // A zero duration sends both requests and returns with the scan already stopped.
    adapter->scan_timed(0);
    EXPECT_FALSE(adapter->is_scanning());
    EXPECT_TRUE(helper->next(FrameType::SCAN_START));
    EXPECT_TRUE(helper->next(FrameType::SCAN_STOP));
    EXPECT_EQ(seen(2), (std::vector<std::string>{"start", "stop"}));
}

}  // namespace
}  // namespace helpertest
