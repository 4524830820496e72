"""The embedding module: what the bridge library calls to drive the dongle engine.

The bridge imports this module inside its embedded runtime and calls the module
functions below by name. `start` runs the engine (`plintor.Plintor`) on a
private event-loop thread, "brenix_loop"; the request functions hand their
payloads to the engine's handlers on that loop and block their caller until the
handler has run and, for the correlated requests, until its result frame came
back. Everything the engine sends arrives at `_dispatch`: a result frame whose
request still waits completes that request; every other frame, late answers
included, is an event for `brenix_native.emit_event` or for a sink installed
with `set_sink` (tests, hosts without the bridge). Records of the logger
"brenix" travel to the host as LOG_EVENT frames.

The runtime is never finalised: `shutdown` stops the engine and the loop thread
and leaves the module loaded, and a later `start` builds a new loop and engine.
Request ids are never reset, so an answer of an earlier run can never complete
a request of a later one. Every request handed to a loop is kept until it is
answered; those still waiting when `shutdown` has ended the loop fail at once
with `ShutDownError`, also one handed over while the loop was stopping.

Threads: `start`, `shutdown` and the request functions run on the bridge's
callers' threads, several at once; their waits give up the runtime's global
lock. The engine's handlers run on "brenix_loop"; `_dispatch` runs on that
thread, on every dongle loop thread, and on any thread that logs to "brenix".
`_lock` serialises `start` and the take-over step of `shutdown`;
`_pending_lock` guards `_pending` alone, for one insertion or removal, and no
other call is made while it is held; a run's own lock (`_Run`) guards its
handed requests the same way. No two of them are ever held together.
"""
import asyncio
import concurrent.futures
import inspect
import itertools
import logging
import sys
import threading
import time

try:
    from plintor import (CMD_RESULT, CONNECT, CONNECT_RESULT, PONG, READ, READ_RESULT, SUBSCRIBE, UNSUBSCRIBE,
                         WRITE_REQ, Plintor, _log)
except ImportError:
    from sensor.bumble_backend.plintor import (CMD_RESULT, CONNECT, CONNECT_RESULT, PONG, READ, READ_RESULT,
                                               SUBSCRIBE, UNSUBSCRIBE, WRITE_REQ, Plintor, _log)

from ._wire import _pack_body_str, _pack_bytes, _pack_u32

_RESULT_TYPES = frozenset({PONG, CONNECT_RESULT, READ_RESULT, CMD_RESULT})
LOG_EVENT = 125

_LOGGER_NAME = "brenix"


class NotStartedError(RuntimeError):
    """A request reached the module while no engine runs."""

    def __init__(self):
        super().__init__("sarvik is not started")


class ShutDownError(NotStartedError):
    """A request the module handed to the engine's loop, which ended before answering it."""

    def __init__(self):
        RuntimeError.__init__(self, "sarvik shut down before the request was answered")


class _Run:
    """The requests handed to one loop, each with the future its caller waits on.

    `submit` hands a request over; `end`, once the loop ended, fails every
    request still waiting with ShutDownError, and every later `submit` too.
    """

    def __init__(self, loop):
        self.loop = loop
        self._lock = threading.Lock()
        self._waiting = {}  # caller's future -> the coroutine handed over
        self._ended = False

    def submit(self, coro):
        answer = concurrent.futures.Future()
        with self._lock:
            ended = self._ended
            if not ended:
                self._waiting[answer] = coro
        if ended:
            coro.close()
            raise ShutDownError()
        try:
            handed = asyncio.run_coroutine_threadsafe(coro, self.loop)
        except BaseException:
            with self._lock:
                self._waiting.pop(answer, None)
            coro.close()
            raise
        handed.add_done_callback(lambda future: self._settle(answer, future))
        return answer

    def _settle(self, answer, handed):
        with self._lock:
            self._waiting.pop(answer, None)
        try:
            if handed.cancelled():
                answer.set_exception(ShutDownError())
            elif handed.exception() is not None:
                answer.set_exception(handed.exception())
            else:
                answer.set_result(handed.result())
        except concurrent.futures.InvalidStateError:
            pass  # failed by `end` already

    def end(self, loop_ended):
        """Fails every request still waiting; `loop_ended` says the loop thread is gone, so the
        coroutines it never started are closed here."""
        with self._lock:
            self._ended = True
            waiting, self._waiting = self._waiting, {}
        for answer, coro in waiting.items():
            if loop_ended and inspect.iscoroutine(coro) and inspect.getcoroutinestate(coro) == inspect.CORO_CREATED:
                coro.close()
            try:
                answer.set_exception(ShutDownError())
            except concurrent.futures.InvalidStateError:
                pass


