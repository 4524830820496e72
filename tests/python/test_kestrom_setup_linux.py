"""Linux udev set-up over fake sudo, pkexec and terminals on PATH: which
escalation is chosen, how exit codes and rc files read, where the rc file
lives; the udev rule script itself with a fake udevadm; and the texts of the
setup check on Linux, macOS and other platforms."""
import logging
import os
import shlex
import stat
import subprocess
import sys
import tempfile

import pytest

from fakes.programs import FakePrograms
from sensor.bumble_backend import kestrom, kestrom_setup, kestrom_usb

INFO, WARNING = logging.INFO, logging.WARNING
UDEV = "setup_dongle_udev.sh"

# The udev script stand-in: records that it ran (and as whom sudo said) and exits as told.
FAKE_UDEV_SCRIPT = """\
echo "ran via=${SUDO_FAKE:-none}" >> "$FAKE_SCRIPT_LOG"
echo "udev: ${FAKE_SCRIPT_TEXT:-}" >&2
exit ${FAKE_SCRIPT_RC:-0}
"""

SUDO = """\
if state.get("sudo_refuses"):
    sys.stderr.write("Sorry, try again.\\nsudo: 3 incorrect password attempts\\n")
    sys.exit(1)
os.environ["SUDO_FAKE"] = NAME
os.execvp(argv[0], argv)
"""

# A terminal: runs its command line with stdin at EOF (so "read" returns); a
# factory launcher starts the window in the background and exits, after an
# optional delay and with a chosen status.
TERMINAL = """\
import shlex
# lxterminal takes "-e" and one command text; the others an option, then sh -c inner.
command = shlex.split(argv[1]) if NAME == "lxterminal" else argv[1:]
behaviour = state.get("terminal", {{}})
if behaviour.get("closed"):
    sys.exit(0)
if {factory}:
    time.sleep(behaviour.get("launcher_delay", 0))
    if not behaviour.get("no_window"):
        subprocess.Popen(command, stdin=subprocess.DEVNULL, start_new_session=True)
    sys.exit(behaviour.get("launcher_status", 0))
sys.exit(subprocess.run(command, stdin=subprocess.DEVNULL).returncode)
"""


def terminal_body(factory):
    return TERMINAL.format(factory=factory)


class Linux:
    """A patched Linux: tools folder with a stand-in udev script, fake programs,
    a user id, a terminal or not, a display or not."""

    def __init__(self, tmp_path, monkeypatch):
        self.monkeypatch = monkeypatch
        self.tools = tmp_path / "tools"
        self.tools.mkdir()
        self.script = self.tools / UDEV
        self.script.write_text(FAKE_UDEV_SCRIPT)
        self.script_log = tmp_path / "script.log"
        monkeypatch.setenv("FAKE_SCRIPT_LOG", str(self.script_log))
        monkeypatch.setattr(sys, "platform", "linux")
        monkeypatch.setattr(kestrom_usb, "_TOOLS_DIR", str(self.tools))
        self.temp = tmp_path / "temp"
        self.temp.mkdir()
        monkeypatch.setattr(tempfile, "tempdir", str(self.temp))
        self.programs = FakePrograms(tmp_path, monkeypatch)
        self.programs.link("sh", "/bin/sh")
        # The system's own sudo, pkexec and terminals, by absolute path: present once faked.
        self.system = tmp_path / "system-bin"
        self.system.mkdir()
        for name in ("sudo", "pkexec"):
            monkeypatch.setattr(kestrom_setup, "_" + name.upper(), str(self.system / name), raising=False)
        monkeypatch.setattr(kestrom_setup, "_TERMINAL_DIRS", (str(self.system),))
        self.user(1000)
        self.controlling_terminal(False)
        self.display(None)
        monkeypatch.setattr(kestrom_setup, "_TERMINAL_POLL_S", 0.01)
        monkeypatch.setattr(kestrom_setup, "_RC_SETTLE_S", 0.05)

    def user(self, uid):
        self.monkeypatch.setattr(kestrom_setup.os, "geteuid", lambda: uid)

    def controlling_terminal(self, present):
        self.monkeypatch.setattr(kestrom_setup, "_has_controlling_terminal", lambda: present)

    def display(self, variable):
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.monkeypatch.delenv(name, raising=False)
        if variable:
            self.monkeypatch.setenv(variable, ":0" if variable == "DISPLAY" else "wayland-0")

    def fake(self, name, body=SUDO):
        return self.programs.add(name, body, folder=self.system)

    def terminal(self, program, factory, **behaviour):
        self.programs.set_state(terminal=behaviour)
        return self.fake(program, terminal_body(factory))

    def script_runs(self):
        try:
            return self.script_log.read_text().splitlines()
        except FileNotFoundError:
            return []

    def programs_called(self):
        return [call[0] for call in self.programs.calls()]


