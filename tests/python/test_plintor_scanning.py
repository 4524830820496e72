"""Scanning of the dongle engine: leases, scan intents, detections."""
import asyncio
import types

import pytest

from dongle_rig import wait_until
from plintor_fakes import MAC, MAC2, SPECS, SVC, fast, one_dongle, os_stack, two_dongles  # noqa: F401  (fixtures)
from sensor.bumble_backend import plintor
from sensor.bumble_backend.plintor import CONNECT_RESULT, SCAN_RESULT, connect_request, disconnect_request

NO_FREE = "no free dongle for scan (preferred=None, specs=['usb:1-1'], busy=['usb:1-1'])"


def running(engine):
    return {key: spec for key, (_scanner, spec, _loop) in engine.scanners.items()}


async def test_scan_runs_on_its_dongle_loop_and_reports_every_detection(two_dongles, brenix_log):
    await two_dongles.engine.handle_scan_start(b"")
    assert running(two_dongles.engine) == {"": SPECS[0]}
    assert two_dongles.engine._scan_intent == {""}
    assert two_dongles.pool.busy() == {SPECS[0]}
    scanner = two_dongles.world.scanners[-1]
    assert scanner.thread == "dongle_event_usb_1-1" and scanner.spec == SPECS[0]

    for _ in range(10):
        scanner.detect(MAC + "/P", name="Headband", rssi=-61)
    frames = await two_dongles.sent.wait(SCAN_RESULT, 10)
    assert all(payload[:2] == b"\x01\x00" for payload in two_dongles.sent.of(SCAN_RESULT))
    assert frames[0] == {"devices": [{"address": MAC, "rssi": -61, "name": "Headband", "uuids": [SVC]}]}
    assert MAC in two_dongles.engine.found_devices, "kept without the address type suffix"

    await two_dongles.engine.handle_scan_stop()
    assert two_dongles.engine.scanners == {} and two_dongles.engine._scan_intent == set() and two_dongles.pool.busy() == set()
    assert scanner.stops == 1


@pytest.mark.parametrize(
    "adv_rssi, device_rssi, name, uuids, expected",
    [
        (None, -70, None, None, {"rssi": -70, "name": "", "uuids": []}),
        (None, 0, "", [], {"rssi": 0, "name": "", "uuids": []}),
        (-40, -90, "N", ["u%d" % i for i in range(300)], {"rssi": -40, "name": "N", "uuids": ["u%d" % i for i in range(255)]}),
    ],
    ids=["rssi-from-device-no-name", "nothing-reported", "300-uuids"],
)
async def test_detection_fields(two_dongles, adv_rssi, device_rssi, name, uuids, expected):
    await two_dongles.engine.handle_scan_start(b"")
    device = types.SimpleNamespace(address=MAC, name=name, rssi=device_rssi)
    two_dongles.world.scanners[-1].deliver(device, types.SimpleNamespace(service_uuids=uuids, rssi=adv_rssi))
    (frame,) = await two_dongles.sent.wait(SCAN_RESULT)
    assert frame["devices"][0] == dict(expected, address=MAC)


async def test_os_stack_scan_is_filed_under_os_and_only_a_full_stop_ends_it(os_stack, brenix_log):
    engine = os_stack.engine
    await engine.handle_scan_start(b"", adapter_id="usb:9-9")
    first = os_stack.world.scanners[-1]
    assert "[plintor] scan via OS stack: no bumble backend" in brenix_log.texts()
    assert running(engine) == {"os": None} and first.thread == "MainThread"
    await engine.handle_scan_start(b"")
    assert first.stops == 1 and engine.scanners["os"][0] is os_stack.world.scanners[-1]
    await engine.handle_scan_stop("usb:9-9")
    assert "os" in engine.scanners
    await engine.handle_scan_stop()
    assert engine.scanners == {}


async def test_repeated_start_keeps_a_lone_dongle_and_moves_to_a_second_one(two_dongles, one_dongle):
    await one_dongle.engine.handle_scan_start(b"")
    await one_dongle.engine.handle_scan_start(b"")
    assert len(one_dongle.world.scanners) == 1 and one_dongle.world.scanners[0].stops == 0
    assert running(one_dongle.engine) == {"": SPECS[0]}

    await two_dongles.engine.handle_scan_start(b"")
    await two_dongles.engine.handle_scan_start(b"")
    assert running(two_dongles.engine) == {"": SPECS[1]}
    assert two_dongles.world.scanners[0].stops == 1 and two_dongles.pool.busy() == {SPECS[1]}


