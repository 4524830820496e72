/* The SDK from an application's side, in plain C over sensor.h only: scan
 * the simulated radio, connect and initialise every sensor found, record a
 * capture per sensor while streaming for a few seconds with one live line of
 * sample counts, stop, summarise the captures, then replay the first one
 * into a virtual sensor and export it to CSV.
 *
 *   sensor_demo [output folder]     (default: sensor-demo-output)
 *
 * Without TRIVOX_SIM_SENSORS the demo fills the radio with two sensors of
 * different modalities. Exits 1 on any failure. */
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "sensor/sensor.h"

enum { kMaxSensors = 4, kMaxTypes = 32, kStreamSeconds = 4 };
/* With 5 ms polling in wait_answer this bound is at most 3000 polls, and with the 10 ms loops it
   is at most 1500 polls. */
static const int kWaitMs = 15000; /* bound of every wait on the SDK */

/* Bytes of the core's batch record behind sen_sensor_data.batch that the demo reads. */
enum { kBatchLostPackets = 24, kBatchSampleRate = 28, kBatchSamples = 48 };

/* ---- small helpers ---- */

static double now_s(void) {
    /* CLOCK_MONOTONIC is unaffected by wall-clock changes, so differences between two calls are
       true elapsed time. */
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void sleep_ms(int ms) {
    /* Splits milliseconds into seconds and nanoseconds, for example 1250 ms becomes {1,
       250000000}. */
    struct timespec step = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&step, NULL);
}

/* One answer of a completion callback; `done` is set last. */
typedef struct answer {
    /* Set to 1 only after ok and text are written, so a waiter that sees done can read them. */
    atomic_int done;
    int ok;
    char text[256];
} answer;

static void answer_reset(answer* a) {
    memset(a, 0, sizeof *a);
    /* After memset, atomic_init gives `done` a defined atomic value before the answer is handed to
       the SDK. */
    atomic_init(&a->done, 0);
}

static void on_bool(void* user, bool ok, const char* message) {
    answer* a = user;
    a->ok = ok;
    snprintf(a->text, sizeof a->text, "%s", message ? message : "");
    atomic_store(&a->done, 1);
}

static void on_text(void* user, const char* first, const char* second) {
    answer* a = user;
    /* Success means a first text that is present and does not start with "Error". For example
       "Error: busy" gives ok 0, while NULL also gives ok 0 with an empty text. */
    a->ok = first && strncmp(first, "Error", 5) != 0;
    snprintf(a->text, sizeof a->text, "%s%s%s", first ? first : "", second && *second ? " " : "",
             second ? second : "");
    atomic_store(&a->done, 1);
}

static int wait_answer(answer* a) {
    /* Polls every 5 ms. It returns 0 when the bound passes without a completion, and the answer's
       text is then empty. */
    for (int waited = 0; waited < kWaitMs && !atomic_load(&a->done); waited += 5) sleep_ms(5);
    return atomic_load(&a->done);
}

/* ---- what each sensor delivered ---- */

typedef struct sensor_slot {
    sen_profile* profile;
    char name[32];
    char address[18];
    char capture[512];
    /* Indexed by data type. These are written on the SDK's callback thread and read by the main
       thread, hence atomic. */
    atomic_llong samples[kMaxTypes]; /* per-channel samples of each data type */
    atomic_int lost[kMaxTypes];      /* packets the stream reports lost */
    atomic_int rate[kMaxTypes];      /* the stream's sample rate, Hz */
} sensor_slot;

/* Filled by scan in discovery order, so sensors[0] is the first sensor found and the one replayed
   and exported. */
static sensor_slot sensors[kMaxSensors];
static size_t sensor_count = 0;

static const char* type_name(int type) {
    switch (type) {
    case 1: return "ACC";
    case 2: return "GYRO";
    case 4: return "EULER";
    case 5: return "QUAT";
    case 7: return "GESTURE";
    case 8: return "EMG";
    case 13: return "MAG";
    case 16: return "EEG";
    case 17: return "ECG";
    case 18: return "IMPEDANCE";
    case 19: return "IMU";
    case 21: return "BREATH";
    case 23: return "SPO2";
    case 24: return "PPG";
    /* Any type not listed prints as "DATA". */
    default: return "DATA";
    }
}

