"""The dongle engine over real bumble: a virtual dongle (bumble controller
served over tcp) with virtual sensors of both GATT families, chosen through
TRIVOX_BUMBLE_TRANSPORT as a deployment would choose a fixed transport."""
import asyncio
import gc
import threading
import weakref

import pytest

from dongle_rig import EEG_ONLY, HEADBAND, PATCH, SENSORS, SET_DATA_NOTIF_SWITCH, STEP, wait_until
from stack_guard import pristine_stack  # noqa: F401  (fixture)
from frame_decode import decode
from sensor.bumble_backend import plintor
from sensor.bumble_backend._tolvar import Tolvar
from sensor.bumble_backend.bleak_bumble import transport_cache, transports
from sensor.bumble_backend.plintor import (CONNECT_RESULT, NOTIFY, PARAMS_UPDATED, SCAN_RESULT, STATE,
                                           connect_request, disconnect_request, subscribe_request, write_cmd_request)
from sensor.bumble_backend.tools.virtual_dongles import VirtualDongles


class Engine:
    """An engine on the test's loop, recording every frame (and the sensors' clock at NOTIFY)."""

    def __init__(self, sensors):
        self.frames = []
        self.sensors = sensors
        self.send_threads = set()
        self.engine = plintor.Plintor(asyncio.get_running_loop(), self._send)

    def _send(self, frame_type, payload):
        self.send_threads.add(threading.current_thread().name)
        clock = None
        if frame_type == NOTIFY:
            clock = {s.address_text: s.firmware.now_us for s in self.sensors}
        self.frames.append((frame_type, decode(frame_type, bytes(payload)), clock))

    def of(self, frame_type, **match):
        return [f for t, f, _ in list(self.frames) if t == frame_type and all(f.get(k) == v for k, v in match.items())]

    def notes(self, address, characteristic):
        return [(f, clock[address]) for t, f, clock in list(self.frames)
                if t == NOTIFY and f["address"] == address and f["characteristic"] == characteristic]


@pytest.fixture
async def dongle(monkeypatch, pristine_stack, fake_usb1):  # noqa: F811
    monkeypatch.setattr(Tolvar, "_profiles", set())
    monkeypatch.delenv("TRIVOX_BLE_BACKEND", raising=False)
    async with VirtualDongles(dongles=1, sensors=SENSORS) as rig:
        spec = rig.transport_specs[0]
        monkeypatch.setenv("TRIVOX_BUMBLE_TRANSPORT", spec)
        engine = Engine(rig.sensors)
        engine.engine.init_backend()
        yield rig, engine
        await asyncio.wait_for(engine.engine.shutdown(), STEP)
        transport = transports.pop(spec, None)
        assert transport is not None and not transport_cache._alive(transport), "shutdown closes the dongle's transport"
        backend = engine.engine.backend
        for loop in list(getattr(backend, "_loops", {}).values()):
            loop.call_soon_threadsafe(loop.stop)


def sensor_at(rig, address):
    return next(s for s in rig.sensors if s.address_text == address)


async def test_scan_reports_both_sensors_and_stops(dongle):
    rig, engine = dongle
    assert engine.engine.adapter_ids() == rig.transport_specs
    await asyncio.wait_for(engine.engine.handle_scan_start(b""), STEP)
    await wait_until(lambda: {HEADBAND, PATCH} <= {f["devices"][0]["address"] for f in engine.of(SCAN_RESULT)})
    for address in (HEADBAND, PATCH):
        device = next(f["devices"][0] for f in engine.of(SCAN_RESULT) if f["devices"][0]["address"] == address)
        assert device["name"] == sensor_at(rig, address).name
        assert "0000ffd0-0000-1000-8000-00805f9b34fb" in device["uuids"]
    await asyncio.wait_for(engine.engine.handle_scan_stop(), STEP)
    assert engine.engine.scanners == {} and engine.engine.backend.busy_specs() == []


@pytest.mark.parametrize("address, packets_per_s", [(HEADBAND, 250 / 8), (PATCH, 500 / 10)],
                         ids=["subscription-family", "command-family"])
