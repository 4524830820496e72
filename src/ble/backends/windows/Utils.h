#pragma once
// Conversions between the runtime's types and the BLE layer's own, the
// apartment set-up of a calling thread, and the one bounded wait on a runtime
// asynchronous operation that the whole WinRT backend uses.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "BackendInterfaces.h"
#include "ByteArray.h"
#include "WinRt.h"
#include "locks/CheckedMutex.h"

namespace SensorBLE {

// "A1:B2:C3:D4:E5:F6" from the low 48 bits (bits 40-47 first); always 17 characters.
std::string address_to_string(std::uint64_t address);
// The reverse; either case of hex digits. Stops at the first field that does
// not parse and keeps the fields read so far (the rest stays 0). Never fails.
std::uint64_t string_to_address(std::string address);

winrt::Windows::Storage::Streams::IBuffer bytearray_to_ibuffer(const dax::bytearray& array);
dax::bytearray ibuffer_to_bytearray(const winrt::Windows::Storage::Streams::IBuffer& buffer);

// 36 lower-case characters, 8-4-4-4-12, no braces.
std::string guid_to_string(const winrt::guid& guid);

// UUID texts of the service-data sections of an advertisement, built from the
// UUID bytes that open the section (little-endian there). `data` must hold at
// least 2, 4 or 16 bytes; a shorter one throws std::out_of_range
// "Invalid slice range", as the slice of the value after it would.
std::string service_data_uuid16(const dax::bytearray& data);
std::string service_data_uuid32(const dax::bytearray& data);
std::string service_data_uuid128(const dax::bytearray& data);

// Adds what one advertisement data section says to `record`: a service-data
// section (types 0x16, 0x20, 0x21) becomes the entry of its UUID, later ones
// of the same UUID kept out; other types say nothing here. A section shorter
// than its UUID throws std::out_of_range, before `record` is touched.
void add_service_data(AdvertisementRecord& record, std::uint8_t type, const dax::bytearray& data);

// Moves a calling thread that is a single-threaded apartment into the
// multithreaded one; logs what it found. Reports nothing to the caller.
void initialize_winrt();

// The bound of every awaited runtime operation.
inline constexpr std::chrono::milliseconds kAsyncGetTimeout{10000};
// Test seam: the bound async_get uses from now on (pass kAsyncGetTimeout to restore).
void set_async_get_timeout_for_testing(std::chrono::milliseconds bound);
std::chrono::milliseconds async_get_timeout();

namespace detail {
// Manual-reset event, shared between the waiter and the completion handler so
// that a completion after the waiter gave up still finds it alive.
class CompletionEvent {
public:
    void set() {
        std::lock_guard lock(_mutex);
        _signalled = true;
        _cv.notify_all();
    }
    void wait_for(std::chrono::milliseconds bound) {
        std::unique_lock lock(_mutex);
        _cv.wait_for(lock, bound, [this] { return _signalled; });
    }

private:
    sensor::Mutex _mutex{"Utils._mutex"};
    std::condition_variable_any _cv;
    bool _signalled = false;
};

// Rethrows the exception in flight as the BLE layer's: an HRESULT error as
// WinRTException, another standard exception as BaseException with its text,
// anything else as BaseException "unknown error!". Call inside a catch block.
[[noreturn]] void rethrow_as_ble_exception();
} // namespace detail

// Waits at most async_get_timeout() for the operation, then returns its
// result. An operation already finished is not waited for. A failure of
// GetResults (including a still running operation: E_ILLEGAL_METHOD_CALL) is
// translated by detail::rethrow_as_ble_exception; failures of the status query
// and of attaching the handler propagate as the runtime's error. A timed-out
// operation is neither cancelled nor closed.
template <class T>
T async_get(const winrt::Windows::Foundation::IAsyncOperation<T>& operation) {
    using winrt::Windows::Foundation::AsyncStatus;
    if (operation.Status() == AsyncStatus::Started) {
        auto event = std::make_shared<detail::CompletionEvent>();
        operation.Completed([event](const winrt::Windows::Foundation::IAsyncOperation<T>&, AsyncStatus) {
            event->set();
        });
        event->wait_for(async_get_timeout());
    }
    try {
        return operation.GetResults();
    } catch (...) {
        detail::rethrow_as_ble_exception();
    }
}

} // namespace SensorBLE