static void on_data(void* user, sen_profile* profile, const sen_sensor_data* records, size_t count) {
    (void)profile;
    sensor_slot* s = user;
    for (size_t i = 0; i < count; ++i) {
        const int type = records[i].data_type;
        /* Types outside 0..31 and records without a batch are skipped, so the per-type arrays are
           never indexed out of range. */
        if (type < 0 || type >= kMaxTypes || !records[i].batch) continue;
        const unsigned char* batch = records[i].batch;
        int32_t per_channel = 0, lost = 0;
        float rate = 0.0f;
        /* The fields are copied out with memcpy at fixed byte offsets, which reads them whatever
           the batch pointer's alignment. */
        memcpy(&per_channel, batch + kBatchSamples, sizeof per_channel);
        memcpy(&lost, batch + kBatchLostPackets, sizeof lost);
        memcpy(&rate, batch + kBatchSampleRate, sizeof rate);
        /* Samples are summed over calls, while the lost count and rate keep only the latest value,
           truncated to whole Hz. */
        if (records[i].samples_bytes > 0) atomic_fetch_add(&s->samples[type], per_channel);
        atomic_store(&s->lost[type], lost);
        atomic_store(&s->rate[type], (int)rate);
    }
}

static void on_message(void* user, sen_profile* profile, const char* text) {
    (void)profile;
    const sensor_slot* s = user;
    fprintf(stderr, "\n[%s] %s\n", s->name, text ? text : "");
}

/* ---- steps ---- */

typedef struct scan_list {
    atomic_int done;
    size_t count;
    sen_device devices[kMaxSensors];
} scan_list;

static void on_scan(void* user, const sen_device* devices, size_t count) {
    scan_list* list = user;
    /* Keeps at most kMaxSensors devices. Extra devices are ignored, so the copy never exceeds the
       array. */
    list->count = count < kMaxSensors ? count : kMaxSensors;
    if (devices) memcpy(list->devices, devices, list->count * sizeof *devices);
    atomic_store(&list->done, 1);
}

/* Returns 0, so callers can `return fail(...)` or `ok = fail(...)` and report in one step. */
static int fail(const char* step, const char* detail) {
    fprintf(stderr, "\nfailed: %s%s%s\n", step, detail && *detail ? ": " : "", detail ? detail : "");
    return 0;
}

static int scan(sen_controller* ctrl) {
    /* Static, so the list stays valid even if on_scan runs after scan has stopped waiting. */
    static scan_list list;
    atomic_init(&list.done, 0);
    if (!sen_controller_is_enable(ctrl)) return fail("scan", "no Bluetooth adapter");
    if (!sen_controller_scan_once(ctrl, 1500, on_scan, &list)) return fail("scan", "not started");
    for (int waited = 0; waited < kWaitMs && !atomic_load(&list.done); waited += 10) sleep_ms(10);
    if (!atomic_load(&list.done)) return fail("scan", "no answer");
    if (list.count == 0) return fail("scan", "no sensor found");
    for (size_t i = 0; i < list.count; ++i) {
        /* list.count is capped at kMaxSensors and scan runs once, so sensor_count stays within the
           array. */
        sensor_slot* s = &sensors[sensor_count];
        snprintf(s->name, sizeof s->name, "%s", list.devices[i].name);
        snprintf(s->address, sizeof s->address, "%s", list.devices[i].address);
        s->profile = sen_controller_get_sensor(ctrl, s->address);
        /* A sensor whose handle cannot be obtained fails the whole scan step. */
        if (!s->profile) return fail("sensor handle", s->address);
        printf("found   %-18s %s  rssi %d\n", s->name, s->address, list.devices[i].rssi);
        ++sensor_count;
    }
    return 1;
}

/* A capture file name from the address: letters and digits only. */
static void capture_path(const char* folder, const sensor_slot* s, char* out, size_t length) {
    char safe[18];
    size_t n = 0;
    /* Keeps only hex digits, so an address "C0:11:22:33:44:01" gives capture-C01122334401.bin. The
       n + 1 bound leaves room for the terminator. */
    for (const char* c = s->address; *c && n + 1 < sizeof safe; ++c)
        if ((*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'F') || (*c >= 'a' && *c <= 'f')) safe[n++] = *c;
    safe[n] = '\0';
    snprintf(out, length, "%s/capture-%s.bin", folder, safe);
}

