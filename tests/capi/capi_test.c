/* The C interface driven the way an application does: compiled as C, linked
 * only against libsensor.so, over the virtual sensors that
 * TRIVOX_SIM_SENSORS names. argv[1] is a scratch folder used as the home of
 * the log files. */
#include <dirent.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include "sensor/sensor.h"

#include "../support/CChecks.h"
#include "../support/CScratchHome.h"


/* ---- answers of completion callbacks ---- */

typedef struct answer {
    atomic_int calls;
    atomic_int ok;
    atomic_int value;
    char first[128];
    char second[128];
    int first_was_null;
    sen_device_info info; /* what a device information answer carried */
} answer;

static void reset_answer(answer* a) {
    memset(a, 0, sizeof *a);
    atomic_init(&a->calls, 0);
    atomic_init(&a->ok, 0);
    atomic_init(&a->value, 0);
}

static void keep(char* to, const char* text) {
    snprintf(to, 128, "%s", text ? text : "");
}

static void on_bool(void* user, bool ok, const char* message) {
    answer* a = user;
    atomic_store(&a->ok, ok ? 1 : 0);
    keep(a->second, message);
    atomic_fetch_add(&a->calls, 1);
}

static void on_int(void* user, int value, const char* message) {
    answer* a = user;
    atomic_store(&a->value, value);
    keep(a->second, message);
    atomic_fetch_add(&a->calls, 1);
}

static void on_text(void* user, const char* first, const char* second) {
    answer* a = user;
    a->first_was_null = first == NULL;
    keep(a->first, first);
    keep(a->second, second);
    atomic_fetch_add(&a->calls, 1);
}

static void on_info(void* user, const sen_device_info* info, const char* message) {
    answer* a = user;
    a->first_was_null = info == NULL;
    if (info) a->info = *info;
    keep(a->second, message);
    atomic_fetch_add(&a->calls, 1);
}

/* A synchronised start or stop: `ok` counts the sensors that succeeded with
 * an empty message, `first`/`second` keep the first and last address (the
 * list comes in ascending address order). */
static void on_multi(void* user, const char* const* addresses, const int* ok, const char* const* messages,
                     size_t count) {
    answer* a = user;
    a->first_was_null = addresses == NULL && ok == NULL && messages == NULL;
    int succeeded = 0;
    for (size_t i = 0; i < count; ++i) {
        if (ok[i] && messages[i] && messages[i][0] == '\0') ++succeeded;
        else fprintf(stderr, "  %s: %d %s\n", addresses[i], ok[i], messages[i] ? messages[i] : "(null)");
        if (i > 0 && strcmp(addresses[i - 1], addresses[i]) >= 0) succeeded = -1000;
    }
    if (count) {
        keep(a->first, addresses[0]);
        keep(a->second, addresses[count - 1]);
    }
    atomic_store(&a->ok, succeeded);
    atomic_store(&a->value, (int)count);
    atomic_fetch_add(&a->calls, 1);
}

static int answered(void* arg) { return atomic_load(&((answer*)arg)->calls) > 0; }

/* ---- scan results per controller handle ---- */

typedef struct scan_seen {
    atomic_int lists;
    atomic_int empty_lists; /* (NULL, 0): the only form an empty list takes */
    atomic_int devices;
    char addresses[8][18];
    char names[8][32];
} scan_seen;

static void on_scan(void* user, const sen_device* devices, size_t count) {
    scan_seen* s = user;
    /* The kind first: a reader that sees the list counted sees its kind too. */
    if (devices == NULL && count == 0) atomic_fetch_add(&s->empty_lists, 1);
    atomic_fetch_add(&s->lists, 1);
    if (count == 0) return;
    /* Kept once a full list came: the test reads it from then on. */
    if (atomic_load(&s->devices) >= 4) return;
    for (size_t i = 0; i < count && i < 8; ++i) {
        memcpy(s->addresses[i], devices[i].address, 18);
        memcpy(s->names[i], devices[i].name, 32);
    }
    atomic_store(&s->devices, (int)count);
}

static int four_devices(void* arg) { return atomic_load(&((scan_seen*)arg)->devices) >= 4; }

/* ---- the cases ---- */

static void arguments_and_buffers(void) {
    CHECK(sen_capi_version() == 20);
    CHECK(sen_profile_get_state(NULL) == 5);
    CHECK(!sen_profile_has_init(NULL));
    CHECK(!sen_controller_stop_scan(NULL));
    CHECK(!sen_profile_has_start_data_notification(NULL));
    CHECK(sen_controller_get_sensors(NULL, NULL, 0) == 0);
    CHECK(sen_controller_require_sensor(NULL, "C0:5E:00:00:00:01") == NULL);

    answer a;
    reset_answer(&a);
    sen_profile_connect(NULL, on_bool, &a); /* answered before returning */
    CHECK(atomic_load(&a.calls) == 1 && atomic_load(&a.ok) == 0);
    CHECK(strcmp(a.second, "Error: Invalid arguments") == 0);

    reset_answer(&a);
    sen_profile_get_battery_level(NULL, 0, on_int, &a);
    CHECK(atomic_load(&a.calls) == 1 && atomic_load(&a.value) == -1);
    CHECK(strcmp(a.second, "Error: Invalid arguments") == 0);

    reset_answer(&a);
    sen_profile_fetch_device_info(NULL, 0, on_info, &a);
    CHECK(atomic_load(&a.calls) == 1 && a.first_was_null);

    reset_answer(&a);
    sen_controller_set_param(NULL, "CMD_TIMEOUT_MS", "100", on_text, &a);
    CHECK(atomic_load(&a.calls) == 1 && a.first_was_null);
    CHECK(strcmp(a.second, "Error: Invalid arguments") == 0);
    sen_controller_set_param(NULL, NULL, NULL, NULL, NULL); /* nothing to call: nothing happens */

    reset_answer(&a);
    sen_profile_get_param(NULL, 0, NULL, on_text, &a);
    CHECK(atomic_load(&a.calls) == 1 && a.first_was_null);

    /* Text into a caller's buffer: at most length - 1 bytes and a NUL. */
    char buffer[16];
    memset(buffer, 'z', sizeof buffer);
    sen_controller_pause_bin_replay(NULL, NULL, buffer, 8);
    CHECK(memcmp(buffer, "Error: \0", 8) == 0 && buffer[8] == 'z');
    memset(buffer, 'z', sizeof buffer);
    sen_controller_resume_bin_replay(NULL, NULL, buffer, 1);
    CHECK(buffer[0] == '\0' && buffer[1] == 'z');
    memset(buffer, 'z', sizeof buffer);
    sen_controller_stop_bin_replay(NULL, NULL, buffer, 0);
    CHECK(buffer[0] == 'z');
    sen_controller_stop_bin_replay(NULL, NULL, NULL, 8);
    memset(buffer, 'z', sizeof buffer);
    sen_controller_get_version(NULL, buffer, sizeof buffer);
    CHECK(buffer[0] == '\0');

    /* A synchronised start with only NULL handles answers an empty list at once. */
    sen_profile* none[2] = {NULL, NULL};
    reset_answer(&a);
    sen_controller_multi_start_data(NULL, none, 2, 0, 0, 0, on_multi, &a);
    CHECK(atomic_load(&a.calls) == 1 && a.first_was_null && atomic_load(&a.value) == 0);
}

