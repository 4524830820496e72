/* Two sensors over a USB dongle road, driven the way an application does:
 * compiled as C and linked only against libsensor.so. The driver
 * (run_over_virtual_dongles.py) starts the virtual dongles program, points
 * TRIVOX_BUMBLE_TRANSPORT at its dongles and names the road in the
 * environment. This program asks for the dongle through BACK_END, scans,
 * connects, initialises and streams both sensors at once, checks each one's
 * sample counts against the rates it reported, stops and disconnects.
 *
 * The driver also gives it a fresh USERPROFILE and reads the road's lines
 * in the log files afterwards.
 *
 *   sensors_over_dongle <address> <address>
 */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sensor/sensor.h"

enum { kSensors = 2, kEeg = 16, kEcg = 17, kWindowMs = 4000 };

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

/* Bounded poll: the C twin of tests/support/PollUntil.h. */
static int poll_until(int (*condition)(void*), void* arg, int limit_ms) {
    const struct timespec step = {0, 1000000};
    const double deadline = now_ms() + limit_ms;
    while (now_ms() < deadline) {
        if (condition(arg)) return 1;
        nanosleep(&step, NULL);
    }
    return condition(arg);
}

/* ---- one completion's answer ---- */

typedef struct answer {
    atomic_int calls;
    atomic_int ok;
    char first[128];
    char second[128];
} answer;

static void reset_answer(answer* a) {
    memset(a, 0, sizeof *a);
    atomic_init(&a->calls, 0);
    atomic_init(&a->ok, 0);
}

static void on_bool(void* user, bool ok, const char* message) {
    answer* a = user;
    snprintf(a->second, sizeof a->second, "%s", message ? message : "");
    atomic_store(&a->ok, ok ? 1 : 0);
    atomic_fetch_add(&a->calls, 1);
}

static void on_text(void* user, const char* first, const char* second) {
    answer* a = user;
    snprintf(a->first, sizeof a->first, "%s", first ? first : "");
    snprintf(a->second, sizeof a->second, "%s", second ? second : "");
    atomic_fetch_add(&a->calls, 1);
}

static int answered(void* arg) { return atomic_load(&((answer*)arg)->calls) > 0; }

/* Waits for the answer; true when it came and said ok. */
static int answered_ok(answer* a, int limit_ms, const char* what, const char* address) {
    if (!poll_until(answered, a, limit_ms)) {
        fprintf(stderr, "%s %s: no answer\n", what, address);
        return 0;
    }
    if (!atomic_load(&a->ok)) fprintf(stderr, "%s %s: %s\n", what, address, a->second);
    return atomic_load(&a->ok);
}

/* ---- the sensors ---- */

typedef struct sensor_run {
    char address[18];
    sen_profile* profile;
    atomic_int seen; /* heard in a scan result */
    atomic_int state;
    atomic_llong eeg_slots; /* one slot per channel and sample */
    atomic_llong ecg_slots;
    answer reply;
    sen_device_info info;
} sensor_run;

static sensor_run sensors[kSensors];

static void on_scan(void* user, const sen_device* devices, size_t count) {
    (void)user;
    for (size_t i = 0; i < count; ++i)
        for (int s = 0; s < kSensors; ++s)
            if (strcmp(devices[i].address, sensors[s].address) == 0) atomic_store(&sensors[s].seen, 1);
}

static void on_state(void* user, sen_profile* profile, int state) {
    (void)profile;
    atomic_store(&((sensor_run*)user)->state, state);
}

static void on_data(void* user, sen_profile* profile, const sen_sensor_data* records, size_t count) {
    (void)profile;
    sensor_run* run = user;
    for (size_t i = 0; i < count; ++i) {
        const long long slots = records[i].samples_bytes / 40;
        if (records[i].data_type == kEeg) atomic_fetch_add(&run->eeg_slots, slots);
        if (records[i].data_type == kEcg) atomic_fetch_add(&run->ecg_slots, slots);
    }
}

static int all_seen(void* arg) {
    (void)arg;
    for (int s = 0; s < kSensors; ++s)
        if (!atomic_load(&sensors[s].seen)) return 0;
    return 1;
}

