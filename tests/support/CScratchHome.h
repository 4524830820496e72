/* The C test programs run with a scratch folder as the library's home,
 * where it keeps its files: no run touches the user's own. Those that take
 * one argument, SCRATCH, use use_scratch_home. POSIX (setenv). */
#ifndef SENSOR_TESTS_C_SCRATCH_HOME_H
#define SENSOR_TESTS_C_SCRATCH_HOME_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

/* Makes `folder` the home folder, made when missing. */
static inline void make_scratch_home(const char* folder) {
    mkdir(folder, 0700);
    setenv("USERPROFILE", folder, 1);
}

/* Makes argv[1] the home folder; false, after a usage line, without it. */
static inline int use_scratch_home(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s SCRATCH\n", argv[0]);
        return 0;
    }
    make_scratch_home(argv[1]);
    return 1;
}

#endif
