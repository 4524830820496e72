"""The helper program quasset: its frame cutter against the shared vectors, its
configuration token, and the program itself over pipes with a scripted engine
(frames only on standard output, announcement first, requests and answers,
SHUTDOWN and end of input both end it)."""
import json
import os
import re
import select
import struct
import subprocess
import sys
import time

import pytest

from sensor.bumble_backend.helper import quasset

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STEP = 10.0  # bound of every wait, in seconds

with open(os.path.join(ROOT, "tests", "vectors", "frames.json"), encoding="utf-8") as _f:
    PIPE_VECTORS = json.load(_f)["pipe_frames"]


def blob(value):
    if isinstance(value, str):
        return bytes.fromhex(value)
    return b"".join(bytes.fromhex(p) if isinstance(p, str) else bytes.fromhex(p["repeat"]) * p["count"] for p in value)


@pytest.mark.parametrize("case", PIPE_VECTORS, ids=lambda c: c["name"])
def test_frame_extraction_vectors(case):
    buffer = bytearray()
    frames = []
    for read in case["reads"]:
        buffer += blob(read)
        frames += quasset.extract_frames(buffer)
    assert [(t, p) for t, p in frames] == [(f["type"], blob(f["payload"])) for f in case["frames"]]
    assert bytes(buffer) == blob(case["rest"])


@pytest.mark.parametrize("text,length", [("level=info;", 26), ("level=debug;", 28)])
def test_token_carries_the_level_under_the_shared_key(monkeypatch, text, length):
    monkeypatch.delenv(quasset.KEY_ENV, raising=False)
    token = quasset.TOKEN_PREFIX + quasset.scramble(text)
    assert len(token) == length and set(token[4:]) <= set("0123456789abcdef")
    assert quasset.unscramble(token[4:]) == text
    expected = 10 if text == "level=debug;" else 20
    assert quasset.log_level_from_args([token]) == expected
    monkeypatch.setenv(quasset.KEY_ENV, "another key")
    assert quasset.log_level_from_args([token]) == 20, "a different key reads as no debug request"


ENGINE = r'''
import asyncio, sys
sys.path.insert(0, sys.argv[1])
from sensor.bumble_backend.helper import quasset
from sensor.bumble_backend import plintor


class ScriptedEngine:
    def __init__(self, loop, send):
        self.send = send

    def init_backend(self):
        print("a stray print must not reach the frames")

    def backend_info(self):
        return '{"backend": "scripted"}'

    async def handle_connect(self, payload):
        plintor._log("connecting")
        request_id = plintor.Reader(payload).u32()
        self.send(plintor.CONNECT_RESULT, plintor.connect_failure(request_id, "No free BLE dongle"))

    async def handle_scan_start(self, payload):
        raise RuntimeError("scripted fault")

    async def shutdown(self, budget=None, link_timeout=None):
        sys.stderr.write("engine shut down\n")


quasset.main(sys.argv[2:], engine_factory=ScriptedEngine)
'''


class Program:
    def __init__(self, tmp_path, args):
        script = tmp_path / "engine.py"
        script.write_text(ENGINE)
        self.proc = subprocess.Popen([sys.executable, str(script), ROOT] + args, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buffer = bytearray()

    def next_frame(self):
        deadline = time.monotonic() + STEP
        while True:
            frames = quasset.extract_frames(self.buffer)
            if frames:
                # Put back what came after the first frame.
                rest = b"".join(quasset.encode_frame(t, p) for t, p in frames[1:])
                self.buffer[:0] = rest
                return frames[0]
            left = deadline - time.monotonic()
            assert left > 0, "no frame in time"
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            chunk = os.read(self.proc.stdout.fileno(), 8192) if ready else b""
            assert chunk, "standard output ended"
            self.buffer += chunk

    def send(self, frame_type, payload=b""):
        self.proc.stdin.write(quasset.encode_frame(frame_type, payload))
        self.proc.stdin.flush()

    def wait(self):
        code = self.proc.wait(STEP)
        return code, self.proc.stderr.read().decode("utf-8", "replace")


def test_program_announces_answers_and_ends_on_shutdown(tmp_path):
    from sensor.bumble_backend import plintor

    program = Program(tmp_path, [quasset.TOKEN_PREFIX + quasset.scramble("level=debug;")])
    first = program.next_frame()
    assert first == (plintor.BACKEND_INFO, struct.pack("<H", 23) + b'{"backend": "scripted"}')
    logs = []
    program.send(plintor.CONNECT, plintor.connect_request(41, "C0:11:22:33:44:55"))
    while True:
        frame_type, payload = program.next_frame()
        if frame_type == quasset.LOG_EVENT:
            logs.append(payload.decode())
            continue
        assert frame_type == plintor.CONNECT_RESULT
        assert payload[:5] == struct.pack("<IB", 41, 0) and payload.endswith(b"No free BLE dongle")
        break
    program.send(plintor.SCAN_START, struct.pack("<I", 0))
    while True:
        frame_type, payload = program.next_frame()
        if frame_type == plintor.ERROR_MSG:
            assert b"scripted fault" in payload
            break
    program.send(plintor.SHUTDOWN)
    code, stderr = program.wait()
    assert code == 0
    assert "a stray print must not reach the frames" in stderr and "engine shut down" in stderr
    assert any(line.startswith("INFO [plintor] connecting") for line in logs)


def test_program_ends_when_its_input_closes(tmp_path):
    from sensor.bumble_backend import plintor

    program = Program(tmp_path, [])
    assert program.next_frame()[0] == plintor.BACKEND_INFO
    program.proc.stdin.close()
    code, stderr = program.wait()
    assert code == 0 and "engine shut down" in stderr


def test_engine_shutdown_ends_before_the_core_kills_the_helper():
    """The core waits a bounded time after SHUTDOWN, then kills the helper's
    process group; the helper's bound on its engine's shutdown ends first."""
    with open(os.path.join(ROOT, "src", "ble", "backends", "helper", "HelperProcess.h"), encoding="utf-8") as f:
        core_wait_ms = int(re.search(r"int exit_wait_ms = (\d+);", f.read()).group(1))
    assert quasset.SHUTDOWN_TIMEOUT * 1000 < core_wait_ms
