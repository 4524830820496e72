#pragma once
// Internals of the simulated radio shared by its source files; not for use
// outside src/platform/winrt.
//
// Locking: one core mutex guards all radio state. Handler lists have their
// own leaf mutex. No user code (handlers, behaviours, completion handlers)
// ever runs under either: events are posted to strands and run on the
// executor's threads. Objects whose destruction could run user code are moved
// out of the core and dropped after the core mutex is released.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "SimRadio.h"
#include "threads/OwnedThread.h"

namespace sim::detail {

using namespace winrt::Windows::Devices::Bluetooth;
using namespace winrt::Windows::Devices::Bluetooth::Advertisement;
using namespace winrt::Windows::Devices::Bluetooth::GenericAttributeProfile;
namespace wf = winrt::Windows::Foundation;
namespace Storage = winrt::Windows::Storage;

// --- threads ------------------------------------------------------------------
// A growing pool of worker threads (the runtime's thread pool) plus one timer
// thread. Workers are marked as multithreaded-apartment runtime threads.
// Threads start on demand: the timer thread with the first schedule, a worker
// when a task finds none idle.
class Executor {
public:
    static Executor& instance();
    void post(std::function<void()> task);
    // Runs `task` on the timer thread once `delay` has passed; it must be short
    // and must not run user code (post to a strand instead).
    void schedule(Millis delay, std::function<void()> task);
    bool waitIdle(Millis timeout);
    // Runs what is queued, then ends and joins every thread within `limit`
    // (a thread still busy then is let go). Timers not yet due stay and
    // fire once a later schedule or post starts the threads again.
    bool stopThreads(Millis limit);

private:
    Executor() = default;
    void startWorkerLocked();
    void startTimerLocked();
    void worker();
    void timer();

    // mutex_ guards the fields below it up to timerMutex_; a thread's last
    // act is to count itself out under it.
    std::mutex mutex_;
    std::condition_variable workCv_;
    std::condition_variable idleCv_;
    std::condition_variable endedCv_;
    std::deque<std::function<void()>> queue_;
    int threads_ = 0;  // workers running
    int idle_ = 0;
    int active_ = 0;
    bool stopping_ = false;
    std::vector<sensor::OwnedThread> started_;  // every thread not yet joined
    bool timerRunning_ = false;

