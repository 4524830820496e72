#pragma once
// Texts of capture recording that the shared catalogue does not hold: the
// event words and log lines the profile writes about its capture file.
#include <string>

namespace sensor {

inline std::string textConnectEvent() { return "connect"; }
inline std::string textSuspend() { return "suspend"; }
inline std::string textBinSavedTo() { return "bin saved to: "; }
// WARNING, followed by the path: the export failed, the capture stays there.
inline std::string textBinCaptureKeptAt() { return "bin capture kept at: "; }
// WARNING, followed by the reason: no safe place for a generated capture.
inline std::string textBinCaptureDirectoryUnusable() { return "capture directory unusable, skipping bin recorder: "; }

}  // namespace sensor
