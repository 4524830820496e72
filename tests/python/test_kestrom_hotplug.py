"""Dongle hot-plug monitor over the fake usb1: what it reports and when, what a
failure reports (never an empty list), and how stop() ends the thread before
the context is closed."""
import logging
import threading
import time

import pytest

from fakes.usb1 import CAP_HAS_CAPABILITY, FakeDevice, USBErrorIO, USBErrorNotSupported
from sensor.bumble_backend import kestrom
from sensor.bumble_backend.kestrom import DongleHotplugMonitor, create_hotplug_monitor

INFO, WARNING = logging.INFO, logging.WARNING
STEP = 5.0  # bound of every wait in these tests, in seconds
A, B = "usb:1-1", "usb:1-2"
DONGLE = (0x0A12, 0x0001)


def wait_until(predicate, timeout=STEP, interval=0.005):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"condition not met within {timeout} s")
        time.sleep(interval)


class Reports:
    """An on_change that records (specs, topo_map, time) and can be made to fail or block."""

    def __init__(self):
        self.calls = []
        self.arrived = threading.Condition()
        self.action = None

    def __call__(self, specs, topo_map):
        with self.arrived:
            self.calls.append((specs, topo_map, time.monotonic()))
            self.arrived.notify_all()
        if self.action is not None:
            self.action()

    def wait_for(self, count):
        with self.arrived:
            assert self.arrived.wait_for(lambda: len(self.calls) >= count, timeout=STEP)


@pytest.fixture
def monitors():
    """Makes monitors and stops every one at the end, so no thread outlives its test."""
    made = []

    def make(*args, **kwargs):
        monitor = DongleHotplugMonitor(*args, **kwargs)
        made.append(monitor)
        return monitor

    yield make
    for monitor in made:
        monitor.stop()
        assert not monitor._thread.is_alive()


def started_line(brenix_log):
    return [text for text in brenix_log.texts(INFO) if "monitor started" in text]


def start(monitor, brenix_log):
    monitor.start()
    wait_until(lambda: started_line(brenix_log))
    return started_line(brenix_log)[0]


def the_context(fake_usb1):
    (context,) = fake_usb1.bus.contexts
    return context


# -- create_hotplug_monitor ---------------------------------------------------


