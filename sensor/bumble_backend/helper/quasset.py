"""quasset: the dongle engine in a process of its own, spoken to over pipes.

The core starts this program with its standard input and output connected to
itself and one argument, the configuration token "--x=<hex>". Standard input
carries request frames, standard output result and event frames, each frame
being u32 L (little-endian, 1 + payload length), the type byte and the payload.
Standard output carries frames only: at start-up file descriptor 1 is moved
aside for the frames and pointed at standard error, so stray prints and the
engine's log lines land there. Log records of the logger "brenix" also travel
to the core as LOG_EVENT frames ("LEVEL message").

The first frame is BACKEND_INFO, once the engine has chosen its backend. On
SHUTDOWN the engine shuts down and the process ends at once; it also ends when
its standard input closes (the core went away), so it never outlives the core.

The token only carries the log level the core wants, XOR-ed with a key that
both sides share (TRIVOX_QUASSET_KEY, else the built-in default); it keeps
nothing secret.

Threads: the engine runs on the main thread's event loop. One reader thread
reads standard input and hands each request to the loop. Frames leave from the
loop and from the engine's dongle threads, one whole frame per write under
`_write_lock`.
"""
import asyncio
import logging
import os
import struct
import sys
import threading

if __package__ in (None, ""):
    # Run as a script (possibly through a link beside the core library): the
    # package root is three folders above this file's real location.
    _root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))))
    if os.path.isfile(os.path.join(_root, "sensor", "bumble_backend", "__init__.py")) and _root not in sys.path:
        sys.path.insert(0, _root)

MAX_FRAME_LENGTH = 0x1000000  # largest L: type byte plus payload
DEFAULT_KEY = "q7Vr2Lm9Xe4Tz1Kp8"  # the shared default of TRIVOX_QUASSET_KEY
KEY_ENV = "TRIVOX_QUASSET_KEY"
TOKEN_PREFIX = "--x="

LOG_EVENT = 125
# The engine's shutdown budget, after which the process ends anyway. The core
# kills the process group 3 s after SHUTDOWN; ending first keeps a normal
# close from being killed in the middle of its USB close.
SHUTDOWN_TIMEOUT = 2.5
# Bound of each link's close within that budget (the engine's shares of the
# budget bound it too).
LINK_CLOSE_TIMEOUT = 1.0

# -- frames ---------------------------------------------------------------------------


def encode_frame(frame_type, payload=b""):
    return struct.pack("<IB", len(payload) + 1, frame_type) + bytes(payload)


def extract_frames(buffer):
    """Cuts every complete frame off the front of `buffer` (a bytearray, changed
    in place) and returns them as (type, payload) pairs.

    A length word out of range (0, or above MAX_FRAME_LENGTH) is garbage: the
    reader moves on byte by byte until a plausible length word leads, in the
    same call, so no frame is lost behind garbage.
    """
    frames = []
    while True:
        skip = 0
        while len(buffer) - skip >= 4:
            length = int.from_bytes(buffer[skip:skip + 4], "little")
            if 1 <= length <= MAX_FRAME_LENGTH:
                break
            skip += 1
        if skip:
            del buffer[:skip]
        if len(buffer) < 4:
            return frames
        length = int.from_bytes(buffer[:4], "little")
        if len(buffer) < 4 + length:
            return frames
        frames.append((buffer[4], bytes(buffer[5:4 + length])))
        del buffer[:4 + length]


# -- the configuration token ------------------------------------------------------------


def config_key():
    key = os.environ.get(KEY_ENV, "")
    return key if key else DEFAULT_KEY


def scramble(text, key=None):
    key = (key or config_key()).encode("utf-8")
    data = text.encode("utf-8")
    return "".join("%02x" % (b ^ key[i % len(key)]) for i, b in enumerate(data))


def unscramble(digits, key=None):
    key = (key or config_key()).encode("utf-8")
    data = bytes.fromhex(digits)
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data)).decode("utf-8", "replace")


def log_level_from_args(argv):
    """logging.DEBUG when the token asks for "level=debug", else logging.INFO."""
    for arg in argv:
        if not arg.startswith(TOKEN_PREFIX):
            continue
        try:
            text = unscramble(arg[len(TOKEN_PREFIX):])
        except ValueError:
            continue
        for item in text.split(";"):
            name, _, value = item.partition("=")
            if name.strip() == "level" and value.strip().lower() == "debug":
                return logging.DEBUG
    return logging.INFO


# -- the program -----------------------------------------------------------------------------


class FrameOutput:
    """Writes whole frames to the core; the first failed write ends the program."""

    def __init__(self, fd):
        self._fd = fd
        self._write_lock = threading.Lock()
        self.broken = threading.Event()

    def send(self, frame_type, payload=b""):
        frame = encode_frame(int(frame_type), payload)
        with self._write_lock:
            if self.broken.is_set():
                return
            view = memoryview(frame)
            try:
                while view:
                    written = os.write(self._fd, view)
                    view = view[written:]
            except OSError:
                self.broken.set()


class _LogForwarder(logging.Handler):
    def __init__(self, output):
        super().__init__()
        self._output = output
        self.setFormatter(logging.Formatter("%(levelname)s %(message)s"))

    def emit(self, record):
        try:
            self._output.send(LOG_EVENT, self.format(record).encode("utf-8", "replace"))
        except Exception:
            pass


