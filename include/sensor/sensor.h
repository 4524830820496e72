/*
 * The C interface of the sensor SDK: 46 `sen_*` functions, two opaque handle
 * kinds, the records the library fills and the callback tables an
 * application installs. Valid C11 and C++.
 *
 * Conventions:
 * - Every function catches every failure inside the library. A missing
 *   handle or required pointer is answered through the function's own result
 *   channel: 0, false, NULL, or a callback called at once on the calling
 *   thread with the text "Error: Invalid arguments".
 * - Texts are NUL-terminated byte strings (UTF-8). A text written into a
 *   caller's buffer takes at most length - 1 bytes plus a NUL; nothing is
 *   written when the buffer is NULL or the length 0.
 * - Records whose size may grow (device information, capture summary,
 *   callback tables) start with a u32 `size`: the caller sets how many bytes
 *   it provides; the library copies min(size, its own size). A record the
 *   library fills is zeroed over all `size` bytes first, so a caller's
 *   larger record reads zero past the library's fields.
 * - Pointers handed to a callback (texts, records, arrays) are valid only
 *   until the callback returns.
 *
 * Threads: any thread may call any function, also from inside a callback.
 * Callbacks run on the library's threads (and, for the immediate answers
 * above, on the calling thread); no lock of the library is held while an
 * application function runs (sensor data included), so a callback may call
 * any function, sen_terminate too. Builds other than release check this
 * rule where every callback is called, and end the process with a message
 * naming the lock if it is ever broken. After sen_controller_destroy neither that
 * controller handle nor its profile handles may be used; their events end,
 * and so do the completion callbacks of requests made through them that are
 * still pending (they are dropped when the library answers them later).
 * destroy waits for the handle's callbacks running on other threads, so none
 * runs once it returns. A callback may destroy its own handle.
 */
#ifndef SENSOR_SENSOR_H
#define SENSOR_SENSOR_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#define SEN_API __declspec(dllimport)
#else
#define SEN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Version of this C interface, as sen_capi_version() returns it. */
#define SEN_CAPI_VERSION 20

/* sen_profile_get_state() results. */
#define SEN_STATE_DISCONNECTED 0
#define SEN_STATE_CONNECTING 1
#define SEN_STATE_CONNECTED 2 /* link up, discovery under way */
#define SEN_STATE_READY 3
#define SEN_STATE_DISCONNECTING 4
#define SEN_STATE_INVALID 5 /* no profile */

typedef struct sen_controller sen_controller;
typedef struct sen_profile sen_profile;

/* A scanned device, 52 bytes. */
typedef struct sen_device {
    char name[32];    /* advertised name */
    char address[18]; /* "AA:BB:CC:DD:EE:FF" */
    int16_t rssi;     /* signal strength of the last advertisement */
} sen_device;

/* A sensor's identity, link figures and stream layout, 232 bytes: the
 * core's record with `size` in front (its bytes 0-143 move up by 4, its two
 * gesture fields move to the end, everything from 148 on keeps its offset).
 * Types and grouping follow the core's record; where a layout table groups
 * the bytes otherwise, the notes below say how. */
