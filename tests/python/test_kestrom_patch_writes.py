"""Synchronised writes and time stamps of the adjusted client: two virtual
sensors, each behind its own virtual dongle whose client runs on the dongle's
own event loop thread, as the dongle pool lays them out."""
import asyncio
import threading
import time

import pytest
from bleak import BleakClient
from dongle_rig import EEG_ONLY, GET_BATTERY_LEVEL, HEADBAND, PATCH, SET_DATA_NOTIF_SWITCH, STEP, rig, sensor_at, wait_until
from stack_guard import pristine_stack  # noqa: F401

from sensor.bumble_backend import kestrom
from sensor.bumble_backend.bleak_bumble import transports

__all__ = ["rig"]

LATE_S = 0.2


class Dongles:
    """A pool over the rig's dongles and one connected client per sensor on its dongle's loop."""

    def __init__(self, rig):
        self.pool = kestrom.BumbleBackend(rig.transport_specs)
        self.clients, self.loops, self.threads = {}, {}, {}

    async def on(self, address, coroutine_function):
        """Runs a coroutine made by `coroutine_function()` on the loop of `address`'s dongle."""
        future = asyncio.run_coroutine_threadsafe(coroutine_function(), self.loops[address])
        return await asyncio.wait_for(asyncio.wrap_future(future), STEP)

    async def connect(self, *addresses):
        for address in addresses:
            spec = self.pool.allocate()
            self.loops[address] = self.pool.get_loop(spec)
            self.threads[address] = await self.on(address, _thread_name)
            self.clients[address] = BleakClient(address, **self.pool.client_kwargs(spec))
            await self.on(address, self.clients[address].connect)

    async def close(self):
        for address, client in self.clients.items():
            await self.on(address, client.disconnect)
            cfg = str(client._backend._cfg)
            if cfg in transports:
                await self.on(address, transports.pop(cfg).close)
        for loop in self.loops.values():
            loop.call_soon_threadsafe(loop.stop)


async def _thread_name():
    return threading.current_thread().name


@pytest.fixture
async def dongles(pristine_stack, rig):
    kestrom._apply_bumble_patches()
    made = Dongles(rig)
    yield made
    await made.close()


def arrivals_at(gate):
    """Records the perf_counter_ns of each party's arrival at the gate, in order."""
    seen = []
    orig = gate.arrive_and_wait

    async def arrive_and_wait():
        seen.append(time.perf_counter_ns())
        return await orig()

    gate.arrive_and_wait = arrive_and_wait
    return seen


def thread_of(client):
    """Records the thread on which each write reaches the dongle's GATT client."""
    gatt = client._backend._peer.gatt_client
    seen = []
    orig = gatt.write_value

    async def write_value(*args, **kwargs):
        seen.append(threading.current_thread().name)
        return await orig(*args, **kwargs)

    gatt.write_value = write_value
    return seen


@pytest.mark.parametrize("caller", ["dongle loops", "test loop"])
async def test_a_late_party_holds_the_others_and_the_writes_leave_together(dongles, rig, caller):
    await dongles.connect(HEADBAND, PATCH)
    early, late = dongles.clients[HEADBAND], dongles.clients[PATCH]
    gate = kestrom.SyncWriteGate(2)
    arrived = arrivals_at(gate)
    switch = bytes([SET_DATA_NOTIF_SWITCH]) + EEG_ONLY
    for client in (early, late):
        kestrom.arm_sync_write_gate(client, gate, ("write", SET_DATA_NOTIF_SWITCH))
    threads = {address: thread_of(dongles.clients[address]) for address in (HEADBAND, PATCH)}

    if caller == "dongle loops":

        def write(address):
            command = sensor_at(rig, address).command_uuid
            return dongles.on(address, lambda: dongles.clients[address].write_gatt_char(command, switch, response=True))

    else:
        # Called from one shared loop: the armed call moves to its dongle's loop,
        # which the client finds through its host's sink (a USB sink knows it).
        for address, client in dongles.clients.items():
            client._backend._dev.host.hci_sink.loop = dongles.loops[address]

        def write(address):
            command = sensor_at(rig, address).command_uuid
            return asyncio.wait_for(dongles.clients[address].write_gatt_char(command, switch, response=True), STEP)

    async def late_write():
        # Late by LATE_S after the early party is at the gate, however slow the machine.
        await wait_until(lambda: len(arrived) == 1)
        await asyncio.sleep(LATE_S)
        return await write(PATCH)

    await asyncio.gather(write(HEADBAND), late_write())

    assert len(arrived) == 2
    early_stamp, late_stamp = early._backend._last_write_perf_ns, late._backend._last_write_perf_ns
    # Both writes leave once the late party is at the gate, not before.
    assert early_stamp >= arrived[1] and late_stamp >= arrived[1], "the early write waited for the late one"
    assert early._backend._sync_write_gate is None and late._backend._sync_write_gate is None
    for address in (HEADBAND, PATCH):
        assert threads[address] == [dongles.threads[address]]
        assert sensor_at(rig, address).firmware.commands()[-1:] == [switch]


