#pragma once
// sensor::SensorCmds: the request/response channel to one connected sensor
// over its command characteristic.
//
// Commands wait in a FIFO queue; exactly one (the head) is in flight. The head
// is written without response on the channel's event loop, guarded by its own
// timeout, matched against the next reply (multi-part replies reassembled) and
// completed exactly once with a QV_RET_CODE and the reply payload. Sent
// commands and received replies go into the sensor's capture file while one
// is attached.
//
// Threads: enqueue and failAllPending on any thread; onReply on the loop's
// thread only. Writes, replies, timeouts and their completions run on the
// loop; failAllPending (and the destructor) complete on the caller's thread.
// A completion may call enqueue.
#include "ByteArray.h"
#include "DeviceCommands.h"
#include "Peripheral.h"
#include "QvRetCode.h"
#include "SyncWriteGate.h"

#include "BinRecord.h"
#include "EventLoop.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include "locks/CheckedMutex.h"

namespace sensor {

class BinRecordWriter;
class Logger;

class SensorCmds : public std::enable_shared_from_this<SensorCmds> {
public:
    using Completion = ReplyHandler;

    struct PendingCommand {
        std::uint32_t code = 0;
        dax::bytearray request;
        Completion completion;
        std::int32_t timeoutMs = 0;
        std::int32_t partsLeft = 0;  // countdown of a multi-part reply; 0 = none
        dax::bytearray reply;
        bool owed = true;            // the completion has not been called yet
        std::shared_ptr<SyncWriteGate> gate;  // honoured only for code 0x4F
        // Which command this is, so that a stale write task or timer can never
        // act on a later command, and whether its write is already posted.
        std::uint64_t id = 0;
        bool posted = false;
    };

    static std::shared_ptr<SensorCmds> create(std::shared_ptr<kev::EventLoop> loop, SensorBLE::Peripheral peripheral,
                                              std::string serviceUuid, std::string commandCharUuid,
                                              std::string profileKey);
    virtual ~SensorCmds();

    SensorCmds(const SensorCmds&) = delete;
    SensorCmds& operator=(const SensorCmds&) = delete;

    // Attaches (or, with an empty reference, detaches) the capture writer.
    void setRecorder(std::weak_ptr<BinRecordWriter> writer);

    // Queues one command: `request` is the code byte and its parameters.
    void enqueue(dax::bytearray request, Completion completion, int timeoutMs,
                 std::shared_ptr<SyncWriteGate> gate = {});

    // One notification of the command characteristic. Loop thread only.
    void onReply(const dax::bytearray& reply);

    // Completes every queued command, the one in flight too, with NO_REPLY.
    void failAllPending();

    // Steady-clock milliseconds of the latest timeout; 0 = none yet.
    std::int64_t lastTimeoutMs() const { return lastTimeoutMs_.load(); }

    // Where the channel's WARNING lines go; defaults to the process-wide logger.
    void setLogger(Logger* logger) { logger_ = logger; }

    // ---- Device commands --------------------------------------------------
    // Getters: (completion, timeout ms). Setters: parameters, then (completion,
    // timeout ms). Each completion is called exactly once.
    void getFeatureMap(IntCallback done, int timeoutMs);
    void getDeviceName(TextCallback done, int timeoutMs);
    void getModelNumber(TextCallback done, int timeoutMs);
    void getHwRevision(TextCallback done, int timeoutMs);
    void getFwRevision(TextCallback done, int timeoutMs);
    void getBatteryLevel(IntCallback done, int timeoutMs);
    void getEmgRawDataCap(CapCallback done, int timeoutMs);
    void getEmgRawDataConfig(ConfigByteCallback done, int timeoutMs);
    void getEegConfig(ConfigDoubleCallback done, int timeoutMs);
    void getEcgConfig(ConfigDoubleCallback done, int timeoutMs);
    void getEegCap(Int4Callback done, int timeoutMs);
    void getEcgCap(Int4Callback done, int timeoutMs);
    void getImuCap(Int3Callback done, int timeoutMs);
    void getImuConfig(ImuConfigCallback done, int timeoutMs);
    void getBrtConfig(ConfigDoubleCallback done, int timeoutMs);
    void getPpgCap(Int4Callback done, int timeoutMs);
    void getPpgConfig(Int4Callback done, int timeoutMs);
    void queryB8(Int3Callback done, int timeoutMs);

    void setDataNotifySwitch(std::uint32_t flags, StatusCallback done, int timeoutMs,
                             std::shared_ptr<SyncWriteGate> gate = {});
    // `extra` is sent only when it is not negative.
    void setEmgRawDataConfig(int sampleRate, int channelMask, int dataLength, int resolution, int extra,
                             StatusCallback done, int timeoutMs);
    void setEegConfig(int a, std::uint64_t b, int c, int d, StatusCallback done, int timeoutMs);
    void setEcgConfig(int a, std::uint64_t b, int c, int d, StatusCallback done, int timeoutMs);
    void setImuConfig(int a, int b, int c, StatusCallback done, int timeoutMs);
    void setPpgConfig(int a, int b, int c, int d, StatusCallback done, int timeoutMs);
    void setFunctionSwitch(int value, StatusCallback done, int timeoutMs);
    void setDorvanStatus(int value, StatusCallback done, int timeoutMs);
    void setAppRemoteCmd(int value, StatusCallback done, int timeoutMs);
    void setFirmwareFilterSwitch(int value, StatusCallback done, int timeoutMs);
    void setPackageIdControl(int value, StatusCallback done, int timeoutMs);

private:
    SensorCmds(std::shared_ptr<kev::EventLoop> loop, SensorBLE::Peripheral peripheral, std::string serviceUuid,
               std::string commandCharUuid, std::string profileKey);

    // Gets the head on its way: on the loop thread directly, else by a task.
    void sendNext();
    // Loop thread: arms the timer for the head and posts its write, once.
    void sendHead();
    void writeTask(const PendingCommand& cmd);
    // Ends the head if it is still command `id`.
    void completeHead(bool timedOut, std::uint64_t id);
    QV_RET_CODE matchReply(PendingCommand& head, const dax::bytearray& reply);
    // Calls a removed command's completion; what it throws is logged.
    void deliver(PendingCommand& cmd, QV_RET_CODE result);
    void record(BinRecordType type, const dax::bytearray& payload, std::uint64_t prefix);
    void warn(const std::string& text);
    Logger& logger();

    std::deque<PendingCommand> commandQueue;
    sensor::Mutex mutex{"SensorCmds.mutex"};  // guards commandQueue and nextId; never held while calling out
    std::shared_ptr<kev::Timer> timer;
    std::shared_ptr<kev::EventLoop> loop;
    SensorBLE::Peripheral peripheral;
    std::string serviceUuid;
    std::string commandCharUuid;
    std::string profileKey;
    std::atomic<std::int64_t> lastTimeoutMs_{0};
    sensor::Mutex recorderMutex{"SensorCmds.recorderMutex"};
    std::weak_ptr<BinRecordWriter> recorder;
    std::uint64_t nextId = 0;
    std::atomic<Logger*> logger_{nullptr};
};

}  // namespace sensor
