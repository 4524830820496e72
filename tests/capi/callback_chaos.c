/* Application threads and the SDK's callbacks calling the same functions at
 * once: a few threads connect, initialise, start and stop data, switch and
 * read functions, scan and look sensors up, while every completion and event
 * (data, state changes, messages, data switches, scan results) calls back
 * into the controller's lists and lookups and the profile's getters, and the
 * data callback now and then stops its own stream. After a few seconds
 * sen_terminate runs with data still flowing and the callbacks still calling
 * in. It fails when a request is not answered exactly once, or a call does
 * not return within its bound; under ThreadSanitizer its registration makes
 * any report fail it. argv[1] is a scratch folder for the log files; the
 * virtual sensors come from TRIVOX_SIM_SENSORS. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "sensor/sensor.h"

#include "../support/CAnswers.h"
#include "../support/CChecks.h"
#include "../support/CScratchHome.h"

enum {
    kChaosMs = 4000,
    kAnswerLimitMs = 20000,
    kTerminateLimitMs = 15000,
    kThreads = 3,
    kMaxSensors = 4,
    kSlots = 1 << 14,
};

static sen_controller* ctrl;
static sen_profile* profiles[kMaxSensors];
static char addresses[kMaxSensors][18];
static size_t sensor_count;

/* ---- every request's answers, counted ---- */

typedef struct slot {
    atomic_int calls;
    const char* kind;
} slot;
static slot slots[kSlots];
static atomic_int slots_used;

/* A slot for one request; NULL once all are taken (the request is skipped). */
static slot* new_slot(const char* kind) {
    const int i = atomic_fetch_add(&slots_used, 1);
    if (i >= kSlots) return NULL;
    slots[i].kind = kind;
    return &slots[i];
}
static int slot_answered(void* arg) { return atomic_load(&((slot*)arg)->calls) > 0; }

/* ---- what callbacks call back in ---- */

static atomic_long lookups;
static atomic_long batches;
static atomic_int data_stops;

static int index_of(sen_profile* profile) {
    for (size_t i = 0; i < sensor_count; ++i)
        if (profiles[i] == profile) return (int)i;
    return 0;
}

/* The controller's lists and lookups and the profile's getters. */
static void look_around(sen_profile* profile) {
    sen_profile* listed[kMaxSensors];
    sen_controller_get_sensors(ctrl, listed, kMaxSensors);
    sen_controller_get_connected_sensors(ctrl, listed, kMaxSensors);
    sen_controller_get_sensor(ctrl, addresses[index_of(profile)]);
    if (profile) {
        sen_profile_get_state(profile);
        sen_profile_has_init(profile);
        sen_profile_has_start_data_notification(profile);
        sen_device_info info;
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        sen_profile_get_device_info(profile, &info);
    }
    atomic_fetch_add(&lookups, 1);
}

/* Completions know only their slot: they look the whole registry over. */
static void answered_bool(void* user, bool ok, const char* message) {
    (void)ok, (void)message;
    look_around(NULL);
    atomic_fetch_add(&((slot*)user)->calls, 1);
}
static void answered_int(void* user, int value, const char* message) {
    (void)value, (void)message;
    look_around(NULL);
    atomic_fetch_add(&((slot*)user)->calls, 1);
}
static void answered_text(void* user, const char* first, const char* second) {
    (void)first, (void)second;
    look_around(NULL);
    atomic_fetch_add(&((slot*)user)->calls, 1);
}
static void answered_scan(void* user, const sen_device* devices, size_t count) {
    if (count > 0) sen_controller_get_sensor(ctrl, devices[0].address);
    look_around(NULL);
    atomic_fetch_add(&((slot*)user)->calls, 1);
}

static void on_data(void* user, sen_profile* profile, const sen_sensor_data* records, size_t count) {
    (void)user, (void)records, (void)count;
    look_around(profile);
    /* Now and then a stream stops from inside its own data. */
    if (atomic_fetch_add(&batches, 1) % 400 == 399) {
        slot* s = new_slot("stop_data from on_sensor_data");
        if (s) {
            atomic_fetch_add(&data_stops, 1);
            sen_profile_stop_data(profile, 2000, answered_bool, s);
        }
    }
}
static void on_state(void* user, sen_profile* profile, int state) {
    (void)user, (void)state;
    look_around(profile);
}
static void on_message(void* user, sen_profile* profile, const char* text) {
    (void)user, (void)text;
    look_around(profile);
}
static void on_transfer(void* user, sen_profile* profile, bool running) {
    (void)user, (void)running;
    look_around(profile);
}
static void on_battery(void* user, sen_profile* profile, int level) {
    (void)user, (void)level;
    look_around(profile);
}
static void on_scan_result(void* user, const sen_device* devices, size_t count) {
    (void)user;
    if (count > 0) sen_controller_get_sensor(ctrl, devices[0].address);
    look_around(NULL);
}

/* ---- the application's threads ---- */

static sen_profile_callbacks table;
static char capture[600];
static const char* const kReplayId = "chaos-replay";
static atomic_int replays;

