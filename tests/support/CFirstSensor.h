/* The first virtual sensor of a fresh controller, found and brought up, as
 * the C test programs that link libsensor.so start their cases. Include
 * after sensor.h, CAnswers.h and CChecks.h. */
#ifndef SENSOR_TESTS_C_FIRST_SENSOR_H
#define SENSOR_TESTS_C_FIRST_SENSOR_H

#include <stdatomic.h>
#include <string.h>

/* Scans once into `seen` and answers how many sensors it found; a scan
 * that is refused or never answers is a failed check. */
static inline size_t scan_sensors(sen_controller* ctrl, scanned* seen) {
    memset(seen, 0, sizeof *seen);
    atomic_init(&seen->calls, 0);
    CHECK(sen_controller_scan_once(ctrl, 1000, on_scan, seen));
    CHECK(poll_until(scan_answered, seen, 10000));
    return seen->count;
}

/* Scans once and answers the profile of the first sensor found (its address
 * in `address` when not NULL), or NULL with a failed check. */
static inline sen_profile* first_sensor(sen_controller* ctrl, char address[18]) {
    scanned seen;
    CHECK(scan_sensors(ctrl, &seen) > 0);
    if (failures) return NULL;
    if (address) memcpy(address, seen.addresses[0], sizeof seen.addresses[0]);
    sen_profile* profile = sen_controller_require_sensor(ctrl, seen.addresses[0]);
    CHECK(profile != NULL);
    return profile;
}

/* Connects and initialises `profile`; 1 when both succeeded. */
static inline int bring_up(sen_profile* profile) {
    answer a;
    reset_answer(&a);
    sen_profile_connect(profile, on_bool, &a);
    CHECK(poll_until(answered, &a, 10000) && atomic_load(&a.ok));
    reset_answer(&a);
    sen_profile_init(profile, 10, 0, 5000, on_bool, &a);
    CHECK(poll_until(answered, &a, 15000) && atomic_load(&a.ok));
    return failures == 0;
}

#endif
