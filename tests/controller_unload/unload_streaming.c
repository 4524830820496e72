/* An application that loads the library at run time, streams two virtual
 * sensors, records a capture, leaves a replay, a CSV export and a
 * synchronised start in flight, destroys its controller and unloads the
 * library: it ends with the threads it started with, and the unload returns.
 * argv[1]: the library; argv[2]: a scratch folder, the home of the log files.
 * The virtual sensors come from TRIVOX_SIM_SENSORS. */
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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


/* The library's functions, looked up after dlopen. */
#define SEN_FUNCTIONS(X)                                                                             \
    X(sen_controller_create) X(sen_controller_destroy) X(sen_controller_scan_once)                  \
    X(sen_controller_require_sensor) X(sen_controller_replay_bin_file) X(sen_controller_parse_bin_to_csv) \
    X(sen_controller_multi_start_data) X(sen_profile_set_callbacks) X(sen_profile_get_state)         \
    X(sen_profile_connect) X(sen_profile_init) X(sen_profile_start_data) X(sen_profile_stop_data)    \
    X(sen_profile_set_param)
#define DECLARE(name) static __typeof__(name)* p_##name;
SEN_FUNCTIONS(DECLARE)

static atomic_int batches[2];
static void on_data(void* user, sen_profile* profile, const sen_sensor_data* records, size_t count) {
    (void)profile, (void)records, (void)count;
    atomic_fetch_add((atomic_int*)user, 1);
}
static int both_streaming(void* arg) {
    (void)arg;
    return atomic_load(&batches[0]) >= 5 && atomic_load(&batches[1]) >= 5;
}

static int ask(void (*request)(sen_profile*, answer*), sen_profile* profile, int limit_ms) {
    answer a;
    reset_answer(&a);
    request(profile, &a);
    if (!poll_until(answered, &a, limit_ms)) return 0;
    if (!atomic_load(&a.ok)) fprintf(stderr, "  answer: %s\n", a.text);
    return atomic_load(&a.ok);
}
static void connect_one(sen_profile* p, answer* a) { p_sen_profile_connect(p, on_bool, a); }
static void init_one(sen_profile* p, answer* a) { p_sen_profile_init(p, 10, 0, 5000, on_bool, a); }
static void start_one(sen_profile* p, answer* a) { p_sen_profile_start_data(p, 0, on_bool, a); }
static void stop_one(sen_profile* p, answer* a) { p_sen_profile_stop_data(p, 0, on_bool, a); }

/* Streams both sensors, recording the first; returns once the capture is closed. */
static void stream_and_record(sen_controller* ctrl, sen_profile** profiles, const char* capture) {
    for (int i = 0; i < 2; ++i) {
        sen_profile_callbacks callbacks;
        memset(&callbacks, 0, sizeof callbacks);
        callbacks.size = sizeof callbacks;
        callbacks.on_sensor_data = on_data;
        p_sen_profile_set_callbacks(profiles[i], &callbacks, &batches[i]);
        CHECK(ask(connect_one, profiles[i], 10000));
        CHECK(ask(init_one, profiles[i], 15000));
    }
    answer a;
    reset_answer(&a);
    p_sen_profile_set_param(profiles[0], 0, "DEBUG_BLE_DATA_PATH", capture, on_text, &a);
    CHECK(poll_until(answered, &a, 5000));
    for (int i = 0; i < 2; ++i) CHECK(ask(start_one, profiles[i], 10000));
    CHECK(poll_until(both_streaming, NULL, 10000));
    CHECK(ask(stop_one, profiles[0], 10000));
    (void)ctrl;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s LIBRARY SCRATCH\n", argv[0]);
        return 2;
    }
    make_scratch_home(argv[2]);
    char capture[512], csv[512];
    snprintf(capture, sizeof capture, "%s/unload-capture.bin", argv[2]);
    snprintf(csv, sizeof csv, "%s/unload-capture.csv", argv[2]);
    remove(capture);
    remove(csv);

    const int before = threads_before_load();

    void* library = load_library(argv[1]);
    if (!library) return 1;
    SEN_FUNCTIONS(LOOKUP)

    sen_controller* ctrl = p_sen_controller_create();
    CHECK(ctrl != NULL);
    scanned seen;
    memset(&seen, 0, sizeof seen);
    atomic_init(&seen.calls, 0);
    CHECK(p_sen_controller_scan_once(ctrl, 1000, on_scan, &seen));
    CHECK(poll_until(scan_answered, &seen, 10000));
    CHECK(seen.count == 2);
    sen_profile* profiles[2] = {NULL, NULL};
    for (size_t i = 0; i < seen.count; ++i) profiles[i] = p_sen_controller_require_sensor(ctrl, seen.addresses[i]);
    if (profiles[0] && profiles[1]) stream_and_record(ctrl, profiles, capture);

    /* In flight at the unload: a paced replay, a CSV export, a synchronised start. */
    CHECK(p_sen_controller_replay_bin_file(ctrl, capture, "UNLOAD-REPLAY", 1, 0) != NULL);
    answer exported, multi;
    reset_answer(&exported);
    reset_answer(&multi);
    p_sen_controller_parse_bin_to_csv(ctrl, capture, csv, on_text, &exported);
    if (profiles[0] && profiles[1]) p_sen_controller_multi_start_data(ctrl, profiles, 2, 0, 0, 0, on_multi, &multi);

    signal(SIGALRM, unload_hung);
    alarm(30);
    p_sen_controller_destroy(ctrl);
    CHECK(dlclose(library) == 0);
    alarm(0);
    CHECK(dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == NULL);

    CHECK(threads_back_to(before, 0, "after the unload"));
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
