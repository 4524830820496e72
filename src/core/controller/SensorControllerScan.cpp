// Scanning and the sensor registry of sensor::SensorControllerImpl.
//
// Scan results are processed on the callback loop only: collection, the
// registry updates it makes, publication to onScanResult and the answers of
// single scans. Adapters are touched on the BLE loop. registryMutex is taken
// per matched device, and never across a call into a profile's connection.
#include <algorithm>
#include <cctype>
#include <set>

#include "ControllerTexts.h"
#include "Gatt.h"
#include "Logger.h"
#include "SensorControllerImpl.h"
#include "SensorProfileImpl.h"

namespace sensor {

namespace {

void controllerInfo(const std::string& text) { Logger::instance().controllerInfo(text); }

// The sensor service filter, built once and never destroyed: detached loop
// threads may still scan while the process exits.
const std::vector<std::string>& sensorServiceFilter() {
    static const auto* filter = new std::vector<std::string>(SensorBLE::ffd0_service_uuid_list());
    return *filter;
}

// True when any advertised UUID string equals a filter entry exactly. The comparison is plain
// string equality.
bool advertisesSensorService(const std::vector<SensorBLE::Service>& services) {
    const auto& filter = sensorServiceFilter();
    for (const auto& service : services)
        if (std::find(filter.begin(), filter.end(), service.uuid()) != filter.end()) return true;
    return false;
}

// Joins the UUIDs with bare commas for the registration log line.
std::string joinUuids(const std::vector<SensorBLE::Service>& services) {
    std::string out;
    for (const auto& service : services) {
        if (!out.empty()) out += ',';
        out += service.uuid();
    }
    return out;
}

// Null for a null profile or for any profile that is not a SensorProfileImpl.
std::shared_ptr<SensorProfileImpl> implOf(const std::shared_ptr<SensorProfile>& profile) {
    return std::dynamic_pointer_cast<SensorProfileImpl>(profile);
}

}  // namespace

int SensorControllerImpl::clampScanPeriod(int periodMs) {
    return std::clamp(periodMs, kMinScanPeriodMs, kMaxScanPeriodMs);
}

void SensorControllerImpl::postToCallbackLoop(std::function<void(SensorControllerImpl&)> task) {
    // Without a callback loop the task is dropped silently. The weak pointer makes a destroyed
    // controller skip the task.
    if (!callbackLoop_) return;
    std::weak_ptr<SensorControllerImpl> weak = weak_from_this();
    callbackLoop_->post([weak, task = std::move(task)] {
        if (auto self = weak.lock()) task(*self);
    });
}

// ---- continuous scan -----------------------------------------------------------------

bool SensorControllerImpl::startScan(int periodMs) {
    // Fails with no adapters or after termination. The exchange makes a repeated start a no-op
    // that still returns true. If a single scan already has the adapters running, only the flag is
    // set.
    if (adapterCount.load() == 0 || terminated.load()) return false;
    std::lock_guard lock(scanControlMutex);
    const bool wasOn = continuousScan.exchange(true);
    if (!wasOn && !scanOnceActive.load()) startAdapterScan(periodMs);
    return true;
}

bool SensorControllerImpl::stopScan() {
    // Returns false only when there are no adapters, and still works after termination. Adapters
    // in use by a single scan keep running.
    if (adapterCount.load() == 0) return false;
    bool wasOn = false;
    {
        std::lock_guard lock(scanControlMutex);
        wasOn = continuousScan.exchange(false);
        if (wasOn && !scanOnceActive.load()) stopAdapterScan();
    }
    if (wasOn) {
        // The final forced publication passes always=true, so the delegate gets the last list even
        // though continuousScan is already false.
        postToCallbackLoop([](SensorControllerImpl& self) {
            if (!self.terminated.load()) self.publishScanResults(self.collectScanResults(), true, true);
        });
    }
    return true;
}

void SensorControllerImpl::startAdapterScan(int periodMs) {
    // The clamped period drives only the repeating tick.
    const int period = clampScanPeriod(periodMs);
    if (scanTimer) scanTimer->cancel();
    // Clears the duplicate filter on the callback loop, where it is used, so the first results of
    // a new scan are published even if they match the last list.
    postToCallbackLoop([](SensorControllerImpl& self) { self.lastPublished.clear(); });
    std::weak_ptr<SensorControllerImpl> weak = weak_from_this();
    if (bleLoop_) {
        try {
            // runSync runs the body before returning, so capturing locals by reference is sound.
            // Callbacks are installed before scanStart, and one adapter's failure is logged while
            // the others still start.
            bleLoop_->runSync([&] {
                for (auto& adapter : adapterList()) {
                    try {
                        adapter.set_scan_found_callback([weak](SensorBLE::Peripheral) {
                            if (auto self = weak.lock()) self->onAdapterScanFound();
                        });
                        // By identifier: the adapter holds this callback, so
                        // a handle in it would keep the adapter alive.
                        adapter.set_scan_stop_callback([weak, id = adapter.identifier()]() {
                            if (auto self = weak.lock()) self->onAdapterScanStopped(id);
                        });
                        adapter.scanStart();
                    } catch (const std::exception& e) {
                        controllerInfo(textAdapterScanStartFailed() + e.what());
                    }
                }
            });
        } catch (...) {
        }
    }
    controllerInfo(textStartScanPeriod() + std::to_string(period) + textMs());
    if (scanTimer) {
        scanTimer->scheduleRepeating(std::chrono::milliseconds(period), [weak] {
            if (auto self = weak.lock()) self->onScanTick();
        });
    }
}

void SensorControllerImpl::stopAdapterScan() {
    // The tick is cancelled first so it cannot restart the adapters. Clearing the callbacks before
    // scanStop means no notification from this stop reaches the controller.
    if (scanTimer) scanTimer->cancel();
    if (bleLoop_) {
        try {
            bleLoop_->runSync([this] {
                for (auto& adapter : adapterList()) {
                    try {
                        adapter.set_scan_found_callback({});
                        adapter.set_scan_stop_callback({});
                        adapter.scanStop();
                    } catch (...) {
                    }
                }
            });
        } catch (...) {
        }
    }
    controllerInfo(textStopScan());
}

void SensorControllerImpl::onAdapterScanFound() {
    // Runs on the callback loop and publishes unforced, so a list with the same addresses as the
    // last one is dropped.
    postToCallbackLoop([](SensorControllerImpl& self) {
        if (self.continuousScan.load() || self.scanOnceActive.load())
            self.publishScanResults(self.collectScanResults(), false, false);
    });
}

void SensorControllerImpl::onAdapterScanStopped(const std::string& adapterId) {
    postToCallbackLoop([adapterId](SensorControllerImpl& self) {
        // An adapter stopped on its own. If it is scanning again, for example because a tick
        // restarted it, nothing is done. An adapter not found counts as not scanning, and a
        // non-empty list is then published forced.
        if (!self.continuousScan.load() && !self.scanOnceActive.load()) return;
        bool scanning = false;
        for (auto adapter : self.adapterList()) {
            try {
                if (adapter.identifier() == adapterId) scanning = adapter.is_scanning();
            } catch (...) {
            }
        }
        if (scanning) return;
        auto list = self.collectScanResults();
        if (!list.empty()) self.publishScanResults(list, true, false);
    });
}

void SensorControllerImpl::onScanTick() {
    // Each period stops every adapter, reads their results, then restarts them while a scan is
    // still wanted. Failures are skipped per adapter.
    const auto list = adapterList();
    for (auto adapter : list) {
        try {
            adapter.scanStop();
        } catch (...) {
        }
    }
    int total = 0;
    auto matched = collectScanResults(&total);
    if (continuousScan.load() || scanOnceActive.load()) {
        for (auto adapter : list) {
            try {
                adapter.scanStart();
            } catch (...) {
            }
        }
    }
    // Logs the matched count against every peripheral seen, including non-sensors and duplicates.
    controllerInfo(textScanRoundFinished() + std::to_string(matched.size()) + textMatchedDevicesOutOf() +
                   std::to_string(total));
    if (!matched.empty()) publishScanResults(matched, true, false);
}

// ---- single scan ---------------------------------------------------------------------

void SensorControllerImpl::scanOnce(int periodMs, DeviceListCompletion completion) {
    if (terminated.load()) {
        // No scan can run any more: answer now rather than never.
        if (completion) completion({});
        return;
    }
    {
        std::lock_guard lock(scanMutex);
        // A call made while a single scan runs joins that round: its completion waits for the same
        // answer and its period is ignored.
        if (scanOnceActive.load()) {
            if (completion) singleScanCallbacks.push_back(std::move(completion));
            return;
        }
        // The flag is set and the device set cleared under scanMutex. publishScanResults checks
        // the flag under the same lock, so no old results leak into the new round.
        scanOnceActive = true;
        singleScanDevices.clear();
        if (completion) singleScanCallbacks.push_back(std::move(completion));
    }
    {
        std::lock_guard lock(scanControlMutex);
        if (!continuousScan.load()) startAdapterScan(periodMs);
    }
    // With no timer, the round finishes at once without waiting for the period.
    if (!singleScanTimer) {
        finishScanOnce();
        return;
    }
    // The finish timer uses periodMs unclamped.
    singleScanTimer->cancel();
    std::weak_ptr<SensorControllerImpl> weak = weak_from_this();
    singleScanTimer->scheduleOnce(std::chrono::milliseconds(periodMs), [weak] {
        if (auto self = weak.lock()) self->finishScanOnce();
    });
}

void SensorControllerImpl::finishScanOnce() {
    std::vector<BLEDevice> devices;
    std::vector<DeviceListCompletion> callbacks;
    {
        std::lock_guard lock(scanMutex);
        // Clearing the flag under the lock means a later scanOnce starts a fresh round instead of
        // joining this finished one.
        scanOnceActive = false;
        for (auto& [address, device] : singleScanDevices) devices.push_back(device);
        singleScanDevices.clear();
        callbacks.swap(singleScanCallbacks);
    }
    {
        std::lock_guard lock(scanControlMutex);
        if (!continuousScan.load()) stopAdapterScan();
    }
    auto answer = [devices = std::move(devices), callbacks = std::move(callbacks)] {
        for (const auto& callback : callbacks) {
            try {
                callback(devices);
            } catch (...) {
            }
        }
    };
    // The answer runs on this thread when there is no callback loop or the post is refused. An
    // exception from one callback does not stop the others.
    if (!callbackLoop_ || !callbackLoop_->post(answer)) answer();
}

// ---- collection and publication ----------------------------------------------------------

std::vector<BLEDevice> SensorControllerImpl::collectScanResults(int* total) {
    std::vector<BLEDevice> result;
    std::set<std::string> seen;
    int count = 0;
    // A peripheral counts only if it advertises the sensor service, has a non-empty identifier and
    // has an address not yet seen this pass, so the first adapter wins. An adapter whose results
    // throw is skipped and not counted.
    for (auto adapter : adapterList()) {
        std::vector<SensorBLE::Peripheral> found;
        try {
            found = adapter.scan_results();
        } catch (...) {
            continue;
        }
        count += static_cast<int>(found.size());
        for (auto& peripheral : found) {
            try {
                const auto services = peripheral.advertised_services();
                if (!advertisesSensorService(services)) continue;
                const std::string address = peripheral.address();
                const std::string name = peripheral.identifier();
                if (name.empty()) {
                    controllerInfo(textSkipNamelessDevice() + address);
                    continue;
                }
                if (!seen.insert(address).second) continue;  // a second adapter heard it too
                const int rssi = peripheral.rssi();
                std::shared_ptr<SensorProfile> known;
                bool registered = false;
                BLEDevice record;
                {
                    std::lock_guard lock(registryMutex);
                    auto scanned = scannedDevices.find(address);
                    if (scanned != scannedDevices.end()) {
                        // Signal strength is stored as a 16-bit value in the registry copy, and
                        // that updated copy is what gets returned.
                        scanned->second.rssi = static_cast<std::int16_t>(rssi);
                        record = scanned->second;
                        auto registeredProfile = sensors.find(address);
                        // An address known to scannedDevices but absent from sensors leaves known
                        // null, so no peripheral is attached.
                        if (registeredProfile != sensors.end()) known = registeredProfile->second;
                    } else {
                        // A first sighting both records the device and registers a new
                        // SensorProfileImpl under its address.
                        record = makeBLEDevice(name, address, rssi);
                        scannedDevices[address] = record;
                        sensors[address] = std::make_shared<SensorProfileImpl>(peripheral, record, bleLoop_);
                        registered = true;
                    }
                }
                result.push_back(record);
                if (registered) {
                    controllerInfo(textRegisterDevice() + address + " " + record.nameText() +
                                   textAdvertisedServices() + joinUuids(services));
                } else if (auto impl = implOf(known)) {
                    // The fresh peripheral is attached after the lock is released.
                    impl->attachPeripheral(peripheral);
                }
            } catch (...) {
                // A peripheral that went away while we looked is skipped.
            }
        }
    }
    if (total) *total = count;
    return result;
}

void SensorControllerImpl::publishScanResults(const std::vector<BLEDevice>& list, bool force, bool always) {
    {
        std::lock_guard lock(scanMutex);
        // While a single scan runs, every listed device is merged into its set by address, and
        // later readings overwrite earlier ones.
        if (scanOnceActive.load())
            for (const auto& device : list) singleScanDevices[device.addressText()] = device;
    }
    if (!continuousScan.load() && !always) return;
    if (list.empty() && !force) return;
    std::vector<std::string> addresses;
    for (const auto& device : list) addresses.push_back(device.addressText());
    // Unforced publication is suppressed when the address sequence is unchanged. For example, [A,
    // B] followed by [A, B] is dropped, while [B, A] is published. A change in signal strength
    // alone never publishes.
    if (!force && addresses == lastPublished) return;
    lastPublished = std::move(addresses);
    if (auto target = currentDelegate()) {
        try {
            target->onScanResult(list);
        } catch (...) {
        }
    }
}

// ---- registry ----------------------------------------------------------------------------

SensorBLE::Peripheral SensorControllerImpl::findScannedPeripheral(const std::string& address) {
    // Returns the first adapter's matching peripheral, or a default-constructed one if no adapter
    // has that address.
    for (auto adapter : adapterList()) {
        try {
            for (auto& peripheral : adapter.scan_results())
                if (peripheral.address() == address) return peripheral;
        } catch (...) {
        }
    }
    return SensorBLE::Peripheral();
}

BLEDevice SensorControllerImpl::getScannedDevice(const std::string& address) {
    std::lock_guard lock(registryMutex);
    auto found = scannedDevices.find(address);
    // An unknown address yields an empty BLEDevice.
    return found == scannedDevices.end() ? BLEDevice{} : found->second;
}

// Returns the registered profile, starting its event loops unless terminated. Otherwise it creates
// and registers one.
std::shared_ptr<SensorProfile> SensorControllerImpl::requireSensor(const BLEDevice& device) {
    const std::string key = device.addressText();
    std::lock_guard lock(registryMutex);
    auto registered = sensors.find(key);
    if (registered != sensors.end()) {
        if (!terminated.load())
            if (auto impl = implOf(registered->second)) impl->startEventLoops();
        return registered->second;
    }
    // A record already gathered by scanning takes precedence over the device passed in.
    if (!scannedDevices.count(key)) scannedDevices[key] = device;
    SensorBLE::Peripheral peripheral;
    if (!terminated.load() && bleLoop_) {
        try {
            // The peripheral lookup runs on the BLE loop. If it is skipped or fails, the profile
            // gets a default peripheral.
            bleLoop_->runSync([&] { peripheral = findScannedPeripheral(key); });
        } catch (...) {
        }
    }
    auto profile = std::make_shared<SensorProfileImpl>(peripheral, scannedDevices[key], bleLoop_);
    sensors[key] = profile;
    if (!terminated.load()) profile->startEventLoops();
    return profile;
}

std::shared_ptr<SensorProfile> SensorControllerImpl::getSensor(const std::string& address) {
    std::lock_guard lock(registryMutex);
    auto found = sensors.find(address);
    // Null for an unknown address. A found profile gets its event loops started unless terminated.
    if (found == sensors.end()) return nullptr;
    if (!terminated.load())
        if (auto impl = implOf(found->second)) impl->startEventLoops();
    return found->second;
}

std::vector<std::shared_ptr<SensorProfile>> SensorControllerImpl::getSensors() {
    std::lock_guard lock(registryMutex);
    std::vector<std::shared_ptr<SensorProfile>> out;
    for (auto& [address, profile] : sensors) out.push_back(profile);
    return out;
}

std::vector<std::shared_ptr<SensorProfile>> SensorControllerImpl::getConnectedSensors() {
    std::lock_guard lock(registryMutex);
    std::vector<std::shared_ptr<SensorProfile>> out;
    for (auto& [address, profile] : sensors) {
        const int state = profile->getState();
        // Counts as connected only in the link-up or ready state.
        if (state == kStateLinkUp || state == kStateReady) out.push_back(profile);
    }
    return out;
}

std::vector<BLEDevice> SensorControllerImpl::getConnectedDevices() {
    std::vector<BLEDevice> out;
    for (auto& profile : getConnectedSensors()) out.push_back(profile->getDevice());
    return out;
}

std::string SensorControllerImpl::normalizedDeviceName(const std::string& name) {
    // Cuts the name at the first '(' and lowercases it, so "Sensor(AB12)" becomes "sensor". A name
    // without '(' is kept whole.
    std::string out = name.substr(0, name.find('('));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int SensorControllerImpl::countActiveSensorsByName(const std::string& normalized) {
    std::lock_guard lock(registryMutex);
    int count = 0;
    for (auto& [address, profile] : sensors) {
        const int state = profile->getState();
        // Relies on the state constants being ordered, so that every state from connecting to
        // ready inclusive counts as active. The argument must already be normalised, because it is
        // compared as given.
        if (state < kStateConnecting || state > kStateReady) continue;
        if (normalizedDeviceName(profile->getDevice().nameText()) == normalized) ++count;
    }
    return count;
}

}  // namespace sensor
