/* What the two unload programs share: the process's thread count and names
 * (from /proc/self/task), answers and scan results that callbacks fill in,
 * and the alarm that fails an unload that does not return. Each program
 * includes it once, after sensor.h and CChecks.h. */
#ifndef SENSOR_TESTS_UNLOAD_SUPPORT_H
#define SENSOR_TESTS_UNLOAD_SUPPORT_H

#include <dirent.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int thread_count(void) {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    for (struct dirent* entry; (entry = readdir(dir)) != NULL;)
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

static void print_thread_names(void) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return;
    fprintf(stderr, "  threads:");
    for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
        if (entry->d_name[0] == '.') continue;
        char path[300], name[64] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
        FILE* f = fopen(path, "r");
        if (f) {
            if (fgets(name, sizeof name, f)) name[strcspn(name, "\n")] = 0;
            fclose(f);
        }
        fprintf(stderr, " %s", name);
    }
    fprintf(stderr, "\n");
    closedir(dir);
}

typedef struct answer {
    atomic_int calls;
    atomic_int ok;
    char text[160];
} answer;

static void reset_answer(answer* a) {
    memset(a, 0, sizeof *a);
    atomic_init(&a->calls, 0);
    atomic_init(&a->ok, 0);
}
static void on_bool(void* user, bool ok, const char* message) {
    answer* a = user;
    atomic_store(&a->ok, ok ? 1 : 0);
    snprintf(a->text, sizeof a->text, "%s", message ? message : "");
    atomic_fetch_add(&a->calls, 1);
}
static void on_text(void* user, const char* first, const char* second) {
    answer* a = user;
    snprintf(a->text, sizeof a->text, "%s %s", first ? first : "", second ? second : "");
    atomic_fetch_add(&a->calls, 1);
}
static void on_multi(void* user, const char* const* addresses, const int* ok, const char* const* messages,
                     size_t count) {
    (void)addresses, (void)ok, (void)messages, (void)count;
    atomic_fetch_add(&((answer*)user)->calls, 1);
}
static int answered(void* arg) { return atomic_load(&((answer*)arg)->calls) > 0; }

/* The first scan's first two addresses. */
typedef struct scanned {
    atomic_int calls;
    char addresses[2][18];
    size_t count;
} scanned;

static void on_scan(void* user, const sen_device* devices, size_t count) {
    scanned* s = user;
    if (atomic_load(&s->calls) == 0) {
        for (size_t i = 0; i < count && s->count < 2; ++i)
            snprintf(s->addresses[s->count++], sizeof s->addresses[0], "%s", devices[i].address);
    }
    atomic_fetch_add(&s->calls, 1);
}
static int scan_answered(void* arg) { return atomic_load(&((scanned*)arg)->calls) > 0; }

/* The unload is bounded: a hang fails the program instead of blocking it. */
static void unload_hung(int signal) {
    (void)signal;
    static const char text[] = "HANG: destroying the controller and unloading the library did not return\n";
    (void)!write(2, text, sizeof text - 1);
    _exit(3);
}

#endif
