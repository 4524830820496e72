"""USB dongle detection over the fake usb1: which devices count, how slots name
them, what failures answer, and that nothing is left open."""
import logging
import sys

import pytest

from fakes.usb1 import HCI, FakeDevice, USBErrorAccess, USBErrorIO, USBErrorNotSupported
from sensor.bumble_backend import kestrom

INFO, WARNING = logging.INFO, logging.WARNING
VENDOR_SPECIFIC = (0xFF, 0x00, 0x00)
PER_INTERFACE = (0x00, 0x00, 0x00)
MISC = (0xEF, 0x02, 0x01)
UNKNOWN = (0x1234, 0x5678)


@pytest.fixture
def linux(monkeypatch):
    monkeypatch.setattr(sys, "platform", "linux")


def detect(**kwargs):
    return kestrom.detect_usb_dongle_specs(with_topology=True, **kwargs)


def assert_nothing_left_open(usb):
    assert usb.bus.open_contexts() == []
    for device in usb.bus.devices:
        assert device.handles_closed == (device.open_attempts if device.open_error is None else 0)


# (device factory, expected spec or None, whether it may be opened)
CLASSIFICATION = {
    "hci dongle": (lambda: FakeDevice(*UNKNOWN, ports=(4,)), "usb:1-4", True),
    "excluded vendor, although HCI": (lambda: FakeDevice(0x0BDA, 0x8771, device_class=HCI), None, False),
    "excluded model": (lambda: FakeDevice(0x2B89, 0x6272), None, False),
    "excluded model of a known vendor": (lambda: FakeDevice(0x0B05, 0x190E), None, False),
    "known model, vendor class": (lambda: FakeDevice(0x33FA, 0x0010, ports=(3, 2), device_class=VENDOR_SPECIFIC), "usb:1-3.2!", True),
    "known model, HCI setting under class 0": (
        lambda: FakeDevice(0x33FA, 0x0010, device_class=PER_INTERFACE, interfaces=[[VENDOR_SPECIFIC], [VENDOR_SPECIFIC, HCI]]),
        "usb:1-1",
        True,
    ),
    "unknown model, HCI setting under class 0": (
        lambda: FakeDevice(*UNKNOWN, device_class=PER_INTERFACE, interfaces=[[(0x03, 0, 0)], [(0xE0, 0x01, 0x02), HCI]]),
        "usb:1-1",
        True,
    ),
    "unknown model, no HCI setting under class 0": (
        lambda: FakeDevice(*UNKNOWN, device_class=PER_INTERFACE, interfaces=[[(0xE0, 0x01, 0x02)]]),
        None,
        False,
    ),
    "unknown model, class 0xEF is never searched": (
        lambda: FakeDevice(*UNKNOWN, device_class=MISC, interfaces=[[HCI]]),
        None,
        False,
    ),
    "unknown model, unreadable descriptors": (lambda: FakeDevice(*UNKNOWN, descriptor_error=USBErrorIO()), None, False),
    "known model, unreadable descriptors": (lambda: FakeDevice(0x10D7, 0xB012, descriptor_error=USBErrorIO()), "usb:1-1!", True),
}


@pytest.mark.parametrize("name", CLASSIFICATION)
def test_which_devices_are_dongles(fake_usb1, linux, brenix_log, name):
    make, expected, may_open = CLASSIFICATION[name]
    device = fake_usb1.bus.attach(make())

    specs, topology = detect()

    assert specs == ([expected] if expected else [])
    assert list(topology) == specs
    assert device.open_attempts == (1 if may_open else 0)
    assert device.closed == 1
    if name.endswith("never searched"):
        assert device.configurations_read == 0
    assert brenix_log == []
    assert_nothing_left_open(fake_usb1)


@pytest.mark.parametrize(
    "platform, open_error, reported, opened",
    [
        ("linux", None, True, True),
        ("linux", USBErrorAccess(), False, True),
        ("win32", USBErrorAccess(), True, True),
        ("linux", USBErrorNotSupported(), False, True),
        ("win32", USBErrorNotSupported(), False, True),
        ("darwin", USBErrorNotSupported(), True, False),
    ],
)
def test_a_dongle_counts_only_when_its_driver_lets_us_open_it(
    fake_usb1, monkeypatch, brenix_log, platform, open_error, reported, opened
):
    monkeypatch.setattr(sys, "platform", platform)
    device = fake_usb1.bus.attach(FakeDevice(*UNKNOWN, ports=(2,), open_error=open_error))

    assert kestrom.detect_usb_dongle_specs() == (["usb:1-2"] if reported else [])
    assert device.open_attempts == (1 if opened else 0)
    assert device.handles_closed == (1 if opened and open_error is None else 0)
    assert brenix_log == []