    std::mutex timerMutex_;  // taken after mutex_, never before it
    std::condition_variable timerCv_;
    bool timerStop_ = false;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
};

// Runs its tasks one at a time, in order, on executor threads.
class Strand : public std::enable_shared_from_this<Strand> {
public:
    void post(std::function<void()> task);

private:
    void drain();
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool running_ = false;
};

inline std::shared_ptr<Strand> makeStrand() { return std::make_shared<Strand>(); }

std::int64_t nextToken();

template <class H>
class HandlerList {
public:
    winrt::event_token add(H handler) {
        std::lock_guard lock(mutex_);
        auto token = nextToken();
        handlers_.emplace_back(token, std::move(handler));
        return winrt::event_token{token};
    }
    void remove(const winrt::event_token& token) noexcept {
        H dropped;
        std::lock_guard lock(mutex_);
        for (auto it = handlers_.begin(); it != handlers_.end(); ++it)
            if (it->first == token.value) {
                dropped = std::move(it->second);
                handlers_.erase(it);
                break;
            }
    }
    std::vector<H> snapshot() const {
        std::lock_guard lock(mutex_);
        std::vector<H> out;
        for (auto& [token, h] : handlers_)
            out.push_back(h);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::int64_t, H>> handlers_;
};

// --- facade objects -----------------------------------------------------------
struct RadioObj {
    winrt::Windows::Devices::Radios::RadioKind kind{};
    std::string adapterId; // empty for the Wi-Fi radio
    std::string name;
};

struct DeviceInfoObj {
    std::string id;
    std::string name;
};

struct AdapterObj {
    std::string id;
    std::uint64_t address = 0;
};

using StatusHandler = wf::TypedEventHandler<BluetoothLEDevice, wf::IInspectable>;

struct LeDeviceObj {
    std::uint64_t id = 0; // unique per object: its claim on the link
    std::uint64_t address = 0;
    std::uint64_t instance = 0; // which added device it was looked up from
    BluetoothAddressType addressType{};
    std::string name;
    std::atomic<bool> closed{false};
    HandlerList<StatusHandler> statusHandlers;
    ~LeDeviceObj();
};

struct AdvertisementObj {
    std::mutex mutex;
    winrt::hstring localName;
    wf::Collections::IVector<BluetoothLEManufacturerData> manufacturerData;
    wf::Collections::IVector<BluetoothLEAdvertisementDataSection> dataSections;
    wf::Collections::IVector<winrt::guid> serviceUuids;
};

struct ReceivedArgsObj {
    std::uint64_t address = 0;
    BluetoothAddressType addressType{};
    std::int16_t rssi = 0;
    std::optional<std::int16_t> txPower;
    bool connectable = false;
    bool v2 = true;
    BluetoothLEAdvertisement advertisement{nullptr};
    wf::DateTime timestamp{};
};

using ReceivedHandler = wf::TypedEventHandler<BluetoothLEAdvertisementWatcher, BluetoothLEAdvertisementReceivedEventArgs>;
using StoppedHandler =
    wf::TypedEventHandler<BluetoothLEAdvertisementWatcher, BluetoothLEAdvertisementWatcherStoppedEventArgs>;

struct WatcherObj : std::enable_shared_from_this<WatcherObj> {
    // status, mode and run are guarded by the core mutex
    BluetoothLEAdvertisementWatcherStatus status = BluetoothLEAdvertisementWatcherStatus::Created;
    BluetoothLEScanningMode mode = BluetoothLEScanningMode::Passive;
    std::uint64_t run = 0; // bumped by every start and stop
    std::shared_ptr<Strand> strand = makeStrand();
    HandlerList<ReceivedHandler> received;
    HandlerList<StoppedHandler> stopped;

    BluetoothLEAdvertisementWatcher handle() { return BluetoothLEAdvertisementWatcher(shared_from_this()); }
};

struct ServiceObj {
    std::shared_ptr<LeDeviceObj> device;
    std::weak_ptr<LeDeviceObj> weakDevice; // set instead of device in event senders
    std::shared_ptr<LeDeviceObj> claimant() const { return device ? device : weakDevice.lock(); }
    std::uint64_t address = 0;
    std::uint64_t instance = 0;
    winrt::guid uuid;
    std::uint16_t handle = 0;
};

struct CharacteristicObj {
    std::shared_ptr<ServiceObj> service;
    std::uint64_t address = 0;
    std::uint64_t instance = 0;
    winrt::guid uuid;
    std::uint16_t handle = 0;
    std::uint32_t properties = 0;
};

struct DescriptorObj {
    std::shared_ptr<CharacteristicObj> characteristic;
    std::uint64_t address = 0;
    std::uint64_t instance = 0;
    winrt::guid uuid;
    std::uint16_t handle = 0;
};

// The preference stays in force while its request is open: Close() or
// releasing the last reference withdraws it.
struct PreferredRequestObj {
    BluetoothLEPreferredConnectionParametersRequestStatus status{};
    std::atomic<bool> closed{false};
    std::uint64_t id = 0; // 0: nothing was put in force
    std::uint64_t address = 0;
    std::uint64_t instance = 0;
    int link = 0; // connect count of the link it applies to
    ~PreferredRequestObj();
};

// --- radio state ----------------------------------------------------------------
using ValueHandler = wf::TypedEventHandler<GattCharacteristic, GattValueChangedEventArgs>;

struct ValueRegistration {
    std::int64_t token = 0;
    std::shared_ptr<CharacteristicObj> sender;
    ValueHandler handler;
};

struct DescState {
    winrt::guid uuid;
    std::uint16_t handle = 0;
    Bytes value;
    bool cccd = false;
};

struct CharState {
    winrt::guid uuid;
    std::uint16_t handle = 0;
    std::uint32_t properties = 0;
    Bytes value;
    std::uint16_t cccd = 0;
    std::vector<DescState> descriptors;
    std::vector<Bytes> writes;
    std::vector<ValueRegistration> registrations;
    std::shared_ptr<Strand> strand = makeStrand();
};

struct ServiceState {
    winrt::guid uuid;
    std::uint16_t handle = 0;
    std::vector<CharState> characteristics;
};

struct DeviceState {
    DeviceConfig config;
    std::uint64_t instance = 0;
    bool reachable = true;
    bool linkUp = false;
    int connects = 0;
    ConnectionParameters params;
    std::vector<ServiceState> services;
    std::shared_ptr<DeviceBehaviour> behaviour;
    std::shared_ptr<Strand> strand = makeStrand();     // behaviour calls and GATT work
    std::shared_ptr<Strand> linkStrand = makeStrand(); // connection-status events
    std::set<std::uint64_t> claims;                    // ids of open device objects
    std::vector<std::weak_ptr<LeDeviceObj>> objects;
    std::uint64_t tick = 0; // advertising schedule generation
    std::uint64_t drop = 0; // pending delayed drop generation
    std::uint64_t preference = 0; // id of the preferred-parameters request in force

