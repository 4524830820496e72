/*
 * Declares one type per failure the layer reports, each deriving from BaseException and so from
 * std::runtime_error, so one catch of either base takes them all. Constructors taking a single
 * string are explicit, so a bare string never converts into an exception silently.
 */
#pragma once
// The BLE layer's exception family. Callers use only the message text.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace SensorBLE::Exception {

class BaseException : public std::runtime_error {
public:
    explicit BaseException(const std::string& what) : std::runtime_error(what) {}
};

class NotInitialized : public BaseException {
public:
    NotInitialized();
};

class NotConnected : public BaseException {
public:
    NotConnected();
};

class ServiceNotFound : public BaseException {
public:
    explicit ServiceNotFound(const std::string& uuid);
};

class CharacteristicNotFound : public BaseException {
public:
    explicit CharacteristicNotFound(const std::string& uuid);
};

class DescriptorNotFound : public BaseException {
public:
    explicit DescriptorNotFound(const std::string& uuid);
};

class OperationNotSupported : public BaseException {
public:
    OperationNotSupported();
};

class OperationFailed : public BaseException {
public:
    OperationFailed();
    // The no-argument form gives the generic message; this one wraps the given text.
    explicit OperationFailed(const std::string& text);
};

class WinRTException : public BaseException {
public:
    WinRTException(std::int32_t code, const std::string& text);
};

}  // namespace SensorBLE::Exception
