/* An application that destroys its controller and unloads the library while
 * one piece of work the library runs on a thread of its own is still in
 * flight: an init, a paced replay, a group replay, a CSV export, a worker
 * request, a synchronised start. Each round runs in a child process, so a
 * thread left running in unmapped code shows as a crash of that round; the
 * child also checks that it ends with the threads it started with.
 * argv: LIBRARY SCRATCH SCENARIO ROUNDS. The virtual sensors come from
 * TRIVOX_SIM_SENSORS (two of them). */
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sensor/sensor.h"

#include "../support/CChecks.h"
#include "../support/CScratchHome.h"
#include "UnloadSupport.h"

/* The process-wide logger is made once and never destroyed; unloading the
 * library drops the last pointer to it, which the leak checker would report. */
const char* __asan_default_options(void);
const char* __asan_default_options(void) { return "detect_leaks=0"; }

#define SEN_FUNCTIONS(X)                                                                                   \
    X(sen_controller_create) X(sen_controller_destroy) X(sen_controller_scan_once)                        \
    X(sen_controller_require_sensor) X(sen_controller_replay_bin_file) X(sen_controller_multi_replay_bin_file) \
    X(sen_controller_parse_bin_to_csv) X(sen_controller_check_setup_dongle) X(sen_controller_multi_start_data) \
    X(sen_profile_set_callbacks) X(sen_profile_connect) X(sen_profile_init) X(sen_profile_start_data)       \
    X(sen_profile_stop_data) X(sen_profile_set_param)
#define DECLARE(name) static __typeof__(name)* p_##name;
SEN_FUNCTIONS(DECLARE)

static const char* library_path;
static char capture[600], csv[600];

static atomic_int batches;
static void on_data(void* user, sen_profile* profile, const sen_sensor_data* records, size_t count) {
    (void)user, (void)profile, (void)records, (void)count;
    atomic_fetch_add(&batches, 1);
}
static int streaming(void* arg) {
    (void)arg;
    return atomic_load(&batches) >= 20;
}

/* Scans, and connects the first `wanted` sensors found; 0 when that fails. */
static size_t connect_sensors(sen_controller* ctrl, sen_profile** profiles, size_t wanted) {
    scanned seen;
    memset(&seen, 0, sizeof seen);
    atomic_init(&seen.calls, 0);
    CHECK(p_sen_controller_scan_once(ctrl, 1000, on_scan, &seen));
    CHECK(poll_until(scan_answered, &seen, 10000));
    if (seen.count < wanted) {
        fprintf(stderr, "found %zu sensor(s), wanted %zu\n", seen.count, wanted);
        ++failures;
        return 0;
    }
    for (size_t i = 0; i < wanted; ++i) {
        profiles[i] = p_sen_controller_require_sensor(ctrl, seen.addresses[i]);
        answer a;
        reset_answer(&a);
        p_sen_profile_connect(profiles[i], on_bool, &a);
        CHECK(poll_until(answered, &a, 10000) && atomic_load(&a.ok));
    }
    return wanted;
}

static int init_sensor(sen_profile* profile) {
    answer a;
    reset_answer(&a);
    p_sen_profile_init(profile, 10, 0, 5000, on_bool, &a);
    return poll_until(answered, &a, 15000) && atomic_load(&a.ok);
}

/* Answers that may come before the unload; never read after it. */
static answer pending[2];

/* ---- the moments of the unload ---------------------------------------------- */

static void init_in_flight(sen_controller* ctrl) {
    sen_profile* profile[1];
    if (!connect_sensors(ctrl, profile, 1)) return;
    p_sen_profile_init(profile[0], 10, 0, 5000, on_bool, &pending[0]);
    sleep_ms(30);
}

static void paced_replay(sen_controller* ctrl) {
    CHECK(p_sen_controller_replay_bin_file(ctrl, capture, "UNLOAD-REPLAY", 1, 0) != NULL);
    sleep_ms(30);
}

static void group_replay(sen_controller* ctrl) {
    const char* paths[2] = {capture, capture};
    const char* ids[2] = {"UNLOAD-A", "UNLOAD-B"};
    sen_profile* out[2] = {NULL, NULL};
    CHECK(p_sen_controller_multi_replay_bin_file(ctrl, paths, ids, 2, 1, 0, out) == 2);
    sleep_ms(30);
}

static void csv_export(sen_controller* ctrl) {
    p_sen_controller_parse_bin_to_csv(ctrl, capture, csv, on_text, &pending[0]);
}

/* The first check loads the bridge; a load still running at the unload would
 * wait for the loader lock the unload holds, which no bound can lift. */
static void worker_request(sen_controller* ctrl) {
    answer first;
    reset_answer(&first);
    p_sen_controller_check_setup_dongle(ctrl, on_text, &first);
    CHECK(poll_until(answered, &first, 10000));
    p_sen_controller_check_setup_dongle(ctrl, on_text, &pending[0]);
    p_sen_controller_parse_bin_to_csv(ctrl, capture, csv, on_text, &pending[1]);
}

