/*
 * Tests the SensorBLE helpers: address and GUID text, service-data UUIDs, byte/IBuffer conversion,
 * the bounded async_get wait with its error translation, and the apartment handling in
 * initialize_winrt. AsyncGetTest shortens the async_get timeout for each test and restores it
 * afterwards. It uses sim::AsyncSource to complete, fail or cancel operations on cue. The
 * apartment tests run initialize_winrt on a fresh thread and collect its log lines through a
 * temporary logger callback.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "Exceptions.h"
#include "Logging.h"
#include "SimRadio.h"
#include "Utils.h"

using namespace std::chrono_literals;
using SensorBLE::Exception::BaseException;
using SensorBLE::Exception::WinRTException;
using winrt::Windows::Foundation::AsyncStatus;

TEST(Address, EveryKindOf48BitAddressRoundTrips) {
    // The samples are edge values, 20000 seeded 48-bit values so a failure repeats, and each
    // single bit. Each must print as 17 characters (six hex pairs and five colons) and parse back
    // unchanged.
    std::vector<std::uint64_t> samples = {0, 1, 0xFFFFFFFFFFFFull, 0xA1B2C3D4E5F6ull, 0x800000000000ull, 0x0000000000FFull};
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i)
        samples.push_back(rng() & 0xFFFFFFFFFFFFull);
    for (int bit = 0; bit < 48; ++bit)
        samples.push_back(1ull << bit);
    for (auto address : samples) {
        auto text = SensorBLE::address_to_string(address);
        ASSERT_EQ(text.size(), 17u);
        ASSERT_EQ(SensorBLE::string_to_address(text), address) << text;
    }
    EXPECT_EQ(SensorBLE::address_to_string(0), "00:00:00:00:00:00");
    EXPECT_EQ(SensorBLE::address_to_string(0xFFFFA1B2C3D4E5F6ull), "A1:B2:C3:D4:E5:F6") << "bits 48-63 ignored";
}

TEST(Address, TextParsingIsLenientAndFillsWithZeros) {
    struct Case {
        const char* text;
        std::uint64_t expected;
    };
    // Bytes fill from the most significant end and the rest stay zero. "A1:B2" gives 0xA1B2
    // followed by four zero bytes. "A1:ZZ:..." keeps only A1, so parsing stops at the first bad
    // pair.
    for (const auto& c : {Case{"a1:b2:c3:d4:e5:f6", 0xA1B2C3D4E5F6ull}, Case{"A1:B2", 0xA1B2'0000'0000ull},
                          Case{"", 0}, Case{"A1:ZZ:C3:D4:E5:F6", 0xA1'0000'0000'00ull}, Case{"nonsense", 0}}) {
        EXPECT_EQ(SensorBLE::string_to_address(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(Uuid, GuidTextAndServiceDataTexts) {
    EXPECT_EQ(SensorBLE::guid_to_string(sim::uuid16(0x2a37)), "00002a37-0000-1000-8000-00805f9b34fb");
    const std::string odd = "f000ffd0-0451-4000-b000-0000000000ab";
    EXPECT_EQ(SensorBLE::guid_to_string(winrt::guid(odd)), odd);

    EXPECT_EQ(SensorBLE::service_data_uuid16(dax::bytearray{0x0D, 0x18}), "0000180d-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(SensorBLE::service_data_uuid32(dax::bytearray{0x78, 0x56, 0x34, 0x12, 0xEE}),
              "12345678-0000-1000-8000-00805f9b34fb");
    // The loop pushes f0 first, then 0e down to 00.
    dax::bytearray reversed;
    for (int i = 15; i >= 0; --i)
        reversed.push_back(static_cast<std::uint8_t>(i == 15 ? 0xf0 : i));
    // bytes stand little-endian: the last byte of the section opens the text
    EXPECT_EQ(SensorBLE::service_data_uuid128(reversed), "00010203-0405-0607-0809-0a0b0c0d0ef0");

    // Each length is one byte short of 2, 4 or 16. Each must throw std::out_of_range with the
    // slice message.
    for (auto [length, build] : {std::pair{1u, &SensorBLE::service_data_uuid16},
                                 std::pair{3u, &SensorBLE::service_data_uuid32},
                                 std::pair{15u, &SensorBLE::service_data_uuid128}}) {
        try {
            build(dax::bytearray(length, 0));
            ADD_FAILURE() << "short section of " << length << " bytes accepted";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "Invalid slice range");
        }
    }
}

TEST(Buffer, BytesSurviveTheRoundTrip) {
    // Covers an empty array, the bytes 00 and FF, and a 300-byte run.
    for (const dax::bytearray& bytes : {dax::bytearray{}, dax::bytearray{0x00, 0xFF, 0x10}, dax::bytearray(300, 0x5A)}) {
        auto buffer = SensorBLE::bytearray_to_ibuffer(bytes);
        EXPECT_EQ(buffer.Length(), bytes.size());
        EXPECT_EQ(SensorBLE::ibuffer_to_bytearray(buffer), bytes);
    }
}

namespace {

class AsyncGetTest : public ::testing::Test {
protected:
    // Each test gets a 1 s bound. TearDown restores kAsyncGetTimeout so later tests see the
    // production wait.
    void SetUp() override { SensorBLE::set_async_get_timeout_for_testing(kBound); }
    void TearDown() override { SensorBLE::set_async_get_timeout_for_testing(SensorBLE::kAsyncGetTimeout); }

    template <class F>
    static std::chrono::milliseconds timed(F&& f) {
        auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    // The production bound scaled down: 10 s -> 1 s, so 2 s -> 200 ms.
    static constexpr std::chrono::milliseconds kBound{1000};
};

// A result type whose copy fails once armed, to reach the non-runtime error paths.
struct Fragile {
    std::shared_ptr<int> mode = std::make_shared<int>(0); // 1 standard exception, 2 something else
    Fragile() = default;
    // A copy shares mode with its source, so arming one arms all of them, and every copy made
    // after arming throws.
    Fragile(const Fragile& other) : mode(other.mode) {
        if (*mode == 1)
            throw std::runtime_error("copy failed");
        if (*mode == 2)
            throw 42;
    }
    Fragile& operator=(const Fragile&) = default;
};

} // namespace

TEST_F(AsyncGetTest, AnOperationThatNeverCompletesFailsWithTheIllegalMethodCallCodeAfterTheBound) {
    sim::AsyncSource<int> never;
    std::string message;
    auto elapsed = timed([&] {
        try {
            SensorBLE::async_get(never.operation());
            ADD_FAILURE() << "must throw";
        } catch (const WinRTException& e) {
            message = e.what();
        }
    });
    // The call may not give up before the bound, and the message must begin with the fixed timeout
    // code.
    EXPECT_GE(elapsed, kBound);
    EXPECT_EQ(message.rfind("WinRT Exception. Error code -2147483634: ", 0), 0u) << message;
    EXPECT_EQ(never.operation().Status(), AsyncStatus::Started) << "neither cancelled nor closed";
    never.complete(1); // a late completion only signals the abandoned event
    // waitIdle lets the late completion run while never is still alive.
    sim::Radio::instance().waitIdle();
}

TEST_F(AsyncGetTest, AnErrorBeforeTheBoundIsRaisedWhenItHappens) {
    sim::AsyncSource<int> failing;
    // The failure comes at 200 ms, a fifth of the bound, so finishing under 1 s shows the error
    // ended the wait.
    failing.failAfter(200ms, winrt::hresult_error(E_ACCESSDENIED, L"denied"));
    std::string message;
    auto elapsed = timed([&] {
        try {
            SensorBLE::async_get(failing.operation());
        } catch (const WinRTException& e) {
            message = e.what();
        }
    });
    EXPECT_EQ(message, "WinRT Exception. Error code -2147024891: denied");
    EXPECT_LT(elapsed, kBound) << "raised at the failure, not at the bound";
}

TEST_F(AsyncGetTest, AFinishedOperationIsNotWaitedFor) {
    sim::AsyncSource<int> done;
    done.complete(5);
    EXPECT_EQ(SensorBLE::async_get(done.operation()), 5);
    // no handler was attached: ours is the first assignment
    EXPECT_NO_THROW(done.operation().Completed([](auto&&, auto) {}));

    sim::AsyncSource<int> later;
    later.completeAfter(20ms, 6);
    EXPECT_EQ(SensorBLE::async_get(later.operation()), 6);
}

TEST_F(AsyncGetTest, FailuresAreTranslatedByKind) {
    sim::AsyncSource<int> canceled;
    // Cancellation is also turned into a WinRTException, one that carries a fixed code.
    canceled.cancel();
    try {
        SensorBLE::async_get(canceled.operation());
        FAIL();
    } catch (const WinRTException& e) {
        EXPECT_NE(std::string(e.what()).find("-2147023673"), std::string::npos) << e.what();
    }

    struct Case {
        int kind;
        const char* message;
    };
    // A std::exception keeps its message, and any other thrown value becomes "unknown error!".
    // Both surface as BaseException, never as WinRTException.
    for (const auto& c : {Case{1, "copy failed"}, Case{2, "unknown error!"}}) {
        sim::AsyncSource<Fragile> source;
        Fragile value;
        source.complete(value);
        *value.mode = c.kind;
        try {
            SensorBLE::async_get(source.operation());
            ADD_FAILURE() << "must throw";
        } catch (const WinRTException&) {
            ADD_FAILURE() << "not a runtime error";
        } catch (const BaseException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }

    // the status query itself is not translated
    EXPECT_THROW(SensorBLE::async_get(winrt::Windows::Foundation::IAsyncOperation<int>{}), winrt::hresult_error);
}

TEST_F(AsyncGetTest, RealRadioOperationsAreAwaited) {
    auto& radio = sim::Radio::instance();
    radio.reset();
    // The first GetRadios call never completes, so it fails at the 1 s bound. The fault is used
    // up, so the second call returns the radios.
    radio.injectFault(sim::Op::GetRadios, sim::Fault::never().times(1));
    EXPECT_THROW(SensorBLE::async_get(winrt::Windows::Devices::Radios::Radio::GetRadiosAsync()), WinRTException);
    auto radios = SensorBLE::async_get(winrt::Windows::Devices::Radios::Radio::GetRadiosAsync());
    EXPECT_GE(radios.Size(), 2u);
    radio.reset();
}

namespace {
struct LogLine {
    SensorBLE::Logging::Level level;
    std::string message;
};

// Running on a new thread leaves the test thread's apartment alone, and that thread's final
// apartment type is written to after. The callback keeps only lines from initialize_winrt and
// captures these locals, so the default callback is restored before they are destroyed.
std::vector<LogLine> apartmentLines(RO_INIT_TYPE start, APTTYPE* after) {
    std::vector<LogLine> lines;
    std::mutex m;
    auto& sink = SensorBLE::Logging::Logger::get();
    sink.set_callback([&](SensorBLE::Logging::Level level, const std::string&, const std::string&, std::uint32_t,
                          const std::string& function, const std::string& message) {
        std::lock_guard lock(m);
        if (function == "initialize_winrt")
            lines.push_back({level, message});
    });
    std::thread([&] {
        RoInitialize(start);
        SensorBLE::initialize_winrt();
        APTTYPEQUALIFIER qualifier;
        CoGetApartmentType(after, &qualifier);
    }).join();
    sink.set_callback(SensorBLE::Logging::default_callback);
    return lines;
}
} // namespace

TEST(Apartment, AMultithreadedThreadIsLeftAlone) {
    APTTYPE after = APTTYPE_CURRENT;
    auto lines = apartmentLines(RO_INIT_MULTITHREADED, &after);
    // A thread already in the multithreaded apartment yields one INFO line and is not
    // re-initialized.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, SensorBLE::Logging::Level::INFO);
    EXPECT_EQ(after, APTTYPE_MTA);
}

TEST(Apartment, ASingleThreadedThreadMovesToTheMultithreadedApartment) {
    APTTYPE after = APTTYPE_CURRENT;
    auto lines = apartmentLines(RO_INIT_SINGLETHREADED, &after);
    // A single-threaded thread logs INFO, then the warning, then the RoInitialize result, and ends
    // in the MTA.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, SensorBLE::Logging::Level::INFO);
    EXPECT_EQ(lines[1].level, SensorBLE::Logging::Level::WARNING);
    EXPECT_EQ(lines[1].message, "Single-threaded apartment detected, uninitializing.");
    EXPECT_EQ(lines[2].level, SensorBLE::Logging::Level::INFO);
    EXPECT_EQ(lines[2].message, "RoInitialize: result=0");
    EXPECT_EQ(after, APTTYPE_MTA);
}
