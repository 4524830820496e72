/* An application that loads the library at run time and calls sen_terminate
 * from inside a callback (a data batch, a state change at a disconnect, a
 * battery request's completion), then unloads the library:
 * - "together": the main thread calls sen_terminate too, as soon as the
 *   callback's call began, and unloads once its own call returned;
 * - "lingering": the main thread unloads once the callback's call returned,
 *   while the callback goes on for half a second in the application's code.
 * Either way the unload returns, the library is gone, and so is every thread
 * it started: none is left to return into unloaded code. Each case runs in
 * a child process of its own, all at once.
 * argv[1]: the library; argv[2]: a scratch folder, the home of the log files. */
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "sensor/sensor.h"

/* The library's functions, looked up after dlopen; the shared helpers below
 * call them by their own names. */
#define SEN_FUNCTIONS(X)                                                                                    \
    X(sen_terminate) X(sen_controller_create) X(sen_controller_scan_once) X(sen_controller_require_sensor) \
    X(sen_profile_set_callbacks) X(sen_profile_connect) X(sen_profile_init) X(sen_profile_start_data)      \
    X(sen_profile_disconnect) X(sen_profile_get_battery_level)
#define DECLARE(name) static __typeof__(name)* p_##name;
SEN_FUNCTIONS(DECLARE)
#define sen_terminate (*p_sen_terminate)
#define sen_controller_create (*p_sen_controller_create)
#define sen_controller_scan_once (*p_sen_controller_scan_once)
#define sen_controller_require_sensor (*p_sen_controller_require_sensor)
#define sen_profile_set_callbacks (*p_sen_profile_set_callbacks)
#define sen_profile_connect (*p_sen_profile_connect)
#define sen_profile_init (*p_sen_profile_init)
#define sen_profile_start_data (*p_sen_profile_start_data)
#define sen_profile_disconnect (*p_sen_profile_disconnect)
#define sen_profile_get_battery_level (*p_sen_profile_get_battery_level)

#include "../support/CChecks.h"
#include "../support/CChildren.h"
#include "../support/CScratchHome.h"
#include "UnloadSupport.h"
#include "../support/CFirstSensor.h"

/* The process-wide logger is made once and never destroyed; unloading the
 * library drops the last pointer to it, which the leak checker would report. */
const char* __asan_default_options(void);
const char* __asan_default_options(void) { return "detect_leaks=0"; }

enum { kLingerMs = 500, kCaseLimitMs = 120000 };

enum trigger { DATA, STATE, COMPLETION };
static const char* const trigger_names[] = {"on_sensor_data", "on_state_changed at a disconnect",
                                            "a battery completion"};
enum mode { TOGETHER, LINGERING };
static const char* const mode_names[] = {"together", "lingering"};

typedef struct test_case {
    const char* model;
    enum trigger trigger;
    enum mode mode;
    char label[96];
} test_case;

static const test_case* the_case;

/* ---- sen_terminate from inside a callback ---- */

static atomic_int callback_began;    /* the callback is about to call sen_terminate */
static atomic_int callback_returned; /* its sen_terminate returned */
static atomic_int callback_done;     /* the callback itself returned */

static void terminate_here(void) {
    static atomic_int once;
    if (atomic_fetch_add(&once, 1) != 0) return;
    atomic_store(&callback_began, 1);
    sen_terminate();
    atomic_store(&callback_returned, 1);
    /* The application's own code goes on; the library must not be unloaded
     * under this thread's feet while it does. */
    if (the_case->mode == LINGERING) sleep_ms(kLingerMs);
    atomic_store(&callback_done, 1);
}

static void on_data(void* user, sen_profile* profile, const sen_sensor_data* records, size_t count) {
    (void)user, (void)profile, (void)records, (void)count;
    if (the_case->trigger == DATA) terminate_here();
}
static void on_state(void* user, sen_profile* profile, int state) {
    (void)user, (void)profile;
    if (the_case->trigger == STATE && state == SEN_STATE_DISCONNECTED) terminate_here();
}
static void on_level(void* user, int value, const char* message) {
    (void)user, (void)value, (void)message;
    terminate_here();
}
static int began(void* arg) {
    (void)arg;
    return atomic_load(&callback_began);
}
static int returned(void* arg) {
    (void)arg;
    return atomic_load(&callback_returned);
}

