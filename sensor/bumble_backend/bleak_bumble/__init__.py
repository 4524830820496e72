"""bleak backends on bumble: scan and connect through a USB dongle (or any
bumble transport) with bumble's host stack in this process.

Names: ``BleakScannerBumble`` and ``BleakClientBumble`` (pass them to bleak's
``BleakScanner``/``BleakClient`` as ``backend`` with ``cfg`` and
``host_mode``), ``BumbleTransportCfg`` and ``TransportScheme`` (which
transport), and ``transports``, the open transports by transport text.
"""
from .config import BumbleTransportCfg, TransportScheme
from .transport_cache import transports
from .scanner import BleakScannerBumble, BumbleBLEDevice
from .client import BleakClientBumble, LinkView

__all__ = [
    "BleakClientBumble",
    "BleakScannerBumble",
    "BumbleBLEDevice",
    "BumbleTransportCfg",
    "LinkView",
    "TransportScheme",
    "transports",
]
