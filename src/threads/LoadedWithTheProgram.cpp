#include "ProcessExit.h"

#include <dlfcn.h>

namespace sensor {

bool loadedWithTheProgram(const char* exportedName) noexcept {
    void* program = dlopen(nullptr, RTLD_LAZY);
    if (!program) return false;
    void* found = dlsym(program, exportedName);
    dlclose(program);
    if (!found) return false;
    // The name may come from another object first: the object found must be this one.
    Dl_info foundIn{}, self{};
    if (!dladdr(found, &foundIn) || !dladdr(reinterpret_cast<void*>(&loadedWithTheProgram), &self)) return false;
    return foundIn.dli_fbase == self.dli_fbase;
}

}  // namespace sensor
