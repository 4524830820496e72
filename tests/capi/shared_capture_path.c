/* Two sensors of one model asked to record to one capture path, through the
 * C interface: once with the same explicit path, once with "True" within one
 * second (the default name is then one name for both). Each sensor's session
 * reads back whole from a file of its own, every capture file left behind
 * reads to its end, and the sensor that could not have the path is told
 * where its capture goes. argv[1] is a scratch folder. */
#include <dirent.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "sensor/sensor.h"

#include "../support/CAnswers.h"
#include "../support/CChecks.h"
#include "../support/CCaptureFiles.h"
#include "../support/CFirstSensor.h"
#include "../support/CScratchHome.h"

/* What one sensor told the application. */
typedef struct sensor_seen {
    pthread_mutex_t mutex;
    char messages[4096];
    atomic_int batches;
} sensor_seen;

static void on_message(void* user, sen_profile* profile, const char* text) {
    (void)profile;
    sensor_seen* s = user;
    pthread_mutex_lock(&s->mutex);
    const size_t used = strlen(s->messages);
    snprintf(s->messages + used, sizeof s->messages - used, "%s\n", text ? text : "");
    pthread_mutex_unlock(&s->mutex);
}

static void on_data(void* user, sen_profile* profile, const sen_sensor_data* records, size_t count) {
    (void)profile;
    (void)records;
    (void)count;
    atomic_fetch_add(&((sensor_seen*)user)->batches, 1);
}

static void switch_data(sen_profile* const* profiles, int on) {
    answer a[2];
    for (int i = 0; i < 2; ++i) {
        reset_answer(&a[i]);
        if (on)
            sen_profile_start_data(profiles[i], 0, on_bool, &a[i]);
        else
            sen_profile_stop_data(profiles[i], 0, on_bool, &a[i]);
    }
    for (int i = 0; i < 2; ++i) CHECK(poll_until(answered, &a[i], 10000) && atomic_load(&a[i].ok) == 1);
}

/* Every capture file in `folder` reads to its end. */
static void every_capture_reads_to_its_end(const char* folder) {
    DIR* dir = opendir(folder);
    CHECK(dir != NULL);
    if (!dir) return;
    int captures = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        const size_t n = strlen(entry->d_name);
        if (n < 4 || strcmp(entry->d_name + n - 4, ".bin") != 0) continue;
        char path[1200];
        snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
        const walked w = walk(path, "");
        if (w.end != w.size) fprintf(stderr, "  %s reads to %ld of %ld bytes\n", path, w.end, w.size);
        CHECK(w.size > 0 && w.end == w.size);
        ++captures;
    }
    closedir(dir);
    CHECK(captures == 2);
}

static int starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

static void two_sensors_one_path(sen_profile* const* profiles, char addresses[2][18], sensor_seen* seen,
                                 const char* value, const char* folder) {
    fprintf(stderr, "two sensors asked for %s\n", value);
    for (int i = 0; i < 2; ++i) {
        pthread_mutex_lock(&seen[i].mutex);
        seen[i].messages[0] = '\0';
        pthread_mutex_unlock(&seen[i].mutex);
    }
    /* "True" names the file by the second: both requests fall in one. */
    if (strcmp(value, "True") == 0) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const struct timespec rest = {0, 1000000000L - now.tv_nsec};
        nanosleep(&rest, NULL);
    }
    char answers[2][640];
    for (int i = 0; i < 2; ++i) param(profiles[i], "DEBUG_BLE_DATA_PATH", value, answers[i], sizeof answers[i]);
    for (int i = 0; i < 2; ++i) CHECK(strcmp(answers[i], "OK") == 0);
    switch_data(profiles, 1);
    char paths[2][640];
    for (int i = 0; i < 2; ++i) param(profiles[i], "DEBUG_BLE_DATA_PATH", NULL, paths[i], sizeof paths[i]);
    sleep_ms(3000);
    switch_data(profiles, 0);

    /* One sensor has the path; the other records beside it and is told so. */
    CHECK(strcmp(paths[0], paths[1]) != 0);
    const int second = strlen(paths[0]) > strlen(paths[1]) ? 0 : 1;
    const char* requested = paths[1 - second];
    CHECK(starts_with(requested, folder));
    char stem[600];
    snprintf(stem, sizeof stem, "%.*s_", (int)(strlen(requested) - 4), requested);
    CHECK(starts_with(paths[second], stem));
    pthread_mutex_lock(&seen[second].mutex);
    const int told = strstr(seen[second].messages, requested) && strstr(seen[second].messages, paths[second]);
    if (!told) fprintf(stderr, "  messages of the second sensor:\n%s", seen[second].messages);
    pthread_mutex_unlock(&seen[second].mutex);
    CHECK(told);

    /* Each file holds one sensor's session, whole. */
    long data[2];
    for (int i = 0; i < 2; ++i) {
        const walked w = walk(paths[i], addresses[i]);
        fprintf(stderr, "  %s: %ld bytes, read to %ld, %ld data records, %ld of %ld configurations its own\n",
                paths[i], w.size, w.end, w.data, w.configs_of_sensor, w.configs);
        CHECK(w.size > 0 && w.end == w.size);
        CHECK(w.configs > 0 && w.configs_of_sensor == w.configs);
        data[i] = w.data;
    }
    /* Same model, same rates, same time: their sessions are alike. */
    CHECK(data[0] > 100 && data[1] > 100);
    CHECK(data[0] * 10 > data[1] * 7 && data[1] * 10 > data[0] * 7);
    every_capture_reads_to_its_end(folder);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: capi_shared_capture_path <scratch folder>\n");
        return 2;
    }
    char home[512];
    if (!make_fresh_scratch_home(argv[1], home, sizeof home)) return 2;

    sen_controller* ctrl = sen_controller_create();
    CHECK(ctrl != NULL);
    scanned seen_scan;
    int up = ctrl && scan_sensors(ctrl, &seen_scan) == 2;
    CHECK(up);
    static sensor_seen seen[2];
    sen_profile* profiles[2] = {NULL, NULL};
    for (int i = 0; up && i < 2; ++i) {
        pthread_mutex_init(&seen[i].mutex, NULL);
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
        callbacks.on_sensor_data = on_data;
        sen_profile_set_callbacks(profiles[i], &callbacks, &seen[i]);
        up = bring_up(profiles[i]);
    }
    if (up) {
        char explicit_folder[600], explicit_path[700];
        snprintf(explicit_folder, sizeof explicit_folder, "%s/explicit", home);
        mkdir(explicit_folder, 0700);
        snprintf(explicit_path, sizeof explicit_path, "%s/shared.bin", explicit_folder);
        two_sensors_one_path(profiles, seen_scan.addresses, seen, explicit_path, explicit_folder);

        char log_folder[600];
        snprintf(log_folder, sizeof log_folder, "%s/Documents/trivoxlog", home);
        two_sensors_one_path(profiles, seen_scan.addresses, seen, "True", log_folder);
    }
    sen_controller_destroy(ctrl);
    sen_terminate();
    remove_tree(home);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
