/*
 * Tests BackendSelector's choice between a dongle backend and winrt by injecting a DongleProvider
 * whose probes record every call, so each case checks both the decision and which probes were
 * asked, in order. The mode comes from set_backend or from TRIVOX_BLE_BACKEND, and the fixture
 * resets both, and the provider, after each test. backend_name follows the probes live until
 * get_adapters fixes a decision, which then stays until the next set_backend. The warning for an
 * unservable dongle request and bluetooth_enabled are covered as well.
 */
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BackendSelector.h"
#include "BridgeFixture.h"
#include "TestBleBackend.h"

using namespace SensorBLE;
using namespace bridgetest;

namespace {

// Injected availability and USB count, recording which probes were asked.
struct Probes {
    Probes(bool helper_ = false, bool bridge_ = false, std::uint32_t dongles_ = 0)
        : helper(helper_), bridge(bridge_), dongles(dongles_) {}
    bool helper = false;
    bool bridge = false;
    std::uint32_t dongles = 0;
    // Only the three availability probes are recorded here; the adapter lists are not.
    std::vector<std::string> asked;
    // The two adapters are distinct objects, so tests tell which list came back by comparing
    // pointers.
    std::shared_ptr<AdapterImpl> helper_adapter = std::make_shared<Testing::TestAdapterImpl>("helper");
    std::shared_ptr<AdapterImpl> bridge_adapter = std::make_shared<Testing::TestAdapterImpl>("bridge");