class _LogForwarder(logging.Handler):
    """Hands every record of the logger "brenix" to the host as a LOG_EVENT frame."""

    _is_embed_log_forwarder = True

    def emit(self, record):
        try:
            text = self.format(record).encode("utf-8", "replace")
            _dispatch(LOG_EVENT, text)
        except Exception:
            # A log line must never break the code that logs it.
            pass


def _attach_log_forwarder():
    logger = logging.getLogger(_LOGGER_NAME)
    if not any(getattr(handler, "_is_embed_log_forwarder", False) for handler in logger.handlers):
        forwarder = _LogForwarder()
        forwarder.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
        logger.addHandler(forwarder)
    logger.setLevel(logging.DEBUG)


_lock = threading.Lock()
_loop = None
_thread = None
_core = None
_run = None  # the requests handed to the running engine's loop
_req_counter = itertools.count(1)
_pending = {}
_pending_lock = threading.Lock()
_sink = None
_native = None
_failed_start = None  # (error, loop thread) of a start whose initialisation still runs


# -- Lifecycle ---------------------------------------------------------------


def start(timeout=30.0):
    """Start the loop thread and the engine; return the engine's backend text.

    `timeout` bounds the wait for the loop thread and, separately, the engine's
    initialisation. A failed or timed-out initialisation is raised and leaves
    nothing started: a later `start` starts afresh, or, while the timed-out
    initialisation still runs, raises its error again.
    """
    global _core, _native, _thread, _failed_start, _run
    with _lock:
        if _core is not None:
            return _core.backend_info()
        if _failed_start is not None:
            error, thread = _failed_start
            if thread.is_alive():
                raise error.with_traceback(None)
            _failed_start = None
        if _sink is None:
            try:
                import brenix_native

                _native = brenix_native
            except ImportError:
                _log("brenix_native not registered; events dropped")
        _attach_log_forwarder()

        published = threading.Event()
        thread = threading.Thread(target=_loop_thread_main, args=(published,), name="brenix_loop", daemon=True)
        _thread = thread
        thread.start()
        # Bounded, unlike a bare poll: a loop thread that died before publishing
        # its loop must not keep `_lock` (and the bridge's lifecycle) forever.
        if not published.wait(timeout) or _loop is None:
            _thread = None
            raise TimeoutError("brenix_loop did not start within %s s" % timeout)

        _run = _Run(_loop)
        _core = Plintor(_loop, _dispatch)
        future = asyncio.run_coroutine_threadsafe(_init(), _loop)
        try:
            future.result(timeout)
        except BaseException as exc:
            _take_down_failed_start(exc, future.done(), timeout)
            raise
        return _core.backend_info()


def _take_down_failed_start(error, finished, timeout):
    """Undo a start whose engine initialisation failed; the caller holds `_lock`.

    The engine is shut down and its loop stopped once the initialisation is
    over. An initialisation that is still running (a time-out) keeps its loop
    thread until it ends; until then every `start` raises `error` again, since
    a second engine beside it would fight it for the dongles.
    """
    global _core, _thread, _loop, _failed_start, _run
    core, thread, loop, run = _core, _thread, _loop, _run
    _core = _thread = _loop = _run = None

    async def take_down():
        try:
            await core.shutdown(budget=timeout)
        except Exception as exc:
            _log("shutdown failed: %s" % (exc,))
        finally:
            loop.stop()

    asyncio.run_coroutine_threadsafe(take_down(), loop)
    if finished:
        thread.join(timeout)
    run.end(not thread.is_alive())
    if thread.is_alive():
        _failed_start = (error, thread)


def _loop_thread_main(published=None):
    global _loop
    loop = asyncio.new_event_loop()
    _loop = loop
    asyncio.set_event_loop(loop)
    if published is not None:
        published.set()
    loop.run_forever()


async def _init():
    _core.init_backend()


def shutdown(timeout=10.0):
    """Shut the engine down and stop the loop thread, within `timeout` seconds
    in all: the engine's shutdown works to that budget and keeps a spare part
    of it for stopping the loop and joining its thread. The runtime, this
    module, the sink and the log forwarder stay; request ids go on."""
    global _core, _thread, _loop, _run
    with _lock:
        core, thread, loop, run = _core, _thread, _loop, _run
        _core = None
        _thread = None
        _loop = None
        _run = None
    if core is None:
        return None
    deadline = time.monotonic() + timeout
    try:
        asyncio.run_coroutine_threadsafe(core.shutdown(budget=timeout), loop).result(timeout)
    except Exception as exc:  # a timeout or the engine's own error alike
        _log("shutdown failed: %s" % (exc,))
    loop.call_soon_threadsafe(loop.stop)
    if thread is not None and thread is not threading.current_thread():
        thread.join(max(deadline - time.monotonic(), 0.0))
    # Whatever the stopped loop never answered fails now, not at its caller's time-out.
    run.end(thread is None or not thread.is_alive())
    return None