typedef struct worker {
    pthread_t thread;
    unsigned seed;
    atomic_int done;
    const char* stuck; /* the request left unanswered, when one was */
    long requests;
} worker;

static atomic_int stop_requests;

/* One request of a random kind on a random sensor, mostly what moves it
 * towards streaming; 0 when its answer did not come in time. */
static int one_request(worker* w) {
    sen_profile* profile = profiles[rand_r(&w->seed) % sensor_count];
    const int state = sen_profile_get_state(profile);
    const int pick = rand_r(&w->seed) % 18;
    slot* s = NULL;
    if (state == SEN_STATE_DISCONNECTED && pick < 12) {
        if ((s = new_slot("connect"))) sen_profile_connect(profile, answered_bool, s);
    } else if (state == SEN_STATE_READY && !sen_profile_has_init(profile) && pick < 12) {
        if ((s = new_slot("init"))) sen_profile_init(profile, 10, 0, 3000, answered_bool, s);
    } else {
        switch (pick) {
        case 0:
        case 1:
        case 2:
            if ((s = new_slot("start_data"))) sen_profile_start_data(profile, 2000, answered_bool, s);
            break;
        case 3:
            if ((s = new_slot("stop_data"))) sen_profile_stop_data(profile, 2000, answered_bool, s);
            break;
        case 4:
            if ((s = new_slot("set_param"))) {
                sen_profile_set_param(profile, 2000, rand_r(&w->seed) % 2 ? "NTF_EMG" : "NTF_GEST",
                                      rand_r(&w->seed) % 2 ? "ON" : "OFF", answered_text, s);
            }
            break;
        case 5:
            if ((s = new_slot("get_param"))) sen_profile_get_param(profile, 2000, "NTF_EMG", answered_text, s);
            break;
        case 6:
            if ((s = new_slot("battery level"))) sen_profile_get_battery_level(profile, 2000, answered_int, s);
            break;
        case 7:
            if ((s = new_slot("scan_once"))) sen_controller_scan_once(ctrl, 200, answered_scan, s);
            break;
        case 8:
            if (sen_controller_start_scan(ctrl, 200)) {
                sleep_ms(50);
                sen_controller_stop_scan(ctrl);
            }
            break;
        case 9:
            if (rand_r(&w->seed) % 4 == 0 && (s = new_slot("disconnect")))
                sen_profile_disconnect(profile, answered_bool, s);
            break;
        case 10:
            sen_controller_require_sensor(ctrl, addresses[rand_r(&w->seed) % sensor_count]);
            break;
        case 11: {
            /* A replay of what the first sensor recorded, its events calling in as well. */
            sen_profile* replay = sen_controller_replay_bin_file(ctrl, capture, kReplayId, 1, 0);
            if (replay) {
                sen_profile_set_callbacks(replay, &table, NULL);
                atomic_fetch_add(&replays, 1);
            }
            break;
        }
        case 12: {
            char text[64];
            sen_controller_stop_bin_replay(ctrl, kReplayId, text, sizeof text);
            break;
        }
        default:
            look_around(profile);
            break;
        }
    }
    ++w->requests;
    if (!s) return 1;
    if (!poll_until(slot_answered, s, kAnswerLimitMs)) {
        w->stuck = s->kind;
        return 0;
    }
    return 1;
}

static void* work(void* arg) {
    worker* w = arg;
    while (!atomic_load(&stop_requests))
        if (!one_request(w)) break;
    atomic_store(&w->done, 1);
    return NULL;
}
static int worker_done(void* arg) { return atomic_load(&((worker*)arg)->done); }

/* ---- sen_terminate, bounded ---- */

static atomic_int terminate_returned;
static void* terminate_sdk(void* arg) {
    (void)arg;
    sen_terminate();
    atomic_store(&terminate_returned, 1);
    return NULL;
}
static int terminated(void* arg) {
    (void)arg;
    return atomic_load(&terminate_returned);
}
static int data_flows(void* arg) { return atomic_load(&batches) > *(long*)arg + 50; }

/* The scan's sensors, once. */
static atomic_int scan_calls;
static void on_first_scan(void* user, const sen_device* devices, size_t count) {
    (void)user;
    if (atomic_load(&scan_calls) == 0)
        for (size_t i = 0; i < count && sensor_count < kMaxSensors; ++i)
            memcpy(addresses[sensor_count++], devices[i].address, sizeof addresses[0]);
    atomic_fetch_add(&scan_calls, 1);
}
static int first_scan_done(void* arg) {
    (void)arg;
    return atomic_load(&scan_calls) > 0;
}

/* Every request made so far answered exactly once; reports the others. */
static int check_answers(void) {
    int wrong = 0;
    const int used = atomic_load(&slots_used) < kSlots ? atomic_load(&slots_used) : kSlots;
    for (int i = 0; i < used; ++i) {
        const int calls = atomic_load(&slots[i].calls);
        if (calls == 1) continue;
        if (++wrong <= 10) fprintf(stderr, "%s: %d answers\n", slots[i].kind, calls);
    }
    if (wrong) fprintf(stderr, "%d of %d request(s) not answered exactly once\n", wrong, used);
    return wrong == 0;
}