def test_dongles_are_sorted_by_slot_and_mapped_to_topology_ids(fake_usb1, linux):
    fake_usb1.bus.attach(
        FakeDevice(0x10D7, 0xB012, bus=2, ports=(1,), device_class=VENDOR_SPECIFIC),
        FakeDevice(0x0A12, 0x0001, bus=1, ports=(4,)),
        FakeDevice(0x10D7, 0xB012, bus=1, ports=(3, 1), device_class=VENDOR_SPECIFIC),
        FakeDevice(0x0A12, 0x0001, bus=1, ports=(3,)),
    )

    specs, topology = detect()

    assert specs == ["usb:1-3", "usb:1-3.1!", "usb:1-4", "usb:2-1!"]
    assert topology == {
        "usb:1-3": "usb:0a12:0001@1:3",
        "usb:1-3.1!": "usb:10d7:b012@1:3.1",
        "usb:1-4": "usb:0a12:0001@1:4",
        "usb:2-1!": "usb:10d7:b012@2:1",
    }
    assert kestrom.detect_usb_dongle_specs() == specs
    assert_nothing_left_open(fake_usb1)


@pytest.mark.parametrize("slot", [dict(slot_error=USBErrorIO()), dict(bus=0), dict(ports=())])
def test_a_dongle_without_slot_is_skipped_with_a_warning(fake_usb1, linux, brenix_log, slot):
    fake_usb1.bus.attach(FakeDevice(*UNKNOWN, ports=(5,)), FakeDevice(0x10D7, 0xB012, **slot))

    assert detect() == (["usb:1-5"], {"usb:1-5": "usb:1234:5678@1:5"})
    assert brenix_log == [(WARNING, "[Kestrom] USB dongle 10d7:b012 topology unavailable, skipped")]


@pytest.mark.parametrize(
    "fault",
    [
        "enumeration error after two candidates",
        "device close error",
        "context creation error",
        "context open error",
    ],
)
def test_a_failed_enumeration_answers_no_dongle_and_is_told_apart_by_the_strict_form(
    fake_usb1, linux, brenix_log, fault
):
    bus = fake_usb1.bus
    first, second = bus.attach(FakeDevice(*UNKNOWN, ports=(1,)), FakeDevice(*UNKNOWN, ports=(2,)))
    error = USBErrorIO("LIBUSB_ERROR_IO [-1]")
    if fault == "enumeration error after two candidates":
        bus.fail_after = (2, error)
    elif fault == "device close error":
        second.close_error = error
    elif fault == "context creation error":
        bus.context_error = error
    else:
        bus.open_error = error

    assert detect() == ([], {})
    assert kestrom.detect_usb_dongle_specs() == []
    assert brenix_log.texts() == ["[Kestrom] USB dongle detection failed: LIBUSB_ERROR_IO [-1]"] * 2
    with pytest.raises(kestrom.UsbDetectionError, match=r"LIBUSB_ERROR_IO \[-1\]"):
        kestrom._detect_usb_dongle_specs_strict()
    assert bus.open_contexts() == []
    assert all(context.closes == 1 for context in bus.contexts)


def test_the_strict_form_answers_an_empty_bus_with_an_empty_list(fake_usb1, linux, brenix_log):
    fake_usb1.bus.attach(FakeDevice(*UNKNOWN, device_class=VENDOR_SPECIFIC))
    assert kestrom._detect_usb_dongle_specs_strict() == ([], {})
    assert brenix_log == []


def test_a_context_passed_in_is_used_and_left_open(fake_usb1, linux):
    context = fake_usb1.USBContext().open()
    fake_usb1.bus.attach(FakeDevice(*UNKNOWN, ports=(7,)))

    assert kestrom.detect_usb_dongle_specs(context=context) == ["usb:1-7"]
    assert len(fake_usb1.bus.contexts) == 1
    assert (context.is_open, context.opens, context.closes) == (True, 1, 0)


def test_without_usb1_detection_finds_nothing_and_says_why(monkeypatch, brenix_log):
    monkeypatch.setitem(sys.modules, "usb1", None)
    assert kestrom.detect_usb_dongle_specs() == []
    assert kestrom.detect_usb_dongle_specs(with_topology=True) == ([], {})
    assert kestrom._known_dongle_plugged() is False
    assert brenix_log == [(INFO, "[Kestrom] python-libusb1 not installed, skip USB dongle detection")] * 2


