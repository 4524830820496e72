/* sen_terminate meeting application code that calls back into the SDK.
 * - A request is in flight when the application's thread terminates, and its
 *   completion calls the controller's lists and lookups and its suspend
 *   function: a connect on sensors of both families, at several moments of
 *   the connection; a function switch on a connected, initialised sensor,
 *   on the wire and in its settle wait.
 * - sen_terminate is called from inside a callback: a data batch, a state
 *   change, a completion.
 * Each request is answered exactly once, sen_terminate returns within its
 * bound wherever it is called from, and the SDK has ended: a request made
 * after it is refused. Each case runs in a child process of
 * its own (termination is once per process), all at the same time; the child
 * names its one virtual sensor in TRIVOX_SIM_SENSORS before the SDK reads it.
 * argv[1] is a scratch folder for the log files. */
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "sensor/sensor.h"

#include "../support/CAnswers.h"
#include "../support/CChecks.h"
#include "../support/CChildren.h"
#include "../support/CFirstSensor.h"
#include "../support/CScratchHome.h"

enum { kTerminateLimitMs = 10000, kCaseLimitMs = 120000 };

/* ---- the cases ---- */

/* The request whose answer is watched. */
enum request { CONNECT, SWITCH, START_DATA, BATTERY, GET_PARAM };
/* Where sen_terminate is called from. */
enum caller { APP_THREAD, DATA_CALLBACK, STATE_CALLBACK, COMPLETION };
static const char* const caller_names[] = {"the application's thread", "on_sensor_data", "on_state_changed",
                                           "a completion"};

typedef struct test_case {
    const char* model;
    enum request request;
    const char* key; /* SWITCH, GET_PARAM */
    const char* value;
    enum caller caller;
    int moment_ms; /* APP_THREAD: terminate this long after the request */
    int state;     /* STATE_CALLBACK: terminate when this state is reported */
    int first_call; /* the completion's calls back in start with this one */
    char label[96];
} test_case;

/* ---- what a completion calls back in ---- */

/* The child's one case, controller and sensor, set before any request. */
static const test_case* the_case;
static sen_controller* the_ctrl;
static char the_address[18];

static const char* const reentry_names[] = {"sen_controller_get_sensors", "sen_controller_get_sensor",
                                            "sen_controller_get_connected_sensors",
                                            "sen_controller_require_sensor", "sen_controller_on_suspend"};
enum { kReentries = sizeof reentry_names / sizeof reentry_names[0] };
/* The call a completion is inside, -1 when none: named when termination hangs. */
static atomic_int inside = -1;

/* Every call of the controller that looks the sensors up, from the case's own
 * first one on, so that each is the first in some case. */
static void call_back_in(void) {
    sen_profile* listed[4];
    for (int i = 0; i < kReentries; ++i) {
        const int call = (the_case->first_call + i) % kReentries;
        atomic_store(&inside, call);
        switch (call) {
        case 0: sen_controller_get_sensors(the_ctrl, listed, 4); break;
        case 1: sen_controller_get_sensor(the_ctrl, the_address); break;
        case 2: sen_controller_get_connected_sensors(the_ctrl, listed, 4); break;
        case 3: sen_controller_require_sensor(the_ctrl, the_address); break;
        default: sen_controller_on_suspend(the_ctrl); break;
        }
    }
    atomic_store(&inside, -1);
}

/* ---- sen_terminate, timed wherever it is called from ---- */

static atomic_int terminate_calls;
static atomic_int terminate_returned;
static atomic_llong terminate_started_us;
static atomic_llong terminate_took_us;
/* Whether the watched answer came while sen_terminate was running. */
static atomic_int answered_during_termination;

static long long now_us(void) { return (long long)(now_ms() * 1000.0); }

static void terminate_timed(void) {
    if (atomic_fetch_add(&terminate_calls, 1) != 0) return;
    const long long started = now_us();
    atomic_store(&terminate_started_us, started);
    sen_terminate();
    atomic_store(&terminate_took_us, now_us() - started);
    atomic_store(&terminate_returned, 1);
}
static int terminated(void* arg) {
    (void)arg;
    return atomic_load(&terminate_returned);
}

/* Ends the child with a report once sen_terminate has run past its bound:
 * the thread that called it may never come back. */
static void* watchdog(void* arg) {
    (void)arg;
    const struct timespec step = {0, 10000000};
    for (;;) {
        const long long started = atomic_load(&terminate_started_us);
        if (started && !atomic_load(&terminate_returned) && now_us() - started > kTerminateLimitMs * 1000LL) {
            const int call = atomic_load(&inside);
            fprintf(stderr, "HANG: %s: sen_terminate from %s has not returned after %d ms%s%s\n", the_case->label,
                    caller_names[the_case->caller], kTerminateLimitMs,
                    call >= 0 ? "; a completion is stuck in " : "", call >= 0 ? reentry_names[call] : "");
            fflush(NULL);
            _exit(1);
        }
        nanosleep(&step, NULL);
    }
    return NULL;
}

