"""USB transport resolution by slot and the bounded close, over a fake USB transport."""
import asyncio
import logging
import threading

import bumble.transport
import bumble.transport.usb as usb_module
import pytest
from fakes.usb1 import FakeDevice
from stack_guard import pristine_stack  # noqa: F401

from sensor.bumble_backend import kestrom, kestrom_patches, kestrom_usb

DEBUG, WARNING = logging.DEBUG, logging.WARNING
STEP_TIMEOUT = 10.0


# -- resolution ----------------------------------------------------------------


@pytest.fixture
def opened(pristine_stack, monkeypatch):
    """bumble's opener replaced by a recorder, then the resolution installed over it."""
    class Calls(list):
        failure = None  # raised by the next open when set

    calls = Calls()

    async def open_usb_transport(spec):
        calls.append(spec)
        if calls.failure is not None:
            raise calls.failure
        return ("transport", spec)

    monkeypatch.setattr(usb_module, "open_usb_transport", open_usb_transport)
    kestrom._patch_bumble_usb_spec_resolution()
    return calls


@pytest.mark.parametrize(
    "spec, opened_as",
    [
        ("1-4", "1-4"),  # already a slot
        ("10d7:b012#1", "2-1.3"),  # the second of its model in slot order
        ("10d7:b012#1!", "2-1.3!"),
        ("10d7:b012#5", "10d7:b012#5"),  # no such device: passed on as is
    ],
)
async def test_model_and_index_specs_open_by_slot(opened, fake_usb1, brenix_log, spec, opened_as):
    fake_usb1.bus.attach(
        FakeDevice(0x10D7, 0xB012, bus=2, ports=(1, 3)),
        FakeDevice(0x10D7, 0xB012, bus=1, ports=(4,)),
    )
    # Through bumble's own entry point, which looks the opener up at each call.
    assert await bumble.transport.open_transport("usb:" + spec) == ("transport", opened_as)
    assert opened == [opened_as]
    expected = [] if opened_as == spec else [(DEBUG, f"[Kestrom] open USB transport: usb:{spec} -> usb:{opened_as}")]
    assert brenix_log == expected


async def test_a_failed_open_is_one_warning_and_the_same_error(opened, monkeypatch, brenix_log):
    monkeypatch.setattr(kestrom_usb, "_translate_usb_spec_to_topology", lambda spec: spec)
    opened.failure = bumble.transport.common.TransportInitError("device not found")
    with pytest.raises(bumble.transport.common.TransportInitError) as raised:
        await usb_module.open_usb_transport("10d7:b012#3")
    assert raised.value is opened.failure
    assert brenix_log == [
        (WARNING, "[Kestrom] open USB transport failed: usb:10d7:b012#3 (resolved usb:10d7:b012#3): device not found")
    ]


# -- bounded close -------------------------------------------------------------


class FakeUsbDevice:
    def __init__(self, ids=(0x10D7, 0xB012), release_error=None):
        self.ids, self.release_error = ids, release_error
        self.released, self.closed = [], False

    def getVendorID(self):
        if self.ids is None:
            raise OSError("descriptor unreadable")
        return self.ids[0]

    def getProductID(self):
        return self.ids[1]

    def releaseInterface(self, number):
        if self.release_error:
            raise self.release_error
        self.released.append(number)

    def close(self):
        self.closed = True


class FakeInterface:
    def __init__(self, number):
        self.number = number

    def getNumber(self):
        return self.number


class FakeEndpoint:
    """mode: "ok", "hang" (terminate never completes) or "fail" (raises at once)."""

    def __init__(self, mode="ok"):
        self.mode, self.closed, self.terminated = mode, False, False

    def close(self):
        self.closed = True

    async def terminate(self):
        if self.mode == "hang":
            await asyncio.Event().wait()
        if self.mode == "fail":
            raise RuntimeError("transfer gone")
        self.terminated = True


class FakeContext:
    """A libusb context whose event thread waits in handleEvents until interrupted."""

    def __init__(self):
        self.interrupted = threading.Event()
        self.closed_while_thread_alive = None
        self.thread = None

    def interruptEventHandler(self):
        self.interrupted.set()

    def close(self):
        self.closed_while_thread_alive = self.thread.is_alive()


def make_transport(*, stuck_thread=False, source="ok", sink="ok", sco=True, device=None):
    """A UsbTransport made without bumble's constructor; `stuck_thread`: its
    event thread ignores the exit request until `transport.unstick` is set."""
    transport = usb_module.UsbTransport.__new__(usb_module.UsbTransport)
    transport.device = device or FakeUsbDevice()
    transport.acl_interface = FakeInterface(0)
    transport.sco_interface = FakeInterface(1) if sco else None
    transport.source, transport.sink = FakeEndpoint(source), FakeEndpoint(sink)
    transport.lock = threading.Lock()
    transport.event_loop_should_exit = False
    transport.context = FakeContext()
    transport.unstick = threading.Event()

    def run():
        while True:
            with transport.lock:
                if transport.event_loop_should_exit and not stuck_thread:
                    return
            if transport.unstick.is_set():
                return
            transport.context.interrupted.wait(0.01)

    transport.event_thread = threading.Thread(target=run, daemon=True)
    transport.context.thread = transport.event_thread
    transport.event_thread.start()
    return transport


@pytest.fixture
def closing(pristine_stack, monkeypatch):
    monkeypatch.setattr(kestrom_patches, "_USB_TERMINATE_TIMEOUT_S", 0.05)
    monkeypatch.setattr(kestrom_patches, "_USB_EVENT_THREAD_JOIN_S", 0.2)
    kestrom._patch_bumble_usb_close()
    made = []

    def make(**kwargs):
        made.append(make_transport(**kwargs))
        return made[-1]

    yield make
    for transport in made:
        transport.unstick.set()
        transport.event_thread.join(STEP_TIMEOUT)