static int all_streaming(void* arg) {
    (void)arg;
    for (int s = 0; s < kSensors; ++s)
        if (atomic_load(&sensors[s].eeg_slots) == 0 || atomic_load(&sensors[s].ecg_slots) == 0) return 0;
    return 1;
}

static int all_disconnected(void* arg) {
    (void)arg;
    for (int s = 0; s < kSensors; ++s)
        if (sen_profile_get_state(sensors[s].profile) != SEN_STATE_DISCONNECTED) return 0;
    return 1;
}

/* The state callback comes on its own thread, after the getter already shows the new state. */
static int all_told_disconnected(void* arg) {
    (void)arg;
    for (int s = 0; s < kSensors; ++s)
        if (atomic_load(&sensors[s].state) != SEN_STATE_DISCONNECTED) return 0;
    return 1;
}

static int is_ready(void* arg) { return sen_profile_get_state(((sensor_run*)arg)->profile) == SEN_STATE_READY; }

/* Samples per channel in the window against the stream's reported rate: the
 * virtual sensors keep their cadence, the road must lose or invent nothing. */
static void check_rate(const char* address, const char* stream, long long slots, int channels, int rate,
                       double window_ms) {
    if (channels <= 0 || rate <= 0) {
        fprintf(stderr, "%s %s: no channels (%d) or rate (%d) reported\n", address, stream, channels, rate);
        ++failures;
        return;
    }
    const double expected = rate * window_ms / 1000.0;
    const double got = (double)slots / channels;
    printf("%s %s: %.0f samples in %.0f ms, %.0f expected at %d Hz\n", address, stream, got, window_ms, expected,
           rate);
    if (got < expected * 0.75 || got > expected * 1.25) {
        fprintf(stderr, "%s %s: sample count off its rate\n", address, stream);
        ++failures;
    }
}

