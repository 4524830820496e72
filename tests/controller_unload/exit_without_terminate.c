/* An application that leaves while four sensors stream, each refreshing its
 * battery every 20 ms and one recording a capture, without calling
 * sen_terminate:
 * - it returns from main, its controller still alive;
 * - it destroys its controller, then returns from main;
 * - it calls exit inside on_sensor_data, on the library's thread;
 * - it calls exit while another of its threads is inside sen_terminate;
 * - it returns from main holding a lock its data callbacks wait for.
 * Exit handlers and destructor functions then run while the library's
 * threads still do, and none of them may run the library's termination: no
 * loop stopped, no thread waited for, no callback called, no capture closed.
 * Built twice: linked with the library (it loads with the program), and
 * loading it with dlopen (SENSOR_LOAD_AT_RUN_TIME); the order of exit
 * handlers and destructor functions differs between the two. Built once more
 * linked after a library of the application's that wraps sen_terminate under
 * the same name (SENSOR_APP_WRAPS_TERMINATE), for the case whose SDK started
 * before main: the library still came with the program. Each case runs
 * in a fresh process of its own (this program exec'd again), one after
 * another, and one more in a child forked from a process that loaded the
 * library and starts using it after the fork. The child says when it
 * leaves, and must then end within 2 s with its own exit code (a sanitizer
 * report changes it) and no sanitizer report on its standard error, call no
 * state callback after it left, and leave its capture unclosed (the header
 * record's times still zero: closing fills them in). Afterwards each
 * capture must read back through the library up to its last whole record.
 * The three sensors asked for no path record temporary captures in a
 * folder of the child's own (its TMPDIR): its exit must remove them, so
 * that nothing is left in that folder once the child has ended. In one case
 * the name of the library's folder for them there is taken before it
 * records, by a link to a folder elsewhere, as another user of a shared
 * temporary folder could take it: the captures are made all the same, in
 * folders beside it, nothing goes through the link, and the exit leaves
 * only the link.
 * argv[1]: a scratch folder, the home of the log files and the captures. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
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

/* The library's functions this program calls. Loaded at run time, each is
 * reached through a pointer the load fills in, called under its own name. */
#define LIBRARY_FUNCTIONS(X)          \
    X(sen_controller_create)          \
    X(sen_controller_destroy)         \
    X(sen_controller_scan_once)       \
    X(sen_controller_require_sensor)  \
    X(sen_profile_set_callbacks)      \
    X(sen_profile_connect)            \
    X(sen_profile_init)               \
    X(sen_profile_set_param)          \
    X(sen_profile_start_data)         \
    X(sen_terminate)                  \
    X(sen_controller_get_bin_file_info) \
    X(sen_controller_parse_bin_to_csv)
#ifdef SENSOR_LOAD_AT_RUN_TIME
#include <dlfcn.h>
#define DECLARE_POINTER(name) static __typeof__(&name) p_##name;
LIBRARY_FUNCTIONS(DECLARE_POINTER)
#define sen_controller_create (*p_sen_controller_create)
#define sen_controller_destroy (*p_sen_controller_destroy)
#define sen_controller_scan_once (*p_sen_controller_scan_once)
#define sen_controller_require_sensor (*p_sen_controller_require_sensor)
#define sen_profile_set_callbacks (*p_sen_profile_set_callbacks)
#define sen_profile_connect (*p_sen_profile_connect)
#define sen_profile_init (*p_sen_profile_init)
#define sen_profile_set_param (*p_sen_profile_set_param)
#define sen_profile_start_data (*p_sen_profile_start_data)
#define sen_terminate (*p_sen_terminate)
#define sen_controller_get_bin_file_info (*p_sen_controller_get_bin_file_info)
#define sen_controller_parse_bin_to_csv (*p_sen_controller_parse_bin_to_csv)
static const char* const kLoading = "loaded with dlopen";
#else
#ifdef SENSOR_APP_WRAPS_TERMINATE
static const char* const kLoading = "linked after the application's own sen_terminate";
/* The application's library whose sen_terminate the program's calls reach. */
int wrapped_terminate_calls(void);
#else
static const char* const kLoading = "linked";
#endif
/* The application's library that may start the SDK before main. */
int sdk_used_before_main(void);
static const char* const kUseBeforeMain = "EXIT_TEST_USE_THE_SDK_BEFORE_MAIN";
#endif

/* Loads the library where this build loads it at run time (once); false,
 * named, when it does not load. */
