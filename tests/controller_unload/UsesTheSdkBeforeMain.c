/* A shared library of an application that starts the SDK from its
 * constructor, before main: a global object of a plugin, say. The library
 * was loaded with the program, and its threads now run before the C runtime
 * has registered the handler that runs destructor functions at exit. Only
 * where the environment asks for it. */
#include <stdlib.h>

#include "sensor/sensor.h"

static int used;

__attribute__((constructor)) static void use_the_sdk_before_main(void) {
    if (!getenv("EXIT_TEST_USE_THE_SDK_BEFORE_MAIN")) return;
    sen_controller* ctrl = sen_controller_create();
    if (!ctrl) return;
    /* The process-wide controller and its threads stay. */
    sen_controller_destroy(ctrl);
    used = 1;
}

/* Whether the constructor started the SDK. */
int sdk_used_before_main(void) { return used; }
