"""The dongle BLE engine: requests in, result and event frames out.

`Plintor` runs on one event loop of its host, the control loop (the embedding
module's loop thread, or the helper program's main loop). Requests arrive as
calls of its `handle_*` coroutines with the request payload; every answer and
event leaves through `send(frame_type, payload)` (codes and layouts in
`plintor_frames`, offered here as module names).

    engine = Plintor(loop, send)
    engine.init_backend()                       # dongle pool, or the OS stack
    await engine.handle_scan_start(b"")         # SCAN_RESULT frames follow
    await engine.handle_connect(connect_request(1, "C0:11:22:33:44:55"))
    ...
    await engine.shutdown()

With dongles (`backend` is kestrom's `BumbleBackend`) every scan and every
connection leases one dongle, and all work on a dongle runs on that dongle's
own loop; a scan gives its dongle up to a connection that finds none free and
starts again when one is free (scan intents). The dongle pool follows hot-plug
reports. Without dongles the OS stack serves everything on the control loop.

All of the engine's work is its own: each request runs as a task of its work
group (`plintor_work`), as does each stop, undo, retry and hot-plug close, so
`shutdown` refuses what comes after it began, ends or awaits what runs within
its budget, answers every caller through its road, and names what stays.

Every bound below is a module constant, so tests can shrink it.

Threads: request handlers, scan and hot-plug bookkeeping run on the control
loop. Clients and scanners live on their dongle's loop; detections,
notifications, parameter updates and link loss arrive there and call `send`
from that thread, so `send` must accept calls from several threads at once.
`clients` is also changed from dongle threads (link loss): `_clients_lock`
makes each replace or remove-if-ours one step; it is never held across an
await or a call out. Everything else relies on single dictionary and set
operations being atomic under the interpreter lock.
"""
import asyncio
import concurrent.futures
import importlib
import json
import logging
import sys
import threading
import time

# The codec's names are this module's own. It also loads as a top-level module beside its codec.
try:
    from .plintor_frames import *  # noqa: F401,F403
    from .plintor_work import EngineWork, WorkRefused, why as _why
except ImportError:
    from plintor_frames import *  # noqa: F401,F403
    from plintor_work import EngineWork, WorkRefused, why as _why

# Connection establishment
_CONNECT_ATTEMPTS = 3
_CONNECT_ATTEMPT_TIMEOUT = 10.0
_CONNECT_ATTEMPT_GAP = 1.0
_CONNECT_SETTLE = 0.5
_SCAN_YIELD_WAIT = 10.0
_SCAN_YIELD_POLL = 0.2
_DISCONNECT_TIMEOUT = 10.0
_DEFAULT_ATT_MTU = 23
# Link tuning
_LL_DATA_LENGTH_OCTETS = 251
_LL_DATA_LENGTH_TIME_US = 2120
_LINK_TUNING_TIMEOUT = 10.0
# Scanning
_SCAN_START_TIMEOUT = 15.0
_SCAN_STOP_TIMEOUT = 10.0
# GATT operations: the client call, and the whole request around it
_GATT_TIMEOUT = 10.0
_GATT_REQUEST_TIMEOUT = 12.0
_WRITE_CMD_TIMEOUT = 10.0
# A dongle transport's close
_TRANSPORT_CLOSE_TIMEOUT = 6.0
# Shutdown: one budget from its caller (`_SHUTDOWN_BUDGET` when it names none), in shares of it,
# all measured from the shutdown's start. The requests in flight get up to `_SHUTDOWN_WORK_SHARE`
# to end, and those left, cancelled again, up to `_SHUTDOWN_STRAGGLER_SHARE` more; the scan stops
# and the link closes, with the closes already under way and the hot-plug monitor's stop, run
# until the transports' share is all that is left; the transports close together in it, the closes
# still under way beside them; the dongle loops stop in `_SHUTDOWN_LOOPS_SHARE`; the spare share is
# the caller's, for its own steps after (stopping its loop, joining its thread).
_SHUTDOWN_BUDGET = 10.0
_SHUTDOWN_WORK_SHARE = 0.3
_SHUTDOWN_STRAGGLER_SHARE = 0.05
_SHUTDOWN_TRANSPORT_SHARE = 0.25
_SHUTDOWN_LOOPS_SHARE = 0.05
_SHUTDOWN_SPARE_SHARE = 0.1
# The least a shutdown step is given when the budget is spent: every close is still asked for.
_SHUTDOWN_STEP_FLOOR = 0.01

_LOG_PREFIX = "[plintor] "
_logger = logging.getLogger("brenix")

_tolvar_shim = None
_tolvar_shim_resolved = False


# -- module services -------------------------------------------------------------


def _log(msg, level=logging.INFO):
    """One engine line, to standard error and to the runtime logger "brenix" at `level`."""
    line = _LOG_PREFIX + str(msg)
    try:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except Exception:
        pass
    try:
        _logger.log(level, "%s", line)
    except Exception:
        pass


def _warn(msg):
    """One engine line at WARNING."""
    _log(msg, logging.WARNING)


def _tolvar():
    """The log shim class, looked up once per process; None when there is none."""
    global _tolvar_shim, _tolvar_shim_resolved
    if _tolvar_shim_resolved:
        return _tolvar_shim
    _tolvar_shim_resolved = True
    for path in ("bumble_backend._tolvar", "sensor.bumble_backend._tolvar", "sensor.tolvar"):
        try:
            _tolvar_shim = importlib.import_module(path).Tolvar
            return _tolvar_shim
        except Exception:
            continue
    return None


def _register_profile_log(mac):
    try:
        shim = _tolvar()
        if shim is not None:
            shim.register_profile(mac)
    except Exception:
        pass


def _unregister_profile_log(mac):
    try:
        shim = _tolvar()
        if shim is not None:
            shim.unregister_profile(mac)
    except Exception:
        pass


def _import_kestrom():
    errors = []
    for package in ("bumble_backend", "sensor.bumble_backend", "sensor"):
        try:
            return importlib.import_module(package + ".kestrom")
        except ImportError as exc:
            errors.append(str(exc))
    raise ImportError(" | ".join(errors))


def _import_bleak_bumble_transports():
    """The dongle client package's cache: dongle spec -> open transport."""
    return _import_transport_cache().transports


def _import_transport_cache():
    """The dongle client package's transport module: the cache, and the one owner of every
    transport's close."""
    for path in ("bumble_backend.bleak_bumble", "sensor.bumble_backend.bleak_bumble"):
        try:
            return importlib.import_module(path + ".transport_cache")
        except ImportError:
            pass
    return importlib.import_module("sensor.bleak_bumble.transport_cache")


def _resolve_bumble_backend():
    return _import_kestrom().resolve_bumble_backend()


async def _signal_end(coro, finished):
    """Awaits `coro`, then completes the thread-safe future `finished`, whatever the outcome."""
    try:
        return await coro
    finally:
        finished.set_result(None)


