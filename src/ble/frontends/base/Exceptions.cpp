/*
 * Builds each exception type's message, either fixed or embedding the given UUID, text or code,
 * and passes it to BaseException, where it becomes the runtime_error's what() text.
 */
#include "Exceptions.h"

#include <fmt/format.h>

namespace SensorBLE::Exception {

NotInitialized::NotInitialized() : BaseException("Object has not been initialized.") {}

NotConnected::NotConnected() : BaseException("Peripheral is not connected.") {}

ServiceNotFound::ServiceNotFound(const std::string& uuid)
    : BaseException("Service with UUID " + uuid + " not found.") {}

CharacteristicNotFound::CharacteristicNotFound(const std::string& uuid)
    : BaseException("Characteristic with UUID " + uuid + " not found") {}

DescriptorNotFound::DescriptorNotFound(const std::string& uuid)
    : BaseException("Descriptor with UUID " + uuid + " not found") {}

OperationNotSupported::OperationNotSupported()
    : BaseException("The requested operation is not supported.") {}

OperationFailed::OperationFailed() : BaseException("The requested operation has failed.") {}

// The text is appended after the prefix, so OperationFailed(text_read_failed()) reads "Operation
// Failed: Read failed."
OperationFailed::OperationFailed(const std::string& text) : BaseException("Operation Failed: " + text) {}

// For code 5 and text "denied" the message reads "WinRT Exception. Error code 5: denied"; the code
// prints as a signed decimal.
WinRTException::WinRTException(std::int32_t code, const std::string& text)
    : BaseException(fmt::format("WinRT Exception. Error code {}: {}", code, text)) {}

}  // namespace SensorBLE::Exception