    CharState* findChar(const winrt::guid& uuid);
    CharState* findCharByHandle(std::uint16_t handle);
    DescState* findDescByHandle(std::uint16_t handle, CharState** owner);
};

struct FaultEntry {
    Op op;
    Fault fault;
    FaultScope scope;
};

// Garbage collected under the lock and dropped after it is released.
struct Graveyard {
    std::vector<std::shared_ptr<void>> objects;
    std::vector<std::function<void()>> handlers;
    std::vector<ValueRegistration> registrations;
};

class Core {
public:
    static Core& instance();

    mutable std::mutex mutex;
    bool radioOn = true;
    std::vector<AdapterConfig> adapters;
    std::map<std::uint64_t, std::shared_ptr<DeviceState>> devices;
    std::vector<FaultEntry> faults;
    std::set<std::pair<std::string, std::string>> absentMethods;
    bool receivedArgsV2 = true;
    std::optional<Millis> watcherAutoStop;
    Millis watcherStopDelay{0};
    Millis disconnectDelay{0};
    std::vector<std::weak_ptr<WatcherObj>> watchers; // started ones
    std::uint64_t nextInstance = 1;
    std::shared_ptr<Strand> general = makeStrand(); // work not tied to a device

    // All below: call with `mutex` held.
    std::optional<Fault> takeFault(Op op, std::optional<std::uint64_t> address, std::optional<winrt::guid> uuid);
    // Throws the fault's error for synchronous calls.
    void syncFault(Op op, std::optional<std::uint64_t> address = {}, std::optional<winrt::guid> uuid = {});
    DeviceState* device(std::uint64_t address, std::uint64_t instance);
    DeviceState* device(std::uint64_t address);
    bool canConnect(const DeviceState& dev) const;
    // Claims the link for the object (when open) and brings it up if possible.
    bool ensureLink(DeviceState& dev, const std::shared_ptr<LeDeviceObj>& claimant);
    void linkUp(DeviceState& dev);
    void linkDown(DeviceState& dev);
    void dropLinkFault(std::uint64_t address, bool staysDown);
    void releaseClaim(DeviceState& dev, std::uint64_t objectId, bool honourCloseFault);
    // The request with this id no longer holds its preference.
    void withdrawPreference(std::uint64_t address, std::uint64_t instance, std::uint64_t id, int link);
    void postStatusEvents(DeviceState& dev);
    void advertise(DeviceState& dev, const std::vector<std::shared_ptr<WatcherObj>>& to);
    std::vector<std::shared_ptr<WatcherObj>> startedWatchers();
    void stopWatcher(WatcherObj& w, BluetoothError error);
    void scheduleTick(DeviceState& dev);
    bool pushValue(std::uint64_t address, std::uint64_t instance, const winrt::guid& uuid, const Bytes& value,
                   bool indication);
    void removeDeviceLocked(std::uint64_t address, Graveyard& grave);

private:
    Core();
};

// Starts an asynchronous operation: applies the fault for (op, address, uuid)
// and otherwise runs `perform` on `strand`. `perform` finishes the operation
// itself, at once or from a task it posts on; if it throws hresult_error the
// operation fails with it. `statusResult` builds the result for a status fault
// (null: a status fault fails the operation with E_FAIL instead).
template <class T>
wf::IAsyncOperation<T> startDeferredOperation(Op op, std::optional<std::uint64_t> address,
                                              std::optional<winrt::guid> uuid, std::shared_ptr<Strand> strand,
                                              std::function<void(std::shared_ptr<wf::impl::AsyncState<T>>)> perform,
                                              std::function<T(GattStatus)> statusResult = nullptr) {
    auto state = std::make_shared<wf::impl::AsyncState<T>>();
    std::optional<Fault> fault;
    {
        auto& core = Core::instance();
        std::lock_guard lock(core.mutex);
        fault = core.takeFault(op, address, uuid);
    }
    Millis delay{0};
    std::function<void()> finish;
    if (!fault || fault->kind == Fault::Kind::Delay || fault->kind == Fault::Kind::Hold) {
        if (fault)
            delay = fault->delay;
        finish = [state, strand, perform] {
            strand->post([state, perform] {
                try {
                    perform(state);
                } catch (const winrt::hresult_error& e) {
                    state->fail(e);
                } catch (...) {
                    state->fail(winrt::hresult_error(E_FAIL));
                }
            });
        };
    } else {
        delay = fault->delay;
        switch (fault->kind) {
        case Fault::Kind::Never:
            return wf::IAsyncOperation<T>(state);
        case Fault::Kind::Error:
            finish = [state, e = fault->error] { state->fail(e); };
            break;
        case Fault::Kind::Null:
            finish = [state] { state->complete(T{}); };
            break;
        case Fault::Kind::DropLink:
            finish = [state, address, staysDown = fault->staysDown, statusResult] {
                {
                    auto& core = Core::instance();
                    std::lock_guard lock(core.mutex);
                    if (address)
                        core.dropLinkFault(*address, staysDown);
                }
                if (statusResult)
                    state->complete(statusResult(GattStatus::Unreachable));
                else
                    state->fail(winrt::hresult_error(HRESULT_ERROR_DEVICE_NOT_CONNECTED));
            };
            break;
        case Fault::Kind::Status:
        default:
            if (statusResult)
                finish = [state, r = statusResult(fault->status)] { state->complete(r); };
            else
                finish = [state] { state->fail(winrt::hresult_error(E_FAIL)); };
            break;
        }
    }
    if (fault && fault->kind == Fault::Kind::Hold && fault->hold)
        fault->hold->hold(std::move(finish));
    else if (delay.count() > 0)
        Executor::instance().schedule(delay, std::move(finish));
    else
        Executor::instance().post(std::move(finish));
    return wf::IAsyncOperation<T>(state);
}

// As startDeferredOperation, for operations whose `perform` returns the result.
template <class T>
wf::IAsyncOperation<T> startOperation(Op op, std::optional<std::uint64_t> address, std::optional<winrt::guid> uuid,
                                      std::shared_ptr<Strand> strand, std::function<T()> perform,
                                      std::function<T(GattStatus)> statusResult = nullptr) {
    return startDeferredOperation<T>(
        op, address, uuid, std::move(strand),
        [perform = std::move(perform)](std::shared_ptr<wf::impl::AsyncState<T>> state) { state->complete(perform()); },
        std::move(statusResult));
}

Storage::Streams::IBuffer makeBuffer(const Bytes& bytes);
Bytes bufferBytes(const Storage::Streams::IBuffer& buffer);

} // namespace sim::detail
