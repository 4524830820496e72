"""Fakes for the engine tests: the real dongle pool with fake clients and
scanners, scripted per device, and a recorder of the frames the engine sends.

    async def test_x(two_dongles):     # two dongles "usb:1-1", "usb:1-2"
        two_dongles.world.script["AA:..."] = ["drop", "ok"]
        await two_dongles.engine.handle_connect(connect_request(1, "AA:..."))
        two_dongles.sent.decoded(CONNECT_RESULT)

Clients and scanners run where the engine puts them (each dongle's own loop
thread, or the control loop without a pool) and record the thread they ran on.
"""
import asyncio
import threading
import time
import types

import pytest

import frame_decode
from dongle_rig import wait_until
from sensor.bumble_backend import kestrom, plintor
from sensor.bumble_backend._tolvar import Tolvar

SPECS = ["usb:1-1", "usb:1-2"]
SVC = "0000ffd0-0000-1000-8000-00805f9b34fb"
CMD = "0000ffd1-0000-1000-8000-00805f9b34fb"
DATA = "0000ffd2-0000-1000-8000-00805f9b34fb"
CCCD = "00002902-0000-1000-8000-00805f9b34fb"
MAC = "C0:11:22:33:44:55"
MAC2 = "C0:11:22:33:44:66"

BLOCK_BOUND = 10.0  # the longest a blocking fake step holds its loop, should a test never open its gate

# Bounds shrunk so that every time-out case runs in a fraction of a second.
FAST = {
    "_CONNECT_ATTEMPT_TIMEOUT": 0.2,
    "_CONNECT_ATTEMPT_GAP": 0.01,
    "_CONNECT_SETTLE": 0.0,
    "_SCAN_YIELD_WAIT": 0.4,
    "_SCAN_YIELD_POLL": 0.02,
    "_DISCONNECT_TIMEOUT": 0.3,
    "_LINK_TUNING_TIMEOUT": 0.3,
    "_SCAN_START_TIMEOUT": 0.3,
    "_SCAN_STOP_TIMEOUT": 0.3,
    "_GATT_TIMEOUT": 0.2,
    "_GATT_REQUEST_TIMEOUT": 0.3,
    "_WRITE_CMD_TIMEOUT": 0.3,
    "_TRANSPORT_CLOSE_TIMEOUT": 0.3,
}


class Pool(kestrom.BumbleBackend):
    """The real pool; its keyword sets only name the dongle. The engine's shutdown closes it, and
    the fixtures close it again at the test's end (a hung fake is cancelled there)."""

    def __init__(self, transport_specs):
        super().__init__(transport_specs)
        self.made = {}  # spec -> every loop the pool made, kept past its close for the tests to look at

    def scanner_kwargs(self, spec):
        return {"spec": spec}

    def client_kwargs(self, spec):
        return {"spec": spec}

    def busy(self):
        return set(self.busy_specs())

    def get_loop(self, spec):
        loop = super().get_loop(spec)
        if loop is not None:
            self.made[spec] = loop
        return loop


async def _forever():
    await asyncio.Event().wait()


async def _opened(gate):
    """Returns once the test opens `gate` (a threading.Event), on whichever loop awaits it."""
    while not gate.is_set():
        await asyncio.sleep(0.005)


class Chars:
    def __init__(self, uuid, properties, descriptors=()):
        self.uuid = uuid
        self.properties = list(properties)
        self.descriptors = [types.SimpleNamespace(uuid=d) for d in descriptors]


class Service:
    def __init__(self, uuid, characteristics):
        self.uuid = uuid
        self.characteristics = characteristics


def default_services():
    return [
        Service(SVC, [Chars(CMD, ["write", "write-without-response", "notify"], [CCCD]),
                      Chars(DATA, ["read", "notify", "indicate"], [CCCD])]),
        Service("0000180f-0000-1000-8000-00805f9b34fb", [Chars("00002a19-0000-1000-8000-00805f9b34fb", ["read"])]),
    ]


class FakeConnection:
    """The dongle stack's connection object as the engine sees it."""

    def __init__(self):
        self.handlers = {}
        self.data_length_requests = []
        self.data_length = types.SimpleNamespace(tx_octets=27, rx_octets=27)
        self.parameters = types.SimpleNamespace(connection_interval=7.5, peripheral_latency=0,
                                                supervision_timeout=3000)
        self.fail_data_length = None

    def on(self, name, handler):
        self.handlers.setdefault(name, []).append(handler)

    def emit(self, name):
        for handler in self.handlers.get(name, []):
            handler()

    async def set_data_length(self, octets, time_us):
        self.data_length_requests.append((octets, time_us))
        if self.fail_data_length is not None:
            raise self.fail_data_length


