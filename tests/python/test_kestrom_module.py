"""kestrom as a module: it imports on a machine without usb1, bumble or bleak,
with no side effect, and carries the dongle tables."""
import ast
import json
import os
import subprocess
import sys

import pytest

from sensor.bumble_backend import kestrom

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Imports kestrom in a fresh interpreter; with "blocked" the optional packages
# cannot be imported there, as on a machine without them.
IMPORT_KESTROM = r"""
import importlib.abc, json, logging, os, sys, threading

BLOCKED = ("usb1", "bumble", "bleak", "libusb_package")

class Block(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in BLOCKED or name.endswith(".bleak_bumble"):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None

if sys.argv[2] == "blocked":
    sys.meta_path.insert(0, Block())
lines = []
class Collect(logging.Handler):
    def emit(self, record):
        lines.append(record.getMessage())
logger = logging.getLogger("brenix")
logger.addHandler(Collect())
logger.setLevel(logging.DEBUG)
os.environ.pop("TRIVOX_BLE_BACKEND", None)
os.environ.pop("TRIVOX_BUMBLE_TRANSPORT", None)

os.chdir(sys.argv[1])
sys.path.insert(0, ".")
import sensor.bumble_backend.kestrom as kestrom
import_lines, import_threads = list(lines), threading.active_count()
loaded = sorted(m for m in sys.modules if m.split(".")[0] in BLOCKED or m.endswith(".bleak_bumble"))
if sys.argv[2] != "blocked":
    print(json.dumps({"import_lines": import_lines, "threads": import_threads, "loaded": loaded}))
    sys.exit(0)

result = {
    "import_lines": import_lines,
    "threads": import_threads,
    "loaded": loaded,
    "tools": kestrom._TOOLS_DIR,
    "names": [n for n in ("Tolvar", "BumbleBackend", "detect_usb_dongle_specs", "resolve_bumble_backend",
                          "create_runtime_backend", "MAX_DONGLES", "UsbDetectionError", "check_setup_dongle",
                          "DongleHotplugMonitor", "create_hotplug_monitor") if hasattr(kestrom, n)],
    "detect": kestrom.detect_usb_dongle_specs(with_topology=True),
    "present": kestrom._known_dongle_plugged(),
    "translate": kestrom._translate_usb_spec_to_topology("10d7:b012#0"),
    "resolve": repr(kestrom.resolve_bumble_backend()),
    "switch": repr(kestrom.create_runtime_backend(["usb:1-1"])),
    "monitor": repr(kestrom.create_hotplug_monitor(lambda specs, topo: None, [])),
    "lines": lines[len(import_lines):],
}
print(json.dumps(result))
"""


def run_import(mode):
    run = subprocess.run(
        [sys.executable, "-c", IMPORT_KESTROM, "sensor/..", mode],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def test_importing_loads_no_optional_package_logs_nothing_starts_nothing():
    result = run_import("installed")
    assert result == {"import_lines": [], "threads": 1, "loaded": []}


def test_imports_and_falls_back_without_usb1_bumble_or_bleak():
    result = run_import("blocked")

    assert result["import_lines"] == [] and result["threads"] == 1 and result["loaded"] == []
    assert os.path.isabs(result["tools"])
    assert result["tools"] == os.path.join(ROOT, "sensor", "bumble_backend", "tools")
    assert len(result["names"]) == 10
    assert result["detect"] == [[], {}]
    assert result["present"] is False
    assert result["translate"] == "10d7:b012#0"
    assert result["resolve"] == result["switch"] == result["monitor"] == "None"
    reason = "No module named 'sensor.bumble_backend.bleak_bumble'"
    assert result["lines"] == [
        "[Kestrom] python-libusb1 not installed, skip USB dongle detection",
        "[Kestrom] bleak_bumble/bumble not installed, use native bleak: " + reason,
        "[Kestrom] bleak_bumble/bumble not installed, cannot switch backend: " + reason,
    ]


def test_dongle_tables():
    assert kestrom._USB_BT_HCI_CLASS_TUPLE == (0xE0, 0x01, 0x01)
    assert (0x10D7, 0xB012) in kestrom._KNOWN_DONGLE_IDS
    assert 0x0BDA in kestrom._EXCLUDED_DONGLE_VIDS
    assert (0x0B05, 0x190E) in kestrom._EXCLUDED_DONGLE_IDS
    assert kestrom._KNOWN_DONGLE_IDS.isdisjoint(kestrom._EXCLUDED_DONGLE_IDS)
    assert (kestrom._TAG, kestrom._BACKEND_ENV, kestrom._TRANSPORT_ENV) == (
        "Kestrom",
        "TRIVOX_BLE_BACKEND",
        "TRIVOX_BUMBLE_TRANSPORT",
    )


def _package_imports(module):
    """The modules of our package that `module` imports anywhere in its text, lazily or not."""
    path = os.path.join(ROOT, "sensor", "bumble_backend", module + ".py")
    with open(path, encoding="utf-8") as stream:
        tree = ast.parse(stream.read())
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            found.update([node.module.split(".")[0]] if node.module else [alias.name for alias in node.names])
        elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("sensor.bumble_backend."):
            found.add(node.module.split(".")[2])
    return found


SIBLINGS = {"kestrom", "kestrom_setup", "kestrom_patches", "kestrom_usb"}


@pytest.mark.parametrize("module, allowed", [
    ("kestrom", {"kestrom_setup", "kestrom_patches", "kestrom_usb"}),
    ("kestrom_setup", {"kestrom_usb"}),
    ("kestrom_patches", {"kestrom_usb"}),
    ("kestrom_usb", set()),
])
def test_the_kestrom_modules_depend_one_way(module, allowed):
    assert _package_imports(module) & SIBLINGS == allowed


def test_kestrom_offers_every_name_of_the_shared_module():
    from sensor.bumble_backend import kestrom_usb

    shared = {name for name in vars(kestrom_usb) if not name.startswith("__") and name not in ("os", "sys", "Tolvar")}
    assert {name for name in shared if getattr(kestrom, name, None) is not getattr(kestrom_usb, name)} == set()

