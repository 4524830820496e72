"""Connections of the dongle engine: CONNECT, the retried attempts, the link's end."""
import asyncio
import types

import pytest
from bleak.exc import BleakError

from dongle_rig import wait_until
from plintor_fakes import (MAC, MAC2, SPECS, fast, one_dongle, os_stack, two_dongles)  # noqa: F401  (fixtures)
from sensor.bumble_backend import plintor
from sensor.bumble_backend._tolvar import Tolvar
from sensor.bumble_backend.plintor import CONNECT_RESULT, PARAMS_UPDATED, STATE, connect_request, disconnect_request


def attempt_lines(log):
    return [t for t in log.texts() if "connect attempt" in t]


class Unreadable:
    def __bool__(self):
        return True

    def __iter__(self):
        raise BleakError("Service Discovery has not been performed yet")


@pytest.mark.parametrize(
    "case, expected",
    [
        ("connected", {"ok": 1, "mtu": 247, "error": ""}),
        ("connected, client reports no MTU", {"ok": 1, "mtu": 23, "error": ""}),
        ("connected, service list unreadable", {"ok": 1, "mtu": 247, "error": ""}),
        ("no free dongle", {"ok": 0, "mtu": 0, "error": "No free BLE dongle"}),
        ("dongle gone before connecting", {"ok": 0, "mtu": 0, "error": "Dongle loop unavailable"}),
        ("attempts failed", {"ok": 0, "mtu": 0, "error": "Connect failed: BleakError: refused"}),
    ],
)
async def test_connect_result_table(one_dongle, case, expected):
    rig = one_dongle
    if case == "connected, client reports no MTU":
        rig.world.mtu[MAC] = 0
    elif case == "connected, service list unreadable":
        rig.world.services[MAC] = Unreadable()
    elif case == "no free dongle":
        rig.pool.allocate()
    elif case == "dongle gone before connecting":
        rig.pool.get_loop = lambda spec: None
    elif case == "attempts failed":
        rig.world.script[MAC] = [BleakError("refused")] * 3
    result = await rig.connect(MAC, request_id=77)
    assert {k: result[k] for k in ("request_id", "ok", "mtu", "error")} == dict(expected, request_id=77)
    if case == "connected, service list unreadable":
        assert result["services"] == [] and rig.sent.of(CONNECT_RESULT)[-1].endswith(b"\x00\x00")
    elif expected["ok"]:
        assert [s["uuid"] for s in result["services"]][0] == "0000ffd0-0000-1000-8000-00805f9b34fb"
        assert result["services"][0]["characteristics"][1]["bits"] == 2 | 16 | 32
        assert rig.engine.clients[MAC][1] == SPECS[0] and MAC in Tolvar._profiles
    else:
        assert "services" not in result and MAC not in rig.engine.clients and MAC not in Tolvar._profiles
        assert rig.pool.busy() == ({SPECS[0]} if case == "no free dongle" else set())
    assert rig.engine._yielding_connects == 0


@pytest.mark.parametrize(
    "outcomes, error, attempts",
    [
        (["hang"] * 3, "Connect failed: TimeoutError: ", 3),
        (["drop"] * 3, "Connect failed: link dropped right after connect", 3),
        ([ValueError("x"), "drop", BleakError("gone")], "Connect failed: BleakError: gone", 3),
        (["drop", "ok"], "", 2),
    ],
    ids=["three-timeouts", "three-drops", "mixed", "drop-then-ok"],
)
async def test_connect_attempts(one_dongle, brenix_log, outcomes, error, attempts):
    rig = one_dongle
    rig.world.script[MAC] = list(outcomes)
    result = await rig.connect(MAC)
    assert result["error"] == error
    (client,) = rig.world.clients
    assert client.connects == attempts, "one client serves every attempt"
    assert set(client.threads) == {"dongle_event_usb_1-1"}
    lines = attempt_lines(brenix_log)
    assert [t for t in lines if t.startswith("[plintor] bleak connect attempt")] == [
        "[plintor] bleak connect attempt %d/3: %s" % (i, MAC) for i in range(1, attempts + 1)]
    if error:
        assert client.disconnects == 1 and rig.pool.busy() == set()
    assert rig.sent.of(STATE) == [], "a link that drops during the attempts is not reported"


