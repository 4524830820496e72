/* What the C test programs share: a check that counts failures instead of
 * ending the program, a bounded poll (the C twin of PollUntil.h) and a wait. Each
 * program includes it once; `failures` is that program's own. */
#ifndef SENSOR_TESTS_C_CHECKS_H
#define SENSOR_TESTS_C_CHECKS_H

#include <stdio.h>
#include <time.h>

static int failures = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

/* A plain wait of `ms` milliseconds (inline: not every program waits). */
static inline void sleep_ms(int ms) {
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* True as soon as `condition` holds; false once `limit_ms` of real time has
 * passed without it. */
static int poll_until(int (*condition)(void*), void* arg, int limit_ms) {
    const struct timespec step = {0, 1000000};
    const double deadline = now_ms() + limit_ms;
    while (now_ms() < deadline) {
        if (condition(arg)) return 1;
        nanosleep(&step, NULL);
    }
    return condition(arg);
}

#endif