class World:
    """What the fakes do, per device address, and what they saw."""

    def __init__(self):
        # address -> list of attempt outcomes: "ok", "hang", "gate", "drop", "up-hang" (the link comes
        # up, then the connect never ends, as a stalled discovery) or an exception
        self.script = {}
        self.services = {}
        self.mtu = {}
        self.clients = []
        self.scanners = []
        self.hang_disconnect = set()  # addresses whose disconnect never ends
        self.gate_disconnect = set()  # addresses whose disconnect waits for the gate
        self.gatt = {}  # operation name -> "hang" or an exception
        # outcomes of scanner starts, in order: "hang", "gate" (held before it opens its dongle's
        # transport), "open-gate" (held after), "block" (holds its whole loop thread until the gate
        # opens, then comes up: a start that completes after the engine's cancel or time-out) or an
        # exception
        self.scan_start = []
        self.scan_stop = []  # outcomes of scanner stops, in order: "hang" or "gate"
        self.gate = threading.Event()  # what a "gate" outcome waits for before it goes on as "ok"
        self.dongle_stack = True  # clients carry a dongle connection and stamps
        self.open_transport = None  # called with its spec when a scanner's start opens its dongle's transport
        # awaited with its spec when a client's disconnect or a scanner's stop ends: the dongle stack
        # without its reuse adjustment closes its dongle's transport there
        self.close_transport = None

    def outcome(self, address):
        steps = self.script.get(address)
        return steps.pop(0) if steps else "ok"


class FakeScanner:
    def __init__(self, world, detection_callback, spec=None):
        self.world = world
        self.callback = detection_callback
        self.spec = spec
        self.running = False
        self.thread = None
        self.loop = None
        self.stops = 0
        self.start_ended = False  # the start returned, raised or was cancelled, on its own loop
        world.scanners.append(self)

    async def start(self):
        self.thread = threading.current_thread().name
        self.loop = asyncio.get_running_loop()
        outcome = self.world.scan_start.pop(0) if self.world.scan_start else "ok"
        try:
            if outcome == "hang":
                await _forever()
            if outcome == "gate":
                await _opened(self.world.gate)
            if outcome == "block":
                # A blocking step: no cancel reaches this loop until it returns.
                self.world.gate.wait(BLOCK_BOUND)
            if isinstance(outcome, BaseException):
                raise outcome
            if self.world.open_transport is not None:
                self.world.open_transport(self.spec)
            if outcome == "open-gate":
                await _opened(self.world.gate)
            self.running = True
        finally:
            self.start_ended = True

    async def stop(self):
        self.stops += 1
        outcome = self.world.scan_stop.pop(0) if self.world.scan_stop else "ok"
        if outcome == "hang":
            await _forever()
        if outcome == "gate":
            await _opened(self.world.gate)
        self.running = False
        if self.world.close_transport is not None and self.spec is not None:
            await self.world.close_transport(self.spec)

    def detect(self, address, name="Sensor", rssi=-50, uuids=(SVC,)):
        """An advertisement, delivered on the scanner's own loop thread."""
        device = types.SimpleNamespace(address=address, name=name, rssi=rssi)
        self.deliver(device, types.SimpleNamespace(service_uuids=list(uuids), rssi=rssi))
        return device

    def deliver(self, device, advertisement_data):
        self.loop.call_soon_threadsafe(self.callback, device, advertisement_data)


class FakeBackend:
    """The backend object behind a client: connection and timestamp marks."""

    def __init__(self):
        self._connection = FakeConnection()


