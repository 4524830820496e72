/*
 * Adapter over the shared helper process. Scanning is switched on and off by fire-and-forget
 * SCAN_START and SCAN_STOP frames. Devices arrive through the scan device callback registered at
 * construction, and make_peripheral turns each into a helper peripheral. HelperProcess is a single
 * process-wide instance, so starting, scanning and closing all act on the one child program that
 * every adapter and peripheral shares.
 */
#include "HelperAdapterImpl.h"

#include "FrameTypes.h"
#include "FrameWriter.h"
#include "HelperPeripheralImpl.h"
#include "HelperProcess.h"
#include "Logging.h"
#include "Peripheral.h"

namespace SensorBLE {

namespace {

using Logging::Level;

constexpr const char* kFile = "src/ble/src/backends/helper/HelperAdapterImpl";
constexpr const char* kDefaultIdentifier = "quasset";

HelperProcess& helper() { return HelperProcess::instance(); }

}  // namespace

std::vector<std::shared_ptr<AdapterImpl>> HelperAdapterImpl::get_adapters() {
    if (!helper().start()) return {};
    return {std::make_shared<HelperAdapterImpl>()};
}

HelperAdapterImpl::HelperAdapterImpl(std::string identifier)
    : FrameRoadAdapter(identifier.empty() ? std::string(kDefaultIdentifier) : std::move(identifier)) {
    // The newest adapter takes the scan devices over; the destructor clears
    // them only while they are still this adapter's, and waits for a delivery
    // in progress.
    helper().set_scan_device_callback(this,
                                      [this](const HelperProcess::ScanDevice& device) { on_scan_device(device); });
    // Replaces any earlier error text callback with one that discards the helper's ERROR_MSG
    // texts.
    helper().set_error_text_callback([](const std::string&) {});
}

HelperAdapterImpl::~HelperAdapterImpl() { helper().clear_scan_device_callback(this); }

void HelperAdapterImpl::close() {
    _closed = true;
    // Stopped first so SCAN_STOP still reaches the helper before it is shut down.
    if (_scanning.load()) scan_stop();
    Logging::log_message(Level::INFO, kFile, __LINE__, "close",
                         "HelperAdapterImpl::close: shutting down the helper process");
    helper().shutdown();
    Logging::log_message(Level::INFO, kFile, __LINE__, "close", "HelperAdapterImpl::close: helper process down");
}

void HelperAdapterImpl::scan_start() {
    if (_closed.load() || _scanning.load()) return;
    // A helper that ended since the adapter was made is started again here; a failed start throws
    // instead of scanning nothing.
    if (!helper().running() && !helper().start()) throw Exception::OperationFailed(text_helper_start_failed());
    clear_scan_results();
    FrameWriter payload;
    payload.put_u32(0);
    helper().send(static_cast<std::uint8_t>(FrameType::SCAN_START), payload.bytes());
    _scanning = true;
    _on_scan_start();
}

void HelperAdapterImpl::scan_stop() {
    // exchange lets only one of several concurrent callers send SCAN_STOP and report the stop.
    if (!_scanning.exchange(false)) return;
    helper().send(static_cast<std::uint8_t>(FrameType::SCAN_STOP), {});
    _on_scan_stop();
}

std::shared_ptr<FrameRoadPeripheral> HelperAdapterImpl::make_peripheral(AdvertisementRecord record) {
    return HelperPeripheralImpl::create(std::move(record));
}

}  // namespace SensorBLE
