"""The transport cache's one owner of every transport's close: whoever asks, in whatever order
and from whichever loop, a transport is closed once, on the loop that opened it."""
import asyncio
import threading

import pytest

from dongle_rig import STEP, wait_until
from sensor.bumble_backend.bleak_bumble import transport_cache


class HeldTransport:
    """A transport whose close records the thread it runs on, then waits for `gate`."""

    def __init__(self, error=None):
        self.closes, self.gate, self.error = [], threading.Event(), error

    async def close(self):
        self.closes.append(threading.current_thread().name)
        while not self.gate.is_set():
            await asyncio.sleep(0.005)
        if self.error is not None:
            raise self.error


async def _outcome(ask):
    """What an ask ended with: None, or the type of the error it raised."""
    try:
        await ask
    except Exception as exc:  # noqa: BLE001 - the test compares any
        return type(exc)
    return None


@pytest.mark.parametrize("end, outcome", [
    ("closes", None),
    ("fails", OSError),
    ("first-asker-cancelled", asyncio.TimeoutError),  # cut short: the others learn it, not a cancel
])
async def test_a_later_ask_awaits_the_one_close_and_ends_as_it_ended(end, outcome):
    transport = HeldTransport(OSError("already gone") if end == "fails" else None)
    first = asyncio.ensure_future(transport_cache.close_transport(transport, STEP))
    await wait_until(lambda: transport.closes)
    beside = asyncio.ensure_future(_outcome(transport_cache.close_transport(transport, STEP)))
    await asyncio.sleep(0)
    assert not beside.done(), "an ask while the close runs awaits it"
    if end == "first-asker-cancelled":
        first.cancel()
    else:
        transport.gate.set()
    assert await asyncio.wait_for(beside, STEP) is outcome
    if end == "first-asker-cancelled":
        await asyncio.gather(first, return_exceptions=True)
        assert first.cancelled(), "the cancel stays the first asker's own"
    else:
        assert await _outcome(first) is outcome

    transport.gate.set()  # a close asked again now would run to its end
    assert await asyncio.wait_for(_outcome(transport_cache.close_transport(transport, STEP)), STEP) is outcome
    assert len(transport.closes) == 1, "closed once"
    failure = transport_cache.close_failure(transport)
    assert (failure if failure is None else type(failure)) is outcome


async def test_the_close_runs_on_the_loop_that_opened_the_transport_whichever_loop_asks():
    owner = asyncio.new_event_loop()
    thread = threading.Thread(target=owner.run_forever, name="owner loop")
    thread.start()
    try:
        transport = HeldTransport()
        transport._sdk_owner_loop = owner
        here = asyncio.ensure_future(transport_cache.close_transport(transport, STEP))
        await wait_until(lambda: transport.closes)
        there = asyncio.run_coroutine_threadsafe(transport_cache.close_transport(transport, STEP), owner)
        transport.gate.set()
        await asyncio.wait_for(here, STEP)
        await asyncio.wait_for(asyncio.wrap_future(there), STEP)
        assert transport.closes == ["owner loop"]
    finally:
        owner.call_soon_threadsafe(owner.stop)
        thread.join(STEP)
        owner.close()
