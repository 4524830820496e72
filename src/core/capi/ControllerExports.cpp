// The sen_controller_* exports, sen_capi_version and sen_terminate. Each body
// checks its arguments, calls one controller operation and converts.
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "CApiGuard.h"
#include "CApiHandles.h"
#include "CApiTexts.h"
#include "CRecords.h"
#include "SenControllerBridge.h"
#include "core/controller/SensorControllerImpl.h"
#include "core/foundation/BinReader.h"
#include "core/foundation/Logger.h"
#include "core/foundation/MessageTexts.h"

using namespace sensor;
using namespace sensor::capi;

namespace {

// How long sen_controller_destroy waits for callbacks running elsewhere.
constexpr std::chrono::milliseconds kDestroyWaitLimit{5000};

// A null pointer and an empty string both count as missing, so "" never becomes a sensor lookup.
bool missing(const char* text) { return text == nullptr || text[0] == '\0'; }

// The copied shared_ptr keeps the state alive for the rest of the call, even if the handle is
// destroyed meanwhile; a null handle yields null.
std::shared_ptr<ControllerState> stateOf(sen_controller* ctrl) { return ctrl ? ctrl->state : nullptr; }

// Completions reach the application only while its handle is open
// (completeForHandle).
TextCompletion textReply(const std::shared_ptr<ControllerState>& state, sen_text_result_fn cb, void* user) {
    // Captures the state weakly, so a pending completion does not keep a destroyed handle's state
    // alive. With cb null the completion still goes to the core but calls nothing. The two texts
    // are valid only during the callback.
    return [owner = std::weak_ptr<ControllerState>(state), cb, user](const std::string& first,
                                                                      const std::string& second) {
        if (cb) completeForHandle(owner, [&] { cb(user, first.c_str(), second.c_str()); });
    };
}

// Answers at once on the calling thread, not through completeForHandle, so the application hears
// of bad arguments even with no state; the first text is NULL.
void invalidText(sen_text_result_fn cb, void* user) {
    if (cb) senGuardCallback([&] { cb(user, nullptr, textInvalidArguments()); });
}

// Makes or finds a handle for each profile and skips those that fail. It writes at most `capacity`
// of them to out, but returns the full count, so out may be NULL to ask for the size: with 5
// sensors and capacity 3, out gets 3 handles and 5 is returned.
size_t listHandles(const std::shared_ptr<ControllerState>& state,
                   const std::vector<std::shared_ptr<SensorProfile>>& profiles, sen_profile** out, size_t capacity) {
    std::vector<sen_profile*> handles;
    for (const auto& profile : profiles)
        if (sen_profile* handle = makeProfileHandle(state, profile)) handles.push_back(handle);
    if (out)
        for (size_t i = 0; i < handles.size() && i < capacity; ++i) out[i] = handles[i];
    return handles.size();
}

// Replay control: outside senGuard, any failure leaves its own text.
template <typename Operation>
void replayControl(sen_controller* ctrl, const char* deviceId, char* buffer, size_t length, Operation&& operation) {
    // Not run under senGuard: the outer try keeps exceptions inside the export. The inner try
    // covers writing the error text itself, so even that failure stays inside.
    try {
        if (!ctrl || !ctrl->state || !deviceId) {
            copyText(textInvalidArguments(), buffer, length);
            return;
        }
        // The text the operation returns is what the caller reads in buffer, truncated to its
        // length.
        copyText(operation(*ctrl->state->controller, std::string(deviceId)), buffer, length);
    } catch (...) {
        try {
            copyText(textErrorUnknownError(), buffer, length);
        } catch (...) {
        }
    }
}

// `owner` NULL: the immediate answer of the calling thread.
void deliverMultiResults(const std::weak_ptr<ControllerState>* owner, sen_multi_result_fn cb, void* user,
                         const MultiResult& results) {
    // Builds parallel arrays of pointers into `results`; they are valid only during the callback.
    // With empty results the callback receives three NULLs and count 0.
    if (!cb) return;
    std::vector<const char*> addresses;
    std::vector<int> ok;
    std::vector<const char*> messages;
    for (const auto& [address, result] : results) {
        addresses.push_back(address.c_str());
        ok.push_back(result.first ? 1 : 0);
        messages.push_back(result.second.c_str());
    }
    const auto call = [&] {
        if (results.empty())
            cb(user, nullptr, nullptr, nullptr, 0);
        else
            cb(user, addresses.data(), ok.data(), messages.data(), results.size());
    };
    // With an owner, the result is dropped once the handle is destroyed, and destroy waits for it
    // while it runs; without one, it is delivered on the calling thread.
    if (owner)
        completeForHandle(*owner, call);
    else
        senGuardCallback(call);
}

// Skips NULL entries, and also any entry whose current() returns empty. A bad handle or a NULL
// array gives an empty list, which the callers answer at once with an empty result.
std::vector<std::shared_ptr<SensorProfile>> collectProfiles(sen_controller* ctrl, sen_profile** profiles, size_t count) {
    std::vector<std::shared_ptr<SensorProfile>> list;
    if (!ctrl || !ctrl->state || !profiles) return list;
    for (size_t i = 0; i < count; ++i)
        if (profiles[i])
            if (auto profile = profiles[i]->current()) list.push_back(std::move(profile));
    return list;
}

}  // namespace

