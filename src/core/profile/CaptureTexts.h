#pragma once
// Texts of capture recording and session recovery that the shared
// catalogue does not hold: event words and log lines of the profile.
#include <string>

namespace sensor {

inline std::string textConnectEvent() { return "connect"; }
inline std::string textSuspend() { return "suspend"; }
inline std::string textBinSavedTo() { return "bin saved to: "; }
// WARNING, followed by the path: the export failed, the capture stays there.
inline std::string textBinCaptureKeptAt() { return "bin capture kept at: "; }
// WARNING, followed by the reason: no safe place for a generated capture.
inline std::string textBinCaptureDirectoryUnusable() { return "capture directory unusable, skipping bin recorder: "; }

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