/* ---- the watched request's completions ---- */

static answer watched;

static void watched_answered(void) {
    if (atomic_load(&terminate_started_us) && !atomic_load(&terminate_returned))
        atomic_store(&answered_during_termination, 1);
}
/* A completion on the application's side of termination calls back in; one
 * that is the caller of termination terminates and then calls back in. */
static void react(void) {
    if (the_case->caller == COMPLETION) terminate_timed();
    call_back_in();
}
static void watched_bool(void* user, bool ok, const char* message) {
    watched_answered();
    react();
    on_bool(user, ok, message);
}
static void watched_text(void* user, const char* first, const char* second) {
    watched_answered();
    react();
    on_text(user, first, second);
}
static void on_level(void* user, int value, const char* message) {
    answer* a = user;
    atomic_store(&a->ok, value >= 0);
    snprintf(a->text, sizeof a->text, "%d %s", value, message ? message : "");
    atomic_fetch_add(&a->calls, 1);
}
static void watched_int(void* user, int value, const char* message) {
    watched_answered();
    react();
    on_level(user, value, message);
}

/* ---- events that terminate ---- */

static void data_terminates(void* user, sen_profile* profile, const sen_sensor_data* records, size_t count) {
    (void)user, (void)profile, (void)records, (void)count;
    terminate_timed();
}
static void state_terminates(void* user, sen_profile* profile, int state) {
    (void)user, (void)profile;
    if (state == the_case->state) terminate_timed();
}

/* ---- one case ---- */

static void send_watched(sen_profile* profile) {
    const test_case* c = the_case;
    switch (c->request) {
    case CONNECT: sen_profile_connect(profile, watched_bool, &watched); break;
    case SWITCH: sen_profile_set_param(profile, 0, c->key, c->value, watched_text, &watched); break;
    case START_DATA: sen_profile_start_data(profile, 0, watched_bool, &watched); break;
    case BATTERY: sen_profile_get_battery_level(profile, 0, watched_int, &watched); break;
    case GET_PARAM: sen_profile_get_param(profile, 0, c->key, watched_text, &watched); break;
    }
}

/* 0 when sen_terminate returned within its bound and the watched request
 * was answered once. */
static int run_case(const test_case* c) {
    the_case = c;
    setenv("TRIVOX_SIM_SENSORS", c->model, 1);
    pthread_t guard;
    if (pthread_create(&guard, NULL, watchdog, NULL) != 0) return 1;
    pthread_detach(guard);

    the_ctrl = sen_controller_create();
    CHECK(the_ctrl != NULL);
    if (!the_ctrl) return 1;
    sen_profile* profile = first_sensor(the_ctrl, the_address);
    if (!profile) return 1;
    sen_profile_callbacks table;
    memset(&table, 0, sizeof table);
    table.size = sizeof table;
    if (c->caller == DATA_CALLBACK) table.on_sensor_data = data_terminates;
    if (c->caller == STATE_CALLBACK) table.on_state_changed = state_terminates;
    sen_profile_set_callbacks(profile, &table, NULL);
    if (c->request != CONNECT && !bring_up(profile)) return 1;

    reset_answer(&watched);
    send_watched(profile);
    if (c->caller == APP_THREAD) {
        sleep_ms(c->moment_ms);
        terminate_timed();
    } else if (!poll_until(terminated, NULL, 30000)) {
        /* The watchdog reports a call that began and never returned. */
        fprintf(stderr, "%s: %s never called sen_terminate\n", c->label, caller_names[c->caller]);
        return 1;
    }
    if (!poll_until(answered, &watched, 5000)) {
        fprintf(stderr, "%s: never answered\n", c->label);
        return 1;
    }
    /* The SDK has ended wherever it was terminated from: a request made now
     * is refused, once. */
    answer later;
    reset_answer(&later);
    sen_profile_get_battery_level(profile, 0, on_level, &later);
    if (!poll_until(answered, &later, 5000)) {
        fprintf(stderr, "%s: a request after sen_terminate was never answered\n", c->label);
        return 1;
    }
    /* A second answer would come on the heels of the first. */
    sleep_ms(300);
    const int calls = atomic_load(&watched.calls);
    const long long took_ms = atomic_load(&terminate_took_us) / 1000;
    if (calls != 1) {
        fprintf(stderr, "%s: %d answers, last \"%s\"\n", c->label, calls, watched.text);
        return 1;
    }
    if (atomic_load(&later.calls) != 1 || atomic_load(&later.ok)) {
        fprintf(stderr, "%s: a request after sen_terminate: %d answers, last \"%s\"\n", c->label,
                atomic_load(&later.calls), later.text);
        return 1;
    }
    const int text_answer = c->request == SWITCH || c->request == GET_PARAM;
    printf("%s: sen_terminate returned after %lld ms; answered once%s: %s\"%s\"\n", c->label, took_ms,
           atomic_load(&answered_during_termination) ? " during termination" : "",
           text_answer ? "" : atomic_load(&watched.ok) ? "ok " : "failed ", watched.text);
    return 0;
}