/* ---- one case ---- */

static int run_case(const char* library_path) {
    const test_case* c = the_case;
    setenv("TRIVOX_SIM_SENSORS", c->model, 1);
    const int before = threads_before_load();

    void* library = load_library(library_path);
    if (!library) return 1;
    SEN_FUNCTIONS(LOOKUP)

    sen_controller* ctrl = sen_controller_create();
    CHECK(ctrl != NULL);
    sen_profile* profile = ctrl ? first_sensor(ctrl, NULL) : NULL;
    if (!profile) return 1;
    sen_profile_callbacks table;
    memset(&table, 0, sizeof table);
    table.size = sizeof table;
    table.on_sensor_data = on_data;
    table.on_state_changed = on_state;
    sen_profile_set_callbacks(profile, &table, NULL);
    if (!bring_up(profile)) return 1;

    answer a;
    reset_answer(&a);
    switch (c->trigger) {
    case DATA: sen_profile_start_data(profile, 0, on_bool, &a); break;
    case STATE: sen_profile_disconnect(profile, on_bool, &a); break;
    case COMPLETION: sen_profile_get_battery_level(profile, 0, on_level, NULL); break;
    }
    if (!poll_until(began, NULL, 15000)) {
        fprintf(stderr, "%s: the callback never came\n", c->label);
        return 1;
    }

    signal(SIGALRM, unload_hung);
    alarm(30);
    if (c->mode == TOGETHER) {
        /* Returns once termination has ended, though another thread runs it. */
        sen_terminate();
    } else if (!poll_until(returned, NULL, 15000)) {
        fprintf(stderr, "%s: sen_terminate inside the callback never returned\n", c->label);
        return 1;
    }
    CHECK(dlclose(library) == 0);
    alarm(0);
    CHECK(dlopen(library_path, RTLD_NOW | RTLD_NOLOAD) == NULL);
    /* The unload waited for the callback's thread, which has left the
     * library's code with the callback's last step. */
    CHECK(atomic_load(&callback_done));

    CHECK(threads_back_to(before, 0, c->label));
    if (!failures) printf("%s: unloaded\n", c->label);
    return failures ? 1 : 0;
}

/* ---- the table ---- */

enum { kMaxCases = 16 };
static test_case cases[kMaxCases];
static int case_count;

static void build_cases(void) {
    static const struct {
        const char* model;
        enum trigger trigger;
    } triggers[] = {{"new-armband", DATA}, {"classic-armband", DATA}, {"new-armband", STATE},
                    {"new-armband", COMPLETION}};
    for (size_t t = 0; t < sizeof triggers / sizeof triggers[0]; ++t)
        for (int m = TOGETHER; m <= LINGERING; ++m) {
            test_case* c = &cases[case_count++];
            c->model = triggers[t].model;
            c->trigger = triggers[t].trigger;
            c->mode = (enum mode)m;
            snprintf(c->label, sizeof c->label, "%s on %s, %s", trigger_names[c->trigger], c->model, mode_names[m]);
        }
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s LIBRARY SCRATCH\n", argv[0]);
        return 2;
    }
    make_scratch_home(argv[2]);
    build_cases();
    pid_t children[kMaxCases];
    const char* labels[kMaxCases];
    fflush(NULL);
    for (int i = 0; i < case_count; ++i) {
        labels[i] = cases[i].label;
        children[i] = fork();
        if (children[i] == 0) {
            the_case = &cases[i];
            const int result = run_case(argv[1]);
            fflush(NULL);
            _exit(result);
        }
    }
    return wait_for_children(children, labels, case_count, kCaseLimitMs) ? 1 : 0;
}
