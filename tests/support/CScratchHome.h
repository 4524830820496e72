/* The C test programs that take one argument, SCRATCH, run with that folder
 * as the library's home, where it keeps its files: no run touches the
 * user's own. POSIX (setenv). */
#ifndef SENSOR_TESTS_C_SCRATCH_HOME_H
#define SENSOR_TESTS_C_SCRATCH_HOME_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

/* Makes argv[1] the home folder; false, after a usage line, without it. */
static int use_scratch_home(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s SCRATCH\n", argv[0]);
        return 0;
    }
    mkdir(argv[1], 0700);
    setenv("USERPROFILE", argv[1], 1);
    return 1;
}

#endif
