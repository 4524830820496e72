#pragma once
// Texts of capture recording and session recovery that the shared
// catalogue does not hold: event words and log lines of the profile.
#include <cstdint>
#include <string>

#include "BinRecord.h"

namespace sensor {

inline std::string textConnectEvent() { return "connect"; }
inline std::string textSuspend() { return "suspend"; }
inline std::string textBinSavedTo() { return "bin saved to: "; }
// WARNING, followed by the path: the export failed, the capture stays there.
inline std::string textBinCaptureKeptAt() { return "bin capture kept at: "; }
// WARNING and the profile's message, followed by the path, ": " and the
// system's reason: the capture's first failed write; it records nothing more.
inline std::string textBinCaptureWriteFailed() { return "bin capture write failed, capture incomplete: "; }
// The reason when the disk did not keep up with the writer's buffer.
inline std::string textBinUnflushedCapReached() {
    return "more than " + std::to_string(kBinMaxPayload / 1048576) + " MiB waiting for the disk";
}
// WARNING, followed by the path and what it holds: the end of a capture
// whose writes failed, in place of the saved, exported or appended line.
inline std::string textBinIncompleteSavedTo() { return "bin capture incomplete, saved to: "; }
inline std::string textBinIncompleteExportedTo() { return "bin capture incomplete, exported to: "; }
inline std::string textBinIncompleteAppendedTo() { return "bin capture incomplete, appended to: "; }
// What an incomplete capture holds: " (holds N data records, B bytes)".
inline std::string textBinCaptureHolds(std::int64_t dataRecords, std::int64_t bytes) {
    return " (holds " + std::to_string(dataRecords) + " data records, " + std::to_string(bytes) + " bytes)";
}
// WARNING and the profile's message: the requested capture file is held by
// another writer (another sensor, another process) and this sensor records
// to a new file beside it. Followed by the requested path,
// textBinCaptureGoesTo and the file recorded to.
inline std::string textBinCaptureTargetHeld() { return "bin capture path held by another writer: "; }
inline std::string textBinCaptureGoesTo() { return ", this sensor's capture goes to: "; }
// WARNING, followed by the reason: no safe place for a generated capture.
inline std::string textBinCaptureDirectoryUnusable() { return "capture directory unusable, skipping bin recorder: "; }
// WARNING, followed by the path: the library could arrange no work at exit,
// so this temporary capture stays after an exit without sen_terminate.
inline std::string textBinTemporaryKeptAtExit() {
    return "temporary capture not removed at an exit without sen_terminate (no exit action left): ";
}

// WARNING, followed by the entry's figures: a replayed configuration claims a
// stream no sensor has; the stream stays empty and its packets are skipped.
inline std::string textReplayStreamRefused() { return "replay configuration: stream refused: "; }

// ERROR: a thread of the session recovery could not be started.
inline std::string textRecoveryThreadCouldNotStart() { return "session recovery thread could not start, recovery ends"; }
// ERROR: the capture-recovery thread could not be started; the capture goes on.
inline std::string textCaptureRecoveryThreadCouldNotStart() {
    return "capture recovery thread could not start, refused packets wait for the next recorder";
}

}  // namespace sensor
