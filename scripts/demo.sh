#!/usr/bin/env bash
# Bootstraps, builds and runs the example: two simulated sensors, one of each
# GATT family, scanned, connected and questioned over the command channel.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/bootstrap.sh"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target device_info
"$build/examples/device_info/device_info"