@pytest.mark.parametrize(
    "backend, transport, usb1_installed, made",
    [
        (None, None, True, True),
        ("  Bleak ", None, True, False),
        ("bumble", None, True, True),
        ("WinRT", None, True, False),  # the core's name of the operating system's stack
        ("Dongle", None, True, True),
        ("fast", None, True, True),  # unrecognised: automatic, the warning is backend resolution's
        (None, "   ", True, True),
        (None, " usb:1-1 ", True, False),
        (None, None, False, False),
    ],
)
def test_create_follows_the_environment(
    fake_usb1, monkeypatch, brenix_log, backend, transport, usb1_installed, made
):
    for name, value in ((kestrom._BACKEND_ENV, backend), (kestrom._TRANSPORT_ENV, transport)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    if not usb1_installed:
        monkeypatch.setitem(__import__("sys").modules, "usb1", None)

    on_change = Reports()
    monitor = create_hotplug_monitor(on_change, [A])

    if made:
        assert isinstance(monitor, DongleHotplugMonitor)
        assert (monitor._on_change, monitor._last_specs) == (on_change, [A])
        assert (monitor._poll_interval, monitor._debounce) == (2.0, 0.4)
        assert monitor._thread.name == "DongleHotplugMonitor" and monitor._thread.daemon
        assert not monitor._thread.is_alive() and monitor._context is None
    else:
        assert monitor is None
    assert brenix_log == []
    assert fake_usb1.bus.contexts == []


def test_initial_specs_are_copied(monitors):
    initial = [A]
    monitor = monitors(Reports(), initial)
    initial.append(B)
    assert monitor._last_specs == [A]


# -- hot-plug mode ---------------------------------------------------------------


def test_a_plug_is_reported_once_after_the_debounce_at_real_speed(fake_usb1, brenix_log, monitors):
    on_change = Reports()
    # The default debounce; shorter event waits only so the test sees a few of them quickly.
    monitor = monitors(on_change, [], poll_interval=0.1)

    assert start(monitor, brenix_log) == "[Kestrom] Dongle hotplug monitor started (hotplug, initial=[])"
    context = the_context(fake_usb1)
    # Waits that end without an event detect nothing.
    wait_until(lambda: context.event_waits >= 2)
    assert fake_usb1.bus.enumerations == 0

    plugged = time.monotonic()
    fake_usb1.bus.attach(FakeDevice(*DONGLE, ports=(4,)))
    on_change.wait_for(1)

    specs, topo_map, reported = on_change.calls[0]
    assert (specs, topo_map) == (["usb:1-4"], {"usb:1-4": "usb:0a12:0001@1:4"})
    assert reported - plugged >= 0.4 - 0.01
    # Detection ran on the monitor's own context, not a temporary one.
    assert fake_usb1.bus.contexts == [context]
    waits = context.event_waits
    wait_until(lambda: context.event_waits >= waits + 1)
    assert len(on_change.calls) == 1
    assert fake_usb1.bus.enumerations == 1
    assert [line for line in brenix_log if line[0] != INFO] == []


def test_a_burst_of_events_costs_one_detection(fake_usb1, brenix_log, monitors):
    on_change = Reports()
    monitor = monitors(on_change, [], debounce=0.05)
    start(monitor, brenix_log)

    first, second, hub = FakeDevice(*DONGLE, ports=(1,)), FakeDevice(*DONGLE, ports=(2,)), FakeDevice(0x05E3, 0x0610, ports=(3,), device_class=(0x09, 0, 0))
    fake_usb1.bus.attach(first, second, hub)
    on_change.wait_for(1)
    assert on_change.calls[0][0] == [A, B]
    assert fake_usb1.bus.enumerations == 1

    fake_usb1.bus.detach(first)
    on_change.wait_for(2)
    assert on_change.calls[1][:2] == ([B], {B: "usb:0a12:0001@1:2"})


def test_devices_present_at_registration_are_not_reported_again(fake_usb1, brenix_log, monitors):
    fake_usb1.bus.attach(FakeDevice(*DONGLE, ports=(1,)))
    on_change = Reports()
    monitor = monitors(on_change, [A], poll_interval=0.05, debounce=0.01)
    start(monitor, brenix_log)

    # The binding's default flags report what is attached: one detection, same list.
    wait_until(lambda: fake_usb1.bus.enumerations == 1)
    context = the_context(fake_usb1)
    waits = context.event_waits
    wait_until(lambda: context.event_waits >= waits + 1)
    assert on_change.calls == []


# -- the check -------------------------------------------------------------------


@pytest.fixture
def detections(monkeypatch):
    """Scripted detection results; an exception in the script is raised."""

    class Script(list):
        contexts = []

    script = Script()

    def detect(context=None):
        script.contexts.append(context)
        result = script.pop(0)
        if isinstance(result, Exception):
            raise result
        return result

    monkeypatch.setattr(kestrom, "_detect_usb_dongle_specs_strict", detect)
    return script


TOPO = {A: "usb:0a12:0001@1:1", B: "usb:0a12:0001@1:2"}


@pytest.mark.parametrize(
    "last, detected, reported",
    [
        ([A, B], ([A, B], TOPO), False),
        ([A, B], ([A, B], {A: "usb:10d7:b012@1:1", B: TOPO[B]}), False),  # the map alone is not compared
        ([A, B], ([B, A], TOPO), True),  # same specs, another order
        ([A], ([A, B], TOPO), True),
        ([A, B], ([], {}), True),  # every dongle really gone
    ],
)
def test_check_reports_a_changed_spec_list(detections, brenix_log, last, detected, reported):
    on_change = Reports()
    monitor = DongleHotplugMonitor(on_change, last)
    detections.append(detected)

    monitor._check("ctx")

    assert detections.contexts == ["ctx"]
    assert [call[:2] for call in on_change.calls] == ([detected] if reported else [])
    assert monitor._last_specs == detected[0]
    assert brenix_log == []


def test_a_failing_on_change_warns_once_and_the_list_stays_recorded(detections, brenix_log):
    def fail():
        raise RuntimeError("engine gone")

    on_change = Reports()
    on_change.action = fail
    monitor = DongleHotplugMonitor(on_change, [A])
    detections.extend([([B], TOPO), ([B], TOPO)])

    monitor._check(None)
    monitor._check(None)

    assert len(on_change.calls) == 1
    assert monitor._last_specs == [B]
    assert brenix_log == [(WARNING, "[Kestrom] Dongle hotplug on_change failed: engine gone")]


def test_a_failed_detection_never_reports_an_empty_list(fake_usb1, brenix_log, monitors):
    fake_usb1.bus.capabilities = {CAP_HAS_CAPABILITY}
    fake_usb1.bus.attach(FakeDevice(*DONGLE, ports=(1,)))
    fake_usb1.bus.fail_after = (0, USBErrorIO("LIBUSB_ERROR_IO [-1]"))
    on_change = Reports()
    monitor = monitors(on_change, [A], poll_interval=0.02)
    start(monitor, brenix_log)

    wait_until(lambda: len(brenix_log.texts(WARNING)) >= 3)
    monitor.stop()
    failures = brenix_log.records[1:]
    assert {record.getMessage() for record in failures} == {"[Kestrom] Dongle hotplug monitor error: LIBUSB_ERROR_IO [-1]"}
    # Each failed cycle pauses one interval before the next (one poll, one pause).
    gaps = [b.created - a.created for a, b in zip(failures, failures[1:])]
    assert min(gaps) >= 2 * 0.02 - 0.01
    assert on_change.calls == [] and monitor._last_specs == [A]

    fake_usb1.bus.fail_after = None
    assert kestrom.detect_usb_dongle_specs() == [A]  # the dongle was there all along


# -- polling mode ----------------------------------------------------------------


def test_polling_detects_one_interval_after_the_start_line(fake_usb1, brenix_log, monitors, monkeypatch):
    fake_usb1.bus.capabilities = {CAP_HAS_CAPABILITY}
    detected = []
    strict = kestrom._detect_usb_dongle_specs_strict

    def recording(context=None):
        detected.append((time.time(), context))
        return strict(context)

    monkeypatch.setattr(kestrom, "_detect_usb_dongle_specs_strict", recording)
    on_change = Reports()
    monitor = monitors(on_change, [], poll_interval=0.3)

    assert start(monitor, brenix_log) == "[Kestrom] Dongle hotplug monitor started (polling, initial=[])"
    wait_until(lambda: detected)
    started = brenix_log.records[0].created
    when, context = detected[0]
    assert when - started >= 0.3 - 0.01
    # Without hot-plug support the monitor still detects on its own context.
    assert context is the_context(fake_usb1) and context.is_open
    assert context.event_waits == 0

    fake_usb1.bus.attach(FakeDevice(*DONGLE, ports=(1,)))
    on_change.wait_for(1)
    assert on_change.calls[0][0] == [A]


@pytest.mark.parametrize(
    "fault, context_kept",
    [("capability_error", True), ("register_error", True), ("open_error", False), ("context_error", False)],
)
def test_a_failed_set_up_falls_back_to_polling_with_temporary_contexts(
    fake_usb1, brenix_log, monitors, fault, context_kept
):
    setattr(fake_usb1.bus, fault, USBErrorNotSupported("LIBUSB_ERROR_NOT_SUPPORTED [-12]"))
    on_change = Reports()
    monitor = monitors(on_change, [A], poll_interval=0.02)

    assert start(monitor, brenix_log) == "[Kestrom] Dongle hotplug monitor started (polling, initial=['usb:1-1'])"
    assert brenix_log.texts(WARNING) == [
        "[Kestrom] USB hotplug unavailable, fallback to polling: LIBUSB_ERROR_NOT_SUPPORTED [-12]"
    ]
    if fault == "open_error":
        # Detection needs its temporary context opened too.
        fake_usb1.bus.open_error = None
    if fault == "context_error":
        fake_usb1.bus.context_error = None
    own = monitor._context
    assert (own is not None) == context_kept

    fake_usb1.bus.attach(FakeDevice(*DONGLE, ports=(2,)))
    on_change.wait_for(1)
    assert on_change.calls[0][0] == [B]
    temporary = [c for c in fake_usb1.bus.contexts if c is not own and c.opens]
    assert temporary and all(c.closes == 1 for c in temporary)

    monitor.stop()
    assert fake_usb1.bus.open_contexts() == []


# -- stop ------------------------------------------------------------------------


def test_stop_before_start_only_sets_the_stop_event(fake_usb1, brenix_log):
    monitor = DongleHotplugMonitor(Reports(), [A])
    monitor.stop()
    monitor.stop()
    assert monitor._stop_event.is_set() and not monitor._thread.is_alive()

    # A late start opens nothing that no one would close.
    monitor.start()
    monitor._thread.join(STEP)
    assert not monitor._thread.is_alive()
    assert fake_usb1.bus.contexts == [] and brenix_log == []


def test_stop_wakes_the_wait_joins_then_closes(fake_usb1, brenix_log, monitors):
    # An event wait far longer than the 3 s join: only the interrupt can end it in time.
    monitor = monitors(Reports(), [], poll_interval=60.0)
    start(monitor, brenix_log)
    context = the_context(fake_usb1)
    wait_until(lambda: context.handling)

    monitor.stop()
    assert not monitor._thread.is_alive()
    assert (context.interrupts, context.closes, context.closed_while_handling) == (1, 1, 0)
    assert monitor._context is None

    monitor.stop()
    assert (context.interrupts, context.closes) == (1, 1)


def test_stop_inside_on_change_does_not_join_and_leaves_the_context_open(fake_usb1, brenix_log, monitors):
    on_change = Reports()
    monitor = monitors(on_change, [], debounce=0.01)
    seen = {}

    def stop_from_inside():
        monitor.stop()
        seen["thread alive"] = monitor._thread.is_alive()
        seen["context open"] = monitor._context is not None and monitor._context.is_open

    on_change.action = stop_from_inside
    start(monitor, brenix_log)
    fake_usb1.bus.attach(FakeDevice(*DONGLE))
    on_change.wait_for(1)
    monitor._thread.join(STEP)

    assert not monitor._thread.is_alive()
    assert seen == {"thread alive": True, "context open": True}
    context = the_context(fake_usb1)
    assert context.is_open and context.closes == 0

    # A later stop() from another thread closes it, the thread having ended.
    monitor.stop()
    assert (context.closes, context.closed_while_handling) == (1, 0)
    assert monitor._context is None


def test_a_stop_whose_join_runs_out_leaves_the_context_for_a_later_stop(fake_usb1, brenix_log, monitors, monkeypatch):
    monkeypatch.setattr(DongleHotplugMonitor, "_JOIN_TIMEOUT_S", 0.05)
    release = threading.Event()
    on_change = Reports()
    on_change.action = lambda: release.wait(STEP)
    monitor = monitors(on_change, [], debounce=0.01)
    start(monitor, brenix_log)
    fake_usb1.bus.attach(FakeDevice(*DONGLE))
    on_change.wait_for(1)

    monitor.stop()
    context = the_context(fake_usb1)
    assert monitor._thread.is_alive() and context.is_open

    release.set()
    monitor._thread.join(STEP)
    monitor.stop()
    assert (context.closes, context.closed_while_handling) == (1, 0)
    assert len(on_change.calls) == 1
