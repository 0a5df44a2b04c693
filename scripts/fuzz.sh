#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for SECONDS
# seconds (default 60), one after the other, from its seed corpus and what
# earlier runs added to it (build-fuzz/corpus/TARGET). A target that finds
# a fault stops there and leaves the input as build-fuzz/TARGET-crash-*; the
# script then exits 1. More arguments go to every libFuzzer run, e.g.
#   scripts/fuzz.sh 3600 -jobs=2 -workers=2
#   FUZZ_TARGETS="fuzz_filter" scripts/fuzz.sh 600
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=${FUZZ_TARGETS:-fuzz_grid_read fuzz_filter fuzz_stats fuzz_import}
build=build-fuzz

scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWAVGRID_FUZZ=ON \
  -DWAVGRID_BENCH=OFF > /dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target fuzz_targets

"$build/fuzz/fuzz_seeds" "$build/seeds"
for t in $targets; do
  mkdir -p "$build/corpus/$t"
  log="$build/$t.log"
  # Standard input closed: nothing a target runs may wait for a typed line.
  # The targets' own output is discarded (-close_fd_mask=3); libFuzzer's
  # and the sanitizers' reports go to the log.
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -dict=fuzz/float32.dict -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$build/$t-" "$@" "$build/corpus/$t" "$build/seeds/$t" \
    < /dev/null > "$log" 2>&1; then
    tail -n 30 "$log" >&2
    crash=$(ls -t "$build/$t"-* 2>/dev/null | head -n 1 || true)
    echo "fuzz: $t failed (log: $log)" >&2
    if [ -n "$crash" ]; then
      echo "fuzz: the input is $crash; run again with its own output:" >&2
      "$build/fuzz/$t" "$crash" < /dev/null 2>&1 | grep -E 'fuzz check failed|ERROR|runtime error' >&2 || true
    fi
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1)
  echo "fuzz: $t: $runs runs in ${seconds}s, $cov edges, no fault"
done
