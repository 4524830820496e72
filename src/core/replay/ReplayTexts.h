#pragma once
// Log lines and outcome texts of the replay engine that the shared
// catalogue does not hold. Numbers and paths are appended by the caller.
#include <string>

namespace sensor {

inline std::string textReplayBinStartFile() { return "replay bin start: file="; }
inline std::string textReplayRealtimeTrue() { return " realtime=true"; }
inline std::string textReplayRealtimeFalse() { return " realtime=false"; }
inline std::string textReplayConfigApplied() { return "replay config applied"; }
inline std::string textReplayConfigRecordFailed() { return "replay config record failed"; }
inline std::string textReplayFailed() { return "replay failed: "; }
inline std::string textReplayBinFinished() { return "replay bin finished: "; }
inline std::string textMultiReplayGroupStartMembers() { return "multi replay group start: members="; }
// Outcomes: prefix, packets fed, infix, packets skipped, suffix.
inline std::string textOkReplayed() { return "OK: replayed "; }
inline std::string textOkReplayStoppedAfter() { return "OK: replay stopped after "; }
inline std::string textPacketsSkipped() { return " packets (skipped "; }
inline std::string textPacketsSkippedEnd() { return ")"; }
// ERROR: the replay thread met an exception; followed by its text.
inline std::string textErrorReplayAborted() { return "Error: replay aborted: "; }

}  // namespace sensor
