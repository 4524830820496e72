"""Driver set-up of the USB dongles and the setup check.

`check_setup_dongle` tells the application whether the dongle stack can use a
USB dongle here and, where none (on Windows: not all) can be used, repairs
what it can: on Windows it re-enables or restarts dongles in a problem state
and binds them to WinUSB through PowerShell scripts, elevated through the UAC
prompt when the process is not an administrator; on Linux it installs udev
rules with our `setup_dongle_udev.sh`, as root through sudo, a terminal
window, pkexec or directly. Results begin "OK: " or "Error: ".

Import this module through `kestrom`, which offers its names. It reads the log
tag, tools folder, dongle table and detection of `kestrom_usb` at call time,
never kestrom.

Threads: everything runs on the calling thread and blocks until the user has
answered a prompt or closed a window; nothing is shared between calls.
"""
import base64
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

from . import kestrom_usb
from ._tolvar import Tolvar

_STATUS_SCRIPT = "check_dongle_status.ps1"
_WINUSB_SCRIPT = "setup_dongle_winusb.ps1"
_UDEV_SCRIPT = "setup_dongle_udev.sh"

# What runs the udev script as root, by absolute path: a program found on the
# caller's PATH could be anyone's.
_SUDO = "/usr/bin/sudo"
_PKEXEC = "/usr/bin/pkexec"
_SH = "/bin/sh"

_SETUP_LOG_TAIL = 2000
_LINUX_OUTPUT_TAIL = 1000

# Terminal window of the Linux set-up (seams for tests).
_TERMINAL_POLL_S = 0.3
_FACTORY_LAUNCH_GRACE_S = 2.0
_FACTORY_TIMEOUT_S = 600.0
# The window's shell creates the rc file an instant before it writes the code.
_RC_SETTLE_S = 1.0

_NOT_ACCESSIBLE_AFTER_INSTALL = "driver installed but the dongle is still not accessible; replug the dongle and check again"
_NOT_ACCESSIBLE = "no USB BLE dongle is accessible; replug the dongle and check again"


def _warn(message):
    Tolvar.w(kestrom_usb._TAG, message)


def _tool_path(name):
    return os.path.join(kestrom_usb._TOOLS_DIR, name)


def _detect():
    return kestrom_usb.detect_usb_dongle_specs()


def _run_captured(argv):
    """Runs argv to its end; its output decoded in the system's encoding, bad bytes replaced."""
    return subprocess.run(argv, capture_output=True, text=True, errors="replace")


# -- Windows -------------------------------------------------------------------


def _is_windows_admin():
    try:
        import ctypes

        return bool(ctypes.windll.shell32.IsUserAnAdmin())
    except Exception:
        return False


def _read_setup_log(log_file):
    """The trimmed tail of a log that may be UTF-16 (PowerShell's "*>") or UTF-8."""
    try:
        with open(log_file, "rb") as stream:
            data = stream.read()
    except Exception:
        return ""
    if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        text = data.decode("utf-16", errors="replace")  # the mark gives the byte order and is dropped
    else:
        text = data.decode("utf-8", errors="replace")
    return text.strip()[-_SETUP_LOG_TAIL:]


# PowerShell ends a single-quoted string at any of these; each is escaped by doubling it.
_PS_SINGLE_QUOTES = ("'", "\u2018", "\u2019", "\u201a", "\u201b")


def _ps_quote(text):
    """A PowerShell single-quoted literal of text: nothing in it is expanded or ends it."""
    for quote in _PS_SINGLE_QUOTES:
        text = text.replace(quote, quote + quote)
    return "'" + text + "'"


