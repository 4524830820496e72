#!/usr/bin/env bash
# Bootstraps, builds and runs the demo: a C program over the C interface that
# scans two simulated sensors of different modalities, streams from both with
# a live line of sample counts, records a capture per sensor, summarises,
# replays the first capture into a virtual sensor and exports it to CSV.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/bootstrap.sh"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target sensor_demo
export TRIVOX_SIM_SENSORS="${TRIVOX_SIM_SENSORS:-new-armband,new-headband}"
"$build/examples/sensor_demo/sensor_demo" "$build/demo-output"
