#!/usr/bin/env bash
# Wall time of wavgrid on fractional terrain (values 0..3000, about 6 %
# empty) at several windows: with the segmented exact sums off
# (WAVGRID_SEGMENTS=off: the direct sums), as the tool chooses by itself,
# and forced on; beside OpenCV's running-sum box filter from grid file to
# grid file (bench/opencv_box_mean.py, not exact). Checks that every
# wavgrid run gives the same bytes, and prints the share of windows the
# segmented sums took.
#
#   bench/segment_bench.sh [ROWS COLS [WINDOW...]]   (default 2000 2000, windows 3 15 31 101 301 1001)
#
# Set BENCH_DIR for where the grids go (default build/bench-data) and RUNS
# for how many runs each median takes (default 3; the direct sums at window
# 1001 take half a minute a run on 2000 x 2000).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/timing.sh

if [ $# -eq 0 ]; then set -- 2000 2000; fi
bench_arguments "$@"
[ $# -gt 2 ] || windows=(3 15 31 101 301 1001)

cmake --build build --target wavgrid gridtool wavgrid-lattice-share > /dev/null
g="$dir/terrain-${rows}x${cols}.grd"
[ -f "$g" ] || build/gridtool make "$g" --rows "$rows" --cols "$cols" --seed 11 --holes 0.2 --scale 3000 > /dev/null
python=/usr/bin/python3

echo "fractional terrain $rows x $cols, median of $runs runs, wall seconds (whole process, $(nproc) processors)"
printf '%-7s %9s %9s %9s %9s %11s %11s %10s %s\n' window direct chosen forced opencv chosen/dir chosen/cv seg_share same
for w in "${windows[@]}"; do
  measure "$runs" env WAVGRID_SEGMENTS=off build/wavgrid "$g" "$dir/direct.grd" "$w"
  direct=$WALL
  measure "$runs" build/wavgrid "$g" "$dir/chosen.grd" "$w"
  chosen=$WALL
  measure "$runs" env WAVGRID_SEGMENTS=on build/wavgrid "$g" "$dir/forced.grd" "$w"
  forced=$WALL
  measure "$runs" "$python" bench/opencv_box_mean.py "$g" "$dir/opencv.grd" "$w"
  opencv=$WALL
  same=yes
  cmp -s "$dir/direct.grd" "$dir/chosen.grd" && cmp -s "$dir/direct.grd" "$dir/forced.grd" || same=NO
  share=$(build/bench/wavgrid-lattice-share "$g" "$w" | sed -n 's/.*segmented_share \([0-9.]*%\).*/\1/p')
  printf '%-7s %9s %9s %9s %9s %11s %11s %10s %s\n' "$w" "$direct" "$chosen" "$forced" "$opencv" \
    "$(ratio "$chosen" "$direct")" "$(ratio "$chosen" "$opencv")" "${share:-0%}" "$same"
  rm -f "$dir/direct.grd" "$dir/chosen.grd" "$dir/forced.grd" "$dir/opencv.grd"
done
