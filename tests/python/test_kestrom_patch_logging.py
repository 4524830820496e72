"""Log records of bumble, our bleak backend and bleak in the SDK's channels."""
import logging

import pytest
from stack_guard import pristine_stack  # noqa: F401

from sensor.bumble_backend import kestrom
from sensor.bumble_backend._tolvar import Tolvar

SENSOR = "AA:BB:CC:DD:EE:01"
CLIENT_LOGGER = "sensor.bumble_backend.bleak_bumble"
DEBUG, INFO, WARNING, ERROR, CRITICAL = logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR, logging.CRITICAL


@pytest.fixture
def forwarding(pristine_stack, brenix_log, monkeypatch):
    """Both forwarders installed, the source loggers open down to DEBUG, one sensor registered."""
    for name in ("bumble", CLIENT_LOGGER, "bleak"):
        logger = logging.getLogger(name)
        monkeypatch.setattr(logger, "level", 1)
        logger.manager._clear_cache()
    kestrom._patch_bumble_logging()
    kestrom.patch_bleak_scan_logging()
    monkeypatch.setattr(Tolvar, "_profiles", {SENSOR})
    monkeypatch.setattr(Tolvar, "_debug_enabled", False)
    yield brenix_log
    logging.Logger.manager._clear_cache()


def sdk_handlers(name):
    return [
        h
        for h in logging.getLogger(name).handlers
        if getattr(h, "_is_bumble_to_sdk_handler", False) or getattr(h, "_is_bleak_scan_sdk_handler", False)
    ]


def test_each_logger_gets_one_handler_however_often_installed(pristine_stack):
    marked = logging.Handler()
    marked._is_bumble_to_sdk_handler = True
    logging.getLogger(CLIENT_LOGGER).addHandler(marked)
    for _ in range(2):
        kestrom._patch_bumble_logging()
        kestrom.patch_bleak_scan_logging()
    assert len(sdk_handlers("bumble")) == 1
    assert sdk_handlers(CLIENT_LOGGER) == [marked]
    assert len(sdk_handlers("bleak")) == 1


# (logger, level, message, lines written: (level, text))
ROUTES = [
    # A sensor named in another case and with hyphens: its own log, the logger as tag.
    (
        "bumble.device",
        WARNING,
        "link to aa-bb-cc-dd-ee-01 lost",
        [(WARNING, f"[bumble.device:{SENSOR}] link to aa-bb-cc-dd-ee-01 lost")],
    ),
    ("bumble.host", CRITICAL, f"{SENSOR} dead", [(ERROR, f"[bumble.host:{SENSOR}] {SENSOR} dead")]),
    ("bleak.backends.x", CRITICAL, f"{SENSOR} dead", [(CRITICAL, f"[bleak.backends.x:{SENSOR}] {SENSOR} dead")]),
    # DEBUG passes although the SDK's debug switch is off.
    ("bumble.l2cap", DEBUG, "frame", [(DEBUG, "[bumble.l2cap] frame")]),
    ("bumble.l2cap", 5, "frame", [(DEBUG, "[bumble.l2cap] frame")]),
    (CLIENT_LOGGER + ".client", 25, "between", [(INFO, f"[{CLIENT_LOGGER}.client] between")]),
    # Scan records name many devices: controller log at INFO, whatever their level.
    ("bumble.device", ERROR, f"ADVERTISING from {SENSOR} broken", [(INFO, f"[bumble.device] ADVERTISING from {SENSOR} broken")]),
    (CLIENT_LOGGER + ".scanner", WARNING, "late", [(INFO, f"[{CLIENT_LOGGER}.scanner] late")]),
    ("bleak.backends.scanner", DEBUG, "report", [(INFO, "[bleak.backends.scanner] report")]),
    # Naming nobody: the host stack's record goes to the controller, bleak's nowhere.
    ("bumble.host", INFO, "reset done", [(INFO, "[bumble.host] reset done")]),
    ("bleak.backends.x", ERROR, "reset done", []),
]


@pytest.mark.parametrize("name, level, message, lines", ROUTES)
def test_records_reach_the_sensor_they_name_or_the_controller(forwarding, name, level, message, lines):
    logging.getLogger(name).log(level, message)
    assert forwarding == lines


@pytest.mark.parametrize("name", ["bumble", "bleak"])
def test_a_record_that_cannot_be_formatted_is_dropped_quietly(forwarding, name, capsys):
    record = logging.LogRecord(name + ".x", WARNING, __file__, 1, "value %d of %s", ("not a number",), None)
    [handler] = sdk_handlers(name)
    handler.handle(record)  # the test run's own handlers would complain about the record
    assert forwarding == []
    assert capsys.readouterr().err == ""


def test_a_record_with_a_traceback_carries_it(forwarding):
    try:
        raise ValueError("bad frame")
    except ValueError:
        logging.getLogger("bumble.hci").exception("decode failed")
    [(level, text)] = forwarding
    assert level == ERROR and text.startswith("[bumble.hci] decode failed\nTraceback")
    assert text.endswith("ValueError: bad frame")


def test_a_registered_address_of_separators_only_lets_bleak_records_through(forwarding, monkeypatch):
    monkeypatch.setattr(Tolvar, "_profiles", {"::"})
    logging.getLogger("bleak.backends.x").warning("something")
    assert forwarding == [(WARNING, "[bleak.backends.x] something")]


def test_the_scan_test_looks_at_logger_name_and_message():
    def record(name, msg, args=()):
        return logging.LogRecord(name, INFO, __file__, 1, msg, args, None)

    assert kestrom._record_scan_related(record("bumble.device", "Service DISCOVERY done"))
    assert kestrom._record_scan_related(record("x.scanner", "anything"))
    assert not kestrom._record_scan_related(record("bumble.host", "connected"))
    assert not kestrom._record_scan_related(record("bumble.device", "scan %d", ("x",)))
