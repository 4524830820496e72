// The one registration at exit the check lets through, made as the SDK makes it.
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso);
extern "C" void* __dso_handle;

namespace {

void onExit(void*) {}

__attribute__((noinline)) void registerExitHook() { __cxa_atexit(onExit, nullptr, &__dso_handle); }

__attribute__((constructor)) void registerExitHookAtLoad() { registerExitHook(); }

}  // namespace