/* Connects and initialises a sensor that is not, each step awaited. */
static void bring_up_again(sen_profile* profile) {
    slot* s;
    if (sen_profile_get_state(profile) != SEN_STATE_READY && (s = new_slot("connect before sen_terminate"))) {
        sen_profile_connect(profile, answered_bool, s);
        poll_until(slot_answered, s, kAnswerLimitMs);
    }
    if (!sen_profile_has_init(profile) && (s = new_slot("init before sen_terminate"))) {
        sen_profile_init(profile, 10, 0, 3000, answered_bool, s);
        poll_until(slot_answered, s, kAnswerLimitMs);
    }
}

int main(int argc, char** argv) {
    if (!use_scratch_home(argc, argv)) return 2;
    ctrl = sen_controller_create();
    CHECK(ctrl != NULL);
    if (!ctrl) return 1;
    CHECK(sen_controller_scan_once(ctrl, 1000, on_first_scan, NULL));
    CHECK(poll_until(first_scan_done, NULL, 10000) && sensor_count >= 2);
    if (failures) return 1;

    sen_controller_callbacks controller_table;
    memset(&controller_table, 0, sizeof controller_table);
    controller_table.size = sizeof controller_table;
    controller_table.on_scan_result = on_scan_result;
    sen_controller_set_callbacks(ctrl, &controller_table, NULL);
    memset(&table, 0, sizeof table);
    table.size = sizeof table;
    table.on_sensor_data = on_data;
    table.on_state_changed = on_state;
    table.on_message = on_message;
    table.on_data_transfer_changed = on_transfer;
    table.on_battery_level_changed = on_battery;
    for (size_t i = 0; i < sensor_count; ++i) {
        profiles[i] = sen_controller_require_sensor(ctrl, addresses[i]);
        CHECK(profiles[i] != NULL);
        if (!profiles[i]) return 1;
        sen_profile_set_callbacks(profiles[i], &table, NULL);
    }
    snprintf(capture, sizeof capture, "%s/chaos-capture.bin", argv[1]);
    remove(capture);
    answer recording;
    reset_answer(&recording);
    sen_profile_set_param(profiles[0], 0, "DEBUG_BLE_DATA_PATH", capture, on_text, &recording);
    CHECK(poll_until(answered, &recording, 5000));

    static worker workers[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        workers[i].seed = 7919u * (unsigned)(i + 1);
        atomic_init(&workers[i].done, 0);
        if (pthread_create(&workers[i].thread, NULL, work, &workers[i]) != 0) {
            fprintf(stderr, "pthread_create failed\n");
            return 1;
        }
    }
    sleep_ms(kChaosMs);
    atomic_store(&stop_requests, 1);
    int stuck = 0;
    for (int i = 0; i < kThreads; ++i) {
        /* A thread stuck in a call never ends: report it, never join it. */
        if (!poll_until(worker_done, &workers[i], kAnswerLimitMs + 5000)) {
            fprintf(stderr, "HANG: application thread %d is stuck in a call of the SDK\n", i);
            ++stuck;
            continue;
        }
        pthread_join(workers[i].thread, NULL);
        if (workers[i].stuck) {
            fprintf(stderr, "%s was not answered within %d ms\n", workers[i].stuck, kAnswerLimitMs);
            ++stuck;
        }
    }
    if (stuck) {
        fflush(NULL);
        _exit(1);
    }

    /* Termination meets data callbacks that call in: the streams run, on
     * sensors brought back up where the chaos left them down. */
    const long before = atomic_load(&batches);
    for (size_t i = 0; i < sensor_count; ++i) bring_up_again(profiles[i]);
    for (size_t i = 0; i < sensor_count; ++i) {
        slot* s = new_slot("start_data before sen_terminate");
        if (s) sen_profile_start_data(profiles[i], 2000, answered_bool, s);
    }
    /* Without data this would test termination of idle sensors only. */
    if (!poll_until(data_flows, (void*)&before, 5000)) {
        fprintf(stderr, "no data flowed before sen_terminate: %ld batches\n", atomic_load(&batches) - before);
        return 1;
    }
    pthread_t terminator;
    const double started = now_ms();
    if (pthread_create(&terminator, NULL, terminate_sdk, NULL) != 0) return 1;
    if (!poll_until(terminated, NULL, kTerminateLimitMs)) {
        fprintf(stderr, "HANG: sen_terminate has not returned after %d ms\n", kTerminateLimitMs);
        fflush(NULL);
        _exit(1);
    }
    pthread_join(terminator, NULL);
    const double took = now_ms() - started;
    /* A second answer would come on the heels of the first. */
    sleep_ms(300);
    long requests = 0;
    for (int i = 0; i < kThreads; ++i) requests += workers[i].requests;
    printf("%ld calls from %d threads, %d requests answered, %d replays, %ld data batches, %d stops from data, "
           "%ld lookups from callbacks; sen_terminate returned after %.0f ms\n",
           requests, kThreads, atomic_load(&slots_used), atomic_load(&replays), atomic_load(&batches),
           atomic_load(&data_stops), atomic_load(&lookups), took);
    return check_answers() && failures == 0 ? 0 : 1;
}
