"""The virtual sensor firmware, loaded from its C library (``sensor_sim_c``).

The firmware model lives in C++ (src/sim); this module only binds its C
interface with ctypes, so a Python peripheral serves the very same device as
the simulated radio does.

Library lookup, first hit wins: the ``path`` argument, the environment
variable ``SENSOR_SIM_C_LIB`` (a file), then ``libsensor_sim_c.so`` under the
build folder named by ``SENSOR_BUILD_DIR`` (default: ``build`` at the top of
the source tree).

Threads: every call may come from any thread (the C interface locks).
"""
from __future__ import annotations

import ctypes
import os
import threading
from dataclasses import dataclass
from pathlib import Path

LIBRARY_NAME = "libsensor_sim_c.so"

CHAR_COMMAND = 0
CHAR_DATA = 1
EMIT_NOTIFY = 0
EMIT_LINK_DROP = 1
UUID_SERVICE = 0
UUID_COMMAND = 1
UUID_DATA = 2
UUID_SCAN_SERVICE = 3
TEXT_MODEL_NUMBER = 0
TEXT_SERIAL_NUMBER = 1
TEXT_FIRMWARE_REVISION = 2
TEXT_MANUFACTURER = 3


class FirmwareLibraryError(RuntimeError):
    """The firmware library cannot be found or loaded."""


@dataclass(frozen=True)
class Emission:
    kind: int  # EMIT_NOTIFY or EMIT_LINK_DROP
    characteristic: int  # CHAR_COMMAND or CHAR_DATA
    time_us: int
    data: bytes


_lock = threading.Lock()
_library: ctypes.CDLL | None = None


def _source_root() -> Path:
    return Path(__file__).resolve().parents[2]


def find_library() -> Path:
    explicit = os.environ.get("SENSOR_SIM_C_LIB", "").strip()
    if explicit:
        path = Path(explicit)
        if not path.is_file():
            raise FirmwareLibraryError(f"SENSOR_SIM_C_LIB names no file: {explicit}")
        return path
    build = Path(os.environ.get("SENSOR_BUILD_DIR", "").strip() or _source_root() / "build")
    for candidate in (build / "src" / "sim" / LIBRARY_NAME, build / LIBRARY_NAME):
        if candidate.is_file():
            return candidate
    found = sorted(build.rglob(LIBRARY_NAME)) if build.is_dir() else []
    if not found:
        raise FirmwareLibraryError(
            f"{LIBRARY_NAME} not found under {build}; build the project first "
            "or set SENSOR_BUILD_DIR / SENSOR_SIM_C_LIB"
        )
    return found[0]


def _bind(lib: ctypes.CDLL) -> None:
    p = ctypes.c_void_p
    u8p = ctypes.POINTER(ctypes.c_uint8)
    size_t = ctypes.c_size_t
    sigs = {
        "sim_sensor_create": (p, [ctypes.c_char_p, ctypes.c_uint64]),
        "sim_sensor_destroy": (None, [p]),
        "sim_sensor_model_keys": (ctypes.c_char_p, []),
        "sim_sensor_name": (ctypes.c_char_p, [p]),
        "sim_sensor_uuid": (ctypes.c_char_p, [p, ctypes.c_int]),
        "sim_sensor_text": (ctypes.c_char_p, [p, ctypes.c_int]),
        "sim_sensor_battery": (ctypes.c_int, [p]),
        "sim_sensor_set_connected": (None, [p, ctypes.c_int]),
        "sim_sensor_drop_link": (None, [p]),
        "sim_sensor_write": (ctypes.c_int, [p, ctypes.c_int, u8p, size_t]),
        "sim_sensor_subscribe": (ctypes.c_int, [p, ctypes.c_int, ctypes.c_int]),
        "sim_sensor_step_us": (None, [p, ctypes.c_uint64]),
        "sim_sensor_now_us": (ctypes.c_uint64, [p]),
        "sim_sensor_next_emission": (
            ctypes.c_int,
            [p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
             ctypes.POINTER(ctypes.c_uint64), u8p, size_t, ctypes.POINTER(size_t)],
        ),
        "sim_sensor_set_knob": (ctypes.c_int, [p, ctypes.c_char_p, ctypes.c_double]),
        "sim_sensor_knob_names": (ctypes.c_char_p, []),
        "sim_sensor_set_command_reply": (
            ctypes.c_int,
            [p, ctypes.c_uint8, ctypes.c_int, ctypes.c_uint32, ctypes.c_int, ctypes.c_int,
             ctypes.c_int, ctypes.c_int, ctypes.c_uint32, ctypes.c_int],
        ),
        "sim_sensor_clear_command_replies": (None, [p]),
        "sim_sensor_command_count": (size_t, [p]),
        "sim_sensor_command_at": (ctypes.c_int, [p, size_t, u8p, size_t, ctypes.POINTER(size_t)]),
    }
    for name, (restype, argtypes) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