static int bring_up(sensor_slot* s, const char* folder) {
    sen_profile_callbacks table;
    memset(&table, 0, sizeof table);
    /* The size field tells the SDK how large a table this caller passes. Zeroed entries are
       callbacks left unset. */
    table.size = sizeof table;
    table.on_sensor_data = on_data;
    table.on_message = on_message;
    /* Callbacks are installed before connecting, so data arriving as soon as the stream starts is
       not missed. */
    sen_profile_set_callbacks(s->profile, &table, s);

    answer a;
    answer_reset(&a);
    sen_profile_connect(s->profile, on_bool, &a);
    /* The connect completion alone is not enough. The state is then polled every 10 ms until READY
       or the bound passes. */
    if (!wait_answer(&a) || !a.ok) return fail("connect", a.text);
    for (int waited = 0; waited < kWaitMs && sen_profile_get_state(s->profile) != SEN_STATE_READY; waited += 10)
        sleep_ms(10);
    if (sen_profile_get_state(s->profile) != SEN_STATE_READY) return fail("connect", "never ready");

    answer_reset(&a);
    sen_profile_init(s->profile, 10, 60, 5000, on_bool, &a);
    if (!wait_answer(&a) || !a.ok) return fail("init", a.text);

    capture_path(folder, s, s->capture, sizeof s->capture);
    remove(s->capture); /* a capture path that exists is appended to */
    answer_reset(&a);
    /* The parameter routes this sensor's raw data into its capture file, which summarise and the
       replay read later. */
    sen_profile_set_param(s->profile, 0, "DEBUG_BLE_DATA_PATH", s->capture, on_text, &a);
    if (!wait_answer(&a) || !a.ok) return fail("capture path", a.text);

    sen_device_info info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    /* Only the device info fields the SDK fills are printed; the rest stay zero from memset. */
    sen_profile_get_device_info(s->profile, &info);
    printf("ready   %-18s model %s, firmware %s\n", s->name, info.model_number, info.firmware_revision);
    return 1;
}

static int switch_data(int on) {
    answer a[kMaxSensors];
    /* All requests are issued before any wait, so the sensors start or stop together rather than
       one after another. */
    for (size_t i = 0; i < sensor_count; ++i) {
        answer_reset(&a[i]);
        if (on)
            sen_profile_start_data(sensors[i].profile, 0, on_bool, &a[i]);
        else
            sen_profile_stop_data(sensors[i].profile, 0, on_bool, &a[i]);
    }
    int ok = 1;
    for (size_t i = 0; i < sensor_count; ++i)
        if (!wait_answer(&a[i]) || !a[i].ok) ok = fail(on ? "start data" : "stop data", a[i].text);
    return ok;
}

static void print_live_line(double elapsed) {
    char line[512];
    int used = snprintf(line, sizeof line, "\r%4.1f s", elapsed);
    for (size_t i = 0; i < sensor_count && used < (int)sizeof line; ++i) {
        /* The address's last byte names the sensor: short enough for one line. */
        used += snprintf(line + used, sizeof line - (size_t)used, "  %s:", sensors[i].address + 15);
        for (int t = 0; t < kMaxTypes && used < (int)sizeof line; ++t) {
            const long long n = atomic_load(&sensors[i].samples[t]);
            /* Only types with samples are listed. The leading \r makes each line overwrite the
               previous one. */
            if (n) used += snprintf(line + used, sizeof line - (size_t)used, " %s %lld", type_name(t), n);
        }
    }
    fputs(line, stdout);
    fflush(stdout);
}

static int stream(double* seconds) {
    printf("streaming for %d s (samples per channel, per sensor and data type):\n", kStreamSeconds);
    /* The start time is taken before the start commands, so the reported seconds include starting
       and stopping. */
    const double start = now_s();
    if (!switch_data(1)) return 0;
    while (now_s() - start < kStreamSeconds) {
        print_live_line(now_s() - start);
        sleep_ms(200);
    }
    /* A final line after the loop shows the counts at the end of streaming, before the newline is
       printed. */
    print_live_line(now_s() - start);
    printf("\n");
    const int ok = switch_data(0);
    *seconds = now_s() - start;
    return ok;
}

static int summarise(sen_controller* ctrl, double seconds) {
    int ok = 1;
    printf("\nsummary (%.1f s of streaming)\n", seconds);
    for (size_t i = 0; i < sensor_count; ++i) {
        sensor_slot* s = &sensors[i];
        printf("%s %s\n", s->name, s->address);
        for (int t = 0; t < kMaxTypes; ++t) {
            const long long n = atomic_load(&s->samples[t]);
            if (!n) continue;
            printf("  %-9s %7lld samples at %4d Hz, %d packets lost\n", type_name(t), n, atomic_load(&s->rate[t]),
                   atomic_load(&s->lost[t]));
        }
        sen_bin_file_info info;
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        /* A capture that cannot be read marks the step failed, but the remaining sensors are still
           summarised. */
        if (!sen_controller_get_bin_file_info(ctrl, s->capture, &info)) {
            ok = fail("capture", s->capture);
            continue;
        }
        printf("  capture %s: %.1f s, %u streams\n", s->capture, info.duration_s, info.channel_count);
    }
    return ok;
}

static long long total_samples(sensor_slot* s) {
    long long n = 0;
    for (int t = 0; t < kMaxTypes; ++t) n += atomic_load(&s->samples[t]);
    return n;
}

/* The first capture played back as fast as possible into a virtual sensor,
 * which delivers its samples the way the live sensor did. */
