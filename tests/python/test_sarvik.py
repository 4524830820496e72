"""The embedding module over a scripted engine: request correlation, events,
the lifecycle and the log forwarder. The engine here answers as the real one
does (result frames through `send`), with knobs for the slow and silent cases."""
import importlib
import io
import logging
import sys
import threading
import time
import types

import pytest

CONNECT, READ, WRITE_REQ, SUBSCRIBE, UNSUBSCRIBE = 32, 48, 49, 51, 52
PONG, CONNECT_RESULT, READ_RESULT, CMD_RESULT = 2, 34, 53, 54
SCAN_RESULT, STATE, NOTIFY, PARAMS_UPDATED, LOG_EVENT = 18, 35, 55, 56, 125

STEP = 5.0  # bound of every wait in these tests


def poll_until(predicate, timeout=STEP):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail("condition not met within %s s" % timeout)
        time.sleep(0.005)


class ScriptedEngine:
    """Stands in for `Plintor`: records every call and answers correlated
    requests with a result frame carrying the request id."""

    instances = []
    init_delay = 0.0
    init_error = None

    def __init__(self, loop, send):
        self.loop, self.send = loop, send
        self.calls = []
        self.answer = True       # False: the handler runs but sends no result
        self.release = None      # a threading.Event the handlers wait for first
        self.raise_error = None  # raised by every handler
        self.shut_down = False
        ScriptedEngine.instances.append(self)

    def init_backend(self):
        self.init_thread = threading.current_thread().name
        time.sleep(type(self).init_delay)
        if type(self).init_error is not None:
            raise type(self).init_error

    def backend_info(self):
        return '{"backend": "bleak", "python": "3.11"}'

    def adapter_ids(self):
        return ["usb:2-4"]

    def check_setup_dongle(self):
        return "OK: 1"

    async def shutdown(self, budget=None):
        self.shut_down = True
        self.shutdown_budget = budget

    async def _run(self, name, payload, result_type, result_tail, **kwargs):
        import asyncio

        self.calls.append((name, payload, kwargs))
        if self.release is not None:
            while not self.release.is_set():
                await asyncio.sleep(0.005)
        if self.raise_error is not None:
            raise self.raise_error
        if result_type is not None and self.answer:
            self.send(result_type, payload[:4] + result_tail)

    def handle_scan_start(self, payload, adapter_id=None):
        return self._run("scan_start", payload, None, b"", adapter_id=adapter_id)

    def handle_scan_stop(self, adapter_id=None):
        return self._run("scan_stop", None, None, b"", adapter_id=adapter_id)

    def handle_connect(self, payload, adapter_id=None):
        return self._run("connect", payload, CONNECT_RESULT, b"\x01\xf7\x00\x00\x00\x00", adapter_id=adapter_id)

    def handle_read(self, payload):
        return self._run("read", payload, READ_RESULT, b"\x01\x02\x00\xab\xcd")

    def handle_write_req(self, payload):
        return self._run("write_req", payload, CMD_RESULT, b"\x01\x00" + (5000).to_bytes(8, "little"))

    def handle_write_cmd(self, payload):
        return self._run("write_cmd", payload, None, b"")

    def handle_subscribe(self, payload):
        return self._run("subscribe", payload, CMD_RESULT, b"\x01\x00" + bytes(8))

    def handle_unsubscribe(self, payload):
        return self._run("unsubscribe", payload, CMD_RESULT, b"\x01\x00" + bytes(8))

    def handle_disconnect(self, payload):
        return self._run("disconnect", payload, None, b"")


@pytest.fixture
def engine_log():
    return []