def texts(log):
    return [text for _, text in log]


@pytest.mark.parametrize("sco", [True, False])
async def test_close_tears_down_in_order_and_closes_after_the_thread_ended(closing, brenix_log, sco):
    transport = closing(sco=sco)
    await asyncio.wait_for(transport.close(), STEP_TIMEOUT)

    assert transport.source.terminated and transport.sink.terminated
    assert transport.event_loop_should_exit and not transport.event_thread.is_alive()
    assert transport.device.released == ([0, 1] if sco else [0])
    assert transport.device.closed and transport.context.closed_while_thread_alive is False
    lines = texts(brenix_log)
    assert lines[0].startswith("[Kestrom] bumble USB close start: usb:10d7:b012, cross_loop=False, loop=")
    assert lines[0].endswith(
        f", owner_loop=None, owner_thread=None, thread={threading.current_thread().name}"
    )
    assert [line.split(" terminate")[0] for line in lines[1:3]] == [
        "[Kestrom] bumble USB close: endpoint[0]",
        "[Kestrom] bumble USB close: endpoint[1]",
    ]
    assert lines[3].startswith("[Kestrom] bumble USB close done: usb:10d7:b012, total ")
    assert len(lines) == 4 and all(level == DEBUG for level, _ in brenix_log)


@pytest.mark.parametrize(
    "source, sink, expected",
    [
        ("hang", "ok", (WARNING, "[Kestrom] bumble USB close: endpoint[0] terminate timeout (0.05s), continuing close")),
        ("ok", "fail", (DEBUG, "[Kestrom] bumble USB close: endpoint[1] terminate failed fast: transfer gone")),
    ],
)
async def test_an_endpoint_that_does_not_stop_does_not_stop_the_close(closing, brenix_log, source, sink, expected):
    transport = closing(source=source, sink=sink)
    await asyncio.wait_for(transport.close(), STEP_TIMEOUT)
    assert expected in brenix_log
    assert transport.sink.terminated or sink == "fail"
    assert transport.device.closed and transport.context.closed_while_thread_alive is False


async def test_a_live_event_thread_leaves_device_and_context_open(closing, brenix_log):
    transport = closing(stuck_thread=True)
    await asyncio.wait_for(transport.close(), STEP_TIMEOUT)
    assert transport.event_thread.is_alive()
    assert transport.device.released == [] and not transport.device.closed
    assert transport.context.closed_while_thread_alive is None  # never closed
    assert [line for line in brenix_log if line[0] == WARNING] == [
        (WARNING, "[Kestrom] bumble USB close: event thread still alive after 0.2s join"),
        (WARNING, "[Kestrom] bumble USB close: usb:10d7:b012 device and context left open while the event thread runs"),
    ]


async def test_a_failed_release_is_a_warning_and_the_close_returns(closing, brenix_log):
    transport = closing(device=FakeUsbDevice(release_error=OSError("LIBUSB_ERROR_NO_DEVICE")))
    await asyncio.wait_for(transport.close(), STEP_TIMEOUT)
    assert not transport.device.closed and transport.context.closed_while_thread_alive is None
    assert brenix_log[-1] == (WARNING, "[Kestrom] bumble USB close cleanup failed: LIBUSB_ERROR_NO_DEVICE")


async def test_an_unreadable_device_is_labelled_with_a_question_mark(closing, brenix_log):
    transport = closing(device=FakeUsbDevice(ids=None))
    await asyncio.wait_for(transport.close(), STEP_TIMEOUT)
    lines = texts(brenix_log)
    assert lines[0].startswith("[Kestrom] bumble USB close start: usb:?, ")
    assert lines[-1].startswith("[Kestrom] bumble USB close done: usb:?, total ")


async def test_the_start_line_tells_a_close_on_another_loop_than_the_owner(closing, brenix_log):
    here = asyncio.get_running_loop()
    other = asyncio.new_event_loop()
    try:
        for owner, cross in ((here, "False"), (other, "True")):
            brenix_log.clear()
            transport = closing()
            transport._sdk_owner_loop, transport._sdk_owner_thread = owner, "dongle_event_usb_1-4"
            await asyncio.wait_for(transport.close(), STEP_TIMEOUT)
            assert (
                f", cross_loop={cross}, loop={id(here)}, owner_loop={id(owner)}, owner_thread=dongle_event_usb_1-4, "
                in texts(brenix_log)[0]
            )
    finally:
        other.close()


async def test_a_close_where_nothing_stops_is_bounded_at_real_speed(pristine_stack, brenix_log):
    kestrom._patch_bumble_usb_close()
    transport = make_transport(stuck_thread=True, source="hang", sink="hang")
    try:
        # Two endpoint waits of 1 s and a join of 2 s: about 4 s, not forever.
        await asyncio.wait_for(transport.close(), 6.0)
    finally:
        transport.unstick.set()
        transport.event_thread.join(STEP_TIMEOUT)
    warnings = [text for level, text in brenix_log if level == WARNING]
    assert warnings[:3] == [
        "[Kestrom] bumble USB close: endpoint[0] terminate timeout (1s), continuing close",
        "[Kestrom] bumble USB close: endpoint[1] terminate timeout (1s), continuing close",
        "[Kestrom] bumble USB close: event thread still alive after 2s join",
    ]
    assert not transport.device.closed and transport.context.closed_while_thread_alive is None
