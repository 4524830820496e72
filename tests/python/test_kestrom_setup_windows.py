"""Windows driver set-up and status over a fake PowerShell on PATH, under a
patched sys.platform: which scripts run (elevated or not), what the status
query yields, the texts of the check, and that paths cannot break out of the
elevated command line."""
import json
import logging
import os
import sys
import tempfile

import pytest

from fakes.powershell import BODY as POWERSHELL
from fakes.programs import FakePrograms
from sensor.bumble_backend import kestrom, kestrom_setup, kestrom_usb

WARNING = logging.WARNING
A, B = "usb:1-1", "usb:1-2"
STATUS = "check_dongle_status.ps1"
WINUSB = "setup_dongle_winusb.ps1"
ID1, ID2 = "USB\\VID_10D7&PID_B012\\1", "USB\\VID_10D7&PID_B012\\2"


def healthy(instance_id):
    return {"instance_id": instance_id, "problem": 0, "service": "WinUSB"}


def status(total, *devices):
    return {"code": 0, "stdout": json.dumps({"total": total, "devices": list(devices)})}


class Windows:
    """A patched Windows: tools folder, temporary directory, fake PowerShell,
    scripted detection and an administrator switch."""

    def __init__(self, tmp_path, monkeypatch):
        self.tools = tmp_path / "tools"
        self.tools.mkdir()
        self.temp = tmp_path / "temp"
        self.temp.mkdir()
        monkeypatch.setattr(sys, "platform", "win32")
        monkeypatch.setattr(kestrom_usb, "_TOOLS_DIR", str(self.tools))
        monkeypatch.setattr(tempfile, "tempdir", str(self.temp))
        self.programs = FakePrograms(tmp_path, monkeypatch)
        self.programs.add("powershell", POWERSHELL, record_call=False)
        self.admin = False
        monkeypatch.setattr(kestrom_setup, "_is_windows_admin", lambda: self.admin)
        self.detected = []
        self.detections = 0
        monkeypatch.setattr(kestrom_usb, "detect_usb_dongle_specs", self._detect)

    def _detect(self):
        self.detections += 1
        return list(self.detected.pop(0) if len(self.detected) > 1 else self.detected[0])

    def install(self, *names):
        for name in names:
            (self.tools / name).write_text("# fake\n")
        return [str(self.tools / name) for name in names]

    def scripts(self, **results):
        """Results per script key; key words: status, recover, winusb."""
        keys = {"status": STATUS + " -Json", "recover": STATUS + " -Recover", "winusb": WINUSB}
        self.programs.set_state(scripts={keys[k]: v for k, v in results.items()})

    def runs(self):
        """(mode, script file name, args) of every PowerShell run."""
        return [(r["mode"], os.path.basename(r["script"]), r["args"]) for r in self.programs.records()]


@pytest.fixture
def windows(tmp_path, monkeypatch):
    return Windows(tmp_path, monkeypatch)


QUERY = ("file", STATUS, ["-Json"])
RECOVER = ("elevated", STATUS, ["-Recover"])
SETUP = ("elevated", WINUSB, [])
NO_ACCESS = "no USB BLE dongle is accessible; replug the dongle and check again"
AFTER_INSTALL = "driver installed but the dongle is still not accessible; replug the dongle and check again"

