"""A strict decoder of the engine's result and event payloads, written apart
from the engine's encoder so the tests do not check the engine against itself.
Every decoder consumes the whole payload and fails on a byte too few or too many.
"""
import struct


class Cursor:
    def __init__(self, data):
        self.data = bytes(data)
        self.off = 0

    def take(self, n):
        if self.off + n > len(self.data):
            raise ValueError(f"payload ends at {len(self.data)}, field wants {self.off}+{n}")
        chunk = self.data[self.off : self.off + n]
        self.off += n
        return chunk

    def num(self, fmt):
        size = struct.calcsize(fmt)
        return struct.unpack(fmt, self.take(size))[0]

    def text(self):
        return self.take(self.num("<B")).decode("utf-8", errors="replace")

    def blob(self):
        return self.take(self.num("<H"))

    def end(self):
        if self.off != len(self.data):
            raise ValueError(f"{len(self.data) - self.off} bytes left over")


def _finish(cursor, fields):
    cursor.end()
    return fields


def connect_result(data):
    c = Cursor(data)
    fields = {"request_id": c.num("<I"), "ok": c.num("<B"), "mtu": c.num("<H"), "error": c.text()}
    if fields["ok"]:
        services = []
        for _ in range(c.num("<H")):
            uuid = c.text()
            chars = []
            for _ in range(c.num("<H")):
                char_uuid = c.text()
                bits = c.num("<B")
                chars.append({"uuid": char_uuid, "bits": bits, "descriptors": [c.text() for _ in range(c.num("<H"))]})
            services.append({"uuid": uuid, "characteristics": chars})
        fields["services"] = services
    return _finish(c, fields)


def read_result(data):
    c = Cursor(data)
    return _finish(c, {"request_id": c.num("<I"), "ok": c.num("<B"), "value": c.blob()})


def cmd_result(data):
    c = Cursor(data)
    return _finish(c, {"request_id": c.num("<I"), "ok": c.num("<B"), "error": c.text(), "write_time_ns": c.num("<Q")})


def scan_result(data):
    c = Cursor(data)
    devices = []
    for _ in range(c.num("<H")):
        address, rssi, name = c.text(), c.num("<h"), c.text()
        devices.append({"address": address, "rssi": rssi, "name": name, "uuids": [c.text() for _ in range(c.num("<B"))]})
    return _finish(c, {"devices": devices})


def state(data):
    c = Cursor(data)
    return _finish(c, {"address": c.text(), "state": c.num("<B")})


def notify(data):
    c = Cursor(data)
    return _finish(c, {"address": c.text(), "service": c.text(), "characteristic": c.text(), "value": c.blob(),
                       "arrival_ns": c.num("<Q")})


def params_updated(data):
    c = Cursor(data)
    return _finish(c, {"address": c.text(), "interval_ms": c.num("<f"), "latency": c.num("<H"),
                       "supervision_timeout_ms": c.num("<H"), "mtu": c.num("<H")})


DECODERS = {34: connect_result, 53: read_result, 54: cmd_result, 18: scan_result, 35: state, 55: notify,
            56: params_updated}


def decode(frame_type, data):
    return DECODERS[frame_type](data)
