"""Log shim: line shape, sensor routing, levels and argument checks."""
import logging
import sys

import pytest

from sensor.bumble_backend._tolvar import Tolvar

DEBUG, INFO, WARNING, ERROR = logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR


@pytest.fixture(autouse=True)
def fresh_shim(monkeypatch):
    monkeypatch.setattr(Tolvar, "_profiles", set())
    monkeypatch.setattr(Tolvar, "_debug_enabled", True)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: Tolvar.i("Tag", "hello"), (INFO, "[Tag] hello")),
        (lambda: Tolvar.i("Tag", "hello", mac=""), (INFO, "[Tag] hello")),
        (lambda: Tolvar.i("Tag", "hello", mac=None), (INFO, "[Tag] hello")),
        (lambda: Tolvar.w("Tag", "m", mac="aa:bb"), (WARNING, "[Tag:aa:bb] m")),
        (lambda: Tolvar.e("Tag", "m", mac="x"), (ERROR, "[Tag:x] m")),
        (lambda: Tolvar.d("Tag", "m"), (DEBUG, "[Tag] m")),
        (lambda: Tolvar.data("Tag", "m", mac="AA-BB"), (DEBUG, "[Tag:AA-BB] m")),
        (lambda: Tolvar._emit(25, "Tag", "m"), (25, "[Tag] m")),
        (lambda: Tolvar._emit(30.7, "Tag", "m"), (30, "[Tag] m")),
        (lambda: Tolvar.route_external("Tag", "m", level=25), (25, "[Tag] m")),
        (lambda: Tolvar.route_external("Tag", "m", level=40.9), (40, "[Tag] m")),
    ],
)
def test_line_shape_and_level(brenix_log, call, expected):
    call()
    assert brenix_log == [expected]


def test_route_external_finds_the_sensor_whatever_the_spelling(brenix_log):
    Tolvar.register_profile("aa:bb:cc:dd:ee:01")
    Tolvar.register_profile("aa:bb:cc:dd:ee:02")

    Tolvar.route_external("bumble", "connection to AA-BB-CC-DD-EE-02 lost", level=WARNING)
    Tolvar.route_external("bumble", "peer AABBCCDDEE01/P ready")
    Tolvar.route_external("bumble", "scan started")

    assert brenix_log == [
        (WARNING, "[bumble:aa:bb:cc:dd:ee:02] connection to AA-BB-CC-DD-EE-02 lost"),
        (INFO, "[bumble:aa:bb:cc:dd:ee:01] peer AABBCCDDEE01/P ready"),
        (INFO, "[bumble] scan started"),
    ]


def test_route_external_with_several_matches_writes_one_line(brenix_log):
    Tolvar.register_profile("11:22:33:44:55:66")
    Tolvar.register_profile("66:55:44:33:22:11")
    Tolvar.route_external("t", "11:22:33:44:55:66 and 66:55:44:33:22:11")
    assert len(brenix_log) == 1
    assert brenix_log[0][1].startswith(("[t:11:22:33:44:55:66] ", "[t:66:55:44:33:22:11] "))


def test_controller_lines_never_carry_an_address(brenix_log):
    Tolvar.register_profile("aa:bb:cc:dd:ee:ff")
    Tolvar.controller("Ctl", "sensor AA:BB:CC:DD:EE:FF connected")
    assert brenix_log == [(INFO, "[Ctl] sensor AA:BB:CC:DD:EE:FF connected")]


def test_registry_keeps_addresses_as_given():
    Tolvar.register_profile("")
    Tolvar.register_profile("aa:bb:cc:dd:ee:ff")
    Tolvar.register_profile("aa:bb:cc:dd:ee:ff")
    Tolvar.register_profile("AA-BB-CC-DD-EE-FF")
    Tolvar.unregister_profile("11:11:11:11:11:11")
    assert Tolvar._profiles == {"aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF"}
    Tolvar.unregister_profile("aa:bb:cc:dd:ee:ff")
    assert Tolvar._profiles == {"AA-BB-CC-DD-EE-FF"}


@pytest.mark.parametrize("mac", ["aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF", "aabbccddeeff", "Aa:bB-cc:dd:EE:ff"])
def test_norm_mac(mac):
    assert Tolvar._norm_mac(mac) == "AABBCCDDEEFF"


def test_registration_during_the_walk_loses_no_line(brenix_log, monkeypatch):
    # Another thread registering while route_external walks the registry must
    # not end the walk with "set changed size during iteration".
    Tolvar.register_profile("aa:aa:aa:aa:aa:01")
    Tolvar.register_profile("aa:aa:aa:aa:aa:02")
    norm = Tolvar._norm_mac

    def norm_and_register(mac):
        Tolvar.register_profile("bb:bb:bb:bb:bb:0" + str(len(Tolvar._profiles)))
        return norm(mac)

    monkeypatch.setattr(Tolvar, "_norm_mac", staticmethod(norm_and_register))
    Tolvar.route_external("t", "nothing registered here")
    assert brenix_log == [(INFO, "[t] nothing registered here")]


@pytest.mark.parametrize("value, enabled", [(False, False), (0, False), ("", False), ("no", True), (1, True)])
def test_debug_switch_gates_d_only(brenix_log, value, enabled):
    Tolvar.set_debug_enabled(value)
    Tolvar.d("t", "debug")
    Tolvar.data("t", "data")
    expected = [(DEBUG, "[t] debug")] if enabled else []
    assert brenix_log == expected + [(DEBUG, "[t] data")]


def test_exception_attaches_the_exception_being_handled(brenix_log):
    try:
        raise ValueError("boom")
    except ValueError:
        Tolvar.exception("Tag")
    assert brenix_log == [(ERROR, "[Tag] ")]
    [record] = brenix_log.records
    assert record.exc_info[0] is ValueError
    assert "ValueError: boom" in logging.Formatter().format(record)


class Text(str):
    pass


@pytest.mark.parametrize(
    "call",
    [
        lambda: Tolvar.i(Text("t"), "m"),
        lambda: Tolvar.w("t", Text("m")),
        lambda: Tolvar.i("t", "m", mac=Text("aa")),
        lambda: Tolvar.d("t", b"m"),
        lambda: Tolvar.controller("t", None),
        lambda: Tolvar._emit("30", "t", "m"),
        lambda: Tolvar._emit(float("nan"), "t", "m"),
        lambda: Tolvar.route_external("t", "m", level="INFO"),
        lambda: Tolvar.route_external("t", Text("aa:bb")),
        lambda: Tolvar.register_profile(None),
        lambda: Tolvar.register_profile(Text("aa")),
        lambda: Tolvar.unregister_profile(None),
        lambda: Tolvar._norm_mac(None),
    ],
)
def test_refused_arguments_log_and_change_nothing(brenix_log, call):
    Tolvar.register_profile("aa:bb")
    with pytest.raises(TypeError):
        call()
    assert brenix_log == []
    assert Tolvar._profiles == {"aa:bb"}


def test_d_refuses_bad_arguments_also_when_switched_off():
    Tolvar.set_debug_enabled(False)
    with pytest.raises(TypeError):
        Tolvar.d(Text("t"), "m")


def test_shim_is_one_module_shared_by_the_package():
    import sensor.bumble_backend.kestrom as kestrom

    assert kestrom.Tolvar is Tolvar
    assert sys.modules["sensor.bumble_backend._tolvar"].Tolvar is Tolvar
