// The lock rule inside the bridge, without a runtime: the check that reports
// an event delivered under a lock of ours, and the lifecycle lock that keeps
// its holder's events until it has let go.
#include "BridgeState.h"
#include "LastError.h"
#include "LockRule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace lock_rule = brenix::lock_rule;

struct Report {
    std::string where;
    std::string held;
};
std::vector<Report> g_reports;

void recordReport(const char* where, const std::string& held) { g_reports.push_back({where, held}); }

struct Delivery {
    std::int32_t type;
    std::string text;
    bool payloadNonNull;
    int locksHeld;
    std::thread::id thread;
};

// The host's side: what arrived, how many of our locks the thread held then.
struct Host {
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    std::string reenterOn;  // the frame text on which the callback takes the lifecycle lock, once

    static void onEvent(std::int32_t type, const std::uint8_t* payload, std::uint32_t length, void* user) {
        auto* host = static_cast<Host*>(user);
        std::string text(payload, payload + length);
        {
            std::lock_guard lock(host->mutex);
            host->deliveries.push_back({type, text, payload != nullptr, lock_rule::heldCount(),
                                        std::this_thread::get_id()});
            if (host->reenterOn.empty() || text != host->reenterOn) return;
            host->reenterOn.clear();
        }
        // As a bx_startup or bx_shutdown called from here takes it.
        brenix::LifecycleLock again(brenix::state().lifecycle_mutex);
        if (!again.try_lock_for(1s)) {
            brenix::fail("lifecycle lock still held");
            return;
        }
        brenix::log_line("INFO", "from the callback's own lifecycle call");
        brenix::fail("the callback's failure");
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& d : deliveries) out.push_back(std::to_string(d.type) + ":" + d.text);
        return out;
    }
};

class LockRule : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lock_rule::kChecked) GTEST_SKIP() << "the lock rule is checked in non-release builds only";
        g_reports.clear();
        previous_ = lock_rule::setReaction(&recordReport);
        brenix::set_event_callback(&Host::onEvent, &host);
    }
    void TearDown() override {
        brenix::set_event_callback(nullptr, nullptr);
        if (lock_rule::kChecked) lock_rule::setReaction(previous_);
    }

    Host host;
    lock_rule::Reaction previous_ = nullptr;
};

TEST_F(LockRule, AnEventDeliveredUnderALockOfOursIsReportedWithItsNames) {
    brenix::BridgeState& st = brenix::state();
    enum class Held { Data, LifecycleBare, LifecycleThenData, RuntimeLockGivenUp };
    struct Case {
        const char* name;
        Held held;
        const char* reportedNames;  // "" for no report
    };
    const Case cases[] = {
        {"data", Held::Data, "brenix.data_mutex"},
        // The lifecycle mutex taken as the exports took it before LifecycleLock.
        {"lifecycle without keeping", Held::LifecycleBare, "brenix.lifecycle_mutex"},
        {"nested", Held::LifecycleThenData, "brenix.lifecycle_mutex, brenix.data_mutex"},
        // emit_event gives the runtime's lock up around the callback.
        {"runtime lock given up", Held::RuntimeLockGivenUp, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_reports.clear();
        switch (c.held) {
        case Held::Data: {
            std::lock_guard lock(st.data_mutex);
            brenix::log_line("INFO", "under a lock");
            break;
        }
        case Held::LifecycleBare:
        case Held::LifecycleThenData: {
            std::unique_lock lifecycle(st.lifecycle_mutex, std::defer_lock);
            ASSERT_TRUE(lifecycle.try_lock_for(1s));
            if (c.held == Held::LifecycleThenData) {
                std::lock_guard lock(st.data_mutex);
                brenix::log_line("INFO", "under a lock");
            } else {
                brenix::log_line("INFO", "under a lock");
            }
            break;
        }
        case Held::RuntimeLockGivenUp: {
            // Two holds, as nested guards on one thread make.
            lock_rule::noteLocked(brenix::kRuntimeLock);
            lock_rule::noteLocked(brenix::kRuntimeLock);
            {
                const lock_rule::GivenUp givenUp(brenix::kRuntimeLock);
                brenix::log_line("INFO", "under a lock");
            }
            EXPECT_EQ(lock_rule::heldNames(), "brenix.runtime_lock, brenix.runtime_lock");
            lock_rule::noteUnlocked(brenix::kRuntimeLock);
            lock_rule::noteUnlocked(brenix::kRuntimeLock);
            break;
        }
        }
        EXPECT_EQ(lock_rule::heldCount(), 0);
        if (c.reportedNames[0] == '\0') {
            EXPECT_TRUE(g_reports.empty()) << g_reports.front().held;
        } else {
            ASSERT_EQ(g_reports.size(), 1u);
            EXPECT_EQ(g_reports[0].where, "the event callback");
            EXPECT_EQ(g_reports[0].held, c.reportedNames);
        }
    }
    // With no lock held, nothing to report.
    g_reports.clear();
    brenix::log_line("INFO", "free");
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(host.texts().size(), 5u);
}

TEST_F(LockRule, ByDefaultABrokenRuleEndsTheProcessWithTheLocksNamed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            lock_rule::setReaction(nullptr);
            std::lock_guard lock(brenix::state().data_mutex);
            brenix::log_line("INFO", "under a lock");
        },
        "lock rule broken: the event callback runs application code while holding brenix.data_mutex");
}

TEST_F(LockRule, TheLifecycleHolderGetsItsEventsOnlyAfterLettingGo) {
    brenix::BridgeState& st = brenix::state();
    host.reenterOn = "WARNING first";
    std::thread::id otherThread;
    {
        brenix::LifecycleLock lock(st.lifecycle_mutex);
        ASSERT_TRUE(lock.try_lock_for(1s));
        brenix::fail("the export's failure");
        brenix::log_line("WARNING", "first");
        const std::uint8_t bytes[] = {'x', 'y'};
        brenix::deliver_event(brenix::event_callback(), 35, bytes, sizeof bytes);
        brenix::deliver_event(brenix::event_callback(), 36, bytes, 0);
        // Another thread's events are its own: delivered there, at once.
        std::thread other([&] {
            otherThread = std::this_thread::get_id();
            brenix::log_line("INFO", "elsewhere");
        });
        other.join();
        EXPECT_EQ(host.texts(), (std::vector<std::string>{"125:INFO elsewhere"}));
    }
    // In order, the callback's own lifecycle call's event where it made it.
    EXPECT_EQ(host.texts(), (std::vector<std::string>{"125:INFO elsewhere", "125:WARNING first",
                                                      "125:INFO from the callback's own lifecycle call", "35:xy",
                                                      "36:"}));
    for (const Delivery& d : host.deliveries) {
        SCOPED_TRACE(d.text);
        EXPECT_EQ(d.locksHeld, 0);
        EXPECT_TRUE(d.payloadNonNull);
        EXPECT_EQ(d.thread, d.text == "INFO elsewhere" ? otherThread : std::this_thread::get_id());
    }
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(brenix::last_error(), "the export's failure");
    EXPECT_EQ(lock_rule::heldCount(), 0);

    // Nothing is kept once the lock is gone.
    brenix::log_line("INFO", "after");
    EXPECT_EQ(host.texts().back(), "125:INFO after");
}

}  // namespace