# name: (detections in order, results per script, expected runs, expected text)
FLOWS = {
    "nothing plugged: the set-up still runs and finds no dongle": (
        [[]],
        dict(status=[status(0)], winusb=[{"code": 2, "stdout": "no dongle"}]),
        [QUERY, SETUP],
        "Error: no USB BLE dongle found by the setup script, plug one in and retry",
    ),
    "one usable, status agrees although a device reports a problem": (
        [[A]],
        dict(status=[status(1, {"instance_id": ID1, "problem": 22, "service": "WinUSB"})]),
        [QUERY],
        "OK: 1",
    ),
    "one usable, the other disabled after the recovery run": (
        [[A]],
        dict(
            status=[status(2, healthy(ID1), {"instance_id": ID2, "problem": 22, "service": "WinUSB"})],
            recover=[{"code": 1, "stdout": "could not enable"}],
        ),
        [QUERY, RECOVER, QUERY],
        "OK: 1\n1 of 2 USB BLE dongle(s) unusable and could not be recovered: " + ID2 + " (device error, problem code 22)",
    ),
    "one usable, the other still on its vendor driver after the set-up": (
        [[A]],
        dict(status=[status(2, healthy(ID1), {"instance_id": ID2, "service": "usbccgp"})]),
        [QUERY, SETUP, QUERY],
        "OK: 1\n1 of 2 USB BLE dongle(s) unusable and could not be recovered: " + ID2 + " (driver not switched to WinUSB)",
    ),
    "a failed set-up with a usable dongle goes on to the note": (
        [[A]],
        dict(status=[status(2, healthy(ID1), {"service": ""})], winusb=[{"code": 1, "stderr": "pnputil failed"}]),
        [QUERY, SETUP, QUERY],
        "OK: 1\n1 of 2 USB BLE dongle(s) unusable and could not be recovered: None (driver not switched to WinUSB)",
    ),
    "status above the count, all healthy: nothing runs": (
        [[A]],
        dict(status=[status(2, healthy(ID1), healthy(ID2))]),
        [QUERY],
        "OK: 1",
    ),
    "status above the count, all healthy, none usable: no driver was installed": (
        [[]],
        dict(status=[status(1, healthy(ID1))]),
        [QUERY],
        "Error: " + NO_ACCESS,
    ),
    "the set-up ran but nothing is usable": (
        [[]],
        dict(status=[status(0)]),
        [QUERY, SETUP, QUERY],
        "Error: " + AFTER_INSTALL,
    ),
    "the set-up makes the dongle usable": (
        [[], [A, B]],
        dict(status=[status(0), status(2, healthy(ID1), healthy(ID2))]),
        [QUERY, SETUP, QUERY],
        "OK: 2",
    ),
    "recovery fixes the state, the set-up the driver": (
        [[], [], [A, B]],
        dict(
            status=[
                status(2, {"instance_id": ID1, "problem": 10}, {"instance_id": ID2, "problem": 22}),
                status(2, {"instance_id": ID1, "service": "BTHUSB"}, healthy(ID2)),
                status(2, healthy(ID1), healthy(ID2)),
            ]
        ),
        [QUERY, RECOVER, QUERY, SETUP, QUERY],
        "OK: 2",
    ),
    "a failed set-up with nothing usable is the error": (
        [[]],
        dict(status=[status(1, {"instance_id": ID1, "service": "BTHUSB"})], winusb=[{"code": 1, "stdout": "  bad INF  "}]),
        [QUERY, SETUP],
        "Error: dongle setup script failed (exit 1): bad INF",
    ),
}


@pytest.mark.parametrize("name", FLOWS)
def test_windows_check_flow(windows, brenix_log, name):
    detected, results, runs, expected = FLOWS[name]
    windows.install(STATUS, WINUSB)
    windows.detected = detected
    windows.scripts(**results)

    assert kestrom.check_setup_dongle() == expected
    assert windows.runs() == runs
    warnings = brenix_log.texts(WARNING)
    if expected == "OK: 1" or expected == "OK: 2":
        assert warnings == []
    else:
        assert warnings == ["[Kestrom] " + expected.removeprefix("Error: ")]


def test_without_the_status_script_a_usable_dongle_is_enough(windows, brenix_log):
    windows.install(WINUSB)
    windows.detected = [[A]]
    assert kestrom.check_setup_dongle() == "OK: 1"
    assert windows.runs() == [] and brenix_log == []


def test_without_any_script_and_no_dongle_the_set_up_is_missing(windows, brenix_log):
    windows.detected = [[]]
    path = os.path.join(str(windows.tools), WINUSB)
    assert kestrom.check_setup_dongle() == "Error: dongle setup script not found: " + path
    assert windows.runs() == []
    assert kestrom._recover_dongle_status_windows() == (
        False,
        "dongle check script not found: " + os.path.join(str(windows.tools), STATUS),
    )


# -- status query ----------------------------------------------------------------


@pytest.mark.parametrize(
    "stdout, code, expected, warning",
    [
        ('{"total": "3", "devices": {"instance_id": "X"}}', 0, {"total": 3, "devices": [{"instance_id": "X"}]}, None),
        ('  {"total": 2, "devices": [{"a": 1}, {"b": 2}]}\r\n', 0, {"total": 2, "devices": [{"a": 1}, {"b": 2}]}, None),
        ('{"total": null, "devices": null}', 0, {"total": 0, "devices": []}, None),
        ("{}", 0, {"total": 0, "devices": []}, None),
        ("", 3, None, "(exit 3): Expecting value: line 1 column 1 (char 0)"),
        ("[1, 2]", 0, None, "(exit 0): expected a JSON object, got list"),
        ('{"total": "three"}', 0, None, "(exit 0): invalid literal for int() with base 10: 'three'"),
    ],
)
def test_status_query(windows, brenix_log, stdout, code, expected, warning):
    windows.install(STATUS)
    windows.scripts(status=[{"code": code, "stdout": stdout}])

    assert kestrom._windows_pnp_dongle_status() == expected
    assert windows.runs() == [QUERY]
    if warning is None:
        assert brenix_log == []
    else:
        assert brenix_log.texts() == ["[Kestrom] PnP dongle status check returned no usable data " + warning]