@pytest.fixture
def sarvik(monkeypatch, engine_log):
    """A freshly loaded `sarvik` over the scripted engine, shut down afterwards."""
    fake = types.ModuleType("plintor")
    fake.Plintor = ScriptedEngine
    fake._log = engine_log.append
    for name, value in dict(CONNECT=CONNECT, READ=READ, WRITE_REQ=WRITE_REQ, SUBSCRIBE=SUBSCRIBE,
                            UNSUBSCRIBE=UNSUBSCRIBE, PONG=PONG, CONNECT_RESULT=CONNECT_RESULT,
                            READ_RESULT=READ_RESULT, CMD_RESULT=CMD_RESULT).items():
        setattr(fake, name, value)
    monkeypatch.setitem(sys.modules, "plintor", fake)
    monkeypatch.delitem(sys.modules, "brenix_native", raising=False)
    monkeypatch.delenv("TRIVOX_BLE_BACKEND", raising=False)
    for name in [n for n in sys.modules if n == "sensor.bumble_backend.sarvik" or n.startswith("sensor.bumble_backend.sarvik.")]:
        monkeypatch.delitem(sys.modules, name)
    ScriptedEngine.instances = []
    ScriptedEngine.init_delay, ScriptedEngine.init_error = 0.0, None
    module = importlib.import_module("sensor.bumble_backend.sarvik")
    yield module
    for engine in ScriptedEngine.instances:
        if engine.release is not None:
            engine.release.set()
    module.shutdown(STEP)
    logger = logging.getLogger("brenix")
    for handler in list(logger.handlers):
        if getattr(handler, "_is_embed_log_forwarder", False):
            logger.removeHandler(handler)
    sys.modules.pop("sensor.bumble_backend.sarvik", None)


@pytest.fixture
def events(sarvik):
    received = []
    sarvik.set_sink(lambda ftype, payload: received.append((ftype, payload)))
    return received


def request_id(payload):
    return int.from_bytes(payload[:4], "little")


def test_ids_rise_across_restarts_and_only_correlated_requests_take_one(sarvik, events):
    sarvik.start(STEP)
    first = sarvik.connect("C0:11:22:33:44:55", None, STEP)
    sarvik.write_command("C0:11:22:33:44:55", "s", "c", b"\x01", STEP)
    sarvik.disconnect("C0:11:22:33:44:55", STEP)
    sarvik.scan_start(None, STEP)
    sarvik.scan_stop(None, STEP)
    second = sarvik.read("C0:11:22:33:44:55", "s", "c", STEP)
    sarvik.shutdown(STEP)

    sarvik.start(STEP)
    with pytest.raises(ValueError):
        sarvik.write_request("m", "s", "c", bytes(65536), STEP)
    third = sarvik.subscribe("m", "s", "c", False, STEP)

    assert [request_id(p) for p in (first, second, third)] == [1, 2, 3]
    assert first == (1).to_bytes(4, "little") + b"\x01\xf7\x00\x00\x00\x00"  # the whole payload, unchanged
    assert len(ScriptedEngine.instances) == 2
    assert ScriptedEngine.instances[0].shut_down
    assert ScriptedEngine.instances[0].shutdown_budget == STEP, "the engine works to the caller's budget"
    assert ScriptedEngine.instances[1].init_thread == "brenix_loop"


