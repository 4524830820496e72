#pragma once
// Work a library does at its exit hook (ProcessExit.h), once the process is
// exiting, or once the library, shut down, is being unloaded: quick,
// waiting for nothing, making nothing, destroying nothing the library's
// threads use, and safe to run in a forked child. Each action runs once.
//
// Threads: runAtExit from any thread, typically a constructor function at
// load; runExitActions only from the exit hook.
namespace sensor {

using ExitAction = void (*)() noexcept;
inline constexpr int kExitActions = 4;

// Adds `action` to this library's exit actions. False when all
// kExitActions places are taken: the action will not run, and the caller
// must make that seen.
[[nodiscard]] bool runAtExit(ExitAction action) noexcept;

// Runs each action added so far, each at most once over the process's life.
void runExitActions() noexcept;

}  // namespace sensor