typedef struct sen_device_info {
    uint32_t size; /* bytes provided by the caller; 232 in a full record */
    char device_name[32];       /* 4; byte 35 always NUL */
    char model_number[32];      /* 36; byte 67 always NUL */
    char hardware_revision[32]; /* 68; byte 99 always NUL */
    char firmware_revision[32]; /* 100; byte 131 always NUL */
    uint16_t mtu;               /* 132: usable payload per write */
    uint8_t reserved;           /* 134-144: eleven one-byte fields */
    uint8_t emg_gain;
    uint8_t eeg_gain;
    uint8_t ecg_gain;
    uint8_t emg_channels;
    uint8_t eeg_channels;
    uint8_t ecg_channels;
    uint8_t brth_channels;
    uint8_t acc_channels;
    uint8_t gyro_channels;
    uint8_t mag_angle_channels;
    uint8_t reserved2;          /* 145: always 0 */
    /* Rates are the core's u16 values stored as i16 (all below 32768). */
    int16_t emg_sample_rate;    /* 146 */
    int16_t eeg_sample_rate;    /* 148, then ecg 150, brth 152, acc 154, gyro 156 */
    int16_t ecg_sample_rate;
    int16_t brth_sample_rate;
    int16_t acc_sample_rate;
    int16_t gyro_sample_rate;
    /* 158-183: each stream's channel count (u8 and a zero byte) comes before
     * its rate (i16). Read as six 4-byte groups {i16, u8, 0} at 158, 162,
     * 166, 170, 174 and 178, a group pairs one stream's rate with the next
     * stream's channel count: mag_angle rate + imu channels, imu rate +
     * euler channels, ..., spo2 rate + impedance channels; impedance's rate
     * follows at 182. */
    int16_t mag_angle_sample_rate; /* 158 */
    uint8_t imu_channels;          /* 160 */
    uint8_t reserved3;
    int16_t imu_sample_rate;       /* 162 */
    uint8_t euler_channels;        /* 164 */
    uint8_t reserved4;
    int16_t euler_sample_rate;     /* 166 */
    uint8_t quaternion_channels;   /* 168 */
    uint8_t reserved5;
    int16_t quaternion_sample_rate; /* 170 */
    uint8_t ppg_channels;           /* 172 */
    uint8_t reserved6;
    int16_t ppg_sample_rate;        /* 174 */
    uint8_t spo2_channels;          /* 176 */
    uint8_t reserved7;
    int16_t spo2_sample_rate;       /* 178 */
    uint8_t impedance_channels;     /* 180 */
    uint8_t reserved8;
    int16_t impedance_sample_rate;  /* 182 */
    uint16_t emg_max_sample_rate;   /* 184 */
    uint16_t eeg_max_sample_rate;   /* 186 */
    uint32_t ecg_max_sample_rate;   /* 188: the core's u16 and two zero bytes */
    double connection_interval_ms;  /* 192 */
    int32_t connection_latency;     /* 200: signed, -1 until the first report */
    int32_t supervision_timeout;    /* 204: signed, as the core keeps it */
    char backend_name[16];          /* 208; byte 223 always NUL */
    int16_t gesture_channels;       /* 224: the core's u8 (0 or 1) */
    int16_t gesture_sample_rate;    /* 226 */
    uint8_t reserved9[4];           /* 228: always 0 */
} sen_device_info;

/* One stream's batch of samples, handed to on_sensor_data, 32 bytes. `batch`
 * and `samples` belong to the library and are valid only during the call;
 * `samples` holds samples_bytes / 40 slots of 40 bytes. */
typedef struct sen_sensor_data {
    int32_t data_type; /* notification data type code of the stream */
    int32_t base_ms;
    const void* batch;
    const void* samples;
    int64_t samples_bytes;
} sen_sensor_data;

/* One stream entry of a capture file's configuration block, 40 bytes, in
 * the order of the file. The fields keep the file's own types: bytes 24-27
 * hold the stream's data type code as an i32 (not a float), and byte 28 is
 * the stream's slot in the block, not its data type. The entry's last byte
 * in the file (`sample_offset`) sits at 33, before the two u16, so the
 * entry packs without a hole. */
typedef struct sen_bin_channel_info {
    double sample_rate;          /* 0 */
    double scale;                /* 8 */
    int64_t channel_mask;        /* 16 */
    int32_t data_type;           /* 24: notification data type code of the stream */
    uint8_t slot;                /* 28: the stream's slot in the block (0-13) */
    uint8_t channel_count;       /* 29: never 0 in a listed entry */
    uint8_t counter_width;       /* 30: 0 none, 1 or 2 bytes */
    uint8_t sample_encoding;     /* 31 */
    uint8_t signed_samples;      /* 32 */
    int8_t sample_offset;        /* 33: added to one-byte samples of encoding 8 */
    uint16_t samples_per_packet; /* 34: never 0 in a listed entry */
    uint16_t samples_per_row;    /* 36 */
    uint8_t padding[2];          /* 38 */
} sen_bin_channel_info;