static void controller_basics(sen_controller* ctrl) {
    char version[16];
    sen_controller_get_version(ctrl, version, sizeof version);
    CHECK(strcmp(version, "1.3.0") == 0);

    answer a;
    reset_answer(&a);
    sen_controller_get_param(ctrl, "CMD_TIMEOUT_MS", on_text, &a);
    CHECK(poll_until(answered, &a, 5000));
    CHECK(!a.first_was_null && a.first[0] != '\0');
    char timeout[128];
    memcpy(timeout, a.first, sizeof timeout);
    reset_answer(&a);
    sen_controller_set_param(ctrl, "CMD_TIMEOUT_MS", timeout, on_text, &a);
    CHECK(poll_until(answered, &a, 5000));
    CHECK(strcmp(a.first, "OK") == 0);

    /* The dongle check answers on a worker: a status, never silence. */
    reset_answer(&a);
    sen_controller_check_setup_dongle(ctrl, on_text, &a);
    CHECK(poll_until(answered, &a, 10000));
    CHECK(!a.first_was_null && (strncmp(a.first, "OK", 2) == 0 || strncmp(a.first, "Error: ", 7) == 0));
    CHECK(a.second[0] == '\0');

    reset_answer(&a);
    sen_controller_multi_start_data(ctrl, NULL, 3, 0, 0, 0, on_multi, &a);
    CHECK(atomic_load(&a.calls) == 1 && atomic_load(&a.value) == 0);

    sen_bin_file_info info;
    memset(&info, 0x5a, sizeof info);
    info.size = sizeof info;
    CHECK(!sen_controller_get_bin_file_info(ctrl, "no-such-capture.bin", &info));
    CHECK(info.size == 920 && !info.config_found && info.channel_count == 0);
    info.size = 0;
    CHECK(!sen_controller_get_bin_file_info(ctrl, "no-such-capture.bin", &info));

    sen_profile* out[3] = {(sen_profile*)1, (sen_profile*)1, (sen_profile*)1};
    const char* paths[3] = {"a.bin", "b.bin", "c.bin"};
    const char* ids[3] = {"A", NULL, "C"};
    CHECK(sen_controller_multi_replay_bin_file(ctrl, paths, ids, 3, 0, 0, out) == 0);
    CHECK(out[0] == NULL && out[1] == NULL && out[2] == NULL);

    CHECK(sen_controller_require_sensor(ctrl, "") == NULL);
    CHECK(sen_controller_require_sensor(ctrl, NULL) == NULL);
}

/* An exception inside an export body stays in the library: it becomes one
 * log line "sdk exception in senGuard: ..." (looked for at the end) and the
 * export returns. The exception here is the allocation failure of copying
 * a log message larger than the address space left to the process. The
 * sanitizers' allocators end the process instead of failing an allocation,
 * so their builds skip it. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SEN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SEN_TEST_SANITIZED 1
#endif
#endif

static int guard_case_ran = 0;

static void export_body_guard(sen_controller* ctrl) {
#ifndef SEN_TEST_SANITIZED
    enum { kMessage = 128 << 20, kHeadroom = 32 << 20 };
    char* message = malloc(kMessage);
    if (!message) return;
    memset(message, 'x', kMessage - 1);
    message[kMessage - 1] = '\0';
    long pages = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm) {
        if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
        fclose(statm);
    }
    struct rlimit previous, tight;
    if (pages > 0 && getrlimit(RLIMIT_AS, &previous) == 0) {
        tight = previous;
        tight.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + kHeadroom;
        if (setrlimit(RLIMIT_AS, &tight) == 0) {
            sen_controller_log(ctrl, message, NULL);
            setrlimit(RLIMIT_AS, &previous);
            guard_case_ran = 1;
        }
    }
    free(message);
#else
    (void)ctrl;
#endif
}

/* Only the newest controller handle hears scan results; profile handles are
 * per address and per controller handle. */
static const scan_seen* scanning_and_handles(sen_controller* older, sen_controller* newest) {
    static scan_seen seen_older, seen_newest;
    char address[18];
    sen_controller_callbacks table;
    memset(&table, 0, sizeof table);
    table.size = sizeof table;
    table.on_scan_result = on_scan;
    sen_controller_set_callbacks(older, &table, &seen_older);
    sen_controller_set_callbacks(newest, &table, &seen_newest);

    CHECK(sen_controller_is_enable(newest));
    CHECK(!sen_controller_is_scanning(newest));
    CHECK(sen_controller_start_scan(newest, 2000));
    CHECK(sen_controller_is_scanning(newest));
    CHECK(poll_until(four_devices, &seen_newest, 10000));
    CHECK(sen_controller_stop_scan(newest));
    CHECK(!sen_controller_is_scanning(newest));
    CHECK(atomic_load(&seen_older.lists) == 0);

    /* A single scan answers once, with every advertising sensor. */
    static scan_seen once;
    CHECK(sen_controller_scan_once(newest, 500, on_scan, &once));
    CHECK(poll_until(four_devices, &once, 10000));
    CHECK(atomic_load(&once.lists) == 1);
    memcpy(address, seen_newest.addresses[0], 18);

    sen_profile* first = sen_controller_get_sensor(newest, address);
    CHECK(first != NULL);
    CHECK(sen_controller_require_sensor(newest, address) == first);
    sen_profile* other = sen_controller_get_sensor(older, address);
    CHECK(other != NULL && other != first);

    sen_device device;
    sen_profile_get_device(first, &device);
    CHECK(strcmp(device.address, address) == 0 && device.name[0] != '\0');

    sen_profile* one[1] = {NULL};
    const size_t count = sen_controller_get_sensors(newest, NULL, 0);
    CHECK(count >= 2);
    CHECK(sen_controller_get_sensors(newest, one, 1) == count && one[0] != NULL);
    return &seen_newest;
}