@pytest.fixture
def linux(tmp_path, monkeypatch):
    return Linux(tmp_path, monkeypatch)


# -- choosing the escalation ---------------------------------------------------------


def test_root_runs_the_script_with_sh_directly(linux):
    linux.user(0)
    linux.controlling_terminal(True)
    linux.fake("sudo")
    linux.fake("pkexec")
    assert kestrom._setup_dongle_linux() == (True, "")
    assert linux.script_runs() == ["ran via=none"]
    assert linux.programs_called() == []


def test_a_terminal_gets_the_sudo_prompt(linux):
    linux.controlling_terminal(True)
    linux.display("DISPLAY")
    linux.fake("sudo")
    linux.terminal("xterm", False)
    assert kestrom._setup_dongle_linux() == (True, "")
    assert linux.programs.calls() == [["sudo", "/bin/sh", str(linux.script)]]
    assert linux.script_runs() == ["ran via=sudo"]


def test_a_refused_password_carries_sudos_text(linux):
    linux.controlling_terminal(True)
    linux.fake("sudo")
    linux.programs.set_state(sudo_refuses=True)
    assert kestrom._setup_dongle_linux() == (
        False,
        "dongle setup script failed (exit 1): Sorry, try again.\nsudo: 3 incorrect password attempts",
    )
    assert linux.script_runs() == []


@pytest.mark.parametrize("variable", ["DISPLAY", "WAYLAND_DISPLAY"])
def test_a_desktop_without_terminal_opens_a_window(linux, brenix_log, variable):
    linux.display(variable)
    linux.fake("sudo")
    gnome = linux.terminal("gnome-terminal", True)
    linux.fake("pkexec")

    assert kestrom._setup_dongle_linux() == (True, "")
    assert linux.script_runs() == ["ran via=sudo"]
    assert "pkexec" not in linux.programs_called()
    assert brenix_log == [(INFO, "[Kestrom] Opening terminal window for dongle setup: " + gnome)]


def test_the_rc_file_lives_in_a_private_directory_that_is_removed(linux):
    linux.display("DISPLAY")
    linux.fake("sudo")
    linux.terminal("xterm", False)
    seen = {}
    real = kestrom_setup._run_linux_setup_in_terminal

    def spy(argv, rc_path, factory):
        folder = os.path.dirname(rc_path)
        seen["folder"], seen["mode"] = folder, stat.S_IMODE(os.stat(folder).st_mode)
        seen["inner"] = argv[-1]
        return real(argv, rc_path, factory)

    linux.monkeypatch.setattr(kestrom_setup, "_run_linux_setup_in_terminal", spy)
    assert kestrom._setup_dongle_linux() == (True, "")

    assert os.path.dirname(seen["folder"]) == str(linux.temp)
    assert seen["mode"] == 0o700
    assert not os.path.exists(seen["folder"])
    assert shlex.quote(os.path.join(seen["folder"], "")).strip("'") in seen["inner"]


def test_a_desktop_without_any_terminal_uses_pkexec(linux):
    linux.display("DISPLAY")
    linux.fake("sudo")
    pkexec = linux.fake("pkexec")
    assert kestrom._setup_dongle_linux() == (True, "")
    assert linux.programs.calls() == [["pkexec", "/bin/sh", str(linux.script)]]
    assert linux.script_runs() == ["ran via=pkexec"]
    assert pkexec == str(linux.system / "pkexec")


@pytest.mark.parametrize("escalation", ["sudo", "pkexec", "sh"])
def test_what_runs_the_script_as_root_never_comes_from_path(linux, escalation):
    if escalation == "sudo":
        linux.controlling_terminal(True)
    elif escalation == "pkexec":
        linux.display("DISPLAY")
    else:
        linux.user(0)
        (linux.programs.bin / "sh").unlink()
    linux.fake("sudo")
    linux.fake("pkexec")
    linux.programs.add(escalation, "record(planted=True)\nsys.exit(1)\n")  # on the caller's PATH
    assert kestrom._setup_dongle_linux() == (True, "")
    assert [r for r in linux.programs.records() if r.get("planted")] == []
    assert linux.script_runs() == ["ran via=" + ("none" if escalation == "sh" else escalation)]


