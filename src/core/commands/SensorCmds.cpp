#include "SensorCmds.h"

#include "BinRecorder.h"
#include "CommandTexts.h"
#include "Logger.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

namespace sensor {

namespace {
constexpr int kDestructorRounds = 64;
}  // namespace


namespace {

std::int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::uint8_t kMultiPartStatus = 0xFF;
constexpr std::uint8_t kImmediateCode = 0xFF;

}  // namespace

std::shared_ptr<SensorCmds> SensorCmds::create(std::shared_ptr<kev::EventLoop> loop, SensorBLE::Peripheral peripheral,
                                               std::string serviceUuid, std::string commandCharUuid,
                                               std::string profileKey) {
    return std::shared_ptr<SensorCmds>(new SensorCmds(std::move(loop), std::move(peripheral), std::move(serviceUuid),
                                                      std::move(commandCharUuid), std::move(profileKey)));
}

SensorCmds::SensorCmds(std::shared_ptr<kev::EventLoop> loop_, SensorBLE::Peripheral peripheral_,
                       std::string serviceUuid_, std::string commandCharUuid_, std::string profileKey_)
    : timer(std::make_shared<kev::Timer>(loop_)),
      loop(std::move(loop_)),
      peripheral(std::move(peripheral_)),
      serviceUuid(std::move(serviceUuid_)),
      commandCharUuid(std::move(commandCharUuid_)),
      profileKey(std::move(profileKey_)) {}

SensorCmds::~SensorCmds() {
    // A completion may enqueue again while the channel goes away; those
    // commands are owed a completion too. Bounded, in case one re-enqueues forever.
    for (int round = 0; round < kDestructorRounds; ++round) {
        {
            std::lock_guard lock(mutex);
            if (commandQueue.empty()) break;
        }
        failAllPending();
    }
    timer->cancel();
}

Logger& SensorCmds::logger() {
    Logger* l = logger_.load();
    return l ? *l : Logger::instance();
}

void SensorCmds::warn(const std::string& text) {
    try {
        logger().log(LogLevel::WARNING, textSensorCmds(), text, profileKey);
    } catch (...) {
        // Logging must not break the channel.
    }
}

void SensorCmds::setRecorder(std::weak_ptr<BinRecordWriter> writer) {
    std::lock_guard lock(recorderMutex);
    recorder = std::move(writer);
}

void SensorCmds::record(BinRecordType type, const dax::bytearray& payload, std::uint64_t prefix) {
    std::shared_ptr<BinRecordWriter> writer;
    {
        std::lock_guard lock(recorderMutex);
        writer = recorder.lock();
    }
    if (writer) writer->writeRecord(static_cast<std::uint8_t>(type), payload, prefix);
}

void SensorCmds::enqueue(dax::bytearray request, Completion completion, int timeoutMs,
                         std::shared_ptr<SyncWriteGate> gate) {
    PendingCommand cmd;
    cmd.code = request.empty() ? 0u : request[0];
    cmd.request = std::move(request);
    cmd.completion = std::move(completion);
    cmd.timeoutMs = timeoutMs;
    cmd.gate = std::move(gate);
    bool wasEmpty = false;
    {
        std::lock_guard lock(mutex);
        cmd.id = ++nextId;
        wasEmpty = commandQueue.empty();
        commandQueue.push_back(std::move(cmd));
    }
    // A stopped loop runs no write and no timeout again: the command in
    // flight when it stopped and everything queued behind it end here.
    if (loop->isStopped()) return failAllPending();
    if (wasEmpty) sendNext();
}

void SensorCmds::sendNext() {
    if (loop->isInLoopThread()) {
        sendHead();
        return;
    }
    // Timer arming and write posting happen on the loop thread only, so a
    // command completing on the loop can never race an arm from this thread.
    std::weak_ptr<SensorCmds> weak = weak_from_this();
    if (loop->post([weak] {
            if (auto self = weak.lock()) self->sendHead();
        }))
        return;
    // The loop is stopping: nothing will run the command, so end it now.
    std::uint64_t headId = 0;
    {
        std::lock_guard lock(mutex);
        if (commandQueue.empty() || commandQueue.front().posted) return;
        headId = commandQueue.front().id;
    }
    completeHead(true, headId);
}

void SensorCmds::sendHead() {
    PendingCommand copy;
    {
        std::lock_guard lock(mutex);
        // A completion that enqueued has already sent the new head.
        if (commandQueue.empty() || commandQueue.front().posted) return;
        PendingCommand& head = commandQueue.front();
        head.posted = true;
        copy.code = head.code;
        copy.request = head.request;
        copy.timeoutMs = head.timeoutMs;
        copy.gate = head.gate;
        copy.id = head.id;
    }
    std::weak_ptr<SensorCmds> weak = weak_from_this();
    const std::uint64_t id = copy.id;
    timer->cancel();
    timer->scheduleOnce(std::chrono::milliseconds(copy.timeoutMs > 0 ? copy.timeoutMs : 0), [weak, id] {
        if (auto self = weak.lock()) self->completeHead(true, id);
    });
    if (!loop->post([weak, copy = std::move(copy)] {
            if (auto self = weak.lock()) self->writeTask(copy);
        }))
        completeHead(true, id);
}

void SensorCmds::writeTask(const PendingCommand& cmd) {
    // Without a device handle the command ends by its timeout.
    if (!peripheral.initialized()) return;
    auto stillHead = [this, &cmd] {
        std::lock_guard lock(mutex);
        return !commandQueue.empty() && commandQueue.front().id == cmd.id;
    };
    // Already completed (failAllPending, or a reply that came early): never write it.
    if (!stillHead()) return;
    try {
        if (!cmd.request.empty() && cmd.request[0] == kImmediateCode) {
            timer->cancel();
            completeHead(false, cmd.id);
            return;
        }
        if (!peripheral.is_connected()) {
            completeHead(true, cmd.id);
            return;
        }
        if (cmd.code == devcmd::SET_DATA_NOTIF_SWITCH && cmd.gate) {
            cmd.gate->arrive();
            if (!stillHead()) return;
        }
        peripheral.write_command(serviceUuid, commandCharUuid, cmd.request);
        record(BinRecordType::CMD_SEND, cmd.request, peripheral.last_write_perf_ns());
        // The timer keeps running: a reply, a failure or the timeout ends the command.
    } catch (const std::exception& e) {
        warn(fmt::format(fmt::runtime(textExceptionDuringSendCmd()), e.what()));
        completeHead(true, cmd.id);
    } catch (...) {
        completeHead(true, cmd.id);
    }
}

void SensorCmds::completeHead(bool timedOut, std::uint64_t id) {
    if (timedOut) lastTimeoutMs_.exchange(steadyNowMs());
    PendingCommand cmd;
    std::size_t left = 0;
    {
        std::lock_guard lock(mutex);
        if (commandQueue.empty() || commandQueue.front().id != id) return;
        // Removed before its completion runs, so a completion that throws or
        // enqueues cannot leave it in flight or have it completed twice.
        cmd = std::move(commandQueue.front());
        commandQueue.pop_front();
        left = commandQueue.size();
    }
    if (cmd.owed) {
        QV_RET_CODE result = QV_RET_CODE::SUCCESS;
        if (timedOut) {
            warn(fmt::format(fmt::runtime(textCmdTimeoutFormat()), cmd.code & 0xFFu, left));
            result = QV_RET_CODE::NO_REPLY;
        }
        deliver(cmd, result);
    }
    sendNext();
}

void SensorCmds::deliver(PendingCommand& cmd, QV_RET_CODE result) {
    cmd.owed = false;
    if (!cmd.completion) return;
    try {
        cmd.completion(result, cmd.reply);
    } catch (const std::exception& e) {
        warn(fmt::format(fmt::runtime(textExceptionInCompletion()), e.what()));
    } catch (...) {
        warn(fmt::format(fmt::runtime(textExceptionInCompletion()), "unknown exception"));
    }
}

void SensorCmds::onReply(const dax::bytearray& reply) {
    // Every notification is recorded, also those that match nothing.
    try {
        record(BinRecordType::CMD_RECV, reply, 0);
    } catch (...) {
    }
    PendingCommand cmd;
    QV_RET_CODE result;
    {
        std::lock_guard lock(mutex);
        if (commandQueue.empty()) return;
        result = matchReply(commandQueue.front(), reply);
        if (result == QV_RET_CODE::NOT_MATCHED) return;
        cmd = std::move(commandQueue.front());
        commandQueue.pop_front();
    }
    // Timers are armed on this thread only, so this cancels the ended command's.
    timer->cancel();
    if (cmd.owed) deliver(cmd, result);
    sendNext();
}

QV_RET_CODE SensorCmds::matchReply(PendingCommand& head, const dax::bytearray& reply) {
    if (reply.size() < 2) return QV_RET_CODE::FAILED;
    if (reply[0] == kMultiPartStatus) {
        const int toCome = reply[1];
        if (head.partsLeft != 0 && toCome != head.partsLeft - 1) {
            // A part went missing: what was assembled is incomplete.
            head.partsLeft = 0;
            head.reply.clear();
            return QV_RET_CODE::FAILED;
        }
        head.partsLeft = toCome;
        head.reply.insert(head.reply.end(), reply.begin() + 2, reply.end());
        return head.partsLeft == 0 ? QV_RET_CODE::SUCCESS : QV_RET_CODE::NOT_MATCHED;
    }
    if (reply[1] != (head.code & 0xFFu)) return QV_RET_CODE::NOT_MATCHED;
    head.reply = reply.slice(2);
    // A status byte of 9 reads as NOT_MATCHED and is ignored.
    return retCodeFromByte(reply[0]);
}

void SensorCmds::failAllPending() {
    std::deque<PendingCommand> all;
    {
        std::lock_guard lock(mutex);
        all.swap(commandQueue);
    }
    for (auto& cmd : all)
        if (cmd.owed) deliver(cmd, QV_RET_CODE::NO_REPLY);
}

}  // namespace sensor