static void run_sensors(sen_controller* ctrl) {
    answer a;
    reset_answer(&a);
    sen_controller_set_param(ctrl, "BACK_END", "dongle", on_text, &a);
    CHECK(poll_until(answered, &a, 30000));
    CHECK(strcmp(a.first, "OK") == 0 || strcmp(a.second, "OK") == 0);
    reset_answer(&a);
    sen_controller_get_param(ctrl, "BACK_END", on_text, &a);
    CHECK(poll_until(answered, &a, 30000) && strcmp(a.first, "dongle") == 0);

    sen_controller_callbacks table;
    memset(&table, 0, sizeof table);
    table.size = sizeof table;
    table.on_scan_result = on_scan;
    sen_controller_set_callbacks(ctrl, &table, NULL);
    CHECK(sen_controller_start_scan(ctrl, 2000));
    const int heard = poll_until(all_seen, NULL, 30000);
    CHECK(sen_controller_stop_scan(ctrl));
    if (!heard) {
        fprintf(stderr, "not every sensor was heard\n");
        ++failures;
        return;
    }

    sen_profile_callbacks events;
    memset(&events, 0, sizeof events);
    events.size = sizeof events;
    events.on_state_changed = on_state;
    events.on_sensor_data = on_data;
    for (int s = 0; s < kSensors; ++s) {
        sensor_run* run = &sensors[s];
        run->profile = sen_controller_require_sensor(ctrl, run->address);
        CHECK(run->profile != NULL);
        if (!run->profile) return;
        sen_profile_set_callbacks(run->profile, &events, run);
        /* One at a time: each link leases its own dongle. */
        reset_answer(&run->reply);
        sen_profile_connect(run->profile, on_bool, &run->reply);
        if (!answered_ok(&run->reply, 60000, "connect", run->address)) {
            ++failures;
            return;
        }
        CHECK(poll_until(is_ready, run, 10000));
    }

    /* Both at once from here on. */
    for (int s = 0; s < kSensors; ++s) {
        reset_answer(&sensors[s].reply);
        sen_profile_init(sensors[s].profile, 10, 60, 10000, on_bool, &sensors[s].reply);
    }
    for (int s = 0; s < kSensors; ++s) {
        sensor_run* run = &sensors[s];
        if (!answered_ok(&run->reply, 30000, "init", run->address)) {
            ++failures;
            return;
        }
        CHECK(sen_profile_has_init(run->profile));
        memset(&run->info, 0, sizeof run->info);
        run->info.size = sizeof run->info;
        sen_profile_get_device_info(run->profile, &run->info);
        CHECK(strcmp(run->info.backend_name, "dongle") == 0);
        CHECK(run->info.mtu == 244); /* the engine asks for an ATT MTU of 247 */
    }

    for (int s = 0; s < kSensors; ++s) {
        reset_answer(&sensors[s].reply);
        sen_profile_start_data(sensors[s].profile, 0, on_bool, &sensors[s].reply);
    }
    for (int s = 0; s < kSensors; ++s)
        if (!answered_ok(&sensors[s].reply, 20000, "start data", sensors[s].address)) ++failures;
    if (failures) return;
    CHECK(poll_until(all_streaming, NULL, 10000));

    long long eeg_before[kSensors], ecg_before[kSensors];
    for (int s = 0; s < kSensors; ++s) {
        eeg_before[s] = atomic_load(&sensors[s].eeg_slots);
        ecg_before[s] = atomic_load(&sensors[s].ecg_slots);
    }
    const double start = now_ms();
    const struct timespec window = {kWindowMs / 1000, (kWindowMs % 1000) * 1000000L};
    nanosleep(&window, NULL); /* a measuring window, not a wait for an event */
    const double elapsed = now_ms() - start;
    for (int s = 0; s < kSensors; ++s) {
        const sensor_run* run = &sensors[s];
        check_rate(run->address, "EEG", atomic_load(&run->eeg_slots) - eeg_before[s], run->info.eeg_channels,
                   run->info.eeg_sample_rate, elapsed);
        check_rate(run->address, "ECG", atomic_load(&run->ecg_slots) - ecg_before[s], run->info.ecg_channels,
                   run->info.ecg_sample_rate, elapsed);
    }

    for (int s = 0; s < kSensors; ++s) {
        reset_answer(&sensors[s].reply);
        sen_profile_stop_data(sensors[s].profile, 0, on_bool, &sensors[s].reply);
    }
    for (int s = 0; s < kSensors; ++s) {
        if (!answered_ok(&sensors[s].reply, 20000, "stop data", sensors[s].address)) ++failures;
        CHECK(!sen_profile_has_start_data_notification(sensors[s].profile));
    }

    for (int s = 0; s < kSensors; ++s) {
        reset_answer(&sensors[s].reply);
        sen_profile_disconnect(sensors[s].profile, on_bool, &sensors[s].reply);
    }
    for (int s = 0; s < kSensors; ++s)
        if (!answered_ok(&sensors[s].reply, 20000, "disconnect", sensors[s].address)) ++failures;
    CHECK(poll_until(all_disconnected, NULL, 10000));
    CHECK(poll_until(all_told_disconnected, NULL, 10000));
}

int main(int argc, char** argv) {
    if (argc < 1 + kSensors) {
        fprintf(stderr, "usage: sensors_over_dongle <address> <address>\n");
        return 2;
    }
    for (int s = 0; s < kSensors; ++s) {
        snprintf(sensors[s].address, sizeof sensors[s].address, "%s", argv[1 + s]);
        atomic_init(&sensors[s].seen, 0);
        atomic_init(&sensors[s].state, -1);
        atomic_init(&sensors[s].eeg_slots, 0);
        atomic_init(&sensors[s].ecg_slots, 0);
    }

    sen_controller* ctrl = sen_controller_create();
    CHECK(ctrl != NULL);
    if (ctrl) {
        char version[32] = "";
        sen_controller_get_version(ctrl, version, sizeof version);
        printf("SDK version: %s\n", version);
        fflush(stdout);
        run_sensors(ctrl);
    }
    sen_controller_destroy(ctrl);
    sen_terminate();

    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    else printf("two sensors streamed over the dongle road\n");
    return failures ? 1 : 0;
}
