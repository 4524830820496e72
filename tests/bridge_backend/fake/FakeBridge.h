#pragma once
// A scripted stand-in for the bridge library, built as libbrenix.so for the
// bridge backend's tests. Every export records its call; results come from
// scripts the test installs; events go to the registered callback, either at
// once on the caller's thread (emit) or in order from the fake's own pump
// thread (post), as the engine's threads would deliver them.
//
// The test reaches the control block of a loaded copy with
//   auto* fake = reinterpret_cast<FakeBridgeControl* (*)()>(dlsym(handle, "fake_bridge_control"))();
//
// By default: bx_startup answers 1, bx_adapter_count the listed ids, every
// operation answers 1 (connect with an empty GATT table and ATT MTU 23), and
// bx_disconnect posts STATE 0 for its address while `acknowledge_disconnect`.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sensor/brenix.h"

using FakeEventFn = bx_event_fn;

struct FakeCall {
    FakeCall(std::string name_ = {}, std::string address_ = {}, std::string service_ = {},
             std::string characteristic_ = {}, std::vector<std::uint8_t> data_ = {}, int number_ = 0)
        : name(std::move(name_)), address(std::move(address_)), service(std::move(service_)),
          characteristic(std::move(characteristic_)), data(std::move(data_)), number(number_) {}
    std::string name;
    std::string address;
    std::string service;
    std::string characteristic;
    std::vector<std::uint8_t> data;
    int number = 0;  // timeout, indicate flag or index, by export
};

class FakeBridgeControl {
public:
    using ConnectScript = std::function<int(std::uint16_t* mtu, std::uint8_t* buffer, int* length)>;
    using ReadScript = std::function<int(std::uint8_t* buffer, int* length)>;
    using ResultScript = std::function<int(const FakeCall&)>;

    // Virtual, so the test program calls into the loaded copy without
    // linking it.
    FakeBridgeControl();
    virtual ~FakeBridgeControl();

    // Back to the defaults; forgets calls and scripts.
    virtual void reset();

    virtual std::vector<FakeCall> calls();
    virtual std::vector<FakeCall> calls(const std::string& name);

    // Sets the calling thread's last error (what bx_last_error answers).
    virtual void set_error(const std::string& text);

    // Delivers at once on this thread / queues for the pump thread.
    virtual void emit(std::uint8_t type, const std::vector<std::uint8_t>& payload);
    virtual void post(std::uint8_t type, std::vector<std::uint8_t> payload);
    // Waits until the pump has delivered everything posted so far.
    virtual bool drain();

    virtual bool callback_installed();

    std::mutex mutex;  // guards the fields below
    int startup_result = 1;
    bool acknowledge_disconnect = true;
    std::vector<std::string> adapter_ids;
    std::string setup_text = "OK: 1";
    ConnectScript connect;
    ReadScript read;
    ResultScript scan_start, write_request, write_command, subscribe, unsubscribe;

    // The recorder and the callback; used by the exports.
    virtual void record(FakeCall call);
    virtual void deliver(std::uint8_t type, const std::vector<std::uint8_t>& payload);
    FakeEventFn callback = nullptr;
    void* user = nullptr;

private:
    void pump();

    std::vector<FakeCall> _calls;
    std::mutex _queue_mutex;
    std::condition_variable _queue_cv;
    std::deque<std::pair<std::uint8_t, std::vector<std::uint8_t>>> _queue;
    std::size_t _in_flight = 0;
    bool _stopping = false;
    std::thread _pump;
};

extern "C" FakeBridgeControl* fake_bridge_control();