def set_sink(sink):
    """Send events to `sink(frame_type, payload)` instead of `brenix_native`; None removes it."""
    global _sink
    _sink = sink


def _dispatch(ftype, payload):
    """The engine's `send`: answers to waiting requests, everything else to the host."""
    if ftype in _RESULT_TYPES and len(payload) >= 4:
        request_id = int.from_bytes(payload[:4], "little")
        with _pending_lock:
            entry = _pending.pop(request_id, None)
        if entry is not None:
            entry[1] = payload
            entry[0].set()
            return
    sink = _sink
    if sink is not None:
        sink(ftype, payload)
        return
    native = _native
    if native is not None:
        try:
            native.emit_event(ftype, payload)
        except Exception as exc:
            try:
                sys.stderr.write("[sarvik] event sink failed: %s\n" % (exc,))
            except Exception:
                pass


# -- Requests ----------------------------------------------------------------


def _submit(coro):
    """Schedule `coro` on the control loop; a thread-safe future of its outcome, which fails with
    ShutDownError should the loop end before it answers."""
    run = _run
    if run is None:
        coro.close()
        raise NotStartedError()
    return run.submit(coro)


def _engine():
    core = _core
    if core is None:
        raise NotStartedError()
    return core


def _request(handler_coro, timeout):
    """One correlated request: the answer payload, request id included, or None
    when the handler ran but no answer came within `timeout`."""
    request_id = next(_req_counter)
    entry = [threading.Event(), None]
    with _pending_lock:
        _pending[request_id] = entry
    try:
        _submit(handler_coro(request_id)).result(timeout)
        if not entry[0].wait(timeout):
            return None
        return entry[1]
    finally:
        with _pending_lock:
            _pending.pop(request_id, None)


def _wait_submitted(coro, timeout):
    _submit(coro).result(timeout)
    return None


def scan_start(adapter_id=None, timeout=10.0):
    return _wait_submitted(_engine().handle_scan_start(b"", adapter_id=adapter_id), timeout)


def scan_stop(adapter_id=None, timeout=10.0):
    return _wait_submitted(_engine().handle_scan_stop(adapter_id=adapter_id), timeout)


def connect(mac, adapter_id=None, timeout=20.0):
    body = _pack_body_str(mac)
    adapter = adapter_id or None
    return _request(lambda rid: _engine().handle_connect(_pack_u32(rid) + body, adapter_id=adapter), timeout)


def read(mac, svc_uuid, chr_uuid, timeout=15.0):
    body = _pack_body_str(mac) + _pack_body_str(svc_uuid) + _pack_body_str(chr_uuid)
    return _request(lambda rid: _engine().handle_read(_pack_u32(rid) + body), timeout)


def write_request(mac, svc_uuid, chr_uuid, data, timeout=15.0):
    body = _pack_body_str(mac) + _pack_body_str(svc_uuid) + _pack_body_str(chr_uuid) + _pack_bytes(data)
    return _request(lambda rid: _engine().handle_write_req(_pack_u32(rid) + body), timeout)


def write_command(mac, svc_uuid, chr_uuid, data, timeout=5.0):
    payload = _pack_body_str(mac) + _pack_body_str(svc_uuid) + _pack_body_str(chr_uuid) + _pack_bytes(data)
    return _wait_submitted(_engine().handle_write_cmd(payload), timeout)


def subscribe(mac, svc_uuid, chr_uuid, indicate=False, timeout=15.0):
    body = _pack_body_str(mac) + _pack_body_str(svc_uuid) + _pack_body_str(chr_uuid) + (b"\x01" if indicate else b"\x00")
    return _request(lambda rid: _engine().handle_subscribe(_pack_u32(rid) + body), timeout)


def unsubscribe(mac, svc_uuid, chr_uuid, timeout=15.0):
    body = _pack_body_str(mac) + _pack_body_str(svc_uuid) + _pack_body_str(chr_uuid)
    return _request(lambda rid: _engine().handle_unsubscribe(_pack_u32(rid) + body), timeout)


def disconnect(mac, timeout=10.0):
    return _wait_submitted(_engine().handle_disconnect(_pack_body_str(mac)), timeout)


def adapter_ids():
    core = _core
    if core is None:
        return []
    return core.adapter_ids()


def check_setup_dongle():
    return _engine().check_setup_dongle()


def perf_counter_ns():
    return time.perf_counter_ns()