def test_request_payloads_as_the_engine_reads_them(sarvik, events):
    sarvik.start(STEP)
    sarvik.connect("AA", "", STEP)
    sarvik.connect("AA", "usb:2-4", STEP)
    sarvik.write_request("AA", "svc", "chr", b"", STEP)
    sarvik.write_request("AA", "svc", "chr", b"\x01\x02", STEP)
    sarvik.subscribe("AA", "svc", "chr", False, STEP)
    sarvik.subscribe("AA", "svc", "chr", "yes", STEP)
    sarvik.unsubscribe("AA", "svc", "chr", STEP)
    sarvik.write_command("AA", "svc", "chr", b"\x09", STEP)
    sarvik.disconnect("AA", STEP)
    sarvik.scan_start("usb:1-1", STEP)
    sarvik.scan_stop(timeout=STEP)

    def rid(n):
        return n.to_bytes(4, "little")

    strs = b"\x02AA\x03svc\x03chr"
    assert ScriptedEngine.instances[0].calls == [
        ("connect", rid(1) + b"\x02AA", {"adapter_id": None}),
        ("connect", rid(2) + b"\x02AA", {"adapter_id": "usb:2-4"}),
        ("write_req", rid(3) + strs + b"\x00\x00", {}),
        ("write_req", rid(4) + strs + b"\x02\x00\x01\x02", {}),
        ("subscribe", rid(5) + strs + b"\x00", {}),
        ("subscribe", rid(6) + strs + b"\x01", {}),
        ("unsubscribe", rid(7) + strs, {}),
        ("write_cmd", strs + b"\x01\x00\x09", {}),
        ("disconnect", b"\x02AA", {}),
        ("scan_start", b"", {"adapter_id": "usb:1-1"}),
        ("scan_stop", None, {"adapter_id": None}),
    ]


@pytest.mark.parametrize(
    "text, packed",
    [
        (None, b"\x00"),
        ("", b"\x00"),
        ("a" * 300, b"\xff" + b"a" * 255),
        ("a" * 254 + "\u00e9", b"\xff" + b"a" * 254 + b"\xc3"),  # the cut splits the last character
    ],
)
def test_packed_text_is_cut_at_255_bytes(sarvik, text, packed):
    assert sarvik._pack_body_str(text) == packed


def test_unencodable_text_fails_before_an_id_is_taken(sarvik, events):
    sarvik.start(STEP)
    with pytest.raises(UnicodeEncodeError):
        sarvik.read("\ud800", "s", "c", STEP)
    assert request_id(sarvik.read("m", "s", "c", STEP)) == 1


def test_late_answer_travels_on_as_an_event(sarvik, events):
    sarvik.start(STEP)
    engine = ScriptedEngine.instances[0]
    engine.release = threading.Event()
    with pytest.raises(TimeoutError):
        sarvik.connect("m", None, 0.05)
    assert sarvik._pending == {}
    engine.release.set()
    poll_until(lambda: events)
    assert events == [(CONNECT_RESULT, (1).to_bytes(4, "little") + b"\x01\xf7\x00\x00\x00\x00")]


def test_handler_that_sends_no_answer_gives_none(sarvik, events):
    sarvik.start(STEP)
    ScriptedEngine.instances[0].answer = False
    assert sarvik.write_request("m", "s", "c", b"x", 0.05) is None
    assert sarvik._pending == {}


def test_handler_error_reaches_the_caller(sarvik, events):
    sarvik.start(STEP)
    ScriptedEngine.instances[0].raise_error = KeyError("gone")
    with pytest.raises(KeyError):
        sarvik.read("m", "s", "c", STEP)
    with pytest.raises(KeyError):
        sarvik.disconnect("m", STEP)
    assert sarvik._pending == {}


@pytest.mark.parametrize("ftype", [SCAN_RESULT, STATE, NOTIFY, PARAMS_UPDATED, LOG_EVENT, 3, 126])
def test_other_frame_types_are_events_even_with_a_waiting_id(sarvik, events, ftype):
    entry = [threading.Event(), None]
    sarvik._pending[7] = entry
    payload = (7).to_bytes(4, "little") + b"rest"
    sarvik._dispatch(ftype, payload)
    assert events == [(ftype, payload)]
    assert not entry[0].is_set() and 7 in sarvik._pending


@pytest.mark.parametrize(
    "ftype, payload, answers",
    [
        (PONG, (7).to_bytes(4, "little"), True),
        (CMD_RESULT, (7).to_bytes(4, "little") + b"\x01\x00", True),
        (CONNECT_RESULT, (8).to_bytes(4, "little") + b"\x01", False),  # nobody waits for 8
        (READ_RESULT, b"\x07\x00\x00", False),  # too short to carry an id
    ],
)
def test_result_frames_answer_only_a_waiting_request(sarvik, events, ftype, payload, answers):
    entry = [threading.Event(), None]
    sarvik._pending[7] = entry
    sarvik._dispatch(ftype, payload)
    if answers:
        assert entry[0].is_set() and entry[1] == payload and 7 not in sarvik._pending
        assert events == []
    else:
        assert not entry[0].is_set()
        assert events == [(ftype, payload)]


