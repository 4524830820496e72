import os
import sys

# Project root on the path, so tests import the `sensor` package from the tree.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import logging
import types

import pytest


class LogLines(list):
    """(level, text) of every line logged on the runtime logger "brenix";
    the records themselves in `records`."""

    def __init__(self):
        super().__init__()
        self.records = []

    def texts(self, level=None):
        return [text for lvl, text in self if level is None or lvl == level]


@pytest.fixture
def brenix_log():
    lines = LogLines()

    class Collect(logging.Handler):
        def emit(self, record):
            lines.records.append(record)
            lines.append((record.levelno, record.getMessage()))

    logger = logging.getLogger("brenix")
    handler = Collect(level=logging.NOTSET)
    saved_level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield lines
    logger.removeHandler(handler)
    logger.setLevel(saved_level)


@pytest.fixture
def fake_usb1(monkeypatch):
    """The fake `usb1` (tests/python/fakes/usb1.py) in place of the real one,
    and a `libusb_package` that ships no library, so no real libusb is touched."""
    from fakes.usb1 import make_usb1

    usb = make_usb1()
    monkeypatch.setitem(sys.modules, "usb1", usb)
    package = types.ModuleType("libusb_package")
    package.get_library_path = lambda: None
    monkeypatch.setitem(sys.modules, "libusb_package", package)
    return usb


@pytest.fixture
def stub_bleak_bumble(monkeypatch):
    """A stand-in for our bleak backend package: only the names the pool reads."""

    class TransportScheme:
        @staticmethod
        def from_string(text):
            return ("scheme", text)

    class BumbleTransportCfg:
        def __init__(self, scheme, args):
            self.scheme, self.args = scheme, args

    package = types.ModuleType("sensor.bumble_backend.bleak_bumble")
    package.__path__ = []
    package.TransportScheme, package.BumbleTransportCfg = TransportScheme, BumbleTransportCfg
    scanner = types.ModuleType("sensor.bumble_backend.bleak_bumble.scanner")
    scanner.BleakScannerBumble = type("BleakScannerBumble", (), {})
    client = types.ModuleType("sensor.bumble_backend.bleak_bumble.client")
    client.BleakClientBumble = type("BleakClientBumble", (), {})
    package.scanner, package.client = scanner, client
    for module in (package, scanner, client):
        monkeypatch.setitem(sys.modules, module.__name__, module)
    return package
