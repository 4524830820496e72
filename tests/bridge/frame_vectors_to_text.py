"""Turns the shared frame vectors (JSON) into the line format the bridge's C++
test reads: the result payloads the bridge decodes and the WRITE_STAMP it
builds, each with what decoding must give. The expected service table is
encoded here from the vector's fields, apart from the payload bytes.

Usage: frame_vectors_to_text.py FRAMES_JSON OUTPUT_TXT

One line per vector, space-separated key=value; byte strings in hex, "-" when
empty: kind, name (hex of the UTF-8 name), payload, ok, mtu, out (table or
value), error (hex of the UTF-8 text), stamp.
"""
import json
import struct
import sys

PROP_BITS = {"broadcast": 1, "read": 2, "write-without-response": 4, "write": 8, "notify": 16, "indicate": 32}
CONNECT_RESULT, READ_RESULT, CMD_RESULT, WRITE_STAMP = 34, 53, 54, 124


def joined(spec):
    if isinstance(spec, str):
        return bytes.fromhex(spec)
    out = b""
    for piece in spec:
        out += bytes.fromhex(piece) if isinstance(piece, str) else bytes.fromhex(piece["repeat"]) * piece["count"]
    return out


def packed(text):
    raw = (text or "").encode("utf-8")[:255]
    return bytes([len(raw)]) + raw


def service_table(services):
    out = struct.pack("<H", len(services))
    for service in services:
        out += packed(service["uuid"]) + struct.pack("<H", len(service["characteristics"]))
        for ch in service["characteristics"]:
            bits = sum(PROP_BITS.get(name, 0) for name in ch["properties"])
            out += packed(ch["uuid"]) + bytes([bits]) + struct.pack("<H", len(ch["descriptors"]))
            out += b"".join(packed(d) for d in ch["descriptors"])
    return out


def hexed(data):
    return data.hex() if data else "-"


def line(vector):
    kind, fields = vector["type"], vector["fields"]
    entry = {"kind": kind, "name": hexed(vector["name"].encode()), "payload": hexed(joined(vector["bytes"])),
             "ok": fields.get("ok", 1), "mtu": 0, "out": "-", "error": "-", "stamp": 0}
    if kind == CONNECT_RESULT:
        entry["mtu"] = fields["mtu"]
        if fields["ok"]:
            entry["out"] = hexed(service_table(fields["services"]))
        entry["error"] = hexed(fields["error"].encode())
    elif kind == READ_RESULT:
        entry["out"] = hexed(bytes.fromhex(fields["value"]))
    elif kind == CMD_RESULT:
        entry["error"] = hexed(fields["error"].encode())
        entry["stamp"] = fields["write_time_ns"] if fields["ok"] else 0
    elif kind == WRITE_STAMP:
        entry["out"] = hexed(fields["address"].encode())
        entry["stamp"] = fields["write_time_ns"]
    else:
        return None
    return " ".join("%s=%s" % item for item in entry.items())


def main(source, target):
    with open(source, encoding="utf-8") as f:
        vectors = json.load(f)["payloads"]
    lines = [text for text in map(line, vectors) if text]
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
