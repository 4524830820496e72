"""The dongle engine as a whole: backend start, loops, module services, hot-plug, shutdown."""
import asyncio
import builtins
import importlib
import json
import logging
import sys
import threading
import time
import types

import pytest

import frame_decode
from dongle_rig import wait_until
from plintor_fakes import (CMD, DATA, MAC, MAC2, SPECS, SVC, Pool, Rig, Sent, World, fast, make_engine,  # noqa: F401
                           one_dongle, os_stack, two_dongles)
from sensor.bumble_backend import kestrom, plintor
from sensor.bumble_backend._tolvar import Tolvar
from sensor.bumble_backend.bleak_bumble import BumbleTransportCfg, transport_cache
from sensor.bumble_backend.helper import quasset
from sensor.bumble_backend.plintor import CONNECT_RESULT, STATE, connect_request


class Monitor:
    def __init__(self, on_change, initial, order=None):
        self.on_change, self.initial = on_change, list(initial)
        self.started = self.stopped = 0
        self.order = order

    def start(self):
        self.started += 1

    def stop(self):
        self.stopped += 1
        if self.order is not None:
            self.order.append("monitor stop")


class Transport:
    def __init__(self, name, order, fail=False, hang=False):
        self.name, self.order, self.fail, self.hang = name, order, fail, hang

    async def close(self):
        self.order.append("close " + self.name)
        if self.hang:
            await asyncio.Event().wait()
        if self.fail:
            raise OSError("already gone")


@pytest.fixture
def transports(monkeypatch):
    cache = {}
    monkeypatch.setattr(plintor, "_import_bleak_bumble_transports", lambda: cache)
    return cache


# -- module services ---------------------------------------------------------------


def test_log_line_goes_to_stderr_and_the_brenix_logger_unformatted(brenix_log, capsys):
    plintor._log("100% of %s")
    assert brenix_log.texts() == ["[plintor] 100% of %s"]
    assert capsys.readouterr().err == "[plintor] 100% of %s\n"


def test_log_shim_is_looked_up_once_per_process(monkeypatch):
    monkeypatch.setattr(plintor, "_tolvar_shim", None)
    monkeypatch.setattr(plintor, "_tolvar_shim_resolved", False)
    tried = []
    real_import = importlib.import_module

    def failing_import(name, *args):
        if name.endswith("tolvar"):
            tried.append(name)
            raise ImportError("no " + name)
        return real_import(name, *args)

    monkeypatch.setattr(plintor.importlib, "import_module", failing_import)
    plintor._register_profile_log(MAC)
    plintor._unregister_profile_log(MAC)
    monkeypatch.setattr(plintor.importlib, "import_module", real_import)
    plintor._register_profile_log(MAC)
    assert tried == ["bumble_backend._tolvar", "sensor.bumble_backend._tolvar", "sensor.tolvar"]
    assert MAC not in Tolvar._profiles


def test_kestrom_absent_everywhere_names_every_attempt(monkeypatch, brenix_log):
    real_import = importlib.import_module

    def no_kestrom(name, *args):
        if name.endswith("kestrom"):
            raise ImportError("No module named " + repr(name))
        return real_import(name, *args)

    monkeypatch.setattr(plintor.importlib, "import_module", no_kestrom)
    with pytest.raises(ImportError) as error:
        plintor._import_kestrom()
    assert str(error.value) == " | ".join("No module named '%s.kestrom'" % p
                                          for p in ("bumble_backend", "sensor.bumble_backend", "sensor"))

    async def run():
        engine = plintor.Plintor(asyncio.get_running_loop(), lambda t, p: None)
        engine.init_backend()
        return engine

    engine = asyncio.run(run())
    assert engine.backend is None and engine.BleakClient is not None
    assert brenix_log.texts() == [
        "[plintor] bumble backend unavailable, using native bleak: " + str(error.value),
        "[plintor] dongle hotplug monitor unavailable: " + str(error.value),
    ]


def test_bleak_missing_fails_the_start(monkeypatch):
    real_import = builtins.__import__

    def no_bleak(name, *args, **kwargs):
        if name == "bleak":
            raise ImportError("No module named 'bleak'")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_bleak)
    engine = plintor.Plintor(None, lambda t, p: None)
    with pytest.raises(ImportError):
        engine.init_backend()
    assert engine.backend is None and engine.BleakClient is None and engine.BleakScanner is None


async def test_init_backend_with_dongles(monkeypatch, brenix_log):
    pool = Pool(SPECS)
    monitors = []
    monkeypatch.setattr(plintor, "_resolve_bumble_backend", lambda: pool)
    monkeypatch.setattr(kestrom, "detect_usb_dongle_specs",
                        lambda with_topology=False: (SPECS, {SPECS[1]: "usb:33fa:0010@1:2", SPECS[0]: "usb:33fa:0010@1:1"}))
    monkeypatch.setattr(kestrom, "create_hotplug_monitor", lambda cb, initial: monitors.append(Monitor(cb, initial)) or monitors[-1])
    engine = plintor.Plintor(asyncio.get_running_loop(), lambda t, p: None)
    engine.init_backend()
    engine._start_hotplug_monitor()
    assert engine.backend is pool and len(monitors) == 1 and monitors[0].started == 1
    assert monitors[0].initial == SPECS
    assert "[plintor] dongle topology: usb:1-1=usb:33fa:0010@1:1, usb:1-2=usb:33fa:0010@1:2" in brenix_log.texts()
    info = json.loads(engine.backend_info())
    assert list(info) == ["backend", "python", "transports"] and info["transports"] == SPECS
    assert info["backend"] == "bumble" and info["python"] == sys.version.split(" ")[0]
    assert engine.adapter_ids() == SPECS
    pool.transport_specs = [SPECS[1]]
    assert engine.adapter_ids() == [SPECS[1]], "read at each call"
    pool.close()


async def test_os_stack_queries_and_a_monitor_that_fails_to_start(os_stack, monkeypatch, brenix_log):
    engine = os_stack.engine
    assert json.loads(engine.backend_info()) == {"backend": "bleak", "python": sys.version.split(" ")[0]}
    assert engine.adapter_ids() == []

    class Broken(Monitor):
        def start(self):
            raise RuntimeError("no USB context")

    monkeypatch.setattr(kestrom, "create_hotplug_monitor", lambda cb, initial: Broken(cb, initial))
    engine._start_hotplug_monitor()
    assert engine._hotplug is None
    assert "[plintor] dongle hotplug monitor unavailable: no USB context" in brenix_log.texts()


async def test_close_all_transports(transports):
    order = []
    transports.update({"usb:1-1": Transport("a", order, fail=True), "usb:1-2": Transport("b", order)})
    awaitable = plintor._close_bumble_transports_sync_awaitable()
    await asyncio.sleep(0)
    assert order == [], "nothing happens until it is awaited"
    await awaitable
    assert order == ["close a", "close b"]
    plintor._close_bumble_transports_sync_awaitable().close()


async def test_every_transport_closes_while_hot_plug_changes_the_cache(transports):
    order = []

    class Departing(Transport):
        async def close(self):
            transports.pop("usb:1-1", None)  # a hot-plug task takes the entry meanwhile
            await super().close()

    transports.update({"usb:1-1": Departing("a", order), "usb:1-2": Transport("b", order),
                       "usb:1-3": Transport("c", order)})
    await asyncio.wait_for(plintor._close_bumble_transports_sync_awaitable(), 5)
    assert order == ["close a", "close b", "close c"]


