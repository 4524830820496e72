"""Writes frames.json, the shared vectors of the dongle frame codec.

Run from the source root: `python tests/vectors/make_frames.py`. The encoder
here is written apart from the engine's (plain `struct`, field by field), so
the vectors check the engine instead of repeating it. The Python tests fail
when frames.json and this script disagree.

File format (read by the Python tests and by the C++ tests of the bridge and
helper backends):
- A byte string is a hex text, or a list of pieces, each a hex text or
  {"repeat": hex, "count": n} (n copies of those bytes).
- "packed_str": text fields; "text" is null for an absent text; "bytes" the
  encoding; "decoded" what a reader makes of it.
- "packed_bytes": byte fields; "refused": true where packing must fail.
- "payloads": one entry per payload kind and layout: "type" (code), "name",
  "fields" (the values) and "bytes" (the whole payload, without type code).
- "short_reads": request payloads cut short and the fields a lenient reader
  gets from them (missing numbers 0, missing texts empty).
- "pipe_frames": byte streams on the helper's pipes (u32 L, type, payload):
  "reads" (the chunks as they arrive, in order), "frames" (what a frame
  extractor must cut out, in order: "type" and "payload") and "rest" (what stays
  buffered). A length word of 0 or above 0x1000000 is garbage, skipped byte by
  byte within the same read.
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "frames.json")


def ps(text):
    data = (text or "").encode("utf-8")[:255]
    return bytes([len(data)]) + data


def pb(data):
    return struct.pack("<H", len(data)) + data


def hx(data):
    return data.hex()


def u32(v):
    return struct.pack("<I", v)


HEADBAND = "C0:11:22:33:44:55"
SVC = "0000ffd0-0000-1000-8000-00805f9b34fb"
CMD = "0000ffd1-0000-1000-8000-00805f9b34fb"
CCCD = "00002902-0000-1000-8000-00805f9b34fb"
STAMP = 0x0123456789ABCDEF


def packed_str_cases():
    cut_text = "a" * 254 + "\u00e9" + "tail"  # é is 2 bytes: the cut falls inside it
    three_hundred = "".join(chr(ord("a") + i % 26) for i in range(300))
    exact = "\u20ac" * 85  # 85 x 3 bytes = 255
    cases = [
        ("absent", None, "", b"\x00"),
        ("empty", "", "", b"\x00"),
        ("ascii", "usb:1-3", "usb:1-3", ps("usb:1-3")),
        ("255 bytes, multi-byte characters, carried whole", exact, exact, ps(exact)),
        ("300 bytes, cut at 255", three_hundred, three_hundred[:255], ps(three_hundred)),
        ("multi-byte character cut at 255", cut_text, "a" * 254 + "\ufffd", ps(cut_text)),
    ]
    return [{"name": n, "text": t, "decoded": d, "bytes": hx(b)} for n, t, d, b in cases]


def packed_bytes_cases():
    return [
        {"name": "empty", "data": "", "bytes": "0000"},
        {"name": "three bytes", "data": "0a0b0c", "bytes": "03000a0b0c"},
        {
            "name": "65535 bytes, the most a field carries",
            "data": [{"repeat": "5a", "count": 65535}],
            "bytes": ["ffff", {"repeat": "5a", "count": 65535}],
        },
        {"name": "65536 bytes refused", "data": [{"repeat": "5a", "count": 65536}], "refused": True},
    ]


def service_table(services):
    out = struct.pack("<H", len(services))
    for uuid, chars in services:
        out += ps(uuid) + struct.pack("<H", len(chars))
        for c_uuid, bits, descs in chars:
            out += ps(c_uuid) + struct.pack("<BH", bits, len(descs)) + b"".join(ps(d) for d in descs)
    return out


def payloads():
    p = []

    def add(type_code, name, fields, data):
        p.append({"type": type_code, "name": name, "fields": fields, "bytes": hx(data)})

    # Requests
    add(16, "SCAN_START from the helper backend", {"value": 0}, u32(0))
    add(16, "SCAN_START from the embedding module", {}, b"")
    add(17, "SCAN_STOP", {}, b"")
    add(32, "CONNECT", {"request_id": 7, "address": HEADBAND}, u32(7) + ps(HEADBAND))
    add(33, "DISCONNECT", {"address": HEADBAND}, ps(HEADBAND))
    add(48, "READ", {"request_id": 8, "address": HEADBAND, "service": SVC, "characteristic": CMD},
        u32(8) + ps(HEADBAND) + ps(SVC) + ps(CMD))
    add(49, "WRITE_REQ", {"request_id": 9, "address": HEADBAND, "service": SVC, "characteristic": CMD,
                          "data": "084f"}, u32(9) + ps(HEADBAND) + ps(SVC) + ps(CMD) + pb(b"\x08\x4f"))
    add(50, "WRITE_CMD", {"address": HEADBAND, "service": SVC, "characteristic": CMD, "data": "08"},
        ps(HEADBAND) + ps(SVC) + ps(CMD) + pb(b"\x08"))
    add(51, "SUBSCRIBE, notifications", {"request_id": 10, "address": HEADBAND, "service": SVC,
                                         "characteristic": CMD, "indicate": 0},
        u32(10) + ps(HEADBAND) + ps(SVC) + ps(CMD) + b"\x00")
    add(51, "SUBSCRIBE, indications", {"request_id": 11, "address": HEADBAND, "service": SVC,
                                       "characteristic": CMD, "indicate": 1},
        u32(11) + ps(HEADBAND) + ps(SVC) + ps(CMD) + b"\x01")
    add(52, "UNSUBSCRIBE", {"request_id": 12, "address": HEADBAND, "service": SVC, "characteristic": CMD},
        u32(12) + ps(HEADBAND) + ps(SVC) + ps(CMD))

    # Results
    services = [
        {"uuid": SVC, "characteristics": [
            {"uuid": CMD, "properties": ["write", "write-without-response", "notify"], "bits": 28,
             "descriptors": [CCCD]},
            {"uuid": "0000ffd2-0000-1000-8000-00805f9b34fb", "properties": ["read", "notify", "indicate"],
             "bits": 50, "descriptors": []},
        ]},
        {"uuid": "0000180f-0000-1000-8000-00805f9b34fb", "characteristics": [
            {"uuid": "00002a19-0000-1000-8000-00805f9b34fb", "properties": ["read", "notify", "reliable-write"],
             "bits": 18, "descriptors": [CCCD]},
        ]},
    ]
    table = service_table([(s["uuid"], [(c["uuid"], c["bits"], c["descriptors"]) for c in s["characteristics"]])
                           for s in services])
    add(34, "CONNECT_RESULT, connected", {"request_id": 7, "ok": 1, "mtu": 247, "error": "", "services": services},
        u32(7) + b"\x01" + struct.pack("<H", 247) + ps("") + table)
    add(34, "CONNECT_RESULT, connected, no services", {"request_id": 7, "ok": 1, "mtu": 23, "error": "",
                                                        "services": []},
        u32(7) + b"\x01" + struct.pack("<H", 23) + ps("") + b"\x00\x00")
    for error in ("No free BLE dongle", "Dongle loop unavailable", "Connect failed: TimeoutError: ",
                  "Connect failed: link dropped right after connect"):
        add(34, "CONNECT_RESULT, failed: " + error, {"request_id": 7, "ok": 0, "mtu": 0, "error": error},
            u32(7) + b"\x00\x00\x00" + ps(error))
    add(53, "READ_RESULT, ok", {"request_id": 8, "ok": 1, "value": "4d6f64656c"},
        u32(8) + b"\x01" + pb(b"Model"))
    add(53, "READ_RESULT, failed", {"request_id": 8, "ok": 0, "value": ""}, u32(8) + b"\x00" + pb(b""))
    add(54, "CMD_RESULT, ok", {"request_id": 9, "ok": 1, "error": "", "write_time_ns": STAMP},
        u32(9) + b"\x01" + ps("") + struct.pack("<Q", STAMP))
    for error in ("Write failed: ", "Write failed: characteristic not found: " + SVC + "/" + CMD,
                  "Subscribe failed: not connected: " + HEADBAND, "Unsubscribe failed: "):
        add(54, "CMD_RESULT, failed: " + error, {"request_id": 9, "ok": 0, "error": error, "write_time_ns": STAMP},
            u32(9) + b"\x00" + ps(error) + struct.pack("<Q", STAMP))
    add(2, "PONG", {"request_id": 3}, u32(3))

    # Events
    add(18, "SCAN_RESULT", {"devices": [{"address": HEADBAND, "rssi": -60, "name": "Headband",
                                         "uuids": ["0000ffd0-0000-1000-8000-00805f9b34fb"]}]},
        struct.pack("<H", 1) + ps(HEADBAND) + struct.pack("<h", -60) + ps("Headband") + b"\x01"
        + ps("0000ffd0-0000-1000-8000-00805f9b34fb"))
    add(18, "SCAN_RESULT, no name, no services", {"devices": [{"address": HEADBAND, "rssi": 0, "name": "",
                                                               "uuids": []}]},
        struct.pack("<H", 1) + ps(HEADBAND) + struct.pack("<h", 0) + ps("") + b"\x00")
    add(18, "SCAN_RESULT, two devices (readers accept any count)",
        {"devices": [{"address": HEADBAND, "rssi": -1, "name": "A", "uuids": []},
                     {"address": "C0:11:22:33:44:66", "rssi": -127, "name": "B", "uuids": [SVC, CMD]}]},
        struct.pack("<H", 2) + ps(HEADBAND) + struct.pack("<h", -1) + ps("A") + b"\x00"
        + ps("C0:11:22:33:44:66") + struct.pack("<h", -127) + ps("B") + b"\x02" + ps(SVC) + ps(CMD))
    add(35, "STATE, disconnected", {"address": HEADBAND, "state": 0}, ps(HEADBAND) + b"\x00")
    add(55, "NOTIFY", {"address": HEADBAND, "service": SVC.upper(), "characteristic": CMD, "value": "00080102",
                       "arrival_ns": STAMP},
        ps(HEADBAND) + ps(SVC.upper()) + ps(CMD) + pb(bytes.fromhex("00080102")) + struct.pack("<Q", STAMP))
    add(56, "PARAMS_UPDATED", {"address": HEADBAND, "interval_ms": 7.5, "latency": 0,
                               "supervision_timeout_ms": 3000, "mtu": 247},
        ps(HEADBAND) + struct.pack("<fHHH", 7.5, 0, 3000, 247))
    add(56, "PARAMS_UPDATED, MTU unknown", {"address": HEADBAND, "interval_ms": 30.0, "latency": 4,
                                            "supervision_timeout_ms": 720, "mtu": 0},
        ps(HEADBAND) + struct.pack("<fHHH", 30.0, 4, 720, 0))
    info = '{"backend": "bumble", "python": "3.11.2"}'
    add(3, "BACKEND_INFO", {"text": info}, pb(info.encode()))
    add(126, "ERROR_MSG", {"text": "no dongle"}, pb(b"no dongle"))
    add(125, "LOG_EVENT", {"text": "INFO [plintor] scan start"}, b"INFO [plintor] scan start")
    add(124, "WRITE_STAMP", {"address": HEADBAND, "write_time_ns": STAMP},
        bytes([len(HEADBAND)]) + HEADBAND.encode() + struct.pack("<Q", STAMP))
    return p


def short_reads():
    full = u32(0x01020304) + ps(HEADBAND) + ps(SVC) + ps(CMD) + pb(b"\x08\x4f")
    cases = []
    for cut, fields in [
        (0, {"request_id": 0, "address": "", "service": "", "characteristic": "", "data": ""}),
        (2, {"request_id": 0x0304, "address": "", "service": "", "characteristic": "", "data": ""}),
        (4 + 1 + 5, {"request_id": 0x01020304, "address": HEADBAND[:5], "service": "", "characteristic": "",
                     "data": ""}),
        (len(full) - 1, {"request_id": 0x01020304, "address": HEADBAND, "service": SVC, "characteristic": CMD,
                         "data": "08"}),
    ]:
        cases.append({"name": "WRITE_REQ cut to %d bytes" % cut, "type": 49, "bytes": hx(full[:cut]),
                      "fields": fields})
    return cases


def pipe(frame_type, payload):
    return struct.pack("<IB", len(payload) + 1, frame_type) + payload


def pipe_frames():
    big = 0xFFFFFF  # payload of the longest frame, L = 0x1000000
    odd = 0x010100  # L = 0x010101: every window through the 0xff garbage is out of range
    state = pipe(35, ps(HEADBAND) + b"\x00")
    pong = pipe(2, u32(9))
    return [
        {"name": "three bytes are no frame", "reads": ["010000"], "frames": [], "rest": "010000"},
        {"name": "L = 1 has an empty payload", "reads": [hx(pipe(3, b""))], "frames": [{"type": 3, "payload": ""}],
         "rest": ""},
        {"name": "L = 0x1000000 is accepted", "reads": [["00000001", "7f", {"repeat": "ab", "count": big}]],
         "frames": [{"type": 127, "payload": [{"repeat": "ab", "count": big}]}], "rest": ""},
        {"name": "L = 0x1000001 is garbage", "reads": ["01000001"], "frames": [], "rest": "000001"},
        {"name": "garbage in front of a frame is skipped within the read",
         "reads": [["ffffffff", hx(struct.pack("<IB", odd + 1, 18)), {"repeat": "5a", "count": odd}]],
         "frames": [{"type": 18, "payload": [{"repeat": "5a", "count": odd}]}], "rest": ""},
        {"name": "two frames in one read, in order", "reads": [hx(state + pong)],
         "frames": [{"type": 35, "payload": hx(state[5:])}, {"type": 2, "payload": hx(u32(9))}], "rest": ""},
        {"name": "a frame split across reads comes with its last byte",
         "reads": [hx(state[:2]), hx(state[2:5]), hx(state[5:-1]), hx(state[-1:] + pong[:3])],
         "frames": [{"type": 35, "payload": hx(state[5:])}], "rest": hx(pong[:3])},
    ]


def vectors():
    return {
        "format": 1,
        "packed_str": packed_str_cases(),
        "packed_bytes": packed_bytes_cases(),
        "payloads": payloads(),
        "short_reads": short_reads(),
        "pipe_frames": pipe_frames(),
    }


def text():
    return json.dumps(vectors(), indent=1, ensure_ascii=True) + "\n"


if __name__ == "__main__":
    with open(OUT, "w", encoding="utf-8") as f:
        f.write(text())
