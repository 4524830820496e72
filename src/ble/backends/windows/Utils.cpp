/*
 * Converts between the runtime's types and the BLE layer's: 48-bit addresses to and from
 * colon-separated hex, byte arrays to and from runtime buffers, and GUIDs and service-data UUIDs
 * to text. It also moves a calling thread out of a single-threaded apartment into the
 * multithreaded one. It keeps async_get's adjustable bound in an atomic. It translates any
 * exception in flight into the BLE layer's exception types.
 */
#include "Utils.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include "Exceptions.h"
#include "HiddenText.h"
#include "Logging.h"

namespace SensorBLE {

namespace {
constexpr const char* kFile = "src/ble/src/backends/windows/Utils";

// A millisecond count in an atomic, so the test setter and async_get may run on different threads
// without a lock.
std::atomic<std::int64_t> g_async_get_timeout_ms{kAsyncGetTimeout.count()};

// Kept scrambled in the binary like the backend's other fixed texts.
constexpr HiddenText<56> kApartmentLine("Apartment of this thread: type={} qualifier={} hr=0x{:X}");
constexpr HiddenText<100> kUuid128Format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                                         "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}");

// Throws the same text as a too-short slice, so a short section fails alike whether the UUID or
// the value is read first.
void require_length(const dax::bytearray& data, std::size_t length) {
    if (data.size() < length)
        throw std::out_of_range("Invalid slice range");
}
} // namespace

std::string address_to_string(std::uint64_t address) {
    // Six two-digit fields and five colons make 17 characters, plus the terminator. 0xA1B2C3D4E5F6
    // gives "A1:B2:C3:D4:E5:F6"; bits above 47 are ignored.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", unsigned(address >> 40 & 0xFF),
                  unsigned(address >> 32 & 0xFF), unsigned(address >> 24 & 0xFF), unsigned(address >> 16 & 0xFF),
                  unsigned(address >> 8 & 0xFF), unsigned(address & 0xFF));
    return text;
}

std::uint64_t string_to_address(std::string address) {
    unsigned char bytes[6] = {};
    std::sscanf(address.c_str(), "%02hhX:%02hhX:%02hhX:%02hhX:%02hhX:%02hhX", &bytes[0], &bytes[1], &bytes[2],
                &bytes[3], &bytes[4], &bytes[5]);
    std::uint64_t value = 0;
    // Shifts each byte in from the low end: "A1:B2" fills two fields and gives 0xA1B200000000.
    for (auto b : bytes)
        value = value << 8 | b;
    return value;
}

winrt::Windows::Storage::Streams::IBuffer bytearray_to_ibuffer(const dax::bytearray& array) {
    winrt::Windows::Storage::Streams::DataWriter writer;
    for (auto b : array)
        writer.WriteByte(b);
    return writer.DetachBuffer();
}

dax::bytearray ibuffer_to_bytearray(const winrt::Windows::Storage::Streams::IBuffer& buffer) {
    auto length = buffer.Length();
    // An empty buffer gives an empty array without its byte pointer being read.
    if (length == 0)
        return {};
    const std::uint8_t* data = buffer.data();
    return dax::bytearray(data, data + length);
}

std::string guid_to_string(const winrt::guid& guid) {
    // 36 characters plus the terminator; Data4's first two bytes form the fourth group, the other
    // six the last.
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", unsigned(guid.Data1),
                  unsigned(guid.Data2), unsigned(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

void add_service_data(AdvertisementRecord& record, std::uint8_t type, const dax::bytearray& data) {
    constexpr std::uint8_t kServiceData16 = 0x16;
    constexpr std::uint8_t kServiceData32 = 0x20;
    constexpr std::uint8_t kServiceData128 = 0x21;
    // slice() rejects a section shorter than its UUID before anything is read.
    if (type == kServiceData16) {
        // slice() runs first and throws on a short section, so nothing is added. emplace leaves an
        // entry already present for that UUID, so the first section wins.
        dax::bytearray value = data.slice(2);
        record.service_data.emplace(service_data_uuid16(data), std::move(value));
    } else if (type == kServiceData32) {
        dax::bytearray value = data.slice(4);
        record.service_data.emplace(service_data_uuid32(data), std::move(value));
    } else if (type == kServiceData128) {
        dax::bytearray value = data.slice(16);
        record.service_data.emplace(service_data_uuid128(data), std::move(value));
    }
}

std::string service_data_uuid16(const dax::bytearray& data) {
    require_length(data, 2);
    // The little-endian bytes go into the Bluetooth base UUID: {0x0F, 0x18} gives
    // "0000180f-0000-1000-8000-00805f9b34fb".
    return fmt::format("0000{:02x}{:02x}-0000-1000-8000-00805f9b34fb", data[1], data[0]);
}

std::string service_data_uuid32(const dax::bytearray& data) {
    require_length(data, 4);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-0000-1000-8000-00805f9b34fb", data[3], data[2], data[1], data[0]);
}

std::string service_data_uuid128(const dax::bytearray& data) {
    require_length(data, 16);
    // Bytes are printed last to first, so data[15] leads the text and data[0] ends it.
    return fmt::format(fmt::runtime(kUuid128Format.str()),
                       data[15], data[14], data[13], data[12], data[11], data[10], data[9], data[8], data[7], data[6],
                       data[5], data[4], data[3], data[2], data[1], data[0]);
}

void initialize_winrt() {
    APTTYPE type = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    HRESULT hr = CoGetApartmentType(&type, &qualifier);
    Logging::log_message(Logging::Level::INFO, kFile, __LINE__, "initialize_winrt",
                         fmt::format(fmt::runtime(kApartmentLine.str()), static_cast<std::int32_t>(type),
                                     static_cast<std::int32_t>(qualifier), static_cast<std::uint32_t>(hr)));
    // Only a single-threaded or main single-threaded apartment is changed; any other type returns
    // after the log.
    if (type != APTTYPE_STA && type != APTTYPE_MAINSTA)
        return;
    Logging::log_record(Logging::Level::WARNING, kFile, __LINE__, "initialize_winrt",
                        "Single-threaded apartment detected, uninitializing.");
    // The thread's runtime initialisation is undone before the multithreaded one is requested; the
    // result is only logged.
    RoUninitialize();
    HRESULT result = RoInitialize(RO_INIT_MULTITHREADED);
    Logging::log_record(Logging::Level::INFO, kFile, __LINE__, "initialize_winrt", "RoInitialize: result={:X}",
                        static_cast<std::uint32_t>(result));
}

void set_async_get_timeout_for_testing(std::chrono::milliseconds bound) { g_async_get_timeout_ms = bound.count(); }

std::chrono::milliseconds async_get_timeout() { return std::chrono::milliseconds(g_async_get_timeout_ms.load()); }

namespace detail {
void rethrow_as_ble_exception() {
    try {
        // Rethrows the active exception so that the handlers below can sort it by type.
        throw;
    } catch (const winrt::hresult_error& e) {
        throw Exception::WinRTException(static_cast<std::int32_t>(e.code()), winrt::to_string(e.message()));
    } catch (const std::exception& e) {
        throw Exception::BaseException(e.what());
    } catch (...) {
        throw Exception::BaseException("unknown error!");
    }
}
} // namespace detail

} // namespace SensorBLE
