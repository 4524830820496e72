"""Plain bleak with our bumble backends, against virtual sensors behind
virtual dongles (bumble controllers on a local link, reached over tcp)."""
import asyncio
import gc
import types
import weakref

import pytest
from bleak import BleakClient, BleakScanner
from bleak.exc import BleakDeviceNotFoundError, BleakError, BleakGATTProtocolError

from dongle_rig import (EEG_ONLY, GET_BATTERY_LEVEL, HEADBAND, PATCH, SET_DATA_NOTIF_SWITCH, STEP, dongle_cfg, rig,
                        sensor_at, wait_until)
from sensor.bumble_backend import sim_firmware as fw
from sensor.bumble_backend.bleak_bumble import (BleakClientBumble, BleakScannerBumble, BumbleTransportCfg,
                                                TransportScheme, transport_cache, transports)
from sensor.bumble_backend.bleak_bumble.client import LinkView

__all__ = ["rig"]  # the fixture, imported for pytest


def make_client(target, cfg, gone=None, **kwargs):
    return BleakClient(target, disconnected_callback=(gone.append if gone is not None else None),
                       backend=BleakClientBumble, cfg=cfg, host_mode=True, **kwargs)


async def scan_for(cfg, address):
    found = asyncio.get_running_loop().create_future()
    seen = []

    def on_advertisement(device, advertisement):
        seen.append((device, advertisement))
        if device.address == address and not found.done():
            found.set_result((device, advertisement))

    scanner = BleakScanner(detection_callback=on_advertisement, backend=BleakScannerBumble, cfg=cfg, host_mode=True)
    await asyncio.wait_for(scanner.start(), STEP)
    try:
        return await asyncio.wait_for(found, STEP)
    finally:
        await asyncio.wait_for(scanner.stop(), STEP)


def reply_of(sensor, notifications, code):
    """The reply to ``code`` among (characteristic uuid, bytes) notifications: status, code, payload
    on the command characteristic, or framed (0xAA, length, status, code, ...) among the data."""
    for uuid, value in notifications:
        if sensor.service_uuid.startswith("f000"):  # replies on the command characteristic: status, code
            if uuid == sensor.command_uuid and len(value) >= 2 and value[1] == code:
                return value
        elif uuid == sensor.data_uuid and len(value) >= 4 and value[0] == 0xAA and value[3] == code:
            return value  # framed on the data characteristic
    return None


@pytest.mark.parametrize("address, packets_per_s", [(HEADBAND, 250 / 8), (PATCH, 500 / 10)],
                         ids=["subscription-family", "command-family"])
async def test_scan_connect_command_stream_disconnect_and_reconnect(rig, address, packets_per_s):
    sensor = sensor_at(rig, address)
    cfg = dongle_cfg(rig)
    device, advertisement = await scan_for(cfg, address)
    assert device.name == sensor.name
    assert "0000ffd0-0000-1000-8000-00805f9b34fb" in advertisement.service_uuids
    assert isinstance(device.rssi, int) and advertisement.rssi == device.rssi
    assert str(cfg) not in transports, "a stopped scanner closes its transport"

    gone = []
    client = make_client(device, cfg, gone)
    await asyncio.wait_for(client.connect(), STEP)
    assert client.is_connected
    assert client.mtu_size == 247, "the ATT MTU is exchanged inside connect"
    assert transports[str(cfg)] is client._backend._transport
    services = {s.uuid: s for s in client.services}
    assert {"0000180a-0000-1000-8000-00805f9b34fb", "0000180f-0000-1000-8000-00805f9b34fb",
            sensor.service_uuid} <= set(services)
    command = services[sensor.service_uuid].get_characteristic(sensor.command_uuid)
    assert {"write", "write-without-response", "notify"} <= set(command.properties)
    assert [d.uuid for d in command.descriptors] == ["00002902-0000-1000-8000-00805f9b34fb"]
    model = await client.read_gatt_char("00002a24-0000-1000-8000-00805f9b34fb")
    assert model.decode() == sensor.firmware.text(fw.TEXT_MODEL_NUMBER)

    notifications = []
    data_packets = []

    def on_data(_char, value):
        notifications.append((sensor.data_uuid, bytes(value)))
        data_packets.append(sensor.firmware.now_us)

    await client.start_notify(sensor.command_uuid, lambda _c, v: notifications.append((sensor.command_uuid, bytes(v))))
    if address == PATCH:  # replies travel on the data characteristic
        await client.start_notify(sensor.data_uuid, on_data)
    await client.write_gatt_char(sensor.command_uuid, bytes([SET_DATA_NOTIF_SWITCH]) + EEG_ONLY, response=True)
    await wait_until(lambda: reply_of(sensor, notifications, SET_DATA_NOTIF_SWITCH) is not None)
    assert reply_of(sensor, notifications, SET_DATA_NOTIF_SWITCH)[0 if address == HEADBAND else 2] == 0, \
        "the switch is accepted"
    if address == HEADBAND:  # data flows while subscribed
        await client.start_notify(sensor.data_uuid, on_data)

    # Packets per second of the firmware's own clock: independent of this machine's pace.
    await wait_until(lambda: len(data_packets) >= 5)
    start = len(data_packets)
    await wait_until(lambda: len(data_packets) > start + 30)
    rate = 30 / (data_packets[start + 30] - data_packets[start]) * 1e6
    assert packets_per_s * 0.8 < rate < packets_per_s * 1.25

    await client.stop_notify(sensor.data_uuid)
    count = len(data_packets)
    await asyncio.sleep(0.2)
    assert len(data_packets) <= count + 1, "no data after unsubscribing"

    await asyncio.wait_for(client.disconnect(), STEP)
    assert gone == [client], "the disconnected callback also follows a requested disconnect"
    assert not client.is_connected
    assert str(cfg) not in transports, "disconnect closes the dongle's transport"
    await wait_until(lambda: not sensor.is_connected)

    await asyncio.wait_for(client.connect(), STEP)
    assert client.is_connected and sensor.is_connected
    await client.write_gatt_char(sensor.command_uuid, bytes([GET_BATTERY_LEVEL]), response=False)
    await wait_until(lambda: sensor.firmware.commands()[-1:] == [bytes([GET_BATTERY_LEVEL])])
    await asyncio.wait_for(client.disconnect(), STEP)
    assert len(gone) == 2


