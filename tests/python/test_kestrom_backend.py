"""Backend resolution: the environment, the dongle stack's presence and the
detected dongles decide between the operating system's stack and a pool."""
import importlib
import logging
import sys

import pytest

from sensor.bumble_backend import kestrom

INFO, WARNING = logging.INFO, logging.WARNING
A, B, C = "usb:1-1", "usb:1-2", "usb:2-1"


@pytest.fixture
def world(monkeypatch, stub_bleak_bumble):
    """Controls the environment and the detected dongles; records detection and set-up calls."""

    class World:
        detected = []
        detections = 0
        patch_runs = 0

        def env(self, backend=None, transport=None):
            for name, value in ((kestrom._BACKEND_ENV, backend), (kestrom._TRANSPORT_ENV, transport)):
                if value is None:
                    monkeypatch.delenv(name, raising=False)
                else:
                    monkeypatch.setenv(name, value)

        def missing(self, module):
            monkeypatch.setitem(sys.modules, module, None)
            with pytest.raises(ImportError) as failure:
                importlib.import_module(module)
            return str(failure.value)

    world = World()

    def detect():
        world.detections += 1
        return list(world.detected)

    def patch():
        world.patch_runs += 1

    monkeypatch.setattr(kestrom, "detect_usb_dongle_specs", detect)
    monkeypatch.setattr(kestrom, "_apply_bumble_patches", patch)
    world.env()
    return world


def use(specs):
    return f"[Kestrom] Use bleak_bumble backend, transports={specs}"


ENVIRONMENT = [
    # (TRIVOX_BLE_BACKEND, TRIVOX_BUMBLE_TRANSPORT, detected, pool or None, lines, detection ran)
    (" BLEAK ", None, [A], None, [], False),
    ("bleak", "usb:1-1", [A], None, [], False),
    (None, None, [A], [A], [(INFO, use("['usb:1-1']"))], True),
    ("", None, [], None, [(WARNING, "[Kestrom] No USB Bluetooth dongle detected, use native bleak")], True),
    (" Bumble ", None, [B], [B], [(INFO, use("['usb:1-2']"))], True),
    ("bumble", None, [], None, [(WARNING, "[Kestrom] No USB Bluetooth dongle detected, use native bleak")], True),
    # The core's own values mean here what they mean there.
    ("WinRT", None, [A], None, [], False),
    ("dongle", None, [A], [A], [(INFO, use("['usb:1-1']"))], True),
    (" DONGLE ", "tcp-client:127.0.0.1:9000", [A], ["tcp-client:127.0.0.1:9000"],
     [(INFO, use("['tcp-client:127.0.0.1:9000']"))], False),
    ("Auto", None, [B], [B], [(INFO, use("['usb:1-2']"))], True),
    (
        "dongles",
        None,
        [A],
        [A],
        [(WARNING, "[Kestrom] Unknown TRIVOX_BLE_BACKEND=dongles, fallback to auto"), (INFO, use("['usb:1-1']"))],
        True,
    ),
    (
        None,
        "  tcp-client:127.0.0.1:9000  ",
        [A],
        ["tcp-client:127.0.0.1:9000"],
        [(INFO, use("['tcp-client:127.0.0.1:9000']"))],
        False,
    ),
    (None, "USB:10D7:B012#1", [], ["USB:10D7:B012#1"], [(INFO, use("['USB:10D7:B012#1']"))], False),
    # Commas belong to a spec; only ";" separates dongles.
    (None, "serial:/dev/ttyUSB0,1000000", [A], ["serial:/dev/ttyUSB0,1000000"],
     [(INFO, use("['serial:/dev/ttyUSB0,1000000']"))], False),
    (
        None,
        " tcp-client:127.0.0.1:9000 ;tcp-client:127.0.0.1:9001; ",
        [A],
        ["tcp-client:127.0.0.1:9000", "tcp-client:127.0.0.1:9001"],
        [(INFO, use("['tcp-client:127.0.0.1:9000', 'tcp-client:127.0.0.1:9001']"))],
        False,
    ),
    (
        None,
        "usb:0;usb:1;usb:2",
        [],
        ["usb:0", "usb:1"],
        [
            (INFO, use("['usb:0', 'usb:1', 'usb:2']")),
            (INFO, "[Kestrom] Dongle pool capped at 2: ['usb:0', 'usb:1', 'usb:2'] -> ['usb:0', 'usb:1']"),
        ],
        False,
    ),
    (None, " ; ", [A], None, [(WARNING, "[Kestrom] No USB Bluetooth dongle detected, use native bleak")], False),
    (None, " \t ", [C], [C], [(INFO, use("['usb:2-1']"))], True),
    (
        None,
        None,
        [A, B, C],
        [A, B],
        [
            (INFO, use("['usb:1-1', 'usb:1-2', 'usb:2-1']")),
            (INFO, "[Kestrom] Dongle pool capped at 2: ['usb:1-1', 'usb:1-2', 'usb:2-1'] -> ['usb:1-1', 'usb:1-2']"),
        ],
        True,
    ),
]


