/* sen_terminate while a stream switch is in flight on a connected,
 * initialised sensor, without destroying the handles first: the request is
 * answered exactly once, with its result or with the text termination gives
 * a profile's requests. The switch's reply arms a settle wait on the
 * profile's loop, which termination stops; terminating at once catches the
 * command on the wire, later moments catch the settle wait.
 * Each case runs in a child process of its own (termination is once per
 * process), all at the same time. argv[1] is a scratch folder for the log
 * files; the virtual sensor comes from TRIVOX_SIM_SENSORS. */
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

static const struct request {
    const char* key;
    const char* value;
} requests[] = {{"NTF_EMG", "OFF"}, {"NTF_GEST", "ON"}};
static const int moments_ms[] = {0, 100, 400};

/* One case: 0 when the request was answered once, as it should be. */
static int run_case(const struct request* request, int moment_ms) {
    sen_controller* ctrl = sen_controller_create();
    CHECK(ctrl != NULL);
    if (!ctrl) return 1;
    sen_profile* profile = first_sensor(ctrl, NULL);
    if (!profile || !bring_up(profile)) return 1;

    static answer switched;
    reset_answer(&switched);
    sen_profile_set_param(profile, 0, request->key, request->value, on_text, &switched);
    sleep_ms(moment_ms);
    sen_terminate();
    if (!poll_until(answered, &switched, 5000)) {
        fprintf(stderr, "%s=%s, terminated after %d ms: never answered\n", request->key, request->value, moment_ms);
        return 1;
    }
    /* A second answer would come on the heels of the first. */
    sleep_ms(300);
    /* Its result ("OK", no detail), or what termination gives a profile's requests. */
    const int calls = atomic_load(&switched.calls);
    const int completed = strcmp(switched.text, "OK ") == 0;
    const int refused = strcmp(switched.text, "Error Error: Connect failed") == 0;
    if (calls != 1 || !(completed || refused)) {
        fprintf(stderr, "%s=%s, terminated after %d ms: %d answer(s), last \"%s\"\n", request->key, request->value,
                moment_ms, calls, switched.text);
        return 1;
    }
    printf("%s=%s, terminated after %d ms: \"%s\"\n", request->key, request->value, moment_ms, switched.text);
    return 0;
}

int main(int argc, char** argv) {
    if (!use_scratch_home(argc, argv)) return 2;
    enum { kRequests = sizeof requests / sizeof requests[0], kMoments = sizeof moments_ms / sizeof moments_ms[0] };
    pid_t children[kRequests * kMoments];
    char names[kRequests * kMoments][48];
    const char* labels[kRequests * kMoments];
    int count = 0;
    fflush(NULL);
    for (int r = 0; r < kRequests; ++r)
        for (int m = 0; m < kMoments; ++m) {
            const pid_t child = fork();
            if (child == 0) {
                const int status = run_case(&requests[r], moments_ms[m]);
                fflush(NULL);
                _exit(status);
            }
            snprintf(names[count], sizeof names[count], "%s=%s, terminated after %d ms", requests[r].key,
                     requests[r].value, moments_ms[m]);
            labels[count] = names[count];
            children[count++] = child;
        }
    const int failed = wait_for_children(children, labels, count, 90000);
    return failed ? 1 : 0;
}