async def test_link_dropped_by_the_sensor_reaches_the_disconnected_callback(rig):
    sensor = sensor_at(rig, HEADBAND)
    gone = []
    client = make_client(HEADBAND, dongle_cfg(rig), gone)
    await asyncio.wait_for(client.connect(), STEP)
    await sensor.drop_link()
    await wait_until(lambda: gone == [client])
    assert not client.is_connected
    with pytest.raises(BleakError):
        await client.write_gatt_char(sensor.command_uuid, b"\x08", response=False)

    # The firmware's own drop (while streaming), then the same client connects again.
    await asyncio.wait_for(client.connect(), STEP)
    sensor.firmware.set_knob("drop_link_after_ms", 100)
    await client.start_notify(sensor.data_uuid, lambda _c, _v: None)
    await wait_until(lambda: len(gone) == 2)
    await asyncio.wait_for(client.connect(), STEP)
    assert client.is_connected
    await asyncio.wait_for(client.disconnect(), STEP)


async def test_connect_cancelled_after_link_up_can_be_retried(rig):
    sensor = sensor_at(rig, HEADBAND)
    sensor.silent_after_link_s = 60.0  # the sensor's ATT server never answers in time
    gone = []
    client = make_client(HEADBAND, dongle_cfg(rig), gone)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(client.connect(), 1.0)
    assert not client.is_connected
    await wait_until(lambda: not sensor.is_connected)  # the half-made link was closed
    assert sensor.links_seen == 1

    sensor.silent_after_link_s = 0.0
    await asyncio.wait_for(client.connect(), STEP)
    assert client.is_connected and client.services.get_service(sensor.service_uuid) is not None
    await asyncio.wait_for(client.disconnect(), STEP)
    assert gone == [client], "the cancelled attempt reports no link of its own"


async def test_connect_cancelled_before_link_up_can_be_retried(rig):
    sensor = sensor_at(rig, HEADBAND)
    await sensor.stop_advertising()  # out of range: the connection stays pending
    client = make_client(f"{HEADBAND}/R", dongle_cfg(rig))
    with pytest.raises(asyncio.TimeoutError):
        await client.connect(timeout=0.5)
    assert not client.is_connected

    # A link that comes up after all is closed by the client, not kept half-open.
    await sensor.start_advertising()
    await wait_until(lambda: sensor.links_seen >= 1 and not sensor.is_connected)
    await asyncio.wait_for(client.connect(), STEP)
    assert client.is_connected and sensor.is_connected
    await asyncio.wait_for(client.disconnect(), STEP)