def test_status_query_that_cannot_start_warns(windows, brenix_log):
    windows.install(STATUS)
    (windows.programs.bin / "powershell").unlink()
    assert kestrom._windows_pnp_dongle_status() is None
    (line,) = brenix_log.texts(WARNING)
    assert line.startswith("[Kestrom] PnP dongle status check failed: [Errno 2]")


# -- running a script ---------------------------------------------------------------


def test_an_administrator_runs_the_script_directly(windows):
    (script,) = windows.install(STATUS)
    windows.admin = True
    windows.scripts(recover=[{"code": 1, "stdout": "restarted 0 of 1\n", "stderr": "access denied\n"}])

    assert kestrom._run_tool_ps1(script, ["-Recover"]) == (1, "restarted 0 of 1\naccess denied")
    assert windows.runs() == [("file", STATUS, ["-Recover"])]
    assert os.listdir(windows.temp) == []


def test_an_elevated_run_reads_the_tail_of_its_utf16_log(windows):
    (script,) = windows.install(WINUSB)
    log = windows.temp / "trivox_setup_dongle_winusb.log"
    log.write_text("stale output of an earlier run")
    body = "".join(f"line {n}: \u00e9tat du p\u00e9riph\u00e9rique\n" for n in range(200))
    windows.scripts(winusb=[{"code": 0, "stdout": "\n" + body + "  \n"}])

    code, output = kestrom._run_tool_ps1(script)

    assert code == 0
    assert output == body.strip()[-2000:] and len(output) == 2000
    (record,) = windows.programs.records()
    assert record["log"] == str(log) and record["log_existed"] is False
    assert log.read_bytes()[:2] == b"\xff\xfe"  # the log stays for the user to read


def test_a_declined_prompt_gives_the_outer_error(windows):
    windows.install(WINUSB)
    windows.detected = [[]]
    windows.programs.set_state(declined=True)

    assert kestrom.check_setup_dongle() == (
        "Error: dongle setup script failed (exit 1): Start-Process : This command cannot be run due to the error: "
        "The operation was canceled by the user."
    )


def test_a_powershell_that_cannot_start(windows):
    (script,) = windows.install(WINUSB)
    (windows.programs.bin / "powershell").unlink()
    code, output = kestrom._run_tool_ps1(script)
    assert code == 1 and output.startswith("failed to launch elevated setup_dongle_winusb.ps1: [Errno 2]")
    windows.admin = True
    code, output = kestrom._run_tool_ps1(script)
    assert code == 1 and output.startswith("failed to launch setup_dongle_winusb.ps1: [Errno 2]")


@pytest.mark.parametrize("folder", ["O'Brien", "it\u2019s $(calc); & 'x'", "a''b ` $HOME"])
def test_quotes_in_paths_cannot_break_out_of_the_elevated_command(tmp_path, monkeypatch, folder):
    root = tmp_path / folder
    root.mkdir()
    windows = Windows(root, monkeypatch)
    (script,) = windows.install(STATUS)
    windows.scripts(recover=[{"code": 0}])

    assert kestrom._run_tool_ps1(script, ["-Recover"]) == (0, "")

    (record,) = windows.programs.records()
    # The fake read the command back with PowerShell's own quoting rules.
    assert (record["script"], record["args"]) == (script, ["-Recover"])
    assert record["log"] == os.path.join(str(windows.temp), "trivox_check_dongle_status.log")
    outer = record["argv"][2]
    assert folder not in outer and "O'Brien" not in outer


# -- reading a set-up log -----------------------------------------------------------


@pytest.mark.parametrize(
    "data, text",
    [
        (b"\xff\xfe" + "  done \u2713\r\n".encode("utf-16-le"), "done \u2713"),
        (b"\xfe\xff" + "big endian".encode("utf-16-be"), "big endian"),
        ("  plain UTF-8 \u00e9\n".encode(), "plain UTF-8 \u00e9"),
        (b"bad \xff byte", "bad \ufffd byte"),
        (b"", ""),
    ],
)
def test_read_setup_log(tmp_path, data, text):
    log = tmp_path / "setup.log"
    log.write_bytes(data)
    assert kestrom._read_setup_log(str(log)) == text


def test_read_setup_log_of_a_missing_file(tmp_path):
    assert kestrom._read_setup_log(str(tmp_path / "missing.log")) == ""