def test_raising_sink_raises_into_send(sarvik):
    def sink(ftype, payload):
        raise RuntimeError("sink broke")

    sarvik.set_sink(sink)
    with pytest.raises(RuntimeError, match="sink broke"):
        sarvik._dispatch(STATE, b"\x01m\x00")


def test_raising_emit_event_is_one_line_on_stderr(sarvik, monkeypatch, engine_log):
    native = types.ModuleType("brenix_native")
    received = []

    def emit_event(ftype, payload):
        if ftype == NOTIFY:
            raise TypeError("bad payload")
        received.append((ftype, payload))

    native.emit_event = emit_event
    monkeypatch.setitem(sys.modules, "brenix_native", native)
    sarvik.start(STEP)
    assert not any("brenix_native" in line for line in engine_log)
    err = io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    sarvik._dispatch(NOTIFY, b"x")
    sarvik._dispatch(STATE, b"\x01m\x00")
    assert err.getvalue() == "[sarvik] event sink failed: bad payload\n"
    assert received[-1] == (STATE, b"\x01m\x00")


def test_without_brenix_native_events_drop_but_answers_arrive(sarvik, engine_log):
    sarvik.start(STEP)
    assert engine_log.count("brenix_native not registered; events dropped") == 1
    sarvik._dispatch(STATE, b"\x01m\x00")  # dropped, no error
    assert request_id(sarvik.read("m", "s", "c", STEP)) == 1


def test_start_with_a_sink_does_not_look_for_brenix_native(sarvik, events, engine_log):
    sarvik.start(STEP)
    assert engine_log == []
    assert sarvik._native is None


def test_concurrent_starts_build_one_engine(sarvik, events):
    ScriptedEngine.init_delay = 0.2
    results, errors = [], []

    def run():
        try:
            results.append(sarvik.start(STEP))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(STEP * 2)
    assert errors == []
    assert results == ['{"backend": "bleak", "python": "3.11"}'] * 2
    assert len(ScriptedEngine.instances) == 1
    assert [t.name for t in threading.enumerate()].count("brenix_loop") == 1


def loop_threads():
    return [t for t in threading.enumerate() if t.name == "brenix_loop"]


def test_a_failed_initialisation_leaves_nothing_and_the_retry_starts_afresh(sarvik, events):
    ScriptedEngine.init_error = OSError("no bleak")
    with pytest.raises(OSError, match="no bleak"):
        sarvik.start(STEP)
    assert sarvik._core is None and sarvik._thread is None and sarvik._loop is None
    assert ScriptedEngine.instances[0].shut_down
    assert loop_threads() == []
    with pytest.raises(OSError, match="no bleak"):
        sarvik.start(STEP)  # a real second attempt, which fails the same way
    assert len(ScriptedEngine.instances) == 2

    ScriptedEngine.init_error = None
    assert sarvik.start(STEP) == '{"backend": "bleak", "python": "3.11"}'
    assert len(ScriptedEngine.instances) == 3 and sarvik._core is ScriptedEngine.instances[2]
    assert len(loop_threads()) == 1


def test_a_timed_out_initialisation_answers_with_its_error_until_it_is_over(sarvik, events):
    release = threading.Event()
    ScriptedEngine.init_error = None

    class SlowEngine(ScriptedEngine):
        def init_backend(self):
            release.wait(STEP)

    sarvik.Plintor = SlowEngine
    with pytest.raises(TimeoutError):
        sarvik.start(0.05)
    assert sarvik._core is None
    # While the first initialisation still runs, no second engine is built.
    with pytest.raises(TimeoutError):
        sarvik.start(STEP)
    assert len(ScriptedEngine.instances) == 1

    release.set()
    poll_until(lambda: loop_threads() == [])
    assert ScriptedEngine.instances[0].shut_down
    sarvik.Plintor = ScriptedEngine
    assert sarvik.start(STEP) == '{"backend": "bleak", "python": "3.11"}'
    assert len(ScriptedEngine.instances) == 2