/* Summary of a capture file, 920 bytes. */
typedef struct sen_bin_file_info {
    uint32_t size; /* bytes provided by the caller; 920 in a full record */
    char address[18];
    char device_name[32];
    uint8_t padding1[2];
    double duration_s;
    bool config_found;
    uint8_t padding2[7];
    sen_device_info device_info;
    int32_t config_version;
    int32_t service_kind;
    bool standard_service_uuid;
    bool generic_sensor;
    bool imu13_channels;
    uint8_t ppg_mode;
    uint8_t padding3[4];
    uint64_t feature_map;
    uint64_t notify_switch_mask;
    uint32_t channel_count; /* valid entries in channels, at most 14 */
    uint8_t padding4[4];
    sen_bin_channel_info channels[14];
    uint64_t first_timestamp_ms;
    uint64_t last_timestamp_ms;
} sen_bin_file_info;

typedef void (*sen_device_list_fn)(void* user, const sen_device* devices, size_t count);
typedef void (*sen_bool_result_fn)(void* user, bool ok, const char* message);
typedef void (*sen_int_result_fn)(void* user, int value, const char* message);
typedef void (*sen_text_result_fn)(void* user, const char* first, const char* second);
typedef void (*sen_device_info_result_fn)(void* user, const sen_device_info* info, const char* message);
typedef void (*sen_multi_result_fn)(void* user, const char* const* addresses, const int* ok,
                                    const char* const* messages, size_t count);
/* Handed to on_auto_reconnect; call it once per request, from any thread.
 * proceed != false: the application handles the reconnection itself. */
typedef void (*sen_auto_reconnect_done_fn)(void* ctx, bool proceed);

/* Controller events, 24 bytes. Every member may be NULL. */
typedef struct sen_controller_callbacks {
    uint32_t size; /* bytes of this table the application provides */
    void (*on_scan_result)(void* user, const sen_device* devices, size_t count);
    void (*on_enable_changed)(void* user, bool enabled);
} sen_controller_callbacks;

/* Profile events, 64 bytes. Every member may be NULL. */
typedef struct sen_profile_callbacks {
    uint32_t size; /* bytes of this table the application provides */
    void (*on_sensor_data)(void* user, sen_profile* profile, const sen_sensor_data* records, size_t count);
    void (*on_state_changed)(void* user, sen_profile* profile, int state);
    void (*on_message)(void* user, sen_profile* profile, const char* text);
    void (*on_battery_level_changed)(void* user, sen_profile* profile, int level);
    void (*on_auto_reconnect)(void* user, sen_profile* profile, bool init_remembered,
                              sen_auto_reconnect_done_fn done, void* ctx);
    void (*on_device_info_changed)(void* user, sen_profile* profile, const sen_device_info* info);
    void (*on_data_transfer_changed)(void* user, sen_profile* profile, bool running);
} sen_profile_callbacks;