/* ---- the road over virtual sensors ---- */

enum { kTypes = 32 };

/* Bytes of the core's batch record and sample slots that the checks read. */
enum { kBatchSampleRate = 28, kBatchPerChannel = 48, kSlotSize = 40, kSlotIndex = 12, kSlotLost = 32 };

/* What one profile delivered; written on its data thread, read after stop. */
typedef struct stream_seen {
    atomic_int states;
    atomic_int batches;
    atomic_llong samples[kTypes]; /* per-channel samples of each data type */
    atomic_int rate[kTypes];
    atomic_int lost_slots[kTypes];
    atomic_int first_index[kTypes]; /* -1 before the first batch */
    atomic_int last_index[kTypes];
} stream_seen;

static void reset_stream_seen(stream_seen* s) {
    atomic_init(&s->states, 0);
    atomic_init(&s->batches, 0);
    for (int t = 0; t < kTypes; ++t) {
        atomic_init(&s->samples[t], 0);
        atomic_init(&s->rate[t], 0);
        atomic_init(&s->lost_slots[t], 0);
        atomic_init(&s->first_index[t], -1);
        atomic_init(&s->last_index[t], -1);
    }
}

static void on_stream(void* user, sen_profile* profile, const sen_sensor_data* records, size_t count) {
    (void)profile;
    stream_seen* s = user;
    for (size_t i = 0; i < count; ++i) {
        const int type = records[i].data_type;
        if (type < 0 || type >= kTypes || !records[i].batch || !records[i].samples) continue;
        const unsigned char* batch = records[i].batch;
        const unsigned char* slots = records[i].samples;
        int32_t per_channel = 0;
        float rate = 0.0f;
        memcpy(&per_channel, batch + kBatchPerChannel, sizeof per_channel);
        memcpy(&rate, batch + kBatchSampleRate, sizeof rate);
        int low = -1, high = -1, lost = 0;
        for (int64_t k = 0; k < records[i].samples_bytes / kSlotSize; ++k) {
            int32_t index = 0;
            memcpy(&index, slots + k * kSlotSize + kSlotIndex, sizeof index);
            if (slots[k * kSlotSize + kSlotLost]) ++lost;
            if (low < 0 || index < low) low = index;
            if (index > high) high = index;
        }
        if (atomic_load(&s->first_index[type]) < 0) atomic_store(&s->first_index[type], low);
        atomic_store(&s->last_index[type], high);
        atomic_fetch_add(&s->lost_slots[type], lost);
        atomic_fetch_add(&s->samples[type], per_channel);
        atomic_store(&s->rate[type], (int)rate);
    }
    atomic_fetch_add(&s->batches, 1);
}

static void on_stream_state(void* user, sen_profile* profile, int state) {
    (void)profile;
    (void)state;
    atomic_fetch_add(&((stream_seen*)user)->states, 1);
}

static int ten_batches(void* arg) { return atomic_load(&((stream_seen*)arg)->batches) >= 10; }

typedef struct profile_ready {
    sen_profile* profile;
} profile_ready;

static int is_ready(void* arg) { return sen_profile_get_state(((profile_ready*)arg)->profile) == SEN_STATE_READY; }

/* Connected, ready and initialised, or a failed check. */
static int bring_up(sen_profile* profile) {
    answer a;
    reset_answer(&a);
    sen_profile_connect(profile, on_bool, &a);
    CHECK(poll_until(answered, &a, 10000) && atomic_load(&a.ok) == 1);
    profile_ready ready = {profile};
    CHECK(poll_until(is_ready, &ready, 10000));
    reset_answer(&a);
    sen_profile_init(profile, 10, 60, 5000, on_bool, &a);
    CHECK(poll_until(answered, &a, 15000) && atomic_load(&a.ok) == 1);
    return sen_profile_has_init(profile);
}

static void switch_data(sen_profile* const* profiles, size_t count, int on) {
    answer a[4];
    for (size_t i = 0; i < count; ++i) {
        reset_answer(&a[i]);
        if (on)
            sen_profile_start_data(profiles[i], 0, on_bool, &a[i]);
        else
            sen_profile_stop_data(profiles[i], 0, on_bool, &a[i]);
    }
    for (size_t i = 0; i < count; ++i) {
        CHECK(poll_until(answered, &a[i], 10000));
        CHECK(atomic_load(&a[i].ok) == 1);
        if (!atomic_load(&a[i].ok)) fprintf(stderr, "  %s data: %s\n", on ? "start" : "stop", a[i].second);
    }
}

static double seconds_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Device information is copied by the caller's size. */
static void device_info_by_size(sen_profile* profile) {
    sen_device_info info;
    memset(&info, 0x77, sizeof info);
    info.size = 0;
    sen_profile_get_device_info(profile, &info);
    CHECK(info.size == 0 && info.device_name[0] == 0x77);
    info.size = 100;
    sen_profile_get_device_info(profile, &info);
    CHECK(info.size == 232);
    CHECK(info.model_number[0] != '\0');
    CHECK(((unsigned char*)&info)[100] == 0x77); /* beyond the caller's 100 bytes */
    info.size = sizeof info;
    sen_profile_get_device_info(profile, &info);
    CHECK(info.size == 232 && info.reserved9[0] == 0);
}