async def test_other_calls_pass_an_armed_client_unstamped_and_unarmed_calls_are_stamped(dongles, rig):
    await dongles.connect(HEADBAND)
    client = dongles.clients[HEADBAND]
    command = sensor_at(rig, HEADBAND).command_uuid
    await dongles.on(HEADBAND, lambda: client.write_gatt_char(command, bytes([GET_BATTERY_LEVEL]), response=True))
    first = client._backend._last_write_perf_ns
    assert abs(client._backend._last_write_wall_ms - time.time() * 1000) < 60_000

    gate = kestrom.SyncWriteGate(1)
    kestrom.arm_sync_write_gate(client, gate, ("write", SET_DATA_NOTIF_SWITCH))
    await dongles.on(HEADBAND, lambda: client.write_gatt_char(command, bytes([GET_BATTERY_LEVEL]), response=True))
    assert client._backend._last_write_perf_ns == first, "a battery poll leaves the start's stamp alone"
    assert client._backend._sync_write_gate == (gate, ("write", SET_DATA_NOTIF_SWITCH))

    await dongles.on(HEADBAND, lambda: client.write_gatt_char(command, bytes([SET_DATA_NOTIF_SWITCH]) + EEG_ONLY, response=True))
    assert client._backend._last_write_perf_ns > first and client._backend._sync_write_gate is None


async def test_an_armed_subscription_waits_at_the_gate(dongles, rig, brenix_log):
    await dongles.connect(HEADBAND)
    client = dongles.clients[HEADBAND]
    sensor = sensor_at(rig, HEADBAND)
    gate = kestrom.SyncWriteGate(2, timeout=0.1)  # the other party never comes
    kestrom.arm_sync_write_gate(client, gate, ("start_notify",))
    await dongles.on(HEADBAND, lambda: client.start_notify(sensor.command_uuid, lambda c, v: None))
    assert brenix_log.texts()[-1] == "[Kestrom] SyncWriteGate: released on timeout (1/2 arrived)"
    assert client._backend._sync_write_gate is None


async def test_each_notification_callback_reads_the_stamp_of_its_own_value(dongles, rig):
    await dongles.connect(HEADBAND)
    client = dongles.clients[HEADBAND]
    sensor = sensor_at(rig, HEADBAND)
    readings = []

    def on_data(_characteristic, _value):
        readings.append((client._backend._last_notify_perf_ns, time.perf_counter_ns()))

    await dongles.on(
        HEADBAND,
        lambda: client.write_gatt_char(sensor.command_uuid, bytes([SET_DATA_NOTIF_SWITCH]) + EEG_ONLY, response=True),
    )
    await dongles.on(HEADBAND, lambda: client.start_notify(sensor.data_uuid, on_data))
    await wait_until(lambda: len(readings) >= 10)
    await dongles.on(HEADBAND, lambda: client.stop_notify(sensor.data_uuid))
    previous_read = 0
    for stamp, read_at in readings[:10]:
        # Taken for this value: after the previous callback ran, before this one.
        assert previous_read < stamp <= read_at
        previous_read = read_at