@pytest.mark.parametrize("backend, transport, detected, pool, lines, detection_ran", ENVIRONMENT)
def test_environment_decides(world, brenix_log, backend, transport, detected, pool, lines, detection_ran):
    world.env(backend, transport)
    world.detected = detected

    result = kestrom.resolve_bumble_backend()

    if pool is None:
        assert result is None
        assert world.patch_runs == 0
    else:
        assert isinstance(result, kestrom.BumbleBackend)
        assert result.transport_specs == pool
        assert world.patch_runs == 1
    assert brenix_log == lines
    assert world.detections == (1 if detection_ran else 0)


@pytest.mark.parametrize("module", ["bumble", "sensor.bumble_backend.bleak_bumble"])
def test_without_the_dongle_stack_the_system_stack_is_used(world, brenix_log, module):
    reason = world.missing(module)
    world.env(backend="bumble", transport="usb:1-1")

    assert kestrom.resolve_bumble_backend() is None
    assert kestrom.create_runtime_backend([A]) is None

    assert brenix_log.texts() == [
        "[Kestrom] bleak_bumble/bumble not installed, use native bleak: " + reason,
        "[Kestrom] bleak_bumble/bumble not installed, cannot switch backend: " + reason,
    ]
    assert (world.patch_runs, world.detections) == (0, 0)


@pytest.mark.parametrize(
    "specs, pool, lines",
    [
        ([], [], ["[Kestrom] Hotplug: switch to bleak_bumble backend, transports=[]"]),
        ([C, A], [C, A], ["[Kestrom] Hotplug: switch to bleak_bumble backend, transports=['usb:2-1', 'usb:1-1']"]),
        (
            [A, B, C],
            [A, B],
            [
                "[Kestrom] Hotplug: switch to bleak_bumble backend, transports=['usb:1-1', 'usb:1-2', 'usb:2-1']",
                "[Kestrom] Dongle pool capped at 2: ['usb:1-1', 'usb:1-2', 'usb:2-1'] -> ['usb:1-1', 'usb:1-2']",
            ],
        ),
    ],
)
def test_runtime_switch_makes_a_pool_for_the_reported_dongles(world, brenix_log, specs, pool, lines):
    world.env(backend="bleak", transport="tcp-client:127.0.0.1:1")  # read by the caller, not here

    backend = kestrom.create_runtime_backend(specs)

    assert backend.transport_specs == pool
    assert brenix_log.texts() == lines
    assert (world.patch_runs, world.detections) == (1, 0)


def test_other_failures_of_resolution_reach_the_caller(world, monkeypatch):
    def broken():
        raise RuntimeError("bad detection")

    monkeypatch.setattr(kestrom, "detect_usb_dongle_specs", broken)
    with pytest.raises(RuntimeError, match="bad detection"):
        kestrom.resolve_bumble_backend()


def test_stack_adjustments_run_once_and_a_failure_is_a_warning(monkeypatch, brenix_log):
    ran = []

    def ok():
        ran.append("ok")

    def failing():
        ran.append("failing")
        raise AttributeError("no attribute 'reset'")

    def never():
        ran.append("never")

    monkeypatch.setattr(kestrom, "_patches_applied", False)
    monkeypatch.setattr(kestrom, "_PATCH_STEPS", (ok, failing, never))

    kestrom._apply_bumble_patches()
    kestrom._apply_bumble_patches()

    assert ran == ["ok", "failing"]
    assert kestrom._patches_applied is True
    assert brenix_log == [(WARNING, "[Kestrom] bumble patches failed: no attribute 'reset'")]