@pytest.mark.parametrize("way_out", ["not-found", "pending-link-cancelled", "half-made-link-cancelled"])
async def test_a_connect_that_leaves_no_link_leaves_no_watch_on_the_shared_transport(rig, way_out):
    sensor = sensor_at(rig, HEADBAND)
    target = HEADBAND
    if way_out == "not-found":
        target = "C0:00:00:00:00:01"  # a plain MAC nobody advertises
    elif way_out == "pending-link-cancelled":
        await sensor.stop_advertising()
        target = f"{HEADBAND}/R"
    else:
        sensor.silent_after_link_s = 60.0
    cfg = dongle_cfg(rig)
    client = make_client(target, cfg)
    try:
        await client.connect(timeout=0.5)
    except (asyncio.TimeoutError, BleakDeviceNotFoundError):
        pass
    assert not client.is_connected
    # The transport lives on for the next client: a watch left on it would keep this one reachable.
    backend = weakref.ref(client._backend)
    del client
    gc.collect()
    assert backend() is None
    if way_out == "pending-link-cancelled":
        await sensor.start_advertising()


async def test_a_failed_disconnect_leaves_the_live_link_watching_its_dongle(rig):
    cfg = dongle_cfg(rig)
    gone = []
    client = make_client(HEADBAND, cfg, gone)
    await asyncio.wait_for(client.connect(), STEP)
    backend = client._backend
    link = backend._link
    transport = backend._transport

    async def refused():
        raise RuntimeError("controller busy")

    link.disconnect = refused
    with pytest.raises(BleakError):
        await client.disconnect()
    assert client.is_connected, "the link is still up"
    # The dongle goes: the stack never reports the link down, the transport's end must.
    transport.source.terminated.set_result(None)
    await wait_until(lambda: gone == [client])
    assert not client.is_connected and backend._transport_watch is None
    await asyncio.wait_for(transport_cache.close(cfg, transport), STEP)


@pytest.mark.parametrize("drops", [1, 3])
async def test_a_link_the_sensor_dropped_leaves_no_client_alive(rig, drops):
    sensor = sensor_at(rig, HEADBAND)
    cfg = dongle_cfg(rig)
    backends = []
    for _ in range(drops):
        gone = []
        client = make_client(HEADBAND, cfg, gone)
        await asyncio.wait_for(client.connect(), STEP)
        await sensor.drop_link()
        await wait_until(lambda: gone == [client])
        backends.append(weakref.ref(client._backend))
        del client, gone
    # Nobody disconnected these clients: the link's end alone must let each go.
    gc.collect()
    assert [b() for b in backends] == [None] * drops
    await asyncio.wait_for(transport_cache.close(cfg), STEP)


async def test_plain_mac_is_looked_up_and_an_absent_one_is_not_found(rig):
    cfg = dongle_cfg(rig, 1)
    client = make_client(PATCH.lower(), cfg)  # plain MAC, any case: its type comes from a look-up scan
    await asyncio.wait_for(client.connect(), STEP)
    assert client.is_connected
    await asyncio.wait_for(client.disconnect(), STEP)

    absent = make_client("C0:00:00:00:00:01", cfg)
    with pytest.raises(BleakDeviceNotFoundError):
        await absent.connect(timeout=0.5)
    await absent.disconnect()
    assert str(cfg) not in transports


async def test_notification_stamp_is_taken_before_its_callback_and_writes_are_stamped(rig):
    sensor = sensor_at(rig, HEADBAND)
    client = make_client(HEADBAND, dongle_cfg(rig))
    await asyncio.wait_for(client.connect(), STEP)
    backend = client._backend
    assert not hasattr(backend, "_last_notify_perf_ns") and not hasattr(backend, "_last_write_perf_ns")
    seen = []
    loop_thread = asyncio.get_running_loop()

    def on_data(_char, _value):
        asyncio.get_running_loop()  # raises unless called on a running loop's thread
        seen.append(backend._last_notify_perf_ns)

    before = __import__("time").perf_counter_ns()
    await client.start_notify(sensor.data_uuid, on_data)
    assert before <= backend._last_write_perf_ns
    await wait_until(lambda: len(seen) >= 3)
    assert seen == sorted(seen) and len(set(seen)) == len(seen), "each value has its own stamp"
    assert seen[0] > backend._last_write_perf_ns
    assert loop_thread is asyncio.get_running_loop()
    await asyncio.wait_for(client.disconnect(), STEP)


async def test_services_argument_limits_discovery(rig):
    sensor = sensor_at(rig, HEADBAND)
    client = make_client(HEADBAND, dongle_cfg(rig), services=[sensor.service_uuid, "180a"])
    await asyncio.wait_for(client.connect(), STEP)
    assert [s.uuid for s in client.services] == ["0000180a-0000-1000-8000-00805f9b34fb", sensor.service_uuid]
    await asyncio.wait_for(client.disconnect(), STEP)


