/* Two sensors over a USB dongle road, driven the way an application does:
 * compiled as C and linked only against libsensor.so. The driver
 * (run_over_virtual_dongles.py) starts the virtual dongles program, points
 * TRIVOX_BUMBLE_TRANSPORT at its dongles and names the road in the
 * environment. This program asks for the dongle through BACK_END, scans,
 * connects, initialises and streams both sensors at once, checks that each
 * stream delivers at the rate the sensor reported with no sample lost, stops
 * and disconnects.
 *
 * The driver also gives it a fresh USERPROFILE and reads the road's lines
 * in the log files afterwards.
 *
 * With --leave-while-streaming it leaves instead once both stream: it says
 * so on standard output and returns kLeftCode from main, with no stop, no
 * disconnect, no sen_terminate and its controller alive, as an application
 * may; the driver checks that the process then ends at once with that code.
 *
 *   sensors_over_dongle [--leave-while-streaming] <address> <address>
 */
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "sensor/sensor.h"

#include "../support/CChecks.h"

enum { kSensors = 2, kEeg = 16, kEcg = 17, kStreamSeconds = 2, kLeftCode = 42 };
static int leave_while_streaming;

/* Bytes of the core's batch record and sample slots that the checks read. */
enum { kBatchLostPackets = 24, kBatchSampleRate = 28, kBatchPerChannel = 48 };
enum { kSlotSize = 40, kSlotTime = 0, kSlotIndex = 12, kSlotLost = 32 };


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

/* One stream as delivered; written on the profile's data thread. */
typedef struct stream_seen {
    atomic_llong samples; /* per channel */
    atomic_int rate;      /* as the batches report it */
    atomic_int lost;      /* placeholder slots and lost packets */
    atomic_int out_of_order;
    atomic_int first_index; /* -1 before the first batch */
    atomic_int last_index;
    _Atomic double first_time; /* seconds, the sensor's own sample clock */
    _Atomic double last_time;
} stream_seen;

static void reset_stream(stream_seen* s) {
    atomic_init(&s->samples, 0);
    atomic_init(&s->rate, 0);
    atomic_init(&s->lost, 0);
    atomic_init(&s->out_of_order, 0);
    atomic_init(&s->first_index, -1);
    atomic_init(&s->last_index, -1);
    atomic_init(&s->first_time, 0.0);
    atomic_init(&s->last_time, 0.0);
}

static void take_batch(stream_seen* s, const sen_sensor_data* record) {
    if (!record->batch || !record->samples) return;
    const unsigned char* batch = record->batch;
    const unsigned char* slots = record->samples;
    int32_t per_channel = 0, lost_packets = 0;
    float rate = 0.0f;
    memcpy(&per_channel, batch + kBatchPerChannel, sizeof per_channel);
    memcpy(&lost_packets, batch + kBatchLostPackets, sizeof lost_packets);
    memcpy(&rate, batch + kBatchSampleRate, sizeof rate);
    int low = -1, high = -1, lost = 0;
    double low_time = 0.0, high_time = 0.0;
    for (int64_t k = 0; k < record->samples_bytes / kSlotSize; ++k) {
        const unsigned char* slot = slots + k * kSlotSize;
        int32_t index = 0;
        double time = 0.0;
        memcpy(&index, slot + kSlotIndex, sizeof index);
        memcpy(&time, slot + kSlotTime, sizeof time);
        if (slot[kSlotLost]) ++lost;
        if (low < 0 || index < low) low = index, low_time = time;
        if (index > high) high = index, high_time = time;
    }
    if (low < 0) return;
    if (atomic_load(&s->first_index) < 0) {
        atomic_store(&s->first_index, low);
        atomic_store(&s->first_time, low_time);
    } else if (low != atomic_load(&s->last_index) + 1) {
        atomic_fetch_add(&s->out_of_order, 1);
    }
    atomic_store(&s->last_index, high);
    atomic_store(&s->last_time, high_time);
    atomic_fetch_add(&s->lost, lost + lost_packets);
    atomic_store(&s->rate, (int)rate);
    atomic_fetch_add(&s->samples, per_channel);
}