def _pack_bytes(data):
    return struct.pack("<H", len(data)) + data


class Helper:
    """The engine between the frame reader and the frame output."""

    def __init__(self, loop, output, engine_factory):
        from sensor.bumble_backend import plintor

        self.plintor = plintor
        self.loop = loop
        self.output = output
        self.engine = engine_factory(loop, output.send)
        self.finished = asyncio.Event()
        self._tasks = set()
        self._ending = False

    async def start(self):
        self.engine.init_backend()
        info = self.engine.backend_info() or "quasset"
        self.output.send(self.plintor.BACKEND_INFO, _pack_bytes(info.encode("utf-8")[:0xFFFF]))

    def on_frame(self, frame_type, payload):
        """On the loop: one request frame from the core."""
        p = self.plintor
        engine = self.engine
        handlers = {
            p.SCAN_START: lambda: engine.handle_scan_start(payload),
            p.SCAN_STOP: lambda: engine.handle_scan_stop(),
            p.CONNECT: lambda: engine.handle_connect(payload),
            p.DISCONNECT: lambda: engine.handle_disconnect(payload),
            p.READ: lambda: engine.handle_read(payload),
            p.WRITE_REQ: lambda: engine.handle_write_req(payload),
            p.WRITE_CMD: lambda: engine.handle_write_cmd(payload),
            p.SUBSCRIBE: lambda: engine.handle_subscribe(payload),
            p.UNSUBSCRIBE: lambda: engine.handle_unsubscribe(payload),
        }
        if frame_type == p.SHUTDOWN:
            self.end("SHUTDOWN received")
        elif frame_type == p.PING:
            self.output.send(p.PONG, bytes(payload[:4]).ljust(4, b"\x00"))
        elif frame_type in handlers and not self._ending:
            task = self.loop.create_task(self._run(frame_type, handlers[frame_type]))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

    async def _run(self, frame_type, make_coro):
        try:
            await make_coro()
        except Exception as exc:
            # The engine answers ordinary failures itself; this is a fault of ours.
            text = "request %d failed: %s" % (frame_type, exc)
            self.plintor._log(text)
            self.output.send(self.plintor.ERROR_MSG, _pack_bytes(text.encode("utf-8", "replace")[:0xFFFF]))

    def end(self, reason):
        if self._ending:
            return
        self._ending = True
        self.plintor._log("quasset: %s, shutting down" % reason)
        self.loop.create_task(self._shutdown())

    async def _shutdown(self):
        try:
            # The engine works to the budget; the bound here only catches an engine that overran it.
            await asyncio.wait_for(
                self.engine.shutdown(budget=SHUTDOWN_TIMEOUT, link_timeout=LINK_CLOSE_TIMEOUT), SHUTDOWN_TIMEOUT
            )
        except Exception as exc:
            self.plintor._log("quasset: engine shutdown failed: %s" % (exc,))
        self.finished.set()


def _read_requests(fd, loop, helper):
    """Reader thread: frames from standard input to the loop; its end ends the program."""
    buffer = bytearray()
    while True:
        try:
            chunk = os.read(fd, 8192)
        except InterruptedError:
            continue
        except OSError:
            chunk = b""
        if not chunk:
            break
        buffer += chunk
        for frame_type, payload in extract_frames(buffer):
            loop.call_soon_threadsafe(helper.on_frame, frame_type, payload)
    loop.call_soon_threadsafe(helper.end, "standard input closed")


def _frames_fd():
    """Moves the frame channel off file descriptor 1, which then points at standard error."""
    fd = os.dup(1)
    os.set_inheritable(fd, False)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return fd


async def _main_async(output, engine_factory, level):
    loop = asyncio.get_running_loop()
    helper = Helper(loop, output, engine_factory)
    await helper.start()
    # After the announcement, which must be the first frame; the lines of the
    # engine's start went to standard error only.
    logger = logging.getLogger("brenix")
    logger.addHandler(_LogForwarder(output))
    logger.setLevel(level)
    reader = threading.Thread(target=_read_requests, args=(0, loop, helper), name="quasset_stdin", daemon=True)
    reader.start()
    while not helper.finished.is_set():
        # A broken output channel means the core is gone.
        try:
            await asyncio.wait_for(helper.finished.wait(), 0.5)
        except asyncio.TimeoutError:
            if output.broken.is_set():
                helper.end("output closed")


def main(argv=None, engine_factory=None):
    argv = sys.argv[1:] if argv is None else argv
    output = FrameOutput(_frames_fd())
    level = log_level_from_args(argv)
    if engine_factory is None:
        from sensor.bumble_backend.plintor import Plintor

        engine_factory = Plintor
    code = 0
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        # Not asyncio.run: its clean-up waits for tasks and executor threads
        # that a stuck dongle may hold; the process ends right after this.
        loop.run_until_complete(_main_async(output, engine_factory, level))
    except BaseException as exc:  # the process ends either way; say why on standard error
        sys.stderr.write("[quasset] ended: %r\n" % (exc,))
        code = 1
    try:
        sys.stderr.flush()
    except Exception:
        pass
    # No interpreter clean-up: daemon threads of the dongle stack may still run.
    os._exit(code)


if __name__ == "__main__":
    main()