async def test_named_busy_dongle_gives_the_idle_one_filed_under_the_name(two_dongles):
    assert two_dongles.pool.allocate(SPECS[0]) == SPECS[0]  # held by someone else
    await two_dongles.engine.handle_scan_start(b"", adapter_id=SPECS[0])
    assert running(two_dongles.engine) == {SPECS[0]: SPECS[1]}
    await two_dongles.engine.handle_scan_stop(SPECS[0])
    assert two_dongles.engine.scanners == {} and two_dongles.pool.busy() == {SPECS[0]}


@pytest.mark.parametrize("failure", ["no-dongle", "dongle-left", "start-raises", "start-hangs"])
async def test_a_scan_that_cannot_run_stays_pended_and_gives_its_lease_back(one_dongle, brenix_log, failure):
    engine, pool = one_dongle.engine, one_dongle.pool
    if failure == "no-dongle":
        pool.allocate()
    elif failure == "dongle-left":
        pool.get_loop = lambda spec: None
    elif failure == "start-raises":
        one_dongle.world.scan_start.append(RuntimeError("radio off"))
    else:
        one_dongle.world.scan_start.append("hang")
    await asyncio.wait_for(engine.handle_scan_start(b""), 5)
    assert engine.scanners == {} and engine._scan_intent == {""} and engine._scan_transition == 0
    expected_busy = {SPECS[0]} if failure == "no-dongle" else set()
    assert pool.busy() == expected_busy
    logged = {
        "no-dongle": "[plintor] " + NO_FREE,
        "dongle-left": None,
        "start-raises": "[plintor] scan start failed: radio off",
        "start-hangs": "[plintor] scan start failed: ",
    }[failure]
    if logged is not None:
        assert logged in brenix_log.texts()


async def test_pended_scan_starts_when_the_connection_ends(one_dongle, brenix_log):
    engine = one_dongle.engine
    await one_dongle.connect(MAC)
    await engine.handle_scan_start(b"")
    assert "[plintor] " + NO_FREE in brenix_log.texts() and engine.scanners == {}

    await engine.handle_disconnect(disconnect_request(MAC))
    await wait_until(lambda: running(engine) == {"": SPECS[0]})
    assert "[plintor] starting pended scan (adapter=auto)" in brenix_log.texts()


async def test_two_pended_intents_and_one_free_dongle(one_dongle, brenix_log):
    engine = one_dongle.engine
    await one_dongle.connect(MAC)
    await engine.handle_scan_start(b"", adapter_id="A")
    await engine.handle_scan_start(b"", adapter_id="B")
    await engine.handle_disconnect(disconnect_request(MAC))
    await wait_until(lambda: len(engine.scanners) == 1 and engine._scan_transition == 0)
    restarted = [t for t in brenix_log.texts() if t.startswith("[plintor] starting pended scan")]
    assert sorted(restarted) == ["[plintor] starting pended scan (adapter=A)", "[plintor] starting pended scan (adapter=B)"]
    assert engine._scan_intent == {"A", "B"}


async def test_stop_during_a_start_leaves_no_scanner_behind(one_dongle):
    engine = one_dongle.engine
    release = asyncio.Event()

    class SlowStart:
        def __init__(self, detection_callback=None, **_kw):
            self.stopped = False

        async def start(self):
            await release.wait()

        async def stop(self):
            self.stopped = True

    made = []
    engine.BleakScanner = lambda **kw: made.append(SlowStart(**kw)) or made[-1]
    start = asyncio.create_task(engine.handle_scan_start(b""))
    await wait_until(lambda: made)
    await engine.handle_scan_stop()
    one_dongle.pool.get_loop(SPECS[0]).call_soon_threadsafe(release.set)
    await asyncio.wait_for(start, 5)
    assert engine.scanners == {} and made[0].stopped and one_dongle.pool.busy() == set()


async def test_connect_makes_the_scan_yield_and_the_scan_resumes_after(one_dongle, brenix_log):
    engine = one_dongle.engine
    await engine.handle_scan_start(b"")
    result = await one_dongle.connect(MAC)
    assert result["ok"] == 1
    assert "[plintor] connect %s: no free dongle, 1 scanner(s) yielding" % MAC in brenix_log.texts()
    assert engine.scanners == {} and engine._scan_intent == {""} and engine._yielding_connects == 0
    assert one_dongle.world.scanners[0].stops == 1

    await engine.handle_disconnect(disconnect_request(MAC))
    await wait_until(lambda: running(engine) == {"": SPECS[0]})