/* Streams each model must deliver: its data type code and rate. `whole`:
 * every sample index arrives once, in order. */
static const struct expected_stream {
    const char* model;
    int type;
    int rate;
    int whole;
} expected_streams[] = {
    {"FLEX-2", 8, 500, 1},  /* EMG */
    {"FLEX-2", 19, 100, 0}, /* IMU */
    {"FLEX-2", 24, 50, 0},  /* PPG */
    {"HALO-8", 16, 250, 1}, /* EEG */
    {"HALO-8", 17, 250, 1}, /* ECG */
    {"HALO-8", 21, 50, 1},  /* breathing */
    {"HALO-8", 19, 50, 0},  /* IMU */
};

static int enough_emg(void* arg) { return atomic_load(&((stream_seen*)arg)->samples[8]) >= 1000; }

/* Replayed as fast as possible under the sensor's own address, the capture
 * reaches the same handle (re-bound to the virtual sensor, callbacks kept)
 * with every sample the live session delivered. */
static int replay_ready(void* arg) { return sen_profile_get_state(arg) == SEN_STATE_READY; }
static int replay_gone(void* arg) { return sen_profile_get_state(arg) == SEN_STATE_DISCONNECTED; }

typedef struct replay_done {
    sen_profile* profile;
    stream_seen* seen;
} replay_done;

static int replay_ended(void* arg) {
    replay_done* r = arg;
    long long samples = 0;
    for (int t = 0; t < kTypes; ++t) samples += atomic_load(&r->seen->samples[t]);
    return samples > 0 && sen_profile_get_state(r->profile) == SEN_STATE_DISCONNECTED;
}

static void replay_into_same_handle(sen_controller* ctrl, sen_profile* handle, const char* address,
                                    const char* capture, stream_seen* seen) {
    long long live[kTypes];
    for (int t = 0; t < kTypes; ++t) live[t] = atomic_load(&seen->samples[t]);
    reset_stream_seen(seen);
    sen_profile* replay = sen_controller_replay_bin_file(ctrl, capture, address, 0, 0);
    CHECK(replay == handle);
    if (!replay) return;
    replay_done done = {replay, seen};
    CHECK(poll_until(replay_ended, &done, 20000));
    for (int t = 0; t < kTypes; ++t) {
        if (atomic_load(&seen->samples[t]) != live[t])
            fprintf(stderr, "  replayed type %d: %lld samples, live %lld\n", t, atomic_load(&seen->samples[t]), live[t]);
        CHECK(atomic_load(&seen->samples[t]) == live[t]);
    }
    char text[64];
    sen_controller_stop_bin_replay(ctrl, address, text, sizeof text);
    CHECK(strcmp(text, "Error: no replay running") == 0 || strcmp(text, "OK") == 0);
}

/* While a replay plays under a registered sensor's address, listing and
 * looking up the sensors leaves the handle (and its callbacks) on the
 * replay; once the replay has ended, the next lookup takes it back to the
 * live sensor. */
typedef struct batches_since {
    stream_seen* seen;
    int from;
} batches_since;

static int five_more_batches(void* arg) {
    batches_since* b = arg;
    return atomic_load(&b->seen->batches) >= b->from + 5;
}

typedef struct lookup_target {
    sen_controller* ctrl;
    const char* address;
} lookup_target;

static int back_on_live_sensor(void* arg) {
    lookup_target* t = arg;
    sen_device device;
    sen_profile_get_device(sen_controller_get_sensor(t->ctrl, t->address), &device);
    return strcmp(device.name, t->address) != 0; /* a replay is named by its id */
}

/* An id is free again once its replay's thread has finished. */
static int replay_id_free(void* arg) {
    lookup_target* t = arg;
    char text[64];
    sen_controller_stop_bin_replay(t->ctrl, t->address, text, sizeof text);
    return strcmp(text, "Error: no replay running") == 0;
}

static void replay_survives_listing(sen_controller* ctrl, sen_profile* handle, const char* address,
                                    const char* capture, stream_seen* seen) {
    lookup_target target = {ctrl, address};
    CHECK(poll_until(replay_id_free, &target, 10000));
    reset_stream_seen(seen);
    CHECK(sen_controller_replay_bin_file(ctrl, capture, address, 1, 0) == handle);
    batches_since since = {seen, 0};
    CHECK(poll_until(five_more_batches, &since, 10000));

    sen_profile* listed[8];
    const size_t count = sen_controller_get_sensors(ctrl, listed, 8);
    CHECK(count >= 1);
    sen_controller_get_connected_sensors(ctrl, NULL, 0);
    CHECK(sen_controller_get_sensor(ctrl, address) == handle);
    CHECK(sen_controller_require_sensor(ctrl, address) == handle);
    sen_device device;
    sen_profile_get_device(handle, &device);
    CHECK(strcmp(device.name, address) == 0);

    since.from = atomic_load(&seen->batches);
    CHECK(poll_until(five_more_batches, &since, 5000));
    char text[64];
    sen_controller_stop_bin_replay(ctrl, address, text, sizeof text);
    CHECK(strcmp(text, "OK") == 0);
    CHECK(poll_until(back_on_live_sensor, &target, 10000));
}

/* Once the replay under a live sensor's address has ended, requests on the
 * handle it held reach the live sensor again, with no lookup in between. */
static void live_handle_after_replay(sen_controller* ctrl, sen_profile* handle, const char* address) {
    lookup_target target = {ctrl, address};
    CHECK(poll_until(replay_id_free, &target, 10000));
    answer a;
    reset_answer(&a);
    sen_profile_connect(handle, on_bool, &a);
    CHECK(poll_until(answered, &a, 15000));
    if (atomic_load(&a.ok) != 1) fprintf(stderr, "  connect after the replay: %s\n", a.second);
    CHECK(atomic_load(&a.ok) == 1 && sen_profile_get_state(handle) == SEN_STATE_READY);
    reset_answer(&a);
    sen_profile_disconnect(handle, on_bool, &a);
    CHECK(poll_until(answered, &a, 10000));
}

/* An ended replay answers every request once: connect (twice) with its
 * refusal, disconnect with success. */
