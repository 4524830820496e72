"""Runs a program against the virtual dongles program on a road of its choice.

Starts ``sensor.bumble_backend.tools.virtual_dongles`` with one dongle per
sensor, points TRIVOX_BUMBLE_TRANSPORT at all of them (";"-separated), and
sets the environment of exactly one road:

- ``bridge``: no path at all: no helper program is named, so backend
  selection cannot take the helper road, and the core finds libbrenix.so and
  its runtime home beside libsensor.so;
- ``helper``: TRIVOX_QUASSET_EXE names the helper's executable form, which
  backend selection prefers; no bridge library is named.

The sensors' addresses are appended to the program's arguments, and its log
files go to a fresh USERPROFILE, where the road's own lines ("bumble bridge: "
or "helper: ") must show and the other road's must not. Exits with the
program's status, 1 when the logs show the wrong road, 2 when the dongles
never became ready.

With ``--leave-while-streaming`` the program leaves while its sensors stream,
without sen_terminate: it prints "leaving while streaming" and returns
LEFT_CODE from main. The process must then end within LEAVE_LIMIT_S with
that code; the driver exits 0 when it did.

    run_over_virtual_dongles.py --road bridge \\
        --sensor new-patch@C0:11:22:33:46:01 --sensor new-headband@C0:11:22:33:46:02 \\
        -- PROGRAM ARG...
"""
from __future__ import annotations

import argparse
import json
import os
import selectors
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_ROOT = Path(__file__).resolve().parents[2]
READY_LIMIT_S = 60
PROGRAM_LIMIT_S = 240
LEFT_CODE = 42
LEAVE_LIMIT_S = 2.0
LEAVING_LINE = b"leaving while streaming"

# The lead text of the lines each road forwards onto the BLE log.
ROAD_LOG_TEXT = {"bridge": "bumble bridge: ", "helper": "helper: "}
# Variables that pick a backend or locate one: cleared so only the chosen road is reachable.
ROAD_VARIABLES = ("TRIVOX_BLE_BACKEND", "TRIVOX_BUMBLE_DLL", "TRIVOX_BUMBLE_RUNTIME", "TRIVOX_QUASSET_EXE",
                  "TRIVOX_QUASSET_SCRIPT", "TRIVOX_QUASSET_PYTHON", "TRIVOX_BUMBLE_TRANSPORT")


def read_ready_line(process: subprocess.Popen, limit_s: float) -> dict | None:
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + limit_s
    buffer = b""
    while b"\n" not in buffer:
        left = deadline - time.monotonic()
        if left <= 0 or not selector.select(left):
            return None
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            return None
        buffer += chunk
    return json.loads(buffer.split(b"\n", 1)[0])


def road_environment(args, transports: list[str], home: str) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in ROAD_VARIABLES}
    env["USERPROFILE"] = home
    env["TRIVOX_BUMBLE_TRANSPORT"] = ";".join(transports)
    if args.road == "helper":
        env["TRIVOX_QUASSET_EXE"] = args.helper_executable
    return env


def run_leaving(command: list[str], env: dict) -> int:
    """Runs a program that leaves while streaming: 0 when it ended within LEAVE_LIMIT_S of
    saying so, with LEFT_CODE."""
    process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE)
    left_at = None
    deadline = time.monotonic() + PROGRAM_LIMIT_S
    for line in process.stdout:
        sys.stdout.write(line.decode(errors="replace"))
        if line.strip() == LEAVING_LINE:
            left_at = time.monotonic()
            break
        if time.monotonic() > deadline:
            break
    try:
        process.wait(timeout=(LEAVE_LIMIT_S + 10) if left_at else 10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        print("the program did not end after it left", file=sys.stderr)
        return 1
    took = time.monotonic() - left_at if left_at else None
    print(f"left while streaming: exit {process.returncode}" + (f", ended in {took * 1000:.0f} ms" if took else ""))
    if left_at is None or process.returncode != LEFT_CODE or took > LEAVE_LIMIT_S:
        print(f"expected exit {LEFT_CODE} within {LEAVE_LIMIT_S} s of leaving", file=sys.stderr)
        return 1
    return 0


def took_road(road: str, home: str) -> bool:
    """Whether the log files under `home` show `road`'s lines and none of the other road's."""
    text = "".join(path.read_text(errors="replace") for path in Path(home).rglob("*.txt"))
    others = [name for name in ROAD_LOG_TEXT if name != road and ROAD_LOG_TEXT[name] in text]
    if ROAD_LOG_TEXT[road] not in text or others:
        print(f"the logs do not show the {road} road alone (also seen: {others})", file=sys.stderr)
        return False
    return True


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--road", choices=("bridge", "helper"), required=True)
    parser.add_argument("--helper-executable", help="absolute path of the helper's executable form (helper road)")
    parser.add_argument("--sensor", action="append", required=True, metavar="MODEL@ADDRESS")
    parser.add_argument("--leave-while-streaming", action="store_true",
                        help="the program leaves while streaming, without sen_terminate")
    parser.add_argument("program", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    program = args.program[1:] if args.program[:1] == ["--"] else args.program
    if not program:
        parser.error("no program to run")
    if args.road == "helper" and not args.helper_executable:
        parser.error("the helper road needs --helper-executable")

    dongles = subprocess.Popen(
        [sys.executable, "-m", "sensor.bumble_backend.tools.virtual_dongles", "--dongles", str(len(args.sensor)),
         "--stdin-eof"] + [item for sensor in args.sensor for item in ("--sensor", sensor)],
        cwd=SOURCE_ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        ready = read_ready_line(dongles, READY_LIMIT_S)
        if not ready or len(ready.get("transports", [])) != len(args.sensor):
            print(f"virtual dongles not ready: {ready}", file=sys.stderr)
            return 2
        addresses = [sensor["address"] for sensor in ready["sensors"]]
        print(f"road {args.road}: transports {ready['transports']}, sensors {addresses}", flush=True)
        with tempfile.TemporaryDirectory(prefix="sensors_over_dongle_") as home:
            env = road_environment(args, ready["transports"], home)
            if args.leave_while_streaming:
                status = run_leaving(program[:1] + ["--leave-while-streaming"] + program[1:] + addresses, env)
            else:
                status = subprocess.run(program + addresses, env=env, timeout=PROGRAM_LIMIT_S).returncode
            if status == 0 and not took_road(args.road, home):
                status = 1
        return status
    finally:
        dongles.stdin.close()  # the dongles program ends with its standard input
        try:
            dongles.wait(timeout=15)
        except subprocess.TimeoutExpired:
            dongles.kill()
            dongles.wait()


if __name__ == "__main__":
    sys.exit(main())
