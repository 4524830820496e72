/* The C interface driven the way an application does: compiled as C, linked
 * only against libsensor.so, over the virtual sensors that
 * TRIVOX_SIM_SENSORS names. argv[1] is a scratch folder used as the home of
 * the log files. */
#include <dirent.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "sensor/sensor.h"

static int failures = 0;

#define CHECK(cond)                                                             \
    do {                                                                        \
        if (!(cond)) {                                                          \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                         \
        }                                                                       \
    } while (0)

/* Bounded poll: the C twin of tests/support/PollUntil.h. */
static int poll_until(int (*condition)(void*), void* arg, int limit_ms) {
    struct timespec step = {0, 1000000};
    for (int waited = 0; waited < limit_ms; ++waited) {
        if (condition(arg)) return 1;
        nanosleep(&step, NULL);
    }
    return condition(arg);
}

/* ---- answers of completion callbacks ---- */

typedef struct answer {
    atomic_int calls;
    atomic_int ok;
    atomic_int value;
    char first[128];
    char second[128];
    int first_was_null;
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
    keep(a->second, message);
    atomic_fetch_add(&a->calls, 1);
}

static void on_multi(void* user, const char* const* addresses, const int* ok, const char* const* messages,
                     size_t count) {
    answer* a = user;
    a->first_was_null = addresses == NULL && ok == NULL && messages == NULL;
    atomic_store(&a->value, (int)count);
    atomic_fetch_add(&a->calls, 1);
}

static int answered(void* arg) { return atomic_load(&((answer*)arg)->calls) > 0; }

/* ---- scan results per controller handle ---- */

typedef struct scan_seen {
    atomic_int lists;
    atomic_int devices;
    char addresses[8][18];
} scan_seen;

static void on_scan(void* user, const sen_device* devices, size_t count) {
    scan_seen* s = user;
    for (size_t i = 0; i < count && i < 8; ++i) memcpy(s->addresses[i], devices[i].address, 18);
    atomic_store(&s->devices, (int)count);
    atomic_fetch_add(&s->lists, 1);
}

static int two_devices(void* arg) { return atomic_load(&((scan_seen*)arg)->devices) >= 2; }

/* ---- profile events ---- */

typedef struct events {
    atomic_int states;
    atomic_int last_state;
    atomic_int batches;
    atomic_int samples_bytes;
} events;

static void on_state(void* user, sen_profile* profile, int state) {
    (void)profile;
    events* e = user;
    atomic_store(&e->last_state, state);
    atomic_fetch_add(&e->states, 1);
}

static void on_data(void* user, sen_profile* profile, const sen_sensor_data* records, size_t count) {
    (void)profile;
    events* e = user;
    for (size_t i = 0; i < count; ++i) atomic_fetch_add(&e->samples_bytes, (int)records[i].samples_bytes);
    atomic_fetch_add(&e->batches, 1);
}

static int ten_batches(void* arg) { return atomic_load(&((events*)arg)->batches) >= 10; }

typedef struct profile_ready {
    sen_profile* profile;
} profile_ready;

static int is_ready(void* arg) { return sen_profile_get_state(((profile_ready*)arg)->profile) == SEN_STATE_READY; }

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

/* Only the newest controller handle hears scan results; profile handles are
 * per address and per controller handle. */
static void scanning_and_handles(sen_controller* older, sen_controller* newest, char address[18]) {
    static scan_seen seen_older, seen_newest;
    sen_controller_callbacks table;
    memset(&table, 0, sizeof table);
    table.size = sizeof table;
    table.on_scan_result = on_scan;
    sen_controller_set_callbacks(older, &table, &seen_older);
    sen_controller_set_callbacks(newest, &table, &seen_newest);

    CHECK(sen_controller_is_enable(newest));
    CHECK(sen_controller_start_scan(newest, 2000));
    CHECK(poll_until(two_devices, &seen_newest, 10000));
    CHECK(sen_controller_stop_scan(newest));
    CHECK(atomic_load(&seen_older.lists) == 0);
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
}

/* Connect and initialise; stream where the core streams already. */
static void connect_and_stream(sen_controller* ctrl, const char* address) {
    static events seen;
    sen_profile* profile = sen_controller_get_sensor(ctrl, address);
    CHECK(profile != NULL);
    if (!profile) return;

        sen_profile_callbacks table;
    memset(&table, 0, sizeof table);
    table.size = sizeof table;
    table.on_state_changed = on_state;
    table.on_sensor_data = on_data;
    sen_profile_set_callbacks(profile, &table, &seen);

    answer a;
    reset_answer(&a);
    sen_profile_connect(profile, on_bool, &a);
    CHECK(poll_until(answered, &a, 10000) && atomic_load(&a.ok) == 1);
    profile_ready ready = {profile};
    CHECK(poll_until(is_ready, &ready, 10000));
    CHECK(atomic_load(&seen.states) > 0);

    reset_answer(&a);
    sen_profile_init(profile, 10, 60, 5000, on_bool, &a);
    CHECK(poll_until(answered, &a, 15000));
    CHECK(atomic_load(&a.ok) == 1);
    CHECK(sen_profile_has_init(profile));

    /* Device information copied by the caller's size. */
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

    reset_answer(&a);
    sen_profile_start_data(profile, 0, on_bool, &a);
    CHECK(poll_until(answered, &a, 10000));
    if (atomic_load(&a.ok)) {
        CHECK(sen_profile_has_start_data_notification(profile));
        CHECK(poll_until(ten_batches, &seen, 5000));
        CHECK(atomic_load(&seen.samples_bytes) > 0);
        reset_answer(&a);
        sen_profile_stop_data(profile, 0, on_bool, &a);
        CHECK(poll_until(answered, &a, 10000) && atomic_load(&a.ok) == 1);
    } else {
        /* The data switch is not in the core yet: refused with a reason. */
        CHECK(strncmp(a.second, "Error: ", 7) == 0);
    }

    reset_answer(&a);
    sen_profile_disconnect(profile, on_bool, &a);
    CHECK(poll_until(answered, &a, 10000));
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

static void hostile_addresses(sen_controller* ctrl, const char* home) {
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
    if (dir) {
        struct dirent* entry;
        while ((entry = readdir(dir)) != NULL) {
            if (entry->d_name[0] == '.') continue;
            char path[1024];
            snprintf(path, sizeof path, "%s/%s", logs, entry->d_name);
            struct stat st;
            CHECK(stat(path, &st) == 0 && S_ISREG(st.st_mode));
        }
        closedir(dir);
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: capi_c_tests <scratch folder>\n");
        return 2;
    }
    /* A fresh home per run: the folder checks below see only this run's files. */
    mkdir(argv[1], 0700);
    char home[512];
    snprintf(home, sizeof home, "%s/homeXXXXXX", argv[1]);
    if (!mkdtemp(home)) return 2;
    setenv("USERPROFILE", home, 1);

    arguments_and_buffers();

    sen_controller* older = sen_controller_create();
    sen_controller* newest = sen_controller_create();
    CHECK(older != NULL && newest != NULL);
    if (older && newest) {
        char address[18] = {0};
        controller_basics(newest);
        scanning_and_handles(older, newest, address);
        if (address[0]) connect_and_stream(newest, address);
        hostile_addresses(newest, home);
    }
    sen_controller_destroy(older);
    sen_controller_destroy(newest);
    sen_controller_destroy(NULL);

    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    else printf("all C interface checks passed\n");
    return failures ? 1 : 0;
}