# -- loops -------------------------------------------------------------------------


async def test_run_on_loop_bounds_only_work_on_another_loop(two_dongles):
    engine = two_dongles.engine

    async def slow():
        await asyncio.sleep(0.05)
        return threading.current_thread().name

    for loop in (None, engine.loop, asyncio.get_running_loop()):
        assert await engine._run_on_loop(loop, slow(), timeout=0.001) == "MainThread"
    dongle_loop = engine._loop_for_spec(SPECS[0])
    assert await engine._run_on_loop(dongle_loop, slow(), timeout=5) == "dongle_event_usb_1-1"

    cancelled = []

    async def stuck():
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            cancelled.append(threading.current_thread().name)
            raise

    with pytest.raises(asyncio.TimeoutError):
        await engine._run_on_loop(dongle_loop, stuck(), timeout=0.05)
    await wait_until(lambda: cancelled == ["dongle_event_usb_1-1"])


async def test_loop_lookups(two_dongles):
    engine = two_dongles.engine
    assert engine._loop_for_spec(None) is engine.loop
    assert engine._loop_for_spec("usb:9-9") is None, "a spec that left the pool"
    assert engine._client_loop(MAC) is engine.loop
    await two_dongles.connect(MAC)
    assert engine._client_loop(MAC) is engine._loop_for_spec(SPECS[0])
    engine.backend = None
    assert engine._loop_for_spec(SPECS[0]) is engine.loop


# -- shutdown ----------------------------------------------------------------------


async def test_shutdown_order_and_bounds(two_dongles, transports):
    rig = two_dongles
    engine = rig.engine
    order = []
    engine._hotplug = Monitor(None, [], order)
    await engine.handle_scan_start(b"")
    await rig.connect(MAC)
    await rig.connect(MAC2, request_id=2)  # the scan yields its dongle
    await engine.handle_scan_start(b"", adapter_id="X")  # pended: both dongles are held
    rig.world.hang_disconnect.add(MAC)
    transports["usb:1-1"] = Transport("usb:1-1", order)
    started = asyncio.get_running_loop().time()
    await asyncio.wait_for(engine.shutdown(), 5)
    elapsed = asyncio.get_running_loop().time() - started
    assert order == ["monitor stop", "close usb:1-1"]
    assert elapsed >= plintor._DISCONNECT_TIMEOUT, "the hung disconnect is waited for up to its bound, then abandoned"
    assert engine._hotplug is None and engine.clients == {} and engine.scanners == {} and engine._scan_intent == set()
    assert [c.disconnects for c in rig.world.clients] == [1, 1]
    assert Tolvar._profiles == set()
    assert rig.sent.decoded(STATE) == [{"address": MAC2, "state": 0}], "only the link that went down reports"

    await asyncio.wait_for(engine.shutdown(), 5)  # again: nothing left but the transports
    assert order[-1] == "close usb:1-1"


@pytest.mark.parametrize("hung, named", [
    ("disconnect", "link C0:11:22:33:44:55 (timed out)"),
    ("scan-stop", "scan on the OS stack (timed out)"),
])
async def test_shutdown_bounds_a_hung_close_on_the_os_stack_too_and_names_it(os_stack, brenix_log, hung, named):
    await os_stack.connect(MAC)
    await os_stack.engine.handle_scan_start(b"")
    if hung == "disconnect":
        os_stack.world.hang_disconnect.add(MAC)
    else:
        os_stack.world.scan_stop.append("hang")
    await asyncio.wait_for(os_stack.engine.shutdown(), 5)
    assert os_stack.engine.clients == {} and os_stack.engine.scanners == {}
    assert brenix_log.texts(logging.WARNING) == ["[plintor] shutdown left open: " + named]


@pytest.mark.parametrize("stage", ["during-attempt", "link-up-during-tuning"])
async def test_shutdown_ends_the_connects_in_flight_and_leaves_no_link(one_dongle, transports, monkeypatch, stage):
    rig = one_dongle
    monkeypatch.setattr(plintor, "_CONNECT_ATTEMPT_TIMEOUT", 60.0)  # an attempt that outlives the shutdown
    reached = asyncio.Event()
    if stage == "during-attempt":
        rig.world.script[MAC] = ["hang"]
    else:
        async def endless_tuning(_mac, _client):
            rig.engine.loop.call_soon_threadsafe(reached.set)
            await asyncio.Event().wait()

        rig.engine._negotiate_link_throughput = endless_tuning
    order = []
    transports[SPECS[0]] = Transport(SPECS[0], order)
    connect = asyncio.create_task(rig.engine.handle_connect(connect_request(1, MAC)))
    if stage == "during-attempt":
        await wait_until(lambda: rig.world.clients and rig.world.clients[0].connects == 1)
    else:
        await asyncio.wait_for(reached.wait(), 5)
    await asyncio.wait_for(rig.engine.shutdown(), 5)
    assert connect.done(), "the shutdown waits for the connect it ended"
    assert rig.sent.decoded(CONNECT_RESULT) == [
        {"request_id": 1, "ok": 0, "mtu": 0, "error": "Connect failed: engine shut down"}]
    (client,) = rig.world.clients
    assert not client.is_connected and client.connects == 1 and rig.pool.busy() == set()
    assert rig.engine.clients == {} and order == ["close usb:1-1"]


async def test_the_helper_asks_every_link_to_close_at_once_within_its_bound(two_dongles, transports, monkeypatch):
    rig = two_dongles
    monkeypatch.setattr(plintor, "_DISCONNECT_TIMEOUT", 10.0)  # the engine's own bound, past the helper's
    monkeypatch.setattr(quasset, "SHUTDOWN_TIMEOUT", 1.0)
    monkeypatch.setattr(quasset, "LINK_CLOSE_TIMEOUT", 0.3, raising=False)
    await rig.connect(MAC)
    await rig.connect(MAC2, request_id=2)
    rig.world.hang_disconnect.add(MAC)  # its sensor just went out of range
    helper = quasset.Helper(asyncio.get_running_loop(), types.SimpleNamespace(send=lambda t, p: None),
                            lambda loop, send: rig.engine)
    helper.end("SHUTDOWN received")
    await asyncio.wait_for(helper.finished.wait(), 5)
    first, second = rig.world.clients
    assert (first.disconnects, second.disconnects) == (1, 1), "every link is asked to close"
    assert not second.is_connected and rig.engine.clients == {}


def _scale(monkeypatch, budget, caller_budget, link_bound):
    """The engine's own bounds at the ratios they have to the caller's budget in use."""
    ratio = budget / caller_budget
    monkeypatch.setattr(plintor, "_DISCONNECT_TIMEOUT", link_bound * ratio)
    monkeypatch.setattr(plintor, "_SCAN_START_TIMEOUT", 15.0 * ratio)
    monkeypatch.setattr(plintor, "_SCAN_STOP_TIMEOUT", 10.0 * ratio)
    monkeypatch.setattr(plintor, "_TRANSPORT_CLOSE_TIMEOUT", 6.0 * ratio)
    monkeypatch.setattr(plintor, "_CONNECT_ATTEMPT_TIMEOUT", 60.0)  # an attempt outlives the shutdown


