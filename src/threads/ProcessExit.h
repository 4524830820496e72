#pragma once
// What the libraries do when the process exits without having shut them
// down (no sen_terminate): nothing that could wait or destroy. On Linux, exit
// handlers and static destructors run while the process's other threads still
// run, and the thread that exits may be one of the library's own (inside a
// callback). So at exit:
// - no thread is stopped or waited for: the library's threads run on until
//   the process ends; only those that have ended already are joined, and a
//   thread that ends later lets itself go (OwnedThread);
// - nothing they use is destroyed: the libraries keep no static with a
//   destructor (NeverDestroyed), and no library destructor function does
//   work at exit (only at unload, before which the library shut itself down);
// - nothing is made: a path that would create a process-wide object asks
//   for the existing one and takes none.
//
// Exit is told from an unload, whatever the order of loading:
// - a library loaded with the program is never unloaded: its destructor
//   functions run only at exit, and begin the exit themselves
//   (loadedWithTheProgram, exitBegins);
// - a library loaded later runs its exit hook before its destructor
//   functions at exit (OwnedThread.cpp says how), and after them when it is
//   unloaded.
namespace sensor {

// True once this library's exit hook has run: the process is exiting (from
// exit handlers on), or the library is being unloaded and its destructor
// functions have run. A destructor function that only belongs to an unload
// returns at once when this is true: exit handlers run before destructor
// functions at exit, and after them at unload.
bool processExiting() noexcept;

// Runs this library's exit hook now, where the exit is known to have begun
// (a destructor function of a library loaded with the program).
void exitBegins() noexcept;

// True when this library (the one this code is linked into) was loaded with
// the program. The program's handle finds a name in the objects loaded with
// the program, then in those loaded later with RTLD_GLOBAL, which join only
// once their constructors have run: called from a constructor function with
// a name no other object defines (one found first would hide this library),
// it finds this library only if it came with the program. False when the
// loader cannot tell: the library is then taken as one that can be unloaded.
bool loadedWithTheProgram(const char* exportedName) noexcept;

// Its own work at exit (the exit actions) is in ExitActions.h.

}  // namespace sensor