typedef struct sensor_run {
    char address[18];
    sen_profile* profile;
    atomic_int seen; /* heard in a scan result */
    atomic_int state;
    stream_seen eeg;
    stream_seen ecg;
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
        if (records[i].data_type == kEeg) take_batch(&run->eeg, &records[i]);
        if (records[i].data_type == kEcg) take_batch(&run->ecg, &records[i]);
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
        if (atomic_load(&sensors[s].eeg.samples) == 0 || atomic_load(&sensors[s].ecg.samples) == 0) return 0;
    return 1;
}

/* Each stream has delivered kStreamSeconds of its reported rate. */
static int streamed_enough(void* arg) {
    (void)arg;
    for (int s = 0; s < kSensors; ++s) {
        const sensor_run* run = &sensors[s];
        if (atomic_load(&run->eeg.samples) < (long long)run->info.eeg_sample_rate * kStreamSeconds) return 0;
        if (atomic_load(&run->ecg.samples) < (long long)run->info.ecg_sample_rate * kStreamSeconds) return 0;
    }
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

/* A stream at the rate its sensor reported, with nothing lost or invented
 * on the road: each batch carries the next sample indices, no slot stands
 * for a lost sample, and the sensor's own sample times span the samples at
 * that rate. The machine's speed does not enter. */
static void check_stream(const char* address, const char* name, const stream_seen* seen, int channels, int rate) {
    const long long samples = atomic_load(&seen->samples);
    const int first = atomic_load(&seen->first_index), last = atomic_load(&seen->last_index);
    const double span = atomic_load(&seen->last_time) - atomic_load(&seen->first_time);
    printf("%s %s: %lld samples, indices %d..%d over %.3f s of sample time, %d Hz reported, %d in batches, %d lost\n",
           address, name, samples, first, last, span, rate, atomic_load(&seen->rate), atomic_load(&seen->lost));
    int bad = channels <= 0 || rate <= 0 || samples == 0 || first < 0;
    bad |= atomic_load(&seen->rate) != rate;
    bad |= atomic_load(&seen->lost) != 0 || atomic_load(&seen->out_of_order) != 0;
    bad |= samples != (long long)last - first + 1;
    /* Half a sample of slack for the times' rounding. */
    const double drift = span * rate - (double)(samples - 1);
    if (rate > 0) bad |= drift > 0.5 || drift < -0.5;
    if (bad) {
        fprintf(stderr, "%s %s: stream not whole at its rate (%d batch(es) out of order)\n", address, name,
                atomic_load(&seen->out_of_order));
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

    CHECK(poll_until(streamed_enough, NULL, 60000));
    if (leave_while_streaming) return;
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

    /* Disconnected, the streams are still: what they delivered is whole. */
    for (int s = 0; s < kSensors; ++s) {
        const sensor_run* run = &sensors[s];
        check_stream(run->address, "EEG", &run->eeg, run->info.eeg_channels, run->info.eeg_sample_rate);
        check_stream(run->address, "ECG", &run->ecg, run->info.ecg_channels, run->info.ecg_sample_rate);
    }
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--leave-while-streaming") == 0) {
        leave_while_streaming = 1;
        --argc;
        ++argv;
    }
    if (argc < 1 + kSensors) {
        fprintf(stderr, "usage: sensors_over_dongle [--leave-while-streaming] <address> <address>\n");
        return 2;
    }
    for (int s = 0; s < kSensors; ++s) {
        snprintf(sensors[s].address, sizeof sensors[s].address, "%s", argv[1 + s]);
        atomic_init(&sensors[s].seen, 0);
        atomic_init(&sensors[s].state, -1);
        reset_stream(&sensors[s].eeg);
        reset_stream(&sensors[s].ecg);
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
    if (leave_while_streaming && !failures) {
        printf("leaving while streaming\n");
        fflush(stdout);
        return kLeftCode;
    }
    sen_controller_destroy(ctrl);
    sen_terminate();

    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    else printf("two sensors streamed over the dongle road\n");
    return failures ? 1 : 0;
}