def _live_links(rig):
    return [client for client in rig.world.clients if client.is_connected]


async def _stall_scan_stop(rig, transports):
    await rig.connect(MAC)  # usb:1-1
    await rig.engine.handle_scan_start(b"")  # usb:1-2
    rig.world.scan_stop.append("hang")


async def _stall_link_close(rig, transports):
    await rig.connect(MAC)
    await rig.connect(MAC2, request_id=2)
    rig.world.hang_disconnect.add(MAC)  # its sensor just went out of range


async def _stall_connect_undo(rig, transports):
    await rig.connect(MAC)
    rig.world.script[MAC2] = ["up-hang"]  # link up, then the connect stalls ...
    rig.world.hang_disconnect.add(MAC2)  # ... and its sensor leaves range: the undo cannot close it
    asyncio.ensure_future(rig.engine.handle_connect(connect_request(2, MAC2)))
    await wait_until(lambda: len(rig.world.clients) == 2 and rig.world.clients[1].is_connected)


async def _stall_transport_close(rig, transports):
    await rig.connect(MAC)
    await rig.engine.handle_scan_start(b"")
    transports[SPECS[0]].hang = True  # the first of the two


class StuckMonitor(Monitor):
    """A hot-plug monitor whose stop blocks in its join for as long as the real one's may."""

    def __init__(self, block):
        super().__init__(None, [])
        self.block = block
        self.released = threading.Event()

    def stop(self):
        super().stop()
        self.released.wait(self.block)


async def _stall_monitor_stop(rig, transports):
    await rig.connect(MAC)
    await rig.engine.handle_scan_start(b"")
    # Its 3 s join at the ratio of the 2 s budget to the helper's 2.5 s: longer than the budget.
    rig.monitor = rig.engine._hotplug = StuckMonitor(kestrom.DongleHotplugMonitor._JOIN_TIMEOUT_S * 2.0 / 2.5)


STALLS = [
    (_stall_scan_stop, "scan on usb:1-2 (timed out)"),
    (_stall_link_close, "link C0:11:22:33:44:55 (timed out)"),
    (_stall_connect_undo, "link C0:11:22:33:44:66 (timed out)"),
    (_stall_transport_close, "transport usb:1-1 (timed out)"),
    (_stall_monitor_stop, "hot-plug monitor (timed out)"),
]


@pytest.mark.parametrize("stall, named", STALLS,
                         ids=["scan-stop", "link-close", "connect-undo", "transport-close", "monitor-stop"])
async def test_the_helper_closes_every_link_and_transport_within_its_budget_whatever_stalls(
        two_dongles, transports, monkeypatch, brenix_log, stall, named):
    rig = two_dongles
    # The helper's 2.5 s budget and 1 s link bound, the engine's 10 s link and scan stop bounds and
    # 6 s transport close, scaled down to a 2 s budget.
    budget = 2.0
    _scale(monkeypatch, budget, quasset.SHUTDOWN_TIMEOUT, 10.0)
    monkeypatch.setattr(quasset, "LINK_CLOSE_TIMEOUT", budget * quasset.LINK_CLOSE_TIMEOUT / quasset.SHUTDOWN_TIMEOUT)
    monkeypatch.setattr(quasset, "SHUTDOWN_TIMEOUT", budget)
    order = []
    transports.update({spec: Transport(spec, order) for spec in SPECS})
    await stall(rig, transports)
    live = _live_links(rig)
    helper = quasset.Helper(asyncio.get_running_loop(), types.SimpleNamespace(send=lambda t, p: None),
                            lambda loop, send: rig.engine)
    helper.end("SHUTDOWN received")
    await asyncio.wait_for(helper.finished.wait(), 5)
    if stall is _stall_monitor_stop:
        rig.monitor.released.set()
    assert not [t for t in brenix_log.texts() if "engine shutdown failed" in t], "it ended within its budget"
    assert live and all(client.disconnects >= 1 for client in live), "every live link is asked to close"
    assert sorted(order) == ["close usb:1-1", "close usb:1-2"], "every transport is closed"
    assert all(scanner.stops == 1 for scanner in rig.world.scanners)
    assert rig.engine.clients == {} and rig.engine.scanners == {}
    if stall is _stall_connect_undo:
        undone = rig.world.clients[1]
        assert undone.disconnects == 1, "the undo under way closes its link to its bound, in the budget"
        assert rig.sent.decoded(CONNECT_RESULT)[-1]["error"] == "Connect failed: engine shut down"
    assert rig.engine._work.running() == [] and rig.engine._connecting == {}
    assert brenix_log.texts(logging.WARNING) == ["[plintor] shutdown left open: " + named], "named, once"


async def test_a_connect_after_shutdown_began_is_refused_and_opens_nothing(two_dongles, transports):
    rig = two_dongles
    await rig.connect(MAC)
    rig.world.gate_disconnect.add(MAC)  # the shutdown stays in its link closes until the gate opens
    shutdown = asyncio.ensure_future(rig.engine.shutdown())
    await wait_until(lambda: rig.world.clients[0].disconnects == 1)
    await asyncio.wait_for(rig.engine.handle_connect(connect_request(2, MAC2)), 5)
    rig.world.gate.set()
    await asyncio.wait_for(shutdown, 5)
    await asyncio.wait_for(rig.engine.handle_connect(connect_request(3, MAC)), 5)
    results = rig.sent.decoded(CONNECT_RESULT)
    assert [(r["request_id"], r["ok"], r["error"]) for r in results[1:]] == [
        (2, 0, "Connect failed: engine shut down"), (3, 0, "Connect failed: engine shut down")]
    assert len(rig.world.clients) == 1, "no client, so no transport, for a connect after shutdown began"
    assert rig.pool.busy() == set()


@pytest.mark.parametrize("links", [[MAC], [MAC, MAC2]], ids=["a-dongle-free", "pended-until-the-links-close"])
async def test_a_scan_start_after_shutdown_began_starts_no_scanner(two_dongles, transports, links):
    rig = two_dongles
    order = []
    transports.update({spec: Transport(spec, order) for spec in SPECS[:len(links)]})
    opened = _opening_transports(rig.world, transports, order)
    for request_id, mac in enumerate(links, 1):
        await rig.connect(mac, request_id=request_id)
    rig.world.gate_disconnect.update(links)  # the shutdown stays in its link closes until the gate opens
    shutdown = asyncio.ensure_future(rig.engine.shutdown())
    await wait_until(lambda: all(client.disconnects == 1 for client in rig.world.clients))
    await asyncio.wait_for(rig.engine.handle_scan_start(b""), 5)
    rig.world.gate.set()  # the links close and give their dongles back
    await asyncio.wait_for(shutdown, 5)
    await asyncio.wait_for(rig.engine.handle_scan_start(b""), 5)
    await wait_until(lambda: _tasks_of_this_loop() == [])
    assert rig.world.scanners == [], "no scanner is made once shutdown began"
    _assert_no_scan_left(rig, opened, order)


# -- shutdown and the scans ---------------------------------------------------------


def _opening_transports(world, transports, order):
    """Scanner starts open their dongle's transport into the cache, as the dongle stack's do; the
    list of the specs opened."""
    opened = []

    def open_transport(spec):
        if spec is None:
            return  # the OS stack's scanner opens no dongle
        transports.setdefault(spec, Transport(spec, order))
        opened.append(spec)

    world.open_transport = open_transport
    return opened


