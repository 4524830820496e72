#pragma once
// The seam between the handle classes and the code that talks to a radio.
// Every backend implements AdapterImpl and PeripheralImpl; the slot order of
// both classes is fixed and must not change.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>

#include "locks/CheckedMutex.h"
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ByteArray.h"
#include "Exceptions.h"
#include "Gatt.h"

namespace SensorBLE {

class Peripheral;

enum class AddressType : std::uint32_t {
    PUBLIC = 0,
    RANDOM = 1,
    UNSPECIFIED = 2,
};

// Passed as an int; values other than these request nothing.
enum ConnectionParametersKind : std::int32_t {
    BALANCED = 0,
    POWER_OPTIMIZED = 1,
    THROUGHPUT_OPTIMIZED = 2,
};

// Transmit power of an advertisement that carried none.
constexpr std::int16_t kNoTxPower = -32768;

// One received advertisement, as every scan path hands it to a peripheral.
struct AdvertisementRecord {
    std::string identifier;
    AddressType address_type = AddressType::UNSPECIFIED;
    std::string address;
    bool connectable = false;
    std::int16_t rssi = 0;
    std::int16_t tx_power = kNoTxPower;
    std::map<std::uint16_t, dax::bytearray> manufacturer_data;
    // An advertised service UUID without data is an entry with empty bytes.
    std::map<std::string, dax::bytearray> service_data;
    std::vector<std::string> service_uuids;
};

class AdapterImpl {
public:
    virtual ~AdapterImpl() = default;                                                    // 0
    virtual void* native_handle() = 0;                                                   // 1
    virtual std::string identifier() = 0;                                                // 2
    virtual std::string address() = 0;                                                   // 3
    virtual void close() = 0;                                                            // 4
    virtual void scan_start() = 0;                                                       // 5
    virtual void scan_stop() = 0;                                                        // 6
    virtual void scan_timed(std::int32_t timeout_ms) = 0;                                // 7
    virtual bool is_scanning() = 0;                                                      // 8
    virtual std::vector<Peripheral> scan_results() = 0;                                  // 9
    virtual void set_scan_start_callback(std::function<void()> on_scan_start) = 0;       // 10
    virtual void set_scan_stop_callback(std::function<void()> on_scan_stop) = 0;         // 11
    virtual void set_scan_updated_callback(std::function<void(Peripheral)> on_updated) = 0;  // 12
    virtual void set_scan_found_callback(std::function<void(Peripheral)> on_found) = 0;  // 13
    virtual std::vector<Peripheral> paired_peripherals() = 0;                            // 14
};

class PeripheralImpl {
public:
    virtual ~PeripheralImpl() = default;                                                 // 0
    virtual void* native_handle() = 0;                                                   // 1
    virtual std::string identifier() = 0;                                                // 2
    virtual std::string address() = 0;                                                   // 3
    virtual AddressType address_type() = 0;                                              // 4
    virtual std::int16_t rssi() = 0;                                                     // 5
    virtual std::int16_t tx_power() = 0;                                                 // 6
    virtual std::uint16_t mtu() = 0;                                                     // 7
    virtual void close() = 0;                                                            // 8
    virtual void connect() = 0;                                                          // 9
    virtual void disconnect() = 0;                                                       // 10
    virtual bool is_connected() = 0;                                                     // 11
    virtual bool is_connectable() = 0;                                                   // 12
    virtual bool is_paired() = 0;                                                        // 13
    virtual void unpair() = 0;                                                           // 14
    virtual std::vector<Service> services() = 0;                                         // 15
    virtual std::vector<Service> advertised_services() = 0;                              // 16
    virtual std::map<std::uint16_t, dax::bytearray> manufacturer_data() = 0;             // 17
    virtual dax::bytearray read_descriptor(const std::string& service, const std::string& characteristic,
                                           const std::string& descriptor) = 0;           // 18
    virtual dax::bytearray read(const std::string& service, const std::string& characteristic) = 0;  // 19
    virtual void write_request(const std::string& service, const std::string& characteristic,
                               const dax::bytearray& data) = 0;                          // 20
    virtual void write_command(const std::string& service, const std::string& characteristic,
                               const dax::bytearray& data) = 0;                          // 21
    virtual void notify(const std::string& service, const std::string& characteristic,
                        std::function<void(dax::bytearray)> callback) = 0;               // 22
    virtual void indicate(const std::string& service, const std::string& characteristic,
                          std::function<void(dax::bytearray)> callback) = 0;             // 23
    virtual void unsubscribe(const std::string& service, const std::string& characteristic) = 0;  // 24
    virtual void write_descriptor(const std::string& service, const std::string& characteristic,
                                  const std::string& descriptor, const dax::bytearray& data) = 0;  // 25
    virtual void set_connected_callback(std::function<void()> on_connected) = 0;         // 26
    virtual void set_disconnected_callback(std::function<void()> on_disconnected) = 0;   // 27
    virtual void set_connection_params_callback(std::function<void(double, int, int)> on_params) = 0;  // 28
    virtual void set_preferred_connection_parameters(int kind) = 0;                      // 29
    virtual std::uint64_t last_notify_perf_ns() = 0;                                     // 30
    virtual std::uint64_t last_write_perf_ns() = 0;                                      // 31
    virtual void update_advertisement(AdvertisementRecord record) = 0;                   // 32
};

// Bodies that several backends share as the implementation of a slot.
namespace DefaultBodies {
inline void* returns_zero_handle() { return nullptr; }
inline std::uint64_t returns_zero_ns() { return 0; }
inline void does_nothing() {}
[[noreturn]] inline void not_supported() { throw Exception::OperationNotSupported(); }
std::vector<Peripheral> empty_list();
}  // namespace DefaultBodies

// The body of a timed scan: `start`, then wait until the steady clock has
// advanced by timeout_ms from the moment `start` returned (no wait when
// timeout_ms <= 0), then `stop`. `sleep_until` is a seam for tests.
using SleepUntil = std::function<void(std::chrono::steady_clock::time_point)>;
void run_timed_scan(AdapterImpl& adapter, std::int32_t timeout_ms, const SleepUntil& sleep_until = {});

// Waits on `condition` (the caller holds `lock`) while `connected` is set, until
// now + timeout_ms (a timeout <= 0 means no wait). True when the flag is clear
// (at once if it already was), false when the deadline passed with it set.
bool wait_until_disconnected(std::condition_variable_any& condition, std::unique_lock<sensor::Mutex>& lock,
                             std::int64_t timeout_ms, const std::atomic<bool>& connected);

}  // namespace SensorBLE
