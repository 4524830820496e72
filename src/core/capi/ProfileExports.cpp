// The sen_profile_* exports. Each body checks its arguments, calls one
// operation of the profile the handle points at now, and converts.
#include <string>

#include "CApiGuard.h"
#include "CApiHandles.h"
#include "CApiTexts.h"
#include "CRecords.h"
#include "SenProfileBridge.h"
#include "core/profile/SensorProfileImpl.h"
#include "core/replay/BinReplay.h"

using namespace sensor;
using namespace sensor::capi;

namespace {

// A null handle yields null. Otherwise this returns the profile the handle points at right now,
// which can change over the handle's life.
std::shared_ptr<SensorProfile> profileOf(sen_profile* handle) { return handle ? handle->current() : nullptr; }

// The profile a request goes to. A live sensor's handle that a replay under
// its address held returns to the live sensor once that replay has ended,
// as the next lookup would take it there: the ended replay would only
// refuse what the live sensor can do.
std::shared_ptr<SensorProfile> requestTarget(sen_profile* handle) {
    auto target = profileOf(handle);
    const auto* virtualTarget = dynamic_cast<const SensorProfileImpl*>(target.get());
    // Kept as is when the profile is not a SensorProfileImpl, is not virtual, or is virtual with
    // its replay still running under this address and profile.
    if (!virtualTarget || !virtualTarget->isVirtual() || BinReplay::isRunning(handle->address, target.get()))
        return target;
    auto state = handle->owner.lock();
    // With the controller handle closed or its controller gone, the ended replay stays the target.
    if (!state || !state->controller) return target;
    auto live = state->controller->getSensor(handle->address);
    // No live sensor under the address, or the live sensor already is the target, means there is
    // nothing to switch.
    if (!live || live == target) return target;
    // The handle is re-pointed through makeProfileHandle, and the request goes to whatever
    // current() holds afterwards.
    makeProfileHandle(state, live);
    return handle->current();
}

// Reports bad arguments on the calling thread with false and the invalid-arguments text; a null
// callback is skipped.
void invalidBool(sen_bool_result_fn cb, void* user) {
    if (cb) senGuardCallback([&] { cb(user, false, textInvalidArguments()); });
}

// Completions reach the application only while the handle's controller
// handle is open (completeForHandle).
ProfileCompletion boolReply(sen_profile* handle, sen_bool_result_fn cb, void* user) {
    // Holds the owner weakly and cb and user by value, so the completion can run after the export
    // returns. The message pointer is valid only during the callback.
    return [owner = handle->owner, cb, user](bool ok, const std::string& message) {
        if (cb) completeForHandle(owner, [&] { cb(user, ok, message.c_str()); });
    };
}

ParamCompletion textReply(sen_profile* handle, sen_text_result_fn cb, void* user) {
    return [owner = handle->owner, cb, user](const std::string& first, const std::string& second) {
        // Both texts are valid only while the callback runs.
        if (cb) completeForHandle(owner, [&] { cb(user, first.c_str(), second.c_str()); });
    };
}

// The first text is null when the arguments are invalid.
void invalidText(sen_text_result_fn cb, void* user) {
    if (cb) senGuardCallback([&] { cb(user, nullptr, textInvalidArguments()); });
}

}  // namespace

