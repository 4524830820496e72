/* A process that forks while two sensors record, through the C interface.
 * The child never execs and never calls the library; it lives while the
 * parent starts another session on the capture path it asked for, then
 * leaves through exit, its exit handlers run. Like a worker that sets up
 * its own files, it puts a log of its own on the number the parent's
 * capture had, writes to it and forks a child of its own, which writes to
 * it too: both lines reach the log. Every session of sensor A
 * goes to the requested file, none beside it, and nobody is told the path
 * is held; sensor B, asked for no path, records into a temporary capture,
 * which the child's exit leaves alone and the library's termination
 * removes. argv[1] is a scratch folder. */
/* realpath */
#define _DEFAULT_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sensor/sensor.h"

#include "../support/CAnswers.h"
#include "../support/CChecks.h"
#include "../support/CCaptureFiles.h"
#include "../support/CChildren.h"
#include "../support/CFirstSensor.h"
#include "../support/CScratchHome.h"

/* The child leaves with what it inherited still allocated: that is the
 * parent's, no leak of the child's. Harmless without LeakSanitizer. */
static volatile sig_atomic_t in_forked_child = 0;
int __lsan_is_turned_off(void);
int __lsan_is_turned_off(void) { return in_forked_child; }

static const char kHeld[] = "held by another writer";

/* What one sensor told the application. */
typedef struct sensor_seen {
    pthread_mutex_t mutex;
    char messages[4096];
    atomic_int told_held;
} sensor_seen;

static void on_message(void* user, sen_profile* profile, const char* text) {
    (void)profile;
    sensor_seen* s = user;
    if (text && strstr(text, kHeld)) atomic_store(&s->told_held, 1);
    pthread_mutex_lock(&s->mutex);
    const size_t used = strlen(s->messages);
    snprintf(s->messages + used, sizeof s->messages - used, "%s\n", text ? text : "");
    pthread_mutex_unlock(&s->mutex);
}

static void switch_data(sen_profile* profile, int on) {
    answer a;
    reset_answer(&a);
    if (on)
        sen_profile_start_data(profile, 0, on_bool, &a);
    else
        sen_profile_stop_data(profile, 0, on_bool, &a);
    CHECK(poll_until(answered, &a, 10000) && atomic_load(&a.ok) == 1);
}

static int is_bin(const char* name) {
    const size_t n = strlen(name);
    return n >= 4 && strcmp(name + n - 4, ".bin") == 0;
}

/* The .bin files in `folder` that hold at least one data record, each
 * named on standard error with `label`; -1 when the folder is missing. */
static int captures_with_data(const char* folder, const char* label) {
    DIR* dir = opendir(folder);
    if (!dir) return -1;
    int with_data = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (!is_bin(entry->d_name)) continue;
        char path[1200];
        snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
        const walked w = walk(path, "");
        if (label) fprintf(stderr, "  %s: %s, %ld bytes, %ld data records\n", label, path, w.size, w.data);
        with_data += w.data > 0;
    }
    closedir(dir);
    return with_data;
}
static int temporary_capture_holds_data(void* folder) { return captures_with_data(folder, NULL) > 0; }

/* Every file in `folder` (and the folders below it, `skip` not entered);
 * those that are not `allowed` but end in .bin are named and counted. */
static int other_captures(const char* folder, const char* allowed, const char* skip) {
    if (strcmp(folder, skip) == 0) return 0;
    DIR* dir = opendir(folder);
    if (!dir) return 0;
    int others = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        char path[1200];
        snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
        struct stat st;
        if (lstat(path, &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            others += other_captures(path, allowed, skip);
        } else if (is_bin(entry->d_name) && strcmp(path, allowed) != 0) {
            fprintf(stderr, "  a capture beside the requested one: %s\n", path);
            ++others;
        }
    }
    closedir(dir);
    return others;
}

/* The descriptor this process has open on `path`, -1 when none. */
static int descriptor_of(const char* path) {
    char wanted[PATH_MAX];
    if (!realpath(path, wanted)) return -1;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    struct dirent* entry;
    while (found < 0 && (entry = readdir(dir)) != NULL) {
        char link[300], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (strcmp(target, wanted) == 0) found = atoi(entry->d_name);
    }
    closedir(dir);
    return found;
}

