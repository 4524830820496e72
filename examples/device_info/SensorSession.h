#pragma once
// One sensor reached over BLE and questioned through its command channel:
// scanning for known addresses, connecting, finding the sensor service of
// either GATT family, routing replies into the channel, and asking commands
// with a bounded wait.
//
// Replies arrive on the command characteristic (subscription family) or
// framed inside the data characteristic's stream (command family; the core's
// PacketFramer cuts them out).
#include "Adapter.h"
#include "ByteArray.h"
#include "EventLoop.h"
#include "MessageTexts.h"
#include "PacketFramer.h"
#include "Peripheral.h"
#include "QvRetCode.h"
#include "SensorCmds.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace demo {

using namespace std::chrono_literals;

// The sensors' GATT identifiers, as the core names them.
inline const std::string kCommandFamilyService = sensor::text0000ffd000001000800000805f9b34fb();
inline const std::string kCommandFamilyCommand = sensor::text0000000200001000800000805f9b34fb();
inline const std::string kCommandFamilyData = sensor::text0000000300001000800000805f9b34fb();
inline const std::string kSubscriptionFamilyService = sensor::textF000ffd004514000B000000000000000();
inline const std::string kSubscriptionFamilyCommand = sensor::textF000ffe104514000B000000000000000();

// Cuts command replies out of the command family's shared stream; data
// packets are taken and dropped (this example does not stream).
class ReplyFrames {
public:
    std::vector<dax::bytearray> feed(const dax::bytearray& bytes) {
        std::lock_guard lock(mutex_);
        Collect collect;
        framer_.append(bytes.data(), bytes.size());
        framer_.scan(collect);
        return std::move(collect.replies);
    }

private:
    struct Collect : sensor::PacketFramer::Sink {
        std::vector<dax::bytearray> replies;
        bool keepScanning() override { return true; }
        bool dataEnabled() override { return true; }
        bool onDataPacket(const std::uint8_t*, std::size_t) override { return true; }
        bool onReply(const std::uint8_t* reply, std::size_t size) override {
            replies.emplace_back(reply, reply + size);
            return true;
        }
    };

    std::mutex mutex_;
    sensor::PacketFramer framer_{sensor::PacketFramer::Check::Crc16};
};

// Scans until every address in `wanted` was heard or `limit` has passed.
// Returns the peripherals heard, by address.
inline std::map<std::string, SensorBLE::Peripheral> scanFor(SensorBLE::Adapter& adapter,
                                                            const std::set<std::string>& wanted,
                                                            std::chrono::milliseconds limit) {
    struct Found {
        std::mutex mutex;
        std::condition_variable cv;
        std::map<std::string, SensorBLE::Peripheral> peripherals;
    };
    auto found = std::make_shared<Found>();
    adapter.set_scan_found_callback([found, wanted](SensorBLE::Peripheral p) {
        const std::string address = p.address();
        if (!wanted.count(address)) return;
        std::lock_guard lock(found->mutex);
        found->peripherals.emplace(address, p);
        found->cv.notify_all();
    });
    adapter.scanStart();
    std::map<std::string, SensorBLE::Peripheral> out;
    {
        std::unique_lock lock(found->mutex);
        found->cv.wait_for(lock, limit, [&] { return found->peripherals.size() >= wanted.size(); });
        out = found->peripherals;
    }
    adapter.scanStop();
    adapter.set_scan_found_callback([](SensorBLE::Peripheral) {});
    return out;
}

// A connected sensor with its command channel.
class Session {
public:
    Session(SensorBLE::Peripheral peripheral, std::shared_ptr<kev::EventLoop> loop)
        : peripheral_(std::move(peripheral)), loop_(std::move(loop)) {}
    ~Session() { close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Connects, discovers the sensor service and makes the channel. Throws
    // std::runtime_error (or the BLE layer's exception) on failure.
    void open() {
        address_ = peripheral_.address();
        peripheral_.connect();
        std::string service;
        for (auto& s : peripheral_.services()) {
            if (s.uuid() == kSubscriptionFamilyService) service = s.uuid();
            if (s.uuid() == kCommandFamilyService && service.empty()) service = s.uuid();
        }
        if (service.empty()) throw std::runtime_error("no sensor service on " + address_);
        commandFamily_ = service == kCommandFamilyService;
        const std::string command = commandFamily_ ? kCommandFamilyCommand : kSubscriptionFamilyCommand;
        cmds_ = sensor::SensorCmds::create(loop_, peripheral_, service, command, address_);

        std::weak_ptr<sensor::SensorCmds> weak = cmds_;
        auto loop = loop_;
        auto post = [weak, loop](dax::bytearray reply) {
            loop->post([weak, reply = std::move(reply)] {
                if (auto cmds = weak.lock()) cmds->onReply(reply);
            });
        };
        if (commandFamily_) {
            auto frames = std::make_shared<ReplyFrames>();
            subscribed_ = kCommandFamilyData;
            peripheral_.notify(service, subscribed_, [frames, post](dax::bytearray bytes) {
                for (auto& reply : frames->feed(bytes)) post(std::move(reply));
            });
        } else {
            subscribed_ = command;
            peripheral_.notify(service, subscribed_, post);
        }
        service_ = service;
    }

    // Ends every command, unsubscribes and disconnects; errors are ignored.
    void close() {
        if (cmds_) cmds_->failAllPending();
        if (!subscribed_.empty()) {
            try {
                peripheral_.unsubscribe(service_, subscribed_);
            } catch (...) {
            }
            subscribed_.clear();
        }
        if (peripheral_.initialized() && cmds_) {
            try {
                peripheral_.disconnect();
            } catch (...) {
            }
        }
        cmds_.reset();
    }

    // Issues one command and waits for its completion; the channel completes
    // every command by its timeout, `margin` only covers a stuck loop.
    template <class... Values, class Issue>
    std::optional<std::tuple<sensor::QV_RET_CODE, Values...>> ask(Issue issue, int timeoutMs,
                                                                 std::chrono::milliseconds margin = 2000ms) {
        auto promise = std::make_shared<std::promise<std::tuple<sensor::QV_RET_CODE, Values...>>>();
        auto future = promise->get_future();
        issue(*cmds_, [promise](sensor::QV_RET_CODE r, Values... values) { promise->set_value({r, values...}); },
              timeoutMs);
        if (future.wait_for(std::chrono::milliseconds(timeoutMs) + margin) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    const std::string& address() const { return address_; }
    bool commandFamily() const { return commandFamily_; }
    const std::shared_ptr<sensor::SensorCmds>& cmds() const { return cmds_; }
    SensorBLE::Peripheral& peripheral() { return peripheral_; }

private:
    SensorBLE::Peripheral peripheral_;
    std::shared_ptr<kev::EventLoop> loop_;
    std::shared_ptr<sensor::SensorCmds> cmds_;
    std::string address_;
    std::string service_;
    std::string subscribed_;
    bool commandFamily_ = false;
};

}  // namespace demo
