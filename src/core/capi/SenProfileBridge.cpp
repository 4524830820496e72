/*
 * Carries profile events to the application. Each event method has dispatch look up the handle
 * registered under the bridge's address in a live controller state. dispatch copies that handle's
 * callback table and user pointer under the handle lock, then one table member is called outside
 * the lock with converted records. Auto-reconnect questions park the profile's answer in a
 * process-wide table keyed by a counter id. The application gets that id as its context, and the
 * done function removes the answer under the lock before running it, so a parked answer runs once
 * at most.
 */
#include "SenProfileBridge.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "CApiGuard.h"
#include "CRecords.h"
#include "locks/CheckedMutex.h"

namespace sensor::capi {

namespace {

struct PendingAnswers {
    sensor::Mutex lock{"SenProfileBridge.lock"};
    std::uint64_t nextId = 1;  // never reused: a stale context finds nothing
    // Answers waiting for autoReconnectDone, keyed by the id handed out as the context.
    std::map<std::uint64_t, std::function<void(bool)>> answers;
};

PendingAnswers& pending() {
    static PendingAnswers* table = new PendingAnswers;  // outlives every thread that may answer
    return *table;
}

}  // namespace

void* parkAutoReconnectAnswer(std::function<void(bool)> answer) {
    auto& table = pending();
    std::lock_guard guard(table.lock);
    const std::uint64_t id = table.nextId++;
    table.answers.emplace(id, std::move(answer));
    // The id itself becomes the context pointer and is never dereferenced; the first parked answer
    // gets context 1.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
}

void autoReconnectDone(void* context, bool handled) {
    std::function<void(bool)> answer;
    {
        auto& table = pending();
        std::lock_guard guard(table.lock);
        auto found = table.answers.find(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context)));
        if (found == table.answers.end()) return;  // answered already
        // Moved out and erased before the lock is released, so the answer runs unlocked and a
        // concurrent done with the same context finds nothing.
        answer = std::move(found->second);
        table.answers.erase(found);
    }
    senGuardCallback([&] { answer(handled); });
}

std::size_t pendingAutoReconnectAnswers() {
    auto& table = pending();
    std::lock_guard guard(table.lock);
    return table.answers.size();
}

template <typename Deliver> bool SenProfileBridge::dispatch(Deliver&& deliver) {
    auto state = owner_.lock();
    // DispatchScope counts this delivery against the state; a closed or expired state is not
    // admitted and the event is dropped.
    const DispatchScope scope(state);
    if (!scope.admitted()) return false;
    // Looked up by address on every event, so events for a handle no longer in the state are
    // dropped.
    sen_profile* handle = findProfileHandle(*state, address_);
    if (!handle) return false;
    sen_profile_callbacks table{};
    void* user = nullptr;
    {
        // Copied under the lock so a concurrent sen_profile_set_callbacks cannot tear the table
        // mid-event.
        std::lock_guard guard(handle->lock);
        table = handle->callbacks;
        user = handle->user;
    }
    deliver(handle, table, user);
    return true;
}

void SenProfileBridge::onMessage(std::shared_ptr<SensorProfile>, const std::string& message) {
    senGuard([&] {
        dispatch([&](sen_profile* handle, const sen_profile_callbacks& table, void* user) {
            if (table.on_message) senGuardCallback([&] { table.on_message(user, handle, message.c_str()); });
        });
    });
}

void SenProfileBridge::onStateChanged(std::shared_ptr<SensorProfile>, int state) {
    senGuard([&] {
        dispatch([&](sen_profile* handle, const sen_profile_callbacks& table, void* user) {
            if (table.on_state_changed) senGuardCallback([&] { table.on_state_changed(user, handle, state); });
        });
    });
}

void SenProfileBridge::onSensorData(std::shared_ptr<SensorProfile>, const std::vector<SensorData>& data) {
    senGuard([&] {
        dispatch([&](sen_profile* handle, const sen_profile_callbacks& table, void* user) {
            // An empty batch is not delivered.
            if (!table.on_sensor_data || data.empty()) return;
            const std::vector<sen_sensor_data> records = sensorDataToC(data);
            senGuardCallback([&] { table.on_sensor_data(user, handle, records.data(), records.size()); });
        });
    });
}

void SenProfileBridge::onAutoReconnect(std::shared_ptr<SensorProfile>, bool initRemembered,
                                       std::function<void(bool)> answer) {
    senGuard([&] {
        // Stays false when dispatch is refused, the handle is gone or no on_auto_reconnect is set.
        // In each of these cases answer was never moved and can still be called below.
        bool asked = false;
        dispatch([&](sen_profile* handle, const sen_profile_callbacks& table, void* user) {
            if (!table.on_auto_reconnect) return;
            // Parked only when the application has a handler; from here on, only autoReconnectDone
            // can run the answer.
            void* context = parkAutoReconnectAnswer(std::move(answer));
            asked = true;
            senGuardCallback([&] { table.on_auto_reconnect(user, handle, initRemembered, autoReconnectDone, context); });
        });
        // Nobody to ask: the profile reconnects on its own.
        if (!asked) answer(false);
    });
}

void SenProfileBridge::onBatteryLevelChanged(std::shared_ptr<SensorProfile>, int level) {
    senGuard([&] {
        dispatch([&](sen_profile* handle, const sen_profile_callbacks& table, void* user) {
            if (table.on_battery_level_changed)
                senGuardCallback([&] { table.on_battery_level_changed(user, handle, level); });
        });
    });
}

void SenProfileBridge::onDeviceInfoChanged(std::shared_ptr<SensorProfile>, const DeviceInfo& info) {
    senGuard([&] {
        dispatch([&](sen_profile* handle, const sen_profile_callbacks& table, void* user) {
            if (!table.on_device_info_changed) return;
            // The record lives only for the duration of the callback.
            const sen_device_info record = deviceInfoToC(info);
            senGuardCallback([&] { table.on_device_info_changed(user, handle, &record); });
        });
    });
}

void SenProfileBridge::onDataTransferChanged(std::shared_ptr<SensorProfile>, bool running) {
    senGuard([&] {
        dispatch([&](sen_profile* handle, const sen_profile_callbacks& table, void* user) {
            if (table.on_data_transfer_changed)
                senGuardCallback([&] { table.on_data_transfer_changed(user, handle, running); });
        });
    });
}

}  // namespace sensor::capi
