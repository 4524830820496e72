"""The adjusted bleak backend against virtual sensors behind virtual dongles:
connect logs and MTU, link hooks, transport reuse and the owner record."""
import asyncio
import gc
import logging
import weakref

import pytest
from bleak import BleakClient, BleakScanner
from bumble import att
from bumble.device import Peer
from dongle_rig import HEADBAND, PATCH, STEP, dongle_cfg, rig, sensor_at, wait_until
from stack_guard import pristine_stack  # noqa: F401

from sensor.bumble_backend import kestrom
from sensor.bumble_backend.bleak_bumble import BleakClientBumble, BleakScannerBumble, transports

__all__ = ["rig"]

INFO, WARNING, DEBUG = logging.INFO, logging.WARNING, logging.DEBUG
ABSENT = "C0:11:22:33:44:99"


@pytest.fixture
def adjusted(pristine_stack):
    kestrom._apply_bumble_patches()


def client_for(address, cfg, **kwargs):
    return BleakClient(address, backend=BleakClientBumble, cfg=cfg, host_mode=True, **kwargs)


def ours(log, level=None):
    """Our own lines (not the forwarded records of bumble), level and text."""
    return [(lvl, text) for lvl, text in log if text.startswith("[Kestrom") and (level is None or lvl == level)]


async def close_all_transports():
    for key in list(transports):
        await asyncio.wait_for(transports.pop(key).close(), STEP)


@pytest.mark.parametrize(
    "address, text",
    [
        ("c0:11:22:33:44:55/P", "C0:11:22:33:44:55"),
        (" c0:11:22:33:44:55 ", "C0:11:22:33:44:55"),
        ("C0112233445566", None),
        ("not-a-mac-but-17c", "NOT-A-MAC-BUT-17C"),
        ("", None),
        (None, None),
    ],
)
def test_log_mac_of_an_address(address, text):
    assert kestrom._address_to_log_mac(address) == text


@pytest.mark.parametrize(
    "handle, text", [(64, "0x0040"), (4660, "0x1234"), (0x12345, "0x12345"), (None, "?"), ("64", "?")]
)
def test_connection_handle_text(handle, text):
    assert kestrom._format_conn_handle(handle) == text


async def test_a_connect_logs_link_discovery_and_the_mtu_exchange_after_a_pause(adjusted, rig, brenix_log):
    sensor = sensor_at(rig, HEADBAND)
    # The sensor drops every ATT request for a while after link-up: the pause
    # before discovery (and the exchange after it) lets the connect through.
    sensor.silent_after_link_s = 0.25
    cfg = dongle_cfg(rig)
    client = client_for(HEADBAND, cfg)
    await asyncio.wait_for(client.connect(), STEP)
    assert client.is_connected and client._backend.mtu_size == 247

    tag, via = f"[Kestrom:{HEADBAND}] ", f"{HEADBAND} via {cfg}"
    lines = [(level, text.split(", ", 1)[0] if "GATT" not in text else text) for level, text in ours(brenix_log)]
    handle = client._backend._sdk_link_handle
    assert lines[:3] == [
        (INFO, tag + "bumble connect start: " + via),
        (INFO, tag + f"HCI link up: {HEADBAND} via {cfg}"),
        (DEBUG, tag + "GATT service discovery start: " + via),
    ]
    assert ours(brenix_log)[1][1].endswith(f", handle={kestrom._format_conn_handle(handle)}")
    [discovery_done, connect_done, exchange_start, exchanged] = [text for _, text in ours(brenix_log)[3:]]
    assert discovery_done.startswith(tag + f"GATT service discovery done: {via}, services=")
    assert int(discovery_done.split("services=")[1].split(",")[0]) >= 3
    assert connect_done.startswith(
        tag + f"bumble connect done: {via}, handle={kestrom._format_conn_handle(handle)}, att_mtu=23, peer_name='', "
        "conn_params=7.5ms/latency 0/timeout 3000.0ms, "
    )
    assert exchange_start == tag + f"ATT MTU exchange start: {via}, current=23, target=247"
    assert exchanged.startswith(tag + f"ATT MTU exchanged: {via}, mtu=247, ")
    await asyncio.wait_for(client.disconnect(), STEP)
    await close_all_transports()


async def test_a_failed_mtu_exchange_still_connects(adjusted, rig, brenix_log, monkeypatch):
    async def refuse(self, mtu):
        raise att.ATT_Error(error_code=att.ErrorCode.REQUEST_NOT_SUPPORTED, message="no MTU here")

    monkeypatch.setattr(Peer, "request_mtu", refuse)
    cfg = dongle_cfg(rig)
    client = client_for(PATCH, cfg)
    await asyncio.wait_for(client.connect(), STEP)
    assert client.is_connected and client._backend.mtu_size == 23
    [warning] = ours(brenix_log, WARNING)
    assert warning[1].startswith(f"[Kestrom:{PATCH}] bumble MTU exchange failed: {PATCH} via {cfg}: ")
    await asyncio.wait_for(client.disconnect(), STEP)
    await close_all_transports()


async def test_a_larger_target_is_asked_for_and_none_when_the_link_has_it(adjusted, rig, brenix_log):
    cfg = dongle_cfg(rig)
    client = client_for(PATCH, cfg)
    client._backend._sdk_att_mtu = 23
    await asyncio.wait_for(client.connect(), STEP)
    assert not [text for _, text in ours(brenix_log) if "ATT MTU" in text]
    await asyncio.wait_for(client.disconnect(), STEP)

    brenix_log.clear()
    client._backend._sdk_att_mtu = 511
    await asyncio.wait_for(client.connect(), STEP)
    assert "current=23, target=511" in ours(brenix_log, DEBUG)[-1][1]
    await asyncio.wait_for(client.disconnect(), STEP)
    await close_all_transports()