async def test_connect_target_is_the_scanned_device_else_the_address_text(two_dongles):
    rig = two_dongles
    device = types.SimpleNamespace(address=MAC + "/P", name="Headband")
    rig.engine.found_devices[MAC] = device
    await rig.connect(MAC)
    await rig.connect(MAC2, request_id=2)
    assert rig.world.clients[0].target is device and rig.world.clients[1].target == MAC2


async def test_link_tuning_and_parameters_follow_the_connect_result(one_dongle, brenix_log):
    rig = one_dongle
    await rig.connect(MAC)
    connection = rig.client(MAC)._backend._connection
    assert connection.data_length_requests == [(251, 2120)]
    assert "[plintor] connect %s: LL data length 251 octets requested" % MAC in brenix_log.texts()
    order = [t for t, _ in rig.sent if t in (CONNECT_RESULT, PARAMS_UPDATED)]
    assert order == [CONNECT_RESULT, PARAMS_UPDATED]
    assert rig.sent.decoded(PARAMS_UPDATED) == [
        {"address": MAC, "interval_ms": 7.5, "latency": 0, "supervision_timeout_ms": 3000, "mtu": 247}]

    connection.data_length = types.SimpleNamespace(tx_octets=251, rx_octets=251)
    connection.emit("connection_data_length_change")
    assert "[plintor] connect %s: LL data length now 251/251 octets" % MAC in brenix_log.texts()
    connection.parameters = types.SimpleNamespace(connection_interval=30.0, peripheral_latency=4,
                                                  supervision_timeout=720.9)
    rig.world.mtu[MAC] = 0
    connection.emit("connection_parameters_update")
    assert rig.sent.decoded(PARAMS_UPDATED)[-1] == {"address": MAC, "interval_ms": 30.0, "latency": 4,
                                                    "supervision_timeout_ms": 720, "mtu": 0}
    connection.parameters = types.SimpleNamespace(connection_interval=7.5, peripheral_latency=70000,
                                                  supervision_timeout=1)
    connection.emit("connection_parameters_update")
    assert len(rig.sent.of(PARAMS_UPDATED)) == 2, "a value that does not fit gives no frame"


async def test_failed_data_length_request_does_not_fail_the_connect(one_dongle, brenix_log, monkeypatch):
    rig = one_dongle
    original = rig.engine.BleakClient

    def client_whose_stack_refuses(*args, **kwargs):
        client = original(*args, **kwargs)
        client._backend._connection.fail_data_length = BleakError("unsupported")
        return client

    rig.engine.BleakClient = client_whose_stack_refuses
    assert (await rig.connect(MAC))["ok"] == 1
    assert "[plintor] connect %s: set_data_length failed: BleakError: unsupported" % MAC in brenix_log.texts()


async def test_os_stack_connect_has_no_dongle_no_tuning_and_no_parameters(os_stack, brenix_log):
    rig = os_stack
    result = await rig.connect(MAC)
    assert result["ok"] == 1
    client, spec, loop = rig.engine.clients[MAC]
    assert spec is None and loop is rig.engine.loop and client.threads == ["MainThread"]
    assert rig.sent.of(PARAMS_UPDATED) == []
    assert not [t for t in brenix_log.texts() if "LL data length" in t]


async def test_no_free_dongle_and_no_scanner_waits_then_fails(one_dongle, brenix_log):
    rig = one_dongle
    rig.pool.allocate()
    result = await rig.connect(MAC)
    assert result["error"] == "No free BLE dongle"
    assert "[plintor] connect %s: no free dongle, waiting for release or replug" % MAC in brenix_log.texts()
    assert rig.engine._yielding_connects == 0


async def test_dongle_freed_during_the_wait_is_taken(one_dongle):
    rig = one_dongle
    held = rig.pool.allocate()
    rig.engine.loop.call_later(0.1, rig.pool.release, held)
    assert (await rig.connect(MAC))["ok"] == 1