async def test_a_disconnect_while_the_scan_yields_lets_the_stop_end_and_the_scan_resume(one_dongle):
    engine, world = one_dongle.engine, one_dongle.world
    await engine.handle_scan_start(b"")
    world.scan_stop.append("gate")
    work = asyncio.ensure_future(one_dongle.connect(MAC))
    await wait_until(lambda: world.scanners[0].stops == 1)  # the scan is yielding its dongle
    await asyncio.wait_for(engine.handle_disconnect(disconnect_request(MAC)), 5)
    world.gate.set()  # the stop the cancel landed in goes on
    result = await asyncio.wait_for(work, 5)
    assert result["error"] == "Connect failed: ended by a disconnect"
    await wait_until(lambda: "" in engine.scanners)
    assert [s for s in world.scanners if s.running] == [engine.scanners[""][0]], "every running scanner is held"
    assert one_dongle.pool.busy() == {SPECS[0]}
    await engine.handle_scan_stop()


async def test_the_scan_stays_yielded_until_the_last_waiting_connect_is_done(one_dongle, brenix_log, monkeypatch):
    # Long enough for the second connect to wait through the first one's whole link.
    monkeypatch.setattr(plintor, "_SCAN_YIELD_WAIT", 3.0)
    engine, world = one_dongle.engine, one_dongle.world
    await engine.handle_scan_start(b"")
    world.scan_stop.append("gate")  # both connects wait before the scan's dongle comes back
    work = {mac: asyncio.ensure_future(engine.handle_connect(connect_request(n, mac)))
            for n, mac in ((1, MAC), (2, MAC2))}
    await wait_until(lambda: sum("no free dongle" in t for t in brenix_log.texts()) == 2)
    world.gate.set()
    await wait_until(lambda: engine.clients)
    (first,) = engine.clients
    second = MAC2 if first == MAC else MAC
    await asyncio.wait_for(work[first], 5)
    assert not work[second].done(), "the second connect still waits for a dongle"

    # The first link ends while the second connect waits: its dongle goes to that connect, not to the scan.
    await asyncio.wait_for(engine.handle_disconnect(disconnect_request(first)), 5)
    await asyncio.wait_for(work[second], 5)
    results = {r["request_id"]: r for r in one_dongle.sent.decoded(CONNECT_RESULT)}
    assert results[1]["ok"] == 1 and results[2]["ok"] == 1
    assert engine.clients[second][1] == SPECS[0]
    assert len(world.scanners) == 1 and engine.scanners == {}, "no scan started while a connect waited"
    assert "[plintor] starting pended scan (adapter=auto)" not in brenix_log.texts()

    await asyncio.wait_for(engine.handle_disconnect(disconnect_request(second)), 5)
    await wait_until(lambda: running(engine) == {"": SPECS[0]})
    assert one_dongle.pool.busy() == {SPECS[0]}


async def test_stop_while_yielded_forgets_the_intent(one_dongle):
    engine = one_dongle.engine
    await engine.handle_scan_start(b"")
    await one_dongle.connect(MAC)
    await engine.handle_scan_stop()
    await engine.handle_disconnect(disconnect_request(MAC))
    await asyncio.sleep(0.05)
    assert engine.scanners == {} and len(one_dongle.world.scanners) == 1


async def test_scan_start_during_a_connect_wait_may_take_the_freed_dongle(one_dongle):
    engine = one_dongle.engine
    await engine.handle_scan_start(b"")
    # The connect waits for a dongle: the yielding scanner frees it, but the
    # new SCAN_START is not held back and takes it first.
    original = engine._stop_scanner

    async def stop_then_rescan(key):
        engine._stop_scanner = original
        result = await original(key)
        await engine.handle_scan_start(b"", adapter_id="other")
        return result

    engine._stop_scanner = stop_then_rescan
    result = await one_dongle.connect(MAC)
    assert result["error"] == "No free BLE dongle"
    assert running(engine) == {"other": SPECS[0]}



async def test_a_cancelled_scan_start_gives_its_dongle_back(one_dongle):
    engine = one_dongle.engine
    one_dongle.world.scan_start.append("hang")
    task = asyncio.create_task(engine.handle_scan_start(b""))
    await wait_until(lambda: one_dongle.world.scanners and one_dongle.world.scanners[0].thread)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The intent stays: once the abandoned scanner is stopped and its dongle back, the scan runs again.
    await wait_until(lambda: len(one_dongle.world.scanners) == 2 and "" in engine.scanners)
    first, second = one_dongle.world.scanners
    assert first.stops == 1 and engine.scanners[""][0] is second and one_dongle.pool.busy() == {SPECS[0]}
