// Capture recording of sensor::SensorProfileImpl: when the capture file opens
// and finishes, where it lives, its configuration record and text events.
#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>

#include "BinConfig.h"
#include "BinRecorder.h"
#include "CaptureFiles.h"
#include "CaptureRecovery.h"
#include "CaptureTexts.h"
#include "MessageTexts.h"
#include "ProcessCaptures.h"
#include "SensorCmds.h"
#include "SensorProfileImpl.h"
#include "Swallow.h"
#include "TestHook.h"

namespace sensor {

namespace {

constexpr std::uint64_t kMinFreeBytes = 104857600;  // 100 MiB
constexpr std::uint64_t kMiB = 1048576;
constexpr int kCaptureDirectoryTries = 3;

TestHook gBeforeRecorderPublished{"SensorProfileCapture.gBeforeRecorderPublishedMutex"};

}  // namespace

void SensorProfileImpl::setBeforeRecorderPublishedForTesting(std::function<void()> hook) {
    gBeforeRecorderPublished.set(std::move(hook));
}

void SensorProfileImpl::openRecorder() {
    // One opener at a time; finishRecorder does not take this lock, so the
    // opener may finish a dead writer on its way.
    std::unique_lock opening(recorderOpenMutex);
    {
        std::lock_guard lock(recorderMutex);
        if (captureWriter && captureWriter->isOpen()) return;
    }
    // recorderMutex is released here: finishRecorder takes it itself. What
    // the fallback holds stays: a new session has already cleared it, and a
    // path change keeps it.
    finishRecorder(RecorderEnd::SessionGoesOn);
    // A capture just exported onto the target, still locked: continued in
    // below, or let go on every other way out, at once.
    ExportedTarget exported;
    {
        std::lock_guard lock(recorderMutex);
        exported = std::exchange(exportedTarget, {});
    }
    startRecoveryThread();

    // Read before the request: a request counted after it may have been
    // seen, and is looked at again once the recorder is published.
    const std::uint64_t requestsSeen = captureRequests.load();
    auto [requested, target] = captureRequest();
    const bool hasTarget = requested && !target.empty();
    if (!hasTarget || exported.requested != target) exported = {};

    std::string tempDir, tempError;
    if (hasTarget) {
        std::string parent;
        if (capture_files::ensureParentDirectory(target, parent)) {
            const auto free = capture_files::freeBytes(parent);
            if (free && *free < kMinFreeBytes) {
                logLine(LogLevel::WARNING, textInsufficientDiskSpace() + std::to_string(*free / kMiB) +
                                               textMbSkippingBinRecorder());
                return;
            }
        }
    } else {
        const auto free = capture_files::freeBytes(capture_files::systemTempDirectory());
        if (free && *free < kMinFreeBytes) {
            logLine(LogLevel::WARNING,
                    textInsufficientDiskSpace() + std::to_string(*free / kMiB) + textMbSkippingBinRecorder());
            return;
        }
    }

    auto writer = std::make_shared<BinRecordWriter>();
    std::string path;
    bool onTarget = false;
    auto openGenerated = [&]() -> bool {
        const std::string base = capture_files::captureBaseName(device.nameText(), addressKey, std::time(nullptr));
        // The directory goes once it is empty, possibly between its check
        // and the file made in it: it is made again then.
        for (int attempt = 0; attempt < kCaptureDirectoryTries; ++attempt) {
            tempDir = capture_files::userCaptureDirectory(tempError);
            if (tempDir.empty()) {
                logLine(LogLevel::WARNING, textBinCaptureDirectoryUnusable() + tempError);
                return false;
            }
            int error = 0;
            path = capture_files::openNewCapture(*writer, tempDir, base, &error);
            if (!path.empty() || error != ENOENT) break;
        }
        if (path.empty()) {
            logLine(LogLevel::WARNING, textFailedToOpenBinRecorder() + tempDir + "/" + base + ".bin");
            return false;
        }
        return true;
    };
    if (hasTarget) {
        std::string onPath;
        BinUpdate file;
        bool held = false;
        if (exported.file.isOpen()) {
            file = std::move(exported.file);
            onPath = exported.path;
        } else {
            file = openCaptureTarget(target, onPath, held);
        }
        if (file.isOpen() && writer->openOn(onPath, std::move(file))) {
            path = onPath;
            onTarget = true;
        } else {
            logLine(LogLevel::WARNING, textHiddenForRecorderOpen() + target);
            if (!openGenerated()) return;
            // Held, with no name beside it free: the generated file is where
            // the request is recorded, named to the application as any
            // file beside it is, and kept as the request's file.
            if (held) {
                redirectCapture(target, path);
                onTarget = true;
            }
        }
    } else if (!openGenerated()) {
        return;
    } else {
        // Nobody asked to keep it: it goes with the process at the latest.
        if (!process_captures::removeAtExit(path))
            logLine(LogLevel::WARNING, textBinTemporaryKeptAtExit() + path);
    }

    gBeforeRecorderPublished.run();
    watchWriteFailure(*writer, path);
    // A request made since the read above found no recorder to move: the
    // capture holds what it asked for, and this opener moves it below.
    bool askedMeanwhile = false;
    {
        std::lock_guard lock(recorderMutex);
        captureWriter = writer;
        captureWriterPath = path;
        captureWriterTarget = onTarget ? target : std::string();
        captureOnTarget = onTarget;
        askedMeanwhile = captureRequests.load() != requestsSeen && capturePathSet.load();
        if (askedMeanwhile && !onTarget) process_captures::keepAtExit(path);
    }
    handWriterToRecovery(writer);
    if (auto channel = commandChannelOf()) channel->setRecorder(writer);
    logLine(LogLevel::INFO, textBinRecorderOpened() + path);
    if (!askedMeanwhile) return;
    // The move opens the next recorder, under this lock.
    opening.unlock();
    auto [requestedNow, targetNow] = captureRequest();
    if (requestedNow) moveRecorderTo(targetNow);
}

void SensorProfileImpl::finishRecorder(RecorderEnd end) {
    const bool goesOn = end == RecorderEnd::SessionGoesOn;
    stopRecoveryThread(goesOn);
    // An ending session's refused packets go with it: a later session starts
    // with none of them, and offsets point into this file (read against the
    // next one they would inject whatever record sits there).
    if (!goesOn) fallback.clear();
    std::shared_ptr<BinRecordWriter> writer;
    std::string path;
    bool onTarget = false;
    {
        // Once the writer is out, live packets come without an offset, and
        // the intake lock lets the one in flight reach the fallback first.
        std::unique_lock intake(intakeMutex, std::defer_lock);
        if (goesOn) intake.lock();
        std::lock_guard lock(recorderMutex);
        writer = std::move(captureWriter);
        captureWriter.reset();
        path = std::move(captureWriterPath);
        captureWriterPath.clear();
        captureWriterTarget.clear();
        onTarget = std::exchange(captureOnTarget, false);
        // A file held for a session that does not go on is let go.
        if (!goesOn) exportedTarget = {};
    }
    // The session goes on into another file: what waits in this one is
    // read back now, or dropped in its place where it cannot be.
    if (goesOn && writer) keepCapturedInMemory(fallback, *writer, DataPathHooks::forProfile(addressKey));
    if (auto channel = commandChannelOf()) channel->setRecorder({});
    if (!writer) return;
    writer->close();
    if (path.empty()) return;
    // A capture whose writes failed is never reported as saved.
    const bool incomplete = writer->overflowed();
    const auto held = writer->held();
    const std::string holds = textBinCaptureHolds(held.dataRecords, held.bytes);
    auto reportKept = [&](const std::string& done, const std::string& doneIncomplete, const std::string& where) {
        if (incomplete)
            logLine(LogLevel::WARNING, doneIncomplete + where + holds);
        else
            logLine(LogLevel::INFO, done + where);
    };
    if (onTarget) {
        reportKept(textBinSavedTo(), textBinIncompleteSavedTo(), path);
        return;
    }
    auto [requested, target] = captureRequest();
    if (requested && !target.empty()) {
        // The application asked for what it holds: kept at exit from now on.
        process_captures::keepAtExit(path);
        std::string exportedTo;
        bool held = false;
        BinUpdate file = openCaptureTarget(target, exportedTo, held);
        if (held && !file.isOpen()) {
            // Held, with no name beside it free: the capture stays where it
            // is as the request's file, and a session that goes on
            // continues in it.
            redirectCapture(target, path);
            reportKept(textBinSavedTo(), textBinIncompleteSavedTo(), path);
            return;
        }
        const auto result = capture_files::exportCapture(path, file, exportedTo);
        switch (result) {
        case capture_files::ExportResult::Appended:
            reportKept(textBinAppendedTo(), textBinIncompleteAppendedTo(), exportedTo);
            break;
        case capture_files::ExportResult::Copied:
            reportKept(textBinExportedTo(), textBinIncompleteExportedTo(), exportedTo);
            break;
        case capture_files::ExportResult::Failed:
            // The temporary file is the only copy of the session now.
            logLine(LogLevel::WARNING, textBinExportFailed() + (exportedTo.empty() ? target : exportedTo));
            logLine(LogLevel::WARNING, textBinCaptureKeptAt() + path);
            return;
        }
        if (goesOn) {
            std::lock_guard lock(recorderMutex);
            exportedTarget = {target, exportedTo, std::move(file)};
        }
    }
    if (std::remove(path.c_str()) != 0) logLine(LogLevel::WARNING, textBinExportFailed() + target);
    process_captures::keepAtExit(path);  // gone
    process_captures::removeCaptureDirectoryIfEmpty(path);
}

void SensorProfileImpl::watchWriteFailure(BinRecordWriter& writer, const std::string& path) {
    // The handler runs on the writer's flusher or on a thread writing a
    // record: it never holds the profile (its release there would close the
    // writer from its own flusher), and the delegate hears it on the loop.
    std::weak_ptr<SensorProfileImpl> weak = weak_from_this();
    std::weak_ptr<kev::EventLoop> loop = locked(profileLoop);
    writer.setFailureHandler([weak, loop, key = addressKey, path](int error) {
        const std::string reason = error != 0 ? std::string(std::strerror(error)) : textBinUnflushedCapReached();
        const std::string text = textBinCaptureWriteFailed() + path + ": " + reason;
        swallow([&] { Logger::instance().log(LogLevel::WARNING, textSensorprofile(), text, key); });
        tellDelegateOnLoop(weak, loop.lock(), text);
    });
}

void SensorProfileImpl::tellDelegateOnLoop(const std::weak_ptr<SensorProfileImpl>& weak,
                                           const std::shared_ptr<kev::EventLoop>& loop, const std::string& text) {
    if (!loop) return;
    swallow([&] {
        loop->post([weak, text] {
            auto self = weak.lock();
            if (!self) return;
            if (auto delegate = self->lockDelegate()) swallow([&] { delegate->onMessage(self, text); });
        });
    });
}

void SensorProfileImpl::recordTextEvent(const std::string& text, std::uint64_t prefix) {
    std::lock_guard lock(recorderMutex);
    if (captureWriter) captureWriter->writeText(text, prefix);
}

std::int64_t SensorProfileImpl::recordDataPacket(const dax::bytearray& bytes, std::uint64_t prefix) {
    std::lock_guard lock(recorderMutex);
    if (!captureWriter) return -1;
    return captureWriter->writeData(std::span<const std::uint8_t>(bytes.data(), bytes.size()), prefix);
}

void SensorProfileImpl::recordSuspendEvent() {
    std::shared_ptr<BinRecordWriter> writer;
    {
        std::lock_guard lock(recorderMutex);
        writer = captureWriter;
    }
    if (!writer || !writer->isOpen()) return;
    writer->writeText(textSuspend(), 0);
    writer->flush();
}

void SensorProfileImpl::writeConfigRecord() {
    BinConfig config = buildConfigRecord();
    std::lock_guard lock(recorderMutex);
    if (captureWriter) captureWriter->writeConfig(config);
}

BinConfig SensorProfileImpl::buildConfigRecord() {
    BinConfig config;
    config.address = addressKey.substr(0, 17);
    {
        std::lock_guard lock(infoMutex);
        config.deviceInfo = deviceInfo;
    }
    const std::string reported(config.deviceInfo.deviceName,
                               strnlen(config.deviceInfo.deviceName, sizeof(config.deviceInfo.deviceName)));
    config.name = (reported.empty() ? device.nameText() : reported).substr(0, 31);
    std::string service;
    {
        std::lock_guard lock(linkMutex);
        service = serviceUuid;
    }
    config.standardServiceUuid = service == text0000ffd000001000800000805f9b34fb();
    config.serviceKind = service == textF000ffd004514000B000000000000000() ? 0
                         : config.standardServiceUuid                     ? 1
                                                                          : -1;
    const std::uint32_t map = featureMap.load();
    bool classic = false;
    for (const auto& prefix : {textTalvex(), textNimbex(), textUlkDash(), textZuva(), textElvaro(), textQuorin()})
        if (config.name.compare(0, prefix.size(), prefix) == 0) classic = true;
    config.genericSensor = (map & 0x80000000u) != 0 || !classic;
    config.imu13Channels = streamTable.imuExtended.load();
    config.ppgMode = static_cast<std::uint8_t>(getPpgMode() & 0xff);
    config.featureMap = static_cast<std::int32_t>(map);
    config.notifySwitchMask = static_cast<std::int32_t>(getNotifySwitchMask());
    std::lock_guard lock(streamTable.mutex());
    for (int slot = 0; slot < StreamTable::kSlots; ++slot) {
        const StreamDescriptor& d = streamTable.slot(slot).info;
        if (d.samplesPerPacket <= 0 || d.channelCount <= 0) continue;
        BinChannelEntry entry;
        entry.sampleRate = d.sampleRate;
        entry.scale = d.scale;
        entry.channelMask = d.channelMask;
        entry.dataType = d.type;
        entry.slot = static_cast<std::uint8_t>(toBinChannelSlot(static_cast<std::uint32_t>(slot)));
        entry.channelCount = static_cast<std::uint8_t>(d.channelCount);
        entry.counterWidth = static_cast<std::uint8_t>(d.indexWidth);
        entry.sampleEncoding = static_cast<std::uint8_t>(d.sampleFormat);
        entry.signedSamples = static_cast<std::uint8_t>(d.signedSamples);
        entry.samplesPerPacket = static_cast<std::uint16_t>(d.samplesPerPacket);
        entry.samplesPerRow = static_cast<std::uint16_t>(d.packageSampleCount);
        entry.sampleOffset = static_cast<std::int8_t>(d.rawOffset);
        config.channels.push_back(entry);
    }
    return config;
}

void SensorProfileImpl::requestCapturePath(const std::string& path) {
    {
        std::lock_guard lock(infoMutex);
        capturePath = path;
        capturePathSet.store(true);
        captureRequests.fetch_add(1);
        // Another request starts over at the file asked for.
        if (captureRedirect.requested != path) captureRedirect = {};
    }
    moveRecorderTo(path);
}

void SensorProfileImpl::moveRecorderTo(const std::string& path) {
    bool restart = false;
    {
        std::lock_guard lock(recorderMutex);
        restart = captureWriter && !(captureOnTarget && captureWriterTarget == path);
        // The temporary capture now holds what the application asked for.
        if (captureWriter && !captureOnTarget) process_captures::keepAtExit(captureWriterPath);
    }
    // Without a recorder the request waits for the next opening.
    if (!restart) return;
    finishRecorder(RecorderEnd::SessionGoesOn);
    openRecorder();
}

void SensorProfileImpl::clearCapturePath() {
    std::lock_guard lock(infoMutex);
    capturePathSet.store(false);
    capturePath.clear();
    captureRedirect = {};
}

std::string SensorProfileImpl::requestedCapturePath() const {
    std::lock_guard lock(infoMutex);
    return capturePathSet.load() ? captureRedirect.pathFor(capturePath) : std::string();
}

BinUpdate SensorProfileImpl::openCaptureTarget(const std::string& target, std::string& path, bool& held) {
    held = false;
    std::string parent;
    capture_files::ensureParentDirectory(target, parent);
    {
        // A sensor that went elsewhere from a held file stays there for the request.
        std::lock_guard lock(infoMutex);
        path = captureRedirect.pathFor(target);
    }
    BinUpdate file = openBinForUpdate(path);
    if (!file.heldByAnotherWriter()) return file;
    file = capture_files::openBeside(target, path);
    if (!file.isOpen()) {
        // No name beside it is free (or none can be made): the caller finds
        // the session a file.
        held = true;
        return file;
    }
    redirectCapture(target, path);
    return file;
}

void SensorProfileImpl::redirectCapture(const std::string& target, const std::string& path) {
    {
        std::lock_guard lock(infoMutex);
        if (capturePathSet.load() && capturePath == target) captureRedirect = {target, path};
    }
    const std::string text = textBinCaptureTargetHeld() + target + textBinCaptureGoesTo() + path;
    logLine(LogLevel::WARNING, text);
    tellDelegateOnLoop(weak_from_this(), locked(profileLoop), text);
}

void SensorProfileImpl::flushRecorder() {
    std::shared_ptr<BinRecordWriter> writer;
    {
        std::lock_guard lock(recorderMutex);
        writer = captureWriter;
    }
    if (writer && writer->isOpen()) writer->flush();
}

std::string SensorProfileImpl::recordingPath() const {
    std::lock_guard lock(recorderMutex);
    return captureWriter ? captureWriterPath : std::string();
}

}  // namespace sensor