static void ended_replay_answers(sen_profile* replay) {
    static const struct {
        void (*call)(sen_profile*, sen_bool_result_fn, void*);
        int ok;
        const char* text;
    } requests[] = {
        {sen_profile_connect, 0, "Error: Not supported: a replay cannot connect"},
        {sen_profile_connect, 0, "Error: Not supported: a replay cannot connect"},
        {sen_profile_disconnect, 1, ""},
    };
    for (size_t i = 0; i < sizeof requests / sizeof requests[0]; ++i) {
        answer a;
        reset_answer(&a);
        requests[i].call(replay, on_bool, &a);
        CHECK(poll_until(answered, &a, 5000));
        if (strcmp(a.second, requests[i].text) != 0) fprintf(stderr, "  request %zu: %s\n", i, a.second);
        CHECK(atomic_load(&a.ok) == requests[i].ok && strcmp(a.second, requests[i].text) == 0);
        CHECK(atomic_load(&a.calls) == 1);
    }
}

/* A group whose second file is missing starts the other two; the replay
 * controls answer by id. */
static void replay_group(sen_controller* ctrl, const char* first, const char* third) {
    const char* paths[3] = {first, "no-such-capture.bin", third};
    const char* ids[3] = {"GROUP-1", "GROUP-2", "GROUP-3"};
    sen_profile* out[3];
    CHECK(sen_controller_multi_replay_bin_file(ctrl, paths, ids, 3, 0, 0, out) == 2);
    CHECK(out[0] != NULL && out[1] == NULL && out[2] != NULL);
    static const struct {
        void (*control)(sen_controller*, const char*, char*, size_t);
        const char* id;
        const char* expected;
    } controls[] = {
        {sen_controller_pause_bin_replay, "GROUP-1", "OK"},
        {sen_controller_resume_bin_replay, "GROUP-3", "OK"},
        {sen_controller_stop_bin_replay, "GROUP-1", "OK"},
        {sen_controller_stop_bin_replay, "GROUP-3", "OK"},
        {sen_controller_stop_bin_replay, "GROUP-2", "Error: no replay running"},
        {sen_controller_pause_bin_replay, "nobody", "Error: no replay running"},
    };
    for (size_t i = 0; i < sizeof controls / sizeof controls[0]; ++i) {
        char text[64];
        controls[i].control(ctrl, controls[i].id, text, sizeof text);
        if (strcmp(text, controls[i].expected) != 0) fprintf(stderr, "  %s: %s\n", controls[i].id, text);
        CHECK(strcmp(text, controls[i].expected) == 0);
    }
    for (int i = 0; i < 3; i += 2) CHECK(poll_until(replay_gone, out[i], 5000));
    ended_replay_answers(out[0]);
}

static long file_size(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

static long count_lines(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    long lines = 0;
    for (int c; (c = fgetc(f)) != EOF;) lines += c == '\n';
    fclose(f);
    return lines;
}

static int file_holds(const char* path, const char* text) {
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char line[4096];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) found = strstr(line, text) != NULL;
    fclose(f);
    return found;
}

/* A capture exported to CSV on a worker: the answer names the file, which
 * holds a row per record and per delivered batch; the capture itself can
 * never be the target. */
static void export_csv(sen_controller* ctrl, const char* capture, const char* scratch) {
    char csv[600];
    snprintf(csv, sizeof csv, "%s/capture-0.csv", scratch);
    remove(csv);
    answer a;
    reset_answer(&a);
    sen_controller_parse_bin_to_csv(ctrl, capture, csv, on_text, &a);
    CHECK(poll_until(answered, &a, 60000));
    if (strcmp(a.first, csv) != 0) fprintf(stderr, "  csv export: %s %s\n", a.first, a.second);
    CHECK(strcmp(a.first, csv) == 0 && a.second[0] == '\0');
    CHECK(count_lines(csv) > 100);
    CHECK(file_holds(csv, ",suspend"));

    const long before = file_size(capture);
    reset_answer(&a);
    sen_controller_parse_bin_to_csv(ctrl, capture, capture, on_text, &a);
    CHECK(poll_until(answered, &a, 10000));
    CHECK(strncmp(a.first, "Error: ", 7) == 0);
    CHECK(file_size(capture) == before);
}

/* What a connected, initialised sensor answers when asked: its battery
 * level, and its device information read afresh (the same identity the
 * cached record shows). Automatic reconnection is switched off and on. */
static void connected_sensor_reads(sen_profile* profile, const char* model) {
    answer a;
    reset_answer(&a);
    sen_profile_get_battery_level(profile, 0, on_int, &a);
    CHECK(poll_until(answered, &a, 5000));
    CHECK(atomic_load(&a.value) >= 0 && atomic_load(&a.value) <= 100 && a.second[0] == '\0');

    reset_answer(&a);
    sen_profile_fetch_device_info(profile, 0, on_info, &a);
    CHECK(poll_until(answered, &a, 5000));
    CHECK(!a.first_was_null && a.second[0] == '\0');
    CHECK(a.info.size == 232);
    CHECK(strcmp(a.info.model_number, model) == 0);
    CHECK(a.info.device_name[0] != '\0' && a.info.hardware_revision[0] != '\0');
    CHECK(a.info.firmware_revision[0] != '\0');
    CHECK(a.info.mtu > 0);
    CHECK(strcmp(a.info.backend_name, "winrt") == 0);
    CHECK(a.info.reserved9[0] == 0 && a.info.reserved9[3] == 0);

    sen_profile_set_auto_reconnect(profile, 0);
    sen_profile_set_auto_reconnect(profile, 1);
    CHECK(sen_profile_get_state(profile) == SEN_STATE_READY);
}

/* What a run killed while its sensor streamed leaves at a capture path: a
 * header record never filled in, the records of its session and a last
 * record cut short. Its whole data packets carry a mark the CSV shows.
 * Returns the wall-clock time of its first data record. */
static const unsigned char dead_mark[] = {0xde, 0xad, 0x5e, 0x55, 0x10, 0x17};
enum { kDeadPackets = 12 };

