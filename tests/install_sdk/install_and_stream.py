"""The installed SDK as a user meets it, from the installed tree alone.

1. ``cmake --install`` of the build into a fresh prefix; the runtime's Python
   packages are copied from this interpreter's venv (offline, quick) instead
   of being fetched from PyPI.
2. The prefix holds both libraries side by side, the runtime home, both
   headers and the helper program, and no link in it leads back into the
   source tree, the build tree or the project venv.
3. A C program is built against the installed package (find_package(sensor)
   with the prefix as the only hint).
4. It streams two virtual sensors behind virtual dongles over the bridge road
   with no path named, then over the helper road with only TRIVOX_QUASSET_EXE
   named (run_over_virtual_dongles.py sets the dongles' transport and checks
   the road in the logs). The installed library file carries the version the
   program reads from it.

    install_and_stream.py --cmake CMAKE --build-dir BUILD --c-compiler CC --program-source FILE.c
"""
from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_ROOT = HERE.parents[1]
DRIVER = SOURCE_ROOT / "tests" / "capi_dongle" / "run_over_virtual_dongles.py"
SENSORS = ["--sensor", "new-patch@C0:11:22:33:47:01", "--sensor", "new-headband@C0:11:22:33:47:02"]
STEP_LIMIT_S = 240

# Installed paths, relative to the prefix, with what each must be.
LAYOUT = [
    ("lib/libsensor.so", "file"),
    ("lib/libbrenix.so", "file"),
    ("lib/bumble_runtime", "folder"),
    ("lib/bumble_runtime/Lib/site-packages/bumble", "folder"),
    ("lib/bumble_runtime/Lib/site-packages/sensor/bumble_backend/sarvik", "folder"),
    ("lib/helper/quasset.py", "file"),
    ("libexec/sensor/morvek", "program"),
    ("libexec/sensor/make_runtime_home", "program"),
    ("include/sensor/sensor.h", "file"),
    ("include/sensor/brenix.h", "file"),
    ("lib/cmake/sensor/sensorConfig.cmake", "file"),
]


def run(command: list[str], **kwargs) -> subprocess.CompletedProcess:
    print("$ " + " ".join(command), flush=True)
    result = subprocess.run(command, capture_output=True, text=True, timeout=STEP_LIMIT_S, **kwargs)
    sys.stdout.write(result.stdout[-6000:])
    sys.stderr.write(result.stderr[-6000:])
    return result


def layout_faults(prefix: Path) -> list[str]:
    faults = []
    for relative, kind in LAYOUT:
        path = prefix / relative
        ok = {"file": path.is_file(), "folder": path.is_dir(),
              "program": path.is_file() and os.access(path, os.X_OK)}[kind]
        if not ok:
            faults.append(f"{relative}: not an installed {kind}")
    return faults


def links_out_of_install(prefix: Path, forbidden: list[Path]) -> list[str]:
    """Links under `prefix` that resolve into one of the `forbidden` trees."""
    faults = []
    for folder, names, files in os.walk(prefix):
        for name in names + files:
            path = Path(folder) / name
            if not path.is_symlink():
                continue
            target = path.resolve()
            if any(target == tree or tree in target.parents for tree in forbidden):
                faults.append(f"{path.relative_to(prefix)} -> {target}")
    return faults


def paths_named_in(library: Path, forbidden: list[Path]) -> list[str]:
    """The `forbidden` trees whose path the file `library` carries as text."""
    data = library.read_bytes()
    return [str(tree) for tree in forbidden if os.fsencode(tree) in data]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True, type=Path)
    parser.add_argument("--c-compiler", required=True)
    parser.add_argument("--program-source", required=True)
    args = parser.parse_args()
    build = args.build_dir.resolve()

    with tempfile.TemporaryDirectory(prefix="installed_sdk_") as scratch:
        prefix = Path(scratch) / "prefix"
        env = dict(os.environ, SENSOR_RUNTIME_PACKAGES_FROM=sysconfig.get_paths()["purelib"])
        if run([args.cmake, "--install", str(build), "--prefix", str(prefix)], env=env).returncode != 0:
            print("cmake --install failed", file=sys.stderr)
            return 1

        forbidden = [SOURCE_ROOT, build, Path(sys.prefix).resolve()]
        faults = layout_faults(prefix) + [f"links out of the install: {f}" for f in links_out_of_install(prefix, forbidden)]
        # The helper's default interpreter is the install's own venv, never the project's (named
        # as the build named it, through the source tree, or resolved). Debug information may
        # still name the build's folders; no interpreter is taken from there.
        venvs = [SOURCE_ROOT / ".venv", Path(sys.prefix), Path(sys.prefix).resolve()]
        faults += [f"lib/libsensor.so names the project venv: {p}"
                   for p in paths_named_in(prefix / "lib" / "libsensor.so", venvs)]
        if faults:
            print("\n".join(faults), file=sys.stderr)
            return 1

        app = Path(scratch) / "app"
        configure = [args.cmake, "-S", str(HERE / "app"), "-B", str(app), f"-DCMAKE_PREFIX_PATH={prefix}",
                     f"-DCMAKE_C_COMPILER={args.c_compiler}", f"-DPROGRAM_SOURCE={args.program_source}",
                     "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
        if run(configure).returncode != 0 or run([args.cmake, "--build", str(app)]).returncode != 0:
            print("the program does not build against the installed package", file=sys.stderr)
            return 1
        program = str(app / "sensors_over_dongle")

        roads = {"bridge": [], "helper": ["--helper-executable", str(prefix / "libexec" / "sensor" / "morvek")]}
        for road, extra in roads.items():
            result = run([sys.executable, str(DRIVER), "--road", road, *extra, *SENSORS, "--", program])
            if result.returncode != 0:
                print(f"the {road} road failed from the installed tree ({result.returncode})", file=sys.stderr)
                return 1
            version = re.search(r"^SDK version: (\S+)$", result.stdout, re.MULTILINE)
            library = prefix / "lib" / f"libsensor.so.{version.group(1) if version else '?'}"
            if not version or not library.is_file() or (prefix / "lib" / "libsensor.so").resolve() != library:
                print(f"the installed library is not the file of the SDK's version: wanted {library}", file=sys.stderr)
                return 1
        print("the installed SDK streamed over the bridge road and the helper road")
    return 0


if __name__ == "__main__":
    sys.exit(main())
