"""Test support for the stack adjustments: they change bumble's and our bleak
backend's classes for the whole process, so every test that applies one runs
under `pristine_stack`, which puts each touched attribute and log handler back.

Also: a host and a device on a bumble virtual controller, with a spy on the
HCI commands the host sends to its controller.
"""
import importlib
import logging

import pytest

from sensor.bumble_backend import kestrom

_MISSING = object()

# (module, attribute path of the object or "" for the module, names it may lose or gain)
_TARGETS = [
    ("bumble.host", "Host", ("reset", "send_sync_command", "_trivox_reset_patched")),
    ("bumble.transport.usb", "", ("open_usb_transport", "_trivox_spec_patched")),
    ("bumble.transport.usb", "UsbTransport", ("close", "_trivox_close_patched")),
    ("bumble.device", "ConnectionParametersPreferences", ("default",)),
    (
        "bumble.l2cap",
        "ChannelManager",
        ("on_l2cap_connection_parameter_update_request", "_trivox_param_update_patched"),
    ),
    (
        "bumble.gatt_client",
        "Client",
        ("on_att_handle_value_notification", "on_att_handle_value_indication", "_trivox_gatt_log_patched"),
    ),
    (
        "sensor.bumble_backend.bleak_bumble.client",
        "BleakClientBumble",
        (
            "connect",
            "on_connection",
            "on_disconnection",
            "get_services",
            "_close_transport",
            "_exchange_mtu",
            "write_gatt_char",
            "start_notify",
            "stop_notify",
            "_trivox_gated_write",
            "_BleakClientBumble__notify_handler",
            "_trivox_mtu_patched",
            "_trivox_sync_gate_patched",
            "_trivox_precise_ts_patched",
        ),
    ),
    ("sensor.bumble_backend.bleak_bumble.scanner", "BleakScannerBumble", ("start", "stop", "_trivox_reuse_patched")),
]
_LOGGERS = ("bumble", "sensor.bumble_backend.bleak_bumble", "bleak")


def _resolve(module_name, path):
    try:
        target = importlib.import_module(module_name)
    except ImportError:
        return None
    for part in filter(None, path.split(".")):
        target = getattr(target, part)
    return target


@pytest.fixture
def pristine_stack(monkeypatch):
    """Lets a test apply the adjustments; afterwards bumble and our bleak backend are as before."""
    saved = []
    for module_name, path, names in _TARGETS:
        target = _resolve(module_name, path)
        if target is not None:
            saved.append((target, {name: vars(target).get(name, _MISSING) for name in names}))
    handlers = {name: list(logging.getLogger(name).handlers) for name in _LOGGERS}
    monkeypatch.setattr(kestrom, "_patches_applied", False)
    yield
    for target, values in saved:
        for name, value in values.items():
            if value is _MISSING:
                if name in vars(target):
                    delattr(target, name)
            else:
                setattr(target, name, value)
    for name, kept in handlers.items():
        logging.getLogger(name).handlers[:] = kept


class CommandSpy:
    """Sink between a host and its virtual controller that records each HCI command's op code."""

    def __init__(self, sink):
        self.sink = sink
        self.loop = getattr(sink, "loop", None)
        self.op_codes = []

    def on_packet(self, packet):
        packet = bytes(packet)
        if packet and packet[0] == 0x01:  # HCI command packet
            self.op_codes.append(int.from_bytes(packet[1:3], "little"))
        self.sink.on_packet(packet)


def make_device(link, name, address, supported_commands=()):
    """A bumble device on a new virtual controller of `link`; its host's
    commands pass a `CommandSpy` (device.spy). `supported_commands`: op codes
    the controller claims besides its own."""
    from bumble.controller import Controller
    from bumble.device import Device
    from bumble.hci import Address
    from bumble.host import Host
    from bumble.transport.common import AsyncPipeSink

    controller = Controller(name, link=link, public_address=address)
    if supported_commands:
        controller.supported_commands = set(controller.supported_commands) | set(supported_commands)
    spy = CommandSpy(AsyncPipeSink(controller))
    host = Host(controller, spy)
    device = Device(name=name, address=Address(address), host=host)
    device.spy = spy
    return device
