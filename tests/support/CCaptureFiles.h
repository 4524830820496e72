/* What the C test programs that record captures share: a parameter's
 * answer as text, and a capture walked record by record without the
 * library, as its reader walks it ({u8 type, u64 LE time, u32 LE length}
 * and a payload). Include after sensor.h, CAnswers.h and CChecks.h. */
#ifndef SENSOR_TESTS_C_CAPTURE_FILES_H
#define SENSOR_TESTS_C_CAPTURE_FILES_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The first text of a parameter's answer (set with `value`, else read). */
static inline void param(sen_profile* profile, const char* key, const char* value, char* out, size_t size) {
    answer a;
    reset_answer(&a);
    if (value)
        sen_profile_set_param(profile, 0, key, value, on_text, &a);
    else
        sen_profile_get_param(profile, 0, key, on_text, &a);
    CHECK(poll_until(answered, &a, 10000));
    snprintf(out, size, "%s", a.text);
    /* The answer is "first second"; the second is empty here. */
    const size_t n = strlen(out);
    if (n > 0 && out[n - 1] == ' ') out[n - 1] = '\0';
}

enum { kConfigRecord = 1, kDataRecord = 2, kHeaderRecord = 3, kHeaderPayload = 16, kMaxWalkedSessions = 8 };

typedef struct walked {
    long size; /* -1 when the file cannot be opened */
    long end;  /* just past the last whole record */
    long data;
    long configs;
    long configs_of_sensor; /* configuration blocks naming the address asked for */
    long headers;           /* header records: one per session */
    int header_first;
    long data_before_header;
    long data_of_session[kMaxWalkedSessions]; /* data records after each header, up to the next */
} walked;

/* Walks the capture at `path`; `address` (17 characters, or "") names the
 * sensor whose configuration blocks are counted apart. */
static inline walked walk(const char* path, const char* address) {
    walked w;
    memset(&w, 0, sizeof w);
    w.size = -1;
    FILE* f = fopen(path, "rb");
    if (!f) return w;
    unsigned char head[13];
    static unsigned char payload[1 << 16];
    for (;;) {
        if (fread(head, 1, sizeof head, f) != sizeof head) break;
        uint32_t length = 0;
        for (int i = 3; i >= 0; --i) length = (length << 8) | head[9 + i];
        if (length > sizeof payload || fread(payload, 1, length, f) != length) break;
        if (w.end == 0) w.header_first = head[0] == kHeaderRecord;
        w.end += (long)sizeof head + (long)length;
        if (head[0] == kHeaderRecord && length == kHeaderPayload) ++w.headers;
        if (head[0] == kDataRecord) {
            ++w.data;
            if (w.headers == 0)
                ++w.data_before_header;
            else if (w.headers <= kMaxWalkedSessions)
                ++w.data_of_session[w.headers - 1];
        }
        /* A configuration block: "BCFG", a version, then the address. */
        if (head[0] == kConfigRecord) {
            ++w.configs;
            w.configs_of_sensor += length > 8 + 17 && memcmp(payload, "BCFG", 4) == 0 &&
                                   strncmp((const char*)payload + 8, address, 17) == 0;
        }
    }
    fseek(f, 0, SEEK_END);
    w.size = ftell(f);
    fclose(f);
    return w;
}

#endif