async def test_affinity_prefers_the_last_dongle_of_the_device(two_dongles, brenix_log):
    rig = two_dongles
    rig.engine._spec_topology = {SPECS[0]: "usb:10d7:b012@1:1", SPECS[1]: "usb:10d7:b012@1:2"}
    await rig.connect(MAC, adapter_id=SPECS[0])
    assert rig.engine._dongle_affinity == {MAC: "usb:10d7:b012@1:1"}
    await rig.engine.handle_disconnect(disconnect_request(MAC))

    rig.pool.allocate(SPECS[0])  # the affinity dongle is busy: another is lent, never waited for
    await rig.connect(MAC, request_id=2, adapter_id=SPECS[0])
    assert "[plintor] connect %s: prefer affinity dongle %s (usb:10d7:b012@1:1)" % (MAC, SPECS[0]) in brenix_log.texts()
    assert rig.engine.clients[MAC][1] == SPECS[1]
    await rig.engine.handle_disconnect(disconnect_request(MAC))
    rig.pool.release(SPECS[0])

    rig.engine._spec_topology = {SPECS[1]: "usb:10d7:b012@1:2"}
    rig.engine._dongle_affinity[MAC] = "usb:10d7:b012@1:1"
    await rig.connect(MAC, request_id=3, adapter_id=SPECS[1])
    assert "[plintor] connect %s: affinity dongle (usb:10d7:b012@1:1) not enumerated, fall back" % MAC in brenix_log.texts()
    assert rig.engine.clients[MAC][1] == SPECS[1], "the requested adapter is preferred then"


async def test_disconnect_gives_one_state_per_request(one_dongle):
    rig = one_dongle
    await rig.connect(MAC)
    await rig.engine.handle_disconnect(disconnect_request(MAC))
    assert rig.sent.decoded(STATE) == [{"address": MAC, "state": 0}]
    assert MAC not in rig.engine.clients and rig.pool.busy() == set() and MAC not in Tolvar._profiles

    await rig.engine.handle_disconnect(disconnect_request(MAC2))
    assert rig.sent.decoded(STATE)[-1] == {"address": MAC2, "state": 0}
    assert len(rig.sent.of(STATE)) == 2


async def test_a_client_that_does_not_report_its_requested_disconnect_still_ends_once(one_dongle):
    rig = one_dongle
    await rig.connect(MAC)
    rig.client(MAC).callback = None
    await rig.engine.handle_disconnect(disconnect_request(MAC))
    assert len(rig.sent.of(STATE)) == 1 and rig.pool.busy() == set()


async def test_hung_disconnect_leaves_the_link_and_sends_nothing(one_dongle):
    rig = one_dongle
    await rig.connect(MAC)
    rig.world.hang_disconnect.add(MAC)
    await asyncio.wait_for(rig.engine.handle_disconnect(disconnect_request(MAC)), 5)
    assert rig.sent.of(STATE) == [] and MAC in rig.engine.clients


async def test_link_lost_on_the_device_side_reports_state_once_and_frees_the_dongle(one_dongle, brenix_log):
    rig = one_dongle
    await rig.engine.handle_scan_start(b"")
    await rig.connect(MAC)  # the scan yields its only dongle
    client = rig.client(MAC)
    client.drop()
    await rig.sent.wait(STATE)
    client.callback(client)  # a late second report of the same link
    assert rig.sent.decoded(STATE) == [{"address": MAC, "state": 0}]
    assert MAC not in rig.engine.clients
    await wait_until(lambda: "" in rig.engine.scanners)


# -- mends -------------------------------------------------------------------------


async def test_second_connect_of_a_live_link_is_answered_from_it(two_dongles, brenix_log):
    rig = two_dongles
    first = await rig.connect(MAC)
    client = rig.client(MAC)
    second = await rig.connect(MAC, request_id=2)
    assert {k: second[k] for k in ("ok", "mtu", "services")} == {k: first[k] for k in ("ok", "mtu", "services")}
    assert len(rig.world.clients) == 1 and rig.client(MAC) is client and client.is_connected
    assert rig.pool.busy() == {SPECS[0]}, "the live link keeps its dongle and takes no second one"
    assert len(rig.sent.of(PARAMS_UPDATED)) == 2