async def test_connect_command_stream_disconnect_and_link_loss(dongle, address, packets_per_s):
    rig, engine = dongle
    sensor = sensor_at(rig, address)
    core = engine.engine
    await asyncio.wait_for(core.handle_scan_start(b""), STEP)
    await wait_until(lambda: engine.of(SCAN_RESULT))

    await asyncio.wait_for(core.handle_connect(connect_request(1, address)), 3 * STEP)
    (result,) = engine.of(CONNECT_RESULT)
    assert (result["request_id"], result["ok"], result["mtu"], result["error"]) == (1, 1, 247, "")
    services = {s["uuid"]: s for s in result["services"]}
    chars = {c["uuid"]: c for c in services[sensor.service_uuid]["characteristics"]}
    assert chars[sensor.command_uuid]["bits"] & (4 | 8 | 16) == 4 | 8 | 16
    assert chars[sensor.data_uuid]["bits"] & 16
    assert "0000180a-0000-1000-8000-00805f9b34fb" in services
    await wait_until(lambda: engine.of(PARAMS_UPDATED, address=address))
    kinds = [t for t, _f, _c in engine.frames if t in (CONNECT_RESULT, PARAMS_UPDATED)]
    assert kinds[0] == CONNECT_RESULT
    assert engine.of(PARAMS_UPDATED)[0]["mtu"] == 247
    assert core.scanners == {} and core._scan_intent == {""}, "the scan gave its only dongle to the connection"

    svc = sensor.service_uuid.upper()  # texts travel back as the request wrote them
    for char in (sensor.command_uuid, sensor.data_uuid):
        await asyncio.wait_for(core.handle_subscribe(subscribe_request(2, address, svc, char)), STEP)
    await asyncio.wait_for(core.handle_write_cmd(
        write_cmd_request(address, sensor.service_uuid, sensor.command_uuid, bytes([SET_DATA_NOTIF_SWITCH]) + EEG_ONLY)), STEP)
    reply_char = sensor.command_uuid if address == HEADBAND else sensor.data_uuid
    await wait_until(lambda: any(SET_DATA_NOTIF_SWITCH in f["value"][:4] for f, _ in engine.notes(address, reply_char)))
    assert sensor.firmware.commands()[-1][:1] == bytes([SET_DATA_NOTIF_SWITCH])

    # Data at the model's rate, by the sensor's own clock; stamps rise.
    await wait_until(lambda: len(engine.notes(address, sensor.data_uuid)) >= 40)
    notes = engine.notes(address, sensor.data_uuid)[-31:]
    assert all(f["service"] == svc for f, _ in notes)
    stamps = [f["arrival_ns"] for f, _ in notes]
    assert stamps == sorted(stamps) and len(set(stamps)) == len(stamps)
    rate = 30 / (notes[-1][1] - notes[0][1]) * 1e6
    assert packets_per_s * 0.8 < rate < packets_per_s * 1.25
    every = [f["arrival_ns"] for f in engine.of(NOTIFY, address=address)]
    assert every == sorted(every), "replies and data alike, in the order they reached the stack"
    assert any(name.startswith("dongle_event_") for name in engine.send_threads)

    await asyncio.wait_for(core.handle_disconnect(disconnect_request(address)), STEP)
    await wait_until(lambda: engine.of(STATE))
    await wait_until(lambda: not sensor.is_connected)
    assert engine.of(STATE) == [{"address": address, "state": 0}]
    await wait_until(lambda: "" in core.scanners)  # the pended scan takes the dongle back

    # The sensor drops the link: one STATE 0, and the dongle goes back to the scan.
    await asyncio.wait_for(core.handle_connect(connect_request(3, address)), 3 * STEP)
    assert engine.of(CONNECT_RESULT)[-1]["ok"] == 1
    await sensor.drop_link()
    await wait_until(lambda: len(engine.of(STATE)) == 2)
    await wait_until(lambda: "" in core.scanners)
    assert len(engine.of(STATE)) == 2 and address not in core.clients


async def test_a_transport_whose_only_use_was_a_failed_connect_closes_on_its_dongle_loop(dongle, monkeypatch):
    rig, engine = dongle
    monkeypatch.setattr(plintor, "_CONNECT_ATTEMPTS", 1)
    monkeypatch.setattr(plintor, "_CONNECT_ATTEMPT_TIMEOUT", 0.5)
    absent = "C0:11:22:33:44:77/P"  # no sensor answers there
    await asyncio.wait_for(engine.engine.handle_connect(connect_request(1, absent)), STEP)
    assert engine.of(CONNECT_RESULT)[0]["ok"] == 0
    transport = transports[rig.transport_specs[0]]
    closed_on = []
    close = transport.close

    async def recorded_close():
        closed_on.append(threading.current_thread().name)
        await close()

    transport.close = recorded_close
    await asyncio.wait_for(engine.engine.shutdown(), STEP)
    assert closed_on == ["dongle_event_" + rig.transport_specs[0].replace(":", "_").replace("@", "_")]


async def test_links_the_sensor_drops_leave_no_client_alive(dongle):
    rig, engine = dongle
    sensor = sensor_at(rig, HEADBAND)
    core = engine.engine
    clients = []
    for attempt in range(1, 4):
        await asyncio.wait_for(core.handle_connect(connect_request(attempt, HEADBAND)), 3 * STEP)
        assert engine.of(CONNECT_RESULT)[-1]["ok"] == 1
        clients.append(weakref.ref(core.clients[HEADBAND][0]))
        await sensor.drop_link()
        await wait_until(lambda: len(engine.of(STATE)) == attempt)
        assert HEADBAND not in core.clients
    # The engine never disconnects a link the sensor ended: its end alone must let the client go.
    gc.collect()
    assert [c() for c in clients] == [None, None, None]
