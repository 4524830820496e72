#pragma once
// The one guard of the C interface: no exception leaves a `sen_*` function or
// an application callback call. An escaped exception becomes one ERROR line
// "sdk exception in <where>: <detail>" (tag "sen_capi") in the controller log
// and one line on standard error, and the guarded code yields its fallback.
//
// senGuard wraps export bodies and the bridges' event bodies;
// senGuardCallback wraps every call of an application function pointer, and
// is where the lock rule is checked: the calling thread holds no lock of ours
// (LockRule::expectNoneHeld, active in checked builds), and where the thread
// is marked as running the application's code (LibraryThreads::onLibraryThread).
//
// Threads: any thread; no state of its own.
#include <exception>
#include <utility>

#include "core/foundation/LibraryThreads.h"
#include "locks/CheckedMutex.h"

namespace sensor::capi {

// Logs and reports one escaped exception; never throws.
void reportException(const char* where, const char* detail) noexcept;

inline constexpr const char* kGuardWhere = "senGuard";
inline constexpr const char* kCallbackWhere = "senGuardCallback";

template <typename Body> void guardIn(const char* where, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& e) {
        reportException(where, e.what());
    } catch (...) {
        reportException(where, "unknown");
    }
}

template <typename Body> void senGuard(Body&& body) noexcept { guardIn(kGuardWhere, std::forward<Body>(body)); }

template <typename Result, typename Body> Result senGuard(Result fallback, Body&& body) noexcept {
    Result result = fallback;
    guardIn(kGuardWhere, [&] { result = std::forward<Body>(body)(); });
    return result;
}

template <typename Call> void senGuardCallback(Call&& call) noexcept {
    LockRule::expectNoneHeld(kCallbackWhere);
    // A sen_terminate from in here must not wait for the library's threads.
    LibraryThreads::ApplicationCode inApplication;
    guardIn(kCallbackWhere, std::forward<Call>(call));
}

}  // namespace sensor::capi