async def test_two_connects_of_one_address_at_once_keep_one_link(two_dongles):
    rig = two_dongles
    await asyncio.gather(rig.connect(MAC, 1), rig.connect(MAC, 2))
    results = rig.sent.decoded(CONNECT_RESULT)
    assert sorted(r["request_id"] for r in results) == [1, 2] and all(r["ok"] for r in results)
    kept = rig.client(MAC)
    other = next(c for c in rig.world.clients if c is not kept)
    assert not other.is_connected and other.disconnects == 1
    assert rig.pool.busy() == {rig.engine.clients[MAC][1]}
    await rig.engine.handle_disconnect(disconnect_request(MAC))
    assert len(rig.sent.of(STATE)) == 1


@pytest.mark.parametrize("stage", ["during-attempt", "link-up-during-tuning", "waiting-for-dongle"])
async def test_a_cancelled_connect_leaves_no_link_and_no_lease(one_dongle, stage):
    rig = one_dongle
    started = asyncio.Event()
    if stage == "during-attempt":
        rig.world.script[MAC] = ["hang"]
    elif stage == "waiting-for-dongle":
        held = rig.pool.allocate()
    original = rig.engine._negotiate_link_throughput

    async def slow_tuning(mac, client):
        rig.engine.loop.call_soon_threadsafe(started.set)
        await asyncio.Event().wait()
        await original(mac, client)

    rig.engine._negotiate_link_throughput = slow_tuning
    task = asyncio.create_task(rig.engine.handle_connect(connect_request(1, MAC)))
    # Cancelled once the connect is in its stage, however slow the machine.
    if stage == "link-up-during-tuning":
        await asyncio.wait_for(started.wait(), 5)
    elif stage == "during-attempt":
        await wait_until(lambda: any(c.connects for c in rig.world.clients))
    else:
        await wait_until(lambda: rig.engine._yielding_connects)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await wait_until(lambda: rig.pool.busy() == ({held} if stage == "waiting-for-dongle" else set()))
    assert rig.sent.of(CONNECT_RESULT) == [] and MAC not in rig.engine.clients and MAC not in Tolvar._profiles
    assert all(not c.is_connected for c in rig.world.clients)
    assert rig.engine._yielding_connects == 0


async def test_a_link_that_cannot_be_reported_is_closed_and_answered_with_a_failure(one_dongle):
    rig = one_dongle

    class BadDescriptors:
        uuid = "0000ffd1-0000-1000-8000-00805f9b34fb"
        properties = ["read"]

        @property
        def descriptors(self):
            raise RuntimeError("descriptor discovery broke")

    rig.world.services[MAC] = [types.SimpleNamespace(uuid="0000ffd0-0000-1000-8000-00805f9b34fb",
                                                     characteristics=[BadDescriptors()])]
    result = await rig.connect(MAC)
    assert result == {"request_id": 1, "ok": 0, "mtu": 0, "error": "Connect failed: descriptor discovery broke"}
    (client,) = rig.world.clients
    assert not client.is_connected and MAC not in rig.engine.clients and rig.pool.busy() == set()
    assert MAC not in Tolvar._profiles and rig.sent.of(STATE) == []


async def test_a_dead_link_nobody_reported_is_replaced_and_its_dongle_returned(two_dongles):
    rig = two_dongles
    await rig.connect(MAC)
    old = rig.client(MAC)
    old.is_connected = False  # the link died, and the client never said so
    result = await rig.connect(MAC, request_id=2)
    assert result["ok"] == 1 and rig.client(MAC) is not old
    assert rig.pool.busy() == {rig.engine.clients[MAC][1]}


