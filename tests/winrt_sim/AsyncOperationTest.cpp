/*
 * Checks the simulated WinRT layer the backend runs on. AsyncSource completes, fails or cancels an
 * IAsyncOperation, and the operation reports that through Status, GetResults, ErrorCode and a
 * single Completed handler run on a runtime thread. Further tests cover hstring, guid and buffer
 * conversions, address parsing and formatting, and the per-thread apartment state set by
 * RoInitialize.
 */
#include <atomic>
#include <thread>

#include "SimTestUtil.h"

using namespace simtest;
using namespace winrt;
using namespace winrt::Windows::Foundation;

TEST(AsyncOperation, ResultsWhileRunningAreAnIllegalMethodCall) {
    sim::AsyncSource<int> source;
    auto op = source.operation();
    // A fresh source leaves the operation Started until complete, fail or Cancel.
    EXPECT_EQ(op.Status(), AsyncStatus::Started);
    try {
        op.GetResults();
        FAIL() << "GetResults on a running operation must throw";
    } catch (const hresult_error& e) {
        EXPECT_EQ(e.code(), E_ILLEGAL_METHOD_CALL);
        EXPECT_EQ(static_cast<std::int32_t>(e.code()), -2147483634);
    }
    source.complete(7);
    EXPECT_EQ(op.Status(), AsyncStatus::Completed);
    EXPECT_EQ(op.GetResults(), 7);
}

TEST(AsyncOperation, CompletedRunsOnceOnARuntimeThreadEvenWhenAttachedLate) {
    for (bool attachFirst : {true, false}) {
        SCOPED_TRACE(attachFirst ? "attached before completion" : "attached after completion");
        sim::AsyncSource<int> source;
        auto op = source.operation();
        Recorder<std::pair<AsyncStatus, bool>> calls;
        auto caller = std::this_thread::get_id();
        auto attach = [&] {
            // Captures the test thread's id so the handler can show it runs on another thread.
            op.Completed([&, caller](const IAsyncOperation<int>& sender, AsyncStatus status) {
                EXPECT_EQ(sender.GetResults(), 3);
                calls.add({status, std::this_thread::get_id() != caller && winrt::impl::is_runtime_thread()});
            });
        };
        if (attachFirst)
            attach();
        source.complete(3);
        // A second complete returns false and leaves the result at 3.
        EXPECT_FALSE(source.complete(4)) << "an operation finishes once";
        if (!attachFirst)
            attach();
        ASSERT_TRUE(calls.waitFor(1));
        // Draining the radio gives any duplicate call time to arrive before the count is checked.
        sim::Radio::instance().waitIdle();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls.items()[0].first, AsyncStatus::Completed);
        EXPECT_TRUE(calls.items()[0].second) << "handler must run on a runtime thread";
    }
}

TEST(AsyncOperation, SecondCompletedAssignmentIsRefused) {
    sim::AsyncSource<int> source;
    auto op = source.operation();
    // Only one Completed handler may be set per operation.
    op.Completed([](auto&&, auto) {});
    try {
        op.Completed([](auto&&, auto) {});
        FAIL() << "second assignment must throw";
    } catch (const hresult_error& e) {
        EXPECT_EQ(e.code(), E_ILLEGAL_DELEGATE_ASSIGNMENT);
    }
}

TEST(AsyncOperation, ErrorAndCancelReachGetResults) {
    sim::AsyncSource<int> failing;
    // Failing stores the error: Status turns to Error, and GetResults rethrows the same code and
    // message.
    failing.fail(hresult_error(E_ACCESSDENIED, L"nope"));
    EXPECT_EQ(failing.operation().Status(), AsyncStatus::Error);
    EXPECT_EQ(failing.operation().ErrorCode(), E_ACCESSDENIED);
    try {
        failing.operation().GetResults();
        FAIL();
    } catch (const hresult_error& e) {
        EXPECT_EQ(e.code(), E_ACCESSDENIED);
        EXPECT_EQ(to_string(e.message()), "nope");
    }

    sim::AsyncSource<int> canceled;
    // Cancel on a running operation sets Canceled, and GetResults then throws hresult_canceled.
    canceled.operation().Cancel();
    EXPECT_EQ(canceled.operation().Status(), AsyncStatus::Canceled);
    EXPECT_THROW(canceled.operation().GetResults(), hresult_canceled);
}

TEST(AsyncOperation, AThrowingCompletionHandlerDoesNotHurtTheRuntime) {
    sim::AsyncSource<int> first;
    // The handler's exception stays on the runtime thread; the second operation, completed after 1
    // ms, is still awaited to 2.
    first.operation().Completed([](auto&&, auto) { throw std::runtime_error("boom"); });
    first.complete(1);
    sim::AsyncSource<int> second;
    second.completeAfter(std::chrono::milliseconds(1), 2);
    EXPECT_EQ(await(second.operation()), 2);
}

TEST(FacadeBasics, StringsGuidsAndBuffersConvert) {
    EXPECT_EQ(to_string(to_hstring("Band \xC3\xA9\xE2\x82\xAC")), "Band \xC3\xA9\xE2\x82\xAC");
    // Braces and upper case are accepted; guid_text writes lower case without braces, and
    // uuid16(0xffd0) yields the same guid.
    guid g("{0000FFD0-0000-1000-8000-00805F9B34FB}");
    EXPECT_EQ(guid_text(g), "0000ffd0-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(g, sim::uuid16(0xffd0));
    EXPECT_THROW(guid("not-a-guid"), hresult_error);

    Windows::Storage::Streams::DataWriter writer;
    writer.WriteByte(1);
    writer.WriteBytes(std::vector<std::uint8_t>{2, 3});
    // DetachBuffer hands over the three bytes and empties the writer, so a second detach has
    // length 0.
    auto buffer = writer.DetachBuffer();
    ASSERT_EQ(buffer.Length(), 3u);
    EXPECT_EQ(buffer.data()[2], 3);
    EXPECT_EQ(writer.DetachBuffer().Length(), 0u);
    auto reader = Windows::Storage::Streams::DataReader::FromBuffer(buffer);
    // Reading one byte leaves 2 of the 3 unconsumed.
    EXPECT_EQ(reader.ReadByte(), 1);
    EXPECT_EQ(reader.UnconsumedBufferLength(), 2u);

    // Parsing ignores case and packs the six bytes with the first one highest; formatting writes
    // upper case with colons.
    EXPECT_EQ(sim::parseAddress("A1:b2:C3:D4:E5:F6"), 0xA1B2C3D4E5F6ull);
    EXPECT_EQ(sim::formatAddress(0xA1B2C3D4E5F6ull), "A1:B2:C3:D4:E5:F6");
}

TEST(Apartment, ThreadsStartWithoutOneAndCountInitialisations) {
    std::thread([] {
        APTTYPE type;
        APTTYPEQUALIFIER qualifier;
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
        // A fresh thread has no apartment until RoInitialize. A single-threaded init makes it STA,
        // and a multithreaded request on the same thread is refused with RPC_E_CHANGED_MODE until
        // RoUninitialize balances the one successful init.
        EXPECT_EQ(RoInitialize(RO_INIT_SINGLETHREADED), S_OK);
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_STA);
        EXPECT_EQ(RoInitialize(RO_INIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        RoUninitialize();
        EXPECT_EQ(RoInitialize(RO_INIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
        EXPECT_EQ(type, APTTYPE_MTA);
    }).join();
}