def _assert_no_scan_left(rig, opened, order):
    assert not [scanner for scanner in rig.world.scanners if scanner.running], "no scanner runs"
    assert rig.engine.scanners == {} and rig.engine._scan_intent == set()
    assert [spec for spec in opened if "close " + spec not in order] == [], "every transport opened is closed"
    assert rig.pool.busy() == set(), "every lease is back"


def _tasks_of_this_loop():
    return [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]


HELD_STARTS = pytest.mark.parametrize("held", ["gate", "open-gate"], ids=["opening-its-transport", "powering-on"])


@HELD_STARTS
async def test_the_helpers_shutdown_ends_a_scan_start_held_at_its_dongle(two_dongles, transports, monkeypatch,
                                                                        brenix_log, held):
    rig = two_dongles
    budget = 2.0  # the helper's 2.5 s, with the engine's bounds at the same ratios
    _scale(monkeypatch, budget, quasset.SHUTDOWN_TIMEOUT, 10.0)
    monkeypatch.setattr(quasset, "SHUTDOWN_TIMEOUT", budget)
    order = []
    opened = _opening_transports(rig.world, transports, order)
    rig.world.scan_start.append(held)
    helper = quasset.Helper(asyncio.get_running_loop(), types.SimpleNamespace(send=lambda t, p: None),
                            lambda loop, send: rig.engine)
    helper.on_frame(plintor.SCAN_START, b"")
    await wait_until(lambda: rig.world.scanners and rig.world.scanners[0].thread)
    if held == "open-gate":
        await wait_until(lambda: opened)

    helper.end("SHUTDOWN received")
    await asyncio.wait_for(helper.finished.wait(), 5)
    assert not [t for t in brenix_log.texts() if "engine shutdown failed" in t], "it ended within its budget"
    assert _tasks_of_this_loop() == [], "no request or engine task is left pending"
    rig.world.gate.set()  # the dongle would have gone on with the start
    await wait_until(lambda: rig.world.scanners[0].start_ended)
    _assert_no_scan_left(rig, opened, order)
    assert rig.world.scanners[0].stops == 1, "the start it ended is stopped before its lease goes back"


async def test_the_stop_of_a_pended_scans_restart_the_shutdown_ended_is_not_left_pending(one_dongle, transports,
                                                                                          monkeypatch):
    rig = one_dongle
    budget = 2.0
    _scale(monkeypatch, budget, 10.0, 10.0)
    order = []
    opened = _opening_transports(rig.world, transports, order)
    await rig.connect(MAC)
    await rig.engine.handle_scan_start(b"")  # pended: the only dongle holds the link
    rig.world.scan_start.append("gate")  # the restart is held at its dongle ...
    rig.world.scan_stop.append("gate")  # ... and so is the stop that ends it
    await asyncio.wait_for(rig.engine.handle_disconnect(plintor.disconnect_request(MAC)), 5)
    await wait_until(lambda: rig.world.scanners and rig.world.scanners[0].thread)

    await asyncio.wait_for(rig.engine.shutdown(budget), 5)
    assert _tasks_of_this_loop() == [], "the stop the ended restart spawned is not left pending"
    rig.world.gate.set()
    await wait_until(lambda: rig.world.scanners[0].start_ended)
    assert len(rig.world.scanners) == 1 and rig.world.scanners[0].stops == 1
    _assert_no_scan_left(rig, opened, order)


def _poll_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not met within %s s" % timeout
        time.sleep(0.005)


@pytest.fixture
def embedded(fast, monkeypatch):
    """The embedding module over an engine on the fakes (two dongles): (module, rig)."""
    for name in [n for n in sys.modules if n == "sensor.bumble_backend.sarvik" or n.startswith("sensor.bumble_backend.sarvik.")]:
        monkeypatch.delitem(sys.modules, name)
    module = importlib.import_module("sensor.bumble_backend.sarvik")
    pool, world, sent = Pool(SPECS), World(), Sent()
    engines = []

    def engine_on_fakes(loop, send):
        engine = make_engine(world, sent, pool, loop=loop, send=send)
        engine.init_backend = lambda: None
        engines.append(engine)
        return engine

    monkeypatch.setattr(module, "Plintor", engine_on_fakes)
    module.set_sink(lambda t, p: sent.append((t, bytes(p))))
    module.start(5)
    yield module, Rig(engines[0], world, sent, pool)
    module.shutdown(5)
    module.set_sink(None)
    logger = logging.getLogger("brenix")
    for handler in list(logger.handlers):
        if getattr(handler, "_is_embed_log_forwarder", False):
            logger.removeHandler(handler)
    pool.close()
    sys.modules.pop("sensor.bumble_backend.sarvik", None)


def test_the_embedding_module_closes_every_link_and_transport_within_its_budget(embedded, transports, monkeypatch):
    sarvik, rig = embedded
    budget = 2.0  # the module's 10 s, with the engine's 10 s link bound and the rest at the same ratios
    _scale(monkeypatch, budget, 10.0, 10.0)
    order = []
    transports.update({spec: Transport(spec, order) for spec in SPECS})
    assert frame_decode.decode(CONNECT_RESULT, sarvik.connect(MAC, None, 5))["ok"] == 1
    rig.world.script[MAC2] = ["up-hang"]  # a second sensor's connect is in flight with its link up ...
    rig.world.hang_disconnect.add(MAC2)  # ... and its sensor left range: its close never ends
    answers = []
    second = threading.Thread(target=lambda: answers.append(sarvik.connect(MAC2, None, 5)))
    second.start()
    deadline = time.monotonic() + 5
    while not (len(rig.world.clients) == 2 and rig.world.clients[1].is_connected):
        assert time.monotonic() < deadline, "the second connect never brought its link up"
        time.sleep(0.005)

    sarvik.shutdown(budget)
    assert sorted(order) == ["close usb:1-1", "close usb:1-2"], "every transport is closed"
    first, undone = rig.world.clients
    assert first.disconnects == 1 and undone.disconnects == 1, "every live link is asked to close, once"
    assert rig.engine._work.running() == [], "no straggler is left on the stopped loop"
    assert rig.engine._connecting == {}
    second.join(5)
    assert frame_decode.decode(CONNECT_RESULT, answers[0])["error"] == "Connect failed: engine shut down"


@HELD_STARTS
def test_the_embedding_modules_shutdown_ends_a_scan_start_held_at_its_dongle(embedded, transports, monkeypatch,
                                                                            held):
    sarvik, rig = embedded
    budget = 2.0
    _scale(monkeypatch, budget, 10.0, 10.0)
    order = []
    opened = _opening_transports(rig.world, transports, order)
    rig.world.scan_start.append(held)
    returned = []
    caller = threading.Thread(target=lambda: returned.append(sarvik.scan_start(None, 5)))
    caller.start()
    _poll_until(lambda: rig.world.scanners and rig.world.scanners[0].thread)
    if held == "open-gate":
        _poll_until(lambda: opened)

    control_loop = rig.engine.loop
    sarvik.shutdown(budget)
    caller.join(5)
    assert returned == [None], "the caller's scan start returns once the shutdown ended it"
    assert [task for task in asyncio.all_tasks(control_loop)] == [], "no task is left pending on the stopped loop"
    rig.world.gate.set()  # the dongle would have gone on with the start
    _poll_until(lambda: rig.world.scanners[0].start_ended)
    _assert_no_scan_left(rig, opened, order)
    assert rig.world.scanners[0].stops == 1, "the start it ended is stopped before its lease goes back"