static int write_text(int fd, const char* text) { return write(fd, text, strlen(text)) == (ssize_t)strlen(text); }

/* The child's own log on `number`, the number the parent's capture has:
 * the child writes a line, and so does a child of its own. 0 when both
 * reached it. */
static int log_on_the_captures_number(int number, const char* log) {
    const int mine = open(log, O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    if (mine < 0 || mine == number || dup2(mine, number) != number) return 1;
    close(mine);
    if (!write_text(number, "child\n")) return 2;
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(write_text(number, "grandchild\n") ? 0 : 1);
    int status = 0;
    if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild) return 3;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4;
}

/* The child: no library call, no exec. It sets up its log, waits for the
 * parent's word (or the parent's end) and leaves as a program does, with
 * its log's answer as its status. */
static _Noreturn void run_child(int word, int number, const char* log) {
    const int logged = log_on_the_captures_number(number, log);
    char byte;
    ssize_t n;
    while ((n = read(word, &byte, 1)) < 0 && errno == EINTR) {
    }
#if defined(__SANITIZE_THREAD__)
    /* ThreadSanitizer's own exit in a fork of a threaded process may hang or report. */
    _exit(logged);
#else
    exit(logged);
#endif
}

/* One session of sensor A: started, streaming ~1.5 s, stopped. */
static void session(sen_profile* profile) {
    switch_data(profile, 1);
    sleep_ms(1500);
    switch_data(profile, 0);
}

