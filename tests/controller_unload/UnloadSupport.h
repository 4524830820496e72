/* What the two unload programs share: the process's thread count and names
 * (from /proc/self/task), answers and scan results that callbacks fill in
 * (CAnswers.h), and the alarm that fails an unload that does not return.
 * Each program includes it once, after sensor.h and CChecks.h. */
#ifndef SENSOR_TESTS_UNLOAD_SUPPORT_H
#define SENSOR_TESTS_UNLOAD_SUPPORT_H

#include <dirent.h>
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

/* The unload is bounded: a hang fails the program instead of blocking it. */
static void unload_hung(int signal) {
    (void)signal;
    static const char text[] = "HANG: destroying the controller and unloading the library did not return\n";
    (void)!write(2, text, sizeof text - 1);
    _exit(3);
}

#endif