async def test_a_connect_cancelled_while_it_drops_a_dead_link_returns_that_link_s_dongle(one_dongle):
    rig = one_dongle
    await rig.connect(MAC)
    old = rig.client(MAC)
    old.is_connected = False  # the link died, and the client never said so
    rig.world.hang_disconnect.add(MAC)
    task = asyncio.create_task(rig.engine.handle_connect(connect_request(2, MAC)))
    await wait_until(lambda: old.disconnects == 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(task, 5)
    assert MAC not in rig.engine.clients and rig.pool.busy() == set()


async def test_a_disconnect_ends_a_connect_still_in_flight(one_dongle):
    rig = one_dongle
    rig.world.script[MAC] = ["gate"]
    work = asyncio.ensure_future(rig.connect(MAC))
    await wait_until(lambda: rig.world.clients and rig.world.clients[0].connects == 1)
    await asyncio.wait_for(rig.engine.handle_disconnect(disconnect_request(MAC)), 5)
    rig.world.gate.set()  # a connect left running would complete now
    result = await work
    assert result["error"] == "Connect failed: ended by a disconnect"
    assert rig.sent.decoded(STATE) == [{"address": MAC, "state": 0}]
    await wait_until(lambda: rig.pool.busy() == set())
    assert MAC not in rig.engine.clients and not rig.world.clients[0].is_connected
    assert rig.engine._connecting == {}

    result = await rig.connect(MAC, request_id=2)  # the address connects again as usual
    assert result["ok"] == 1 and rig.client(MAC) is not None


async def test_a_disconnect_while_the_losing_connect_closes_its_second_link(two_dongles):
    rig = two_dongles
    rig.world.gate_disconnect.add(MAC)  # every close of the address waits until the test opens the gate
    both = asyncio.gather(rig.connect(MAC, 1), rig.connect(MAC, 2))
    await wait_until(lambda: any(c.disconnects for c in rig.world.clients))  # the loser is closing its link
    disconnect = asyncio.ensure_future(rig.engine.handle_disconnect(disconnect_request(MAC)))
    await wait_until(lambda: rig.engine._connecting == {})
    rig.world.gate.set()
    await asyncio.wait_for(asyncio.gather(both, disconnect), 5)
    results = rig.sent.decoded(CONNECT_RESULT)
    assert sorted(r["request_id"] for r in results) == [1, 2] and all(r["ok"] for r in results), "one answer each"
    await wait_until(lambda: rig.pool.busy() == set())
    assert all(not c.is_connected for c in rig.world.clients), "no link is left on a free dongle"
    assert rig.engine.clients == {} and rig.sent.decoded(STATE) == [{"address": MAC, "state": 0}]


async def test_an_undo_that_cannot_close_its_link_keeps_the_dongle_until_the_link_ends(one_dongle):
    rig = one_dongle

    def unreadable_table(_client):
        raise RuntimeError("table unreadable")

    rig.engine._serialize_services = unreadable_table  # the link is made, then cannot be reported
    rig.world.hang_disconnect.add(MAC)
    result = await rig.connect(MAC)
    assert result["error"] == "Connect failed: table unreadable"
    (client,) = rig.world.clients
    assert client.is_connected and rig.pool.busy() == {SPECS[0]}, "not lent again while its link is up"
    client.drop()
    await wait_until(lambda: rig.pool.busy() == set())
    assert rig.sent.of(STATE) == [] and MAC not in rig.engine.clients


async def test_an_empty_connect_payload_is_request_zero_for_the_empty_address(os_stack):
    await os_stack.engine.handle_connect(b"")
    (result,) = os_stack.sent.decoded(CONNECT_RESULT)
    assert result["request_id"] == 0 and os_stack.world.clients[0].target == ""


async def test_connect_after_shutdown_keeps_no_link(one_dongle, monkeypatch):
    rig = one_dongle
    # A gap long enough that the shutdown always lands before the second attempt.
    monkeypatch.setattr(plintor, "_CONNECT_ATTEMPT_GAP", 1.0)
    rig.world.script[MAC] = ["drop", "ok"]
    task = asyncio.create_task(rig.engine.handle_connect(connect_request(1, MAC)))
    await wait_until(lambda: rig.world.clients and rig.world.clients[0].connects >= 1)
    await rig.engine.shutdown()
    await asyncio.wait_for(task, 5)
    (result,) = rig.sent.decoded(CONNECT_RESULT)
    assert result["error"] == "Connect failed: engine shut down"
    assert rig.engine.clients == {} and rig.pool.busy() == set() and not rig.world.clients[0].is_connected