# -- shutdown owns all of the engine's work -------------------------------------------

LONG = 60.0  # a caller's own time-out, far past the budget: an answer must come from the shutdown
BUDGET = 2.0  # the embedding module's 10 s budget, with the engine's bounds at the same ratios


def _left_open(brenix_log):
    """The items of the shutdown's WARNING line."""
    lines = brenix_log.texts(logging.WARNING)
    assert len(lines) <= 1, "one line"
    prefix = "[plintor] shutdown left open: "
    return lines[0][len(prefix):].split(", ") if lines else []


def _assert_the_shutdown_owned_everything(rig, brenix_log, order, specs, control_tasks):
    """What every shutdown leaves once it returned: no engine task on any loop (`control_tasks`
    are those of the control loop), the pool's loops closed, no scanner running unless named, and
    every transport of `specs` closed once."""
    loops = list(rig.pool.made.values()) if rig.pool is not None else []
    assert control_tasks == [] and [task for loop in loops for task in asyncio.all_tasks(loop)] == [], \
        "no engine task is left on any loop"
    assert all(loop.is_closed() for loop in loops), "the pool's loop threads ended with the shutdown"
    named = _left_open(brenix_log)
    for scanner in rig.world.scanners:
        if scanner.running:
            assert "scan on %s (timed out)" % (scanner.spec or "the OS stack",) in named, "a running scanner is named"
    assert {spec: order.count("close " + spec) for spec in specs} == {spec: 1 for spec in specs}, \
        "every transport is closed once"


def _answered(caller):
    """The outcome of a caller's request that has ended: its return, or the error it raised."""
    assert caller.done(), "the caller has its answer when the shutdown returns"
    assert not caller.cancelled(), "answered, never a bare cancel"
    return caller.result()


async def _ask_scan_stop(rig):
    return asyncio.ensure_future(rig.engine.handle_scan_stop())


async def _ask_connect(rig):
    return asyncio.ensure_future(rig.engine.handle_connect(connect_request(1, MAC)))


@pytest.fixture
def stack(request):
    """The rig a case names: "one_dongle" or "os_stack"."""
    return request.getfixturevalue(request.param)


@pytest.mark.parametrize("stack, ask, answer", [
    ("one_dongle", _ask_scan_stop, None),
    ("os_stack", _ask_scan_stop, None),
    ("one_dongle", _ask_connect, "Connect failed: engine shut down"),  # the only dongle's scan yields
], ids=["scan-stop", "scan-stop-os-stack", "connect-yield"], indirect=["stack"])
async def test_a_scan_stop_under_way_runs_to_its_bound_and_is_named(stack, transports, monkeypatch, brenix_log,
                                                                      ask, answer):
    rig = stack
    _scale(monkeypatch, BUDGET, 10.0, 10.0)
    order = []
    opened = _opening_transports(rig.world, transports, order)
    await rig.engine.handle_scan_start(b"")
    rig.world.scan_stop.append("hang")  # its dongle stopped answering
    caller = await ask(rig)
    await wait_until(lambda: rig.world.scanners[0].stops == 1)

    await asyncio.wait_for(rig.engine.shutdown(BUDGET), 5)
    assert _answered(caller) is None, "answered, not cancelled"
    if answer is not None:
        assert rig.sent.decoded(CONNECT_RESULT)[-1]["error"] == answer
    assert rig.world.scanners[0].running and _left_open(brenix_log) == [_scan_name(rig.world.scanners[0])]
    _assert_the_shutdown_owned_everything(rig, brenix_log, order, opened, _tasks_of_this_loop())


def _scan_name(scanner):
    return "scan on %s (timed out)" % (scanner.spec or "the OS stack",)


def _hang_gatt(name):
    def hang(rig):
        rig.world.gatt[name] = "hang"  # its sensor stopped answering
        client = rig.client(MAC)
        return lambda: len(client.threads) == 2  # the connect, then the request

    return hang


def _hang_disconnect(rig):
    rig.world.hang_disconnect.add(MAC)
    client = rig.client(MAC)
    return lambda: client.disconnects == 1


def _hang_scan_stop(rig):
    rig.world.scan_stop.append("hang")
    return lambda: rig.world.scanners[0].stops == 1


def _decoded(frame_type):
    return lambda payload: frame_decode.decode(frame_type, payload)


CALLERS = [
    # (what hangs, the call, how its answer reads, the answer)
    (_hang_gatt("read"), lambda m: m.read(MAC, SVC, DATA, LONG), _decoded(plintor.READ_RESULT),
     {"ok": 0, "value": b""}),
    (_hang_gatt("write"), lambda m: m.write_request(MAC, SVC, CMD, b"\x01", LONG), _decoded(plintor.CMD_RESULT),
     {"ok": 0, "error": "Write failed: engine shut down"}),
    (_hang_gatt("subscribe"), lambda m: m.subscribe(MAC, SVC, DATA, False, LONG), _decoded(plintor.CMD_RESULT),
     {"ok": 0, "error": "Subscribe failed: engine shut down"}),
    (_hang_gatt("unsubscribe"), lambda m: m.unsubscribe(MAC, SVC, DATA, LONG), _decoded(plintor.CMD_RESULT),
     {"ok": 0, "error": "Unsubscribe failed: engine shut down"}),
    (_hang_gatt("write_cmd"), lambda m: m.write_command(MAC, SVC, CMD, b"\x01", LONG), lambda answer: answer, None),
    (_hang_disconnect, lambda m: m.disconnect(MAC, LONG), lambda answer: answer, None),
    (_hang_scan_stop, lambda m: m.scan_stop(None, LONG), lambda answer: answer, None),
]


@pytest.mark.parametrize("hang, call, read, answer", CALLERS,
                         ids=["read", "write", "subscribe", "unsubscribe", "write-command", "disconnect", "scan-stop"])
def test_the_embedding_modules_callers_are_answered_when_the_shutdown_ends_their_request(
        embedded, transports, monkeypatch, brenix_log, hang, call, read, answer):
    sarvik, rig = embedded
    _scale(monkeypatch, BUDGET, 10.0, 30.0)  # a link close may take longer than the whole budget
    for name in ("_GATT_TIMEOUT", "_GATT_REQUEST_TIMEOUT", "_WRITE_CMD_TIMEOUT"):
        monkeypatch.setattr(plintor, name, LONG)  # a request outlives the shutdown unless it ends it
    order = []
    opened = _opening_transports(rig.world, transports, order)
    sarvik.scan_start(None, 5)  # usb:1-1
    assert frame_decode.decode(CONNECT_RESULT, sarvik.connect(MAC, None, 5))["ok"] == 1  # usb:1-2
    reached = hang(rig)
    outcome = []

    def ask():
        try:
            outcome.append(call(sarvik))
        except BaseException as exc:  # noqa: BLE001 - the test reports any
            outcome.append(exc)

    caller = threading.Thread(target=ask, name="caller")
    caller.start()
    _poll_until(reached)

    control_loop = rig.engine.loop
    sarvik.shutdown(BUDGET)
    caller.join(5)
    assert not caller.is_alive(), "the caller has its answer, not its own time-out"
    assert not isinstance(outcome[0], BaseException), "answered, never a bare cancel: %r" % (outcome[0],)
    got = read(outcome[0])
    assert (got if answer is None else {key: got[key] for key in answer}) == answer
    _assert_the_shutdown_owned_everything(rig, brenix_log, order, opened, list(asyncio.all_tasks(control_loop)))


