#!/usr/bin/env bash
# Bootstraps, builds and runs every test (C++ suites and the pytest suite, all through ctest).
# BUILD_DIR and CMAKE_ARGS may be set to make other builds (CI uses them for the sanitizer pass).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/bootstrap.sh"
build="${BUILD_DIR:-$root/build}"
jobs="$(nproc)"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -G Ninja ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
# A selection that finds no test is an error, not a pass.
ctest --output-on-failure --no-tests=error -j "$jobs" ${CTEST_ARGS:-}