static uint64_t wall_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static void put_record(FILE* f, int type, uint64_t time, const unsigned char* payload, uint32_t length, uint32_t cut) {
    unsigned char head[13];
    head[0] = (unsigned char)type;
    for (int i = 0; i < 8; ++i) head[1 + i] = (unsigned char)(time >> (8 * i));
    for (int i = 0; i < 4; ++i) head[9 + i] = (unsigned char)(length >> (8 * i));
    fwrite(head, 1, sizeof head, f);
    fwrite(payload, 1, length - cut, f);
}

static uint64_t leave_dead_session(const char* path) {
    const uint64_t first = wall_ms() - 8000;
    FILE* f = fopen(path, "wb");
    CHECK(f != NULL);
    if (!f) return 0;
    static const unsigned char zero[16];
    put_record(f, 3, first - 100, zero, sizeof zero, 0);
    put_record(f, 6, first - 100, (const unsigned char*)"connect", 7, 0);
    for (int i = 0; i < kDeadPackets; ++i) put_record(f, 2, first + 100u * i, dead_mark, sizeof dead_mark, 0);
    put_record(f, 2, first + 100u * kDeadPackets, dead_mark, sizeof dead_mark, 5);
    fclose(f);
    return first;
}

static long lines_holding(const char* path, const char* text) {
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[4096];
    long n = 0;
    while (fgets(line, sizeof line, f)) n += strstr(line, text) != NULL;
    fclose(f);
    return n;
}

/* The capture set on a path where a run died mid-write continues it: read
 * through the C interface it spans both sessions, and the CSV holds the
 * dead session's whole packets (before any configuration, raw rows without
 * a device) and then the live session's. */
static void dead_session_read_back(sen_controller* ctrl, const char* capture, const char* address,
                                   uint64_t dead_first, uint64_t live_from, const char* scratch) {
    sen_bin_file_info info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    CHECK(sen_controller_get_bin_file_info(ctrl, capture, &info));
    if (info.first_timestamp_ms != dead_first || info.last_timestamp_ms <= live_from)
        fprintf(stderr, "  continued capture spans %llu..%llu, dead session from %llu, live from %llu\n",
                (unsigned long long)info.first_timestamp_ms, (unsigned long long)info.last_timestamp_ms,
                (unsigned long long)dead_first, (unsigned long long)live_from);
    CHECK(info.first_timestamp_ms == dead_first && info.last_timestamp_ms > live_from);
    CHECK(info.config_found && strcmp(info.address, address) == 0);

    char csv[600];
    snprintf(csv, sizeof csv, "%s/capture-1.csv", scratch);
    answer a;
    reset_answer(&a);
    sen_controller_parse_bin_to_csv(ctrl, capture, csv, on_text, &a);
    CHECK(poll_until(answered, &a, 60000));
    CHECK(strcmp(a.first, csv) == 0);
    CHECK(lines_holding(csv, ",,raw,dead5e551017,") == kDeadPackets);
    char live_raw[64];
    snprintf(live_raw, sizeof live_raw, ",%s,raw,", address);
    CHECK(lines_holding(csv, live_raw) > 100);
}

/* Connected sensors are listed with the handles the application holds. */
static void connected_list_holds(sen_controller* ctrl, sen_profile* const* profiles, size_t count) {
    sen_profile* listed[8] = {NULL};
    const size_t n = sen_controller_get_connected_sensors(ctrl, listed, 8);
    CHECK(n == count);
    CHECK(sen_controller_get_connected_sensors(ctrl, NULL, 0) == n);
    for (size_t i = 0; i < count; ++i) {
        int found = 0;
        for (size_t k = 0; k < n && k < 8; ++k) found |= listed[k] == profiles[i];
        CHECK(found);
    }
}

/* Scan result to streams: two sensors of different models connect,
 * initialise, record a capture each, stream at their rates and stop. */