async def _bounded(awaitable, timeout):
    """Awaits with a bound on whichever loop runs this coroutine."""
    return await asyncio.wait_for(awaitable, timeout)


async def _close_transport(transport, timeout=None):
    """Closes a transport through its one owner, the transport cache (once, whoever asks, on the
    loop that opened it), bounded by `timeout` (`_TRANSPORT_CLOSE_TIMEOUT` when None, and never
    more); a close another path began is awaited, not repeated."""
    bound = _TRANSPORT_CLOSE_TIMEOUT if timeout is None else min(timeout, _TRANSPORT_CLOSE_TIMEOUT)
    await _import_transport_cache().close_transport(transport, bound)


def _close_bumble_transports_sync_awaitable(timeout=None, asked=None):
    """An awaitable that closes every cached dongle transport, all at once, each bounded as
    `_close_transport` bounds it; nothing happens until it is awaited. A transport whose close
    another path began (an undo, a scan stop, a discard: its entry stays cached until that close
    ended) is not closed again, that close is awaited. The list `asked`, when given, learns
    (spec, transport) of each; `_transport_failures` tells how their closes ended."""

    async def _close_one(transport):
        try:
            await _close_transport(transport, timeout)
        except Exception:
            pass  # the close's owner keeps how it ended

    async def _close():
        try:
            # A copy: hot-plug tasks change the cache while these closes wait.
            transports = list(_import_bleak_bumble_transports().items())
        except Exception:
            return
        if asked is not None:
            asked.extend(transports)
        await asyncio.gather(*(_close_one(transport) for _key, transport in transports))

    return _close()


def _transport_failures(asked):
    """("transport <spec>", the error that kept it open, or None once closed) of each (spec,
    transport) in `asked`, as its close's owner knows it now."""
    try:
        failure = _import_transport_cache().close_failure
    except Exception as exc:
        return [("transport " + key, exc) for key, _transport in asked]
    return [("transport " + key, failure(transport)) for key, transport in asked]


def _aside(call, name):
    """Runs the blocking `call` on a thread of its own and returns a future of its outcome.

    The hot-plug monitor's stop and the pool's close join threads (bounded,
    but for seconds); on the control loop they would hold every other
    shutdown step behind them.
    """
    ended = concurrent.futures.Future()

    def run():
        try:
            outcome = call()
        except BaseException as exc:
            ended.set_exception(exc)
        else:
            ended.set_result(outcome)

    threading.Thread(target=run, name=name, daemon=True).start()
    return ended


async def _ended_aside(work):
    """Awaits `work`, a task run for the caller; True when it was cancelled and the caller was
    not (the shutdown or a DISCONNECT ended it), so that the caller goes on. A cancel of the
    caller itself reaches `work` too and is raised."""
    try:
        await work
    except asyncio.CancelledError:
        current = asyncio.current_task()
        if not work.cancelled() or (current is not None and current.cancelling()):
            raise
        return True
    return False


def _scan_name(entry):
    """A scanner entry as the shutdown's WARNING names it."""
    return "scan on %s" % (entry[1] or "the OS stack",)


def _quoted_list(items):
    """['usb:1-3', 'usb:1-4'] as the log lines print lists of specs."""
    return "[" + ", ".join("'" + str(item) + "'" for item in items) + "]"


def _connection_of(client):
    """The dongle stack's connection behind a client, or None (OS stack)."""
    backend = getattr(client, "_backend", None)
    return getattr(client if backend is None else backend, "_connection", None)


def _mtu_of(client, default):
    try:
        mtu = int(getattr(client, "mtu_size", None) or 0)
    except Exception:
        mtu = 0
    return mtu if mtu else default


def _is_connected(client):
    try:
        return bool(client.is_connected)
    except Exception:
        return False


# -- the engine --------------------------------------------------------------------


