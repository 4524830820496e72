/* Answers of the C interface's completions, as the C test programs record
 * them: how many came, the last one's flag and text ("first second" for a
 * text answer), and the first scan's first two addresses. Each program
 * includes it once, after sensor.h. */
#ifndef SENSOR_TESTS_C_ANSWERS_H
#define SENSOR_TESTS_C_ANSWERS_H

#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

typedef struct answer {
    atomic_int calls;
    atomic_int ok;
    char text[640]; /* room for a path answered in full */
} answer;

static inline void reset_answer(answer* a) {
    memset(a, 0, sizeof *a);
    atomic_init(&a->calls, 0);
    atomic_init(&a->ok, 0);
}
static inline void on_bool(void* user, bool ok, const char* message) {
    answer* a = user;
    atomic_store(&a->ok, ok ? 1 : 0);
    snprintf(a->text, sizeof a->text, "%s", message ? message : "");
    atomic_fetch_add(&a->calls, 1);
}
static inline void on_text(void* user, const char* first, const char* second) {
    answer* a = user;
    snprintf(a->text, sizeof a->text, "%s %s", first ? first : "", second ? second : "");
    atomic_fetch_add(&a->calls, 1);
}
static inline void on_multi(void* user, const char* const* addresses, const int* ok, const char* const* messages,
                     size_t count) {
    (void)addresses, (void)ok, (void)messages, (void)count;
    atomic_fetch_add(&((answer*)user)->calls, 1);
}
static inline int answered(void* arg) { return atomic_load(&((answer*)arg)->calls) > 0; }

/* The first scan's first two addresses. */
typedef struct scanned {
    atomic_int calls;
    char addresses[2][18];
    size_t count;
} scanned;

static inline void on_scan(void* user, const sen_device* devices, size_t count) {
    scanned* s = user;
    if (atomic_load(&s->calls) == 0) {
        for (size_t i = 0; i < count && s->count < 2; ++i)
            snprintf(s->addresses[s->count++], sizeof s->addresses[0], "%s", devices[i].address);
    }
    atomic_fetch_add(&s->calls, 1);
}
static inline int scan_answered(void* arg) { return atomic_load(&((scanned*)arg)->calls) > 0; }

#endif
