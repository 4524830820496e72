#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (ASan + UBSan) and runs each for
# its share of FUZZ_SECONDS (default 60), starting from the committed seeds.
# Exits non-zero when a harness finds a crash; the input is kept under
# build-fuzz/fuzz-artifacts.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"

harnesses=(fuzz_capture_records fuzz_capture_config fuzz_capture_append fuzz_datapath_framer fuzz_datapath_parser
  fuzz_replay_files fuzz_command_replies fuzz_frames fuzz_advertisement)
declare -A dirs=(
  [fuzz_capture_records]=capture
  [fuzz_capture_config]=capture
  [fuzz_capture_append]=capture
  [fuzz_datapath_framer]=datapath
  [fuzz_datapath_parser]=datapath
  [fuzz_replay_files]=replay
  [fuzz_command_replies]=commands
  [fuzz_frames]=frames
  [fuzz_advertisement]=frames
)
declare -A seeds=(
  [fuzz_capture_records]="$root/fuzz/capture/seeds/records"
  [fuzz_capture_config]="$root/fuzz/capture/seeds/config"
  [fuzz_capture_append]="$root/fuzz/capture/seeds/append"
  [fuzz_datapath_framer]="$root/fuzz/datapath/seeds/framer"
  [fuzz_datapath_parser]="$root/fuzz/datapath/seeds/parser"
  [fuzz_replay_files]="$root/fuzz/replay/seeds"
  [fuzz_command_replies]="$root/fuzz/commands/seeds"
  [fuzz_frames]="$root/fuzz/frames/seeds/frames"
  [fuzz_advertisement]="$root/fuzz/frames/seeds/advertisement"
)
# Peak memory a harness may reach (MB). Replay holds the bound the README
# states for replaying any file (256 MB for the whole process); ASan's
# quarantine of freed blocks is kept small so that it does not count as the
# harness's memory.
declare -A rss_limits=(
  [fuzz_replay_files]=256
)
default_rss_limit=2048
# The command channel's loop thread allocates between inputs, which would
# make libFuzzer look for leaks after every input; the sanitizer still does
# at exit.
declare -A extra_flags=(
  [fuzz_command_replies]="-detect_leaks=0"
)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSENSOR_BUILD_FUZZ=ON -DSENSOR_BUILD_TESTS=OFF -DSENSOR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${harnesses[@]}"

share=$(( seconds / ${#harnesses[@]} ))
(( share >= 1 )) || share=1
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
status=0
for harness in "${harnesses[@]}"; do
  corpus="$build/fuzz-corpus/$harness"
  mkdir -p "$corpus"
  echo "== $harness for ${share}s"
  # A fresh working corpus grows beside the committed seeds, which stay read-only.
  # A single allocation above 16 MiB counts as a failure: the readers must not
  # trust lengths from the input.
  if ! ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16}" \
      "$build/fuzz/${dirs[$harness]}/$harness" "$corpus" "${seeds[$harness]}" \
      -max_total_time="$share" -max_len=8192 -malloc_limit_mb=16 \
      -rss_limit_mb="${rss_limits[$harness]:-$default_rss_limit}" ${extra_flags[$harness]:-} \
      -print_final_stats=1 -artifact_prefix="$artifacts/$harness-" 2>"$build/$harness.log"; then
    tail -n 60 "$build/$harness.log" >&2
    echo "!! $harness failed; inputs under $artifacts" >&2
    status=1
  else
    grep -E '^(stat::number_of_executed_runs|Done )' "$build/$harness.log" || true
  fi
done
exit "$status"
