"""Dongle pool: leases, hot-plug reconciliation, per-dongle loops and the
settings for our bleak backend."""
import asyncio
import logging
import threading

import pytest

from sensor.bumble_backend.kestrom import MAX_DONGLES, BumbleBackend

INFO = logging.INFO
A, B, C, D = "usb:1-1", "usb:1-2", "usb:2-1", "usb:2-3.4"
JOIN_TIMEOUT = 5.0


@pytest.fixture
def pools():
    """Makes pools and, afterwards, stops and closes every loop they started."""
    made = []

    def make(specs):
        pool = BumbleBackend(specs)
        made.append(pool)
        return pool

    yield make
    for pool in made:
        pool.close(JOIN_TIMEOUT)


def test_pool_keeps_at_most_two_dongles_and_says_so(pools, brenix_log):
    given = (spec for spec in [A, B, C])
    pool = pools(given)
    assert MAX_DONGLES == 2
    assert pool.transport_specs == [A, B]
    assert brenix_log == [
        (INFO, "[Kestrom] Dongle pool capped at 2: ['usb:1-1', 'usb:1-2', 'usb:2-1'] -> ['usb:1-1', 'usb:1-2']")
    ]
    assert pools([A, B]).transport_specs == [A, B]
    assert len(brenix_log) == 1


def test_pool_list_is_a_copy(pools):
    given = [A]
    pool = pools(given)
    given.append(B)
    assert pool.transport_specs == [A]


def test_leases(pools):
    pool = pools([A, B])
    assert (pool.has_free(), pool.free_count()) == (True, 2)
    lease_b = pool.allocate(preferred=B)
    assert lease_b == B
    assert pool.allocate() == A
    assert pool.allocate() is None
    assert (pool.has_free(), pool.free_count(), pool.busy_specs()) == (False, 0, [A, B])

    pool.release(lease_b)
    pool.release(lease_b)
    pool.release("usb:9-9")
    assert (pool.free_count(), pool.busy_specs()) == (1, [A])
    assert pool.allocate(preferred=A) == B


def test_only_its_holder_ends_a_lease_and_only_once(pools):
    pool = pools([A])
    first = pool.allocate()
    pool.release(first)
    second = pool.allocate()
    assert pool.holds(second) and not pool.holds(first)

    pool.release(first)  # the first holder again
    pool.release(A)  # a spec text is no lease
    pool.release(BumbleBackend([A]).allocate())  # another pool's lease of the same dongle
    assert pool.busy_specs() == [A] and pool.holds(second)
    pool.release(second)
    assert pool.busy_specs() == [] and not pool.holds(second)


@pytest.mark.parametrize("preferred", [A, "usb:9-9", "", "USB:1-1"])
def test_a_busy_or_foreign_preference_gives_the_first_free_dongle(pools, preferred):
    pool = pools([A, B])
    pool.allocate(preferred=A)
    assert pool.allocate(preferred=preferred) == B


def test_an_empty_pool_lends_nothing(pools):
    pool = pools([])
    assert pool.allocate(preferred=A) is None
    assert (pool.has_free(), pool.free_count()) == (False, 0)
    assert pool.get_loop(A) is None


def test_busy_specs_is_a_copy(pools):
    pool = pools([A, B])
    pool.allocate()
    busy = pool.busy_specs()
    busy.append(B)
    assert pool.busy_specs() == [A]


RECONCILE = [
    # (pool, busy, new_specs, departed, pool afterwards)
    ([A, B], [A], [A, B], [], [A, B]),
    ([A, B], [], [B, A], [], [A, B]),
    ([A, B], [A], [B], [A], [B]),
    ([A, B], [], [B, C, D], [], [B, C]),
    ([A], [], [C, C, D], [], [C, D]),
    ([A, B], [A, B], [], [A, B], []),
    ([], [], [C, A, B], [], [C, A]),
]


@pytest.mark.parametrize("before, busy, new_specs, departed, after", RECONCILE)
def test_reconcile(pools, brenix_log, before, busy, new_specs, departed, after):
    pool = pools(before)
    for spec in busy:
        assert pool.allocate(preferred=spec) == spec
    old_list = pool.transport_specs

    assert pool.reconcile(new_specs) == departed

    assert pool.transport_specs == after
    assert pool.transport_specs is not old_list
    assert pool.busy_specs() == sorted(set(busy) - set(departed))
    assert pool.free_count() == len(after) - len(pool.busy_specs())
    if after == before:
        assert brenix_log == []
    else:
        text = lambda specs: "[" + ", ".join(f"'{s}'" for s in specs) + "]"  # noqa: E731
        assert brenix_log == [(INFO, f"[Kestrom] Dongle pool updated: {text(before)} -> {text(after)}")]


def test_a_departed_dongle_ends_its_lease_without_touching_the_others(pools):
    pool = pools([A, B])
    lease_a = pool.allocate(preferred=A)
    pool.allocate(preferred=B)
    assert pool.reconcile([B]) == [A]
    assert pool.busy_specs() == [B] and not pool.holds(lease_a)
    pool.release(lease_a)  # the holder's late release
    assert pool.busy_specs() == [B]