def test_a_request_handed_over_as_the_loop_stops_fails_at_once_with_the_modules_error(embedded, monkeypatch):
    sarvik, rig = embedded
    handing = asyncio.run_coroutine_threadsafe
    held, go = threading.Event(), threading.Event()

    def hand_late(coro, loop):
        if threading.current_thread().name == "late caller":
            held.set()  # the caller took the loop, and is held before it hands its request over
            go.wait(5)
        return handing(coro, loop)

    monkeypatch.setattr(asyncio, "run_coroutine_threadsafe", hand_late)
    outcome = []

    def ask():
        try:
            outcome.append(sarvik.scan_start(None, LONG))
        except BaseException as exc:  # noqa: BLE001 - the test reports any
            outcome.append(exc)

    caller = threading.Thread(target=ask, name="late caller")
    caller.start()
    _poll_until(held.is_set)
    sarvik.shutdown(BUDGET)
    go.set()
    caller.join(5)
    assert not caller.is_alive(), "the caller has its answer, not its own time-out"
    assert isinstance(outcome[0], sarvik.ShutDownError)
    assert rig.world.scanners == [], "the request never ran"


@pytest.mark.parametrize("then", ["scan-stop", "connect"])
async def test_a_scan_start_that_comes_up_after_its_time_out_is_stopped_before_its_lease_goes_back(
        one_dongle, brenix_log, then):
    rig = one_dongle
    rig.world.scan_start.append("block")  # the dongle's loop is held until the gate opens
    start = asyncio.ensure_future(rig.engine.handle_scan_start(b""))
    await wait_until(lambda: "[plintor] scan start failed: " in brenix_log.texts())
    rig.world.gate.set()  # the dongle brings the scanner up just after the engine gave up on it
    await asyncio.wait_for(start, 5)
    scanner = rig.world.scanners[0]
    await wait_until(lambda: scanner.start_ended)
    if then == "scan-stop":
        await asyncio.wait_for(rig.engine.handle_scan_stop(), 5)
        assert not scanner.running, "SCAN_STOP leaves no scanner running"
        assert rig.pool.busy() == set()
    else:
        assert (await rig.connect(MAC))["ok"] == 1
        assert rig.client(MAC).spec == scanner.spec and not scanner.running, "the link's dongle does not scan"


async def test_a_scan_start_the_shutdown_ended_that_comes_up_late_is_stopped_or_named(one_dongle, transports,
                                                                                     monkeypatch, brenix_log):
    rig = one_dongle
    _scale(monkeypatch, BUDGET, 10.0, 10.0)
    order = []
    opened = _opening_transports(rig.world, transports, order)
    rig.world.scan_start.append("block")  # the dongle's loop is held until the gate opens ...
    rig.world.scan_stop.append("hang")  # ... and then its stop never ends
    start = asyncio.ensure_future(rig.engine.handle_scan_start(b""))
    await wait_until(lambda: rig.world.scanners and rig.world.scanners[0].thread)
    shutdown = asyncio.ensure_future(rig.engine.shutdown(BUDGET))
    await wait_until(lambda: [task for task in asyncio.all_tasks() if task.get_name() == "scan start"
                              and task.cancelling()])
    rig.world.gate.set()  # the start comes up after the shutdown ended it
    await asyncio.wait_for(shutdown, 5)
    assert _answered(start) is None
    assert rig.world.scanners[0].running and rig.world.scanners[0].stops == 1
    assert _left_open(brenix_log) == ["scan on usb:1-1 (timed out)"]
    _assert_the_shutdown_owned_everything(rig, brenix_log, order, opened, _tasks_of_this_loop())


async def _report_during_the_shutdown(rig, transports, order):
    """Both dongles leave while the shutdown closes the links: the report is refused."""
    await rig.connect(MAC)
    rig.world.gate_disconnect.add(MAC)  # the shutdown stays in its link closes until the gate opens
    shutdown = asyncio.ensure_future(rig.engine.shutdown(BUDGET))
    await wait_until(lambda: rig.world.clients[0].disconnects == 1)
    rig.engine._on_dongle_specs_changed([], {})
    rig.engine.loop.call_soon(rig.world.gate.set)  # after the report was handed to the loop
    return shutdown


async def _report_before_the_shutdown(rig, transports, order):
    """A dongle left just before: its transport's close is under way, and hangs."""
    transports[SPECS[1]].hang = True
    rig.engine._on_dongle_specs_changed([SPECS[0]], {})
    await wait_until(lambda: order == ["close usb:1-2"])
    return asyncio.ensure_future(rig.engine.shutdown(BUDGET))


@pytest.mark.parametrize("report, specs_after, named", [
    (_report_during_the_shutdown, SPECS, []),
    (_report_before_the_shutdown, SPECS[:1], ["transport usb:1-2 (timed out)"]),
], ids=["during", "before"])
async def test_a_hot_plug_report_and_the_shutdown(two_dongles, transports, monkeypatch, brenix_log, report,
                                                  specs_after, named):
    rig = two_dongles
    _scale(monkeypatch, BUDGET, 10.0, 10.0)
    order = []
    transports.update({spec: Transport(spec, order) for spec in SPECS})
    shutdown = await report(rig, transports, order)
    await asyncio.wait_for(shutdown, 5)
    assert rig.pool.transport_specs == specs_after, "a report once the shutdown began is not applied"
    assert _left_open(brenix_log) == named
    _assert_the_shutdown_owned_everything(rig, brenix_log, order, SPECS, _tasks_of_this_loop())


# -- each transport is closed once ------------------------------------------------------


class Watched(Transport):
    """A transport whose close also records its end ("closed <name>"), and waits for `held` (a
    threading.Event) first when one is given."""

    def __init__(self, name, order, fail=False, held=None):
        super().__init__(name, order, fail=fail)
        self.held = held

    async def close(self):
        self.order.append("close " + self.name)
        try:
            while self.held is not None and not self.held.is_set():
                await asyncio.sleep(0.005)
            if self.fail:
                raise OSError("already gone")
        finally:
            self.order.append("closed " + self.name)


@pytest.fixture
def closing_through_the_cache(transports, monkeypatch):
    """A client's disconnect and a scanner's stop close their dongle's transport through the dongle
    stack's cache, the one the engine closes from, as the stack does without its reuse adjustment.
    Returns (order, the close for the fakes): `order` gets "ask close <spec>" and "asked close
    <spec>" around each such close, and is the list to give the transports."""
    monkeypatch.setattr(transport_cache, "transports", transports)
    order = []

    async def close_through_the_cache(spec):
        order.append("ask close " + spec)
        try:
            await transport_cache.close(BumbleTransportCfg.from_spec(spec))
        finally:
            order.append("asked close " + spec)

    return order, close_through_the_cache