async def test_a_failed_connect_is_logged_and_raised(adjusted, rig, brenix_log):
    cfg = dongle_cfg(rig)
    client = client_for(ABSENT + "/R", cfg, timeout=0.3)
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(client.connect(), STEP)
    [start, failed] = ours(brenix_log)
    assert start == (INFO, f"[Kestrom:{ABSENT}] bumble connect start: {ABSENT}/R via {cfg}")
    assert failed[0] == WARNING
    assert failed[1].startswith(f"[Kestrom:{ABSENT}] bumble connect failed: {ABSENT}/R via {cfg}, TimeoutError: , ")
    assert failed[1].endswith("ms")
    await close_all_transports()


async def test_a_dropped_link_is_logged_with_reason_handle_and_lifetime(adjusted, rig, brenix_log):
    sensor = sensor_at(rig, HEADBAND)
    cfg = dongle_cfg(rig)
    gone = []
    client = client_for(HEADBAND, cfg, disconnected_callback=gone.append)
    await asyncio.wait_for(client.connect(), STEP)
    handle = kestrom._format_conn_handle(client._backend._sdk_link_handle)
    await sensor.drop_link()
    await wait_until(lambda: gone)
    [down] = [text for level, text in ours(brenix_log, WARNING) if "HCI link down" in text]
    assert down.startswith(f"[Kestrom:{HEADBAND}] HCI link down: {HEADBAND} via {cfg}, handle={handle}, reason=0x")
    assert "_ERROR), link lived " in down and down.endswith("s")
    await close_all_transports()


def test_a_link_down_without_link_up_and_an_odd_reason(adjusted, brenix_log):
    client = BleakClientBumble(HEADBAND, cfg="usb:1-4")
    client.on_disconnection("gone")
    assert ours(brenix_log) == [
        (WARNING, f"[Kestrom:{HEADBAND}] HCI link down: {HEADBAND} via usb:1-4, handle=?, reason=gone")
    ]


async def test_transports_stay_open_across_scans_and_connections(adjusted, rig):
    cfg = dongle_cfg(rig)
    seen = asyncio.Event()
    scanner = BleakScanner(
        detection_callback=lambda d, a: seen.set(), backend=BleakScannerBumble, cfg=cfg, host_mode=True
    )
    await asyncio.wait_for(scanner.start(), STEP)
    await asyncio.wait_for(seen.wait(), STEP)
    await asyncio.wait_for(scanner.stop(), STEP)
    transport = transports[str(cfg)]
    assert transport._sdk_owner_loop is asyncio.get_running_loop()
    assert transport._sdk_owner_thread == "MainThread"
    with pytest.raises(RuntimeError, match="^Scanner not started$"):
        await scanner._backend.stop()

    # A client of the same dongle takes the open transport over and leaves it open.
    client = client_for(HEADBAND, cfg)
    for _ in range(2):
        await asyncio.wait_for(client.connect(), STEP)
        assert transports[str(cfg)] is transport
        await asyncio.wait_for(client.disconnect(), STEP)
        assert client._backend._dev is None and transports[str(cfg)] is transport
    await close_all_transports()


async def test_clients_of_a_reused_transport_are_let_go_after_their_disconnect(adjusted, rig):
    cfg = dongle_cfg(rig)
    gone = []
    for _ in range(5):
        client = client_for(HEADBAND, cfg)
        await asyncio.wait_for(client.connect(), STEP)
        await asyncio.wait_for(client.disconnect(), STEP)
        gone.append(weakref.ref(client._backend))
        del client
    gc.collect()
    assert [ref() for ref in gone] == [None] * 5, "nothing on the open transport holds a disconnected client"

    # The watch still works for a connected client.
    client = client_for(PATCH, cfg)
    await asyncio.wait_for(client.connect(), STEP)
    lost = asyncio.Event()
    client._backend._disconnected_callback = lost.set
    transports[str(cfg)].source.terminated.set_result(None)
    await asyncio.wait_for(lost.wait(), STEP)
    assert not client.is_connected
    await close_all_transports()


async def test_the_first_user_of_a_transport_stays_its_owner(adjusted, rig):
    cfg = dongle_cfg(rig)
    first = client_for(HEADBAND, cfg)
    await asyncio.wait_for(first.connect(), STEP)
    transport = transports[str(cfg)]
    assert transport._sdk_owner_loop is asyncio.get_running_loop()
    await asyncio.wait_for(first.disconnect(), STEP)

    # Stands for an owner recorded elsewhere: later users leave it as it is.
    elsewhere = asyncio.new_event_loop()
    transport._sdk_owner_loop, transport._sdk_owner_thread = elsewhere, "dongle_event_usb_1-4"
    try:
        second = client_for(PATCH, cfg)
        await asyncio.wait_for(second.connect(), STEP)
        await asyncio.wait_for(second.disconnect(), STEP)
        scanner = BleakScanner(backend=BleakScannerBumble, cfg=cfg, host_mode=True)
        await asyncio.wait_for(scanner.start(), STEP)
        await asyncio.wait_for(scanner.stop(), STEP)
        assert (transport._sdk_owner_loop, transport._sdk_owner_thread) == (elsewhere, "dongle_event_usb_1-4")
    finally:
        elsewhere.close()
    await close_all_transports()