extern "C" {

void sen_profile_set_callbacks(sen_profile* profile, const sen_profile_callbacks* callbacks, void* user) {
    senGuard([&] {
        if (!profile) return;
        // Copied before the lock is taken; the handle keeps this value, not the caller's table.
        const sen_profile_callbacks copy = copyTable(callbacks);
        {
            std::lock_guard guard(profile->lock);
            profile->callbacks = copy;
            // Removing the callbacks also clears user, so no old pointer reaches a later table.
            profile->user = callbacks ? user : nullptr;
            profile->callbacksSet = callbacks != nullptr;
        }
        // Called after the lock is released.
        bindDelegate(profile);
    });
}

int sen_profile_get_state(sen_profile* profile) {
    // Uses try/catch rather than senGuard. It returns SEN_STATE_INVALID for a null handle, a
    // missing profile or any exception.
    try {
        auto target = profileOf(profile);
        return target ? target->getState() : SEN_STATE_INVALID;
    } catch (...) {
        return SEN_STATE_INVALID;
    }
}

bool sen_profile_has_init(sen_profile* profile) {
    return senGuard(false, [&] {
        auto target = profileOf(profile);
        return target && target->hasInit();
    });
}

bool sen_profile_has_start_data_notification(sen_profile* profile) {
    return senGuard(false, [&] {
        auto target = profileOf(profile);
        return target && target->hasStartDataNotification();
    });
}

void sen_profile_get_device(sen_profile* profile, sen_device* out) {
    senGuard([&] {
        auto target = profileOf(profile);
        if (!target || !out) return;
        *out = deviceToC(target->getDevice());
    });
}

void sen_profile_get_device_info(sen_profile* profile, sen_device_info* out) {
    senGuard([&] {
        auto target = profileOf(profile);
        // A record whose size field is zero gets nothing written; otherwise copyOut fills it.
        if (!target || !out || out->size == 0) return;
        copyOut(out, deviceInfoToC(target->getDeviceInfo()));
    });
}

void sen_profile_connect(sen_profile* profile, sen_bool_result_fn cb, void* user) {
    senGuard([&] {
        // Requests use requestTarget, so a handle left on an ended replay moves back to the live
        // sensor first. The read-only queries above use profileOf and never move the handle.
        auto target = requestTarget(profile);
        if (!target) return invalidBool(cb, user);
        // A null cb passes an empty completion, so the profile has nothing to call back.
        target->connect(cb ? boolReply(profile, cb, user) : ProfileCompletion{});
    });
}

void sen_profile_disconnect(sen_profile* profile, sen_bool_result_fn cb, void* user) {
    senGuard([&] {
        auto target = requestTarget(profile);
        if (!target) return invalidBool(cb, user);
        target->disconnect(cb ? boolReply(profile, cb, user) : ProfileCompletion{});
    });
}

void sen_profile_init(sen_profile* profile, int package_sample_count, int power_refresh_interval, int timeout_ms,
                      sen_bool_result_fn cb, void* user) {
    senGuard([&] {
        auto target = requestTarget(profile);
        if (!target) return invalidBool(cb, user);
        // The profile takes the timeout before the completion and the power interval last.
        // boolReply is built even for a null cb, because the completion checks cb itself when it
        // runs.
        target->init(package_sample_count, timeout_ms, boolReply(profile, cb, user), power_refresh_interval);
    });
}

void sen_profile_start_data(sen_profile* profile, int timeout_ms, sen_bool_result_fn cb, void* user) {
    senGuard([&] {
        auto target = requestTarget(profile);
        if (!target) return invalidBool(cb, user);
        target->startDataNotification(timeout_ms, boolReply(profile, cb, user));
    });
}

void sen_profile_stop_data(sen_profile* profile, int timeout_ms, sen_bool_result_fn cb, void* user) {
    senGuard([&] {
        auto target = requestTarget(profile);
        if (!target) return invalidBool(cb, user);
        target->stopDataNotification(timeout_ms, boolReply(profile, cb, user));
    });
}

void sen_profile_get_battery_level(sen_profile* profile, int timeout_ms, sen_int_result_fn cb, void* user) {
    senGuard([&] {
        auto target = requestTarget(profile);
        if (!target) {
            // Invalid arguments report level -1.
            if (cb) senGuardCallback([&] { cb(user, -1, textInvalidArguments()); });
            return;
        }
        target->getBatteryLevel(timeout_ms, [owner = profile->owner, cb, user](int level, const std::string& message) {
            if (cb) completeForHandle(owner, [&] { cb(user, level, message.c_str()); });
        });
    });
}

void sen_profile_fetch_device_info(sen_profile* profile, int timeout_ms, sen_device_info_result_fn cb, void* user) {
    senGuard([&] {
        auto target = requestTarget(profile);
        if (!target) {
            if (cb) senGuardCallback([&] { cb(user, nullptr, textInvalidArguments()); });
            return;
        }
        target->fetchDeviceInfo(timeout_ms, [owner = profile->owner, cb, user](const DeviceInfo& info,
                                                                              const std::string& message) {
            // Converted only when there is a callback. The record lives in this frame, so the
            // pointer the application gets is valid only during the call.
            if (!cb) return;
            const sen_device_info record = deviceInfoToC(info);
            completeForHandle(owner, [&] { cb(user, &record, message.c_str()); });
        });
    });
}

void sen_profile_get_param(sen_profile* profile, int timeout_ms, const char* key, sen_text_result_fn cb, void* user) {
    senGuard([&] {
        auto target = requestTarget(profile);
        // A null key is invalid; in set_param a null value is sent as an empty string.
        if (!target || !key) return invalidText(cb, user);
        target->getParam(timeout_ms, key, textReply(profile, cb, user));
    });
}

void sen_profile_set_param(sen_profile* profile, int timeout_ms, const char* key, const char* value,
                           sen_text_result_fn cb, void* user) {
    senGuard([&] {
        auto target = requestTarget(profile);
        if (!target || !key) return invalidText(cb, user);
        target->setParam(timeout_ms, key, value ? value : "", textReply(profile, cb, user));
    });
}

void sen_profile_set_auto_reconnect(sen_profile* profile, int enabled) {
    senGuard([&] {
        // Any nonzero enabled counts as true. A null handle or missing profile does nothing.
        if (auto target = profileOf(profile)) target->setAutoReconnect(enabled != 0);
    });
}

void sen_profile_log(sen_profile* profile, const char* message, const char* level) {
    senGuard([&] {
        auto target = profileOf(profile);
        if (!target || !message) return;
        // A null level falls back to the default log level text.
        target->log(message, level ? level : textDefaultLogLevel());
    });
}

}  // extern "C"
