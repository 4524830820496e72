/* Cases that each need a process of their own (termination is once per
 * process), run side by side: the C test programs fork one child per case
 * and wait for them here, each within one shared deadline. Include after
 * CChecks.h. */
#ifndef SENSOR_TESTS_C_CHILDREN_H
#define SENSOR_TESTS_C_CHILDREN_H

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

/* A child watched to its end with poll_until(reaped, ...). */
typedef struct waited {
    pid_t pid;
    int status;
    int ended;
} waited;

static inline int reaped(void* arg) {
    waited* w = arg;
    if (w->ended) return 1;
    const pid_t r = waitpid(w->pid, &w->status, WNOHANG);
    if (r == w->pid || (r < 0 && errno != EINTR)) w->ended = 1;
    return w->ended;
}

/* Waits for `count` children (a pid below 0 is a fork that failed) for at
 * most `limit_ms` in all, killing and naming those still running then, and
 * answers how many did not exit with 0. labels[i] names child i in the
 * reports. */
static inline int wait_for_children(const pid_t* children, const char* const* labels, int count, int limit_ms) {
    const struct timespec step = {0, 10000000};
    const double deadline = now_ms() + limit_ms;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        if (children[i] < 0) {
            perror("fork");
            ++failed;
            continue;
        }
        int status = 0;
        while (waitpid(children[i], &status, WNOHANG) == 0) {
            if (now_ms() > deadline) {
                kill(children[i], SIGKILL);
                waitpid(children[i], &status, 0);
                fprintf(stderr, "HANG: %s: did not end within %d s\n", labels[i], limit_ms / 1000);
                break;
            }
            nanosleep(&step, NULL);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
                fprintf(stderr, "%s: ended by signal %d\n", labels[i], WTERMSIG(status));
            ++failed;
        }
    }
    if (failed) fprintf(stderr, "%d of %d case(s) failed\n", failed, count);
    return failed;
}

#endif
