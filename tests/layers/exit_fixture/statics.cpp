// Work at exit the check must find, whether the calls go through the PLT or
// the GOT: statics destroyed at exit, a registration by hand and a destructor
// function.
#include <string>

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso);
extern "C" void* __dso_handle;

// Past the small-string buffer: its destructor frees memory at exit.
std::string fixtureDeviceName = "a device name longer than the small string buffer";

struct SessionLog {
    ~SessionLog();
    int lines = 0;
};
SessionLog::~SessionLog() { lines = 0; }
SessionLog fixtureSessionLog;

// Not empty: a registration of an empty function may be optimized away.
extern "C" __attribute__((visibility("hidden"))) void fixtureLeave(void*) { fixtureSessionLog.lines = 0; }

// A tail call once optimized.
int registerLater() { return __cxa_atexit(fixtureLeave, nullptr, &__dso_handle); }

__attribute__((destructor)) void flushAtExit() { fixtureSessionLog.lines = 0; }