async def test_link_view_and_transport_registry(rig):
    cfg = dongle_cfg(rig)
    client = make_client(HEADBAND, cfg)
    await asyncio.wait_for(client.connect(), STEP)
    backend = client._backend
    link = backend._connection
    assert isinstance(link, LinkView)
    raw = link.link
    assert (link.data_length.tx_octets, link.data_length.rx_octets) == (raw.data_length.max_tx_octets,
                                                                         raw.data_length.max_rx_octets)
    assert link.att_mtu == client.mtu_size and link.handle == raw.handle
    assert link.parameters.connection_interval > 0
    updates = []
    link.on("connection_parameters_update", lambda: updates.append(1))
    raw.emit("connection_parameters_update")
    assert updates == [1]

    # Closing the registry's transport frees the dongle; the client then sees its link gone.
    gone = []
    backend._disconnected_callback = lambda: gone.append(1)
    transport = transports.pop(str(cfg))
    await asyncio.wait_for(transport.close(), STEP)
    await wait_until(lambda: gone == [1])
    assert not client.is_connected
    await asyncio.wait_for(client.connect(), STEP)
    assert client.is_connected
    await asyncio.wait_for(client.disconnect(), STEP)

    # An entry closed by someone else is not handed out again.
    stale = types.SimpleNamespace(source=types.SimpleNamespace(closed=True))
    transports[str(cfg)] = stale
    await asyncio.wait_for(client.connect(), STEP)
    assert client.is_connected and transports[str(cfg)] is not stale
    await asyncio.wait_for(client.disconnect(), STEP)


@pytest.mark.parametrize("make, error", [
    (lambda cfg: BleakClientBumble("C0:11:22:33:44:55"), BleakError),
    (lambda cfg: BleakClientBumble("C0:11:22:33:44:55", cfg=cfg, host_mode=False), BleakError),
    (lambda cfg: BleakClientBumble("not an address", cfg=cfg), ValueError),
    (lambda cfg: BleakClientBumble("C0:11:22:33:44:55/X", cfg=cfg), ValueError),
    (lambda cfg: BleakScannerBumble(None, None), BleakError),
    (lambda cfg: BleakScannerBumble(None, None, "sideways", cfg=cfg), BleakError),
    (lambda cfg: BumbleTransportCfg.from_spec("carrier-pigeon:1"), ValueError),
], ids=["client-without-cfg", "client-not-host-mode", "bad-address", "bad-type-suffix", "scanner-without-cfg",
        "bad-scanning-mode", "unknown-scheme"])
def test_bad_construction_is_refused(make, error):
    with pytest.raises(error):
        make(BumbleTransportCfg.from_spec("tcp-client:127.0.0.1:1"))


async def test_operation_failures_are_raised(rig):
    sensor = sensor_at(rig, HEADBAND)
    cfg = dongle_cfg(rig)
    client = make_client(HEADBAND, cfg)
    with pytest.raises(BleakError):
        await client.start_notify(sensor.data_uuid, lambda _c, _v: None)  # not connected
    await asyncio.wait_for(client.connect(), STEP)
    data = client.services.get_characteristic(sensor.data_uuid)
    with pytest.raises(BleakGATTProtocolError):
        await client.read_gatt_char(sensor.command_uuid)  # not readable
    with pytest.raises(BleakError):
        await client.start_notify("00002a24-0000-1000-8000-00805f9b34fb", lambda _c, _v: None)  # cannot notify
    await client.start_notify(data, lambda _c, _v: None)
    await asyncio.wait_for(client.disconnect(), STEP)

    scanner = BleakScannerBumble(None, None, cfg=cfg)
    with pytest.raises(BleakError):
        await scanner.stop()  # not started
    unreachable = make_client(HEADBAND, BumbleTransportCfg(TransportScheme.TCP_CLIENT, "127.0.0.1:1"))
    with pytest.raises(OSError):
        await unreachable.connect(timeout=STEP)


@pytest.mark.parametrize("spec, scheme, args, text", [
    ("usb:1-2.3", TransportScheme.USB, "1-2.3", "usb:1-2.3"),
    ("usb:1-2.3!", TransportScheme.USB, "1-2.3!", "usb:1-2.3!"),
    ("usb", TransportScheme.USB, None, "usb"),
    ("tcp-client:127.0.0.1:9001", TransportScheme.TCP_CLIENT, "127.0.0.1:9001", "tcp-client:127.0.0.1:9001"),
    (" TCP-Client:localhost:1 ", TransportScheme.TCP_CLIENT, "localhost:1", "tcp-client:localhost:1"),
])
def test_transport_cfg_text_is_the_registry_key(spec, scheme, args, text):
    cfg = BumbleTransportCfg.from_spec(spec)
    assert (cfg.scheme, cfg.args, str(cfg)) == (scheme, args, text)
    assert BumbleTransportCfg(TransportScheme.from_string(text.split(":", 1)[0]), args) == cfg
    assert hash(cfg) == hash(BumbleTransportCfg(scheme, args))
