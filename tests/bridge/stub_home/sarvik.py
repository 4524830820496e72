"""A scripted stand-in for the embedding module, for the bridge's tests.

Every call is recorded in `calls` as (name, *arguments). `answers[name]` says
what a call gives back: an exception instance is raised, a callable is called
with the arguments, anything else is returned as it is. Calls may sleep
(`delays[name]`, seconds, the runtime's lock given up) so that tests can see
operations in flight together; `in_flight_peak` counts them. `start` starts
a worker thread, as the real module starts the engine's loop thread;
`on_engine_thread` runs a job on it. With STUB_SARVIK_START_FRAME set
("<kind>:<text>"), `start` emits that frame on its caller's thread, as the
engine's start may log.
"""
import os
import queue
import threading
import time

calls = []
answers = {}
delays = {}
in_flight_peak = 0
_in_flight = 0
_count_lock = threading.Lock()

_DEFAULTS = {
    "start": '{"backend": "stub", "python": "3.11"}',
    "shutdown": None,
    "adapter_ids": [],
    "perf_counter_ns": 123456789,
    "check_setup_dongle": "OK: 1",
}


def _call(name, *args):
    global _in_flight, in_flight_peak
    calls.append((name,) + args)
    with _count_lock:
        _in_flight += 1
        in_flight_peak = max(in_flight_peak, _in_flight)
    try:
        if name in delays:
            time.sleep(delays[name])
        answer = answers.get(name, _DEFAULTS.get(name))
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer):
            return answer(*args)
        return answer
    finally:
        with _count_lock:
            _in_flight -= 1


_jobs = queue.Queue()
_worker = None


def _work():
    while True:
        job, done = _jobs.get()
        done.put(job())


def on_engine_thread(job):
    """Runs `job` on the thread `start` made, as the engine's own work runs; its result."""
    done = queue.Queue(maxsize=1)
    _jobs.put((job, done))
    try:
        return done.get(timeout=5)
    except queue.Empty:
        return "no answer"


def start(timeout=30.0):
    global _worker
    failure = os.environ.get("STUB_SARVIK_START_ERROR")
    if failure:
        calls.append(("start", timeout))
        raise RuntimeError(failure)
    if _worker is None:
        # Like the engine's loop thread: started by the bridge's start call.
        _worker = threading.Thread(target=_work, name="stub_engine", daemon=True)
        _worker.start()
    frame = os.environ.get("STUB_SARVIK_START_FRAME")
    if frame:
        import brenix_native

        kind, _, text = frame.partition(":")
        brenix_native.emit_event(int(kind), text.encode())
    return _call("start", timeout)


def shutdown(timeout=10.0):
    return _call("shutdown", timeout)


def scan_start(adapter_id=None, timeout=10.0):
    return _call("scan_start", adapter_id, timeout)


def scan_stop(adapter_id=None, timeout=10.0):
    return _call("scan_stop", adapter_id, timeout)


def connect(mac, adapter_id=None, timeout=20.0):
    return _call("connect", mac, adapter_id, timeout)


def read(mac, svc_uuid, chr_uuid, timeout=15.0):
    return _call("read", mac, svc_uuid, chr_uuid, timeout)


def write_request(mac, svc_uuid, chr_uuid, data, timeout=15.0):
    return _call("write_request", mac, svc_uuid, chr_uuid, data, timeout)


def write_command(mac, svc_uuid, chr_uuid, data, timeout=5.0):
    return _call("write_command", mac, svc_uuid, chr_uuid, data, timeout)


def subscribe(mac, svc_uuid, chr_uuid, indicate=False, timeout=15.0):
    return _call("subscribe", mac, svc_uuid, chr_uuid, indicate, timeout)


def unsubscribe(mac, svc_uuid, chr_uuid, timeout=15.0):
    return _call("unsubscribe", mac, svc_uuid, chr_uuid, timeout)


def disconnect(mac, timeout=10.0):
    return _call("disconnect", mac, timeout)


def adapter_ids():
    return _call("adapter_ids")


def check_setup_dongle():
    return _call("check_setup_dongle")


def perf_counter_ns():
    return _call("perf_counter_ns")