class FakeClient:
    def __init__(self, world, target, disconnected_callback=None, spec=None):
        self.world = world
        self.target = target
        self.address = target if isinstance(target, str) else target.address
        self.spec = spec
        self.callback = disconnected_callback
        self.is_connected = False
        self.connects = 0
        self.disconnects = 0
        self.threads = []
        self.loop = None
        self.notify_callbacks = {}
        self.writes = []
        if world.dongle_stack:
            self._backend = FakeBackend()
        world.clients.append(self)

    @property
    def services(self):
        return self.world.services.get(self.address) or default_services()

    @property
    def mtu_size(self):
        return self.world.mtu.get(self.address, 247)

    def _mark(self, name):
        if self.world.dongle_stack:
            setattr(self._backend, name, time.perf_counter_ns())

    async def connect(self):
        self.threads.append(threading.current_thread().name)
        self.loop = asyncio.get_running_loop()
        self.connects += 1
        outcome = self.world.outcome(self.address)
        if outcome == "hang":
            await _forever()
        if outcome == "up-hang":
            self.is_connected = True
            await _forever()
        if outcome == "gate":
            await _opened(self.world.gate)
        if isinstance(outcome, BaseException):
            raise outcome
        self.is_connected = outcome != "drop"

    async def disconnect(self):
        self.disconnects += 1
        if self.address in self.world.hang_disconnect:
            await _forever()
        if self.address in self.world.gate_disconnect:
            await _opened(self.world.gate)
        was = self.is_connected
        self.is_connected = False
        if was and self.callback is not None:
            self.callback(self)
        if self.world.close_transport is not None and self.spec is not None:
            await self.world.close_transport(self.spec)

    def drop(self):
        """The link goes down on the client's loop (the device left)."""

        def gone():
            self.is_connected = False
            if self.callback is not None:
                self.callback(self)

        self.loop.call_soon_threadsafe(gone)

    async def _gatt(self, name):
        self.threads.append(threading.current_thread().name)
        behaviour = self.world.gatt.get(name)
        if behaviour == "hang":
            await _forever()
        if isinstance(behaviour, BaseException):
            raise behaviour

    async def read_gatt_char(self, char):
        await self._gatt("read")
        return bytearray(b"value of " + char.uuid.encode())

    async def write_gatt_char(self, char, data, response=True):
        self._mark("_last_write_perf_ns")
        await self._gatt("write" if response else "write_cmd")
        self.writes.append((char.uuid, bytes(data), response))

    async def start_notify(self, char, callback):
        self._mark("_last_write_perf_ns")
        await self._gatt("subscribe")
        self.notify_callbacks[char.uuid] = callback

    async def stop_notify(self, char):
        self._mark("_last_write_perf_ns")
        await self._gatt("unsubscribe")
        self.notify_callbacks.pop(char.uuid, None)

    def notify(self, uuid, value):
        """A notification, on the client's loop thread, with its arrival mark."""

        def deliver():
            self._mark("_last_notify_perf_ns")
            self.notify_callbacks[uuid](types.SimpleNamespace(uuid=uuid), bytearray(value))

        self.loop.call_soon_threadsafe(deliver)


class Sent(list):
    """(frame type, payload) of every frame the engine sent, from any thread."""

    def of(self, frame_type):
        return [payload for t, payload in list(self) if t == frame_type]

    def decoded(self, frame_type):
        return [frame_decode.decode(frame_type, p) for p in self.of(frame_type)]

    async def wait(self, frame_type, count=1):
        await wait_until(lambda: len(self.of(frame_type)) >= count)
        return self.decoded(frame_type)


class Rig:
    def __init__(self, engine, world, sent, pool):
        self.engine = engine
        self.world = world
        self.sent = sent
        self.pool = pool

    def client(self, mac):
        entry = self.engine.clients.get(mac)
        return entry[0] if entry else None

    async def connect(self, mac, request_id=1, adapter_id=None):
        await asyncio.wait_for(self.engine.handle_connect(plintor.connect_request(request_id, mac), adapter_id), 5)
        return [r for r in self.sent.decoded(plintor.CONNECT_RESULT) if r["request_id"] == request_id][-1]


def make_engine(world, sent, pool, loop=None, send=None):
    """An engine over the fakes; on the running loop, sending into `sent`, unless told otherwise."""
    if send is None:
        send = lambda t, p: sent.append((t, bytes(p)))  # noqa: E731
    engine = plintor.Plintor(asyncio.get_running_loop() if loop is None else loop, send)
    engine.BleakClient = lambda target, disconnected_callback=None, **kw: FakeClient(
        world, target, disconnected_callback, **kw)
    engine.BleakScanner = lambda detection_callback=None, **kw: FakeScanner(world, detection_callback, **kw)
    engine.backend = pool
    return engine


@pytest.fixture
def fast(monkeypatch):
    """Short bounds, and a log shim whose registered addresses start empty."""
    for name, value in FAST.items():
        monkeypatch.setattr(plintor, name, value)
    monkeypatch.setattr(Tolvar, "_profiles", set())


@pytest.fixture
async def two_dongles(fast):
    """An engine over a pool of the two dongles of SPECS."""
    pool = Pool(SPECS)
    world, sent = World(), Sent()
    yield Rig(make_engine(world, sent, pool), world, sent, pool)
    pool.close()


@pytest.fixture
async def one_dongle(fast):
    pool = Pool(SPECS[:1])
    world, sent = World(), Sent()
    yield Rig(make_engine(world, sent, pool), world, sent, pool)
    pool.close()


@pytest.fixture
async def os_stack(fast):
    """An engine on the operating system's stack: no pool, clients without dongle connection."""
    world, sent = World(), Sent()
    world.dongle_stack = False
    yield Rig(make_engine(world, sent, None), world, sent, None)