static void fork_while_recording(sen_profile* a, sen_profile* b, sensor_seen* seen_a, const char* home,
                                 const char* capture_folder) {
    char trials[700], answer_text[640];
    snprintf(trials, sizeof trials, "%s/trials.bin", home);
    param(a, "DEBUG_BLE_DATA_PATH", trials, answer_text, sizeof answer_text);
    CHECK(strcmp(answer_text, "OK") == 0);

    /* Session 1 of A, and B's one session throughout. */
    switch_data(a, 1);
    switch_data(b, 1);
    sleep_ms(1500);
    /* B records where TMPDIR says: the child's exit is checked against it. */
    CHECK(poll_until(temporary_capture_holds_data, (void*)capture_folder, 10000));

    /* The number the child finds the capture on, and the child's own log. */
    const int number = descriptor_of(trials);
    CHECK(number >= 0);
    char log[700];
    snprintf(log, sizeof log, "%s/child.log", home);

    int word[2];
    CHECK(pipe(word) == 0);
    fflush(NULL);
    const pid_t child = fork();
    CHECK(child >= 0);
    if (child == 0) {
        in_forked_child = 1;
        close(word[1]);
        run_child(word[0], number, log);
    }
    close(word[0]);

    /* Session 2, while the child lives on with what it inherited. */
    switch_data(a, 0);
    session(a);
    char path[640];
    param(a, "DEBUG_BLE_DATA_PATH", NULL, path, sizeof path);
    if (strcmp(path, trials) != 0) fprintf(stderr, "  A records to %s, asked for %s\n", path, trials);
    CHECK(strcmp(path, trials) == 0);

    /* The child leaves; its exit handlers run. */
    const char go = 'x';
    CHECK(write(word[1], &go, 1) == 1);
    close(word[1]);
    if (child > 0) {
        waited w = {child, 0, 0};
        if (!poll_until(reaped, &w, 10000)) {
            kill(child, SIGKILL);
            waitpid(child, &w.status, 0);
            fprintf(stderr, "  the child did not end within 10 s, killed\n");
            CHECK(0);
        } else {
            if (!WIFEXITED(w.status) || WEXITSTATUS(w.status) != 0)
                fprintf(stderr, "  the child ended with status 0x%x\n", w.status);
            CHECK(WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0);
        }
    }
    /* Its log holds its line and its own child's. */
    char logged[64] = "";
    FILE* in = fopen(log, "r");
    if (in) {
        const size_t n = fread(logged, 1, sizeof logged - 1, in);
        logged[n] = '\0';
        fclose(in);
    }
    if (strcmp(logged, "child\ngrandchild\n") != 0) fprintf(stderr, "  the child's log holds: \"%s\"\n", logged);
    CHECK(strcmp(logged, "child\ngrandchild\n") == 0);
    /* The parent's temporary capture outlives the child. */
    const int kept = captures_with_data(capture_folder, "B's temporary capture after the child's exit");
    if (kept <= 0) fprintf(stderr, "  the child's exit left no temporary capture with data in %s\n", capture_folder);
    CHECK(kept > 0);

    /* Session 3, the child gone. */
    session(a);

    CHECK(atomic_load(&seen_a->told_held) == 0);
    if (atomic_load(&seen_a->told_held)) {
        pthread_mutex_lock(&seen_a->mutex);
        fprintf(stderr, "  messages of A:\n%s", seen_a->messages);
        pthread_mutex_unlock(&seen_a->mutex);
    }

    /* One file, read to its end: the connection's session, recorded since
     * connect and carried onto the path when it was asked for, holds no
     * data; after it, the three streamed sessions, each with data. */
    const walked w = walk(trials, "");
    fprintf(stderr, "  %s: %ld bytes, read to %ld, %ld header records, %ld data records (", trials, w.size, w.end,
            w.headers, w.data);
    for (long i = 0; i < w.headers && i < kMaxWalkedSessions; ++i)
        fprintf(stderr, "%s%ld", i ? ", " : "", w.data_of_session[i]);
    fprintf(stderr, " by session)\n");
    CHECK(w.size > 0 && w.end == w.size);
    CHECK(w.header_first && w.data_before_header == 0);
    CHECK(w.headers == 4);
    CHECK(w.data_of_session[0] == 0);
    for (int i = 1; i < 4; ++i) CHECK(w.data_of_session[i] > 0);
    char tmp[600];
    snprintf(tmp, sizeof tmp, "%s/tmp", home);
    CHECK(other_captures(home, trials, tmp) == 0);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: capi_fork_while_recording <scratch folder>\n");
        return 2;
    }
    char home[512];
    if (!make_fresh_scratch_home(argv[1], home, sizeof home)) return 2;
    /* Temporary captures land in the scratch home, where they are counted. */
    char tmp[600], capture_folder[700];
    snprintf(tmp, sizeof tmp, "%s/tmp", home);
    if (mkdir(tmp, 0700) != 0) {
        perror(tmp);
        return 2;
    }
    setenv("TMPDIR", tmp, 1);
    snprintf(capture_folder, sizeof capture_folder, "%s/sensor-capture-%lu", tmp, (unsigned long)getuid());

    sen_controller* ctrl = sen_controller_create();
    CHECK(ctrl != NULL);
    scanned seen_scan;
    int up = ctrl && scan_sensors(ctrl, &seen_scan) == 2;
    CHECK(up);
    static sensor_seen seen[2];
    sen_profile* profiles[2] = {NULL, NULL};
    for (int i = 0; up && i < 2; ++i) {
        pthread_mutex_init(&seen[i].mutex, NULL);
        atomic_init(&seen[i].told_held, 0);
        profiles[i] = sen_controller_require_sensor(ctrl, seen_scan.addresses[i]);
        CHECK(profiles[i] != NULL);
        if (!profiles[i]) {
            up = 0;
            break;
        }
        sen_profile_callbacks callbacks;
        memset(&callbacks, 0, sizeof callbacks);
        callbacks.size = sizeof callbacks;
        callbacks.on_message = on_message;
        sen_profile_set_callbacks(profiles[i], &callbacks, &seen[i]);
        up = bring_up(profiles[i]);
    }
    if (up) fork_while_recording(profiles[0], profiles[1], &seen[0], home, capture_folder);
    sen_controller_destroy(ctrl);
    sen_terminate();
    /* Termination leaves no temporary capture behind (the folder may go too). */
    CHECK(left_below(capture_folder, capture_folder, "  left after termination") == 0);
    remove_tree(home);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