static void stream_road(sen_controller* ctrl, const char* armband, const char* headband, const char* scratch) {
    static stream_seen seen[2];
    const char* addresses[2] = {armband, headband};
    sen_profile* profiles[2];
    char models[2][32];
    char captures[2][600];
    uint64_t dead_first = 0;
    for (int i = 0; i < 2; ++i) {
        reset_stream_seen(&seen[i]);
        profiles[i] = sen_controller_get_sensor(ctrl, addresses[i]);
        CHECK(profiles[i] != NULL);
        if (!profiles[i]) return;
        sen_profile_callbacks table;
        memset(&table, 0, sizeof table);
        table.size = sizeof table;
        table.on_sensor_data = on_stream;
        table.on_state_changed = on_stream_state;
        sen_profile_set_callbacks(profiles[i], &table, &seen[i]);
        if (!bring_up(profiles[i])) return;
        CHECK(atomic_load(&seen[i].states) > 0);

        sen_device_info info;
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        sen_profile_get_device_info(profiles[i], &info);
        memcpy(models[i], info.model_number, sizeof models[i]);

        snprintf(captures[i], sizeof captures[i], "%s/capture-%d.bin", scratch, i);
        remove(captures[i]);
        /* The headband's capture continues one whose run was killed. */
        if (i == 1) dead_first = leave_dead_session(captures[i]);
        answer a;
        reset_answer(&a);
        sen_profile_set_param(profiles[i], 0, "DEBUG_BLE_DATA_PATH", captures[i], on_text, &a);
        CHECK(poll_until(answered, &a, 5000) && strcmp(a.first, "OK") == 0);
        reset_answer(&a);
        sen_profile_get_param(profiles[i], 0, "DEBUG_BLE_DATA_PATH", on_text, &a);
        CHECK(poll_until(answered, &a, 5000) && strcmp(a.first, captures[i]) == 0);
        connected_sensor_reads(profiles[i], models[i]);
    }
    device_info_by_size(profiles[0]);
    connected_list_holds(ctrl, profiles, 2);

    const double started = seconds_now();
    const uint64_t live_from = wall_ms();
    switch_data(profiles, 2, 1);
    CHECK(sen_profile_has_start_data_notification(profiles[0]));
    CHECK(poll_until(enough_emg, &seen[0], 20000));
    CHECK(poll_until(ten_batches, &seen[1], 5000));
    /* The host suspends: each open capture records it (the CSV shows it). */
    sen_controller_on_suspend(ctrl);
    sen_controller_on_suspend(NULL);
    /* A replay under the id of a streaming sensor is refused. */
    CHECK(sen_controller_replay_bin_file(ctrl, captures[0], addresses[0], 0, 0) == NULL);
    const double streamed = seconds_now() - started;
    switch_data(profiles, 2, 0);
    CHECK(!sen_profile_has_start_data_notification(profiles[0]));

    for (size_t e = 0; e < sizeof expected_streams / sizeof expected_streams[0]; ++e) {
        const struct expected_stream* x = &expected_streams[e];
        const int i = strcmp(models[0], x->model) == 0 ? 0 : strcmp(models[1], x->model) == 0 ? 1 : -1;
        CHECK(i >= 0);
        if (i < 0) continue;
        const long long samples = atomic_load(&seen[i].samples[x->type]);
        if (samples == 0 || atomic_load(&seen[i].rate[x->type]) != x->rate || atomic_load(&seen[i].lost_slots[x->type]))
            fprintf(stderr, "  %s type %d: %lld samples at %d Hz, %d lost\n", x->model, x->type, samples,
                    atomic_load(&seen[i].rate[x->type]), atomic_load(&seen[i].lost_slots[x->type]));
        CHECK(atomic_load(&seen[i].rate[x->type]) == x->rate);
        CHECK(atomic_load(&seen[i].lost_slots[x->type]) == 0);
        /* Never more than the rate allows since the start; at least half of it. */
        CHECK(samples <= (long long)(x->rate * (streamed + 1.0)));
        CHECK(samples >= (long long)(x->rate * (streamed - 1.0) / 2));
        if (x->whole)
            CHECK(samples == atomic_load(&seen[i].last_index[x->type]) - atomic_load(&seen[i].first_index[x->type]) + 1);
    }

    /* Each capture file holds the sensor's configuration and its data (the
     * headband's first header spans the killed session until its own closes). */
    for (int i = 0; i < 2; ++i) {
        sen_bin_file_info info;
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        CHECK(sen_controller_get_bin_file_info(ctrl, captures[i], &info));
        CHECK(info.config_found && strcmp(info.address, addresses[i]) == 0);
        CHECK(info.channel_count > 0 && strcmp(info.device_info.model_number, models[i]) == 0);
        CHECK(info.duration_s > 0.5 && info.last_timestamp_ms > info.first_timestamp_ms);
    }

    for (int i = 0; i < 2; ++i) {
        answer a;
        reset_answer(&a);
        sen_profile_disconnect(profiles[i], on_bool, &a);
        CHECK(poll_until(answered, &a, 10000));
    }
    dead_session_read_back(ctrl, captures[1], addresses[1], dead_first, live_from, scratch);

    replay_into_same_handle(ctrl, profiles[0], addresses[0], captures[0], &seen[0]);
    live_handle_after_replay(ctrl, profiles[0], addresses[0]);
    replay_survives_listing(ctrl, profiles[0], addresses[0], captures[0], &seen[0]);
    replay_group(ctrl, captures[0], captures[1]);
    export_csv(ctrl, captures[0], scratch);
}

/* sen_controller_destroy while four sensors stream into its callbacks,
 * round after round: after destroy returns, none of its callbacks runs. */
static int two_batches_each(void* arg) {
    stream_seen* seen = arg;
    for (int i = 0; i < 4; ++i)
        if (atomic_load(&seen[i].batches) < 2) return 0;
    return 1;
}

static void destroy_while_streaming(char addresses[4][18]) {
    sen_controller* owner = sen_controller_create();
    CHECK(owner != NULL);
    if (!owner) return;
    sen_profile* profiles[4];
    for (int i = 0; i < 4; ++i) {
        profiles[i] = sen_controller_get_sensor(owner, addresses[i]);
        CHECK(profiles[i] != NULL);
        if (!profiles[i] || !bring_up(profiles[i])) return;
    }
    /* Started and later stopped together: one answer, one entry per sensor. */
    answer started;
    reset_answer(&started);
    sen_controller_multi_start_data(owner, profiles, 4, 0, 0, 0, on_multi, &started);
    CHECK(poll_until(answered, &started, 30000));
    CHECK(atomic_load(&started.value) == 4 && atomic_load(&started.ok) == 4);

    static stream_seen rounds[2][4];
    int previous_total = -1;
    for (int round = 0; round < 10; ++round) {
        stream_seen* seen = rounds[round % 2];
        for (int i = 0; i < 4; ++i) reset_stream_seen(&seen[i]);
        sen_controller* ctrl = sen_controller_create();
        CHECK(ctrl != NULL);
        if (!ctrl) break;
        sen_profile_callbacks table;
        memset(&table, 0, sizeof table);
        table.size = sizeof table;
        table.on_sensor_data = on_stream;
        for (int i = 0; i < 4; ++i) sen_profile_set_callbacks(sen_controller_get_sensor(ctrl, addresses[i]), &table, &seen[i]);
        CHECK(poll_until(two_batches_each, seen, 10000));
        /* The previous round's handle is gone: its counts stood still meanwhile. */
        if (previous_total >= 0) {
            int total = 0;
            for (int i = 0; i < 4; ++i) total += atomic_load(&rounds[(round + 1) % 2][i].batches);
            CHECK(total == previous_total);
        }
        sen_controller_destroy(ctrl);
        previous_total = 0;
        for (int i = 0; i < 4; ++i) previous_total += atomic_load(&seen[i].batches);
    }

    answer stopped;
    reset_answer(&stopped);
    sen_profile* with_gaps[6] = {NULL, profiles[3], profiles[2], NULL, profiles[1], profiles[0]};
    sen_controller_multi_stop_data(owner, with_gaps, 6, 0, on_multi, &stopped);
    CHECK(poll_until(answered, &stopped, 30000));
    CHECK(atomic_load(&stopped.value) == 4 && atomic_load(&stopped.ok) == 4);
    CHECK(atomic_load(&stopped.calls) == 1);
    for (int i = 0; i < 4; ++i) CHECK(!sen_profile_has_start_data_notification(profiles[i]));
    for (int i = 0; i < 4; ++i) {
        answer a;
        reset_answer(&a);
        sen_profile_disconnect(profiles[i], on_bool, &a);
        CHECK(poll_until(answered, &a, 10000));
    }
    sen_controller_destroy(owner);
}

