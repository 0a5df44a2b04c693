#!/usr/bin/env bash
# What loading Highway's own library would add to every run: a C++ program
# that does nothing, built with and without libhwy (whose loading measures
# its timer before main), and wavgrid on a 20 x 20 grid, each run RUNS
# times (default 300); milliseconds per run. src/compute/cpu_targets.cpp
# stands in for the library's target detection to spare that cost.
#
#   bench/startup_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-300}
cmake --build build --target wavgrid gridtool > /dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '#include <string>\nint main(int argc, char** argv) { return std::string(argv[0]).size() > 4096; }\n' > "$dir/empty.cpp"
c++ -O2 "$dir/empty.cpp" -o "$dir/without" -Wl,--no-as-needed -lstdc++
c++ -O2 "$dir/empty.cpp" -o "$dir/with" -Wl,--no-as-needed -lhwy
build/gridtool make "$dir/small.grd" --rows 20 --cols 20 > /dev/null
per_run() {
  local start=$EPOCHREALTIME
  for ((i = 0; i < runs; i++)); do "$@" > /dev/null; done
  awk -v a="$start" -v b="$EPOCHREALTIME" -v n="$runs" 'BEGIN { printf "%.2f", (b - a) * 1000 / n }'
}
without=$(per_run "$dir/without")
with=$(per_run "$dir/with")
tool=$(per_run build/wavgrid "$dir/small.grd" "$dir/out.grd" 3)
echo "ms per run: empty C++ program $without, the same loading libhwy $with (+$(awk -v a="$with" -v b="$without" 'BEGIN { printf "%.2f", a - b }')), wavgrid on 20 x 20 $tool"
