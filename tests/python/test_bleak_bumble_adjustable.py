"""The dongle stack adjusts our client and scanner at run time by replacing
class members. These tests make such replacements on subclasses (so that the
classes stay clean for other tests) and check that the backend routes its work
through the replaced members, so that adjustments take effect."""
import asyncio
import inspect
import time

from bleak import BleakClient, BleakScanner

from dongle_rig import HEADBAND, STEP, dongle_cfg, rig, sensor_at, wait_until
from sensor.bumble_backend.bleak_bumble import BleakClientBumble, BleakScannerBumble, transports
from sensor.bumble_backend.bleak_bumble import client as client_module
from sensor.bumble_backend.bleak_bumble import scanner as scanner_module

__all__ = ["rig"]


def test_members_the_adjustments_replace_exist_with_their_kinds():
    coroutines = {
        BleakClientBumble: ["connect", "get_services", "_close_transport", "write_gatt_char", "start_notify",
                            "stop_notify", "disconnect"],
        BleakScannerBumble: ["start", "stop"],
    }
    for cls, names in coroutines.items():
        for name in names:
            assert inspect.iscoroutinefunction(getattr(cls, name)), f"{cls.__name__}.{name}"
    for name in ["on_connection", "on_disconnection", "_BleakClientBumble__notify_handler"]:
        member = getattr(BleakClientBumble, name)
        assert callable(member) and not inspect.iscoroutinefunction(member), name
    # Where the adjustments import them from.
    assert client_module.BleakClientBumble is BleakClientBumble
    assert scanner_module.BleakScannerBumble is BleakScannerBumble


async def test_link_hooks_wrapped_on_the_class_see_every_link(rig):
    calls = []

    class Hooked(BleakClientBumble):
        pass

    orig_on_connection, orig_on_disconnection = Hooked.on_connection, Hooked.on_disconnection

    def on_connection(self, connection):
        orig_on_connection(self, connection)
        calls.append(("up", connection.handle, self._cfg, self._connection is not None))

    def on_disconnection(self, reason):
        calls.append(("down", reason))
        orig_on_disconnection(self, reason)

    Hooked.on_connection, Hooked.on_disconnection = on_connection, on_disconnection
    gone = []
    client = BleakClient(HEADBAND, disconnected_callback=gone.append, backend=Hooked, cfg=dongle_cfg(rig))
    await asyncio.wait_for(client.connect(), STEP)
    backend = client._backend
    assert calls == [("up", backend._connection.handle, backend._cfg, True)]
    assert backend._peer is not None and backend._name == "" and backend.address == HEADBAND
    await sensor_at(rig, HEADBAND).drop_link()
    await wait_until(lambda: gone)
    assert calls[1][0] == "down" and isinstance(calls[1][1], int)


async def test_transports_kept_open_when_stop_and_close_only_drop_the_device(rig):
    """Stop and close replaced as the dongle stack does to keep transports open."""

    class KeepScanner(BleakScannerBumble):
        async def stop(self):
            await self._dev.stop_scanning()
            await self._dev.power_off()
            self._dev = None

    class KeepClient(BleakClientBumble):
        async def _close_transport(self):
            self._dev = None

    cfg = dongle_cfg(rig)
    seen = asyncio.Event()
    scanner = BleakScanner(detection_callback=lambda d, a: seen.set(), backend=KeepScanner, cfg=cfg, host_mode=True)
    await asyncio.wait_for(scanner.start(), STEP)
    await asyncio.wait_for(seen.wait(), STEP)
    await asyncio.wait_for(scanner.stop(), STEP)
    transport = transports[str(cfg)]

    client = BleakClient(HEADBAND, backend=KeepClient, cfg=cfg, host_mode=True)
    await asyncio.wait_for(client.connect(), STEP)
    assert transports[str(cfg)] is transport, "the client takes the open transport over"
    await asyncio.wait_for(client.disconnect(), STEP)
    assert client._backend._dev is None and transports[str(cfg)] is transport
    await asyncio.wait_for(client.connect(), STEP)
    assert client.is_connected and transports[str(cfg)] is transport
    await asyncio.wait_for(client.disconnect(), STEP)
    await asyncio.wait_for(transports.pop(str(cfg)).close(), STEP)


async def test_wrapped_write_and_notify_members_take_over_the_stamps(rig):
    sensor = sensor_at(rig, HEADBAND)
    order = []

    class Stamped(BleakClientBumble):
        _trivox_sync_gate_patched = True
        _trivox_precise_ts_patched = True

    orig_write, orig_handler = Stamped.write_gatt_char, Stamped._BleakClientBumble__notify_handler

    async def write_gatt_char(self, characteristic, data, response):
        self._last_write_perf_ns = 42
        return await orig_write(self, characteristic, data, response)

    def notify_handler(self, characteristic, value):
        self._last_notify_perf_ns = time.perf_counter_ns()
        order.append(("stamp", self._last_notify_perf_ns))
        orig_handler(self, characteristic, value)

    client = BleakClient(HEADBAND, backend=Stamped, cfg=dongle_cfg(rig))
    await asyncio.wait_for(client.connect(), STEP)
    await client.start_notify(sensor.command_uuid, lambda _c, _v: order.append(("value", None)))
    # Replaced after the subscription: values that arrive later still pass the new handler.
    Stamped.write_gatt_char, Stamped._BleakClientBumble__notify_handler = write_gatt_char, notify_handler
    await client.write_gatt_char(sensor.command_uuid, b"\x08", response=True)
    assert client._backend._last_write_perf_ns == 42, "the backend leaves the stamp to the wrapper"
    await wait_until(lambda: len(order) >= 2)
    assert [kind for kind, _ in order[:2]] == ["stamp", "value"]
    await asyncio.wait_for(client.disconnect(), STEP)
