/* A bridge library that never starts: the dongle choice then lists no
 * adapter, and nothing of the simulated radio runs. */
#include <stdint.h>

/* This is the event callback type: an int32 code, a byte buffer with its length, and the user
   pointer. bx_set_event_callback discards the callback, so no event is ever delivered. */
typedef void (*event_fn)(int32_t, const uint8_t*, uint32_t, void*);

int bx_version(void) { return 1; }
/* Returns 0 whatever the home, which is how the bridge never starts. bx_last_error then offers its
   fixed text. */
int bx_startup(const char* home) { (void)home; return 0; }
void bx_shutdown(void) {}
const char* bx_backend_info(void) { return 0; }
void bx_set_event_callback(event_fn fn, void* user) { (void)fn; (void)user; }
const char* bx_last_error(void) { return "stub bridge"; }
/* With an adapter count of zero, the dongle choice lists no adapter, and bx_adapter_id answers a
   null pointer for any index. */
int bx_adapter_count(void) { return 0; }
const char* bx_adapter_id(int index) { (void)index; return 0; }
int bx_scan_start(const char* id) { (void)id; return 0; }
int bx_scan_stop(void) { return 0; }
/* Every connection and GATT entry point returns 0 and writes nothing through its output pointers,
   so callers keep whatever values they passed in. */
int bx_connect(const char* a, const char* b, int t, uint16_t* m, uint8_t* o, int* l) {
    (void)a; (void)b; (void)t; (void)m; (void)o; (void)l;
    return 0;
}
int bx_disconnect(const char* a, int t) { (void)a; (void)t; return 0; }
int bx_read(const char* a, const char* s, const char* c, int t, uint8_t* o, int* l) {
    (void)a; (void)s; (void)c; (void)t; (void)o; (void)l;
    return 0;
}
int bx_write_request(const char* a, const char* s, const char* c, const uint8_t* d, int n, int t) {
    (void)a; (void)s; (void)c; (void)d; (void)n; (void)t;
    return 0;
}
int bx_write_command(const char* a, const char* s, const char* c, const uint8_t* d, int n, int t) {
    (void)a; (void)s; (void)c; (void)d; (void)n; (void)t;
    return 0;
}
int bx_subscribe(const char* a, const char* s, const char* c, int i, int t) {
    (void)a; (void)s; (void)c; (void)i; (void)t;
    return 0;
}
int bx_unsubscribe(const char* a, const char* s, const char* c, int t) {
    (void)a; (void)s; (void)c; (void)t;
    return 0;
}
