/* C interface to the virtual sensor firmware, so that a peripheral written in
 * another language (the Python one behind the virtual controller) hosts the
 * same device model. Every call is safe from any thread; no C++ exception
 * crosses it. Byte strings are passed as pointer + length. */
#ifndef SIM_SENSOR_C_H
#define SIM_SENSOR_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sim_sensor sim_sensor;

enum { SIM_CHAR_COMMAND = 0, SIM_CHAR_DATA = 1 };
enum { SIM_EMIT_NOTIFY = 0, SIM_EMIT_LINK_DROP = 1 };
enum { SIM_UUID_SERVICE = 0, SIM_UUID_COMMAND = 1, SIM_UUID_DATA = 2, SIM_UUID_SCAN_SERVICE = 3 };
enum { SIM_TEXT_MODEL_NUMBER = 0, SIM_TEXT_SERIAL_NUMBER = 1, SIM_TEXT_FIRMWARE_REVISION = 2, SIM_TEXT_MANUFACTURER = 3 };

/* model_key: "classic-armband", "classic-duo", "new-headband", "new-armband",
 * "new-patch". NULL for an unknown key. */
sim_sensor* sim_sensor_create(const char* model_key, uint64_t seed);
void sim_sensor_destroy(sim_sensor* sensor);

/* Newline-separated model keys; static storage. */
const char* sim_sensor_model_keys(void);
/* Advertised name, UUID texts; valid while the sensor lives. */
const char* sim_sensor_name(const sim_sensor* sensor);
const char* sim_sensor_uuid(const sim_sensor* sensor, int which);
/* Identity texts of the model (SIM_TEXT_*), for a device information service;
 * NULL for an unknown selector. Valid while the sensor lives. */
const char* sim_sensor_text(const sim_sensor* sensor, int which);
/* Battery level as the host has left it (the "battery" knob, scripted levels). */
int sim_sensor_battery(const sim_sensor* sensor);

void sim_sensor_set_connected(sim_sensor* sensor, int connected);
/* The device ends the link now: a SIM_EMIT_LINK_DROP is queued when connected. */
void sim_sensor_drop_link(sim_sensor* sensor);
/* 0 on success, -1 for a bad argument. */
int sim_sensor_write(sim_sensor* sensor, int characteristic, const uint8_t* data, size_t size);
int sim_sensor_write_uuid(sim_sensor* sensor, const char* uuid, const uint8_t* data, size_t size);
int sim_sensor_subscribe(sim_sensor* sensor, int characteristic, int on);
int sim_sensor_subscribe_uuid(sim_sensor* sensor, const char* uuid, int on);

void sim_sensor_step_ms(sim_sensor* sensor, uint64_t ms);
void sim_sensor_step_us(sim_sensor* sensor, uint64_t us);
uint64_t sim_sensor_now_us(const sim_sensor* sensor);

/* Takes the oldest queued emission. Returns 1 and fills the outputs, 0 when
 * none is queued, or -(needed size) when buffer is too small (the emission
 * stays queued). */
int sim_sensor_next_emission(sim_sensor* sensor, int* kind, int* characteristic, uint64_t* time_us,
                             uint8_t* buffer, size_t capacity, size_t* size);

/* Numeric knobs by name (see sim_sensor_knob_names); 0 on success, -1 unknown. */
int sim_sensor_set_knob(sim_sensor* sensor, const char* name, double value);
const char* sim_sensor_knob_names(void);

/* Per-command reply behaviour; status < 0 keeps the device's own status,
 * echo_code < 0 echoes the request's code. */
int sim_sensor_set_command_reply(sim_sensor* sensor, uint8_t code, int status, uint32_t delay_ms, int no_reply,
                                 int echo_code, int length_delta, int parts, uint32_t part_gap_ms, int times);
void sim_sensor_clear_command_replies(sim_sensor* sensor);
/* Battery levels answered by successive GET_BATTERY_LEVEL commands. */
void sim_sensor_script_battery(sim_sensor* sensor, const int* levels, size_t count);

/* Number of command-characteristic writes received; copies the i-th into
 * buffer like sim_sensor_next_emission (1, or -(needed size)). */
size_t sim_sensor_command_count(const sim_sensor* sensor);
int sim_sensor_command_at(const sim_sensor* sensor, size_t index, uint8_t* buffer, size_t capacity, size_t* size);

#ifdef __cplusplus
}
#endif

#endif