extern "C" {

// Returns 0 if anything throws inside the guard.
int sen_capi_version(void) {
    return senGuard(0, [] { return SEN_CAPI_VERSION; });
}

void sen_terminate(void) {
    senGuard([] { sensor::terminate(); });
}

// setDelegate runs last, once the state, its bridge and the handle exist, so the bridge never sees
// a partly built state. The unique_ptr frees the handle if a later step throws; NULL is returned
// when there is no controller or no memory.
sen_controller* sen_controller_create(void) {
    return senGuard<sen_controller*>(nullptr, []() -> sen_controller* {
        std::shared_ptr<SensorController> controller = SensorControllerImpl::getInstance();
        if (!controller) return nullptr;
        std::unique_ptr<sen_controller> handle(new (std::nothrow) sen_controller);
        if (!handle) return nullptr;
        auto state = std::make_shared<ControllerState>();
        state->controller = controller;
        state->bridge = std::make_shared<SenControllerBridge>(state);
        handle->state = state;
        controller->setDelegate(state->bridge);
        return handle.release();
    });
}

// When closeHandle gives up after the limit, a warning is logged and the handle is deleted anyway.
void sen_controller_destroy(sen_controller* ctrl) {
    senGuard([&] {
        if (!ctrl) return;
        // Callbacks running on other threads end first: the application may
        // free their user data as soon as this returns.
        if (ctrl->state && !closeHandle(*ctrl->state, kDestroyWaitLimit))
            Logger::instance().logController(LogLevel::WARNING, textCapiTag(), textDestroyGaveUpWaiting());
        delete ctrl;  // an event still running keeps the state until it returns
    });
}

// The table is copied before callbackLock is taken, which keeps the lock held only for the
// assignment. A NULL table stores zeros and a NULL user, which clears the callbacks.
void sen_controller_set_callbacks(sen_controller* ctrl, const sen_controller_callbacks* callbacks, void* user) {
    senGuard([&] {
        auto state = stateOf(ctrl);
        if (!state) return;
        const sen_controller_callbacks copy = copyTable(callbacks);
        std::lock_guard guard(state->callbackLock);
        state->callbacks = copy;
        state->user = callbacks ? user : nullptr;
    });
}

// These queries return false for a NULL handle or state, and also when the guard catches an
// exception.
bool sen_controller_is_enable(sen_controller* ctrl) {
    return senGuard(false, [&] { return ctrl && ctrl->state && ctrl->state->controller->isEnable(); });
}

bool sen_controller_is_scanning(sen_controller* ctrl) {
    return senGuard(false, [&] { return ctrl && ctrl->state && ctrl->state->controller->isScanning(); });
}

bool sen_controller_start_scan(sen_controller* ctrl, int period_ms) {
    return senGuard(false, [&] { return ctrl && ctrl->state && ctrl->state->controller->startScan(period_ms); });
}

bool sen_controller_stop_scan(sen_controller* ctrl) {
    return senGuard(false, [&] { return ctrl && ctrl->state && ctrl->state->controller->stopScan(); });
}

// Returns true once the request has reached the core, not when the scan succeeds. A NULL cb leaves
// the completion empty; an empty device list reaches cb as NULL with 0.
bool sen_controller_scan_once(sen_controller* ctrl, int period_ms, sen_device_list_fn cb, void* user) {
    return senGuard(false, [&] {
        auto state = stateOf(ctrl);
        if (!state) return false;
        DeviceListCompletion completion;
        if (cb)
            completion = [owner = std::weak_ptr<ControllerState>(state), cb, user](const std::vector<BLEDevice>& devices) {
                const std::vector<sen_device> records = devicesToC(devices);
                completeForHandle(owner,
                                  [&] { cb(user, records.empty() ? nullptr : records.data(), records.size()); });
            };
        state->controller->scanOnce(period_ms, std::move(completion));
        return true;
    });
}

void sen_controller_on_suspend(sen_controller* ctrl) {
    senGuard([&] {
        auto state = stateOf(ctrl);
        if (state) state->controller->onSuspend();
    });
}

// A live profile gets a handle, made or re-pointed. With no profile, the handle made earlier for
// the address is returned, or NULL; this path never makes one.
sen_profile* sen_controller_get_sensor(sen_controller* ctrl, const char* address) {
    return senGuard<sen_profile*>(nullptr, [&]() -> sen_profile* {
        auto state = stateOf(ctrl);
        if (!state || missing(address)) return nullptr;
        if (auto profile = state->controller->getSensor(address)) return makeProfileHandle(state, profile);
        return findProfileHandle(*state, address);
    });
}

// The caller's address is written into the device before requireSensor, whatever getScannedDevice
// put in that field.
sen_profile* sen_controller_require_sensor(sen_controller* ctrl, const char* address) {
    return senGuard<sen_profile*>(nullptr, [&]() -> sen_profile* {
        auto state = stateOf(ctrl);
        if (!state || missing(address)) return nullptr;
        BLEDevice device = state->controller->getScannedDevice(address);
        copyTextField(device.address, address);
        return makeProfileHandle(state, state->controller->requireSensor(device));
    });
}

// Both sensor lists share listHandles' capacity and count rule.
size_t sen_controller_get_sensors(sen_controller* ctrl, sen_profile** out, size_t capacity) {
    return senGuard<size_t>(0, [&]() -> size_t {
        auto state = stateOf(ctrl);
        if (!state) return 0;
        return listHandles(state, state->controller->getSensors(), out, capacity);
    });
}

size_t sen_controller_get_connected_sensors(sen_controller* ctrl, sen_profile** out, size_t capacity) {
    return senGuard<size_t>(0, [&]() -> size_t {
        auto state = stateOf(ctrl);
        if (!state) return 0;
        return listHandles(state, state->controller->getConnectedSensors(), out, capacity);
    });
}

// A NULL value is sent as an empty string; a NULL key gets the invalid-argument reply at once.
void sen_controller_set_param(sen_controller* ctrl, const char* key, const char* value, sen_text_result_fn cb,
                              void* user) {
    senGuard([&] {
        auto state = stateOf(ctrl);
        if (!state || !key) return invalidText(cb, user);
        state->controller->setParam(key, value ? value : "", textReply(state, cb, user));
    });
}

void sen_controller_get_param(sen_controller* ctrl, const char* key, sen_text_result_fn cb, void* user) {
    senGuard([&] {
        auto state = stateOf(ctrl);
        if (!state || !key) return invalidText(cb, user);
        state->controller->getParam(key, textReply(state, cb, user));
    });
}

void sen_controller_check_setup_dongle(sen_controller* ctrl, sen_text_result_fn cb, void* user) {
    senGuard([&] {
        auto state = stateOf(ctrl);
        if (!state) return invalidText(cb, user);
        state->controller->checkSetupDongle(textReply(state, cb, user));
    });
}

// A NULL level falls back to the default level text.
void sen_controller_log(sen_controller* ctrl, const char* message, const char* level) {
    senGuard([&] {
        auto state = stateOf(ctrl);
        if (!state || !message) return;
        state->controller->log(message, level ? level : textDefaultLogLevel());
    });
}

// Not run under senGuard. If getVersion throws, the version is cleared, so the buffer still
// receives an empty text; a NULL handle also gives an empty text.
void sen_controller_get_version(sen_controller* ctrl, char* buffer, size_t length) {
    try {
        std::string version;
        try {
            if (ctrl && ctrl->state) version = ctrl->state->controller->getVersion();
        } catch (...) {
            version.clear();
        }
        copyText(version, buffer, length);
    } catch (...) {
    }
}

// A record whose size field is 0 is rejected before any work. The return value is config_found, so
// false can come with a record that has been partly filled.
bool sen_controller_get_bin_file_info(sen_controller* ctrl, const char* path, sen_bin_file_info* info) {
    return senGuard(false, [&] {
        auto state = stateOf(ctrl);
        if (!state || !path || !info || info->size == 0) return false;
        const sen_bin_file_info full = binFileInfoToC(state->controller->getBinFileInfo(path));
        copyOut(info, full);
        return full.config_found;
    });
}

void sen_controller_parse_bin_to_csv(sen_controller* ctrl, const char* bin_path, const char* csv_path,
                                     sen_text_result_fn cb, void* user) {
    senGuard([&] {
        auto state = stateOf(ctrl);
        if (!state || !bin_path || !csv_path) return invalidText(cb, user);
        state->controller->parseBinToCsv(bin_path, csv_path, textReply(state, cb, user));
    });
}

sen_profile* sen_controller_replay_bin_file(sen_controller* ctrl, const char* path, const char* device_id,
                                            int realtime, int wait_ms) {
    return senGuard<sen_profile*>(nullptr, [&]() -> sen_profile* {
        auto state = stateOf(ctrl);
        if (!state || !path || !device_id) return nullptr;
        auto profile = state->controller->replayBinFile(path, device_id, realtime, wait_ms);
        return profile ? makeProfileHandle(state, profile) : nullptr;
    });
}

// out is cleared for all count slots first, so every slot reads NULL even after an early return.
// One NULL path or id rejects the whole call. Handles keep their input index and the number made
// is returned: with count 3 and the second failing, out is {h, NULL, h} and 2 is returned.
size_t sen_controller_multi_replay_bin_file(sen_controller* ctrl, const char* const* paths,
                                            const char* const* device_ids, size_t count, int realtime, int wait_ms,
                                            sen_profile** out) {
    return senGuard<size_t>(0, [&]() -> size_t {
        if (out)
            for (size_t i = 0; i < count; ++i) out[i] = nullptr;
        auto state = stateOf(ctrl);
        if (!state || !paths || !device_ids || count == 0) return 0;
        std::vector<std::pair<std::string, std::string>> pairs;
        for (size_t i = 0; i < count; ++i) {
            if (!paths[i] || !device_ids[i]) return 0;
            pairs.emplace_back(paths[i], device_ids[i]);
        }
        const auto profiles = state->controller->multiReplayBinFile(pairs, realtime, wait_ms);
        size_t made = 0;
        for (size_t i = 0; i < profiles.size() && i < count; ++i) {
            if (!profiles[i]) continue;
            sen_profile* handle = makeProfileHandle(state, profiles[i]);
            if (!handle) continue;
            ++made;
            if (out) out[i] = handle;
        }
        return made;
    });
}

// Pause, resume and stop all share replayControl's argument and error rules.
void sen_controller_pause_bin_replay(sen_controller* ctrl, const char* device_id, char* buffer, size_t length) {
    replayControl(ctrl, device_id, buffer, length,
                  [](SensorController& c, const std::string& id) { return c.pauseBinReplay(id); });
}

void sen_controller_resume_bin_replay(sen_controller* ctrl, const char* device_id, char* buffer, size_t length) {
    replayControl(ctrl, device_id, buffer, length,
                  [](SensorController& c, const std::string& id) { return c.resumeBinReplay(id); });
}

void sen_controller_stop_bin_replay(sen_controller* ctrl, const char* device_id, char* buffer, size_t length) {
    replayControl(ctrl, device_id, buffer, length,
                  [](SensorController& c, const std::string& id) { return c.stopBinReplay(id); });
}

// A non-empty list implies ctrl and its state are non-null. An empty list is answered at once with
// an empty result; later results go through the weak owner, so they are dropped after destroy.
void sen_controller_multi_start_data(sen_controller* ctrl, sen_profile** profiles, size_t count, int timeout_ms,
                                     int dispersion_ms, int max_attempts, sen_multi_result_fn cb, void* user) {
    senGuard([&] {
        auto list = collectProfiles(ctrl, profiles, count);
        if (list.empty()) return deliverMultiResults(nullptr, cb, user, {});
        std::weak_ptr<ControllerState> owner = ctrl->state;
        ctrl->state->controller->multiStartDataNotification(
            list, timeout_ms, dispersion_ms, max_attempts,
            [owner, cb, user](const MultiResult& results) { deliverMultiResults(&owner, cb, user, results); });
    });
}

// Follows the same empty-list and owner rules as multi_start.
void sen_controller_multi_stop_data(sen_controller* ctrl, sen_profile** profiles, size_t count, int timeout_ms,
                                    sen_multi_result_fn cb, void* user) {
    senGuard([&] {
        auto list = collectProfiles(ctrl, profiles, count);
        if (list.empty()) return deliverMultiResults(nullptr, cb, user, {});
        std::weak_ptr<ControllerState> owner = ctrl->state;
        ctrl->state->controller->multiStopDataNotification(
            list, timeout_ms,
            [owner, cb, user](const MultiResult& results) { deliverMultiResults(&owner, cb, user, results); });
    });
}

}  // extern "C"
