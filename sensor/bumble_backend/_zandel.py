"""Body of the per-dongle event-loop threads.

Threads: `start_loop` runs on the thread it is the target of, and that thread
alone runs the loop; other threads hand work to the loop only through its
thread-safe scheduling calls.
"""
import asyncio


def start_loop(loop):
    """Make `loop` this thread's loop and run it until it is stopped.

    The loop is never closed here: its owner may keep it and reuse it. An error
    ends the thread and leaves the loop as it was.
    """
    asyncio.set_event_loop(loop)
    loop.run_forever()