/* ---- the table ---- */

enum { kMaxCases = 32 };
static test_case cases[kMaxCases];
static int case_count;

static test_case* add_case(const char* model, enum request request, enum caller caller) {
    test_case* c = &cases[case_count];
    memset(c, 0, sizeof *c);
    c->model = model;
    c->request = request;
    c->caller = caller;
    c->first_call = case_count % kReentries;
    ++case_count;
    return c;
}

static void build_cases(void) {
    /* Both families, both GATT layouts of the classic one. */
    static const char* const models[] = {"classic-armband", "classic-duo", "new-armband", "new-headband"};
    static const int connect_moments[] = {0, 100, 300};
    for (size_t m = 0; m < sizeof models / sizeof models[0]; ++m)
        for (size_t t = 0; t < sizeof connect_moments / sizeof connect_moments[0]; ++t) {
            test_case* c = add_case(models[m], CONNECT, APP_THREAD);
            c->moment_ms = connect_moments[t];
            snprintf(c->label, sizeof c->label, "connect on %s, terminated after %d ms", models[m], c->moment_ms);
        }
    /* At once the command is on the wire; later the reply's settle wait runs. */
    static const struct {
        const char* key;
        const char* value;
    } switches[] = {{"NTF_EMG", "OFF"}, {"NTF_GEST", "ON"}};
    static const int switch_moments[] = {0, 100, 400};
    for (size_t s = 0; s < sizeof switches / sizeof switches[0]; ++s)
        for (size_t t = 0; t < sizeof switch_moments / sizeof switch_moments[0]; ++t) {
            test_case* c = add_case("new-armband", SWITCH, APP_THREAD);
            c->key = switches[s].key;
            c->value = switches[s].value;
            c->moment_ms = switch_moments[t];
            snprintf(c->label, sizeof c->label, "%s=%s on new-armband, terminated after %d ms", c->key, c->value,
                     c->moment_ms);
        }
    /* From inside a data batch of either family, while start_data may still wait. */
    static const char* const streaming[] = {"classic-armband", "new-armband"};
    for (size_t m = 0; m < sizeof streaming / sizeof streaming[0]; ++m) {
        test_case* c = add_case(streaming[m], START_DATA, DATA_CALLBACK);
        snprintf(c->label, sizeof c->label, "start_data on %s, terminated from on_sensor_data", streaming[m]);
    }
    /* From inside a state change while the connect is in flight. */
    static const int states[] = {SEN_STATE_CONNECTING, SEN_STATE_CONNECTED, SEN_STATE_READY};
    for (size_t s = 0; s < sizeof states / sizeof states[0]; ++s) {
        test_case* c = add_case("new-armband", CONNECT, STATE_CALLBACK);
        c->state = states[s];
        snprintf(c->label, sizeof c->label, "connect on new-armband, terminated from on_state_changed(%d)", c->state);
    }
    /* From inside a completion: the profile's loop and the command's reply. */
    test_case* c = add_case("new-armband", GET_PARAM, COMPLETION);
    c->key = "NTF_EMG";
    snprintf(c->label, sizeof c->label, "get_param NTF_EMG on new-armband, terminated from its completion");
    c = add_case("new-armband", BATTERY, COMPLETION);
    snprintf(c->label, sizeof c->label, "battery level on new-armband, terminated from its completion");
}

int main(int argc, char** argv) {
    if (!use_scratch_home(argc, argv)) return 2;
    build_cases();
    pid_t children[kMaxCases];
    fflush(NULL);
    for (int i = 0; i < case_count; ++i) {
        children[i] = fork();
        if (children[i] == 0) {
            /* Ends as an application does, with exit: what termination
             * from a callback could not join on its own thread is the
             * library's to join by then. */
            exit(run_case(&cases[i]));
        }
    }
    const char* labels[kMaxCases];
    for (int i = 0; i < case_count; ++i) labels[i] = cases[i].label;
    const int failed = wait_for_children(children, labels, case_count, kCaseLimitMs);
    return failed ? 1 : 0;
}