def load_library(path: str | os.PathLike | None = None) -> ctypes.CDLL:
    """The bound library; loaded once per process unless ``path`` is given."""
    global _library
    if path is not None:
        lib = ctypes.CDLL(str(Path(path).resolve()))
        _bind(lib)
        return lib
    with _lock:
        if _library is None:
            try:
                lib = ctypes.CDLL(str(find_library().resolve()))
            except OSError as error:
                raise FirmwareLibraryError(f"cannot load the firmware library: {error}") from error
            _bind(lib)
            _library = lib
        return _library


def _text(raw: bytes | None) -> str | None:
    return None if raw is None else raw.decode("utf-8")


def model_keys(library: ctypes.CDLL | None = None) -> list[str]:
    lib = library or load_library()
    return [k for k in _text(lib.sim_sensor_model_keys()).split("\n") if k]


class SimFirmware:
    """One virtual sensor's firmware: link, GATT writes, clock and emissions."""

    def __init__(self, model_key: str, seed: int = 1, library: ctypes.CDLL | None = None):
        self._lib = library or load_library()
        handle = self._lib.sim_sensor_create(model_key.encode("utf-8"), seed)
        if not handle:
            raise ValueError(f"unknown sensor model {model_key!r}; known: {', '.join(model_keys(self._lib))}")
        self._handle = ctypes.c_void_p(handle)
        self.model_key = model_key
        self._buffer = (ctypes.c_uint8 * 1024)()

    def close(self) -> None:
        if self._handle:
            self._lib.sim_sensor_destroy(self._handle)
            self._handle = None

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def _h(self) -> ctypes.c_void_p:
        if not self._handle:
            raise RuntimeError("firmware closed")
        return self._handle

    # Identity
    @property
    def name(self) -> str:
        return _text(self._lib.sim_sensor_name(self._h()))

    def uuid(self, which: int) -> str:
        return _text(self._lib.sim_sensor_uuid(self._h(), which))

    def text(self, which: int) -> str:
        return _text(self._lib.sim_sensor_text(self._h(), which))

    @property
    def battery(self) -> int:
        return self._lib.sim_sensor_battery(self._h())

    # Link and GATT
    def set_connected(self, connected: bool) -> None:
        self._lib.sim_sensor_set_connected(self._h(), 1 if connected else 0)

    def drop_link(self) -> None:
        self._lib.sim_sensor_drop_link(self._h())

    def write(self, characteristic: int, data: bytes) -> None:
        data = bytes(data)
        buf = (ctypes.c_uint8 * len(data)).from_buffer_copy(data) if data else None
        if self._lib.sim_sensor_write(self._h(), characteristic, buf, len(data)) != 0:
            raise ValueError(f"firmware refused a write to characteristic {characteristic}")

    def subscribe(self, characteristic: int, on: bool) -> None:
        if self._lib.sim_sensor_subscribe(self._h(), characteristic, 1 if on else 0) != 0:
            raise ValueError(f"firmware refused a subscription change of characteristic {characteristic}")

    # Clock
    def step_us(self, us: int) -> None:
        self._lib.sim_sensor_step_us(self._h(), max(0, int(us)))

    @property
    def now_us(self) -> int:
        return self._lib.sim_sensor_now_us(self._h())

    def next_emission(self) -> Emission | None:
        kind = ctypes.c_int()
        char = ctypes.c_int()
        time_us = ctypes.c_uint64()
        size = ctypes.c_size_t()
        while True:
            rc = self._lib.sim_sensor_next_emission(
                self._h(), ctypes.byref(kind), ctypes.byref(char), ctypes.byref(time_us),
                self._buffer, len(self._buffer), ctypes.byref(size))
            if rc == 0:
                return None
            if rc > 0:
                return Emission(kind.value, char.value, time_us.value, bytes(self._buffer[: size.value]))
            self._buffer = (ctypes.c_uint8 * (-rc))()

    def drain(self) -> list[Emission]:
        out = []
        while (e := self.next_emission()) is not None:
            out.append(e)
        return out

    # Knobs and observation
    def set_knob(self, name: str, value: float) -> None:
        if self._lib.sim_sensor_set_knob(self._h(), name.encode("utf-8"), float(value)) != 0:
            raise KeyError(f"unknown firmware knob {name!r}")

    def set_command_reply(self, code: int, *, status: int = -1, delay_ms: int = 0, no_reply: bool = False,
                          echo_code: int = -1, length_delta: int = 0, parts: int = 1, part_gap_ms: int = 0,
                          times: int = -1) -> None:
        rc = self._lib.sim_sensor_set_command_reply(self._h(), code, status, delay_ms, 1 if no_reply else 0,
                                                    echo_code, length_delta, parts, part_gap_ms, times)
        if rc != 0:
            raise ValueError(f"firmware refused the reply behaviour of command 0x{code:02X}")

    def commands(self) -> list[bytes]:
        """Every command-characteristic write the firmware received, in order."""
        out = []
        size = ctypes.c_size_t()
        for i in range(self._lib.sim_sensor_command_count(self._h())):
            while True:
                rc = self._lib.sim_sensor_command_at(self._h(), i, self._buffer, len(self._buffer), ctypes.byref(size))
                if rc >= 0:
                    break
                self._buffer = (ctypes.c_uint8 * (-rc))()
            if rc == 1:
                out.append(bytes(self._buffer[: size.value]))
        return out