def test_a_replugged_dongle_is_free_at_once_and_never_lent_twice(pools):
    pool = pools([A, B])
    first = pool.allocate(preferred=A)  # first holder
    assert pool.reconcile([B]) == [A]  # pulled out ...
    assert pool.reconcile([B, A]) == []  # ... and plugged back
    assert pool.transport_specs == [B, A]
    second = pool.allocate(preferred=A)  # second holder, before the first gave it back
    assert second == A

    pool.release(first)  # the first holder's late release
    assert pool.busy_specs() == [A]
    assert pool.allocate(preferred=A) == B

    pool.release(second)
    assert pool.busy_specs() == [B]
    assert pool.allocate(preferred=A) == A


async def _thread_of_loop():
    return threading.current_thread()


def test_each_dongle_gets_one_loop_on_a_named_daemon_thread(pools):
    pool = pools(["usb:1-2.3", "tcp-client:127.0.0.1:9000@x"])
    loop = pool.get_loop("usb:1-2.3")
    assert pool.get_loop("usb:1-2.3") is loop
    other = pool.get_loop("tcp-client:127.0.0.1:9000@x")
    assert other is not loop

    thread = asyncio.run_coroutine_threadsafe(_thread_of_loop(), loop).result(JOIN_TIMEOUT)
    assert thread is pool._loop_threads["usb:1-2.3"]
    assert (thread.name, thread.daemon) == ("dongle_event_usb_1-2.3", True)
    assert pool._loop_threads["tcp-client:127.0.0.1:9000@x"].name == "dongle_event_tcp-client_127.0.0.1_9000_x"
    assert pool.get_loop("usb:9-9") is None


def test_a_loop_closed_elsewhere_is_replaced(pools):
    pool = pools([A])
    first = pool.get_loop(A)
    first_thread = pool._loop_threads[A]
    first.call_soon_threadsafe(first.stop)
    first_thread.join(JOIN_TIMEOUT)
    first.close()

    second = pool.get_loop(A)

    assert second is not first and not second.is_closed()
    assert pool._loop_threads[A] is not first_thread
    assert asyncio.run_coroutine_threadsafe(asyncio.sleep(0, "runs"), second).result(JOIN_TIMEOUT) == "runs"


def test_a_replugged_dongle_keeps_its_loop(pools):
    pool = pools([A, B])
    loop = pool.get_loop(A)
    pool.reconcile([B])
    assert pool.get_loop(A) is None
    assert asyncio.run_coroutine_threadsafe(asyncio.sleep(0, "still runs"), loop).result(JOIN_TIMEOUT) == "still runs"
    pool.reconcile([B, A])
    assert pool.get_loop(A) is loop


def test_close_ends_every_loop_with_its_tasks_and_names_a_loop_a_step_holds(pools):
    pool = pools([A, B])
    free, held = pool.get_loop(A), pool.get_loop(B)
    threads = dict(pool._loop_threads)
    waiting = asyncio.run_coroutine_threadsafe(asyncio.Event().wait(), free)  # ends only when cancelled
    entered, release = threading.Event(), threading.Event()

    def blocking_step():
        entered.set()
        release.wait(JOIN_TIMEOUT)

    held.call_soon_threadsafe(blocking_step)
    assert entered.wait(JOIN_TIMEOUT)

    assert pool.close(0.2) == [B], "the loop a blocking step holds is named"
    assert waiting.cancelled() and free.is_closed() and not threads[A].is_alive()
    assert pool.get_loop(A) is None, "a closed pool makes no loop again"
    release.set()  # the step returns: the loop stops as it was asked to
    threads[B].join(JOIN_TIMEOUT)
    assert not threads[B].is_alive() and not held.is_running()
    held.close()
    assert pool.close(JOIN_TIMEOUT) == [], "nothing is left to close"


def test_a_loop_thread_that_cannot_start_records_nothing(pools, monkeypatch):
    pool = pools([A])

    def refuse(self):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading.Thread, "start", refuse)
    with pytest.raises(RuntimeError):
        pool.get_loop(A)
    assert pool._loops == {} and pool._loop_threads == {}


@pytest.mark.parametrize(
    "spec, scheme, args",
    [
        ("usb:1-2.3", "usb", "1-2.3"),
        ("usb:1-4!", "usb", "1-4!"),
        ("tcp-client:127.0.0.1:9000", "tcp-client", "127.0.0.1:9000"),
        ("usb:", "usb", None),
        ("hci", "hci", None),
    ],
)
def test_settings_for_the_bleak_backend(pools, stub_bleak_bumble, spec, scheme, args):
    pool = pools([spec])
    scanner = pool.scanner_kwargs(spec)
    client = pool.client_kwargs(spec)

    assert set(scanner) == set(client) == {"backend", "cfg", "host_mode"}
    assert scanner["backend"] is stub_bleak_bumble.scanner.BleakScannerBumble
    assert client["backend"] is stub_bleak_bumble.client.BleakClientBumble
    assert scanner["host_mode"] is True and client["host_mode"] is True
    for cfg in (scanner["cfg"], client["cfg"]):
        assert (cfg.scheme, cfg.args) == (("scheme", scheme), args)
    assert pool.busy_specs() == []
