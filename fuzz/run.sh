#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in build-fuzz and
# runs each for a bounded time, starting from the committed corpus.
#
#   fuzz/run.sh [SECONDS]        default 60 seconds per target
#
# New inputs go to build-fuzz/corpus/<target>; the committed corpus in
# fuzz/corpus/<target> is only read. A crash leaves its input in
# build-fuzz/artifacts/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=$PWD/build-fuzz

# clang and its sanitizer and fuzzer runtime.
tools/ensure-deps.sh clang libclang-rt-14-dev

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DSIMFS_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_commands fuzz_image fuzz_model

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in commands image model; do
  work="$build/corpus/$target"
  mkdir -p "$work" "$build/artifacts"
  log="$build/fuzz_$target.log"
  echo "fuzz_$target: ${seconds}s from fuzz/corpus/$target"
  # The targets work in a scratch directory of their own, so every path is absolute.
  if ! (cd "$build" && "$build/fuzz/fuzz_$target" "$work" "$PWD/../fuzz/corpus/$target" \
      -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=4096 \
      -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/${target}-" >"$log" 2>&1); then
    tail -n 60 "$log"
    echo "fuzz_$target failed; the input is in $build/artifacts/"
    exit 1
  fi
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  echo "fuzz_$target: $runs executions, no failure"
done