def test_no_display_and_no_terminal_tries_sudo_last(linux):
    linux.fake(
        "sudo",
        'sys.stderr.write("sudo: a terminal is required to read the password\\n")\nsys.exit(1)\n',
    )
    linux.fake("pkexec")
    linux.terminal("xterm", False)
    assert kestrom._setup_dongle_linux() == (
        False,
        "dongle setup script failed (exit 1): sudo: a terminal is required to read the password",
    )
    assert linux.programs_called() == ["sudo"]


def test_a_missing_script_or_sudo(linux):
    assert kestrom._setup_dongle_linux() == (
        False, f"failed to launch dongle setup: [Errno 2] No such file or directory: '{linux.system / 'sudo'}'"
    )
    linux.script.unlink()
    assert kestrom._setup_dongle_linux() == (False, "dongle setup script not found: " + str(linux.script))


def test_a_failing_script_shows_the_last_1000_characters_of_its_output(linux):
    linux.user(0)
    linux.monkeypatch.setenv("FAKE_SCRIPT_TEXT", "x" * 1500 + "END")
    linux.monkeypatch.setenv("FAKE_SCRIPT_RC", "4")
    ok, message = kestrom._setup_dongle_linux()
    head = "dongle setup script failed (exit 4): "
    assert not ok and message.startswith(head)
    assert len(message) == len(head) + 1000 and message.endswith("xxxEND")


# -- terminal windows ------------------------------------------------------------------


@pytest.mark.parametrize(
    "program, leading, factory",
    [
        ("x-terminal-emulator", ["-e"], False),
        ("gnome-terminal", ["--"], True),
        ("konsole", ["-e"], False),
        ("xfce4-terminal", ["-x"], False),
        ("mate-terminal", ["-x"], True),
        ("xterm", ["-e"], False),
    ],
)
def test_terminal_command_lines(linux, program, leading, factory):
    path = linux.fake(program, "")
    script, rc_path = "/opt/my sdk/it's/setup_dongle_udev.sh", "/tmp/d/rc"
    argv, is_factory = kestrom._linux_terminal_argv(script, rc_path)
    assert argv[: len(leading) + 3] == [path, *leading, "/bin/sh", "-c"]
    assert is_factory == factory
    inner = argv[-1]
    assert inner == (
        shlex.quote(str(linux.system / "sudo")) + " /bin/sh '/opt/my sdk/it'\"'\"'s/setup_dongle_udev.sh'; "
        "rc=$?; echo $rc > /tmp/d/rc; echo; echo 'Press Enter to close this window...'; read dummy"
    )


def test_lxterminal_takes_one_command_text_and_the_table_order_holds(linux):
    lx = linux.fake("lxterminal", "")
    argv, factory = kestrom._linux_terminal_argv("/s.sh", "/r")
    assert argv[:2] == [lx, "-e"] and len(argv) == 3 and factory is False
    assert shlex.split(argv[2])[:2] == ["/bin/sh", "-c"]
    xterm = linux.fake("xterm", "")
    konsole = linux.fake("konsole", "")
    assert kestrom._linux_terminal_argv("/s.sh", "/r")[0][0] == konsole
    assert xterm  # present but later in the table
    for name in ("konsole", "lxterminal", "xterm"):
        (linux.system / name).unlink()
    assert kestrom._linux_terminal_argv("/s.sh", "/r") is None


def test_a_terminal_on_the_path_is_never_taken(linux):
    for program in ("x-terminal-emulator", "gnome-terminal", "xterm"):
        linux.programs.add(program, "record(planted=True)\nsys.exit(1)\n")  # earlier on the caller's PATH
    assert kestrom._linux_terminal_argv("/s.sh", "/r") is None
    xterm = linux.fake("xterm", "")
    argv, _ = kestrom._linux_terminal_argv("/s.sh", "/r")
    assert argv[:4] == [xterm, "-e", "/bin/sh", "-c"]


def in_terminal(linux, program, factory):
    rc_dir = tempfile.mkdtemp()
    rc_path = os.path.join(rc_dir, "rc")
    argv, _ = kestrom._linux_terminal_argv(str(linux.script), rc_path)
    return kestrom._run_linux_setup_in_terminal(argv, rc_path, factory), rc_path


