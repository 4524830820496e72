"""Frame codec of the dongle engine: type codes, field packing, payload layouts.

Every message between the core and the engine is a frame: a one-byte type
code and a payload. Numbers are little-endian. A text field (`PackedStr`) is
u8 n + n bytes of UTF-8, cut at 255 bytes even inside a character; a byte
field (`PackedBytes`) is u16 n + n bytes and cannot carry more than 65535
bytes (packing raises `struct.error`).

Import these names through `plintor`, which offers them as its own.

Payloads arrive from outside (the helper's pipes), so `Reader` never reads past
the end: a missing number reads as 0, a cut text yields the bytes present, and
every later field reads as 0 or empty.

Threads: no shared state; every function may run on any thread.
"""
import enum
import struct

# Requests
PING = 1
SCAN_START = 16
SCAN_STOP = 17
CONNECT = 32
DISCONNECT = 33
READ = 48
WRITE_REQ = 49
WRITE_CMD = 50
SUBSCRIBE = 51
UNSUBSCRIBE = 52
SHUTDOWN = 127
# Results
PONG = 2
CONNECT_RESULT = 34
READ_RESULT = 53
CMD_RESULT = 54
# Events
BACKEND_INFO = 3
SCAN_RESULT = 18
STATE = 35
NOTIFY = 55
PARAMS_UPDATED = 56
ERROR_MSG = 126


class FrameType(enum.IntEnum):
    """The type codes by name (the engine sends the plain integers above)."""

    PING = PING
    PONG = PONG
    BACKEND_INFO = BACKEND_INFO
    SCAN_START = SCAN_START
    SCAN_STOP = SCAN_STOP
    SCAN_RESULT = SCAN_RESULT
    CONNECT = CONNECT
    DISCONNECT = DISCONNECT
    CONNECT_RESULT = CONNECT_RESULT
    STATE = STATE
    READ = READ
    WRITE_REQ = WRITE_REQ
    WRITE_CMD = WRITE_CMD
    SUBSCRIBE = SUBSCRIBE
    UNSUBSCRIBE = UNSUBSCRIBE
    READ_RESULT = READ_RESULT
    CMD_RESULT = CMD_RESULT
    NOTIFY = NOTIFY
    PARAMS_UPDATED = PARAMS_UPDATED
    ERROR_MSG = ERROR_MSG
    SHUTDOWN = SHUTDOWN


RESULT_TYPES = frozenset({PONG, CONNECT_RESULT, READ_RESULT, CMD_RESULT})

# Property bits of a characteristic in the service table; other names add 0.
PROP_BITS = {
    "broadcast": 1,
    "read": 2,
    "write-without-response": 4,
    "write": 8,
    "notify": 16,
    "indicate": 32,
}

STR_MAX = 255
BYTES_MAX = 65535
STATE_DISCONNECTED = 0

# Failure texts of CONNECT_RESULT and the prefixes of CMD_RESULT failures.
NO_FREE_DONGLE = "No free BLE dongle"
DONGLE_LOOP_UNAVAILABLE = "Dongle loop unavailable"
CONNECT_FAILED = "Connect failed: "
ENGINE_SHUT_DOWN = "engine shut down"  # the reason after CONNECT_FAILED once shutdown began
WRITE_FAILED = "Write failed: "
SUBSCRIBE_FAILED = "Subscribe failed: "
UNSUBSCRIBE_FAILED = "Unsubscribe failed: "


# -- fields --------------------------------------------------------------------


def _pack_str(s):
    """`PackedStr` of a text; None and "" give the single byte 0."""
    text = s if isinstance(s, str) and s else ""
    # A lone surrogate cannot be UTF-8: it becomes "?" rather than failing the frame.
    data = text.encode("utf-8", errors="replace")[:STR_MAX]
    return struct.pack("<B", len(data)) + data


def _pack_bytes(data):
    """`PackedBytes`; more than 65535 bytes raise `struct.error`."""
    data = bytes(data)
    return struct.pack("<H", len(data)) + data