static int replay_first_capture(sen_controller* ctrl) {
    /* Static because its address is handed to the SDK as callback user data. No on_message is set
       for this slot. */
    static sensor_slot replayed;
    const char* id = "REPLAY-1";
    snprintf(replayed.name, sizeof replayed.name, "%s", id);
    replayed.profile = sen_controller_replay_bin_file(ctrl, sensors[0].capture, id, 0, 0);
    if (!replayed.profile) return fail("replay", sensors[0].capture);
    sen_profile_callbacks table;
    memset(&table, 0, sizeof table);
    table.size = sizeof table;
    table.on_sensor_data = on_data;
    sen_profile_set_callbacks(replayed.profile, &table, &replayed);
    /* Over once samples came and the virtual sensor left the ready state. */
    int ended = 0;
    for (int waited = 0; waited < kWaitMs && !ended; waited += 10) {
        sleep_ms(10);
        /* Both conditions are required, so a virtual sensor that is disconnected before delivering
           anything does not count as finished. */
        ended = total_samples(&replayed) > 0 &&
                sen_profile_get_state(replayed.profile) == SEN_STATE_DISCONNECTED;
    }
    if (!ended) return fail("replay", "did not finish");

    printf("\nreplay of %s into virtual sensor %s\n", sensors[0].capture, id);
    for (int t = 0; t < kMaxTypes; ++t) {
        const long long n = atomic_load(&replayed.samples[t]);
        /* Prints the replayed count beside the live count of the same type, so the two can be
           compared. */
        if (n) printf("  %-9s %7lld samples (live: %lld)\n", type_name(t), n, atomic_load(&sensors[0].samples[t]));
    }
    return 1;
}

/* The first capture as CSV, converted on the SDK's worker thread. */
static int export_csv(sen_controller* ctrl) {
    char csv[512];
    snprintf(csv, sizeof csv, "%s", sensors[0].capture);
    char* dot = strrchr(csv, '.');
    /* The replacement is written only when the suffix has at least four characters, so the five
       bytes of ".csv" and its terminator fit in place. */
    if (dot && strlen(dot) >= 4) strcpy(dot, ".csv"); /* the capture's name, ".bin" -> ".csv" */
    answer a;
    answer_reset(&a);
    sen_controller_parse_bin_to_csv(ctrl, sensors[0].capture, csv, on_text, &a);
    if (!wait_answer(&a) || !a.ok) return fail("CSV export", a.text);
    /* Starting at -1 removes the header line from the count. A header-only file gives 0 and an
       unopenable file gives -1, and both fail. */
    long rows = -1; /* the header is not a row */
    FILE* f = fopen(csv, "r");
    if (f) {
        for (int c; (c = fgetc(f)) != EOF;) rows += c == '\n';
        fclose(f);
    }
    printf("CSV of %s: %s, %ld rows\n", sensors[0].capture, csv, rows);
    return rows > 0 ? 1 : fail("CSV export", "no rows");
}

static void disconnect_all(void) {
    answer a[kMaxSensors];
    for (size_t i = 0; i < sensor_count; ++i) {
        answer_reset(&a[i]);
        sen_profile_disconnect(sensors[i].profile, on_bool, &a[i]);
    }
    /* The results are not checked; each wait is bounded, so shutdown cannot hang. */
    for (size_t i = 0; i < sensor_count; ++i) wait_answer(&a[i]);
}

int main(int argc, char** argv) {
    const char* folder = argc > 1 ? argv[1] : "sensor-demo-output";
    /* An existing folder is accepted; any other mkdir error ends the demo. */
    if (mkdir(folder, 0755) != 0 && errno != EEXIST) {
        perror(folder);
        return 1;
    }
    /* Read when the first controller handle makes the radio. */
    setenv("TRIVOX_SIM_SENSORS", "new-armband,new-headband", 0);

    sen_controller* ctrl = sen_controller_create();
    if (!ctrl) {
        fprintf(stderr, "failed: no controller\n");
        return 1;
    }
    char version[32];
    sen_controller_get_version(ctrl, version, sizeof version);
    printf("sensor SDK %s, C interface %d\n", version, sen_capi_version());

    double seconds = 0.0;
    int ok = scan(ctrl);
    /* Stops at the first sensor that fails to come up. The later steps are skipped through ok. */
    for (size_t i = 0; ok && i < sensor_count; ++i) ok = bring_up(&sensors[i], folder);
    if (ok) ok = stream(&seconds);
    if (ok) ok = summarise(ctrl, seconds);
    /* Runs whatever happened before, so every sensor found is disconnected before replay and
       shutdown. */
    disconnect_all();
    if (ok) ok = replay_first_capture(ctrl);
    if (ok) ok = export_csv(ctrl);

    sen_controller_destroy(ctrl);
    /* Called after the controller is destroyed. */
    sen_terminate();
    printf("%s\n", ok ? "demo finished" : "demo failed");
    return ok ? 0 : 1;
}