    BackendSelector::DongleProvider provider() {
        BackendSelector::DongleProvider p;
        // The lambdas capture this, so the provider must be replaced before Probes goes away; each
        // loop iteration and TearDown do that.
        p.helper_available = [this] {
            asked.push_back("helper");
            return helper;
        };
        p.bridge_available = [this] {
            asked.push_back("bridge");
            return bridge;
        };
        p.dongle_present = [this] {
            asked.push_back("usb");
            return dongles != 0;
        };
        p.helper_adapters = [this] { return std::vector<std::shared_ptr<AdapterImpl>>{helper_adapter}; };
        p.bridge_adapters = [this] { return std::vector<std::shared_ptr<AdapterImpl>>{bridge_adapter}; };
        return p;
    }
};

class Selection : public testing::Test {
protected:
    void SetUp() override { unsetenv("TRIVOX_BLE_BACKEND"); }
    void TearDown() override {
        unsetenv("TRIVOX_BLE_BACKEND");
        BackendSelector::set_dongle_provider({});
        EXPECT_EQ(BackendSelector::set_backend("auto"), "OK");
    }
};

// winrt mode asks no probe. dongle asks helper, then bridge, never USB, and takes the first one
// available. auto asks bridge only when there is no helper, and asks USB only once some backend is
// available; dongle is chosen only when a backend and a dongle are both present.
TEST_F(Selection, DecisionTable) {
    struct Case {
        const char* mode;
        bool helper, bridge;
        std::uint32_t dongles;
        std::vector<std::string> asked;
        const char* listed;  // "helper", "bridge" or "winrt"
    };
    const Case cases[] = {
        {"winrt", true, true, 1, {}, "winrt"},
        {"dongle", true, true, 0, {"helper"}, "helper"},
        {"dongle", false, true, 0, {"helper", "bridge"}, "bridge"},
        {"dongle", false, false, 1, {"helper", "bridge"}, "winrt"},
        {"auto", true, true, 2, {"helper", "usb"}, "helper"},
        {"auto", false, true, 1, {"helper", "bridge", "usb"}, "bridge"},
        {"auto", true, false, 0, {"helper", "usb"}, "winrt"},
        {"auto", false, true, 0, {"helper", "bridge", "usb"}, "winrt"},
        {"auto", false, false, 3, {"helper", "bridge"}, "winrt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " helper " << c.helper << " bridge " << c.bridge << " usb "
                                        << c.dongles);
        Probes probes{c.helper, c.bridge, c.dongles};
        BackendSelector::set_dongle_provider(probes.provider());
        ASSERT_EQ(BackendSelector::set_backend(c.mode), "OK");
        // choose_dongle is true exactly when the case lists helper or bridge.
        EXPECT_EQ(BackendSelector::choose_dongle(), std::string(c.listed) != "winrt");
        EXPECT_EQ(probes.asked, c.asked);

        LogCapture log;
        const auto adapters = BackendSelector::get_adapters();
        const std::string listed = std::string(c.listed);
        if (listed == "winrt") {
            // For winrt, any list is accepted as long as it holds neither injected adapter.
            for (const auto& adapter : adapters) {
                EXPECT_NE(adapter, probes.helper_adapter);
                EXPECT_NE(adapter, probes.bridge_adapter);
            }
        } else {
            ASSERT_EQ(adapters.size(), 1u);
            EXPECT_EQ(adapters[0], listed == "helper" ? probes.helper_adapter : probes.bridge_adapter);
        }
        // Exactly one get_adapters log line is expected, naming the decision as winrt or dongle.
        EXPECT_EQ(log.lines_of("get_adapters"),
                  std::vector<std::string>{std::string("4 get_adapters: BLE backend selection: ") +
                                           (listed == "winrt" ? "winrt" : "dongle")});
    }
}

TEST_F(Selection, TheEnvironmentCountsInAnyCaseWhileNothingIsStored) {
    Probes probes{false, true, 0};
    BackendSelector::set_dongle_provider(probes.provider());
    // The variable is matched without regard to case: "DONGLE" gives 2 and "WinRT" gives 1, while
    // empty, unknown and space-padded values give 0.
    const std::pair<const char*, int> cases[] = {{"DONGLE", 2}, {"WinRT", 1}, {"", 0}, {"bleak", 0}, {" dongle", 0}};
    for (const auto& [value, mode] : cases) {
        setenv("TRIVOX_BLE_BACKEND", value, 1);
        EXPECT_EQ(BackendSelector::requested_mode(), mode) << value;
    }
    setenv("TRIVOX_BLE_BACKEND", "dongle", 1);
    // A stored mode overrides the environment. set_backend is case-sensitive, so "Dongle" is
    // refused and the stored mode stays; after "auto", the environment's dongle shows again as 2.
    ASSERT_EQ(BackendSelector::set_backend("winrt"), "OK");
    EXPECT_EQ(BackendSelector::requested_mode(), 1);
    EXPECT_EQ(BackendSelector::set_backend("Dongle"), "Error: unsupported backend 'Dongle' for this build");
    EXPECT_EQ(BackendSelector::requested_mode(), 1);
    ASSERT_EQ(BackendSelector::set_backend("auto"), "OK");
    EXPECT_EQ(BackendSelector::requested_mode(), 2);
}

TEST_F(Selection, TheDecisionIsKeptUntilSetBackendAndBackendNameNeverFixesIt) {
    Probes probes{false, true, 0};
    BackendSelector::set_dongle_provider(probes.provider());
    EXPECT_EQ(BackendSelector::backend_name(), "winrt");
    probes.dongles = 1;
    // Before any decision, backend_name reruns the probes, so the new dongle changes its answer.
    EXPECT_EQ(BackendSelector::backend_name(), "dongle");  // live, not cached
    BackendSelector::get_adapters();                         // decides dongle
    probes.dongles = 0;
    EXPECT_EQ(BackendSelector::backend_name(), "dongle");
    // Once decided, the dongle choice stays even though USB now reports none.
    EXPECT_EQ(BackendSelector::get_adapters().at(0), probes.bridge_adapter);
    // The helper turning up later serves the cached dongle decision.
    probes.helper = true;
    // Serving the kept decision still asks helper first, so the newly available helper's adapter
    // is returned.
    EXPECT_EQ(BackendSelector::get_adapters().at(0), probes.helper_adapter);
    ASSERT_EQ(BackendSelector::set_backend("auto"), "OK");
    EXPECT_EQ(BackendSelector::backend_name(), "winrt");
}

TEST_F(Selection, AnUnservableDongleRequestWarnsOncePerProcess) {
    // Default probes find nothing, so the dongle request cannot be served and falls back to winrt.
    Probes probes;
    BackendSelector::set_dongle_provider(probes.provider());
    ASSERT_EQ(BackendSelector::set_backend("dongle"), "OK");
    LogCapture log;
    EXPECT_EQ(BackendSelector::backend_name(), "winrt");
    EXPECT_FALSE(BackendSelector::choose_dongle());
    BackendSelector::get_adapters();
    BackendSelector::get_adapters();
    // ctest runs each case in a process of its own, so this is the process's first.
    const auto warnings = log.lines_of("warn_dongle_unavailable");
    ASSERT_EQ(warnings.size(), 1u);
    // Only the warning's length is checked.
    EXPECT_EQ(warnings.front().size(), std::string("3 warn_dongle_unavailable: ").size() + 62);
}

TEST_F(Selection, BluetoothIsOnWheneverADongleBackendIsInstalled) {
    struct Case {
        const char* mode;
        bool helper, bridge;
        std::vector<std::string> asked;
    };
    // With a dongle backend available, Bluetooth counts as on even with no USB dongle; auto stops
    // after the helper when the helper is there.
    const Case cases[] = {
        {"auto", true, false, {"helper"}},
        {"auto", false, true, {"helper", "bridge"}},
        {"dongle", false, true, {"helper", "bridge"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Probes probes{c.helper, c.bridge, 0};
        BackendSelector::set_dongle_provider(probes.provider());
        ASSERT_EQ(BackendSelector::set_backend(c.mode), "OK");
        EXPECT_TRUE(BackendSelector::bluetooth_enabled());
        EXPECT_EQ(probes.asked, c.asked);  // no USB probe
    }
}

}  // namespace