class Reader:
    """Reads a request payload field by field; never raises on a short payload.

    `buf` is the payload, `off` the index of the next byte. Past the end a
    number reads as 0 and a text as "", and `off` still advances by the
    field's width, so one short field never shifts the later ones into
    garbage.
    """

    def __init__(self, payload):
        self.buf = bytes(payload)
        self.off = 0

    def u8(self):
        off = self.off
        self.off = off + 1
        return self.buf[off] if off < len(self.buf) else 0

    def u16(self):
        low = self.u8()
        return low | (self.u8() << 8)

    def u32(self):
        value = 0
        for shift in (0, 8, 16, 24):
            value |= self.u8() << shift
        return value

    def string(self):
        n = self.u8()
        start = min(self.off, len(self.buf))
        data = self.buf[start : start + n]
        self.off += n
        return data.decode("utf-8", errors="replace")

    def packed_bytes(self):
        """`PackedBytes`: u16 n, then up to n bytes (fewer when the payload ends first)."""
        n = self.u16()
        start = min(self.off, len(self.buf))
        data = self.buf[start : start + n]
        self.off += n
        return data


# -- request payloads (what the core's backends and the embedding module write) --


def connect_request(request_id, mac):
    return struct.pack("<I", request_id) + _pack_str(mac)


def disconnect_request(mac):
    return _pack_str(mac)


def read_request(request_id, mac, service, characteristic):
    return struct.pack("<I", request_id) + _pack_str(mac) + _pack_str(service) + _pack_str(characteristic)


def write_req_request(request_id, mac, service, characteristic, data):
    return read_request(request_id, mac, service, characteristic) + _pack_bytes(data)


def write_cmd_request(mac, service, characteristic, data):
    return _pack_str(mac) + _pack_str(service) + _pack_str(characteristic) + _pack_bytes(data)


def subscribe_request(request_id, mac, service, characteristic, indicate=False):
    return read_request(request_id, mac, service, characteristic) + struct.pack("<B", 1 if indicate else 0)


def unsubscribe_request(request_id, mac, service, characteristic):
    return read_request(request_id, mac, service, characteristic)


# -- result and event payloads (what the engine writes) --------------------------


def connect_result(request_id, mtu, service_table):
    """A successful CONNECT_RESULT: ok 1, the ATT MTU, empty error, the service table."""
    return struct.pack("<IBH", request_id, 1, mtu) + _pack_str("") + service_table


def connect_failure(request_id, error):
    """A failed CONNECT_RESULT: ok 0, MTU 0, the error text and nothing after it."""
    return struct.pack("<IBH", request_id, 0, 0) + _pack_str(error)


def read_result(request_id, ok, value=b""):
    return struct.pack("<IB", request_id, 1 if ok else 0) + _pack_bytes(value if ok else b"")


def cmd_result(request_id, ok, error, write_time_ns):
    """CMD_RESULT; the write time is present on success and on failure."""
    return (
        struct.pack("<IB", request_id, 1 if ok else 0)
        + _pack_str("" if ok else error)
        + struct.pack("<Q", write_time_ns)
    )


def scan_result(address, rssi, name, service_uuids):
    """SCAN_RESULT for one device; at most 255 service UUIDs are carried."""
    uuids = list(service_uuids)[:STR_MAX]
    return (
        struct.pack("<H", 1)
        + _pack_str(address)
        + struct.pack("<h", rssi)
        + _pack_str(name)
        + struct.pack("<B", len(uuids))
        + b"".join(_pack_str(u) for u in uuids)
    )


def state_event(address, state=STATE_DISCONNECTED):
    return _pack_str(address) + struct.pack("<B", state)


def notify_event(address, service, characteristic, value, arrival_ns):
    return (
        _pack_str(address)
        + _pack_str(service)
        + _pack_str(characteristic)
        + _pack_bytes(value)
        + struct.pack("<Q", arrival_ns)
    )


def params_updated_event(address, interval_ms, latency, supervision_timeout_ms, mtu):
    return _pack_str(address) + struct.pack("<fHHH", interval_ms, latency, supervision_timeout_ms, mtu)


def property_bits(names):
    bits = 0
    for name in names or ():
        bits |= PROP_BITS.get(name, 0) if isinstance(name, str) else 0
    return bits


def service_table(services):
    """`ServiceTable` of [(uuid, [(uuid, property names, [descriptor uuid])])]."""
    out = [struct.pack("<H", len(services))]
    for uuid, characteristics in services:
        out.append(_pack_str(uuid) + struct.pack("<H", len(characteristics)))
        for char_uuid, properties, descriptors in characteristics:
            out.append(_pack_str(char_uuid) + struct.pack("<BH", property_bits(properties), len(descriptors)))
            out.extend(_pack_str(d) for d in descriptors)
    return b"".join(out)


# What `plintor` offers as its own names.
__all__ = [name for name in dir() if not name.startswith("_") and name not in ("enum", "struct")]
__all__ += ["_pack_str", "_pack_bytes"]