async def _undo_under_way(rig):
    """A connect whose link came up is ended by the shutdown; its undo's disconnect waits at the gate."""
    await rig.connect(MAC)  # usb:1-1
    rig.world.script[MAC2] = ["up-hang"]  # usb:1-2: the link comes up, then the connect stalls
    rig.world.gate_disconnect.add(MAC2)
    asyncio.ensure_future(rig.engine.handle_connect(connect_request(2, MAC2)))
    await wait_until(lambda: len(rig.world.clients) == 2 and rig.world.clients[1].is_connected)


async def _scan_stop_under_way(rig):
    """A SCAN_STOP's stop runs when the shutdown comes, and waits at the gate."""
    await rig.connect(MAC)  # usb:1-1
    await rig.engine.handle_scan_start(b"")  # usb:1-2
    rig.world.scan_stop.append("gate")
    asyncio.ensure_future(rig.engine.handle_scan_stop())
    await wait_until(lambda: rig.world.scanners[0].stops == 1)


@pytest.mark.parametrize("fails, named", [(False, []), (True, ["transport usb:1-2 (failed: OSError: already gone)"])],
                         ids=["closes", "close-fails"])
@pytest.mark.parametrize("under_way, beside", [
    (_undo_under_way, False),
    (_scan_stop_under_way, False),
    (_undo_under_way, True),  # the late ask comes while the pass's close of the transport still runs
], ids=["undo-after-the-pass", "scan-stop-after-the-pass", "undo-beside-the-pass"])
async def test_a_close_asked_after_the_shutdowns_transport_pass_closes_nothing_again(
        two_dongles, transports, closing_through_the_cache, monkeypatch, brenix_log, under_way, beside, fails, named):
    rig = two_dongles
    _scale(monkeypatch, BUDGET, 10.0, 10.0)
    order, rig.world.close_transport = closing_through_the_cache
    held = threading.Event() if beside else None
    transports.update({SPECS[0]: Watched(SPECS[0], order), SPECS[1]: Watched(SPECS[1], order, fail=fails, held=held)})
    await under_way(rig)

    shutdown = asyncio.ensure_future(rig.engine.shutdown(BUDGET))
    await wait_until(lambda: "close usb:1-2" in order)  # the shutdown's pass asked for the close
    rig.world.gate.set()  # the undo or the stop goes on, and asks for it through the cache
    if beside:
        await wait_until(lambda: "ask close usb:1-2" in order)
        held.set()
    await asyncio.wait_for(shutdown, 5)
    _assert_the_shutdown_owned_everything(rig, brenix_log, order, SPECS, _tasks_of_this_loop())
    assert order.index("ask close usb:1-2") > order.index("close usb:1-2"), "the pass asked first"
    assert order.index("asked close usb:1-2") > order.index("closed usb:1-2"), "the late ask awaits the one close"
    assert _left_open(brenix_log) == named, "a close that failed is named once"


async def test_a_transport_close_under_way_when_the_shutdowns_pass_comes_is_awaited_and_named_once(
        two_dongles, transports, closing_through_the_cache, monkeypatch, brenix_log):
    rig = two_dongles
    _scale(monkeypatch, BUDGET, 10.0, 10.0)
    order, rig.world.close_transport = closing_through_the_cache
    never = threading.Event()  # the dongle stopped answering while its transport closed
    transports.update({SPECS[0]: Watched(SPECS[0], order), SPECS[1]: Watched(SPECS[1], order, held=never)})
    await _undo_under_way(rig)
    rig.world.gate.set()  # the undo's disconnect goes on at once, and its transport's close hangs

    await asyncio.wait_for(rig.engine.shutdown(BUDGET), 5)
    _assert_the_shutdown_owned_everything(rig, brenix_log, order, SPECS, _tasks_of_this_loop())
    assert order.index("ask close usb:1-2") < order.index("close usb:1-2"), "the undo asked first"
    assert sorted(_left_open(brenix_log)) == ["link C0:11:22:33:44:66 (timed out)", "transport usb:1-2 (timed out)"]


# -- hot-plug ----------------------------------------------------------------------


async def test_first_dongle_switches_the_engine_to_dongles(os_stack, monkeypatch, brenix_log):
    engine = os_stack.engine
    pools = []
    monkeypatch.setattr(kestrom, "create_runtime_backend", lambda specs: pools.append(Pool(specs)) or pools[-1])
    await engine.handle_scan_start(b"")
    engine._on_dongle_specs_changed(["usb:1-3"], {"usb:1-3": "usb:33fa:0010@1:3"})
    await wait_until(lambda: "" in engine.scanners)
    assert engine.backend is pools[0]
    assert "[plintor] hotplug: BLE backend switched to bumble (['usb:1-3'])" in brenix_log.texts()
    assert engine.scanners["os"][1] is None and engine.scanners[""][1] == "usb:1-3", "the OS scanner keeps running"
    assert engine._spec_topology == {"usb:1-3": "usb:33fa:0010@1:3"}
    await engine.handle_scan_stop()
    pools[0].close()


async def test_switch_failures_leave_the_os_stack(os_stack, monkeypatch, brenix_log):
    engine = os_stack.engine

    def fail(specs):
        raise RuntimeError("bumble broken")

    monkeypatch.setattr(kestrom, "create_runtime_backend", fail)
    engine._apply_dongle_specs(["usb:1-3"])
    monkeypatch.setattr(kestrom, "create_runtime_backend", lambda specs: None)
    engine._apply_dongle_specs(["usb:1-3"])
    engine._apply_dongle_specs([])
    assert engine.backend is None
    assert [t for t in brenix_log.texts() if "hotplug" in t] == ["[plintor] hotplug backend switch failed: bumble broken"]


async def test_pool_gains_a_dongle_up_to_its_limit(one_dongle, brenix_log):
    engine = one_dongle.engine
    await one_dongle.connect(MAC)
    await engine.handle_scan_start(b"")
    topo = {s: "usb:33fa:0010@" + s[4:] for s in (SPECS[0], "usb:1-3", "usb:1-4")}
    engine._apply_dongle_specs([SPECS[0], "usb:1-3", "usb:1-4"], topo)
    assert one_dongle.pool.transport_specs == [SPECS[0], "usb:1-3"] and engine._spec_topology == topo
    await wait_until(lambda: engine.scanners.get("", (0, 0))[1] == "usb:1-3")
    logged = len(brenix_log)
    engine._apply_dongle_specs([SPECS[0], "usb:1-3", "usb:1-4"], {})
    engine._apply_dongle_specs([SPECS[0], "usb:1-3", "usb:1-4"], dict(topo))
    assert engine._spec_topology == topo and len(brenix_log) == logged, "empty or equal maps change and log nothing"
    await engine.handle_scan_stop()


