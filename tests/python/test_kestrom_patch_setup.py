"""The set-up of the stack adjustments over the installed bumble and our bleak
backend: order, markers, and what a failing step leaves behind."""
import logging
import sys

from bumble.device import ConnectionParametersPreferences
from bumble.gatt_client import Client
from bumble.host import Host
from bumble.l2cap import ChannelManager
from bumble.transport.usb import UsbTransport
from stack_guard import pristine_stack  # noqa: F401

from sensor.bumble_backend import kestrom
from sensor.bumble_backend.bleak_bumble import BleakClientBumble, BleakScannerBumble

WARNING = logging.WARNING

# Marker of each step, in the order the steps run.
MARKERS = [
    (Host, "_trivox_reset_patched"),
    (BleakClientBumble, "_trivox_mtu_patched"),
    ("bumble.transport.usb", "_trivox_spec_patched"),
    (UsbTransport, "_trivox_close_patched"),
    (BleakScannerBumble, "_trivox_reuse_patched"),
    (ChannelManager, "_trivox_param_update_patched"),
    (Client, "_trivox_gatt_log_patched"),
    (BleakClientBumble, "_trivox_sync_gate_patched"),
    (BleakClientBumble, "_trivox_precise_ts_patched"),
]


def applied():
    """Which of the first nine steps carry their marker, and whether the log forwarding is in place."""
    marks = []
    for target, marker in MARKERS:
        if isinstance(target, str):
            target = sys.modules[target]
        marks.append(bool(getattr(target, marker, False)))
    forwarding = any(getattr(h, "_is_bumble_to_sdk_handler", False) for h in logging.getLogger("bumble").handlers)
    return marks + [forwarding]


def test_all_ten_steps_apply_once(pristine_stack, brenix_log):
    kestrom._apply_bumble_patches()
    assert applied() == [True] * 10
    connect = BleakClientBumble.connect
    kestrom._apply_bumble_patches()
    assert BleakClientBumble.connect is connect
    assert brenix_log == []


def test_a_failing_third_step_keeps_the_first_two_and_skips_the_rest_for_good(pristine_stack, brenix_log, monkeypatch):
    usb_module = sys.modules["bumble.transport.usb"]
    monkeypatch.setitem(sys.modules, "bumble.transport.usb", None)
    kestrom._apply_bumble_patches()
    sys.modules["bumble.transport.usb"] = usb_module  # back, but the set-up does not run again
    kestrom._apply_bumble_patches()

    assert applied() == [True, True] + [False] * 8
    [(level, text)] = brenix_log
    assert level == WARNING and text.startswith("[Kestrom] bumble patches failed: ")
    assert "bumble.transport.usb" in text


def test_a_missing_member_is_named_and_its_step_changes_nothing(pristine_stack, brenix_log, monkeypatch):
    monkeypatch.delattr(BleakClientBumble, "get_services")
    connect = BleakClientBumble.connect
    kestrom._apply_bumble_patches()
    assert brenix_log == [
        (
            WARNING,
            "[Kestrom] bumble patches failed: "
            "sensor.bumble_backend.bleak_bumble.client.BleakClientBumble has no attribute 'get_services'",
        )
    ]
    assert BleakClientBumble.connect is connect
    assert applied() == [True] + [False] * 9


def test_a_step_whose_marker_is_set_changes_nothing_and_the_next_ones_run(pristine_stack):
    ChannelManager._trivox_param_update_patched = True
    default, handler = ConnectionParametersPreferences.default, ChannelManager.on_l2cap_connection_parameter_update_request
    kestrom._apply_bumble_patches()
    assert ConnectionParametersPreferences.default is default
    assert ChannelManager.on_l2cap_connection_parameter_update_request is handler
    assert applied() == [True] * 10


def test_without_bumble_the_first_step_fails_and_nothing_is_installed(pristine_stack, brenix_log):
    loaded = {name: module for name, module in sys.modules.items() if name.split(".")[0] == "bumble"}
    try:
        sys.modules.update(dict.fromkeys(loaded))  # as if it were not installed
        kestrom._apply_bumble_patches()
    finally:
        sys.modules.update(loaded)
    assert applied() == [False] * 10
    [(level, text)] = brenix_log
    assert level == WARNING and text.startswith("[Kestrom] bumble patches failed: ")
