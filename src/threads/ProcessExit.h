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
// Each library's exit hook runs before its destructor functions at exit,
// whether it was loaded with the program or later (OwnedThread.cpp says
// how); an unload runs it too, after the library's own destructor functions.
namespace sensor {

// True once this library's exit hook has run: the process is exiting (from
// exit handlers on), or the library is being unloaded and its destructor
// functions have run. A destructor function that only belongs to an unload
// returns at once when this is true: exit handlers run before destructor
// functions at exit, and after them at unload.
bool processExiting() noexcept;

}  // namespace sensor
