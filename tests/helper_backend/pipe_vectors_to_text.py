"""Turns the pipe-frame vectors of the shared frame vectors (JSON) into the
line format the helper backend's C++ test reads.

Usage: pipe_vectors_to_text.py FRAMES_JSON OUTPUT_TXT

One line per vector, space-separated key=value: name (hex of the UTF-8 name),
reads (byte strings joined by "|"), frames ("type:bytes" joined by ","; "-"
when none), rest. A byte string is pieces joined by "+", each a hex text or
"HEX*COUNT" (COUNT copies); "-" is the empty string.
"""
import json
import sys


def spec(value):
    if isinstance(value, str):
        return value or "-"
    pieces = [p if isinstance(p, str) else "%s*%d" % (p["repeat"], p["count"]) for p in value]
    return "+".join(p for p in pieces if p) or "-"


def line(vector):
    frames = ",".join("%d:%s" % (f["type"], spec(f["payload"])) for f in vector["frames"]) or "-"
    return "name=%s reads=%s frames=%s rest=%s" % (vector["name"].encode().hex(),
                                                   "|".join(spec(r) for r in vector["reads"]), frames,
                                                   spec(vector["rest"]))


def main(source, target):
    with open(source, encoding="utf-8") as f:
        vectors = json.load(f).get("pipe_frames", [])
    with open(target, "w", encoding="utf-8") as f:
        f.write("".join(line(v) + "\n" for v in vectors))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
