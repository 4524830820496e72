/*
 * Tests the dax byte container and the dax callback holder. The bytearray cases check slice
 * bounds, that a slice copies the tail and leaves the source whole, and that a std::string becomes
 * its raw bytes. The safe_callback cases check that an unset or cleared holder ignores calls, and
 * that an empty set keeps the stored callable. They also check that a running callable may clear,
 * replace or reinvoke its own holder, that a throw leaves the holder usable, and that set from
 * another thread waits for a running invocation.
 */
#include "ByteArray.h"
#include "Peripheral.h"
#include "SafeCallback.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A start equal to the size is allowed and gives an empty slice, while one past it throws: {2, 2}
// yields 0 bytes, {2, 3} throws, {5, 2} yields 5 - 2 = 3.
TEST(ByteArray, SliceAtAndPastTheEnd) {
    struct Case {
        std::size_t size;
        std::size_t start;
        bool throws;
    };
    const Case cases[] = {
        {0, 0, false}, {0, 1, true}, {2, 2, false}, {2, 3, true}, {5, 2, false}, {5, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " start " << c.start);
        dax::bytearray source(c.size, 0x7F);
        if (c.throws) {
            try {
                (void)source.slice(c.start);
                // Reached only when slice returned normally; an exception of another type is not
                // caught here and fails the test on its own.
                ADD_FAILURE() << "no exception";
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "Invalid slice range");
            }
        } else {
            EXPECT_EQ(source.slice(c.start).size(), c.size - c.start);
        }
        // Checked for throwing and non-throwing cases alike, so slice never shrinks or consumes
        // its source.
        EXPECT_EQ(source.size(), c.size);
    }
}

TEST(ByteArray, SliceCopiesTheTailAndTextBecomesBytes) {
    const dax::bytearray reply{0x00, 0x4F, 0x10, 0x20};
    EXPECT_EQ(reply.slice(2), (dax::bytearray{0x10, 0x20}));
    EXPECT_EQ(dax::bytearray(std::string("A\x01", 2)), (dax::bytearray{0x41, 0x01}));
    // The byte must read back as 0xFF whatever the signedness of char in the string, so the
    // conversion keeps the byte value.
    EXPECT_EQ(dax::bytearray(std::string("\xff", 1))[0], 0xFF);
}

TEST(SafeCallback, UnsetOrClearedHolderDoesNothing) {
    dax::safe_callback<void(int)> holder;
    EXPECT_NO_THROW(holder(1));
    int got = 0;
    holder.set([&](int v) { got = v; });
    holder(7);
    EXPECT_EQ(got, 7);
    holder.clear();
    holder(9);
    EXPECT_EQ(got, 7);
    EXPECT_FALSE(holder.is_set());
}

// Setting an empty std::function or nullptr is ignored rather than storing an empty callable, so
// the single call still runs the first lambda and the holder stays set.
TEST(SafeCallback, EmptySetKeepsTheStoredCallable) {
    dax::safe_callback<void()> holder;
    int calls = 0;
    holder.set([&] { ++calls; });
    holder.set(std::function<void()>());
    holder.set(nullptr);
    holder();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(holder.is_set());
}

TEST(SafeCallback, CallableMayClearItsOwnHolder) {
    dax::safe_callback<void()> holder;
    auto state = std::make_shared<std::string>("still alive");
    std::string seen;
    holder.set([&holder, &seen, state] {
        holder.clear();
        // The captures must outlive the clear while this call runs.
        seen = *state;
    });
    // After this reset the lambda's capture holds the only reference to the string, so reading it
    // after clear() shows the running callable was not destroyed by its own clear.
    state.reset();
    holder();
    EXPECT_EQ(seen, "still alive");
    holder();  // cleared: nothing runs
    EXPECT_FALSE(holder.is_set());
}

TEST(SafeCallback, CallableMayReplaceAndReinvokeItsHolder) {
    dax::safe_callback<void()> holder;
    int second = 0;
    holder.set([&] {
        holder.set([&] { ++second; });
        // Runs the replacement just set, from inside the old callable on the same thread; so the
        // first outer call gives second == 1, and the next outer call runs the replacement
        // directly.
        holder();
    });
    holder();
    EXPECT_EQ(second, 1);
    holder();
    EXPECT_EQ(second, 2);
}

TEST(SafeCallback, ThrowingCallableLeavesTheHolderUsableFromOtherThreads) {
    dax::safe_callback<void()> holder;
    holder.set([] { throw std::runtime_error("boom"); });
    EXPECT_THROW(holder(), std::runtime_error);

    std::atomic<int> calls{0};
    auto other = std::async(std::launch::async, [&] {
        holder.set([&] { ++calls; });
        holder();
        holder.clear();
        holder();
    });
    // The bounded wait turns a holder left locked by the throw into a test failure instead of a
    // hang.
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready) << "holder stayed locked after a throw";
    other.get();
    EXPECT_EQ(calls.load(), 1);
}

TEST(SafeCallback, SetWaitsForARunningInvocation) {
    dax::safe_callback<void()> holder;
    std::promise<void> entered;
    std::promise<void> release;
    auto release_future = release.get_future().share();
    std::atomic<bool> first_done{false};
    holder.set([&] {
        entered.set_value();
        release_future.wait();
        first_done = true;
    });
    std::thread runner([&] { holder(); });
    entered.get_future().wait();
    auto setter = std::async(std::launch::async, [&] {
        holder.set([] {});
        return first_done.load();
    });
    // Fifty milliseconds without set finishing shows it is blocked while the first callable waits
    // on release.
    EXPECT_EQ(setter.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    // set returns first_done read after set returned, so true means set completed only after the
    // running callable finished.
    EXPECT_TRUE(setter.get()) << "set replaced the callable while it was running";
    runner.join();
}

TEST(SafeCallback, PeripheralFormPassesAHandle) {
    dax::safe_callback<void(SensorBLE::Peripheral)> holder;
    bool initialized = true;
    holder.set([&](SensorBLE::Peripheral p) { initialized = p.initialized(); });
    holder(SensorBLE::Peripheral());
    EXPECT_FALSE(initialized);
}

}  // namespace