/* ---- interface and SDK ---- */
SEN_API int sen_capi_version(void);
/* Shuts the SDK down, once per process; handles are not freed. Every
 * request still in flight is answered once (with its result or an error
 * text), and the library's threads are stopped and joined within a few
 * seconds; a thread that does not end in time is named in the log.
 * It may be called from any thread, also from inside a callback (a
 * completion, on_sensor_data, on_state_changed, ...). When it returns
 * depends on the calling thread:
 * - on a thread of the application, outside any callback: once termination
 *   has ended, whether this call began it or another thread's call did
 *   (bounded by termination's own bound, which grows with the number of
 *   sensors; a termination that runs longer has its thread named in the
 *   log);
 * - inside a callback (on the library's threads, or an answer termination
 *   gives on the calling thread): at once when termination already runs
 *   elsewhere, as waiting there could mean waiting on itself; otherwise once
 *   it has ended the SDK, as from the application's own thread.
 * Answers that termination gives may run on the calling thread, before it
 * returns, and may call the library again (after termination their requests
 * fail at once). The one library thread termination cannot join is the one
 * it runs on: that thread ends once the callback returns. Unloading the
 * library (dlclose) waits, within the same bound, for termination to end
 * and for every thread the library started to leave its code, a callback
 * still running after its sen_terminate returned included, and a thread
 * termination gave up on (a capture's flusher on slow storage, say).
 *
 * A process that exits without sen_terminate (returning from main, exit()
 * on any thread, inside a callback too, or while another thread is inside
 * sen_terminate) is not held up by the library: nothing is stopped or
 * waited for at exit. The library's threads run on until the process ends,
 * and nothing they use is destroyed or made meanwhile (the controller and
 * every other object of the library are kept to the end), so the exit code
 * is the application's and the process ends at once. Captures being written
 * stay readable up to their last whole record; what a capture had not yet
 * written, and requests still in flight, end with the process. Call
 * sen_terminate first to close captures and links in order. */
SEN_API void sen_terminate(void);

/* ---- controller ---- */
SEN_API sen_controller* sen_controller_create(void);
SEN_API void sen_controller_destroy(sen_controller* ctrl);
SEN_API void sen_controller_set_callbacks(sen_controller* ctrl, const sen_controller_callbacks* callbacks, void* user);
SEN_API bool sen_controller_is_enable(sen_controller* ctrl);
SEN_API bool sen_controller_is_scanning(sen_controller* ctrl);
SEN_API bool sen_controller_start_scan(sen_controller* ctrl, int period_ms);
SEN_API bool sen_controller_stop_scan(sen_controller* ctrl);
SEN_API bool sen_controller_scan_once(sen_controller* ctrl, int period_ms, sen_device_list_fn cb, void* user);
SEN_API void sen_controller_on_suspend(sen_controller* ctrl);
SEN_API sen_profile* sen_controller_get_sensor(sen_controller* ctrl, const char* address);
SEN_API sen_profile* sen_controller_require_sensor(sen_controller* ctrl, const char* address);
SEN_API size_t sen_controller_get_sensors(sen_controller* ctrl, sen_profile** out, size_t capacity);
SEN_API size_t sen_controller_get_connected_sensors(sen_controller* ctrl, sen_profile** out, size_t capacity);
SEN_API void sen_controller_set_param(sen_controller* ctrl, const char* key, const char* value, sen_text_result_fn cb,
                                      void* user);
SEN_API void sen_controller_get_param(sen_controller* ctrl, const char* key, sen_text_result_fn cb, void* user);
SEN_API void sen_controller_check_setup_dongle(sen_controller* ctrl, sen_text_result_fn cb, void* user);
SEN_API void sen_controller_log(sen_controller* ctrl, const char* message, const char* level);
SEN_API void sen_controller_get_version(sen_controller* ctrl, char* buffer, size_t length);
SEN_API bool sen_controller_get_bin_file_info(sen_controller* ctrl, const char* path, sen_bin_file_info* info);
SEN_API void sen_controller_parse_bin_to_csv(sen_controller* ctrl, const char* bin_path, const char* csv_path,
                                             sen_text_result_fn cb, void* user);
SEN_API sen_profile* sen_controller_replay_bin_file(sen_controller* ctrl, const char* path, const char* device_id,
                                                    int realtime, int wait_ms);
SEN_API size_t sen_controller_multi_replay_bin_file(sen_controller* ctrl, const char* const* paths,
                                                    const char* const* device_ids, size_t count, int realtime,
                                                    int wait_ms, sen_profile** out);
SEN_API void sen_controller_pause_bin_replay(sen_controller* ctrl, const char* device_id, char* buffer, size_t length);
SEN_API void sen_controller_resume_bin_replay(sen_controller* ctrl, const char* device_id, char* buffer,
                                              size_t length);
