/* A shared library of an application that wraps sen_terminate under the
 * same name, loaded with the program ahead of the SDK: the program's calls
 * come here first, and are passed on to the SDK's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>

#include "sensor/sensor.h"

static atomic_int calls;

void sen_terminate(void) {
    atomic_fetch_add(&calls, 1);
    void (*next)(void) = (void (*)(void))dlsym(RTLD_NEXT, "sen_terminate");
    if (next) next();
}

/* How many calls of the program's came through here. */
int wrapped_terminate_calls(void) { return atomic_load(&calls); }
