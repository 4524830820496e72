/*
 * Tests BumbleBridge itself: where it looks for the bridge library, what it does when a library
 * lacks parts, how setup status and start-up report failures, and how engine events reach
 * peripherals and the log. The loading tests build their own BumbleBridge on a chosen folder and
 * set or clear TRIVOX_BUMBLE_DLL through OverrideVariable. The event tests use the process bridge
 * that ProcessBridgeTest starts. Log output is checked through LogCapture lines of the form
 * "<level> <function>: <message>".
 */
#include <cstdlib>
#include <memory>

#include "BridgeFixture.h"
#include "BumbleAdapterImpl.h"
#include "BumblePeripheralImpl.h"

using namespace SensorBLE;
using namespace bridgetest;

namespace {

// Sets or clears TRIVOX_BUMBLE_DLL for one scope.
class OverrideVariable {
public:
    // A null value clears the variable, so only the folder decides where the library comes from.
    explicit OverrideVariable(const char* value) {
        if (value)
            setenv("TRIVOX_BUMBLE_DLL", value, 1);
        else
            unsetenv("TRIVOX_BUMBLE_DLL");
    }
    // Always clears the variable rather than restoring an earlier value, so the variable is unset
    // once any instance ends.
    ~OverrideVariable() { unsetenv("TRIVOX_BUMBLE_DLL"); }
};

TEST(BridgeLoading, AbsoluteOverrideFirstThenTheLibraryBesideTheCore) {
    const std::string full = fake_path("full/libbrenix.so");
    const std::string missing = fake_path("missing/libbrenix.so");
    struct Case {
        const char* name;
        const char* variable;  // TRIVOX_BUMBLE_DLL, or null
        std::string folder;    // stands in for the folder of the core library
        bool loaded;
        std::string error;        // last_error when not loaded
        std::string warning;      // start of the WARNING line, or empty for none
    };
    // Each row fixes the variable and the folder, then gives the outcome. An absolute override
    // that exists is taken and logged. An override that is missing, relative or a bare name is
    // logged as ignored, and the folder is tried instead. A folder given as a relative path is not
    // searched. When nothing loads, last_error names the override that failed, or is "load failed"
    // when no override was set.
    const Case cases[] = {
        {"override wins over the folder", full.c_str(), fake_path("no_unsubscribe"), true, "",
         "3 load_library: bridge library taken from TRIVOX_BUMBLE_DLL: "},
        {"missing override falls back", missing.c_str(), fake_path("full"), true, "",
         "3 load_library: TRIVOX_BUMBLE_DLL ignored"},
        {"relative override refused", "fakes/full/libbrenix.so", fake_path("full"), true, "",
         "3 load_library: TRIVOX_BUMBLE_DLL ignored"},
        {"bare name refused", "libbrenix.so", fake_path("missing"), false, "libbrenix.so",
         "3 load_library: TRIVOX_BUMBLE_DLL ignored"},
        {"missing override, nothing beside", missing.c_str(), fake_path("missing"), false, missing,
         "3 load_library: TRIVOX_BUMBLE_DLL ignored"},
        {"nothing at all", nullptr, fake_path("missing"), false, "load failed", ""},
        {"relative folder is not searched", nullptr, "fakes/full", false, "load failed", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the bridge, so the variable is set when loading happens and cleared at
        // the end of each iteration.
        OverrideVariable variable(c.variable);
        LogCapture log;
        // A fresh bridge for each case, not the process instance, so every row loads from scratch.
        BumbleBridge bridge(c.folder);
        EXPECT_EQ(bridge.ensure_loaded(), c.loaded);
        if (!c.loaded) {
            EXPECT_EQ(bridge.last_error(), c.error);
            // A failed load is logged once at level 5 as the fixed failure text followed by
            // last_error.
            EXPECT_EQ(log.lines_of("_load"),
                      std::vector<std::string>{"5 _load: " + BumbleBridge::text_load_failed() + " " + c.error});
        }
        const auto warnings = log.lines_of("load_library");
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            // rfind at position 0 can match only at the start, so this checks that the warning
            // begins with the expected text.
            EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        }
    }
}

TEST(BridgeLoading, MissingRequiredExportIsUnavailableForGood) {
    OverrideVariable none(nullptr);
    LogCapture log;
    BumbleBridge bridge(fake_path("no_unsubscribe"));
    EXPECT_FALSE(bridge.ensure_loaded());
    // Here last_error is the failure text alone, with no path after it.
    EXPECT_EQ(bridge.last_error(), BumbleBridge::text_load_failed());
    EXPECT_EQ(BumbleBridge::text_load_failed().size(), 62u);
    EXPECT_FALSE(bridge.startup());
    // setup_status reports the load failure behind its own fixed prefix.
    EXPECT_EQ(bridge.setup_status(), "Error: dongle bridge not available: " + BumbleBridge::text_load_failed());
    // A good library appearing later changes nothing in this process.
    OverrideVariable good(fake_path("full/libbrenix.so").c_str());
    // The failed load is remembered: the new override is never looked at, and no second _load line
    // is logged.
    EXPECT_FALSE(bridge.ensure_loaded());
    EXPECT_EQ(log.lines_of("_load").size(), 1u);
}

TEST(BridgeLoading, WithoutTheSetupCheckTheBridgeServesAndSaysSo) {
    OverrideVariable none(nullptr);
    BumbleBridge bridge(fake_path("no_setup_check"));
    ASSERT_TRUE(bridge.ensure_loaded());
    EXPECT_EQ(bridge.exports().bx_check_setup_dongle, nullptr);
    // Without that export, setup_status answers a fixed text instead of asking the engine, and
    // start-up still works.
    EXPECT_EQ(bridge.setup_status(), BumbleBridge::text_no_setup_check());
    EXPECT_EQ(BumbleBridge::text_no_setup_check().size(), 55u);
    EXPECT_TRUE(bridge.startup());
}

TEST(BridgeLoading, SetupStatusStartsTheBridgeAndAnswersTheEngineText) {
    OverrideVariable none(nullptr);
    BumbleBridge bridge(fake_path("full"));
    ASSERT_TRUE(bridge.ensure_loaded());
    FakeBridgeControl* fake = control_of(fake_path("full/libbrenix.so"));
    ASSERT_NE(fake, nullptr);
    fake->reset();
    fake->adapter_ids = {"usb:1-2", "usb:1-3"};
    fake->startup_result = 0;
    EXPECT_EQ(bridge.adapter_count(), 0u);  // never starts the bridge
    // setup_status tries to start the bridge; when that fails it reports the bridge error behind a
    // prefix and leaves the bridge stopped.
    EXPECT_EQ(bridge.setup_status(), "Error: dongle bridge startup failed: runtime missing");
    EXPECT_FALSE(bridge.started());
    fake->startup_result = 1;
    fake->setup_text = "OK: 2";
    // Once the bridge is started, the engine's own text is returned unchanged.
    EXPECT_EQ(bridge.setup_status(), "OK: 2");
    EXPECT_TRUE(bridge.started());
    // One start-up per setup_status call: the failed attempt was not remembered, so the second
    // call tried again.
    EXPECT_EQ(fake->calls("bx_startup").size(), 2u);
    EXPECT_EQ(fake->calls("bx_check_setup_dongle").at(0).number, 512);
    EXPECT_EQ(bridge.adapter_count(), 2u);
    bridge.shutdown();
    // After shutdown the count is 0 again, as it was before start-up.
    EXPECT_EQ(bridge.adapter_count(), 0u);
    EXPECT_EQ(fake->calls("bx_shutdown").size(), 1u);
}

using BridgeEvents = ProcessBridgeTest;

TEST_F(BridgeEvents, StartupIsRetriedAndShutdownStartsAfresh) {
    // The fixture started the bridge; shutting down and resetting gives a clean first start.
    bridge().shutdown();
    fake->reset();
    fake->startup_result = 0;
    EXPECT_FALSE(bridge().startup());
    // A failed start keeps the engine's error as last_error.
    EXPECT_EQ(bridge().last_error(), "runtime missing");
    fake->startup_result = 1;
    EXPECT_TRUE(bridge().startup());
    // The bridge is already started, so no second bx_startup is made.
    EXPECT_TRUE(bridge().startup());
    EXPECT_EQ(fake->calls("bx_startup").size(), 2u);
    EXPECT_TRUE(fake->callback_installed());
    bridge().shutdown();
    // Shutting down a stopped bridge makes no call.
    bridge().shutdown();
    EXPECT_EQ(fake->calls("bx_shutdown").size(), 1u);
    EXPECT_TRUE(bridge().startup());
    // After a shutdown, the next start reaches the engine again.
    EXPECT_EQ(fake->calls("bx_startup").size(), 3u);
}

TEST_F(BridgeEvents, EventsReachThePeripheralThatRegisteredLast) {
    AdvertisementRecord record;
    record.address = "AA:BB:CC:DD:EE:01";
    record.identifier = "Band";
    auto older = BumblePeripheralImpl::create("usb:1-1", record);
    auto newer = BumblePeripheralImpl::create("usb:1-2", record);
    // Both peripherals register under the same address; the lookup answers the one created last.
    EXPECT_EQ(bridge().find_peripheral(record.address), newer);

    // A WRITE_STAMP frame holds the address and then a 64-bit stamp; only the newer peripheral
    // takes it.
    fake->emit(kWriteStamp, Payload().str(record.address).u64(7000).bytes);
    EXPECT_EQ(newer->last_write_perf_ns(), 7000u);
    EXPECT_EQ(older->last_write_perf_ns(), 0u);

    // The older one going away leaves the newer one's entry alone.
    older.reset();
    EXPECT_EQ(bridge().find_peripheral(record.address), newer);
    fake->post(kWriteStamp, Payload().str(record.address).u64(8000).bytes);
    ASSERT_TRUE(fake->drain());
    EXPECT_EQ(newer->last_write_perf_ns(), 8000u);

    // Unknown addresses and malformed calls are ignored.
    fake->emit(kWriteStamp, Payload().str("AA:BB:CC:DD:EE:99").u64(1).bytes);
    // Null data, a null context and a length of 0x80000000 over a small buffer each leave the
    // stamp unchanged.
    BumbleBridge::on_event(kWriteStamp, nullptr, 0, &bridge());
    const auto stamp = Payload().str(record.address).u64(9).bytes;
    BumbleBridge::on_event(kWriteStamp, stamp.data(), static_cast<std::uint32_t>(stamp.size()), nullptr);
    BumbleBridge::on_event(kWriteStamp, stamp.data(), 0x80000000u, &bridge());
    EXPECT_EQ(newer->last_write_perf_ns(), 8000u);

    // The last holder going away empties the entry.
    newer.reset();
    // The lookup does not keep a peripheral alive: once the last shared_ptr goes, it finds
    // nothing.
    EXPECT_EQ(bridge().find_peripheral(record.address), nullptr);
}

TEST_F(BridgeEvents, LogLinesTakeTheirLevelFromTheLeadingWord) {
    struct Case {
        std::string text;
        bool trace;
        std::string line;  // empty: nothing written
    };
    // The leading word sets the level: WARNING gives 3, ERROR and CRITICAL give 2, INFO gives 4.
    // DEBUG, and text without a level word, go out at level 5 only with BLE trace on; text without
    // a level word is kept whole. A level word must be followed by a space, so "INFOhello" counts
    // as having no level word.
    const Case cases[] = {
        {"WARNING dongle gone", false, "3 _onEvent: bumble bridge: dongle gone"},
        {"ERROR broken", false, "2 _onEvent: bumble bridge: broken"},
        {"CRITICAL worse", false, "2 _onEvent: bumble bridge: worse"},
        {"INFO hello", false, "4 _onEvent: bumble bridge: hello"},
        {"DEBUG detail", false, ""},
        {"DEBUG detail", true, "5 _onEvent: bumble bridge: detail"},
        {"no level word", false, ""},
        {"no level word", true, "5 _onEvent: bumble bridge: no level word"},
        {"INFOhello", true, "5 _onEvent: bumble bridge: INFOhello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Trace state is process-wide; TearDown turns it off again.
        set_ble_trace_enabled(c.trace);
        LogCapture log;
        fake->emit(kLogEvent, std::vector<std::uint8_t>(c.text.begin(), c.text.end()));
        const auto lines = log.lines_of("_onEvent");
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST_F(BridgeEvents, ACallbackThatThrowsStaysInTheBackend) {
    AdvertisementRecord record;
    record.address = "AA:BB:CC:DD:EE:02";
    auto peripheral = BumblePeripheralImpl::create("usb:1-1", record);
    peripheral->set_disconnected_callback([] { throw std::runtime_error("application fault"); });
    // The disconnected callback fires on a STATE 0 frame and throws, but the exception must not
    // escape the emit.
    EXPECT_NO_THROW(fake->emit(kState, state_zero(record.address)));
}

}  // namespace
