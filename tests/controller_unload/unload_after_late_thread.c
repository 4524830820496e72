/* An application that loads the library at run time and records a capture
 * onto storage that stops taking data (a FIFO nobody reads), so the
 * capture's flusher thread sits in its write. sen_terminate gives up on that
 * thread after its bound and returns, naming it in the controller log; the
 * application then unloads the library while one of its own threads, half a
 * second later, reads the FIFO to its end. The unload must wait for the
 * flusher: it returns only once the flusher let go of the FIFO, and the
 * process is left with the threads it started with. A flusher let go at
 * termination would return from its write into unmapped code.
 * Runs in a child process, every step bounded.
 * argv[1]: the library; argv[2]: a scratch folder, the home of the log files. */
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "sensor/sensor.h"

/* The library's functions, looked up after dlopen; the shared helpers below
 * call them by their own names. */
#define SEN_FUNCTIONS(X)                                                                                    \
    X(sen_terminate) X(sen_controller_create) X(sen_controller_scan_once) X(sen_controller_require_sensor) \
    X(sen_profile_connect) X(sen_profile_init) X(sen_profile_start_data) X(sen_profile_set_param)
#define DECLARE(name) static __typeof__(name)* p_##name;
SEN_FUNCTIONS(DECLARE)
#define sen_terminate (*p_sen_terminate)
#define sen_controller_create (*p_sen_controller_create)
#define sen_controller_scan_once (*p_sen_controller_scan_once)
#define sen_controller_require_sensor (*p_sen_controller_require_sensor)
#define sen_profile_connect (*p_sen_profile_connect)
#define sen_profile_init (*p_sen_profile_init)
#define sen_profile_start_data (*p_sen_profile_start_data)
#define sen_profile_set_param (*p_sen_profile_set_param)

#include "../support/CChecks.h"
#include "../support/CChildren.h"
#include "../support/CScratchHome.h"
#include "UnloadSupport.h"
#include "../support/CFirstSensor.h"

/* The drainer's head start for an unload that does not wait: one that
 * returns at once has returned long before the FIFO moves. */
enum { kDrainDelayMs = 500, kPipeBytes = 4096, kCaseLimitMs = 150000 };

static const char kFlusherName[] = "sen-bin-flusher";
static const char kLeftRunning[] = "thread did not end at termination, left running: sen-bin-flusher";

static char home[512], fifo_path[600];
static int reader = -1; /* the FIFO's read end, non-blocking */

/* ---- the stalled storage ---- */

static int pending_bytes(void) {
    int n = 0;
    return ioctl(reader, FIONREAD, &n) == 0 ? n : -1;
}

/* Reads what the FIFO holds now; the bytes read, -1 at its end (no writer
 * left and nothing held). */
static long read_available(void) {
    static char sink[1 << 16];
    long total = 0;
    for (;;) {
        const ssize_t r = read(reader, sink, sizeof sink);
        if (r > 0) {
            total += r;
            continue;
        }
        if (r == 0) return total > 0 ? total : -1;
        return total; /* EAGAIN: a writer holds it, nothing more now */
    }
}

/* No writer holds the FIFO open any more (the flusher's file is closed). */
static int writer_gone(void) {
    struct pollfd p = {reader, POLLIN, 0};
    return poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) != 0;
}

/* The thread id of the capture's flusher, 0 when there is none. */
static long flusher_tid(void) {
    long tid = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 0;
    for (struct dirent* entry; (entry = readdir(dir)) != NULL && tid == 0;) {
        if (entry->d_name[0] == '.') continue;
        char path[300], name[64] = "";
        snprintf(path, sizeof path, "/proc/self/task/%s/comm", entry->d_name);
        FILE* f = fopen(path, "r");
        if (!f) continue;
        if (fgets(name, sizeof name, f)) name[strcspn(name, "\n")] = 0;
        fclose(f);
        if (strcmp(name, kFlusherName) == 0) tid = atol(entry->d_name);
    }
    closedir(dir);
    return tid;
}

/* The flusher sleeps inside a write: the system names the call a thread
 * waits in ("running" while it runs). */
static int flusher_stalled(void* arg) {
    (void)arg;
    const long tid = flusher_tid();
    if (tid == 0 || pending_bytes() <= 0) return 0;
    char path[64], line[128] = "";
    snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", tid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    const int read_ok = fgets(line, sizeof line, f) != NULL;
    fclose(f);
    char* end = line;
    const long call = read_ok ? strtol(line, &end, 10) : -1;
    return end != line && call == SYS_write;
}

/* ---- the application's drainer ---- */

static atomic_long drained;   /* bytes the drainer read */
static atomic_int reached_end; /* it read the FIFO to its end */

static void* drain(void* arg) {
    (void)arg;
    sleep_ms(kDrainDelayMs);
    const double deadline = now_ms() + 30000;
    while (now_ms() < deadline) {
        const long got = read_available();
        if (got < 0) {
            atomic_store(&reached_end, 1);
            return NULL;
        }
        atomic_fetch_add(&drained, got);
        struct pollfd p = {reader, POLLIN, 0};
        poll(&p, 1, 10);
    }
    return NULL;
}

static int drain_ended(void* arg) {
    (void)arg;
    return atomic_load(&reached_end);
}

/* ---- set-up: a sensor that records to the FIFO ---- */

static int set_param_answered(void* arg) {
    /* The capture so far is copied into the new path: the FIFO is read while
     * the answer is awaited, or that copy would wait on it. */
    read_available();
    return answered(arg);
}