static int load_library(void) {
#ifdef SENSOR_LOAD_AT_RUN_TIME
    static void* library;
    if (library) return 1;
    library = dlopen(SENSOR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 0;
    }
#define LOOK_UP(name)                                                 \
    p_##name = (__typeof__(p_##name))dlsym(library, #name);           \
    if (!p_##name) {                                                  \
        fprintf(stderr, "dlsym %s: %s\n", #name, dlerror());          \
        return 0;                                                     \
    }
    LIBRARY_FUNCTIONS(LOOK_UP)
#endif
    return 1;
}

#include "../support/CAnswers.h"
#include "../support/CChecks.h"
#include "../support/CChildren.h"
#include "../support/CScratchHome.h"

enum {
    kSensors = 4,
    kExitCode = 42,
    kBatteryRefreshMs = 20,
    kMinBatches = 20,        /* per sensor, before leaving */
    kMinBatteryReadings = 3, /* per sensor: the refresh repeats */
    /* From the moment of leaving to the process's end. */
    kEndLimitMs = 2000,
    kKillLimitMs = 30000,    /* a child still running then is killed */
    kSetupLimitMs = 60000,   /* from the fork to the moment of leaving */
    kStepLimitMs = 15000,    /* one step of a child's set-up */
};
/* ThreadSanitizer's own pause at exit (atexit_sleep_ms, one second), which
 * lets the other threads run on to catch races at exit, comes on top. */
#ifdef __SANITIZE_THREAD__
enum { kSanitizerExitPauseMs = 1000 };
#else
enum { kSanitizerExitPauseMs = 0 };
#endif
static const char* const kSimSensors = "new-armband*2,new-headband*2";

enum leaving {
    RETURN_FROM_MAIN,
    DESTROY_THEN_RETURN,
    EXIT_IN_DATA_CALLBACK,
    EXIT_DURING_TERMINATE,
    RETURN_HOLDING_A_LOCK_DATA_WAITS_FOR,
};
enum process {
    EXECUTED,
    EXECUTED_AFTER_USE_BEFORE_MAIN, /* a library of the program started the SDK before main */
    FORKED,
};
/* The name of the library's folder of temporary captures in the child's
 * TMPDIR, as the library finds it. */
enum folder_name {
    NAME_FREE,
    NAME_TAKEN_BY_A_LINK, /* to a folder outside the TMPDIR */
};

typedef struct test_case {
    enum leaving how;
    enum process process;
    const char* label;
    const char* file_stem; /* names its capture and its standard error in the scratch folder */
    enum folder_name folder_name;
} test_case;

static const test_case cases[] = {
#ifdef SENSOR_APP_WRAPS_TERMINATE
    {RETURN_FROM_MAIN, EXECUTED_AFTER_USE_BEFORE_MAIN,
     "return from main, the SDK started before main, the application's sen_terminate found first",
     "return-after-use-before-main-wrapped", NAME_FREE},
#else
    {RETURN_FROM_MAIN, EXECUTED, "return from main", "return-from-main", NAME_FREE},
    {DESTROY_THEN_RETURN, EXECUTED, "sen_controller_destroy, then return from main", "destroy-then-return",
     NAME_FREE},
    {EXIT_IN_DATA_CALLBACK, EXECUTED, "exit inside on_sensor_data", "exit-in-data-callback", NAME_FREE},
    {EXIT_DURING_TERMINATE, EXECUTED, "exit while another thread is inside sen_terminate", "exit-during-terminate",
     NAME_FREE},
    {RETURN_HOLDING_A_LOCK_DATA_WAITS_FOR, EXECUTED, "return from main holding a lock on_sensor_data waits for",
     "return-holding-lock", NAME_FREE},
#ifndef SENSOR_LOAD_AT_RUN_TIME
    {RETURN_FROM_MAIN, EXECUTED_AFTER_USE_BEFORE_MAIN, "return from main, the SDK started before main",
     "return-after-use-before-main", NAME_FREE},
#endif
    {RETURN_FROM_MAIN, FORKED, "return from main, in a child forked after the library loaded", "forked-return",
     NAME_FREE},
    {RETURN_FROM_MAIN, EXECUTED, "return from main, the name of the folder for temporary captures taken by a link",
     "return-folder-name-taken", NAME_TAKEN_BY_A_LINK},
#endif
};
enum { kCases = sizeof cases / sizeof cases[0] };

/* The application's own termination runs beside the exit in one case: what
 * it does is no sign of a termination at exit. */
static int exit_runs_no_termination_of_its_own(const test_case* c) { return c->how != EXIT_DURING_TERMINATE; }

/* Written on standard error by a state callback that comes after leaving. */
static const char kStateAfterLeaving[] = "STATE CALLBACK AFTER LEAVING";

static const char* scratch;

static void file_in_scratch(char* out, size_t size, const char* stem, const char* extension) {
    snprintf(out, size, "%s/%s.%s", scratch, stem, extension);
}

/* A case's child's temporary folder (its TMPDIR), and the folder of
 * temporary captures the library makes in it. */
static void temp_folder_of(const test_case* c, char* out, size_t size) {
    snprintf(out, size, "%s/%s-tmp", scratch, c->file_stem);
}
static void capture_folder_in(const char* temp, char* out, size_t size) {
    snprintf(out, size, "%s/sensor-capture-%lu", temp, (unsigned long)getuid());
}
/* Where the link that takes that folder's name points: outside the TMPDIR. */
static void link_target_of(const test_case* c, char* out, size_t size) {
    snprintf(out, size, "%s/%s-elsewhere", scratch, c->file_stem);
}

/* ---- the capture format, walked without the library ----
 * Records of {u8 type, u64 LE time, u32 LE length} and a payload: what the
 * library reads back is checked against this walk. */

enum { kRecordHead = 13, kDataRecord = 2, kHeaderRecord = 3, kHeaderPayload = 16 };
static const uint32_t kMaxPayload = 67108864;

typedef struct capture_walk {
    int opened;
    long records;
    long data_records;
    uint64_t last_data_ms; /* time of the last whole data record */
    long tail_bytes;       /* bytes of a record cut short at the end */
    int header_first;      /* the file begins with a header record */
    uint64_t header_times[2]; /* its first and last data time, zero until the capture is closed */
} capture_walk;

static uint64_t le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

static capture_walk walk_capture(const char* path) {
    capture_walk w;
    memset(&w, 0, sizeof w);
    FILE* f = fopen(path, "rb");
    if (!f) return w;
    w.opened = 1;
    long at = 0;
    for (;;) {
        unsigned char head[kRecordHead];
        const size_t got = fread(head, 1, sizeof head, f);
        if (got < sizeof head) {
            w.tail_bytes = (long)got;
            break;
        }
        const uint32_t length = (uint32_t)le(head + 9, 4);
        unsigned char ignored[4096];
        size_t left = length <= kMaxPayload ? length : 0;
        if (at == 0 && head[0] == kHeaderRecord && length == kHeaderPayload) {
            unsigned char times[kHeaderPayload];
            left = 0;
            if (fread(times, 1, sizeof times, f) < sizeof times) left = length;
            w.header_first = left == 0;
            w.header_times[0] = le(times, 8);
            w.header_times[1] = le(times + 8, 8);
        }
        while (left > 0) {
            const size_t step = left < sizeof ignored ? left : sizeof ignored;
            const size_t read = fread(ignored, 1, step, f);
            left -= read;
            if (read < step) break;
        }
        if (length > kMaxPayload || left > 0) {
            fseek(f, 0, SEEK_END);
            w.tail_bytes = ftell(f) - at;
            break;
        }
        at += kRecordHead + (long)length;
        ++w.records;
        if (head[0] == kDataRecord) {
            ++w.data_records;
            w.last_data_ms = le(head + 1, 8);
        }
    }
    fclose(f);
    return w;
}

/* ---- the child: four sensors streaming, then leaving ---- */

typedef struct sensor_seen {
    atomic_long batches;
    atomic_int battery_readings;
} sensor_seen;

static sensor_seen seen[kSensors];
static int leaving_fd = -1;
/* The application keeps its controller where a leak checker finds it: a
 * leak reported at exit is then the library's. */
static sen_controller* ctrl;
static atomic_int leave_from_data; /* the next data batch leaves */
static atomic_int terminate_calling;
static atomic_int left;               /* the moment of leaving has come */
static pthread_mutex_t app_lock = PTHREAD_MUTEX_INITIALIZER;
static atomic_int wait_for_app_lock; /* data callbacks take the application's lock */
static atomic_int waiting_for_app_lock;

/* The parent takes the time when this byte arrives. */
static void say_leaving(void) {
    atomic_store(&left, 1);
    const char byte = 'L';
    while (write(leaving_fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

static void on_data(void* user, sen_profile* profile, const sen_sensor_data* records, size_t count) {
    (void)profile, (void)records, (void)count;
    atomic_fetch_add(&((sensor_seen*)user)->batches, 1);
    if (atomic_load(&leave_from_data) && atomic_exchange(&leave_from_data, 0)) {
        say_leaving();
        exit(kExitCode);
    }
    if (atomic_load(&wait_for_app_lock)) {
        atomic_fetch_add(&waiting_for_app_lock, 1);
        /* Held by main as it returns: this thread waits for good. */
        pthread_mutex_lock(&app_lock);
        pthread_mutex_unlock(&app_lock);
    }
}
/* Termination at exit would end the links, and say so here. */
static void on_state(void* user, sen_profile* profile, int state) {
    (void)user, (void)profile, (void)state;
    if (!atomic_load(&left)) return;
    (void)!write(STDERR_FILENO, kStateAfterLeaving, sizeof kStateAfterLeaving - 1);
    (void)!write(STDERR_FILENO, "\n", 1);
}
static void on_battery(void* user, sen_profile* profile, int level) {
    (void)profile, (void)level;
    atomic_fetch_add(&((sensor_seen*)user)->battery_readings, 1);
}

static atomic_int scan_calls;
static char addresses[kSensors][18];
static size_t found;
static void on_scan_done(void* user, const sen_device* devices, size_t count) {
    (void)user;
    if (atomic_load(&scan_calls) == 0)
        for (size_t i = 0; i < count && found < kSensors; ++i)
            snprintf(addresses[found++], sizeof addresses[0], "%s", devices[i].address);
    atomic_fetch_add(&scan_calls, 1);
}
static int scan_done(void* arg) {
    (void)arg;
    return atomic_load(&scan_calls) > 0;
}

static int all_streaming(void* arg) {
    (void)arg;
    for (int i = 0; i < kSensors; ++i)
        if (atomic_load(&seen[i].batches) < kMinBatches || atomic_load(&seen[i].battery_readings) < kMinBatteryReadings)
            return 0;
    return 1;
}
static int capture_holds_data(void* arg) { return walk_capture(arg).data_records > 0; }
static int count_captures(const char* folder) {
    DIR* dir = opendir(folder);
    if (!dir) return 0;
    int captures = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        const size_t n = strlen(entry->d_name);
        captures += n > 4 && strcmp(entry->d_name + n - 4, ".bin") == 0;
    }
    closedir(dir);
    return captures;
}
/* Where a child's temporary captures are: in the library's folder in its
 * TMPDIR, or, that name taken, in the folders beside it. */
typedef struct temporaries_at {
    const char* temp;   /* the child's TMPDIR */
    const char* folder; /* the library's folder in it */
    int name_taken;
} temporaries_at;
static int count_temporaries(const temporaries_at* at) {
    if (!at->name_taken) return count_captures(at->folder);
    DIR* dir = opendir(at->temp);
    if (!dir) return 0;
    int captures = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        char path[1000];
        snprintf(path, sizeof path, "%s/%s", at->temp, entry->d_name);
        struct stat st;
        /* Real folders only: what the taken name leads to is no capture of ours. */
        if (strcmp(path, at->folder) != 0 && lstat(path, &st) == 0 && S_ISDIR(st.st_mode))
            captures += count_captures(path);
    }
    closedir(dir);
    return captures;
}
/* One temporary capture for each sensor asked for no path. */
static int temporary_captures_made(void* at) { return count_temporaries(at) >= kSensors - 1; }
static int data_waits_for_app_lock(void* arg) {
    (void)arg;
    return atomic_load(&waiting_for_app_lock) > 0;
}
static int terminate_entered(void* arg) {
    (void)arg;
    return atomic_load(&terminate_calling);
}
static int never(void* arg) {
    (void)arg;
    return 0;
}

/* One request's answer within the step's bound; false, named, otherwise. */
static int answered_ok(answer* a, const char* what, int index) {
    if (!poll_until(answered, a, kStepLimitMs)) {
        fprintf(stderr, "%s of sensor %d: no answer within %d ms\n", what, index, kStepLimitMs);
        return 0;
    }
    if (!atomic_load(&a->ok)) {
        fprintf(stderr, "%s of sensor %d failed: %s\n", what, index, a->text);
        return 0;
    }
    return 1;
}

static void* terminate_sdk(void* arg) {
    (void)arg;
    atomic_store(&terminate_calling, 1);
    sen_terminate();
    return NULL;
}

/* Four sensors scanned, connected, initialised with the battery refresh,
 * the first recording to `capture`, the others to temporary captures at
 * `temporaries`, all streaming; answers the controller, or NULL. */
static sen_controller* start_streaming(const char* capture, const temporaries_at* temporaries) {
    ctrl = sen_controller_create();
    if (!ctrl) {
        fprintf(stderr, "sen_controller_create failed\n");
        return NULL;
    }
    if (!sen_controller_scan_once(ctrl, 1000, on_scan_done, NULL) || !poll_until(scan_done, NULL, kStepLimitMs) ||
        found < kSensors) {
        fprintf(stderr, "the scan found %zu of %d sensors\n", found, kSensors);
        return NULL;
    }
    sen_profile* profiles[kSensors];
    sen_profile_callbacks table;
    memset(&table, 0, sizeof table);
    table.size = sizeof table;
    table.on_sensor_data = on_data;
    table.on_state_changed = on_state;
    table.on_battery_level_changed = on_battery;
    for (int i = 0; i < kSensors; ++i) {
        profiles[i] = sen_controller_require_sensor(ctrl, addresses[i]);
        if (!profiles[i]) {
            fprintf(stderr, "no profile for %s\n", addresses[i]);
            return NULL;
        }
        sen_profile_set_callbacks(profiles[i], &table, &seen[i]);
        answer a;
        reset_answer(&a);
        sen_profile_connect(profiles[i], on_bool, &a);
        if (!answered_ok(&a, "connect", i)) return NULL;
        reset_answer(&a);
        sen_profile_init(profiles[i], 10, kBatteryRefreshMs, 5000, on_bool, &a);
        if (!answered_ok(&a, "init", i)) return NULL;
    }
    answer a;
    reset_answer(&a);
    sen_profile_set_param(profiles[0], 0, "DEBUG_BLE_DATA_PATH", capture, on_text, &a);
    if (!poll_until(answered, &a, kStepLimitMs) || strncmp(a.text, "OK", 2) != 0) {
        fprintf(stderr, "recording refused: %s\n", a.text);
        return NULL;
    }
    for (int i = 0; i < kSensors; ++i) {
        reset_answer(&a);
        sen_profile_start_data(profiles[i], 0, on_bool, &a);
        if (!answered_ok(&a, "start_data", i)) return NULL;
    }
    if (!poll_until(all_streaming, NULL, kStepLimitMs)) {
        for (int i = 0; i < kSensors; ++i)
            fprintf(stderr, "sensor %d: %ld batches, %d battery readings\n", i, atomic_load(&seen[i].batches),
                    atomic_load(&seen[i].battery_readings));
        fprintf(stderr, "not every sensor streamed and refreshed its battery within %d ms\n", kStepLimitMs);
        return NULL;
    }
    /* The parent reads the capture back: it must hold data before we leave. */
    if (!poll_until(capture_holds_data, (void*)capture, kStepLimitMs)) {
        fprintf(stderr, "the capture %s holds no data record after %d ms\n", capture, kStepLimitMs);
        return NULL;
    }
    /* The parent finds them gone: they must be there before we leave. */
    if (!poll_until(temporary_captures_made, (void*)temporaries, kStepLimitMs)) {
        fprintf(stderr, "%d temporary capture(s) in %s after %d ms, not %d\n", count_temporaries(temporaries),
                temporaries->name_taken ? temporaries->temp : temporaries->folder, kStepLimitMs, kSensors - 1);
        return NULL;
    }
    return ctrl;
}

/* Runs the case up to the moment of leaving, then leaves as it says;
 * answers main's return value where the case returns from main. A set-up
 * that failed ends the process at once: its exit must not stand for the
 * case's. */
static int run_child(const test_case* c, int fd) {
    leaving_fd = fd;
    /* Before the library runs here: its reports and the sanitizers' go to the file. */
    char errors[600];
    file_in_scratch(errors, sizeof errors, c->file_stem, "stderr");
    const int err = open(errors, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err >= 0) dup2(err, STDERR_FILENO);
    char capture[600];
    file_in_scratch(capture, sizeof capture, c->file_stem, "bin");
    remove(capture);
    for (int i = 0; i < kSensors; ++i) {
        atomic_init(&seen[i].batches, 0);
        atomic_init(&seen[i].battery_readings, 0);
    }
    /* Read when a capture is made, so set before the library records here. */
    char temp[600], temporaries[700];
    temp_folder_of(c, temp, sizeof temp);
    capture_folder_in(temp, temporaries, sizeof temporaries);
    remove_tree(temp);
    if (mkdir(temp, 0700) != 0 || setenv("TMPDIR", temp, 1) != 0) {
        perror(temp);
        fflush(NULL);
        _exit(1);
    }
    if (c->folder_name == NAME_TAKEN_BY_A_LINK) {
        char elsewhere[600];
        link_target_of(c, elsewhere, sizeof elsewhere);
        remove_tree(elsewhere);
        if (mkdir(elsewhere, 0700) != 0 || symlink(elsewhere, temporaries) != 0) {
            perror(elsewhere);
            fflush(NULL);
            _exit(1);
        }
    }
    const temporaries_at at = {temp, temporaries, c->folder_name != NAME_FREE};
    if (!load_library() || !start_streaming(capture, &at)) {
        fflush(NULL);
        _exit(1);
    }
    switch (c->how) {
    case RETURN_FROM_MAIN:
        say_leaving();
        return kExitCode;
    case DESTROY_THEN_RETURN:
        sen_controller_destroy(ctrl);
        say_leaving();
        return kExitCode;
    case EXIT_IN_DATA_CALLBACK:
        atomic_store(&leave_from_data, 1);
        poll_until(never, NULL, kStepLimitMs);
        fprintf(stderr, "no data batch came within %d ms to leave from\n", kStepLimitMs);
        break;
    case RETURN_HOLDING_A_LOCK_DATA_WAITS_FOR:
        pthread_mutex_lock(&app_lock);
        atomic_store(&wait_for_app_lock, 1);
        if (!poll_until(data_waits_for_app_lock, NULL, kStepLimitMs)) {
            fprintf(stderr, "no data callback came within %d ms to wait for the lock\n", kStepLimitMs);
            break;
        }
        say_leaving();
        return kExitCode;
    case EXIT_DURING_TERMINATE: {
        pthread_t terminator;
        if (pthread_create(&terminator, NULL, terminate_sdk, NULL) != 0) break;
        /* Detached: whether or not its call returns before the exit, the
         * thread is no leak of ours. */
        pthread_detach(terminator);
        if (!poll_until(terminate_entered, NULL, kStepLimitMs)) break;
        say_leaving();
        exit(kExitCode);
    }
    }
    fflush(NULL);
    _exit(1);
}

/* ---- the parent: one case at a time ---- */

/* Prints a child's standard error (bounded), for a failure's report. */
static void print_file(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return;
    char buffer[4096];
    size_t total = 0, n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0 && total < 65536) {
        fwrite(buffer, 1, n, stderr);
        total += n;
    }
    if (n > 0) fprintf(stderr, "\n[... cut after %zu bytes]\n", total);
    fclose(f);
}

static int file_holds(const char* path, const char* text) {
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char* line = NULL;
    size_t capacity = 0;
    int holds = 0;
    while (!holds && getline(&line, &capacity, f) >= 0) holds = strstr(line, text) != NULL;
    free(line);
    fclose(f);
    return holds;
}

static void describe_status(int status, char* out, size_t size) {
    if (WIFEXITED(status))
        snprintf(out, size, "exit %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(out, size, "signal %d", WTERMSIG(status));
    else
        snprintf(out, size, "status 0x%x", status);
}

/* Watches one case's child to its end; answers whether the child reached
 * the moment of leaving (its capture is then worth reading). */
static int watch_child(const test_case* c, pid_t pid, int leaving) {
    char errors[600];
    file_in_scratch(errors, sizeof errors, c->file_stem, "stderr");
    waited child = {pid, 0, 0};
    /* The moment of leaving: the byte, or the end of the pipe when the
     * child ended (or failed) before it left. */
    struct pollfd p = {leaving, POLLIN, 0};
    const double started = now_ms();
    double left_at = -1;
    int heard = 0; /* the byte or the pipe's end came */
    for (;;) {
        const int wait_ms = (int)(started + kSetupLimitMs - now_ms());
        if (wait_ms <= 0) break;
        const int r = poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char byte;
        const ssize_t n = read(leaving, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1) left_at = now_ms();
        heard = 1;
        break;
    }
    close(leaving);
    const int bound_ms = heard ? kKillLimitMs : 0;
    if (!poll_until(reaped, &child, bound_ms)) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &child.status, 0);
        if (left_at >= 0)
            fprintf(stderr, "FAIL: %s: HANG: still running %d s after leaving, killed\n", c->label,
                    kKillLimitMs / 1000);
        else
            fprintf(stderr, "FAIL: %s: did not reach the moment of leaving within %d s, killed\n", c->label,
                    kSetupLimitMs / 1000);
        print_file(errors);
        ++failures;
        return left_at >= 0;
    }
    const double ended_at = now_ms();
    char how[64];
    describe_status(child.status, how, sizeof how);
    if (left_at < 0) {
        fprintf(stderr, "FAIL: %s: the child ended (%s) before it left; its standard error:\n", c->label, how);
        print_file(errors);
        ++failures;
        return 0;
    }
    const long took = (long)(ended_at - left_at);
    printf("%s: ended in %ld ms, %s\n", c->label, took, how);
    fflush(stdout);
    int ok = 1;
    if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != kExitCode) {
        fprintf(stderr, "FAIL: %s: %s, not exit %d\n", c->label, how, kExitCode);
        ok = 0;
    }
    if (took > kEndLimitMs + kSanitizerExitPauseMs) {
        fprintf(stderr, "FAIL: %s: ended %ld ms after leaving, more than %d ms\n", c->label, took,
                kEndLimitMs + kSanitizerExitPauseMs);
        ok = 0;
    }
    if (file_holds(errors, "Sanitizer")) {
        fprintf(stderr, "FAIL: %s: a sanitizer reported\n", c->label);
        ok = 0;
    }
    if (exit_runs_no_termination_of_its_own(c) && file_holds(errors, kStateAfterLeaving)) {
        fprintf(stderr, "FAIL: %s: a state callback came after leaving: the exit ran the library's termination\n",
                c->label);
        ok = 0;
    }
    if (!ok) {
        fprintf(stderr, "---- standard error of %s ----\n", c->label);
        print_file(errors);
        fprintf(stderr, "---- end of %s ----\n", c->label);
        ++failures;
    }
    return 1;
}

