// Connection parameters of the WinRT peripheral: the report after connect and
// after a preset request, and the preset request itself.
#include <chrono>
#include <optional>
#include <thread>

#include "AdapterImpl.h"
#include "HiddenText.h"
#include "PeripheralImpl.h"
#include "PeripheralLog.h"
#include "WinRtTimings.h"
#include "WinRtTimingsInternal.h"

namespace SensorBLE {

namespace {

namespace wdb = winrt::Windows::Devices::Bluetooth;
using winrt::Windows::Foundation::Metadata::ApiInformation;
using Logging::Level;

// Runtime class name that the presence queries check, so a method this platform lacks is skipped
// instead of called.
const wchar_t* const kDeviceType = L"Windows.Devices.Bluetooth.BluetoothLEDevice";

constexpr HiddenText<63> kReport("connection parameters: {} interval={}ms latency={} timeout={}ms");
constexpr HiddenText<72> kNoPreferredRequest("RequestPreferredConnectionParameters is absent on this platform; skipped");

}  // namespace

// Once closed, a new callback is ignored; an empty function clears the one already set.
void WinRtPeripheralImpl::set_connection_params_callback(std::function<void(double, int, int)> on_params) {
    if (_closed) return;
    if (on_params)
        _connection_params_callback.set(std::move(on_params));
    else
        _connection_params_callback.clear();
}

// Reads the parameters of the current device object and hands them to the callback in
// milliseconds. It returns silently when closed, when there is no device object, or when the
// platform lacks the method. It works on a copy of the device object, so _device_mutex is not held
// across the platform call.
void WinRtPeripheralImpl::_report_connection_parameters() {
    if (_closed) return;
    const BluetoothLEDevice device = _current_device();
    if (!device) return;
    if (!ApiInformation::IsMethodPresent(kDeviceType, L"GetConnectionParameters")) return;
    try {
        const auto parameters = device.GetConnectionParameters();
        // The interval counts 1.25 ms units and the timeout 10 ms units: an interval of 24 and a
        // timeout of 400 report 30 ms and 4000 ms.
        const double interval = parameters.ConnectionInterval() * 1.25;
        const int latency = parameters.ConnectionLatency();
        const int timeout = parameters.LinkTimeout() * 10;
        log_peripheral_text(Level::INFO, __LINE__, "_report_connection_parameters",
                            fmt::format(fmt::runtime(kReport.str()), _address, interval, latency, timeout));
        _connection_params_callback(interval, latency, timeout);
    } catch (...) {
        log_peripheral(Level::WARNING, __LINE__, "_report_connection_parameters", "GetConnectionParameters failed: {}",
                       _address);
    }
}

// Requests one of three presets; any other kind returns at once. After parameter_report_delay() a
// report thread reports the parameters then in force.
void WinRtPeripheralImpl::set_preferred_connection_parameters(int kind) {
    if (_closed) return;
    const BluetoothLEDevice device = _current_device();
    if (!device) return;
    if (!ApiInformation::IsMethodPresent(kDeviceType, L"RequestPreferredConnectionParameters")) {
        log_peripheral_text(Level::WARNING, __LINE__, "set_preferred_connection_parameters", kNoPreferredRequest.str());
        return;
    }
    std::optional<wdb::BluetoothLEPreferredConnectionParameters> preset;
    switch (kind) {
    case BALANCED: preset = wdb::BluetoothLEPreferredConnectionParameters::Balanced(); break;
    case POWER_OPTIMIZED: preset = wdb::BluetoothLEPreferredConnectionParameters::PowerOptimized(); break;
    case THROUGHPUT_OPTIMIZED: preset = wdb::BluetoothLEPreferredConnectionParameters::ThroughputOptimized(); break;
    default: return;
    }
    try {
        auto request = device.RequestPreferredConnectionParameters(*preset);
        {
            std::lock_guard lock(_device_mutex);
            // Kept under _device_mutex because the status handler and the delayed report also use
            // it; the new request replaces the previous one.
            _connection_params_request = std::move(request);
        }
        log_peripheral(Level::INFO, __LINE__, "set_preferred_connection_parameters",
                       "Requested preferred connection parameters");

        // The delayed report holds the peripheral weakly while it sleeps and
        // only reports when somebody still holds it.
        std::weak_ptr<WinRtPeripheralImpl> weak = weak_from_this();
        const auto due = std::chrono::steady_clock::now() + WinRtTimings::parameter_report_delay();
        WinRtTimings::start_report_thread(due, [weak] {
            // Once the adapter is closed nothing reports, even if this thread was not woken in
            // time.
            if (WinRtAdapterImpl::closed()) return;
            if (auto self = weak.lock()) {
                try {
                    self->_report_connection_parameters();
                } catch (...) {
                    // The presence query itself failed; nothing to report.
                }
            }
        });
    } catch (...) {
        log_peripheral(Level::WARNING, __LINE__, "set_preferred_connection_parameters",
                       "Failed to request preferred connection parameters");
    }
}

}  // namespace SensorBLE