def _elevated_ps_command(script, args, log_file):
    """The outer PowerShell's command that runs script elevated, all output to log_file.

    The elevated command goes as -EncodedCommand, so no path in it reaches a
    command line; inside it the paths are quoted literals.
    """
    inner = "& " + _ps_quote(script) + " " + " ".join(args) + " *> " + _ps_quote(log_file) + "; exit $LASTEXITCODE"
    encoded = base64.b64encode(inner.encode("utf-16-le")).decode("ascii")
    return (
        "try { $p = Start-Process -FilePath 'powershell.exe' -Verb RunAs -Wait -PassThru "
        "-ArgumentList @('-NoProfile','-ExecutionPolicy','Bypass','-EncodedCommand','" + encoded + "') "
        "-ErrorAction Stop; exit $p.ExitCode } catch { Write-Error $_.Exception.Message; exit 1 }"
    )


def _run_tool_ps1(script, extra_args=None):
    """(exit code, output) of a PowerShell script, run elevated unless we are administrator."""
    args = list(extra_args) if isinstance(extra_args, list) and extra_args else []
    name = os.path.basename(script)
    if _is_windows_admin():
        try:
            run = _run_captured(["powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script, *args])
        except Exception as exc:
            return 1, f"failed to launch {name}: {exc}"
        return run.returncode, ((run.stdout or "") + (run.stderr or "")).strip()

    log_file = os.path.join(tempfile.gettempdir(), "trivox_%s.log" % os.path.splitext(name)[0])
    try:
        os.remove(log_file)
    except Exception:
        pass
    try:
        run = _run_captured(["powershell", "-NoProfile", "-Command", _elevated_ps_command(script, args, log_file)])
    except Exception as exc:
        return 1, f"failed to launch elevated {name}: {exc}"
    output = _read_setup_log(log_file)
    if not output:
        output = (run.stderr or "").strip()
    return run.returncode, output


def _windows_pnp_dongle_status():
    """{"total": n, "devices": [...]} of the known dongles Plug and Play sees, or None."""
    script = _tool_path(_STATUS_SCRIPT)
    if not os.path.isfile(script):
        return None
    try:
        run = _run_captured(["powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script, "-Json"])
    except Exception as exc:
        _warn(f"PnP dongle status check failed: {exc}")
        return None
    try:
        status = json.loads((run.stdout or "").strip())
        if not isinstance(status, dict):
            raise TypeError(f"expected a JSON object, got {type(status).__name__}")
        devices = status.get("devices") or []
        if isinstance(devices, dict):
            devices = [devices]
        total = int(status.get("total") or 0)
    except (ValueError, TypeError) as exc:
        _warn(f"PnP dongle status check returned no usable data (exit {run.returncode}): {exc}")
        return None
    return {"total": total, "devices": devices}


def _setup_dongle_windows():
    script = _tool_path(_WINUSB_SCRIPT)
    if not os.path.isfile(script):
        return False, "dongle setup script not found: " + script
    code, output = _run_tool_ps1(script)
    if code == 0:
        return True, ""
    if code == 2:
        return False, "no USB BLE dongle found by the setup script, plug one in and retry"
    return False, f"dongle setup script failed (exit {code})" + (": " + output if output else "")


def _recover_dongle_status_windows():
    script = _tool_path(_STATUS_SCRIPT)
    if not os.path.isfile(script):
        return False, "dongle check script not found: " + script
    code, output = _run_tool_ps1(script, ["-Recover"])
    if code == 0:
        return True, ""
    return False, f"dongle status recovery failed (exit {code})" + (": " + output if output else "")


def _not_on_winusb(device):
    return str(device.get("service") or "").lower() != "winusb"


def _check_setup_dongle_windows():
    specs = _detect()
    pnp = _windows_pnp_dongle_status()
    installed = False

    if pnp is not None and pnp["total"] > len(specs):
        # Plug and Play sees known dongles that the USB library cannot open.
        if any(device.get("problem") for device in pnp["devices"]):
            _recover_dongle_status_windows()  # the re-check decides
            specs = _detect()
            pnp = _windows_pnp_dongle_status() or pnp
        if any(_not_on_winusb(device) for device in pnp["devices"]):
            ok, err = _setup_dongle_windows()
            if not ok and not specs:
                _warn(err)
                return "Error: " + err
            installed = ok
            specs = _detect()
            pnp = _windows_pnp_dongle_status() or pnp
    elif not specs:
        ok, err = _setup_dongle_windows()
        if not ok:
            _warn(err)
            return "Error: " + err
        installed = True
        specs = _detect()
        pnp = _windows_pnp_dongle_status()

    if not specs:
        # Only a set-up that ran may claim that a driver was installed.
        message = _NOT_ACCESSIBLE_AFTER_INSTALL if installed else _NOT_ACCESSIBLE
        _warn(message)
        return "Error: " + message

    if pnp is not None and pnp["total"] > len(specs):
        unusable = []
        for device in pnp["devices"]:
            if device.get("problem"):
                unusable.append(f"{device.get('instance_id')} (device error, problem code {device.get('problem')})")
            elif _not_on_winusb(device):
                unusable.append("%s (driver not switched to WinUSB)" % device.get("instance_id"))
        if unusable:
            total = pnp["total"]
            note = (
                f"OK: {len(specs)}\n{total - len(specs)} of {total} USB BLE dongle(s) unusable and could not be "
                "recovered: " + "; ".join(unusable)
            )
            _warn(note)
            return note
    return f"OK: {len(specs)}"


# -- Linux ---------------------------------------------------------------------


def _run_linux_setup(cmd):
    try:
        run = _run_captured(cmd)
    except Exception as exc:
        return False, f"failed to launch dongle setup: {exc}"
    if run.returncode == 0:
        return True, ""
    output = ((run.stderr or "") + (run.stdout or "")).strip()[-_LINUX_OUTPUT_TAIL:]
    return False, f"dongle setup script failed (exit {run.returncode})" + (": " + output if output else "")


def _has_controlling_terminal():
    try:
        fd = os.open("/dev/tty", os.O_RDONLY | getattr(os, "O_NOCTTY", 0))
    except OSError:
        return False
    os.close(fd)
    return True


# The terminal window shows the sudo password prompt: its program comes from
# the system's own folders only, never from the caller's PATH.
_TERMINAL_DIRS = ("/usr/bin", "/bin")

# (program, arguments before the command, factory): a factory launcher returns at
# once and a server reached over D-Bus opens the window.
_TERMINALS = (
    ("x-terminal-emulator", ("-e",), False),
    ("gnome-terminal", ("--",), True),
    ("konsole", ("-e",), False),
    ("xfce4-terminal", ("-x",), False),
    ("mate-terminal", ("-x",), True),
    ("lxterminal", None, False),
    ("xterm", ("-e",), False),
)


def _linux_terminal_argv(script, rc_path):
    """(argv, factory) of the first installed terminal that runs the set-up in a window, or None."""
    inner = (
        shlex.join([_SUDO, _SH, script]) + "; rc=$?; echo $rc > " + shlex.quote(rc_path)
        + "; echo; echo 'Press Enter to close this window...'; read dummy"
    )
    for program, leading, factory in _TERMINALS:
        path = _system_program(program)
        if path is None:
            continue
        if leading is None:
            # lxterminal takes the whole command as one text.
            return [path, "-e", shlex.join([_SH, "-c", inner])], factory
        return [path, *leading, _SH, "-c", inner], factory
    return None


def _system_program(name):
    """The absolute path of the executable `name` in the system's folders, or None."""
    for folder in _TERMINAL_DIRS:
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def _read_rc_file(rc_path):
    """The exit code the window's shell wrote; 1 when it is empty or not a whole number."""
    deadline = time.monotonic() + _RC_SETTLE_S
    while True:
        try:
            with open(rc_path, encoding="utf-8", errors="replace") as stream:
                text = stream.read()
        except OSError:
            return 1
        # echo writes the code and its line feed at once: wait for the line end briefly.
        if text.endswith("\n") or time.monotonic() >= deadline:
            break
        time.sleep(0.02)
    try:
        return int(text.strip() or "1")
    except ValueError:
        return 1


def _remove(path):
    try:
        os.remove(path)
    except OSError:
        pass


def _run_linux_setup_in_terminal(argv, rc_path, factory):
    _remove(rc_path)
    try:
        child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except Exception as exc:
        return False, f"failed to open terminal for dongle setup: {exc}"
    t0 = time.monotonic()
    while not os.path.isfile(rc_path):
        status = child.poll()
        elapsed = time.monotonic() - t0
        if status is not None:
            if not factory:
                return False, "dongle setup cancelled (terminal window closed)"
            if elapsed < _FACTORY_LAUNCH_GRACE_S and status != 0:
                return False, f"failed to open terminal for dongle setup (exit {status})"
        if factory and elapsed > _FACTORY_TIMEOUT_S:
            return False, "dongle setup timed out waiting for the terminal window"
        time.sleep(_TERMINAL_POLL_S)
    code = _read_rc_file(rc_path)
    _remove(rc_path)
    if code == 0:
        return True, ""
    return False, f"dongle setup script failed (exit {code})"


def _setup_dongle_linux():
    script = _tool_path(_UDEV_SCRIPT)
    if not os.path.isfile(script):
        return False, "dongle setup script not found: " + script
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        return _run_linux_setup([_SH, script])
    if _has_controlling_terminal():
        # sudo asks for the password on our terminal.
        return _run_linux_setup([_SUDO, _SH, script])
    if os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"):
        # A private directory: the window writes the exit code where no one else can plant or read it.
        rc_dir = tempfile.mkdtemp(prefix="sensor_dongle_setup_")
        try:
            rc_path = os.path.join(rc_dir, f"sensor_dongle_setup_rc_{os.getuid()}_{os.getpid()}")
            term = _linux_terminal_argv(script, rc_path)
            if term is not None:
                argv, factory = term
                Tolvar.i(kestrom_usb._TAG, "Opening terminal window for dongle setup: " + argv[0])
                return _run_linux_setup_in_terminal(argv, rc_path, factory)
        finally:
            shutil.rmtree(rc_dir, ignore_errors=True)
        if os.path.isfile(_PKEXEC):
            return _run_linux_setup([_PKEXEC, _SH, script])
    # Without a terminal sudo usually fails; its own text says why.
    return _run_linux_setup([_SUDO, _SH, script])


# -- The check -----------------------------------------------------------------


def _known_ids_text():
    return ", ".join("%04x:%04x" % pair for pair in sorted(kestrom_usb._KNOWN_DONGLE_IDS))


def check_setup_dongle():
    """Whether the dongle stack can use a dongle here, repairing the set-up where it can.

    Returns "OK: <count of usable dongles>" (on Windows possibly followed by a
    line feed and a note on dongles that stay unusable) or "Error: <why>".
    Blocks while a prompt or a terminal window waits for the user.
    """
    if sys.platform.startswith("win"):
        return _check_setup_dongle_windows()
    specs = _detect()
    if specs:
        return f"OK: {len(specs)}"
    platform = sys.platform
    if platform == "darwin":
        message = (
            "no usable USB BLE dongle detected (macOS is driverless; check the dongle is plugged in "
            "and not claimed by macOS)"
        )
    elif platform.startswith("linux"):
        if not kestrom_usb._known_dongle_plugged():
            message = "no known USB BLE dongle plugged in (%s)" % _known_ids_text()
        else:
            ok, err = _setup_dongle_linux()
            if not ok:
                message = err
            else:
                specs = _detect()
                if specs:
                    return f"OK: {len(specs)}"
                message = "udev rules installed but the dongle is still not accessible; replug the dongle and check again"
    else:
        message = "check_setup_dongle not supported on " + platform
    _warn(message)
    return "Error: " + message
