"""The dongle engine's work: every coroutine it runs on its control loop, as one group.

Whatever brought the work (a request of the helper or of the embedding
module, a hot-plug report, the engine's own retries, stops and undos), it runs
as a task of this group, so the engine's shutdown has one owner to ask:

    work = EngineWork(loop, log)
    task = work.spawn(handle(), "read C0:11:22:33:44:55")           # a request
    work.spawn(stop(), "scan on usb:1-1", closes=True)               # a close
    ...
    work.begin_closing()              # requests are refused from here on
    for task in work.running(closes=False):
        task.cancel()
    await work.wait(deadline)
    left_open = work.take_left_open(settled=[("transport usb:1-1", None)])

Two kinds of task: requests (work done for a caller, which a shutdown ends
at once) and closes (a scan stop, a link's undo, a transport's discard:
each bounded by its own bound, which a shutdown lets run within its budget).
A close returns the exception that kept it from closing, or None; once the
group is closing, a close that returns one, or that is cancelled (the
shutdown's deadline), is remembered as "name (why)" for the shutdown's line,
until a later close of the same name (the shutdown's own) succeeds. The line
names each thing once: a task still running, and a close whose owner is not
this group (a transport's), have the last word on their name.

Threads: every method runs on the control loop, the done callbacks too.
"""
import asyncio
import logging


class WorkRefused(RuntimeError):
    """A request reached the engine after its shutdown began."""


def why(exc):
    """Why a close did not end well, as the shutdown's WARNING line says it."""
    if isinstance(exc, (asyncio.TimeoutError, asyncio.CancelledError)):
        return "timed out"
    return "failed: %s: %s" % (type(exc).__name__, exc)


class EngineWork:
    """The engine's tasks on its control loop; see the module text."""

    def __init__(self, loop, log):
        self._loop = loop
        self._log = log  # log(text, level): the engine's log line
        self._tasks = {}  # task -> (a close, awaited by a caller)
        self._closing = False
        self._left_open = {}  # name -> why, of the closes that ended badly while closing

    @property
    def closing(self):
        return self._closing

    def begin_closing(self):
        """From now on requests are refused; closes are still taken, the shutdown's own among them."""
        self._closing = True

    def spawn(self, coro, name, closes=False, awaited=False):
        """Runs `coro` as a task of the group named `name` (what the shutdown's line calls it);
        `awaited` says that a caller awaits it and takes its error.

        A request once closing is refused: `coro` is closed unrun and
        WorkRefused raised.
        """
        if self._closing and not closes:
            coro.close()
            raise WorkRefused(name)
        task = self._loop.create_task(coro, name=name)
        self._tasks[task] = (closes, awaited)
        task.add_done_callback(self._done)
        return task

    def _done(self, task):
        closes, awaited = self._tasks.pop(task, (False, False))
        if task.cancelled():
            if closes and self._closing:
                self._left_open[task.get_name()] = why(asyncio.CancelledError())
            return
        exc = task.exception()
        if exc is not None:
            if not awaited:
                self._log("background task failed: %s: %s" % (type(exc).__name__, exc), logging.INFO)
            return
        outcome = task.result()
        if closes and self._closing:
            if isinstance(outcome, BaseException):
                self._left_open[task.get_name()] = why(outcome)
            else:
                self._left_open.pop(task.get_name(), None)

    def running(self, closes=None):
        """The tasks still running: all, or only the closes (True) or the requests (False)."""
        return [task for task, (kind, _awaited) in list(self._tasks.items())
                if not task.done() and (closes is None or kind == closes)]

    async def wait(self, deadline, closes=None, extra=()):
        """Waits until the tasks (of a kind, as `running` picks them) and the futures `extra` have
        ended, or until `deadline` (a time of the loop's clock); returns the tasks still running."""
        while True:
            # Read again each round: an ending task may spawn another (an undo, a stop).
            pending = self.running(closes) + [future for future in extra if not future.done()]
            left = deadline - self._loop.time()
            if not pending or left <= 0:
                return self.running(closes)
            await asyncio.wait(pending, timeout=left)

    def take_left_open(self, settled=()):
        """What the shutdown names, as "name (why)", each name once: the closes that ended badly
        since closing began, the tasks still running ("timed out"), then `settled`, (name, the
        error that kept it open, or None once closed) of closes another owner ran. Forgotten once
        taken."""
        taken, self._left_open = self._left_open, {}
        for task in self.running():
            taken[task.get_name()] = why(asyncio.TimeoutError())
        for name, failure in settled:
            if failure is None:
                taken.pop(name, None)
            else:
                taken[name] = why(failure)
        return ["%s (%s)" % item for item in taken.items()]