class Plintor:
    """The dongle BLE engine of one host; see the module text for the picture."""

    def __init__(self, loop, send):
        self.loop = loop
        self.send = send
        self.backend = None
        self.scanners = {}  # scan key -> (scanner, dongle spec or None, loop)
        self.clients = {}  # address -> (client, dongle spec or None, loop)
        self.found_devices = {}
        self.BleakClient = None
        self.BleakScanner = None
        self._scan_intent = set()
        self._yielding_connects = 0  # CONNECTs waiting on yielded scans; no scan restarts meanwhile
        self._scan_transition = 0
        self._dongle_affinity = {}
        self._spec_topology = {}
        self._hotplug = None
        self._clients_lock = threading.Lock()
        # Every coroutine the engine runs on the control loop: the shutdown's one owner of them.
        self._work = EngineWork(loop, _log)
        self._connecting = {}  # address -> tasks of the CONNECTs still running for it
        # client -> (address, lease, loop) of a link its undo could not close; the link's end gives
        # the lease back, the shutdown closes the link
        self._unclosed = {}

    # -- backend start and queries ------------------------------------------------

    def init_backend(self):
        from bleak import BleakClient, BleakScanner

        self.BleakClient = BleakClient
        self.BleakScanner = BleakScanner
        try:
            self.backend = _resolve_bumble_backend()
        except Exception as exc:
            _log("bumble backend unavailable, using native bleak: %s" % (exc,))
            self.backend = None
        if self.backend is not None:
            self._refresh_topology()
        self._start_hotplug_monitor()

    def backend_info(self):
        info = {
            "backend": "bleak" if self.backend is None else "bumble",
            "python": sys.version.split(" ")[0],
        }
        if self.backend is not None:
            try:
                info["transports"] = list(getattr(self.backend, "transport_specs", None) or [])
            except Exception:
                pass
        return json.dumps(info)

    def adapter_ids(self):
        backend = self.backend
        if backend is None:
            return []
        try:
            return list(backend.transport_specs)
        except Exception:
            return []

    def check_setup_dongle(self):
        return _import_kestrom().check_setup_dongle()

    # -- loops -----------------------------------------------------------------------

    def _loop_for_spec(self, spec):
        """The control loop for no dongle; the dongle's loop; None for a dongle gone from the pool."""
        if spec is None or self.backend is None:
            return self.loop
        return self.backend.get_loop(spec)

    def _client_loop(self, mac):
        entry = self.clients.get(mac)
        return self.loop if entry is None else entry[2]

    async def _run_on_loop(self, loop, coro, timeout=None):
        """Awaits `coro` on `loop`; the bound applies only across loops.

        On expiry or cancellation the caller returns at once and the coroutine
        is cancelled on its own loop.
        """
        if loop is None or loop is self.loop or loop is asyncio.get_running_loop():
            return await coro
        try:
            future = asyncio.run_coroutine_threadsafe(coro, loop)
        except BaseException:
            coro.close()
            raise
        wrapped = asyncio.wrap_future(future)
        if timeout is None:
            return await wrapped
        return await asyncio.wait_for(wrapped, timeout)

    @property
    def _shut_down(self):
        """True once the shutdown began: requests are refused from then on."""
        return self._work.closing

    def _spawn_close(self, coro, name):
        """Runs the close `coro` (a stop, an undo, a discard) as the engine's task; it returns the
        exception that kept it from closing, or None. `name` is what the shutdown's WARNING calls
        it, such as "scan on usb:1-1", should it fail or outlast the shutdown."""
        return self._work.spawn(coro, name, closes=True)

    async def _serve(self, name, work, ended=None):
        """Runs a request's `work` (a coroutine) as the engine's task and awaits it for its caller.

        Refused because the shutdown began, or ended by the shutdown, it
        answers through `ended()` (the road's own failure, when it has an
        answer) and returns as usual: a caller is answered, never cancelled.
        A cancel of the caller itself reaches `work` too and is raised.
        """
        try:
            task = self._work.spawn(work, name, awaited=True)
        except WorkRefused:
            _log("%s refused: %s" % (name, ENGINE_SHUT_DOWN))
            if ended is not None:
                ended()
            return
        if await _ended_aside(task) and ended is not None:
            ended()

    # -- leases ------------------------------------------------------------------------

    def _scanner_kwargs(self, adapter_id=None):
        if self.backend is None:
            _log("scan via OS stack: no bumble backend")
            return "os", None, {}
        key = "" if adapter_id is None else adapter_id
        spec = self.backend.allocate(preferred=adapter_id)
        if spec is None:
            _log(
                "no free dongle for scan (preferred=%s, specs=%s, busy=%s)"
                % (adapter_id, _quoted_list(self.backend.transport_specs), _quoted_list(self._busy_specs()))
            )
            return key, None, None
        try:
            return key, spec, self.backend.scanner_kwargs(spec)
        except BaseException:
            self._release(spec)
            raise

    def _busy_specs(self):
        return self.backend.busy_specs()

    def _client_kwargs(self, mac, adapter_id=None):
        if self.backend is None:
            return None, {}
        preferred = None
        topo = self._dongle_affinity.get(mac)
        if topo is not None:
            for spec, identity in list(self._spec_topology.items()):
                if identity == topo:
                    preferred = spec
                    break
            if preferred is not None:
                _log("connect %s: prefer affinity dongle %s (%s)" % (mac, preferred, topo))
            else:
                _log("connect %s: affinity dongle (%s) not enumerated, fall back" % (mac, topo))
        spec = self.backend.allocate(preferred=preferred if preferred is not None else adapter_id)
        if spec is None:
            return None, None
        try:
            return spec, self.backend.client_kwargs(spec)
        except BaseException:
            self._release(spec)
            raise

    def _holds(self, spec):
        """True while the lease `spec` is still its holder's: its dongle did not depart meanwhile."""
        if self.backend is None or spec is None:
            return True
        try:
            return self.backend.holds(spec)
        except Exception:
            return False

    def _release(self, spec):
        """Gives the lease `spec` back; a lease already ended (its dongle departed) releases nothing."""
        if self.backend is not None and spec is not None:
            try:
                self.backend.release(spec)
            except Exception:
                pass
        self._maybe_retry_scans()

    def _maybe_retry_scans(self):
        """Hands the restart of pended scans to the control loop when a dongle is free (any thread)."""
        backend = self.backend
        if backend is None or not self._scan_intent or self._yielding_connects or self._scan_transition:
            return
        if self._shut_down:
            # A dongle a shutdown frees is one whose transport is about to close.
            return
        try:
            if backend.has_free():
                self.loop.call_soon_threadsafe(self._retry_intent_scans)
        except Exception:
            pass

    def _retry_intent_scans(self):
        if self._yielding_connects or self._scan_transition or self._shut_down:
            return
        for key in list(self._scan_intent):
            if key in self.scanners:
                continue
            if self.backend is None or not self.backend.has_free():
                break
            _log("starting pended scan (adapter=%s)" % (key or "auto"))
            self._work.spawn(self._start_scan(key or None), "scan start")

    # -- scanning --------------------------------------------------------------------

    async def handle_scan_start(self, payload=b"", adapter_id=None):
        # Once the shutdown began the scans are stopped and the transports closing: a scanner now
        # would outlive them. Ended by the shutdown, the caller gets its ordinary return.
        await self._serve("scan start", self._start_scan(adapter_id))

    async def _start_scan(self, adapter_id):
        intent = "" if adapter_id is None else adapter_id
        self._scan_intent.add(intent)
        self._scan_transition += 1
        spec = None
        leased = False  # a lease that this call must still give back
        retry = False
        try:
            scan_key, spec, kwargs = self._scanner_kwargs(adapter_id)
            if kwargs is None:
                return
            leased = True
            await self._stop_scanner(scan_key)
            scanner = self.BleakScanner(detection_callback=self._make_on_detect(), **kwargs)
            loop = self._loop_for_spec(spec)
            if spec is not None and loop is None:
                return
            try:
                await self._run_on_loop(loop, scanner.start(), timeout=_SCAN_START_TIMEOUT)
            except asyncio.CancelledError:
                # The start may have gone through on the dongle's loop, or still come up there: stop
                # it before the lease goes back, and end only once it is stopped. A second cancel
                # leaves the stop running, the engine's close. The intent stays: its dongle, back
                # once this start no longer counts, may start it again.
                leased = False
                retry = True
                await self._stop_scanner_entry((scanner, spec, loop))
                raise
            except asyncio.TimeoutError as exc:
                # A step holding the dongle's loop may still bring the scanner up after this bound:
                # the stop, queued behind it there, ends it before the lease goes back.
                _log("scan start failed: %s" % (exc,))
                leased = False
                await self._stop_scanner_entry((scanner, spec, loop))
                return
            except Exception as exc:
                _log("scan start failed: %s" % (exc,))
                return
            leased = False
            if intent not in self._scan_intent:
                # A SCAN_STOP (or shutdown) came while this scan was starting.
                await self._stop_scanner_entry((scanner, spec, loop))
                return
            if not self._holds(spec):
                # Its dongle departed while the scan started: the intent waits for a free dongle.
                _log("scan start: dongle %s departed while starting" % (spec,))
                retry = True
                await self._stop_scanner_entry((scanner, spec, loop))
                return
            previous = self.scanners.pop(scan_key, None)
            self.scanners[scan_key] = (scanner, spec, loop)
            if previous is not None:
                # Another start of the same key won the race; one scanner per key.
                await self._stop_scanner_entry(previous)
        finally:
            # Given back while the start still counts, so a failed start does not restart itself at once.
            if leased:
                self._release(spec)
            self._scan_transition -= 1
            if retry:
                self._maybe_retry_scans()

    def _make_on_detect(self):
        def on_detect(device, advertisement_data):
            address = str(getattr(device, "address", "") or "").split("/", 1)[0]
            self.found_devices[address] = device
            uuids = list(getattr(advertisement_data, "service_uuids", None) or [])
            rssi = getattr(advertisement_data, "rssi", None)
            if rssi is None:
                rssi = getattr(device, "rssi", None) or 0
            name = getattr(device, "name", None) or ""
            self.send(SCAN_RESULT, scan_result(address, int(rssi), name, uuids))

        return on_detect

    async def _stop_scanner(self, scan_key):
        entry = self.scanners.pop(scan_key, None)
        if entry is None:
            return False
        await self._stop_scanner_entry(entry)
        return True

    async def _stop_scanner_entry(self, entry, timeout=None):
        """Stops a scanner, bounded by `timeout` (`_SCAN_STOP_TIMEOUT` when None, and never more),
        then gives its lease back; the exception that ended the stop, or None.

        The stop is a close of its own: a cancel of the caller (a DISCONNECT
        or the shutdown ending a connect that made a scan yield, a SCAN_STOP
        or a start) must not leave the scanner running on a dongle whose
        lease went back; the shutdown lets it run to its bound and names it
        when it fails.
        """
        return await asyncio.shield(self._spawn_close(self._stop_and_release(entry, timeout), _scan_name(entry)))

    async def _stop_and_release(self, entry, timeout=None):
        scanner, spec, loop = entry
        bound = _SCAN_STOP_TIMEOUT if timeout is None else min(timeout, _SCAN_STOP_TIMEOUT)
        try:
            # Bounded on the scanner's own loop too: the OS stack's runs on the control loop.
            await self._run_on_loop(loop, _bounded(scanner.stop(), bound), timeout=bound)
        except Exception as exc:
            return exc
        finally:
            self._release(spec)
        return None

    async def handle_scan_stop(self, adapter_id=None):
        # Refused once the shutdown began: it stops every scan itself.
        await self._serve("scan stop", self._stop_scans(adapter_id))

    async def _stop_scans(self, adapter_id):
        if adapter_id is None:
            self._scan_intent.clear()
            for key in list(self.scanners):
                await self._stop_scanner(key)
        else:
            self._scan_intent.discard(adapter_id)
            await self._stop_scanner(adapter_id)

    # -- connections -----------------------------------------------------------------

    async def handle_connect(self, payload, adapter_id=None):
        reader = Reader(payload)
        request_id = reader.u32()
        mac = reader.string()
        if self._shut_down:
            # The transports are closing or closed: a connect now would open one again.
            self.send(CONNECT_RESULT, connect_failure(request_id, CONNECT_FAILED + ENGINE_SHUT_DOWN))
            return
        if self._answer_from_live_link(request_id, mac):
            return
        answered = []

        def answer(result):
            # Once per request: a cancel that lands after the answer (a losing
            # connect closing its second link) must not answer again.
            if not answered:
                answered.append(result)
                self.send(CONNECT_RESULT, result)

        # Its own task, so that a DISCONNECT of the address can end it without ending the caller.
        work = self._work.spawn(self._connect_request(request_id, mac, adapter_id, answer), "connect " + mac,
                                awaited=True)
        running = self._connecting.setdefault(mac, set())
        running.add(work)
        try:
            if await _ended_aside(work):
                # Ended by a DISCONNECT or the shutdown: the caller has given up on it.
                reason = ENGINE_SHUT_DOWN if self._shut_down else "ended by a disconnect"
                answer(connect_failure(request_id, CONNECT_FAILED + reason))
        finally:
            running.discard(work)
            if not running and self._connecting.get(mac) is running:
                del self._connecting[mac]

    async def _connect_request(self, request_id, mac, adapter_id, answer):
        try:
            await self._drop_dead_entry(mac)
            spec, kwargs = self._client_kwargs(mac, adapter_id)
            if self.backend is not None and kwargs is None:
                spec, kwargs = await self._wait_for_dongle(mac, adapter_id)
            if kwargs is None:
                self._release(spec)
                answer(connect_failure(request_id, NO_FREE_DONGLE))
                return
            await self._connect_leased(request_id, mac, spec, kwargs, answer)
        finally:
            # Also when cancelled while scans yield: a dongle freed meanwhile was not offered to them.
            self._maybe_retry_scans()

    def _answer_from_live_link(self, request_id, mac):
        """Answers a CONNECT for an address that is connected from its link; False when there is none.

        A second client would take a second dongle, and the first link would
        stay up with nobody holding it.
        """
        entry = self.clients.get(mac)
        if entry is None or not _is_connected(entry[0]):
            return False
        client = entry[0]
        _log("connect %s: already connected via %s, answering from the live link" % (mac, entry[1]))
        table = self._serialize_services(client)
        self.send(CONNECT_RESULT, connect_result(request_id, _mtu_of(client, _DEFAULT_ATT_MTU), table))
        self._emit_connection_params(mac, client)
        return True

    async def _drop_dead_entry(self, mac):
        """Forgets an entry whose link is down but whose client never reported it.

        The entry stays while its client disconnects, so a departure or a
        DISCONNECT meanwhile still finds it; whoever takes it gives its lease back.
        """
        entry = self.clients.get(mac)
        if entry is None:
            return
        client, spec, loop = entry
        _log("connect %s: dropping the dead link via %s" % (mac, spec))
        try:
            await self._run_on_loop(loop, _bounded(client.disconnect(), _DISCONNECT_TIMEOUT))
        except Exception:
            pass
        finally:
            if self._take_client(mac, lambda e: e is entry) is not None:
                self._release(spec)

    async def _wait_for_dongle(self, mac, adapter_id):
        """Makes dongle-holding scans yield, then polls for a free dongle up to `_SCAN_YIELD_WAIT`."""
        keys = [key for key, (_s, spec, _l) in list(self.scanners.items()) if spec is not None]
        if keys:
            _log("connect %s: no free dongle, %d scanner(s) yielding" % (mac, len(keys)))
        else:
            _log("connect %s: no free dongle, waiting for release or replug" % (mac,))
        spec, kwargs = None, None
        # Counted: the first of several waiting connects to finish must not
        # let the scans take a dongle that another one still waits for.
        self._yielding_connects += 1
        try:
            for key in keys:
                await self._stop_scanner(key)
            deadline = time.monotonic() + _SCAN_YIELD_WAIT
            while kwargs is None and time.monotonic() < deadline:
                spec, kwargs = self._client_kwargs(mac, adapter_id)
                if kwargs is None:
                    await asyncio.sleep(_SCAN_YIELD_POLL)
        finally:
            self._yielding_connects -= 1
        return spec, kwargs

    async def _connect_leased(self, request_id, mac, spec, kwargs, answer):
        """Connects through the leased dongle `spec` and answers; every way out gives the lease back
        unless a link keeps it, and leaves no link behind that nobody holds."""
        made = []  # the client, as soon as the attempts made it
        finished = concurrent.futures.Future()  # set when the attempts have ended on their loop
        kept = False
        cancelled = False
        failure = None
        loop = None
        _register_profile_log(mac)
        try:
            loop = self._loop_for_spec(spec)
            if spec is not None and loop is None:
                failure = DONGLE_LOOP_UNAVAILABLE
                return
            try:
                client, mtu = await self._run_on_loop(
                    loop, _signal_end(self._connect_attempts(mac, kwargs, made.append), finished)
                )
            except Exception as exc:
                failure = CONNECT_FAILED + str(exc)
                return
            if self._shut_down:
                failure = CONNECT_FAILED + ENGINE_SHUT_DOWN
                return
            if not self._holds(spec):
                failure = CONNECT_FAILED + "dongle %s departed" % (spec,)
                return
            live = self._record_client(mac, (client, spec, loop))
            if live is not None:
                # A CONNECT of the same address that ran beside this one won.
                _log("connect %s: already connected via %s, dropping the second link" % (mac, live[1]))
                table = self._serialize_services(live[0])
                answer(connect_result(request_id, _mtu_of(live[0], _DEFAULT_ATT_MTU), table))
                return
            topo = self._spec_topology.get(spec) if spec is not None else None
            if topo is not None:
                self._dongle_affinity[mac] = topo
            table = self._serialize_services(client)
            answer(connect_result(request_id, mtu, table))
            kept = True
            self._emit_connection_params(mac, client)
            self._attach_link_param_listener(mac, client)
        except asyncio.CancelledError:
            cancelled = True
            raise
        except Exception as exc:
            # The link was recorded but could not be reported: it goes, with a failure answer.
            failure = CONNECT_FAILED + str(exc)
        finally:
            try:
                if not kept:
                    # A task of its own, awaited shielded: a cancel landing now
                    # (a DISCONNECT, the shutdown) must not stop the link's close halfway.
                    undo = self._spawn_close(
                        self._undo_connect(mac, made[0] if made else None, spec, loop, finished), "link " + mac)
                    if not cancelled:
                        await asyncio.shield(undo)
            finally:
                if failure is not None:
                    answer(connect_failure(request_id, failure))
                self._maybe_retry_scans()

    async def _undo_connect(self, mac, client, spec, loop, attempts_finished):
        """Takes back a connect that is not kept: entry, log routing, link (bounded), then the lease;
        the exception that kept the link from closing, or None.

        The lease goes back only once the link is down; a link still up after
        the bound keeps its dongle until the link reports its end.
        """
        failure = None
        if client is not None:
            self._take_client(mac, lambda e: e[0] is client)
        if mac not in self.clients:
            _unregister_profile_log(mac)
        try:
            if client is not None:
                # Cancelled attempts undo their own half-made link on the dongle's
                # loop; the dongle is not lent again before they are done.
                await asyncio.wait_for(asyncio.wrap_future(attempts_finished), _DISCONNECT_TIMEOUT)
        except Exception:
            pass
        try:
            # Failed attempts end with a disconnect of their own; a link still up is closed here.
            if client is not None and loop is not None and _is_connected(client):
                await self._run_on_loop(loop, _bounded(client.disconnect(), _DISCONNECT_TIMEOUT),
                                        timeout=_DISCONNECT_TIMEOUT)
        except Exception as exc:
            failure = exc
        finally:
            if client is not None and _is_connected(client):
                self._hold_until_link_ends(mac, client, spec, loop)
                failure = failure or ConnectionError("link still up")
            else:
                self._release(spec)
                failure = None
        return failure

    def _hold_until_link_ends(self, mac, client, spec, loop):
        """Keeps the lease of a link that would not close; its end (`_end_link`) gives it back,
        and the shutdown closes it once more."""
        _log("connect %s: the undone link via %s is still up, its dongle stays held" % (mac, spec))
        self._unclosed[client] = (mac, spec, loop)
        if not _is_connected(client):
            # It ended between the check and the record, before its end could find the lease.
            self._release_unclosed(client)

    async def _connect_attempts(self, mac, kwargs, on_client=None):
        """Makes the client and connects it, up to `_CONNECT_ATTEMPTS` times; (client, ATT MTU).

        A dongle may report a link complete and drop it at once; a fresh
        attempt then usually succeeds, so one client serves every attempt.
        `on_client` learns the client as soon as it exists.
        """
        target = self.found_devices[mac] if mac in self.found_devices else mac
        client = self.BleakClient(target, disconnected_callback=self._on_disconnected(mac), **kwargs)
        if on_client is not None:
            on_client(client)
        last_error = "unknown error"
        for attempt in range(1, _CONNECT_ATTEMPTS + 1):
            try:
                _log("bleak connect attempt %d/%d: %s" % (attempt, _CONNECT_ATTEMPTS, mac))
                await asyncio.wait_for(client.connect(), _CONNECT_ATTEMPT_TIMEOUT)
                await asyncio.sleep(_CONNECT_SETTLE)
                if client.is_connected:
                    await self._negotiate_link_throughput(mac, client)
                    return client, _mtu_of(client, _DEFAULT_ATT_MTU)
                last_error = "link dropped right after connect"
                _log("connect attempt %d/%d: %s: %s" % (attempt, _CONNECT_ATTEMPTS, mac, last_error))
            except Exception as exc:
                last_error = "%s: %s" % (type(exc).__name__, exc)
                _log("connect attempt %d/%d failed: %s: %s" % (attempt, _CONNECT_ATTEMPTS, mac, last_error))
            if attempt < _CONNECT_ATTEMPTS:
                await asyncio.sleep(_CONNECT_ATTEMPT_GAP)
        try:
            await asyncio.wait_for(client.disconnect(), _DISCONNECT_TIMEOUT)
        except Exception:
            pass
        raise ConnectionError(last_error)

    def _record_client(self, mac, entry):
        """Records a new link; returns the live entry of another client instead when there is one."""
        with self._clients_lock:
            current = self.clients.get(mac)
            if current is not None and current[0] is not entry[0] and _is_connected(current[0]):
                return current
            self.clients[mac] = entry
        if current is not None and current[0] is not entry[0]:
            # Its link is down and its client never said so: its dongle goes back.
            self._release(current[1])
        return None

    def _take_client(self, mac, matches):
        """Removes and returns the entry of `mac` when `matches(entry)`; else None."""
        with self._clients_lock:
            entry = self.clients.get(mac)
            if entry is None or not matches(entry):
                return None
            del self.clients[mac]
            return entry

    def _on_disconnected(self, mac):
        def on_disconnected(_client):
            self._end_link(mac, _client)

        return on_disconnected

    def _end_link(self, mac, client):
        """The link of `client` is gone: forget it and report STATE 0, once."""
        entry = self._take_client(mac, lambda e: e[0] is client)
        if entry is None:
            # A link no entry holds (an undo could not close it) gives its dongle back now.
            self._release_unclosed(client)
            return
        _unregister_profile_log(mac)
        self._release(entry[1])
        self.send(STATE, state_event(mac, STATE_DISCONNECTED))

    def _release_unclosed(self, client):
        held = self._unclosed.pop(client, None)
        if held is not None:
            self._release(held[1])

    async def handle_disconnect(self, payload):
        mac = Reader(payload).string()
        # Refused or ended by the shutdown, it returns: the shutdown closes every link itself.
        await self._serve("disconnect " + mac, self._disconnect(mac))

    async def _disconnect(self, mac):
        await self._end_connects_in_flight(mac)
        entry = self.clients.get(mac)
        if entry is None:
            self.send(STATE, state_event(mac, STATE_DISCONNECTED))
            return
        client, _spec, loop = entry
        try:
            await self._run_on_loop(loop, client.disconnect(), timeout=_DISCONNECT_TIMEOUT)
        except Exception:
            return
        if not _is_connected(client):
            # The client's callback normally ended the link already; this makes sure it ends once.
            self._end_link(mac, client)

    async def _end_connects_in_flight(self, mac):
        """Cancels the CONNECTs still running for `mac` and waits (bounded) until they have ended.

        Their caller may have given up on them already; left running, the late
        link would keep its dongle with nobody holding it.
        """
        running = [task for task in self._connecting.get(mac, ()) if not task.done()]
        if not running:
            return
        _log("disconnect %s: ending %d connect(s) in flight" % (mac, len(running)))
        for task in running:
            task.cancel()
        await asyncio.wait(running, timeout=_DISCONNECT_TIMEOUT)

    # -- link tuning and the GATT table --------------------------------------------

    async def _negotiate_link_throughput(self, mac, client):
        connection = _connection_of(client)
        if connection is None:
            return

        def _on_dle_change(*_args):
            try:
                length = connection.data_length
                _log(
                    "connect %s: LL data length now %d/%d octets"
                    % (mac, int(length.tx_octets), int(length.rx_octets))
                )
            except Exception:
                pass

        try:
            connection.on("connection_data_length_change", _on_dle_change)
        except Exception:
            pass
        try:
            await asyncio.wait_for(
                connection.set_data_length(_LL_DATA_LENGTH_OCTETS, _LL_DATA_LENGTH_TIME_US), _LINK_TUNING_TIMEOUT
            )
            _log("connect %s: LL data length %d octets requested" % (mac, _LL_DATA_LENGTH_OCTETS))
        except Exception as exc:
            _log("connect %s: set_data_length failed: %s: %s" % (mac, type(exc).__name__, exc))

    def _emit_connection_params(self, mac, client):
        try:
            connection = _connection_of(client)
            if connection is None:
                return
            params = connection.parameters
            if params is None:
                return
            payload = params_updated_event(
                mac,
                float(params.connection_interval),
                int(params.peripheral_latency),
                int(params.supervision_timeout),
                _mtu_of(client, 0),
            )
            self.send(PARAMS_UPDATED, payload)
        except Exception:
            pass

    def _attach_link_param_listener(self, mac, client):
        try:
            connection = _connection_of(client)
            if connection is None or not hasattr(connection, "parameters"):
                return

            def _on_params_updated(*_args):
                self._emit_connection_params(mac, client)

            connection.on("connection_parameters_update", _on_params_updated)
        except Exception:
            pass

    def _serialize_services(self, client):
        try:
            services = list(client.services)
        except Exception:
            services = []
        tree = []
        for service in services:
            characteristics = []
            for char in list(service.characteristics):
                descriptors = [d.uuid for d in list(char.descriptors)]
                characteristics.append((char.uuid, list(char.properties or ()), descriptors))
            tree.append((service.uuid, characteristics))
        return service_table(tree)

    def _find_char(self, mac, svc_uuid, chr_uuid):
        entry = self.clients.get(mac)
        if entry is None:
            raise RuntimeError("not connected: %s" % (mac,))
        wanted_service, wanted_char = svc_uuid.lower(), chr_uuid.lower()
        for service in entry[0].services:
            if str(service.uuid).lower() != wanted_service:
                continue
            for char in service.characteristics:
                if str(char.uuid).lower() == wanted_char:
                    return char
        raise RuntimeError("characteristic not found: %s/%s" % (svc_uuid, chr_uuid))

    # -- GATT operations -------------------------------------------------------------

    def _connected_client(self, mac):
        entry = self.clients.get(mac)
        if entry is None:
            raise RuntimeError("not connected: %s" % (mac,))
        return entry[0]

    def _backend_perf_ns(self, mac, attr):
        entry = self.clients.get(mac)
        if entry is not None:
            client = entry[0]
            backend = getattr(client, "_backend", client)
            value = getattr(backend, attr, None)
            if value is not None:
                return value
        return time.perf_counter_ns()

    async def _do_read(self, mac, svc_uuid, chr_uuid):
        char = self._find_char(mac, svc_uuid, chr_uuid)
        client = self._connected_client(mac)
        return bytes(await asyncio.wait_for(client.read_gatt_char(char), _GATT_TIMEOUT))

    async def _do_write_req(self, mac, svc_uuid, chr_uuid, data):
        char = self._find_char(mac, svc_uuid, chr_uuid)
        client = self._connected_client(mac)
        await asyncio.wait_for(client.write_gatt_char(char, data, response=True), _GATT_TIMEOUT)

    async def _do_write_cmd(self, mac, svc_uuid, chr_uuid, data):
        char = self._find_char(mac, svc_uuid, chr_uuid)
        client = self._connected_client(mac)
        await client.write_gatt_char(char, data, response=False)

    async def _do_subscribe(self, mac, svc_uuid, chr_uuid):
        char = self._find_char(mac, svc_uuid, chr_uuid)
        client = self._connected_client(mac)

        def on_notify(_characteristic, data, _mac=mac, _svc=svc_uuid, _chr=chr_uuid):
            stamp = self._backend_perf_ns(_mac, "_last_notify_perf_ns")
            self.send(NOTIFY, notify_event(_mac, _svc, _chr, bytes(data), stamp))

        await asyncio.wait_for(client.start_notify(char, on_notify), _GATT_TIMEOUT)

    async def _do_unsubscribe(self, mac, svc_uuid, chr_uuid):
        char = self._find_char(mac, svc_uuid, chr_uuid)
        client = self._connected_client(mac)
        await asyncio.wait_for(client.stop_notify(char), _GATT_TIMEOUT)

    async def _on_client_loop(self, mac, make_coro, timeout):
        loop = self._client_loop(mac)
        return await self._run_on_loop(loop, make_coro(), timeout=timeout)

    async def handle_read(self, payload):
        reader = Reader(payload)
        request_id = reader.u32()
        mac, svc_uuid, chr_uuid = reader.string(), reader.string(), reader.string()

        def failed():
            self.send(READ_RESULT, read_result(request_id, False))

        async def read():
            try:
                value = await self._on_client_loop(
                    mac, lambda: self._do_read(mac, svc_uuid, chr_uuid), _GATT_REQUEST_TIMEOUT
                )
                self.send(READ_RESULT, read_result(request_id, True, value))
            except Exception:
                failed()

        await self._serve("read " + mac, read(), failed)

    async def _command(self, what, request_id, mac, make_coro, failure_prefix):
        """Runs the GATT command `what` and answers CMD_RESULT with the connection's write stamp."""

        def failed(reason):
            stamp = self._backend_perf_ns(mac, "_last_write_perf_ns")
            self.send(CMD_RESULT, cmd_result(request_id, False, failure_prefix + reason, stamp))

        async def command():
            try:
                await self._on_client_loop(mac, make_coro, _GATT_REQUEST_TIMEOUT)
                stamp = self._backend_perf_ns(mac, "_last_write_perf_ns")
                self.send(CMD_RESULT, cmd_result(request_id, True, "", stamp))
            except Exception as exc:
                failed(str(exc))

        await self._serve(what + " " + mac, command(), lambda: failed(ENGINE_SHUT_DOWN))

    async def handle_write_req(self, payload):
        reader = Reader(payload)
        request_id = reader.u32()
        mac, svc_uuid, chr_uuid = reader.string(), reader.string(), reader.string()
        data = reader.packed_bytes()
        await self._command(
            "write", request_id, mac, lambda: self._do_write_req(mac, svc_uuid, chr_uuid, data), WRITE_FAILED
        )

    async def handle_write_cmd(self, payload):
        reader = Reader(payload)
        mac, svc_uuid, chr_uuid = reader.string(), reader.string(), reader.string()
        data = reader.packed_bytes()

        async def write():
            try:
                await self._on_client_loop(
                    mac, lambda: self._do_write_cmd(mac, svc_uuid, chr_uuid, data), _WRITE_CMD_TIMEOUT
                )
            except Exception as exc:
                _log("write command failed: %s" % (exc,))

        await self._serve("write command " + mac, write())

    async def handle_subscribe(self, payload):
        reader = Reader(payload)
        request_id = reader.u32()
        mac, svc_uuid, chr_uuid = reader.string(), reader.string(), reader.string()
        reader.u8()  # indicate: the client picks notify or indicate itself
        await self._command(
            "subscribe", request_id, mac, lambda: self._do_subscribe(mac, svc_uuid, chr_uuid), SUBSCRIBE_FAILED
        )

    async def handle_unsubscribe(self, payload):
        reader = Reader(payload)
        request_id = reader.u32()
        mac, svc_uuid, chr_uuid = reader.string(), reader.string(), reader.string()
        await self._command(
            "unsubscribe", request_id, mac, lambda: self._do_unsubscribe(mac, svc_uuid, chr_uuid), UNSUBSCRIBE_FAILED
        )

    # -- shutdown ----------------------------------------------------------------------

    async def shutdown(self, budget=None, link_timeout=None):
        """Ends all of the engine's work within `budget` seconds (`_SHUTDOWN_BUDGET` when None):
        refuses new work, ends the requests in flight, stops every scan, closes every link and
        transport, stops the dongles' loops, and names in one WARNING line what it could not close.

        Every coroutine the engine runs is a task of its work group, however
        it came (a request, a hot-plug report, a retry, a stop or an undo), and
        the shutdown is that group's. Once it began, requests and hot-plug
        reports are refused. The requests in flight are cancelled at once and
        answer their callers through their road's own failure; the closes
        under way (scan stops, undos, transport discards) run on to their own
        bounds. The steps share the budget (the `_SHUTDOWN_*_SHARE`
        constants), every share measured from this call's start: the requests
        get a part to end, and those still running then are cancelled again
        and awaited briefly; then every scan stop and every link close (the
        links undos could not close among them) run at once, each bounded also
        by `_DISCONNECT_TIMEOUT`, or by `link_timeout` when that is shorter;
        the closes and the hot-plug monitor's stop, which runs aside from the
        start on, are awaited until the transports' share is all that is
        left; then every transport closes at once; what still runs after that
        is cancelled, and the pool's dongle loops stop. A stall in one step
        never keeps a later one from asking its closes, also on the OS stack.
        The line names every close that failed or was cut short (a scanner
        left running among them), every task still running, and every dongle
        loop a blocked step keeps from stopping.
        """
        budget = _SHUTDOWN_BUDGET if budget is None else budget
        link_bound = _DISCONNECT_TIMEOUT if link_timeout is None else min(link_timeout, _DISCONNECT_TIMEOUT)
        now = self.loop.time
        started = now()
        work_end = started + min(link_bound, budget * _SHUTDOWN_WORK_SHARE)
        loops_end = started + budget * (1.0 - _SHUTDOWN_SPARE_SHARE)
        finish = loops_end - budget * _SHUTDOWN_LOOPS_SHARE
        closes_end = finish - min(_TRANSPORT_CLOSE_TIMEOUT, budget * _SHUTDOWN_TRANSPORT_SHARE)
        self._work.begin_closing()
        left_open = []  # "what (why)" of everything this shutdown could not close
        monitor, self._hotplug = self._hotplug, None
        monitor_stop = None
        if monitor is not None:
            try:
                monitor_stop = asyncio.wrap_future(_aside(monitor.stop, "plintor_hotplug_stop"))
            except Exception as exc:
                left_open.append("hot-plug monitor (%s)" % (_why(exc),))
        self._scan_intent.clear()
        await self._end_requests(work_end, budget * _SHUTDOWN_STRAGGLER_SHARE)
        bound = min(link_bound, max(closes_end - now(), _SHUTDOWN_STEP_FLOOR))
        for entry in [self.scanners.pop(key) for key in list(self.scanners)]:
            self._spawn_close(self._stop_and_release(entry, bound), _scan_name(entry))
        links = [(mac, client, loop) for mac, (client, _s, loop) in list(self.clients.items())]
        links += [(mac, client, loop) for client, (mac, _s, loop) in list(self._unclosed.items())]
        for mac, client, loop in links:
            self._spawn_close(self._close_link(mac, client, loop, bound), "link " + mac)
        await self._work.wait(closes_end, extra=[] if monitor_stop is None else [monitor_stop])
        with self._clients_lock:
            self.clients.clear()
        # A close still under way runs on beside the transports' closes (a discard, an undo's);
        # whichever asks first closes a transport, the other awaits that close.
        transports = []
        await asyncio.gather(
            _close_bumble_transports_sync_awaitable(max(finish - now(), _SHUTDOWN_STEP_FLOOR), transports),
            self._work.wait(finish),
        )
        for task in self._work.running():
            task.cancel()
        loops_left, _ = await asyncio.gather(
            self._close_pool(max(loops_end - now(), _SHUTDOWN_STEP_FLOOR)), self._work.wait(loops_end)
        )
        # Asked last: a transport's close that ended well after this pass gave up on it is not named.
        left_open += self._work.take_left_open(settled=_transport_failures(transports))
        left_open += loops_left
        if monitor_stop is not None:
            if not monitor_stop.done():
                left_open.append("hot-plug monitor (timed out)")
            elif monitor_stop.exception() is not None:
                left_open.append("hot-plug monitor (%s)" % (_why(monitor_stop.exception()),))
        if left_open:
            _warn("shutdown left open: " + ", ".join(left_open))

    async def _end_requests(self, deadline, straggler_wait):
        """Cancels the requests in flight and waits, up to `deadline`, for them to end; those still
        running then are cancelled again and awaited up to `straggler_wait`, so that they end here
        and not on a loop that stops after the shutdown. The closes they leave run on.

        Left running, a connect's next attempt would reopen a closed transport
        and make a link that nobody answers for or undoes; a scan start would
        start a scanner after the scans were stopped.
        """
        for task in self._work.running(closes=False):
            task.cancel()
        pending = await self._work.wait(deadline, closes=False)
        for task in pending:
            task.cancel()
        if pending:
            _log("shutdown: %d request(s) still running at the work deadline, cancelled" % (len(pending),))
            await asyncio.wait(pending, timeout=max(straggler_wait, _SHUTDOWN_STEP_FLOOR))

    async def _close_link(self, mac, client, loop, bound):
        """Closes a link; the exception that ended the close, or None."""
        try:
            await self._run_on_loop(loop, _bounded(client.disconnect(), bound), timeout=bound)
        except Exception as exc:
            return exc
        finally:
            _unregister_profile_log(mac)
        return None

    async def _close_pool(self, timeout):
        """Stops the dongle pool's loops (aside: it joins their threads) within `timeout`; "what
        (why)" of each loop a blocked step kept from stopping."""
        close = getattr(self.backend, "close", None)
        if close is None:
            return []
        ended = asyncio.wrap_future(_aside(lambda: close(timeout), "plintor_pool_close"))
        try:
            stuck = await asyncio.wait_for(asyncio.shield(ended), timeout + _SHUTDOWN_STEP_FLOOR)
        except Exception as exc:
            return ["dongle loops (%s)" % (_why(exc),)]
        return ["dongle loop %s (timed out)" % (spec,) for spec in stuck or ()]

    # -- hot-plug ----------------------------------------------------------------------

    def _start_hotplug_monitor(self):
        if self._hotplug is not None:
            return
        try:
            create = getattr(_import_kestrom(), "create_hotplug_monitor", None)
            if create is None:
                return
            initial = list(self.backend.transport_specs) if self.backend is not None else []
            monitor = create(self._on_dongle_specs_changed, initial)
            if monitor is None:
                return
            monitor.start()
            self._hotplug = monitor
        except Exception as exc:
            _log("dongle hotplug monitor unavailable: %s" % (exc,))

    def _on_dongle_specs_changed(self, new_specs, topo_map=None):
        """The monitor's report, on its thread: handed to the control loop, unless the shutdown began."""
        if self._shut_down:
            return
        try:
            self.loop.call_soon_threadsafe(self._apply_dongle_specs, list(new_specs), topo_map)
        except Exception:
            pass

    def _refresh_topology(self, topo_map=None):
        if topo_map is None and self.backend is not None:
            try:
                _specs, topo_map = _import_kestrom().detect_usb_dongle_specs(with_topology=True)
            except Exception:
                topo_map = None
        if not topo_map:
            return
        topo_map = dict(topo_map)
        if topo_map != self._spec_topology:
            _log(
                "dongle topology: "
                + ", ".join("%s=%s" % (spec, identity) for spec, identity in sorted(topo_map.items()))
            )
        self._spec_topology = topo_map

    def _apply_dongle_specs(self, new_specs, topo_map=None):
        if self._shut_down:
            # The shutdown closes what is there; a report now would close a transport twice.
            _log("hotplug report refused: " + ENGINE_SHUT_DOWN)
            return
        self._refresh_topology(topo_map)
        if self.backend is None:
            if not new_specs:
                return
            try:
                pool = _import_kestrom().create_runtime_backend(new_specs)
            except Exception as exc:
                _log("hotplug backend switch failed: %s" % (exc,))
                return
            if pool is None:
                return
            self.backend = pool
            _log("hotplug: BLE backend switched to bumble (%s)" % _quoted_list(new_specs))
            self._maybe_retry_scans()
            return
        before = list(self.backend.transport_specs)
        try:
            departed = self.backend.reconcile(new_specs)
        except Exception as exc:
            _log("hotplug reconcile failed: %s" % (exc,))
            return
        if departed:
            self._handle_dongle_departed(departed)
        present = set(self.backend.transport_specs)
        for spec in before:
            if spec not in present:
                self._spawn_close(self._discard_dongle_transport(spec), "transport " + spec)
        self._maybe_retry_scans()

    def _handle_dongle_departed(self, departed_specs):
        for spec in departed_specs:
            for mac in [m for m, entry in list(self.clients.items()) if entry[1] == spec]:
                entry = self._take_client(mac, lambda e: e[1] == spec)
                if entry is None:
                    continue
                client, _spec, loop = entry
                _log("dongle %s unplugged, disconnecting %s" % (spec, mac))
                _unregister_profile_log(mac)
                self._spawn_close(self._close_link(mac, client, loop, _DISCONNECT_TIMEOUT), "link " + mac)
                self.send(STATE, state_event(mac, STATE_DISCONNECTED))
            for key in [k for k, entry in list(self.scanners.items()) if entry[1] == spec]:
                entry = self.scanners.pop(key, None)
                if entry is not None:
                    self._spawn_close(self._stop_and_release(entry), _scan_name(entry))
            # The pool ended the departed lease; holders still in flight (a connect,
            # a scan start, a stop) find it ended when they give it back.
            self._spawn_close(self._discard_dongle_transport(spec), "transport " + spec)

    async def _discard_dongle_transport(self, spec):
        """Closes a departed dongle's transport, then takes it out of the cache (a shutdown
        meanwhile finds its close there and awaits it); the exception that ended the close, or
        None."""
        if spec is None:
            return None
        try:
            cache = _import_bleak_bumble_transports()
            transport = cache.get(spec)
            if transport is None:
                return None
            try:
                await _close_transport(transport)
            finally:
                if cache.get(spec) is transport:
                    cache.pop(spec, None)
        except Exception as exc:
            return exc
        return None