def test_a_request_made_on_the_engines_loop_thread_times_out(sarvik):
    # What the bridge's header tells hosts: an event callback on the engine's
    # thread cannot wait for the engine, which waits for that callback.
    outcome = []

    def sink(ftype, payload):
        if ftype == STATE:
            try:
                sarvik.read("m", "s", "c", 0.1)
                outcome.append("answered")
            except TimeoutError:
                outcome.append("timeout")

    sarvik.set_sink(sink)
    sarvik.start(STEP)
    sarvik._loop.call_soon_threadsafe(sarvik._dispatch, STATE, b"\x01m\x00")
    poll_until(lambda: outcome)
    assert outcome == ["timeout"]
    assert sarvik.read("m", "s", "c", STEP) is not None  # the loop runs on afterwards


def test_not_started(sarvik):
    sarvik.shutdown(STEP)  # before any start: nothing to do
    for call in (
        lambda: sarvik.connect("m"),
        lambda: sarvik.read("m", "s", "c"),
        lambda: sarvik.write_request("m", "s", "c", b""),
        lambda: sarvik.write_command("m", "s", "c", b""),
        lambda: sarvik.subscribe("m", "s", "c"),
        lambda: sarvik.unsubscribe("m", "s", "c"),
        lambda: sarvik.disconnect("m"),
        lambda: sarvik.scan_start(),
        lambda: sarvik.scan_stop(),
        sarvik.check_setup_dongle,
    ):
        with pytest.raises(sarvik.NotStartedError):
            call()
    assert sarvik._pending == {}
    assert sarvik.adapter_ids() == []
    assert isinstance(sarvik.perf_counter_ns(), int)
    # The failed correlated requests used their ids up.
    sarvik.set_sink(lambda *_: None)
    sarvik.start(STEP)
    assert request_id(sarvik.read("m", "s", "c", STEP)) == 6


def test_plain_calls_reach_the_engine(sarvik, events):
    sarvik.start(STEP)
    assert sarvik.adapter_ids() == ["usb:2-4"]
    assert sarvik.check_setup_dongle() == "OK: 1"


def _process_getenv(name):
    """The variable as the host's own code reads it (the C library's environment)."""
    import ctypes

    getenv = ctypes.CDLL(None).getenv
    getenv.restype = ctypes.c_char_p
    value = getenv(name.encode())
    return None if value is None else value.decode()


@pytest.mark.parametrize("value", ["DONGLE", "dongle", "winrt", None])
def test_start_leaves_the_host_environment_as_it_was(sarvik, events, monkeypatch, value):
    import os

    if value is None:
        monkeypatch.delenv("TRIVOX_BLE_BACKEND", raising=False)
    else:
        monkeypatch.setenv("TRIVOX_BLE_BACKEND", value)
    before = dict(os.environ)
    sarvik.start(STEP)
    assert dict(os.environ) == before
    assert _process_getenv("TRIVOX_BLE_BACKEND") == value


def test_brenix_log_records_become_log_events_with_one_forwarder(sarvik, events):
    sarvik.start(STEP)
    sarvik.shutdown(STEP)
    sarvik.start(STEP)
    logger = logging.getLogger("brenix")
    assert sum(1 for h in logger.handlers if getattr(h, "_is_embed_log_forwarder", False)) == 1
    logging.getLogger("brenix.sub").debug("link %s up", "C0:11")
    assert (LOG_EVENT, b"DEBUG link C0:11 up") in events