static void synchronised_start(sen_controller* ctrl) {
    sen_profile* profiles[2];
    if (!connect_sensors(ctrl, profiles, 2)) return;
    for (int i = 0; i < 2; ++i) CHECK(init_sensor(profiles[i]));
    p_sen_controller_multi_start_data(ctrl, profiles, 2, 0, 0, 0, on_multi, &pending[0]);
    sleep_ms(30);
}

/* Not a moment of its own: records the capture the replays and exports read. */
static void record_capture(sen_controller* ctrl) {
    sen_profile* profile[1];
    if (!connect_sensors(ctrl, profile, 1)) return;
    sen_profile_callbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.size = sizeof callbacks;
    callbacks.on_sensor_data = on_data;
    p_sen_profile_set_callbacks(profile[0], &callbacks, NULL);
    CHECK(init_sensor(profile[0]));
    answer a;
    reset_answer(&a);
    p_sen_profile_set_param(profile[0], 0, "DEBUG_BLE_DATA_PATH", capture, on_text, &a);
    CHECK(poll_until(answered, &a, 5000));
    reset_answer(&a);
    p_sen_profile_start_data(profile[0], 0, on_bool, &a);
    CHECK(poll_until(answered, &a, 10000) && atomic_load(&a.ok));
    CHECK(poll_until(streaming, NULL, 10000));
    reset_answer(&a);
    p_sen_profile_stop_data(profile[0], 0, on_bool, &a);
    CHECK(poll_until(answered, &a, 10000));
}

static const struct scenario {
    const char* name;
    void (*run)(sen_controller*);
    int needs_capture;
} scenarios[] = {
    {"init", init_in_flight, 0},
    {"paced-replay", paced_replay, 1},
    {"group-replay", group_replay, 1},
    {"csv-export", csv_export, 1},
    {"worker-request", worker_request, 1},
    {"synchronised-start", synchronised_start, 0},
};

/* ---- one round, in a child process ------------------------------------------- */

static int round_in_child(void (*run)(sen_controller*)) {
    const int before = threads_before_load();
    void* library = load_library(library_path);
    if (!library) return 1;
    SEN_FUNCTIONS(LOOKUP)
    for (int i = 0; i < 2; ++i) reset_answer(&pending[i]);
    sen_controller* ctrl = p_sen_controller_create();
    CHECK(ctrl != NULL);
    if (ctrl) run(ctrl);

    signal(SIGALRM, unload_hung);
    alarm(30);
    p_sen_controller_destroy(ctrl);
    CHECK(dlclose(library) == 0);
    alarm(0);
    CHECK(dlopen(library_path, RTLD_NOW | RTLD_NOLOAD) == NULL);

    CHECK(threads_back_to(before, 300, "after the unload"));
    return failures ? 1 : 0;
}

/* Runs one round in a child and reports how it ended; a round that outlives
 * its bound is killed and fails. */
static int round_passes(void (*run)(sen_controller*), const char* what) {
    fflush(NULL);
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 0;
    }
    if (child == 0) _exit(round_in_child(run));
    int status = 0;
    const double deadline = now_ms() + 90000;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (now_ms() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            fprintf(stderr, "HANG: %s did not end within 90 s\n", what);
            return 0;
        }
        sleep_ms(10);
    }
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "%s: killed by signal %d\n", what, WTERMSIG(status));
        return 0;
    }
    if (WEXITSTATUS(status) != 0) fprintf(stderr, "%s: exit status %d\n", what, WEXITSTATUS(status));
    return WEXITSTATUS(status) == 0;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s LIBRARY SCRATCH SCENARIO ROUNDS\n", argv[0]);
        return 2;
    }
    library_path = argv[1];
    const struct scenario* chosen = NULL;
    for (size_t i = 0; i < sizeof scenarios / sizeof scenarios[0]; ++i)
        if (strcmp(scenarios[i].name, argv[3]) == 0) chosen = &scenarios[i];
    if (!chosen) {
        fprintf(stderr, "unknown scenario: %s\n", argv[3]);
        return 2;
    }
    const int rounds = atoi(argv[4]);
    char home[512];
    snprintf(home, sizeof home, "%s/%s", argv[2], chosen->name);
    mkdir(argv[2], 0700);
    make_scratch_home(home);
    snprintf(capture, sizeof capture, "%s/capture.bin", home);
    snprintf(csv, sizeof csv, "%s/capture.csv", home);
    remove(capture);
    remove(csv);
    if (chosen->needs_capture) {
        struct stat recorded;
        if (!round_passes(record_capture, "recording the capture") || stat(capture, &recorded) != 0 ||
            recorded.st_size == 0) {
            fprintf(stderr, "no capture to replay\n");
            return 1;
        }
    }
    int failed = 0;
    for (int round = 1; round <= rounds; ++round) {
        char what[96];
        snprintf(what, sizeof what, "%s, round %d", chosen->name, round);
        if (!round_passes(chosen->run, what)) ++failed;
    }
    if (failed) fprintf(stderr, "%s: %d of %d round(s) failed\n", chosen->name, failed, rounds);
    return failed ? 1 : 0;
}