@pytest.mark.parametrize(
    "program, factory, behaviour, seams, expected",
    [
        ("gnome-terminal", True, {}, {}, (True, "")),
        ("xterm", False, {"closed": True}, {}, (False, "dongle setup cancelled (terminal window closed)")),
        (
            "gnome-terminal",
            True,
            {"launcher_status": 1, "no_window": True},
            {"_FACTORY_LAUNCH_GRACE_S": 30.0},  # the launcher's own start may be slow on a busy machine
            (False, "failed to open terminal for dongle setup (exit 1)"),
        ),
        # A launcher that fails after the grace period says nothing about the window.
        ("mate-terminal", True, {"launcher_status": 1, "launcher_delay": 0.3}, {"_FACTORY_LAUNCH_GRACE_S": 0.1}, (True, "")),
        (
            "gnome-terminal",
            True,
            {"no_window": True},
            {"_FACTORY_TIMEOUT_S": 0.2},
            (False, "dongle setup timed out waiting for the terminal window"),
        ),
    ],
)
def test_terminal_window_outcomes(linux, program, factory, behaviour, seams, expected):
    linux.fake("sudo")
    linux.terminal(program, factory, **behaviour)
    for name, value in seams.items():
        linux.monkeypatch.setattr(kestrom_setup, name, value)

    result, rc_path = in_terminal(linux, program, factory)

    assert result == expected
    assert not os.path.exists(rc_path)


@pytest.mark.parametrize(
    "content, expected",
    [
        ("0\n", (True, "")),
        ("3\n", (False, "dongle setup script failed (exit 3)")),
        ("", (False, "dongle setup script failed (exit 1)")),
        ("  \n", (False, "dongle setup script failed (exit 1)")),
        ("done\n", (False, "dongle setup script failed (exit 1)")),
        ("2", (False, "dongle setup script failed (exit 2)")),  # no line end within the settle time
    ],
)
def test_rc_file_contents(linux, content, expected):
    rc_path = os.path.join(tempfile.mkdtemp(), "rc")
    writer = linux.fake("writer", f"with open({rc_path!r}, 'w') as f:\n    f.write({content!r})\n")
    assert kestrom._run_linux_setup_in_terminal([writer], rc_path, False) == expected
    assert not os.path.exists(rc_path)


def test_a_terminal_that_cannot_start(linux, tmp_path):
    result = kestrom._run_linux_setup_in_terminal([str(tmp_path / "no-such-terminal")], str(tmp_path / "rc"), False)
    assert result[0] is False
    assert result[1].startswith("failed to open terminal for dongle setup: [Errno 2]")


# -- the udev rule script -------------------------------------------------------------------

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(kestrom.__file__)), "tools", UDEV)


def run_udev_script(tmp_path, monkeypatch, uid="0", udevadm=True):
    programs = FakePrograms(tmp_path, monkeypatch)
    for tool in ("sh", "mkdir", "mktemp", "chmod", "mv", "rm", "sort", "getent"):
        target = next((os.path.join(d, tool) for d in ("/usr/bin", "/bin") if os.path.exists(os.path.join(d, tool))), None)
        if target:
            programs.link(tool, target)
    programs.add("id", f"print({uid!r})")
    if udevadm:
        programs.add("udevadm", "")
    rules = tmp_path / "rules.d"
    # A variable of the caller's choosing must not steer where root writes.
    env = dict(os.environ, SENSOR_UDEV_RULES_DIR=str(tmp_path / "planted"))
    run = subprocess.run(["sh", SCRIPT, str(rules)], capture_output=True, text=True, env=env, timeout=30)
    assert not (tmp_path / "planted").exists()
    return run, rules, programs


def test_the_udev_script_writes_the_rule_for_the_known_models_and_reloads(tmp_path, monkeypatch):
    run, rules, programs = run_udev_script(tmp_path, monkeypatch)
    assert run.returncode == 0, run.stderr
    (rule_file,) = rules.iterdir()
    assert rule_file.name == "70-sensor-usb-dongles.rules"
    assert stat.S_IMODE(rule_file.stat().st_mode) == 0o644
    lines = [line for line in rule_file.read_text().splitlines() if not line.startswith("#")]
    pairs = set()
    for line in lines:
        fields = dict(part.strip().split("==", 1) for part in line.split(",") if "==" in part)
        pairs.add((int(fields["ATTR{idVendor}"].strip('"'), 16), int(fields["ATTR{idProduct}"].strip('"'), 16)))
        assert 'TAG+="uaccess"' in line and 'MODE="0660"' in line
    assert pairs == set(kestrom._KNOWN_DONGLE_IDS)
    udevadm = [call[1:] for call in programs.calls() if call[0] == "udevadm"]
    assert udevadm[0] == ["control", "--reload-rules"]
    vendors = sorted(call[-1] for call in udevadm[1:])
    assert vendors == ["--attr-match=idVendor=10d7", "--attr-match=idVendor=33fa"]


