/*
 * Keeps, as functions returning string literals, every fixed text the C interface writes into the
 * log, standard error or a caller's buffer, so each text is written in one place.
 */
#pragma once
// Every text the C interface writes itself.
namespace sensor::capi {

inline const char* textCapiTag() { return "sen_capi"; }
inline const char* textSdkExceptionIn() { return "sdk exception in "; }
inline const char* textStderrNotice() { return "trivox exception (details in sdk log)\n"; }
inline const char* textInvalidArguments() { return "Error: Invalid arguments"; }
inline const char* textDefaultLogLevel() { return "I"; }
inline const char* textDestroyGaveUpWaiting() {
    return "sen_controller_destroy: callbacks of the handle still running, not waited for any longer";
}

}  // namespace sensor::capi