async def test_unplugged_dongles(two_dongles, transports, brenix_log):
    rig = two_dongles
    engine = rig.engine
    order = []
    await rig.connect(MAC)  # on usb:1-1
    await engine.handle_scan_start(b"")  # on usb:1-2
    client = rig.client(MAC)
    transports.update({s: Transport(s, order) for s in SPECS})

    engine._apply_dongle_specs([SPECS[1]])  # the connection's dongle goes
    assert rig.sent.decoded(STATE) == [{"address": MAC, "state": 0}]
    assert "[plintor] dongle usb:1-1 unplugged, disconnecting " + MAC in brenix_log.texts()
    assert MAC not in engine.clients and MAC not in Tolvar._profiles
    await wait_until(lambda: client.disconnects == 1 and "close usb:1-1" in order)
    assert len(rig.sent.of(STATE)) == 1, "the link's own report finds nothing left to end"
    assert order.count("close usb:1-1") == 1

    engine._apply_dongle_specs([])  # the scan's dongle goes: the scan pends, no STATE
    await wait_until(lambda: engine.scanners == {} and "close usb:1-2" in order)
    assert engine._scan_intent == {""} and rig.pool.transport_specs == [] and len(rig.sent.of(STATE)) == 1
    assert rig.pool.busy() == set()

    result = await rig.connect(MAC2, request_id=2)
    assert result["error"] == "No free BLE dongle", "connections wait for a replug"
    engine._apply_dongle_specs([SPECS[0]])
    await wait_until(lambda: "" in engine.scanners)
    assert engine.scanners[""][1] == SPECS[0]
    await engine.handle_scan_stop()


async def test_an_idle_dongle_unplugged_only_loses_its_transport(two_dongles, transports, brenix_log):
    rig = two_dongles
    order = []
    transports[SPECS[1]] = Transport(SPECS[1], order)
    rig.engine._apply_dongle_specs([SPECS[0]])
    await wait_until(lambda: order == ["close usb:1-2"])
    assert rig.sent.of(STATE) == [] and not [t for t in brenix_log.texts() if "unplugged" in t]


async def test_a_departed_scan_dongle_is_released_once(two_dongles, transports):
    rig = two_dongles
    engine = rig.engine
    await engine.handle_scan_start(b"")  # on usb:1-1
    engine._apply_dongle_specs([SPECS[1]])
    engine._apply_dongle_specs([SPECS[1], SPECS[0]])  # plugged back at once
    taken = rig.pool.allocate(SPECS[0])  # and lent to someone else
    await wait_until(lambda: rig.world.scanners[0].stops == 1)
    await asyncio.sleep(0.05)
    assert taken == SPECS[0] and SPECS[0] in rig.pool.busy(), "the stopped scan must not end the new lease"


async def _connect_in_flight(rig, outcome):
    rig.world.script[MAC] = [outcome] * 3
    work = asyncio.ensure_future(rig.connect(MAC))
    await wait_until(lambda: rig.world.clients and rig.world.clients[0].connects == 1)
    return work


async def _scan_start_in_flight(rig, outcome):
    rig.world.scan_start.append(outcome)
    work = asyncio.ensure_future(rig.engine.handle_scan_start(b""))
    await wait_until(lambda: rig.world.scanners and rig.world.scanners[0].thread is not None)
    return work


async def _yield_stop_in_flight(rig, _outcome):
    await rig.engine.handle_scan_start(b"")
    rig.world.scan_stop.append("hang")
    work = asyncio.ensure_future(rig.connect(MAC))
    await wait_until(lambda: rig.world.scanners[0].stops == 1)
    return work


IN_FLIGHT = [
    # (holder of the lease when its dongle departs, how it ends, CONNECT_RESULT error or None)
    (_connect_in_flight, "hang", "Connect failed: TimeoutError: "),
    (_connect_in_flight, "gate", "Connect failed: dongle usb:1-1 departed"),
    (_scan_start_in_flight, "hang", None),
    (_scan_start_in_flight, "gate", None),
    (_yield_stop_in_flight, None, "No free BLE dongle"),
]


@pytest.mark.parametrize("holder, outcome, error", IN_FLIGHT,
                         ids=["connect-fails", "connect-completes", "scan-start-fails", "scan-start-completes",
                              "yield-stop"])
async def test_a_dongle_departing_under_a_holder_in_flight_is_never_lent_twice(one_dongle, transports, holder,
                                                                                 outcome, error):
    rig = one_dongle
    engine = rig.engine
    work = await holder(rig, outcome)
    engine._apply_dongle_specs([])  # unplugged while its holder is in flight ...
    engine._apply_dongle_specs([SPECS[0]])  # ... plugged back ...
    taken = rig.pool.allocate()  # ... and lent to someone else
    assert taken == SPECS[0]
    rig.world.gate.set()
    result = await asyncio.wait_for(work, 5)

    if error is not None:
        assert result["error"] == error
    assert (engine.clients, engine.scanners) == ({}, {}), "the old holder keeps nothing on the dongle"
    assert rig.pool.busy() == {SPECS[0]}, "the old holder's end must not end the new lease"
    assert all(scanner.stops for scanner in rig.world.scanners if scanner.running), "no scanner left running"
    assert all(not client.is_connected for client in rig.world.clients)
    await engine.handle_scan_stop()


async def test_a_report_after_the_loop_closed_is_dropped():
    loop = asyncio.new_event_loop()
    loop.close()
    engine = plintor.Plintor(loop, lambda t, p: None)
    applied = []
    engine._apply_dongle_specs = lambda *args: applied.append(args)
    # On the monitor's thread, as in use: an error escaping would end that thread.
    errors = []
    reporter = threading.Thread(target=lambda: _record_errors(errors, engine._on_dongle_specs_changed, ["usb:1-1"], {}))
    reporter.start()
    reporter.join(5)
    assert not reporter.is_alive() and errors == []
    assert applied == [], "never applied off the control loop"


def _record_errors(errors, fn, *args):
    try:
        fn(*args)
    except Exception as exc:  # noqa: BLE001 - the test reports any
        errors.append(exc)


async def test_reconcile_failure_is_logged_and_nothing_else_happens(two_dongles, brenix_log):
    rig = two_dongles
    await rig.connect(MAC)

    def broken(specs):
        raise RuntimeError("pool lock poisoned")

    rig.pool.reconcile = broken
    rig.engine._apply_dongle_specs([])
    assert "[plintor] hotplug reconcile failed: pool lock poisoned" in brenix_log.texts()
    assert MAC in rig.engine.clients and rig.sent.of(STATE) == []


async def test_exactly_one_state_per_departed_connection(two_dongles):
    rig = two_dongles
    await rig.connect(MAC)
    await rig.connect(MAC2, request_id=2)
    rig.engine._apply_dongle_specs([])
    await wait_until(lambda: all(c.disconnects == 1 for c in rig.world.clients))
    assert sorted(s["address"] for s in rig.sent.decoded(STATE)) == [MAC, MAC2]
    await rig.engine.handle_connect(connect_request(3, MAC))
    assert len(rig.sent.of(STATE)) == 2


async def test_a_transport_close_that_hangs_is_abandoned(two_dongles, transports):
    order = []
    transports[SPECS[1]] = Transport(SPECS[1], order, hang=True)
    await asyncio.wait_for(two_dongles.engine._discard_dongle_transport(SPECS[1]), 5)
    await asyncio.wait_for(two_dongles.engine._discard_dongle_transport(SPECS[1]), 5)  # gone: nothing to do
    assert order == ["close usb:1-2"] and transports == {}


def test_setup_check_answers_with_the_pool_module_text(monkeypatch):
    engine = plintor.Plintor(None, lambda t, p: None)
    monkeypatch.setattr(kestrom, "check_setup_dongle", lambda: "OK: 2")
    assert engine.check_setup_dongle() == "OK: 2"

    def broken():
        raise PermissionError("elevation refused")

    monkeypatch.setattr(kestrom, "check_setup_dongle", broken)
    with pytest.raises(PermissionError):
        engine.check_setup_dongle()