SEN_API void sen_controller_stop_bin_replay(sen_controller* ctrl, const char* device_id, char* buffer, size_t length);
SEN_API void sen_controller_multi_start_data(sen_controller* ctrl, sen_profile** profiles, size_t count,
                                             int timeout_ms, int dispersion_ms, int max_attempts,
                                             sen_multi_result_fn cb, void* user);
SEN_API void sen_controller_multi_stop_data(sen_controller* ctrl, sen_profile** profiles, size_t count, int timeout_ms,
                                            sen_multi_result_fn cb, void* user);

/* ---- profile ---- */
SEN_API void sen_profile_set_callbacks(sen_profile* profile, const sen_profile_callbacks* callbacks, void* user);
SEN_API int sen_profile_get_state(sen_profile* profile);
SEN_API bool sen_profile_has_init(sen_profile* profile);
SEN_API bool sen_profile_has_start_data_notification(sen_profile* profile);
SEN_API void sen_profile_get_device(sen_profile* profile, sen_device* out);
SEN_API void sen_profile_get_device_info(sen_profile* profile, sen_device_info* out);
SEN_API void sen_profile_connect(sen_profile* profile, sen_bool_result_fn cb, void* user);
SEN_API void sen_profile_disconnect(sen_profile* profile, sen_bool_result_fn cb, void* user);
SEN_API void sen_profile_init(sen_profile* profile, int package_sample_count, int power_refresh_interval,
                              int timeout_ms, sen_bool_result_fn cb, void* user);
SEN_API void sen_profile_start_data(sen_profile* profile, int timeout_ms, sen_bool_result_fn cb, void* user);
SEN_API void sen_profile_stop_data(sen_profile* profile, int timeout_ms, sen_bool_result_fn cb, void* user);
SEN_API void sen_profile_get_battery_level(sen_profile* profile, int timeout_ms, sen_int_result_fn cb, void* user);
SEN_API void sen_profile_fetch_device_info(sen_profile* profile, int timeout_ms, sen_device_info_result_fn cb,
                                           void* user);
SEN_API void sen_profile_get_param(sen_profile* profile, int timeout_ms, const char* key, sen_text_result_fn cb,
                                   void* user);
SEN_API void sen_profile_set_param(sen_profile* profile, int timeout_ms, const char* key, const char* value,
                                   sen_text_result_fn cb, void* user);
SEN_API void sen_profile_set_auto_reconnect(sen_profile* profile, int enabled);
SEN_API void sen_profile_log(sen_profile* profile, const char* message, const char* level);

/* The binary layout is part of the interface (x86-64, natural alignment). */
#if defined(__cplusplus)
#define SEN_STATIC_ASSERT static_assert
#else
#define SEN_STATIC_ASSERT _Static_assert
#endif
SEN_STATIC_ASSERT(sizeof(sen_device) == 52, "sen_device is 52 bytes");
SEN_STATIC_ASSERT(offsetof(sen_device, address) == 32, "sen_device.address");
SEN_STATIC_ASSERT(offsetof(sen_device, rssi) == 50, "sen_device.rssi");