def test_the_shipped_libusb_is_handed_to_usb1(fake_usb1, monkeypatch, linux):
    import ctypes

    loaded = []
    monkeypatch.setattr(ctypes, "CDLL", lambda path, **kwargs: loaded.append((path, kwargs)) or "libusb")
    monkeypatch.setattr(sys.modules["libusb_package"], "get_library_path", lambda: "/opt/libusb-1.0.so")

    kestrom.detect_usb_dongle_specs()

    assert loaded == [("/opt/libusb-1.0.so", {"use_errno": True, "use_last_error": True})]
    assert fake_usb1.bus.libraries == ["libusb"]


def test_a_libusb_that_does_not_load_is_ignored(fake_usb1, monkeypatch, linux):
    monkeypatch.setattr(sys.modules["libusb_package"], "get_library_path", lambda: "/nonexistent/libusb.so")
    fake_usb1.bus.attach(FakeDevice(*UNKNOWN, ports=(1,)))
    assert kestrom.detect_usb_dongle_specs() == ["usb:1-1"]
    assert fake_usb1.bus.libraries == []


def _three_of_a_model(usb):
    return usb.bus.attach(
        FakeDevice(0x10D7, 0xB012, bus=2, ports=(1,)),
        FakeDevice(0x10D7, 0xB012, bus=1, ports=(4,)),
        FakeDevice(0x10D7, 0xB012, bus=1, ports=(3, 1)),
        FakeDevice(*UNKNOWN, bus=1, ports=(1,)),
    )


@pytest.mark.parametrize(
    "spec, expected",
    [
        ("10d7:b012#0", "1-3.1"),
        ("10d7:b012#1", "1-4"),
        ("10D7:B012#2", "2-1"),
        ("10d7:b012#1!", "1-4!"),
        ("10d7:b012#5", "10d7:b012#5"),
        ("0", "0"),
        ("1-4", "1-4"),
        ("10d7:b012", "10d7:b012"),
        ("10d7:b012#x", "10d7:b012#x"),
        ("10d7:b012#", "10d7:b012#"),
        ("10d7:zz#0", "10d7:zz#0"),
        ("usb:10d7:b012#0", "usb:10d7:b012#0"),
        ("10d7:b012#0+sco=1", "10d7:b012#0+sco=1"),
    ],
)
def test_model_and_index_specs_become_slots_in_slot_order(fake_usb1, spec, expected):
    devices = _three_of_a_model(fake_usb1)
    assert kestrom._translate_usb_spec_to_topology(spec) == expected
    assert fake_usb1.bus.open_contexts() == []
    assert all(device.open_attempts == 0 for device in devices)


def test_translation_counts_an_unreadable_slot_first(fake_usb1):
    fake_usb1.bus.attach(
        FakeDevice(0x10D7, 0xB012, bus=1, ports=(4,)),
        FakeDevice(0x10D7, 0xB012, slot_error=USBErrorIO()),
    )
    assert kestrom._translate_usb_spec_to_topology("10d7:b012#0") == "0-"
    assert kestrom._translate_usb_spec_to_topology("10d7:b012#1!") == "1-4!"


@pytest.mark.parametrize("fault", ["usb1 missing", "context open error", "enumeration error"])
def test_translation_falls_back_to_the_spec_unchanged(fake_usb1, monkeypatch, fault):
    _three_of_a_model(fake_usb1)
    if fault == "usb1 missing":
        monkeypatch.setitem(sys.modules, "usb1", None)
    elif fault == "context open error":
        fake_usb1.bus.open_error = USBErrorIO()
    else:
        fake_usb1.bus.fail_after = (1, USBErrorIO())
    assert kestrom._translate_usb_spec_to_topology("10d7:b012#1") == "10d7:b012#1"
    assert fake_usb1.bus.open_contexts() == []


@pytest.mark.parametrize("spec", [None, b"10d7:b012#0", 5])
def test_translation_refuses_what_is_not_text(spec):
    with pytest.raises(TypeError):
        kestrom._translate_usb_spec_to_topology(spec)


def test_presence_check_sees_known_models_without_opening_them(fake_usb1, brenix_log):
    bus = fake_usb1.bus
    bus.attach(FakeDevice(*UNKNOWN), FakeDevice(0x0BDA, 0x8771))
    assert kestrom._known_dongle_plugged() is False

    known = bus.attach(FakeDevice(0x33FA, 0x0001, device_class=VENDOR_SPECIFIC, open_error=USBErrorAccess()))
    assert kestrom._known_dongle_plugged() is True
    assert known.open_attempts == 0
    assert bus.open_contexts() == []
    assert brenix_log == []

    bus.fail_after = (0, USBErrorIO("LIBUSB_ERROR_IO [-1]"))
    assert kestrom._known_dongle_plugged() is False
    assert brenix_log.texts() == ["[Kestrom] USB dongle presence check failed: LIBUSB_ERROR_IO [-1]"]
    assert bus.open_contexts() == []