static int start_recording(sen_profile* profile) {
    answer a;
    reset_answer(&a);
    sen_profile_set_param(profile, 0, "DEBUG_BLE_DATA_PATH", fifo_path, on_text, &a);
    CHECK(poll_until(set_param_answered, &a, 10000));
    CHECK(strncmp(a.text, "OK", 2) == 0);
    reset_answer(&a);
    sen_profile_start_data(profile, 0, on_bool, &a);
    CHECK(poll_until(answered, &a, 10000) && atomic_load(&a.ok));
    return failures == 0;
}

/* The controller log (one file per run) has a line with `text`. */
static int controller_log_has(const char* text) {
    char folder[600];
    snprintf(folder, sizeof folder, "%s/Documents/trivoxlog", home);
    DIR* dir = opendir(folder);
    if (!dir) return 0;
    int found = 0;
    for (struct dirent* entry; (entry = readdir(dir)) != NULL && !found;) {
        if (strncmp(entry->d_name, "sensor_controller_log_", 22) != 0) continue;
        char path[1200], line[1024];
        snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
        FILE* f = fopen(path, "r");
        if (!f) continue;
        while (!found && fgets(line, sizeof line, f)) found = strstr(line, text) != NULL;
        fclose(f);
    }
    closedir(dir);
    return found;
}

static void terminate_hung(int signal) {
    (void)signal;
    static const char text[] = "HANG: sen_terminate did not return while the capture's flusher was stuck\n";
    (void)!write(2, text, sizeof text - 1);
    _exit(3);
}

/* ---- the case, in a child process ---- */

static int run_case(const char* library_path) {
    /* The flusher writes into the FIFO after its reader may have closed it. */
    signal(SIGPIPE, SIG_IGN);
    setenv("TRIVOX_SIM_SENSORS", "new-armband", 1);
    unlink(fifo_path);
    CHECK(mkfifo(fifo_path, 0600) == 0);
    reader = open(fifo_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    CHECK(reader >= 0);
    if (reader < 0) return 1;
    /* A small buffer fills within a few batches. */
    CHECK(fcntl(reader, F_SETPIPE_SZ, kPipeBytes) >= kPipeBytes);
    const int before = threads_before_load();

    void* library = load_library(library_path);
    if (!library) return 1;
    SEN_FUNCTIONS(LOOKUP)
    sen_controller* ctrl = sen_controller_create();
    CHECK(ctrl != NULL);
    sen_profile* profile = ctrl ? first_sensor(ctrl, NULL) : NULL;
    if (!profile || !bring_up(profile) || !start_recording(profile)) return 1;
    if (!poll_until(flusher_stalled, NULL, 15000)) {
        fprintf(stderr, "the capture's flusher never stalled in its write (%d bytes in the FIFO)\n",
                pending_bytes());
        return 1;
    }

    /* Termination gives up on the flusher, names it, and returns. */
    signal(SIGALRM, terminate_hung);
    alarm(60);
    sen_terminate();
    alarm(0);
    CHECK(flusher_stalled(NULL));
    CHECK(controller_log_has(kLeftRunning));

    pthread_t drainer;
    if (pthread_create(&drainer, NULL, drain, NULL) != 0) {
        fprintf(stderr, "the drainer did not start\n");
        return 1;
    }
    signal(SIGALRM, unload_hung);
    alarm(60);
    CHECK(dlclose(library) == 0);
    /* Looked at before anything else runs here: the FIFO has no writer only
     * if the flusher dropped its file before the unload returned. */
    const int closed_before_return = writer_gone();
    const long drained_before_return = atomic_load(&drained);
    alarm(0);
    if (!closed_before_return || drained_before_return == 0)
        fprintf(stderr, "the unload returned while the flusher still held the FIFO (%ld bytes drained by then)\n",
                drained_before_return);
    CHECK(closed_before_return);
    CHECK(drained_before_return > 0);
    CHECK(dlopen(library_path, RTLD_NOW | RTLD_NOLOAD) == NULL);

    CHECK(poll_until(drain_ended, NULL, 35000));
    if (atomic_load(&reached_end)) pthread_join(drainer, NULL);
    /* A flusher that ran on would crash the process within the linger. */
    CHECK(threads_back_to(before, 300, "after the unload"));
    if (!failures) printf("unloaded after the flusher ended (%ld bytes drained)\n", atomic_load(&drained));
    return failures ? 1 : 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s LIBRARY SCRATCH\n", argv[0]);
        return 2;
    }
    snprintf(home, sizeof home, "%s", argv[2]);
    make_scratch_home(home);
    snprintf(fifo_path, sizeof fifo_path, "%s/stalled.fifo", home);
    /* An earlier run's log would answer the log check. */
    char folder[600];
    snprintf(folder, sizeof folder, "%s/Documents/trivoxlog", home);
    DIR* dir = opendir(folder);
    if (dir) {
        for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
            if (strncmp(entry->d_name, "sensor_controller_log_", 22) != 0) continue;
            char path[1200];
            snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
            unlink(path);
        }
        closedir(dir);
    }

    const char* labels[1] = {"unload after a flusher termination gave up on"};
    fflush(NULL);
    pid_t children[1];
    children[0] = fork();
    if (children[0] == 0) {
        const int result = run_case(argv[1]);
        fflush(NULL);
        _exit(result);
    }
    const int failed = wait_for_children(children, labels, 1, kCaseLimitMs);
    unlink(fifo_path);
    if (!failed) printf("%s: passed\n", labels[0]);
    return failed ? 1 : 0;
}