/* ---- the captures, read back once every child has ended ---- */

typedef struct csv_rows {
    long raw;
    long parsed;
} csv_rows;

/* Rows by their kind, the third column. */
static csv_rows count_csv_rows(const char* path) {
    csv_rows rows = {0, 0};
    FILE* f = fopen(path, "r");
    if (!f) return rows;
    char* line = NULL;
    size_t capacity = 0;
    while (getline(&line, &capacity, f) >= 0) {
        const char* kind = strchr(line, ',');
        if (kind) kind = strchr(kind + 1, ',');
        if (!kind) continue;
        ++kind;
        if (strncmp(kind, "raw,", 4) == 0) ++rows.raw;
        if (strncmp(kind, "parsed,", 7) == 0) ++rows.parsed;
    }
    free(line);
    fclose(f);
    return rows;
}

static void check_capture(const test_case* c) {
    char capture[600], csv[600];
    file_in_scratch(capture, sizeof capture, c->file_stem, "bin");
    file_in_scratch(csv, sizeof csv, c->file_stem, "csv");
    const int before = failures;
    const capture_walk w = walk_capture(capture);
    CHECK(w.opened && w.data_records > 0);

    sen_bin_file_info info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    CHECK(sen_controller_get_bin_file_info(ctrl, capture, &info));
    CHECK(info.channel_count > 0);
    /* The summary ends where the last whole data record does, a cut tail or not. */
    CHECK(info.last_timestamp_ms == w.last_data_ms);

    remove(csv);
    answer a;
    reset_answer(&a);
    sen_controller_parse_bin_to_csv(ctrl, capture, csv, on_text, &a);
    CHECK(poll_until(answered, &a, 60000));
    const size_t length = strlen(csv);
    CHECK(strncmp(a.text, csv, length) == 0 && strcmp(a.text + length, " ") == 0);
    const csv_rows rows = count_csv_rows(csv);
    /* One raw row per whole data record, and samples parsed from them. */
    CHECK(rows.raw == w.data_records);
    CHECK(rows.parsed > 0);

    printf("%s: capture holds %ld records (%ld data, %ld bytes cut short after them), %ld raw and %ld parsed CSV rows\n",
           c->label, w.records, w.data_records, w.tail_bytes, rows.raw, rows.parsed);
    fflush(stdout);
    if (failures != before)
        fprintf(stderr, "FAIL: %s: the capture does not read back whole (summary ends at %llu, last data record at "
                        "%llu; answer \"%s\")\n",
                c->label, (unsigned long long)info.last_timestamp_ms, (unsigned long long)w.last_data_ms, a.text);
    CHECK(w.header_first);
    /* Closing the capture fills in its header: the exit must leave it open. */
    if (exit_runs_no_termination_of_its_own(c) && (w.header_times[0] != 0 || w.header_times[1] != 0)) {
        fprintf(stderr, "FAIL: %s: the capture was closed at exit (header %llu..%llu): the exit ran the library's "
                        "termination\n",
                c->label, (unsigned long long)w.header_times[0], (unsigned long long)w.header_times[1]);
        ++failures;
    }
}

