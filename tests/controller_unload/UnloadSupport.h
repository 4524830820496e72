/* What the unload programs share: the process's thread count and names
 * (from /proc/self/task) before the load and after the unload, the lookup
 * of the library's functions, answers and scan results that callbacks fill
 * in (CAnswers.h), and the alarm that fails an unload that does not return.
 * Each program includes it once, after sensor.h and CChecks.h. */
#ifndef SENSOR_TESTS_UNLOAD_SUPPORT_H
#define SENSOR_TESTS_UNLOAD_SUPPORT_H

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "../support/CAnswers.h"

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

static void* note_own_tid(void* arg) {
    *(long*)arg = syscall(SYS_gettid);
    return NULL;
}

static int task_gone(void* arg) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld", *(long*)arg);
    struct stat ignored;
    return stat(path, &ignored) != 0;
}

/* The process's threads before the library is loaded. A sanitizer runtime
 * starts a helper thread of its own with the first thread: one is started
 * and joined first, and a joined thread may linger in the list a moment. */
static int threads_before_load(void) {
    pthread_t warm;
    long warm_tid = 0;
    if (pthread_create(&warm, NULL, note_own_tid, &warm_tid) == 0) pthread_join(warm, NULL);
    CHECK(poll_until(task_gone, &warm_tid, 5000));
    return thread_count();
}

/* After the unload: the threads are those of before, at once (a joined
 * thread is gone; a moment covers one the kernel still lists). A thread of
 * the library that ran on would crash the process, in unmapped code, during
 * the `linger_ms` that follow. Names the threads when the count differs. */
static int threads_back_to(int before, int linger_ms, const char* label) {
    for (int i = 0; i < 300 && thread_count() != before; ++i) sleep_ms(10);
    if (linger_ms > 0) sleep_ms(linger_ms);
    const int after = thread_count();
    if (after == before) return 1;
    fprintf(stderr, "%s: threads before %d, after %d\n", label, before, after);
    print_thread_names();
    return 0;
}

/* The library at `path`, loaded; NULL, after a line on standard error, when
 * it does not load. */
static void* load_library(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) fprintf(stderr, "dlopen: %s\n", dlerror());
    return library;
}

/* Looks up the library's function `name` into p_<name>, from the handle
 * `library` in scope; the enclosing function returns 1 when it is missing.
 * For an X-macro list of the program's functions: LIST(LOOKUP). */
#define LOOKUP(name)                                              \
    p_##name = (__typeof__(p_##name))dlsym(library, #name);       \
    if (!p_##name) {                                              \
        fprintf(stderr, "dlsym %s: %s\n", #name, dlerror());      \
        return 1;                                                 \
    }

/* The unload is bounded: a hang fails the program instead of blocking it. */
static void unload_hung(int signal) {
    (void)signal;
    static const char text[] = "HANG: destroying the controller and unloading the library did not return\n";
    (void)!write(2, text, sizeof text - 1);
    _exit(3);
}

#endif
