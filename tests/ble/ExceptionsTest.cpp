/*
 * Checks the exact text each SensorBLE exception type gives through what(), and that every one is
 * caught as BaseException and as a standard exception type. A table pairs a case name, a lambda
 * that throws, and the expected message; the loop runs each thrower under a trace of its name and
 * compares the caught text.
 */
#include "Exceptions.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

using namespace SensorBLE::Exception;

namespace {

struct MessageCase {
    const char* name;
    std::function<void()> raise;
    std::string message;
};

// The table pins small differences: service messages end with a period while characteristic and
// descriptor ones do not, an empty UUID leaves two spaces, and OperationFailed with text adds the
// "Operation Failed: " prefix even to empty text. The unsigned constant cast to int32 wraps to
// -2147467259, which the WinRT message prints as a signed number.
TEST(BleExceptions, EveryKindCarriesItsExactMessageAndIsCaughtAsBase) {
    const MessageCase cases[] = {
        {"base", [] { throw BaseException("plain text"); }, "plain text"},
        {"not initialized", [] { throw NotInitialized(); }, "Object has not been initialized."},
        {"not connected", [] { throw NotConnected(); }, "Peripheral is not connected."},
        {"service", [] { throw ServiceNotFound("0000ffd0-0000-1000-8000-00805f9b34fb"); },
         "Service with UUID 0000ffd0-0000-1000-8000-00805f9b34fb not found."},
        {"service, empty uuid", [] { throw ServiceNotFound(""); }, "Service with UUID  not found."},
        {"characteristic", [] { throw CharacteristicNotFound("abc"); }, "Characteristic with UUID abc not found"},
        {"descriptor", [] { throw DescriptorNotFound("abc"); }, "Descriptor with UUID abc not found"},
        {"not supported", [] { throw OperationNotSupported(); }, "The requested operation is not supported."},
        {"failed", [] { throw OperationFailed(); }, "The requested operation has failed."},
        {"failed with text", [] { throw OperationFailed("Failed to connect to device."); },
         "Operation Failed: Failed to connect to device."},
        {"failed with empty text", [] { throw OperationFailed(""); }, "Operation Failed: "},
        {"winrt, negative code", [] { throw WinRTException(static_cast<std::int32_t>(0x80004005u), "Unspecified"); },
         "WinRT Exception. Error code -2147467259: Unspecified"},
        {"winrt, positive code", [] { throw WinRTException(5, "Access denied"); },
         "WinRT Exception. Error code 5: Access denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> caught;
        try {
            c.raise();
        } catch (const BaseException& e) {
            caught = e.what();
        }
        // ASSERT ends the whole test when nothing derived from BaseException was thrown, so later
        // cases do not run and the empty optional is never read.
        ASSERT_TRUE(caught.has_value());
        EXPECT_EQ(*caught, c.message);
    }
}

// NotConnected must derive from std::runtime_error, and WinRTException at least from
// std::exception.
TEST(BleExceptions, KindsAreRuntimeErrors) {
    EXPECT_THROW(throw NotConnected(), std::runtime_error);
    EXPECT_THROW(throw WinRTException(1, "x"), std::exception);
}
}  // namespace