/* The link that took the folder's name is still the link it was, and
 * nothing went through it; it is removed then, the one thing that may be
 * left. Answers what is wrong, counted as left_below counts. */
static int link_left_alone(const test_case* c, const char* captures) {
    char elsewhere[600], points_to[600];
    link_target_of(c, elsewhere, sizeof elsewhere);
    int wrong = 0;
    struct stat st;
    const ssize_t n = readlink(captures, points_to, sizeof points_to - 1);
    if (n >= 0) points_to[n] = '\0';
    if (lstat(captures, &st) != 0 || !S_ISLNK(st.st_mode) || n < 0 || strcmp(points_to, elsewhere) != 0) {
        fprintf(stderr, "FAIL: %s: %s is no longer the link to %s\n", c->label, captures, elsewhere);
        ++wrong;
    } else {
        unlink(captures);
    }
    char label[300];
    snprintf(label, sizeof label, "FAIL: %s: made through the link that took the folder's name", c->label);
    return wrong + left_below(elsewhere, elsewhere, label);
}

/* The child's exit removed every temporary capture it made. */
static void check_temporaries(const test_case* c) {
    char temp[600], captures[700];
    temp_folder_of(c, temp, sizeof temp);
    capture_folder_in(temp, captures, sizeof captures);
    const int wrong = c->folder_name == NAME_TAKEN_BY_A_LINK ? link_left_alone(c, captures) : 0;
    /* The folder of temporary captures may stay, empty: the library
     * removes it once empty, or it was never made. */
    char label[300];
    snprintf(label, sizeof label, "FAIL: %s: left behind at exit in its temporary folder", c->label);
    const int left = left_below(temp, captures, label);
    if (wrong + left > 0) {
        ++failures;
        return;
    }
    printf("%s: no temporary capture left behind\n", c->label);
    fflush(stdout);
}

