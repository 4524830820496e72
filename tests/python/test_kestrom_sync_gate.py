"""The synchronised write gate on its own: counting, release, timeout and matching."""
import asyncio
import logging
import threading

import pytest

from sensor.bumble_backend import kestrom

STEP_TIMEOUT = 10.0
SET_DATA_NOTIF_SWITCH = 0x4F


def run_on_own_loop(coroutine_function, results, index):
    """Runs one arrival on a loop of its own thread, as each dongle does."""
    loop = asyncio.new_event_loop()
    try:
        results[index] = loop.run_until_complete(coroutine_function())
    finally:
        loop.close()


@pytest.mark.parametrize("parties", [1, 0])
async def test_one_party_or_less_passes_at_once(parties, brenix_log):
    gate = kestrom.SyncWriteGate(parties, timeout=STEP_TIMEOUT)
    assert gate.parties == parties
    await asyncio.wait_for(gate.arrive_and_wait(), STEP_TIMEOUT / 2)
    # Released for good: a later arrival passes too.
    await asyncio.wait_for(gate.arrive_and_wait(), STEP_TIMEOUT / 2)
    assert brenix_log == []


def test_the_last_arrival_releases_arrivals_on_other_loops(brenix_log):
    gate = kestrom.SyncWriteGate(3, timeout=STEP_TIMEOUT)
    released = [None] * 3

    async def arrive():
        await gate.arrive_and_wait()
        return threading.get_ident()

    threads = [threading.Thread(target=run_on_own_loop, args=(arrive, released, i)) for i in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(STEP_TIMEOUT)
    assert all(released) and len(set(released)) == 3
    assert brenix_log == []


async def test_arrivals_share_one_loop_without_blocking_it():
    gate = kestrom.SyncWriteGate(2, timeout=STEP_TIMEOUT)
    first = asyncio.ensure_future(gate.arrive_and_wait())
    await asyncio.sleep(0.05)  # the loop runs on while the first one waits
    assert not first.done()
    await asyncio.wait_for(asyncio.gather(first, gate.arrive_and_wait()), STEP_TIMEOUT)


async def test_a_missing_party_releases_each_arrival_after_its_own_timeout(brenix_log):
    gate = kestrom.SyncWriteGate(3, timeout=0.1)
    await asyncio.wait_for(asyncio.gather(gate.arrive_and_wait(), gate.arrive_and_wait()), STEP_TIMEOUT)
    assert brenix_log == [(logging.WARNING, "[Kestrom] SyncWriteGate: released on timeout (2/3 arrived)")] * 2


async def test_two_of_three_arrive_at_real_speed(brenix_log):
    """The default wait: 5 s, then the arrivals go on with their calls."""
    gate = kestrom.SyncWriteGate(3)
    loop = asyncio.get_running_loop()
    start = loop.time()
    await asyncio.wait_for(asyncio.gather(gate.arrive_and_wait(), gate.arrive_and_wait()), 8.0)
    assert loop.time() - start >= 4.9
    assert brenix_log.texts() == ["[Kestrom] SyncWriteGate: released on timeout (2/3 arrived)"] * 2


MATCHES = [
    # (expect, kind, data, matches)
    (None, "write", b"\x08", True),
    (None, "stop_notify", None, True),
    (("write", SET_DATA_NOTIF_SWITCH), "write", bytes([SET_DATA_NOTIF_SWITCH, 1]), True),
    (("write", "79"), "write", bytes([79]), True),  # the command is converted to an integer
    (("write", SET_DATA_NOTIF_SWITCH), "write", b"\x08", False),  # a battery poll passes
    (("write", SET_DATA_NOTIF_SWITCH), "write", b"", False),
    (("write", SET_DATA_NOTIF_SWITCH), "start_notify", None, False),
    (("start_notify",), "start_notify", None, True),
    (("start_notify", "ignored"), "start_notify", None, True),
    (("start_notify",), "write", b"\x4f", False),
    (("stop_notify",), "stop_notify", None, True),
    (("subscribe",), "start_notify", None, False),  # names no kind: never consumed
]


@pytest.mark.parametrize("expect, kind, data, matches", MATCHES)
def test_matching(expect, kind, data, matches):
    assert kestrom._sync_gate_match(expect, kind, data) is matches


@pytest.mark.parametrize("expect", [("write",), ("write", "start")])
def test_a_malformed_write_expectation_raises(expect):
    with pytest.raises((IndexError, ValueError)):
        kestrom._sync_gate_match(expect, "write", b"\x4f")


def test_arming_goes_to_the_facade_backend_or_the_client_itself():
    class Client:
        pass

    class Facade:
        def __init__(self):
            self._backend = Client()

    gate = kestrom.SyncWriteGate(2)
    facade, client = Facade(), Client()
    kestrom.arm_sync_write_gate(facade, gate, ("start_notify",))
    kestrom.arm_sync_write_gate(client, gate)
    assert facade._backend._sync_write_gate == (gate, ("start_notify",))
    assert not hasattr(facade, "_sync_write_gate")
    assert client._sync_write_gate == (gate, None)
    other = kestrom.SyncWriteGate(2)
    kestrom.arm_sync_write_gate(client, other, ("stop_notify",))  # arming again replaces
    assert client._sync_write_gate == (other, ("stop_notify",))


def test_the_dongle_loop_is_found_only_when_alive():
    class Node:
        pass

    loop = asyncio.new_event_loop()
    client = Node()
    client._dev = Node()
    client._dev.host = Node()
    client._dev.host.hci_sink = Node()
    assert kestrom._backend_dongle_loop(client) is None  # the sink has no loop
    client._dev.host.hci_sink.loop = loop
    assert kestrom._backend_dongle_loop(client) is loop
    loop.close()
    assert kestrom._backend_dongle_loop(client) is None
    client._dev = None
    assert kestrom._backend_dongle_loop(client) is None
