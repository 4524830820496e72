"""The virtual dongles as a program of their own: other processes open its
tcp-server transports as their dongles, and it starts and stops cleanly."""
import asyncio
import json
import os
import re
import signal
import sys

import pytest
from bleak import BleakScanner

from dongle_rig import STEP
from sensor.bumble_backend.bleak_bumble import BleakScannerBumble, BumbleTransportCfg

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HEADBAND = "C0:11:22:33:44:55"
DUO = "C0:11:22:33:44:77"
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = ROOT + os.pathsep + env.get("PYTHONPATH", "")
    return env


async def spawn(*args, stdin=asyncio.subprocess.DEVNULL):
    # A session of its own, so that teardown can end the whole process group.
    return await asyncio.create_subprocess_exec(
        sys.executable, *args, stdin=stdin, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
        cwd=ROOT, env=child_env(), start_new_session=True)


async def finish(process, timeout=STEP):
    """Waits for the process (bounded); kills its group when it overstays."""
    try:
        return await asyncio.wait_for(process.wait(), timeout)
    except asyncio.TimeoutError:
        os.killpg(process.pid, signal.SIGKILL)
        await asyncio.wait_for(process.wait(), STEP)
        raise


@pytest.fixture
async def program():
    process = await spawn("-m", "sensor.bumble_backend.tools.virtual_dongles", "--dongles", "2",
                          "--sensor", f"new-headband@{HEADBAND}", "--sensor", f"classic-duo@{DUO}", "--stdin-eof",
                          stdin=asyncio.subprocess.PIPE)
    try:
        line = await asyncio.wait_for(process.stdout.readline(), STEP)
        if not line:
            pytest.fail("no ready line: " + (await process.stderr.read()).decode(errors="replace"))
        yield process, json.loads(line)
    finally:
        if process.returncode is None:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            await asyncio.wait_for(process.wait(), STEP)


async def gatt_dump(transport, address):
    dump = await spawn("-m", "bumble.apps.gatt_dump", transport, address)
    try:
        out, err = await asyncio.wait_for(dump.communicate(), 3 * STEP)
    except asyncio.TimeoutError:
        os.killpg(dump.pid, signal.SIGKILL)
        await dump.wait()
        raise
    assert dump.returncode == 0, err.decode(errors="replace")
    return ANSI.sub("", out.decode(errors="replace"))


async def test_bumble_gatt_dump_lists_the_virtual_sensors_services(program):
    process, ready = program
    first, second = ready["transports"]
    assert [s["address"] for s in ready["sensors"]] == [HEADBAND, DUO]

    # Our scanner in this process, on one dongle, while bumble's tool uses the other.
    names = {}
    scanner = BleakScanner(detection_callback=lambda d, a: names.setdefault(d.address, d.name),
                           backend=BleakScannerBumble, cfg=BumbleTransportCfg.from_spec(second), host_mode=True)
    await asyncio.wait_for(scanner.start(), STEP)
    headband_dump = await gatt_dump(first, HEADBAND)
    deadline = asyncio.get_running_loop().time() + STEP
    while len(names) < 2 and asyncio.get_running_loop().time() < deadline:
        await asyncio.sleep(0.05)
    await asyncio.wait_for(scanner.stop(), STEP)
    assert names == {HEADBAND: "Halo EEG(5E01)", DUO: "Quorin(3C4D)"}

    duo_dump = await gatt_dump(second, DUO)
    for dump, service, command, data in (
            (headband_dump, "F000FFD0-0451-4000-B000-000000000000", "F000FFE1-0451-4000-B000-000000000000",
             "F000FFE2-0451-4000-B000-000000000000"),
            (duo_dump, "UUID-16:FFD0", "UUID-16:0002", "UUID-16:0003")):
        assert re.search(rf"Service\(handle=0x[0-9A-F]+, uuid={service}", dump), dump
        assert re.search(rf"Characteristic\(handle=0x[0-9A-F]+, uuid={command}[^\n]*WRITE_WITHOUT_RESPONSE\|WRITE\|NOTIFY",
                         dump), dump
        assert re.search(rf"Characteristic\(handle=0x[0-9A-F]+, uuid={data}[^\n]*NOTIFY", dump), dump
        assert "Device Information" in dump and "Battery Level" in dump
    assert "HALO-8".encode().hex() in headband_dump, "the device information comes from the firmware model"
    assert "read timeout" not in headband_dump + duo_dump, "every attribute read is answered"

    process.send_signal(signal.SIGTERM)
    assert await finish(process) == 0


async def test_program_stops_when_its_standard_input_closes(program):
    process, _ = program
    process.stdin.close()
    assert await finish(process) == 0


async def test_program_reports_a_bad_sensor_model():
    process = await spawn("-m", "sensor.bumble_backend.tools.virtual_dongles", "--sensor", "no-such-model")
    assert await finish(process) == 2
    assert b"unknown sensor model" in await process.stderr.read()