/* Addresses reach file names only sanitised: nothing lands outside the log folder. */
static int only_entry(const char* folder, const char* name) {
    DIR* dir = opendir(folder);
    if (!dir) return 0;
    int others = 0, found = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (strcmp(entry->d_name, name) == 0)
            found = 1;
        else
            ++others;
    }
    closedir(dir);
    return found && others == 0;
}

/* A replay's device id is its virtual sensor's address and name: whatever
 * its lines and its run write stays in the log folder. */
static void hostile_replay_ids(sen_controller* ctrl, const char* capture) {
    const char* ids[] = {"../x", "a/b"};
    for (size_t i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
        sen_profile* replay = sen_controller_replay_bin_file(ctrl, capture, ids[i], 0, 5000);
        CHECK(replay != NULL);
        if (!replay) continue;
        CHECK(poll_until(replay_ready, replay, 5000)); /* configured, waiting for callbacks */
        sen_profile_log(replay, "a line of a hostile name", NULL);
        char text[64];
        sen_controller_stop_bin_replay(ctrl, ids[i], text, sizeof text);
        CHECK(strcmp(text, "OK") == 0);
        CHECK(poll_until(replay_gone, replay, 5000));
    }
}

static void hostile_addresses(sen_controller* ctrl, const char* home, const char* capture) {
    hostile_replay_ids(ctrl, capture);
    sen_profile* profile = sen_controller_require_sensor(ctrl, "../x");
    CHECK(profile != NULL);
    sen_profile_log(profile, "a line for a hostile key", NULL);
    sen_profile* slashed = sen_controller_require_sensor(ctrl, "a/b");
    CHECK(slashed != NULL);
    sen_profile_log(slashed, "another", "W");
    sen_controller_log(ctrl, "controller line", NULL);
    sen_terminate(); /* drains the log writer */
    sen_terminate(); /* a second call does nothing */

    char documents[600];
    snprintf(documents, sizeof documents, "%s/Documents", home);
    CHECK(only_entry(home, "Documents"));
    CHECK(only_entry(documents, "trivoxlog"));
    char logs[700];
    snprintf(logs, sizeof logs, "%s/trivoxlog", documents);
    DIR* dir = opendir(logs);
    CHECK(dir != NULL);
    int guard_logged = 0;
    if (dir) {
        struct dirent* entry;
        while ((entry = readdir(dir)) != NULL) {
            if (entry->d_name[0] == '.') continue;
            char path[1024];
            snprintf(path, sizeof path, "%s/%s", logs, entry->d_name);
            struct stat st;
            CHECK(stat(path, &st) == 0 && S_ISREG(st.st_mode));
            guard_logged |= file_holds(path, "sdk exception in senGuard: std::bad_alloc");
        }
        closedir(dir);
    }
    if (guard_case_ran) CHECK(guard_logged);
}

/* Without any sensor on the air, scan results still come, as (NULL, 0). */
static int one_list(void* arg) { return atomic_load(&((scan_seen*)arg)->lists) >= 1; }

static void empty_radio(void) {
    sen_controller* ctrl = sen_controller_create();
    CHECK(ctrl != NULL);
    if (!ctrl) return;
    static scan_seen continuous, once;
    sen_controller_callbacks table;
    memset(&table, 0, sizeof table);
    table.size = sizeof table;
    table.on_scan_result = on_scan;
    sen_controller_set_callbacks(ctrl, &table, &continuous);
    CHECK(sen_controller_is_enable(ctrl));
    CHECK(sen_controller_start_scan(ctrl, 500));
    CHECK(sen_controller_stop_scan(ctrl));
    CHECK(poll_until(one_list, &continuous, 5000));
    CHECK(atomic_load(&continuous.empty_lists) == atomic_load(&continuous.lists));

    CHECK(sen_controller_scan_once(ctrl, 300, on_scan, &once));
    CHECK(poll_until(one_list, &once, 5000));
    CHECK(atomic_load(&once.empty_lists) == 1 && atomic_load(&once.lists) == 1);
    CHECK(sen_controller_get_sensors(ctrl, NULL, 0) == 0);
    sen_controller_destroy(ctrl);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: capi_c_tests <scratch folder>\n");
        return 2;
    }
    /* A fresh home per run: the folder checks below see only this run's files. */
    char home[512];
    if (!make_fresh_scratch_home(argv[1], home, sizeof home)) return 2;

    if (argc > 2 && strcmp(argv[2], "no-sensors") == 0) {
        empty_radio();
        sen_terminate();
        remove_tree(home);
        if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
        return failures ? 1 : 0;
    }

    arguments_and_buffers();

    sen_controller* older = sen_controller_create();
    sen_controller* newest = sen_controller_create();
    CHECK(older != NULL && newest != NULL);
    if (older && newest) {
        export_body_guard(newest);
        controller_basics(newest);
        const scan_seen* seen = scanning_and_handles(older, newest);
        const char* armband = NULL;
        const char* headband = NULL;
        char four[4][18];
        const int found = atomic_load(&seen->devices);
        for (int i = 0; i < found && i < 4; ++i) {
            memcpy(four[i], seen->addresses[i], 18);
            if (strncmp(seen->names[i], "Flex", 4) == 0) armband = seen->addresses[i];
            if (strncmp(seen->names[i], "Halo", 4) == 0) headband = seen->addresses[i];
        }
        CHECK(armband != NULL && headband != NULL && found == 4);
        if (armband && headband) stream_road(newest, armband, headband, argv[1]);
        if (found == 4) destroy_while_streaming(four);
        char capture[600];
        snprintf(capture, sizeof capture, "%s/capture-0.bin", argv[1]);
        hostile_addresses(newest, home, capture);
    }
    sen_controller_destroy(older);
    sen_controller_destroy(newest);
    sen_controller_destroy(NULL);
    remove_tree(home);

    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    else printf("all C interface checks passed\n");
    return failures ? 1 : 0;
}