SEN_STATIC_ASSERT(sizeof(sen_device_info) == 232, "sen_device_info is 232 bytes");
SEN_STATIC_ASSERT(offsetof(sen_device_info, device_name) == 4, "sen_device_info.device_name");
SEN_STATIC_ASSERT(offsetof(sen_device_info, model_number) == 36, "sen_device_info.model_number");
SEN_STATIC_ASSERT(offsetof(sen_device_info, hardware_revision) == 68, "sen_device_info.hardware_revision");
SEN_STATIC_ASSERT(offsetof(sen_device_info, firmware_revision) == 100, "sen_device_info.firmware_revision");
SEN_STATIC_ASSERT(offsetof(sen_device_info, mtu) == 132, "sen_device_info.mtu");
SEN_STATIC_ASSERT(offsetof(sen_device_info, reserved) == 134, "sen_device_info.reserved");
SEN_STATIC_ASSERT(offsetof(sen_device_info, reserved2) == 145, "sen_device_info.reserved2");
SEN_STATIC_ASSERT(offsetof(sen_device_info, emg_sample_rate) == 146, "sen_device_info.emg_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, eeg_sample_rate) == 148, "sen_device_info.eeg_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, ecg_sample_rate) == 150, "sen_device_info.ecg_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, brth_sample_rate) == 152, "sen_device_info.brth_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, acc_sample_rate) == 154, "sen_device_info.acc_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, gyro_sample_rate) == 156, "sen_device_info.gyro_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, mag_angle_sample_rate) == 158, "sen_device_info.mag_angle_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, imu_channels) == 160, "sen_device_info.imu_channels");
SEN_STATIC_ASSERT(offsetof(sen_device_info, imu_sample_rate) == 162, "sen_device_info.imu_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, euler_sample_rate) == 166, "sen_device_info.euler_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, quaternion_sample_rate) == 170, "sen_device_info.quaternion_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, ppg_sample_rate) == 174, "sen_device_info.ppg_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, spo2_sample_rate) == 178, "sen_device_info.spo2_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, impedance_sample_rate) == 182, "sen_device_info.impedance_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, emg_max_sample_rate) == 184, "sen_device_info.emg_max_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, eeg_max_sample_rate) == 186, "sen_device_info.eeg_max_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, ecg_max_sample_rate) == 188, "sen_device_info.ecg_max_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, connection_interval_ms) == 192, "sen_device_info.connection_interval_ms");
SEN_STATIC_ASSERT(offsetof(sen_device_info, connection_latency) == 200, "sen_device_info.connection_latency");
SEN_STATIC_ASSERT(offsetof(sen_device_info, supervision_timeout) == 204, "sen_device_info.supervision_timeout");
SEN_STATIC_ASSERT(offsetof(sen_device_info, backend_name) == 208, "sen_device_info.backend_name");
SEN_STATIC_ASSERT(offsetof(sen_device_info, gesture_channels) == 224, "sen_device_info.gesture_channels");
SEN_STATIC_ASSERT(offsetof(sen_device_info, gesture_sample_rate) == 226, "sen_device_info.gesture_sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_device_info, reserved9) == 228, "sen_device_info.reserved9");

SEN_STATIC_ASSERT(sizeof(sen_sensor_data) == 32, "sen_sensor_data is 32 bytes");
SEN_STATIC_ASSERT(offsetof(sen_sensor_data, base_ms) == 4, "sen_sensor_data.base_ms");
SEN_STATIC_ASSERT(offsetof(sen_sensor_data, batch) == 8, "sen_sensor_data.batch");
SEN_STATIC_ASSERT(offsetof(sen_sensor_data, samples) == 16, "sen_sensor_data.samples");
SEN_STATIC_ASSERT(offsetof(sen_sensor_data, samples_bytes) == 24, "sen_sensor_data.samples_bytes");

SEN_STATIC_ASSERT(sizeof(sen_controller_callbacks) == 24, "sen_controller_callbacks is 24 bytes");
SEN_STATIC_ASSERT(offsetof(sen_controller_callbacks, on_scan_result) == 8, "on_scan_result");
SEN_STATIC_ASSERT(offsetof(sen_controller_callbacks, on_enable_changed) == 16, "on_enable_changed");

SEN_STATIC_ASSERT(sizeof(sen_profile_callbacks) == 64, "sen_profile_callbacks is 64 bytes");
SEN_STATIC_ASSERT(offsetof(sen_profile_callbacks, on_sensor_data) == 8, "on_sensor_data");
SEN_STATIC_ASSERT(offsetof(sen_profile_callbacks, on_state_changed) == 16, "on_state_changed");
SEN_STATIC_ASSERT(offsetof(sen_profile_callbacks, on_message) == 24, "on_message");
SEN_STATIC_ASSERT(offsetof(sen_profile_callbacks, on_battery_level_changed) == 32, "on_battery_level_changed");
SEN_STATIC_ASSERT(offsetof(sen_profile_callbacks, on_auto_reconnect) == 40, "on_auto_reconnect");
SEN_STATIC_ASSERT(offsetof(sen_profile_callbacks, on_device_info_changed) == 48, "on_device_info_changed");
SEN_STATIC_ASSERT(offsetof(sen_profile_callbacks, on_data_transfer_changed) == 56, "on_data_transfer_changed");

SEN_STATIC_ASSERT(sizeof(sen_bin_channel_info) == 40, "sen_bin_channel_info is 40 bytes");
SEN_STATIC_ASSERT(offsetof(sen_bin_channel_info, sample_rate) == 0, "sen_bin_channel_info.sample_rate");
SEN_STATIC_ASSERT(offsetof(sen_bin_channel_info, scale) == 8, "sen_bin_channel_info.scale");
SEN_STATIC_ASSERT(offsetof(sen_bin_channel_info, channel_mask) == 16, "sen_bin_channel_info.channel_mask");
SEN_STATIC_ASSERT(offsetof(sen_bin_channel_info, data_type) == 24, "sen_bin_channel_info.data_type");
SEN_STATIC_ASSERT(offsetof(sen_bin_channel_info, slot) == 28, "sen_bin_channel_info.slot");
SEN_STATIC_ASSERT(offsetof(sen_bin_channel_info, channel_count) == 29, "sen_bin_channel_info.channel_count");
SEN_STATIC_ASSERT(offsetof(sen_bin_channel_info, counter_width) == 30, "sen_bin_channel_info.counter_width");
SEN_STATIC_ASSERT(offsetof(sen_bin_channel_info, sample_encoding) == 31, "sen_bin_channel_info.sample_encoding");
SEN_STATIC_ASSERT(offsetof(sen_bin_channel_info, signed_samples) == 32, "sen_bin_channel_info.signed_samples");
SEN_STATIC_ASSERT(offsetof(sen_bin_channel_info, sample_offset) == 33, "sen_bin_channel_info.sample_offset");
SEN_STATIC_ASSERT(offsetof(sen_bin_channel_info, samples_per_packet) == 34, "sen_bin_channel_info.samples_per_packet");
SEN_STATIC_ASSERT(offsetof(sen_bin_channel_info, samples_per_row) == 36, "sen_bin_channel_info.samples_per_row");

SEN_STATIC_ASSERT(sizeof(sen_bin_file_info) == 920, "sen_bin_file_info is 920 bytes");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, address) == 4, "sen_bin_file_info.address");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, device_name) == 22, "sen_bin_file_info.device_name");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, duration_s) == 56, "sen_bin_file_info.duration_s");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, config_found) == 64, "sen_bin_file_info.config_found");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, device_info) == 72, "sen_bin_file_info.device_info");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, config_version) == 304, "sen_bin_file_info.config_version");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, service_kind) == 308, "sen_bin_file_info.service_kind");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, standard_service_uuid) == 312, "sen_bin_file_info.standard_service_uuid");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, generic_sensor) == 313, "sen_bin_file_info.generic_sensor");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, imu13_channels) == 314, "sen_bin_file_info.imu13_channels");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, ppg_mode) == 315, "sen_bin_file_info.ppg_mode");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, feature_map) == 320, "sen_bin_file_info.feature_map");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, notify_switch_mask) == 328, "sen_bin_file_info.notify_switch_mask");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, channel_count) == 336, "sen_bin_file_info.channel_count");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, channels) == 344, "sen_bin_file_info.channels");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, first_timestamp_ms) == 904, "sen_bin_file_info.first_timestamp_ms");
SEN_STATIC_ASSERT(offsetof(sen_bin_file_info, last_timestamp_ms) == 912, "sen_bin_file_info.last_timestamp_ms");
#undef SEN_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* SENSOR_SENSOR_H */
