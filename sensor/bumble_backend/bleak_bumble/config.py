"""Which transport a scanner or client of the bumble backend opens."""
from __future__ import annotations

import enum
from dataclasses import dataclass


class TransportScheme(str, enum.Enum):
    """bumble's transport kinds; the value is the scheme of a transport name."""

    USB = "usb"
    PYUSB = "pyusb"
    TCP_CLIENT = "tcp-client"
    TCP_SERVER = "tcp-server"
    SERIAL = "serial"
    UDP = "udp"
    WS_CLIENT = "ws-client"
    WS_SERVER = "ws-server"
    PTY = "pty"
    FILE = "file"
    VHCI = "vhci"
    HCI_SOCKET = "hci-socket"
    ANDROID_EMULATOR = "android-emulator"
    ANDROID_NETSIM = "android-netsim"
    UNIX = "unix"
    UNIX_CLIENT = "unix-client"
    UNIX_SERVER = "unix-server"

    @classmethod
    def from_string(cls, text: str) -> TransportScheme:
        key = str(text).strip().lower()
        for scheme in cls:
            if scheme.value == key:
                return scheme
        known = ", ".join(s.value for s in cls)
        raise ValueError(f"unknown transport scheme {text!r} (known: {known})")

    def __str__(self) -> str:
        return self.value


@dataclass(frozen=True)
class BumbleTransportCfg:
    """A transport: its scheme and the rest of bumble's transport name.

    The text form, "scheme:args" (or "scheme" alone), is the name bumble opens
    and the key of the shared transport registry.
    """

    scheme: TransportScheme
    args: str | None = None

    def __post_init__(self):
        if not isinstance(self.scheme, TransportScheme):
            object.__setattr__(self, "scheme", TransportScheme.from_string(self.scheme))
        if self.args == "":
            object.__setattr__(self, "args", None)

    @classmethod
    def from_spec(cls, spec: str) -> BumbleTransportCfg:
        scheme, _, rest = str(spec).strip().partition(":")
        return cls(TransportScheme.from_string(scheme), rest or None)

    def __str__(self) -> str:
        return self.scheme.value if self.args is None else f"{self.scheme.value}:{self.args}"