@pytest.mark.parametrize("uid, udevadm, reason", [("1000", True, "must run as root"), ("0", False, "udevadm not found")])
def test_the_udev_script_refuses_without_root_or_udev(tmp_path, monkeypatch, uid, udevadm, reason):
    run, rules, _ = run_udev_script(tmp_path, monkeypatch, uid=uid, udevadm=udevadm)
    assert run.returncode == 1 and reason in run.stderr
    assert not rules.exists()


# -- the check -------------------------------------------------------------------------------

KNOWN = "10d7:b008, 10d7:b012, 33fa:0001, 33fa:0010, 33fa:0012"


@pytest.fixture
def check(monkeypatch):
    """Scripted detection, known-model presence and Linux set-up; records what ran."""

    class Check:
        detected = [[]]
        plugged = False
        setup = (True, "")
        ran = []

    world = Check()

    def detect():
        world.ran.append("detect")
        return list(world.detected.pop(0) if len(world.detected) > 1 else world.detected[0])

    def setup():
        world.ran.append("setup")
        return world.setup

    monkeypatch.setattr(kestrom_usb, "detect_usb_dongle_specs", detect)
    monkeypatch.setattr(kestrom_usb, "_known_dongle_plugged", lambda: world.plugged)
    monkeypatch.setattr(kestrom_setup, "_setup_dongle_linux", setup)
    monkeypatch.setattr(kestrom_setup, "_check_setup_dongle_windows", lambda: "windows flow")
    return world


@pytest.mark.parametrize(
    "platform, detected, plugged, setup, expected, ran",
    [
        ("linux", [["usb:1-1"]], True, None, "OK: 1", ["detect"]),
        ("darwin", [["a", "b", "c"]], False, None, "OK: 3", ["detect"]),
        ("freebsd13", [["usb:1-1"]], False, None, "OK: 1", ["detect"]),
        ("linux", [[]], False, None, "Error: no known USB BLE dongle plugged in (" + KNOWN + ")", ["detect"]),
        ("linux", [[], ["usb:1-1", "usb:1-2"]], True, (True, ""), "OK: 2", ["detect", "setup", "detect"]),
        (
            "linux",
            [[]],
            True,
            (True, ""),
            "Error: udev rules installed but the dongle is still not accessible; replug the dongle and check again",
            ["detect", "setup", "detect"],
        ),
        ("linux", [[]], True, (False, "dongle setup cancelled (terminal window closed)"),
         "Error: dongle setup cancelled (terminal window closed)", ["detect", "setup"]),
        (
            "darwin",
            [[]],
            True,
            None,
            "Error: no usable USB BLE dongle detected (macOS is driverless; check the dongle is plugged in and not "
            "claimed by macOS)",
            ["detect"],
        ),
        ("freebsd13", [[]], True, None, "Error: check_setup_dongle not supported on freebsd13", ["detect"]),
        ("win32", [["usb:1-1"]], True, None, "windows flow", []),
    ],
)
def test_check_setup_dongle_texts(check, monkeypatch, brenix_log, platform, detected, plugged, setup, expected, ran):
    monkeypatch.setattr(sys, "platform", platform)
    check.detected, check.plugged = detected, plugged
    if setup is not None:
        check.setup = setup

    assert kestrom.check_setup_dongle() == expected
    assert check.ran == ran
    if expected.startswith("Error: "):
        assert brenix_log == [(WARNING, "[Kestrom] " + expected.removeprefix("Error: "))]
    else:
        assert brenix_log == []


def test_controlling_terminal_is_probed_without_taking_one(monkeypatch):
    opened, closed = [], []

    def fake_open(path, flags):
        opened.append((path, flags))
        if path != "/dev/tty":
            raise AssertionError(path)
        if fake_open.fail:
            raise OSError(6, "No such device or address")
        return 99

    fake_open.fail = False
    monkeypatch.setattr(kestrom_setup.os, "open", fake_open)
    monkeypatch.setattr(kestrom_setup.os, "close", closed.append)
    assert kestrom._has_controlling_terminal() is True
    assert opened == [("/dev/tty", os.O_RDONLY | os.O_NOCTTY)] and closed == [99]
    fake_open.fail = True
    assert kestrom._has_controlling_terminal() is False
