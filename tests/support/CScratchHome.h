/* The C test programs run with a scratch folder as the library's home,
 * where it keeps its files: no run touches the user's own. Those that take
 * one argument, SCRATCH, use use_scratch_home. POSIX (setenv). */
#ifndef SENSOR_TESTS_C_SCRATCH_HOME_H
#define SENSOR_TESTS_C_SCRATCH_HOME_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* Makes `folder` the home folder, made when missing. */
static inline void make_scratch_home(const char* folder) {
    mkdir(folder, 0700);
    setenv("USERPROFILE", folder, 1);
}

/* Makes a fresh folder of its own under `scratch` (made when missing) the
 * home folder: a run sees only its own files there. Its path goes to `home`;
 * false when it cannot be made. */
static inline int make_fresh_scratch_home(const char* scratch, char* home, size_t size) {
    mkdir(scratch, 0700);
    snprintf(home, size, "%s/homeXXXXXX", scratch);
    if (!mkdtemp(home)) return 0;
    setenv("USERPROFILE", home, 1);
    return 1;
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

/* Removes `path` and, for a folder, all it holds: a run's scratch goes
 * once the run is over. Links are removed, never followed. */
static inline void remove_tree(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = opendir(path);
        if (dir) {
            struct dirent* entry;
            while ((entry = readdir(dir)) != NULL) {
                if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
                const size_t size = strlen(path) + strlen(entry->d_name) + 2;
                char* child = malloc(size);
                if (!child) continue;
                snprintf(child, size, "%s/%s", path, entry->d_name);
                remove_tree(child);
                free(child);
            }
            closedir(dir);
        }
    }
    remove(path);
}

/* Names on standard error, after `label`, everything below `folder` and
 * answers how many; a folder counts for what it holds, and for itself too
 * unless it is `may_stay` (a folder that may be left behind empty). A
 * missing folder holds nothing. */
static inline int left_below(const char* folder, const char* may_stay, const char* label) {
    DIR* dir = opendir(folder);
    if (!dir) return 0;
    int left = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        const size_t size = strlen(folder) + strlen(entry->d_name) + 2;
        char* path = malloc(size);
        if (!path) continue;
        snprintf(path, size, "%s/%s", folder, entry->d_name);
        struct stat st;
        const int is_folder = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
        if (is_folder) left += left_below(path, may_stay, label);
        if (!is_folder || strcmp(path, may_stay) != 0) {
            fprintf(stderr, "%s: %s\n", label, path);
            ++left;
        }
        free(path);
    }
    closedir(dir);
    return left;
}

#endif
