"""Event-loop starter: the loop runs on its thread until stopped, and is never closed by it."""
import asyncio
import threading

from sensor.bumble_backend._zandel import start_loop

JOIN_TIMEOUT = 5.0


async def _current_loop_and_thread():
    return asyncio.get_event_loop(), threading.current_thread()


def test_loop_runs_on_its_thread_until_stopped_and_stays_open():
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=start_loop, args=(loop,), daemon=True)
    thread.start()
    try:
        future = asyncio.run_coroutine_threadsafe(_current_loop_and_thread(), loop)
        assert future.result(JOIN_TIMEOUT) == (loop, thread)

        loop.call_soon_threadsafe(loop.stop)
        thread.join(JOIN_TIMEOUT)
        assert not thread.is_alive()
        assert not loop.is_closed()
    finally:
        if not loop.is_running():
            loop.close()


def test_error_ends_the_thread_and_leaves_the_loop_open(monkeypatch):
    loop = asyncio.new_event_loop()
    runner = threading.Thread(target=start_loop, args=(loop,), daemon=True)
    runner.start()
    errors = []
    monkeypatch.setattr(threading, "excepthook", lambda args: errors.append(args.exc_type))
    try:
        asyncio.run_coroutine_threadsafe(asyncio.sleep(0), loop).result(JOIN_TIMEOUT)
        # A second thread cannot run a loop that already runs.
        second = threading.Thread(target=start_loop, args=(loop,), daemon=True)
        second.start()
        second.join(JOIN_TIMEOUT)
        assert not second.is_alive()
        assert errors == [RuntimeError]
        assert not loop.is_closed()
        assert asyncio.run_coroutine_threadsafe(asyncio.sleep(0, "alive"), loop).result(JOIN_TIMEOUT) == "alive"
    finally:
        loop.call_soon_threadsafe(loop.stop)
        runner.join(JOIN_TIMEOUT)
        loop.close()