/* Starts one case's child: this program again, exec'd, or a fork of this
 * process; answers its pid, or -1. */
static pid_t start_child(const test_case* c, int index, const char* self, int leaving[2]) {
    fflush(NULL);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    close(leaving[0]);
    if (c->process == FORKED) exit(run_child(c, leaving[1])); /* as its return from main would */
    fcntl(leaving[1], F_SETFD, 0); /* kept across the exec */
    char case_arg[16], fd_arg[16];
    snprintf(case_arg, sizeof case_arg, "%d", index);
    snprintf(fd_arg, sizeof fd_arg, "%d", leaving[1]);
    char* const args[] = {(char*)self, (char*)scratch, "--case", case_arg, fd_arg, NULL};
#ifndef SENSOR_LOAD_AT_RUN_TIME
    if (c->process == EXECUTED_AFTER_USE_BEFORE_MAIN) setenv(kUseBeforeMain, "1", 1);
#endif
    execv("/proc/self/exe", args);
    perror("execv");
    _exit(1);
}

int main(int argc, char** argv) {
    if (!use_scratch_home(argc, argv)) return 2;
    scratch = argv[1];
    /* A case's child, exec'd: a process the library has done nothing in. */
    if (argc == 5 && strcmp(argv[2], "--case") == 0) {
        const int index = atoi(argv[3]);
        if (index < 0 || index >= kCases) return 2;
#ifndef SENSOR_LOAD_AT_RUN_TIME
        if (cases[index].process == EXECUTED_AFTER_USE_BEFORE_MAIN && !sdk_used_before_main()) {
            fprintf(stderr, "the SDK was not started before main\n");
            return 1;
        }
#endif
        return run_child(&cases[index], atoi(argv[4])); /* the child's own return from main */
    }
    setenv("TRIVOX_SIM_SENSORS", kSimSensors, 1);
    printf("the library %s\n", kLoading);
    int reached[kCases];
    for (int i = 0; i < kCases; ++i) {
        /* The forked child starts from a process that loaded the library
         * and did nothing with it. */
        if (cases[i].process == FORKED && !load_library()) return 1;
        int leaving[2];
        if (pipe(leaving) != 0) {
            perror("pipe");
            return 1;
        }
        fcntl(leaving[0], F_SETFD, FD_CLOEXEC);
        fcntl(leaving[1], F_SETFD, FD_CLOEXEC);
        const pid_t pid = start_child(&cases[i], i, argv[0], leaving);
        close(leaving[1]);
        if (pid < 0) {
            perror("fork");
            close(leaving[0]);
            return 1;
        }
        reached[i] = watch_child(&cases[i], pid, leaving[0]);
    }
    if (!load_library()) return 1;
    ctrl = sen_controller_create();
    CHECK(ctrl != NULL);
    for (int i = 0; i < kCases; ++i) {
        if (reached[i]) {
            if (ctrl) check_capture(&cases[i]);
            check_temporaries(&cases[i]);
        }
        char temp[600], elsewhere[600];
        temp_folder_of(&cases[i], temp, sizeof temp);
        remove_tree(temp);
        link_target_of(&cases[i], elsewhere, sizeof elsewhere);
        remove_tree(elsewhere);
    }
    sen_controller_destroy(ctrl);
    sen_terminate();
#ifdef SENSOR_APP_WRAPS_TERMINATE
    /* The program's sen_terminate was the wrapper's: the SDK's came second. */
    CHECK(wrapped_terminate_calls() == 1);
#endif
    if (failures) fprintf(stderr, "FAIL: %d failure(s)\n", failures);
    return failures ? 1 : 0;
}
