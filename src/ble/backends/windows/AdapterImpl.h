#pragma once
// SensorBLE::WinRtAdapterImpl: one Bluetooth adapter of the machine, reached
// through the Windows Runtime. Lists adapters, answers the radio state and
// scans with the platform's advertisement watcher; every advertisement heard
// is kept as a WinRtPeripheralImpl per address for the adapter's lifetime.
//
// Closing any adapter makes every WinRT adapter of the process inert for good.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BackendInterfaces.h"
#include "Peripheral.h"
#include "SafeCallback.h"
#include "WinRt.h"
#include "locks/CheckedMutex.h"

namespace SensorBLE {

class WinRtPeripheralImpl;

class WinRtAdapterImpl : public AdapterImpl, public std::enable_shared_from_this<WinRtAdapterImpl> {
public:
    // One new adapter object per adapter device the platform lists; an
    // enumeration that fails part way returns the adapters made so far.
    static std::vector<std::shared_ptr<WinRtAdapterImpl>> get_adapters();
    // Whether the machine has a Bluetooth radio that is switched on.
    static bool bluetooth_enabled();

    ~WinRtAdapterImpl() override;

    void* native_handle() override;
    std::string identifier() override;
    std::string address() override;
    void close() override;
    void scan_start() override;
    void scan_stop() override;
    void scan_timed(std::int32_t timeout_ms) override;
    bool is_scanning() override;
    std::vector<Peripheral> scan_results() override;
    void set_scan_start_callback(std::function<void()> on_scan_start) override;
    void set_scan_stop_callback(std::function<void()> on_scan_stop) override;
    void set_scan_updated_callback(std::function<void(Peripheral)> on_updated) override;
    void set_scan_found_callback(std::function<void(Peripheral)> on_found) override;
    std::vector<Peripheral> paired_peripherals() override;

    // The peripheral heard at that address, or null.
    std::shared_ptr<WinRtPeripheralImpl> get_peripheral(const std::string& address);

    // Set by close() of any adapter; never cleared.
    static bool closed() { return _closed.load(); }
    // Tests only: lets a later test of the same process list adapters again.
    static void reopen_for_testing() { _closed = false; }

private:
    // Only get_adapters makes adapters (the key keeps the constructor to it).
    // The watcher handlers hold the adapter weakly, so they are registered
    // once the adapter is shared.
    struct Token {};
    static std::shared_ptr<WinRtAdapterImpl> create(const std::string& device_id);

public:
    WinRtAdapterImpl(Token, const std::string& device_id);

private:
    void _register_handlers();
    void _scan_stopped_callback();
    void _scan_received_callback(
        const winrt::Windows::Devices::Bluetooth::Advertisement::BluetoothLEAdvertisementReceivedEventArgs& args);
    void _process_advertisement(const AdvertisementRecord& record);

    winrt::Windows::Devices::Bluetooth::BluetoothAdapter _adapter{nullptr};
    std::string _identifier;
    winrt::Windows::Devices::Bluetooth::Advertisement::BluetoothLEAdvertisementWatcher _watcher{nullptr};
    winrt::event_token _received_token{};
    winrt::event_token _stopped_token{};
    std::atomic<bool> _scanning{false};
    std::condition_variable_any _scan_stop_cv;
    sensor::Mutex _scan_stop_mutex{"AdapterImpl._scan_stop_mutex"};
    sensor::Mutex _event_mutex{"AdapterImpl._event_mutex"};
    // Guards both maps; never held while a callback runs, so callbacks may
    // read the scan results.
    sensor::Mutex _maps_mutex{"AdapterImpl._maps_mutex"};
    std::map<std::string, std::shared_ptr<WinRtPeripheralImpl>> _peripherals;
    std::map<std::string, std::shared_ptr<WinRtPeripheralImpl>> _seen_peripherals;
    dax::safe_callback<void()> _callback_on_scan_start;
    dax::safe_callback<void()> _callback_on_scan_stop;
    dax::safe_callback<void(Peripheral)> _callback_on_scan_updated;
    dax::safe_callback<void(Peripheral)> _callback_on_scan_found;

    static std::atomic<bool> _closed;
};

}  // namespace SensorBLE
